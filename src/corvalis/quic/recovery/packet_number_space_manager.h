// Recovery state of one connection: a loss detector and an ACK manager per
// packet-number space, the shared RTT estimate, PTO backoff and persistent
// congestion. 0-RTT packets belong to the application space.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/ack_manager.h"
#include "corvalis/quic/recovery/loss_detector.h"
#include "corvalis/quic/recovery/rtt_estimator.h"

namespace corvalis::quic {

struct PTOAction {
  EncryptionLevel level = EncryptionLevel::initial;
  std::int64_t probeCount = 2;
  std::vector<SentPacket> packetsToProbe;

  friend bool operator==(const PTOAction& a, const PTOAction& b) {
    return a.level == b.level && a.probeCount == b.probeCount && a.packetsToProbe.size() == b.packetsToProbe.size();
  }
};

// When the probe timer fires and for which space.
struct PTODeadline {
  EncryptionLevel level = EncryptionLevel::initial;
  Instant time{};
  friend bool operator==(const PTODeadline&, const PTODeadline&) = default;
};

class PacketNumberSpaceManager {
 public:
  // `maxAckDelay` is the local one, used when delaying ACKs.
  explicit PacketNumberSpaceManager(Duration maxAckDelay = LossDetectionConstants::defaultMaxAckDelay);
  PacketNumberSpaceManager(const PacketNumberSpaceManager&) = delete;
  PacketNumberSpaceManager& operator=(const PacketNumberSpaceManager&) = delete;

  // The spaces `initial`, `handshake` and `application`; `zeroRTT` gives the
  // application space.
  LossDetector* lossDetector(EncryptionLevel level) { return detectors_[spaceIndex(level)]; }
  AckManager* ackManager(EncryptionLevel level) { return acks_[spaceIndex(level)]; }
  const LossDetector* lossDetector(EncryptionLevel level) const { return detectors_[spaceIndex(level)]; }
  const AckManager* ackManager(EncryptionLevel level) const { return acks_[spaceIndex(level)]; }
  const std::map<EncryptionLevel, LossDetector>& lossDetectors() const { return lossDetectors_; }
  const std::map<EncryptionLevel, AckManager>& ackManagers() const { return ackManagers_; }

  void onPacketSent(const SentPacket& packet);
  // Records a received packet; false for a duplicate, which the caller drops
  // without processing its frames. Once there is an RTT estimate, a lone
  // ack-eliciting packet's ACK waits max(smoothed RTT / 8, granularity), at
  // most the local max_ack_delay.
  bool onPacketReceived(std::uint64_t packetNumber, EncryptionLevel level, bool isAckEliciting, Instant receiveTime);
  bool isDuplicate(EncryptionLevel level, std::uint64_t packetNumber) const;

  // Applies an ACK frame as received: its ACK Delay field is scaled by the
  // peer's ack_delay_exponent here. An RTT sample updates the estimate before
  // loss detection runs. Packets that carried ACK frames and are now
  // acknowledged let the space's ACK manager forget what those frames covered.
  // Throws RecoveryError (PROTOCOL_VIOLATION) for an ACK of a packet number
  // never sent in the space.
  LossDetectionResult onAckReceived(const AckFrame& ackFrame, EncryptionLevel level, Instant receiveTime);
  // The same into `result`, whose lists are cleared and reused: no
  // allocation per ACK frame once they have room.
  void onAckReceived(const AckFrame& ackFrame, EncryptionLevel level, Instant receiveTime, LossDetectionResult& result);

  // See AckManager::generateAckFrame.
  std::optional<AckFrame> generateAckFrame(EncryptionLevel level, Instant now, std::uint64_t ackDelayExponent,
                                           const std::optional<ECNCounts>& ecnCounts, bool whenPending = false,
                                           std::size_t maxFrameSize = SIZE_MAX);
  // Whether an ACK-only packet of this space should carry a PING as well
  // (RFC 9000 section 13.2.4): nothing ack-eliciting of the space is in
  // flight, so nothing would tell this endpoint that the peer saw its ACKs,
  // and there is something to gain: more than one range to prune, or a
  // backlog of unacknowledged ACK-only packets to release. At most one such
  // packet is outstanding, so this costs one PING per round trip.
  static constexpr std::size_t ackOnlyBacklogForPing = 16;
  bool shouldElicitAckOfAck(EncryptionLevel level) const;

  void updateRTT(Duration sample, Duration ackDelay);
  // Drops the state of a level whose keys are gone. For `zeroRTT` (0-RTT
  // rejected) only the outstanding 0-RTT packets leave the application space
  // (RFC 9002 section 6.4); they are returned so that what they carried can
  // be sent again in 1-RTT packets. Other levels return nothing.
  std::vector<SentPacket> discardLevel(EncryptionLevel level);

