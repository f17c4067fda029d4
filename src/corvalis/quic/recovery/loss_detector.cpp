#include "corvalis/quic/recovery/loss_detector.h"

#include <algorithm>
#include <limits>

#include "corvalis/quic/recovery/loss_detection_constants.h"

namespace corvalis::quic {

namespace {

struct AckInterval {
  std::uint64_t start;
  std::uint64_t end;  // inclusive
};

// Decodes the ranges of an ACK frame, highest first. A malformed entry ends the
// list (it and everything after it are ignored).
std::vector<AckInterval> decodeIntervals(const AckFrame& frame) {
  std::vector<AckInterval> out;
  if (frame.ackRanges.empty()) return out;
  const std::uint64_t largest = frame.largestAcknowledged;
  const std::uint64_t first = frame.ackRanges.front().rangeLength;
  if (first > largest) return out;
  out.reserve(std::min<std::size_t>(frame.ackRanges.size(), 257));
  out.push_back({largest - first, largest});
  for (std::size_t i = 1; i < frame.ackRanges.size(); ++i) {
    const AckRange& r = frame.ackRanges[i];
    const std::uint64_t prevStart = out.back().start;
    if (r.gap > std::numeric_limits<std::uint64_t>::max() - 2 || prevStart < r.gap + 2) break;
    const std::uint64_t end = prevStart - r.gap - 2;
    if (end < r.rangeLength) break;
    out.push_back({end - r.rangeLength, end});
  }
  return out;
}

}  // namespace

LossDetector::LossDetector() { state_.sentPackets.reserve(128); }

void LossDetector::onPacketSent(const SentPacket& packet) {
  std::lock_guard lock(mutex_);
  auto& list = state_.sentPackets;
  if (list.empty() || list.back().id < packet.id) {
    list.push_back(packet);
  } else {
    auto it = std::lower_bound(list.begin(), list.end(), packet.id,
                               [](const SentPacket& p, std::uint64_t pn) { return p.id < pn; });
    list.insert(it, packet);
  }
  if (packet.inFlight) state_.bytesInFlight += packet.sentBytes;
  if (packet.ackEliciting) ++state_.ackElicitingInFlight;
  if (!state_.smallestUnacked || *state_.smallestUnacked > packet.id) state_.smallestUnacked = packet.id;
  if (!state_.largestSent || *state_.largestSent < packet.id) state_.largestSent = packet.id;
}

LossDetectionResult LossDetector::onAckReceived(const AckFrame& ackFrame, Instant ackReceivedTime,
                                                const RTTEstimator& rttEstimator) {
  return onAckReceived(ackFrame, ackFrame.ackDelay, ackReceivedTime, rttEstimator);
}

LossDetectionResult LossDetector::onAckReceived(const AckFrame& ackFrame, std::uint64_t ackDelayMicroseconds,
                                                Instant ackReceivedTime, const RTTEstimator& rttEstimator) {
  std::lock_guard lock(mutex_);
  LossState& s = state_;
  LossDetectionResult result;

  std::uint64_t estimate = 0;
  for (const AckRange& r : ackFrame.ackRanges) {
    const std::uint64_t n = r.rangeLength == std::numeric_limits<std::uint64_t>::max() ? r.rangeLength : r.rangeLength + 1;
    estimate = estimate > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                         : estimate + n;
  }
  // The ranges' total is only an upper estimate (ranges repeat packets
  // acknowledged earlier), so reserve little and let the list grow.
  result.ackedPackets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, 16)));

  const std::optional<std::uint64_t> previousLargest = s.largestAckedPacket;
  const std::vector<AckInterval> intervals = decodeIntervals(ackFrame);
  const SentPacket* largestNewlyAcked = nullptr;
  bool anyAckEliciting = false;

  if (!intervals.empty() && !s.sentPackets.empty()) {
    const std::uint64_t lowest = intervals.back().start;
    const std::uint64_t highest = ackFrame.largestAcknowledged;
    auto& list = s.sentPackets;
    auto first = std::lower_bound(list.begin(), list.end(), lowest,
                                  [](const SentPacket& p, std::uint64_t pn) { return p.id < pn; });
    auto last = std::upper_bound(first, list.end(), highest,
                                 [](std::uint64_t pn, const SentPacket& p) { return pn < p.id; });
    // Intervals are descending; walk them from the lowest upward alongside
    // the ascending packets.
    std::size_t iv = intervals.size();
    std::vector<std::uint8_t>& acked = ackedScratch_;
    acked.assign(static_cast<std::size_t>(last - first), 0);
    std::size_t idx = 0;
    for (auto it = first; it != last; ++it, ++idx) {
      const std::uint64_t pn = it->id;
      while (iv > 0 && intervals[iv - 1].end < pn) --iv;
      if (iv == 0) break;
      if (intervals[iv - 1].start > pn) continue;
      acked[idx] = 1;
      result.ackedPackets.push_back(*it);
      if (it->inFlight) s.bytesInFlight -= it->sentBytes;
      if (it->ackEliciting) {
        --s.ackElicitingInFlight;
        anyAckEliciting = true;
      }
    }
    if (!result.ackedPackets.empty()) {
      if (result.ackedPackets.back().id == highest) largestNewlyAcked = &result.ackedPackets.back();
      // Compact the acknowledged packets out of the list in one pass.
      auto out = first;
      idx = 0;
      for (auto it = first; it != last; ++it, ++idx) {
        if (!acked[idx]) *out++ = *it;
      }
      list.erase(out, last);
    }
  }

  if (largestNewlyAcked != nullptr && largestNewlyAcked->ackEliciting) {
    result.rttSample = ackReceivedTime - largestNewlyAcked->timeSent;
  }

  if (!result.ackedPackets.empty()) {
    if (!previousLargest) {
      s.largestAckedPacket = ackFrame.largestAcknowledged;
      result.isFirstAckElicitingAck = anyAckEliciting;
    } else if (*previousLargest < ackFrame.largestAcknowledged) {
      s.largestAckedPacket = ackFrame.largestAcknowledged;
    }
  }
  s.smallestUnacked = s.sentPackets.empty() ? std::nullopt : std::optional<std::uint64_t>(s.sentPackets.front().id);

  result.lostPackets = detectLocked(s, ackReceivedTime, rttEstimator);
  const std::uint64_t micros = ackDelayMicroseconds;
  const std::uint64_t maxMicros = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  result.ackDelay = micros > maxMicros ? Duration::max() : Duration(static_cast<std::int64_t>(micros) * 1000);
  return result;
}

