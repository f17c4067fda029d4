/*
 * Pairs a loss detector for sent packets with an ACK manager for received ones in each packet
 * number space, and keeps the state that spans the spaces: one RTT estimate, one PTO backoff count
 * and the send time of the latest ack-eliciting packet. An ACK frame passes through the detector
 * of its space, which may refresh the shared estimate; the packets it newly acknowledges then let
 * the ACK manager move on and reset the backoff. The deadline queries derive their times from this
 * state without changing it. When the probe timer fires, handlePTOTimeout picks a space, raises
 * the backoff and hands back the packets to probe with.
 */
#include "corvalis/quic/recovery/packet_number_space_manager.h"

#include <algorithm>
#include <limits>

namespace corvalis::quic {

namespace {

// 0-RTT has no entry because it shares the application packet number space. Application must stay
// last: ptoDeadline breaks out of its loop there and would otherwise skip a space.
constexpr EncryptionLevel kSpaces[] = {EncryptionLevel::initial, EncryptionLevel::handshake,
                                       EncryptionLevel::application};

// base + period x 2^count, saturating at the latest instant.
Instant backedOff(Instant base, Duration period, std::int64_t count) {
  if (count < 0) count = 0;
  // A shift by 63 would not fit a signed 64-bit value, so 62 is the largest exponent computed. For
  // example, a period of 100 ms and a count of 3 give base + 800 ms.
  if (count >= 63) return latestInstant();
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(period.count(), std::int64_t{1} << count, &scaled)) return latestInstant();
  std::int64_t at = 0;
  if (__builtin_add_overflow(base.time_since_epoch().count(), scaled, &at)) return latestInstant();
  return Instant(Duration(at));
}

// Clamps instead of wrapping, since a wrapped sum would turn negative and put a deadline in the
// past.
Duration saturatingSum(Duration a, Duration b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &r)) return Duration::max();
  return Duration(r);
}

}  // namespace

PacketNumberSpaceManager::PacketNumberSpaceManager(Duration maxAckDelay) {
  for (EncryptionLevel level : kSpaces) {
    // The arrays hold plain pointers to the maps' own elements, so those entries must stay in
    // place as long as the manager is used.
    detectors_[spaceIndex(level)] = &lossDetectors_.try_emplace(level).first->second;
    acks_[spaceIndex(level)] =
        &ackManagers_.try_emplace(level, maxAckDelay, level != EncryptionLevel::application).first->second;
  }
}

void PacketNumberSpaceManager::onPacketSent(const SentPacket& packet) {
  lossDetector(packet.encryptionLevel)->onPacketSent(packet);
  // Keeps the maximum over all spaces, so a packet reported with an older send time cannot move
  // the anchor of ptoDeadline back.
  if (packet.ackEliciting && (!lastAckElicitingSent_ || *lastAckElicitingSent_ < packet.timeSent)) {
    lastAckElicitingSent_ = packet.timeSent;
  }
}

bool PacketNumberSpaceManager::onPacketReceived(std::uint64_t packetNumber, EncryptionLevel level,
                                                bool isAckEliciting, Instant receiveTime) {
  // A lone packet's ACK waits an eighth of the round trip (at least the timer granularity), never
  // more than max_ack_delay: the peer may have nothing else in flight and be waiting for it.
  std::optional<Duration> ackDelay;
  // With a smoothed RTT of 80 ms the delay passed on is 10 ms. Before the first estimate it stays
  // empty.
  if (rttEstimator_.hasEstimate()) {
    ackDelay = std::max(rttEstimator_.smoothedRTT() / 8, LossDetectionConstants::granularity);
  }
  return ackManager(level)->recordReceivedPacket(packetNumber, isAckEliciting, receiveTime, ackDelay);
}

bool PacketNumberSpaceManager::isDuplicate(EncryptionLevel level, std::uint64_t packetNumber) const {
  return ackManager(level)->isDuplicate(packetNumber);
}

LossDetectionResult PacketNumberSpaceManager::onAckReceived(const AckFrame& ackFrame, EncryptionLevel level,
                                                            Instant receiveTime) {
  LossDetectionResult result;
  onAckReceived(ackFrame, level, receiveTime, result);
  return result;
}

