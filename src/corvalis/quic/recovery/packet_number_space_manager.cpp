#include "corvalis/quic/recovery/packet_number_space_manager.h"

#include <algorithm>
#include <limits>

namespace corvalis::quic {

namespace {

constexpr EncryptionLevel kSpaces[] = {EncryptionLevel::initial, EncryptionLevel::handshake,
                                       EncryptionLevel::application};

// base + period x 2^count, saturating at the latest instant.
Instant backedOff(Instant base, Duration period, std::int64_t count) {
  if (count < 0) count = 0;
  if (count >= 63) return latestInstant();
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(period.count(), std::int64_t{1} << count, &scaled)) return latestInstant();
  std::int64_t at = 0;
  if (__builtin_add_overflow(base.time_since_epoch().count(), scaled, &at)) return latestInstant();
  return Instant(Duration(at));
}

}  // namespace

PacketNumberSpaceManager::PacketNumberSpaceManager(Duration maxAckDelay) {
  for (EncryptionLevel level : kSpaces) {
    lossDetectors_.try_emplace(level);
    ackManagers_.try_emplace(level, maxAckDelay);
  }
}

LossDetector* PacketNumberSpaceManager::lossDetector(EncryptionLevel level) {
  auto it = lossDetectors_.find(level);
  return it == lossDetectors_.end() ? nullptr : &it->second;
}

AckManager* PacketNumberSpaceManager::ackManager(EncryptionLevel level) {
  auto it = ackManagers_.find(level);
  return it == ackManagers_.end() ? nullptr : &it->second;
}

void PacketNumberSpaceManager::onPacketSent(const SentPacket& packet) {
  if (LossDetector* d = lossDetector(packet.encryptionLevel)) d->onPacketSent(packet);
}

void PacketNumberSpaceManager::onPacketReceived(std::uint64_t packetNumber, EncryptionLevel level,
                                                bool isAckEliciting, Instant receiveTime) {
  if (AckManager* a = ackManager(level)) a->recordReceivedPacket(packetNumber, isAckEliciting, receiveTime);
}

LossDetectionResult PacketNumberSpaceManager::onAckReceived(const AckFrame& ackFrame, EncryptionLevel level,
                                                            Instant receiveTime) {
  LossDetector* detector = lossDetector(level);
  if (detector == nullptr) return LossDetectionResult::empty();
  const RTTEstimator before = rttEstimator();
  const std::uint64_t exponent = peerAckDelayExponent();

  // The ACK Delay field counts units of 2^exponent microseconds; saturate.
  std::uint64_t micros = ackFrame.ackDelay;
  if (micros != 0) {
    micros = exponent >= 64 || micros > (std::numeric_limits<std::uint64_t>::max() >> exponent)
                 ? std::numeric_limits<std::uint64_t>::max()
                 : micros << exponent;
  }
  LossDetectionResult result = detector->onAckReceived(ackFrame, micros, receiveTime, before);

  if (result.rttSample) {
    const Duration maxDelay = peerMaxAckDelay();
    const bool confirmed = handshakeConfirmed();
    std::lock_guard lock(rttMutex_);
    rttEstimator_.updateRTT(*result.rttSample, result.ackDelay, maxDelay, confirmed);
    if (!firstRttSampleTime_) firstRttSampleTime_ = receiveTime;
  }
  if (!result.ackedPackets.empty()) resetPTOCount();
  return result;
}

std::optional<AckFrame> PacketNumberSpaceManager::generateAckFrame(EncryptionLevel level, Instant now,
                                                                   std::uint64_t ackDelayExponent,
                                                                   const std::optional<ECNCounts>& ecnCounts) {
  AckManager* a = ackManager(level);
  if (a == nullptr) return std::nullopt;
  return a->generateAckFrame(now, ackDelayExponent, ecnCounts);
}