std::vector<SentPacket> LossDetector::detectLostPackets(Instant now, const RTTEstimator& rttEstimator) {
  std::lock_guard lock(mutex_);
  return detectLocked(state_, now, rttEstimator);
}

std::vector<SentPacket> LossDetector::detectLocked(LossState& s, Instant now, const RTTEstimator& rtt) {
  std::vector<SentPacket> lost;
  if (!s.largestAckedPacket) return lost;
  const std::uint64_t largestAcked = *s.largestAckedPacket;
  const Duration base = std::max(rtt.smoothedRTT(), rtt.latestRTT());
  Duration lossDelay = base * LossDetectionConstants::timeThresholdNumerator / LossDetectionConstants::timeThresholdDenominator;
  lossDelay = std::max(lossDelay, LossDetectionConstants::granularity);

  std::optional<Instant> lossTime;
  auto& list = s.sentPackets;
  auto out = list.begin();
  for (auto it = list.begin(); it != list.end(); ++it) {
    const SentPacket& p = *it;
    if (p.id >= largestAcked) {
      *out++ = p;
      continue;
    }
    const bool byPacket = largestAcked >= p.id + LossDetectionConstants::packetThreshold;
    const bool byTime = now - p.timeSent >= lossDelay;
    if (byPacket || byTime) {
      if (p.inFlight) {
        lost.push_back(p);
        s.bytesInFlight -= p.sentBytes;
      }
      if (p.ackEliciting) --s.ackElicitingInFlight;
      continue;
    }
    if (p.inFlight) {
      const Instant proposal = p.timeSent + lossDelay;
      if (!lossTime || proposal < *lossTime) lossTime = proposal;
    }
    *out++ = p;
  }
  list.erase(out, list.end());
  s.smallestUnacked = list.empty() ? std::nullopt : std::optional<std::uint64_t>(list.front().id);
  s.lossTime = lossTime;
  return lost;
}

std::optional<Instant> LossDetector::earliestLossTime() const {
  std::lock_guard lock(mutex_);
  return state_.lossTime;
}

std::vector<SentPacket> LossDetector::getRetransmittablePackets() const {
  std::lock_guard lock(mutex_);
  std::vector<SentPacket> out;
  for (const SentPacket& p : state_.sentPackets) {
    if (p.ackEliciting) out.push_back(p);
  }
  return out;
}

std::vector<SentPacket> LossDetector::getOldestUnackedPackets(std::int64_t count) const {
  std::lock_guard lock(mutex_);
  std::vector<SentPacket> out;
  for (const SentPacket& p : state_.sentPackets) {
    if (static_cast<std::int64_t>(out.size()) >= count) break;
    if (p.ackEliciting) out.push_back(p);
  }
  return out;
}

std::vector<SentPacket> LossDetector::outstandingPackets() const {
  std::lock_guard lock(mutex_);
  return state_.sentPackets;
}

std::int64_t LossDetector::bytesInFlight() const {
  std::lock_guard lock(mutex_);
  return state_.bytesInFlight;
}

std::int64_t LossDetector::ackElicitingInFlight() const {
  std::lock_guard lock(mutex_);
  return state_.ackElicitingInFlight;
}

std::optional<std::uint64_t> LossDetector::largestAckedPacket() const {
  std::lock_guard lock(mutex_);
  return state_.largestAckedPacket;
}

std::optional<std::uint64_t> LossDetector::smallestUnacked() const {
  std::lock_guard lock(mutex_);
  return state_.smallestUnacked;
}

std::optional<Instant> LossDetector::lastAckElicitingSentTime() const {
  std::lock_guard lock(mutex_);
  for (auto it = state_.sentPackets.rbegin(); it != state_.sentPackets.rend(); ++it) {
    if (it->ackEliciting) return it->timeSent;
  }
  return std::nullopt;
}

void LossDetector::clear() {
  std::lock_guard lock(mutex_);
  state_.sentPackets.clear();
  state_.bytesInFlight = 0;
  state_.ackElicitingInFlight = 0;
  state_.largestAckedPacket.reset();
  state_.largestSent.reset();
  state_.lossTime.reset();
  state_.smallestUnacked.reset();
}

}  // namespace corvalis::quic