void PacketNumberSpaceManager::onAckReceived(const AckFrame& ackFrame, EncryptionLevel level, Instant receiveTime,
                                             LossDetectionResult& result) {
  const std::uint64_t exponent = peerAckDelayExponent_;
  // The ACK Delay field counts units of 2^exponent microseconds; saturate.
  std::uint64_t micros = ackFrame.ackDelay;
  if (micros != 0) {
    // The exponent is tested first because shifting a 64-bit value by 64 or more is undefined. A
    // field of 100 with exponent 3 gives 800 microseconds; a value whose upper bits would be
    // shifted out becomes the maximum.
    micros = exponent >= 64 || micros > (std::numeric_limits<std::uint64_t>::max() >> exponent)
                 ? std::numeric_limits<std::uint64_t>::max()
                 : micros << exponent;
  }
  // Has to be read before the detector runs, because that call may fold the first sample into
  // rttEstimator_.
  const bool hadSample = rttEstimator_.hasEstimate();
  // A sample from a packet numbered at or below the last one sent on the previous path measures
  // that path, not the current one. It is recognised here and taken back out after the call by
  // restoring the copied estimate.
  const bool previousPath = previousPathLargestSent_ && spaceIndex(level) == spaceIndex(EncryptionLevel::application) &&
                            ackFrame.largestAcknowledged <= *previousPathLargestSent_;
  const RTTEstimator kept = rttEstimator_;
  lossDetector(level)->onAckReceived(ackFrame, micros, receiveTime, rttEstimator_, peerMaxAckDelay_,
                                     handshakeConfirmed_, result);
  if (previousPath && result.rttSample) {
    rttEstimator_ = kept;
    result.rttSample.reset();
  }
  // Set only by the sample that gives the estimator its first value. checkPersistentCongestion
  // ignores packets sent up to this time.
  if (result.rttSample && !hadSample) firstRttSampleTime_ = receiveTime;
  if (!result.ackedPackets.empty()) {
    // Finds the highest packet number covered by any of our ACK frames that the peer has now
    // confirmed. If the acknowledged packets carried ACKs up to 10 and up to 14, the ACK manager
    // is told 14.
    std::optional<std::uint64_t> seen;
    for (const SentPacket& p : result.ackedPackets) {
      if (p.carriedAckLargest && (!seen || *seen < *p.carriedAckLargest)) seen = p.carriedAckLargest;
    }
    if (seen) ackManager(level)->onAckFrameAcknowledged(*seen);
    if (spaceIndex(level) == spaceIndex(EncryptionLevel::handshake)) handshakeAckReceived_ = true;
    resetPTOCount();
  }
}

std::optional<AckFrame> PacketNumberSpaceManager::generateAckFrame(EncryptionLevel level, Instant now,
                                                                   std::uint64_t ackDelayExponent,
                                                                   const std::optional<ECNCounts>& ecnCounts,
                                                                   bool whenPending, std::size_t maxFrameSize) {
  return ackManager(level)->generateAckFrame(now, ackDelayExponent, ecnCounts, whenPending, maxFrameSize);
}

bool PacketNumberSpaceManager::shouldElicitAckOfAck(EncryptionLevel level) const {
  const LossDetector* d = lossDetector(level);
  // An ack-eliciting packet already in flight will draw an ACK from the peer, so nothing extra is
  // needed.
  if (d->ackElicitingInFlight() > 0) return false;
  return ackManager(level)->rangeCount() > 1 || d->outstandingPackets().size() >= ackOnlyBacklogForPing;
}

void PacketNumberSpaceManager::updateRTT(Duration sample, Duration ackDelay) {
  rttEstimator_.updateRTT(sample, ackDelay, peerMaxAckDelay_, handshakeConfirmed_);
}

// For 0-RTT only that level's packets leave the shared space, and they are returned; application
// packets and the ACK state remain. For other levels the detector and the ACK manager are both
// cleared and the returned list is empty, even if packets were outstanding.
std::vector<SentPacket> PacketNumberSpaceManager::discardLevel(EncryptionLevel level) {
  std::vector<SentPacket> removed;
  if (level == EncryptionLevel::zeroRTT) {
    lossDetector(level)->removePacketsSentAt(EncryptionLevel::zeroRTT, removed);
    return removed;
  }
  lossDetector(level)->clear();
  ackManager(level)->clear();
  return removed;
}

std::optional<std::pair<EncryptionLevel, Instant>> PacketNumberSpaceManager::earliestLossTime() const {
  std::optional<std::pair<EncryptionLevel, Instant>> best;
  for (EncryptionLevel level : kSpaces) {
    const auto t = lossDetector(level)->earliestLossTime();
    // The strict comparison lets the earlier entry of kSpaces win when two times are equal.
    if (t && (!best || *t < best->second)) best = std::make_pair(level, *t);
  }
  return best;
}

