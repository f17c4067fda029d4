#include "corvalis/quic/recovery/ack_manager.h"

#include <algorithm>

namespace corvalis::quic {

namespace {
constexpr std::size_t kMaxRanges = static_cast<std::size_t>(LossDetectionConstants::maxAckRanges);
constexpr std::size_t kRangesKeptAfterTrim = 192;
}  // namespace

AckManager::AckManager(Duration maxAckDelay) {
  state_.receivedRanges.reserve(32);
  state_.maxAckDelay = maxAckDelay;
}

void AckManager::recordReceivedPacket(std::uint64_t packetNumber, bool isAckEliciting, Instant receiveTime) {
  std::lock_guard lock(mutex_);
  AckState& s = state_;
  const std::int64_t before = s.totalPacketCount;
  insert(s, packetNumber, receiveTime);
  const bool duplicate = s.totalPacketCount == before;
  if (!s.largestReceived || *s.largestReceived < packetNumber) {
    s.largestReceived = packetNumber;
    s.largestReceivedTime = receiveTime;
  }
  if (isAckEliciting && !duplicate) {
    ++s.ackElicitingCount;
    if (s.ackElicitingCount >= 2 && !s.ackAlarm) s.ackAlarm = receiveTime + s.maxAckDelay;
    s.shouldAckImmediately = true;
  }
}

void AckManager::insert(AckState& s, std::uint64_t pn, Instant t) {
  auto& r = s.receivedRanges;
  if (s.lastRangeEnd && !r.empty() && pn == *s.lastRangeEnd + 1) {
    r.back().end = pn;
    r.back().receiveTime = std::max(r.back().receiveTime, t);
    s.lastRangeEnd = pn;
    ++s.totalPacketCount;
    return;
  }
  std::size_t lo = 0;
  std::size_t hi = r.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (pn < r[mid].start) {
      hi = mid;
    } else if (pn > r[mid].end) {
      lo = mid + 1;
    } else {
      r[mid].receiveTime = std::max(r[mid].receiveTime, t);
      return;  // duplicate
    }
  }
  ++s.totalPacketCount;
  const std::size_t i = lo;
  const bool touchesBelow = i >= 1 && pn == r[i - 1].end + 1;
  const bool touchesAbove = i < r.size() && pn + 1 == r[i].start;
  if (touchesBelow && touchesAbove) {
    r[i - 1].end = r[i].end;
    r[i - 1].receiveTime = std::max({r[i - 1].receiveTime, r[i].receiveTime, t});
    const bool wasLast = i + 1 == r.size();
    r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
    if (wasLast) s.lastRangeEnd = r[i - 1].end;
  } else if (touchesBelow) {
    r[i - 1].end = pn;
    r[i - 1].receiveTime = std::max(r[i - 1].receiveTime, t);
    if (i == r.size()) s.lastRangeEnd = pn;
  } else if (touchesAbove) {
    r[i].start = pn;
    r[i].receiveTime = std::max(r[i].receiveTime, t);
  } else {
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(i), PacketRange{pn, pn, t});
    if (i + 1 == r.size()) s.lastRangeEnd = pn;
    if (r.size() > kMaxRanges) {
      r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() - kRangesKeptAfterTrim));
      s.lastRangeEnd = r.back().end;
    }
  }
}

std::optional<AckFrame> AckManager::generateAckFrame(Instant now, std::uint64_t ackDelayExponent,
                                                     const std::optional<ECNCounts>& ecnCounts) {
  std::lock_guard lock(mutex_);
  AckState& s = state_;
  if (!s.largestReceived || !s.largestReceivedTime || s.receivedRanges.empty()) return std::nullopt;
  const bool due = s.shouldAckImmediately || (s.ackAlarm && now >= *s.ackAlarm) || s.ackElicitingCount > 0;
  if (!due) return std::nullopt;

  const Duration span = now - *s.largestReceivedTime;
  const std::uint64_t micros = span.count() < 0 ? 0 : static_cast<std::uint64_t>(span.count() / 1000);
  AckFrame frame;
  frame.largestAcknowledged = *s.largestReceived;
  frame.ackDelay = ackDelayExponent < 64 ? (micros >> ackDelayExponent) : 0;
  const auto& r = s.receivedRanges;
  const std::size_t n = std::min(r.size(), kMaxRanges);
  frame.ackRanges.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const PacketRange& range = r[r.size() - 1 - k];
    if (k == 0) {
      frame.ackRanges.push_back(AckRange{0, range.end - range.start});
    } else {
      const PacketRange& above = r[r.size() - k];
      frame.ackRanges.push_back(AckRange{above.start - range.end - 2, range.end - range.start});
    }
  }
  frame.ecnCounts = ecnCounts;
  s.ackElicitingCount = 0;
  s.shouldAckImmediately = false;
  s.ackAlarm.reset();
  return frame;
}

bool AckManager::shouldSendAckImmediately() const {
  std::lock_guard lock(mutex_);
  return state_.shouldAckImmediately;
}

std::optional<Instant> AckManager::nextAckTime(Instant now) const {
  std::lock_guard lock(mutex_);
  if (state_.shouldAckImmediately) return now;
  return state_.ackAlarm;
}

void AckManager::clear() {
  std::lock_guard lock(mutex_);
  const Duration keep = state_.maxAckDelay;
  state_.receivedRanges.clear();
  state_.largestReceived.reset();
  state_.largestReceivedTime.reset();
  state_.ackElicitingCount = 0;
  state_.shouldAckImmediately = false;
  state_.ackAlarm.reset();
  state_.totalPacketCount = 0;
  state_.lastRangeEnd.reset();
  state_.maxAckDelay = keep;
}

std::optional<std::uint64_t> AckManager::largestReceived() const {
  std::lock_guard lock(mutex_);
  return state_.largestReceived;
}

std::int64_t AckManager::receivedPacketCount() const {
  std::lock_guard lock(mutex_);
  return state_.totalPacketCount;
}

std::int64_t AckManager::rangeCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(state_.receivedRanges.size());
}

std::vector<AckManager::PacketRange> AckManager::ranges() const {
  std::lock_guard lock(mutex_);
  return state_.receivedRanges;
}

}  // namespace corvalis::quic