void PacketNumberSpaceManager::updateRTT(Duration sample, Duration ackDelay) {
  const Duration maxDelay = peerMaxAckDelay();
  const bool confirmed = handshakeConfirmed();
  std::lock_guard lock(rttMutex_);
  rttEstimator_.updateRTT(sample, ackDelay, maxDelay, confirmed);
}

void PacketNumberSpaceManager::discardLevel(EncryptionLevel level) {
  if (LossDetector* d = lossDetector(level)) d->clear();
  if (AckManager* a = ackManager(level)) a->clear();
}

std::optional<std::pair<EncryptionLevel, Instant>> PacketNumberSpaceManager::earliestLossTime() const {
  std::optional<std::pair<EncryptionLevel, Instant>> best;
  for (EncryptionLevel level : kSpaces) {
    const auto t = lossDetectors_.at(level).earliestLossTime();
    if (t && (!best || *t < best->second)) best = std::make_pair(level, *t);
  }
  return best;
}

std::optional<std::pair<EncryptionLevel, Instant>> PacketNumberSpaceManager::earliestAckTime(Instant now) const {
  std::optional<std::pair<EncryptionLevel, Instant>> best;
  for (EncryptionLevel level : kSpaces) {
    const auto t = ackManagers_.at(level).nextAckTime(now);
    if (t && (!best || *t < best->second)) best = std::make_pair(level, *t);
  }
  return best;
}

bool PacketNumberSpaceManager::hasAckElicitingInFlight() const {
  for (EncryptionLevel level : kSpaces) {
    if (lossDetectors_.at(level).ackElicitingInFlight() > 0) return true;
  }
  return false;
}

std::int64_t PacketNumberSpaceManager::totalBytesInFlight() const {
  std::int64_t total = 0;
  for (EncryptionLevel level : kSpaces) total += lossDetectors_.at(level).bytesInFlight();
  return total;
}

Duration PacketNumberSpaceManager::ptoPeriod() const {
  const RTTEstimator rtt = rttEstimator();
  const bool confirmed = handshakeConfirmed();
  return rtt.probeTimeout(confirmed ? peerMaxAckDelay() : Duration(0));
}

Instant PacketNumberSpaceManager::nextPTODeadline(Instant now) const {
  const Duration period = ptoPeriod();
  const std::int64_t count = ptoCount();
  std::optional<Instant> deadline;
  for (EncryptionLevel level : kSpaces) {
    const LossDetector& d = lossDetectors_.at(level);
    if (d.ackElicitingInFlight() == 0) continue;
    const auto last = d.lastAckElicitingSentTime();
    if (!last) continue;
    const Instant t = backedOff(*last, period, count);
    if (!deadline || t < *deadline) deadline = t;
  }
  return deadline ? *deadline : backedOff(now, period, count);
}

void PacketNumberSpaceManager::onPTOExpired() {
  std::lock_guard lock(ptoMutex_);
  if (ptoCount_ < std::numeric_limits<std::int64_t>::max()) ++ptoCount_;
}

void PacketNumberSpaceManager::resetPTOCount() {
  std::lock_guard lock(ptoMutex_);
  ptoCount_ = 0;
}

Duration PacketNumberSpaceManager::persistentCongestionDuration() const {
  const Duration period = ptoPeriod();
  std::int64_t d = 0;
  if (__builtin_mul_overflow(period.count(), 2 * LossDetectionConstants::persistentCongestionThreshold, &d)) {
    return Duration::max();
  }
  return Duration(d);
}