std::optional<std::pair<EncryptionLevel, Instant>> PacketNumberSpaceManager::earliestAckTime(Instant now) const {
  std::optional<std::pair<EncryptionLevel, Instant>> best;
  for (EncryptionLevel level : kSpaces) {
    const auto t = ackManager(level)->nextAckTime(now);
    if (t && (!best || *t < best->second)) best = std::make_pair(level, *t);
  }
  return best;
}

bool PacketNumberSpaceManager::hasAckElicitingInFlight() const {
  for (const LossDetector* d : detectors_) {
    if (d->ackElicitingInFlight() > 0) return true;
  }
  return false;
}

std::int64_t PacketNumberSpaceManager::totalBytesInFlight() const {
  std::int64_t total = 0;
  for (const LossDetector* d : detectors_) total += d->bytesInFlight();
  return total;
}

Duration PacketNumberSpaceManager::ptoPeriod() const {
  // The peer may hold back ACKs by its max_ack_delay only for application data, so that delay
  // counts once the handshake is confirmed. The backoff is not included.
  return rttEstimator_.probeTimeout(handshakeConfirmed_ ? peerMaxAckDelay_ : Duration(0));
}

std::optional<PTODeadline> PacketNumberSpaceManager::ptoDeadline(Instant now, bool hasInitialKeys,
                                                                 bool hasHandshakeKeys, bool isClient) const {
  const Duration base = rttEstimator_.probeTimeout(Duration(0));
  // Timers that no packet in flight anchors run from the last ack-eliciting
  // packet sent (from `now` before any), so that asking again later does not
  // move them.
  const Instant anchor = lastAckElicitingSent_.value_or(now);
  const EncryptionLevel handshakeLevel = hasHandshakeKeys ? EncryptionLevel::handshake : EncryptionLevel::initial;
  if (!hasAckElicitingInFlight()) {
    // A client keeps a timer with nothing in flight because the server may be stopped by its
    // anti-amplification limit until it hears from the client again.
    if (!isClient || peerCompletedAddressValidation()) return std::nullopt;
    if (!hasInitialKeys && !hasHandshakeKeys) return std::nullopt;
    return PTODeadline{handshakeLevel, backedOff(anchor, base, ptoCount_)};
  }
  std::optional<PTODeadline> best;
  for (EncryptionLevel level : kSpaces) {
    const LossDetector* d = lossDetector(level);
    if (d->ackElicitingInFlight() == 0) continue;
    Duration period = base;
    if (level == EncryptionLevel::application) {
      // Application packets arm no timer before confirmation; a deadline found for an earlier
      // space still stands.
      if (!handshakeConfirmed_) break;
      period = saturatingSum(base, peerMaxAckDelay_);
    }
    const auto last = d->lastAckElicitingSentTime();
    if (!last) continue;
    // With the last packet sent at 1000 ms, a base of 300 ms, a peer delay of 25 ms and a count of
    // 2, the application deadline is 1000 + 325 x 4 = 2300 ms.
    const Instant t = backedOff(*last, period, ptoCount_);
    if (!best || t < best->time) best = PTODeadline{level, t};
  }
  if (!best && !handshakeConfirmed_ && (hasInitialKeys || hasHandshakeKeys)) {
    // Only application packets are in flight and the handshake is not
    // confirmed. Appendix A.8 would arm nothing; then handshake bytes
    // declared lost, waiting behind a congestion window full of those
    // packets, would wait forever if the packets were lost too. Probe the
    // handshake instead (probes pass the congestion window).
    return PTODeadline{handshakeLevel, backedOff(anchor, base, ptoCount_)};
  }
  return best;
}

Instant PacketNumberSpaceManager::nextPTODeadline(Instant now) const {
  if (hasAckElicitingInFlight()) {
    // Passing true for both keys and the client role keeps these conditions from ruling out a
    // deadline while something is in flight.
    if (auto d = ptoDeadline(now, true, true, true)) return d->time;
  }
  return backedOff(now, ptoPeriod(), ptoCount_);
}

void PacketNumberSpaceManager::onPTOExpired() {
  if (ptoCount_ < std::numeric_limits<std::int64_t>::max()) ++ptoCount_;
  // What went unanswered may have carried our ACK frames: the probes carry them again.
  for (AckManager* a : acks_) a->onAckFrameMayBeLost();
}