  std::optional<std::pair<EncryptionLevel, Instant>> earliestLossTime() const;
  std::optional<std::pair<EncryptionLevel, Instant>> earliestAckTime(Instant now) const;
  bool hasAckElicitingInFlight() const;
  std::int64_t totalBytesInFlight() const;

  // The PTO period without backoff, with the peer's max_ack_delay once the
  // handshake is confirmed.
  Duration ptoPeriod() const;
  // The probe timer (RFC 9002 appendix A.8): per space, the last
  // ack-eliciting packet's send time plus the backed-off period; the
  // application space counts only once the handshake is confirmed and alone
  // adds the peer's max_ack_delay. With nothing ack-eliciting in flight only a
  // client whose address the peer has not validated yet (no Handshake ACK,
  // handshake not confirmed) arms it, from `now`, for Handshake when it has
  // those keys else Initial. None when no timer runs.
  std::optional<PTODeadline> ptoDeadline(Instant now, bool hasInitialKeys, bool hasHandshakeKeys, bool isClient) const;
  // The same instant for a client holding every key; `now` plus the
  // backed-off period when no space qualifies. Saturates at the latest
  // instant.
  Instant nextPTODeadline(Instant now) const;
  // Raises the PTO count; every space's next packet carries its ACK frame
  // again (the unanswered packets may have held the last one).
  void onPTOExpired();
  void resetPTOCount() { ptoCount_ = 0; }
  // A new network path: the RTT estimate starts again from the initial RTT
  // (RFC 9002 section 9.4 / Appendix A.3). Acknowledgements of application
  // packets sent before this point measure the previous path and give no
  // sample.
  void resetRTT() {
    rttEstimator_ = RTTEstimator();
    firstRttSampleTime_.reset();
    ptoCount_ = 0;
    previousPathLargestSent_ = lossDetector(EncryptionLevel::application)->largestSent();
  }

  // Whether the lost packets establish persistent congestion (RFC 9002 7.6):
  // two ack-eliciting packets sent after the first RTT sample, lost with every
  // packet between them, at least the persistent-congestion duration apart.
  bool checkPersistentCongestion(const std::vector<SentPacket>& lostPackets) const;
  // 3 x (smoothed RTT + max(4 x RTT variance, 1 ms) + the peer's max_ack_delay).
  Duration persistentCongestionDuration() const;

  // Never `application` before the handshake is confirmed.
  std::optional<EncryptionLevel> getPTOSpace(bool hasInitialKeys, bool hasHandshakeKeys) const;
  std::optional<PTOAction> handlePTOTimeout(bool hasInitialKeys, bool hasHandshakeKeys);
  bool needsPTOProbeEvenWithoutInFlight() const;

  const RTTEstimator& rttEstimator() const { return rttEstimator_; }
  std::int64_t ptoCount() const { return ptoCount_; }
  bool handshakeConfirmed() const { return handshakeConfirmed_; }
  void setHandshakeConfirmed(bool confirmed) { handshakeConfirmed_ = confirmed; }
  // A Handshake packet of ours was acknowledged, or the handshake is confirmed.
  bool peerCompletedAddressValidation() const { return handshakeAckReceived_ || handshakeConfirmed_; }
  Duration peerMaxAckDelay() const { return peerMaxAckDelay_; }
  void setPeerMaxAckDelay(Duration delay) { peerMaxAckDelay_ = delay; }
  std::uint64_t peerAckDelayExponent() const { return peerAckDelayExponent_; }
  void setPeerAckDelayExponent(std::uint64_t exponent) { peerAckDelayExponent_ = exponent; }

 private:
  static std::size_t spaceIndex(EncryptionLevel level) noexcept {
    return level == EncryptionLevel::initial ? 0 : level == EncryptionLevel::handshake ? 1 : 2;
  }

  std::map<EncryptionLevel, LossDetector> lossDetectors_;
  std::map<EncryptionLevel, AckManager> ackManagers_;
  LossDetector* detectors_[3] = {};
  AckManager* acks_[3] = {};

  RTTEstimator rttEstimator_;
  std::optional<Instant> firstRttSampleTime_;
  std::optional<Instant> lastAckElicitingSent_;  // any space
  std::int64_t ptoCount_ = 0;
  std::optional<std::uint64_t> previousPathLargestSent_;  // see resetRTT()
  bool handshakeConfirmed_ = false;
  bool handshakeAckReceived_ = false;
  Duration peerMaxAckDelay_ = LossDetectionConstants::defaultMaxAckDelay;
  std::uint64_t peerAckDelayExponent_ = LossDetectionConstants::defaultAckDelayExponent;
};

}  // namespace corvalis::quic
