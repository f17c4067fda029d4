#include "corvalis/quic/recovery/loss_detector.h"

#include <algorithm>
#include <limits>

#include "corvalis/quic/recovery/loss_detection_constants.h"

namespace corvalis::quic {

// The lists grow with the packets in flight and keep their storage from then on: a packet-number
// space that sends a handful of packets (a handshake that never completes) holds no more.
LossDetector::LossDetector() = default;

void LossDetector::onPacketSent(const SentPacket& packet) {
  auto& list = state_.sentPackets;
  if (noneOutstanding() || list.back().id < packet.id) {
    if (noneOutstanding()) {
      list.clear();
      state_.head = 0;
    }
    list.push_back(packet);
  } else {
    auto it = std::lower_bound(liveBegin(), list.end(), packet.id,
                               [](const SentPacket& p, std::uint64_t pn) { return p.id < pn; });
    list.insert(it, packet);
  }
  if (packet.inFlight) state_.bytesInFlight += packet.sentBytes;
  if (packet.ackEliciting) {
    ++state_.ackElicitingInFlight;
    if (!state_.lastAckElicitingSent || *state_.lastAckElicitingSent < packet.timeSent) {
      state_.lastAckElicitingSent = packet.timeSent;
    }
  }
  if (!state_.smallestUnacked || *state_.smallestUnacked > packet.id) state_.smallestUnacked = packet.id;
  if (!state_.largestSent || *state_.largestSent < packet.id) state_.largestSent = packet.id;
  if (isAckOnly(packet) && ++state_.ackOnlyOutstanding > maxAckOnlyRecords) forgetOldestAckOnly();
}

void LossDetector::forgetOldestAckOnly() {
  LossState& s = state_;
  const std::size_t excess = s.ackOnlyOutstanding - maxAckOnlyRecords / 2;
  // The prefix that holds the `excess` oldest ACK-only records; its other packets close up
  // towards its end and `head` moves past the gap, so the packets after it stay where they are.
  const auto begin = liveBegin();
  auto end = begin;
  std::size_t found = 0;
  while (found < excess && end != s.sentPackets.end()) {
    if (isAckOnly(*end)) {
      ++found;
      forgotten_.add(end->id, end->timeSent);
    }
    ++end;
  }
  auto out = end;
  for (auto it = end; it != begin;) {
    --it;
    if (isAckOnly(*it)) continue;
    --out;
    if (out != it) *out = *it;
  }
  s.head += found;
  s.ackOnlyOutstanding -= found;
  settleHead();
  updateSmallestUnacked();
}

void LossDetector::ForgottenSendTimes::add(std::uint64_t id, Instant timeSent) {
  if (covered_ && id <= *covered_) return;
  // Records are forgotten oldest first, so packet numbers come in ascending order; one that does
  // not (a record inserted behind a forgotten one) is not kept.
  if (count_ > 0 && at(count_ - 1).id >= id) return;
  if (count_ == ring_.size()) {
    if (ring_.size() < maxForgottenSendTimes) {
      std::vector<Entry> grown(ring_.empty() ? 64 : 2 * ring_.size());
      for (std::size_t i = 0; i < count_; ++i) grown[i] = at(i);
      ring_ = std::move(grown);
      start_ = 0;
    } else {
      start_ = (start_ + 1) & (ring_.size() - 1);
      --count_;
    }
  }
  ring_[(start_ + count_) & (ring_.size() - 1)] = Entry{id, timeSent};
  ++count_;
}

std::size_t LossDetector::ForgottenSendTimes::upperBound(std::uint64_t id) const {
  std::size_t lo = 0;
  std::size_t hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).id <= id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<Instant> LossDetector::ForgottenSendTimes::find(std::uint64_t id) const {
  const std::size_t i = upperBound(id);
  if (i == 0 || at(i - 1).id != id) return std::nullopt;
  return at(i - 1).timeSent;
}

void LossDetector::ForgottenSendTimes::coveredUpTo(std::uint64_t largest) {
  if (covered_ && *covered_ >= largest) return;
  covered_ = largest;
  const std::size_t n = upperBound(largest);
  if (n == 0) return;
  start_ = (start_ + n) & (ring_.size() - 1);
  count_ -= n;
}

LossDetectionResult LossDetector::onAckReceived(const AckFrame& ackFrame, Instant ackReceivedTime,
                                                const RTTEstimator& rttEstimator) {
  RTTEstimator copy = rttEstimator;
  return onAckReceived(ackFrame, ackFrame.ackDelay, ackReceivedTime, copy, Duration(0), false);
}

LossDetectionResult LossDetector::onAckReceived(const AckFrame& ackFrame, std::uint64_t ackDelayMicroseconds,
                                                Instant ackReceivedTime, RTTEstimator& rtt, Duration maxAckDelay,
                                                bool handshakeConfirmed) {
  LossDetectionResult result;
  onAckReceived(ackFrame, ackDelayMicroseconds, ackReceivedTime, rtt, maxAckDelay, handshakeConfirmed, result);
  return result;
}

void LossDetector::onAckReceived(const AckFrame& ackFrame, std::uint64_t ackDelayMicroseconds,
                                 Instant ackReceivedTime, RTTEstimator& rtt, Duration maxAckDelay,
                                 bool handshakeConfirmed, LossDetectionResult& result) {
  LossState& s = state_;
  if (!s.largestSent || ackFrame.largestAcknowledged > *s.largestSent) {
    throw RecoveryError::ackOfUnsentPacket(ackFrame.largestAcknowledged, s.largestSent.has_value(),
                                           s.largestSent.value_or(0));
  }
  result.ackedPackets.clear();
  result.lostPackets.clear();
  result.rttSample.reset();
  result.isFirstAckElicitingAck = false;
  const std::uint64_t maxMicros = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  result.ackDelay = ackDelayMicroseconds > maxMicros ? Duration::max()
                                                      : Duration(static_cast<std::int64_t>(ackDelayMicroseconds) * 1000);

  // Decode the ranges, highest first. A malformed entry ends the list (it and
  // everything after it are ignored).
  std::vector<AckInterval>& intervals = intervals_;
  intervals.clear();
  // Sized at the first ACK for the ranges of a lossy path, so that later ACKs with a few more
  // ranges than any before decode without growing it.
  constexpr std::size_t reservedIntervals = 32;
  if (intervals.capacity() < reservedIntervals) intervals.reserve(reservedIntervals);
  if (!ackFrame.ackRanges.empty() && ackFrame.ackRanges.front().rangeLength <= ackFrame.largestAcknowledged) {
    intervals.push_back({ackFrame.largestAcknowledged - ackFrame.ackRanges.front().rangeLength,
                         ackFrame.largestAcknowledged});
    for (std::size_t i = 1; i < ackFrame.ackRanges.size(); ++i) {
      const AckRange& r = ackFrame.ackRanges[i];
      const std::uint64_t prevStart = intervals.back().start;
      if (r.gap > std::numeric_limits<std::uint64_t>::max() - 2 || prevStart < r.gap + 2) break;
      const std::uint64_t end = prevStart - r.gap - 2;
      if (end < r.rangeLength) break;
      intervals.push_back({end - r.rangeLength, end});
    }
  }

  const std::optional<std::uint64_t> previousLargest = s.largestAckedPacket;
  bool anyAckEliciting = false;
  bool largestNewlyAcked = false;
  Instant largestSentTime{};

  if (!intervals.empty() && !noneOutstanding()) {
    const std::uint64_t lowest = intervals.back().start;
    const std::uint64_t highest = ackFrame.largestAcknowledged;
    auto& list = s.sentPackets;
    auto first = std::lower_bound(liveBegin(), list.end(), lowest,
                                  [](const SentPacket& p, std::uint64_t pn) { return p.id < pn; });
    auto last = std::upper_bound(first, list.end(), highest,
                                 [](std::uint64_t pn, const SentPacket& p) { return pn < p.id; });
    // Intervals are descending; walk them from the lowest upward alongside
    // the ascending packets, compacting the survivors in the same pass.
    std::size_t iv = intervals.size();
    auto out = first;
    for (auto it = first; it != last; ++it) {
      const std::uint64_t pn = it->id;
      while (iv > 0 && intervals[iv - 1].end < pn) --iv;
      if (iv == 0 || intervals[iv - 1].start > pn) {
        if (out != it) *out = *it;
        ++out;
        continue;
      }
      result.ackedPackets.push_back(*it);
      if (isAckOnly(*it)) --s.ackOnlyOutstanding;
      if (it->inFlight) s.bytesInFlight -= it->sentBytes;
      if (it->ackEliciting) {
        --s.ackElicitingInFlight;
        anyAckEliciting = true;
      }
      if (pn == highest) {
        largestNewlyAcked = true;
        largestSentTime = it->timeSent;
      }
    }
    erasePackets(out, last);
  }
  if (!intervals.empty()) {
    // The largest acknowledged may be an ACK-only packet whose record was forgotten: its send time
    // is all the sample needs, and no ACK covered it before (its entry would be gone).
    if (!largestNewlyAcked) {
      if (const auto sent = forgotten_.find(ackFrame.largestAcknowledged)) {
        largestNewlyAcked = true;
        largestSentTime = *sent;
      }
    }
    forgotten_.coveredUpTo(ackFrame.largestAcknowledged);
  }

  if (largestNewlyAcked && anyAckEliciting) {
    result.rttSample = ackReceivedTime - largestSentTime;
    rtt.updateRTT(*result.rttSample, result.ackDelay, maxAckDelay, handshakeConfirmed);
  }

  if (!result.ackedPackets.empty()) {
    if (!previousLargest) {
      s.largestAckedPacket = ackFrame.largestAcknowledged;
      result.isFirstAckElicitingAck = anyAckEliciting;
    } else if (*previousLargest < ackFrame.largestAcknowledged) {
      s.largestAckedPacket = ackFrame.largestAcknowledged;
    }
  }
  updateSmallestUnacked();

  detect(ackReceivedTime, rtt, result.lostPackets);
}

std::vector<SentPacket> LossDetector::detectLostPackets(Instant now, const RTTEstimator& rttEstimator) {
  std::vector<SentPacket> lost;
  detect(now, rttEstimator, lost);
  return lost;
}

void LossDetector::detectLostPackets(Instant now, const RTTEstimator& rttEstimator, std::vector<SentPacket>& lost) {
  detect(now, rttEstimator, lost);
}

void LossDetector::detect(Instant now, const RTTEstimator& rtt, std::vector<SentPacket>& lost) {
  LossState& s = state_;
  if (!s.largestAckedPacket) return;
  const std::uint64_t largestAcked = *s.largestAckedPacket;
  const Duration base = std::max(rtt.smoothedRTT(), rtt.latestRTT());
  Duration lossDelay = base * LossDetectionConstants::timeThresholdNumerator / LossDetectionConstants::timeThresholdDenominator;
  lossDelay = std::max(lossDelay, LossDetectionConstants::granularity);

  std::optional<Instant> lossTime;
  auto& list = s.sentPackets;
  auto end = std::lower_bound(liveBegin(), list.end(), largestAcked,
                              [](const SentPacket& p, std::uint64_t pn) { return p.id < pn; });
  auto out = liveBegin();
  for (auto it = liveBegin(); it != end; ++it) {
    const SentPacket& p = *it;
    const bool byPacket = largestAcked >= p.id + LossDetectionConstants::packetThreshold;
    const bool byTime = now - p.timeSent >= lossDelay;
    if (byPacket || byTime) {
      lost.push_back(p);
      if (isAckOnly(p)) --s.ackOnlyOutstanding;
      if (p.inFlight) s.bytesInFlight -= p.sentBytes;
      if (p.ackEliciting) --s.ackElicitingInFlight;
      continue;
    }
    if (p.inFlight) {
      const Instant proposal = p.timeSent + lossDelay;
      if (!lossTime || proposal < *lossTime) lossTime = proposal;
    }
    if (out != it) *out = *it;
    ++out;
  }
  erasePackets(out, end);
  updateSmallestUnacked();
  s.lossTime = lossTime;
}

std::vector<SentPacket> LossDetector::getRetransmittablePackets() const {
  std::vector<SentPacket> out;
  for (const SentPacket& p : outstandingPackets()) {
    if (p.ackEliciting) out.push_back(p);
  }
  return out;
}

std::vector<SentPacket> LossDetector::getOldestUnackedPackets(std::int64_t count) const {
  std::vector<SentPacket> out;
  for (const SentPacket& p : outstandingPackets()) {
    if (static_cast<std::int64_t>(out.size()) >= count) break;
    if (p.ackEliciting) out.push_back(p);
  }
  return out;
}

void LossDetector::removePacketsSentAt(EncryptionLevel level, std::vector<SentPacket>& removed) {
  LossState& s = state_;
  auto out = liveBegin();
  for (auto it = liveBegin(); it != s.sentPackets.end(); ++it) {
    if (it->encryptionLevel != level) {
      if (out != it) *out = *it;
      ++out;
      continue;
    }
    removed.push_back(*it);
    if (isAckOnly(*it)) --s.ackOnlyOutstanding;
    if (it->inFlight) s.bytesInFlight -= it->sentBytes;
    if (it->ackEliciting) --s.ackElicitingInFlight;
  }
  s.sentPackets.erase(out, s.sentPackets.end());
  updateSmallestUnacked();
}

void LossDetector::erasePackets(PacketIterator first, PacketIterator last) {
  auto& list = state_.sentPackets;
  if (first == last) return;
  const PacketIterator begin = liveBegin();
  if (first - begin > list.end() - last) {
    list.erase(first, last);
    return;
  }
  std::move_backward(begin, first, last);
  state_.head += static_cast<std::size_t>(last - first);
  settleHead();
}

void LossDetector::settleHead() {
  auto& list = state_.sentPackets;
  if (noneOutstanding()) {
    list.clear();
    state_.head = 0;
  } else if (state_.head >= 64 && state_.head * 2 >= list.size()) {
    // Once the dropped front outweighs what is left, the rest moves down (amortised: each
    // packet moves at most once per halving).
    list.erase(list.begin(), liveBegin());
    state_.head = 0;
  }
}

void LossDetector::updateSmallestUnacked() {
  state_.smallestUnacked = noneOutstanding() ? std::nullopt : std::optional<std::uint64_t>(liveBegin()->id);
}

void LossDetector::clear() {
  state_.sentPackets.clear();
  state_.head = 0;
  state_.bytesInFlight = 0;
  state_.ackElicitingInFlight = 0;
  state_.ackOnlyOutstanding = 0;
  state_.largestAckedPacket.reset();
  state_.largestSent.reset();
  state_.lossTime.reset();
  state_.smallestUnacked.reset();
  state_.lastAckElicitingSent.reset();
  forgotten_.clear();
}

}  // namespace corvalis::quic