bool PacketNumberSpaceManager::checkPersistentCongestion(const std::vector<SentPacket>& lostPackets) const {
  if (lostPackets.size() < 2) return false;
  std::optional<Instant> firstSample;
  {
    std::lock_guard lock(rttMutex_);
    firstSample = firstRttSampleTime_;
  }
  if (!firstSample) return false;
  const Duration duration = persistentCongestionDuration();

  std::vector<const SentPacket*> sorted;
  sorted.reserve(lostPackets.size());
  for (const SentPacket& p : lostPackets) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](const SentPacket* a, const SentPacket* b) {
    if (a->encryptionLevel != b->encryptionLevel) return a->encryptionLevel < b->encryptionLevel;
    return a->id < b->id;
  });

  // Runs of consecutive packet numbers: a missing number between two lost
  // packets was acknowledged (or is otherwise not lost), which ends a run.
  const SentPacket* prev = nullptr;
  bool inRun = false;
  Instant runStart{};
  for (const SentPacket* p : sorted) {
    const bool contiguous = prev != nullptr && prev->encryptionLevel == p->encryptionLevel && prev->id + 1 == p->id;
    if (!contiguous) inRun = false;
    prev = p;
    if (!p->ackEliciting) continue;
    if (p->timeSent <= *firstSample) {
      inRun = false;
      continue;
    }
    if (!inRun) {
      inRun = true;
      runStart = p->timeSent;
    } else if (p->timeSent - runStart >= duration) {
      return true;
    }
  }
  return false;
}

std::optional<EncryptionLevel> PacketNumberSpaceManager::getPTOSpace(bool hasInitialKeys, bool hasHandshakeKeys) const {
  const bool confirmed = handshakeConfirmed();
  if (!confirmed) {
    if (hasInitialKeys && lossDetectors_.at(EncryptionLevel::initial).ackElicitingInFlight() > 0) {
      return EncryptionLevel::initial;
    }
    if (hasHandshakeKeys && lossDetectors_.at(EncryptionLevel::handshake).ackElicitingInFlight() > 0) {
      return EncryptionLevel::handshake;
    }
  }
  if (lossDetectors_.at(EncryptionLevel::application).ackElicitingInFlight() > 0) return EncryptionLevel::application;
  if (!confirmed && (hasInitialKeys || hasHandshakeKeys)) {
    return hasInitialKeys ? EncryptionLevel::initial : EncryptionLevel::handshake;
  }
  return std::nullopt;
}

std::optional<PTOAction> PacketNumberSpaceManager::handlePTOTimeout(bool hasInitialKeys, bool hasHandshakeKeys) {
  const auto level = getPTOSpace(hasInitialKeys, hasHandshakeKeys);
  if (!level) return std::nullopt;
  onPTOExpired();
  PTOAction action;
  action.level = *level;
  action.probeCount = 2;
  action.packetsToProbe = lossDetectors_.at(*level).getOldestUnackedPackets(2);
  return action;
}

bool PacketNumberSpaceManager::needsPTOProbeEvenWithoutInFlight() const {
  return !handshakeConfirmed() && !hasAckElicitingInFlight();
}

RTTEstimator PacketNumberSpaceManager::rttEstimator() const {
  std::lock_guard lock(rttMutex_);
  return rttEstimator_;
}

std::int64_t PacketNumberSpaceManager::ptoCount() const {
  std::lock_guard lock(ptoMutex_);
  return ptoCount_;
}

bool PacketNumberSpaceManager::handshakeConfirmed() const {
  std::lock_guard lock(confirmedMutex_);
  return handshakeConfirmed_;
}

void PacketNumberSpaceManager::setHandshakeConfirmed(bool confirmed) {
  std::lock_guard lock(confirmedMutex_);
  handshakeConfirmed_ = confirmed;
}

Duration PacketNumberSpaceManager::peerMaxAckDelay() const {
  std::lock_guard lock(peerMutex_);
  return peerMaxAckDelay_;
}

void PacketNumberSpaceManager::setPeerMaxAckDelay(Duration delay) {
  std::lock_guard lock(peerMutex_);
  peerMaxAckDelay_ = delay;
}

std::uint64_t PacketNumberSpaceManager::peerAckDelayExponent() const {
  std::lock_guard lock(peerMutex_);
  return peerAckDelayExponent_;
}

void PacketNumberSpaceManager::setPeerAckDelayExponent(std::uint64_t exponent) {
  std::lock_guard lock(peerMutex_);
  peerAckDelayExponent_ = exponent;
}

}  // namespace corvalis::quic