Duration PacketNumberSpaceManager::persistentCongestionDuration() const {
  // Unlike ptoPeriod, the peer's delay counts whether or not the handshake is confirmed, and the
  // backoff count plays no part.
  const Duration period = rttEstimator_.probeTimeout(peerMaxAckDelay_);
  std::int64_t d = 0;
  if (__builtin_mul_overflow(period.count(), LossDetectionConstants::persistentCongestionThreshold, &d)) {
    return Duration::max();
  }
  return Duration(d);
}

bool PacketNumberSpaceManager::checkPersistentCongestion(const std::vector<SentPacket>& lostPackets) const {
  if (lostPackets.size() < 2) return false;
  if (!firstRttSampleTime_) return false;
  const Instant firstSample = *firstRttSampleTime_;
  const Duration duration = persistentCongestionDuration();

  // Lost packets arrive in ascending order per space; only sort when needed.
  const auto before = [](const SentPacket& a, const SentPacket& b) {
    // Comparing space indexes rather than levels keeps 0-RTT and application packets in one
    // sequence by number.
    const std::size_t sa = spaceIndex(a.encryptionLevel);
    const std::size_t sb = spaceIndex(b.encryptionLevel);
    return sa != sb ? sa < sb : a.id < b.id;
  };
  std::vector<SentPacket> sortedCopy;
  const std::vector<SentPacket>* list = &lostPackets;
  if (!std::is_sorted(lostPackets.begin(), lostPackets.end(), before)) {
    sortedCopy = lostPackets;
    std::sort(sortedCopy.begin(), sortedCopy.end(), before);
    list = &sortedCopy;
  }

  // Runs of consecutive packet numbers: a missing number between two lost
  // packets was acknowledged (or is otherwise not lost), which ends a run.
  const SentPacket* prev = nullptr;
  bool inRun = false;
  Instant runStart{};
  for (const SentPacket& p : *list) {
    const bool contiguous = prev != nullptr && spaceIndex(prev->encryptionLevel) == spaceIndex(p.encryptionLevel) &&
                            prev->id + 1 == p.id;
    if (!contiguous) inRun = false;
    prev = &p;
    // A packet that is not ack-eliciting keeps the numbers contiguous but can neither start nor
    // complete a run.
    if (!p.ackEliciting) continue;
    if (p.timeSent <= firstSample) {
      inRun = false;
      continue;
    }
    if (!inRun) {
      inRun = true;
      runStart = p.timeSent;
    } else if (p.timeSent - runStart >= duration) {
      return true;
    }
  }
  return false;
}

std::optional<EncryptionLevel> PacketNumberSpaceManager::getPTOSpace(bool hasInitialKeys, bool hasHandshakeKeys) const {
  // Until confirmation the application space is not chosen, even if only its packets are in
  // flight; afterwards it is the only candidate.
  if (!handshakeConfirmed_) {
    if (hasInitialKeys && lossDetector(EncryptionLevel::initial)->ackElicitingInFlight() > 0) {
      return EncryptionLevel::initial;
    }
    if (hasHandshakeKeys && lossDetector(EncryptionLevel::handshake)->ackElicitingInFlight() > 0) {
      return EncryptionLevel::handshake;
    }
    if (hasInitialKeys || hasHandshakeKeys) {
      return hasInitialKeys ? EncryptionLevel::initial : EncryptionLevel::handshake;
    }
    return std::nullopt;
  }
  if (lossDetector(EncryptionLevel::application)->ackElicitingInFlight() > 0) return EncryptionLevel::application;
  return std::nullopt;
}

std::optional<PTOAction> PacketNumberSpaceManager::handlePTOTimeout(bool hasInitialKeys, bool hasHandshakeKeys) {
  // The space is chosen before the backoff is raised, so a timeout with nothing to probe leaves
  // the count alone.
  const auto level = getPTOSpace(hasInitialKeys, hasHandshakeKeys);
  if (!level) return std::nullopt;
  onPTOExpired();
  PTOAction action;
  action.level = *level;
  // Stays at two even when fewer packets are outstanding, so packetsToProbe can be shorter than
  // probeCount.
  action.probeCount = 2;
  action.packetsToProbe = lossDetector(*level)->getOldestUnackedPackets(2);
  return action;
}

bool PacketNumberSpaceManager::needsPTOProbeEvenWithoutInFlight() const {
  return !handshakeConfirmed_ && !hasAckElicitingInFlight();
}

}  // namespace corvalis::quic
