// Recovery state of one connection: a loss detector and an ACK manager per
// packet-number space, the shared RTT estimate, PTO backoff and persistent
// congestion.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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

class PacketNumberSpaceManager {
 public:
  explicit PacketNumberSpaceManager(Duration maxAckDelay = LossDetectionConstants::defaultMaxAckDelay);

  // The three spaces `initial`, `handshake` and `application`; 0-RTT has none.
  LossDetector* lossDetector(EncryptionLevel level);
  AckManager* ackManager(EncryptionLevel level);
  const std::map<EncryptionLevel, LossDetector>& lossDetectors() const { return lossDetectors_; }
  const std::map<EncryptionLevel, AckManager>& ackManagers() const { return ackManagers_; }

  void onPacketSent(const SentPacket& packet);
  void onPacketReceived(std::uint64_t packetNumber, EncryptionLevel level, bool isAckEliciting, Instant receiveTime);

  // Applies an ACK frame as received: its ACK Delay field is scaled by the
  // peer's ack_delay_exponent here.
  LossDetectionResult onAckReceived(const AckFrame& ackFrame, EncryptionLevel level, Instant receiveTime);

  std::optional<AckFrame> generateAckFrame(EncryptionLevel level, Instant now, std::uint64_t ackDelayExponent,
                                           const std::optional<ECNCounts>& ecnCounts);

  void updateRTT(Duration sample, Duration ackDelay);
  void discardLevel(EncryptionLevel level);

  std::optional<std::pair<EncryptionLevel, Instant>> earliestLossTime() const;
  std::optional<std::pair<EncryptionLevel, Instant>> earliestAckTime(Instant now) const;
  bool hasAckElicitingInFlight() const;
  std::int64_t totalBytesInFlight() const;

  // The PTO period (without backoff).
  Duration ptoPeriod() const;
  // When the probe timer fires: the last ack-eliciting packet's send time (of
  // the space that fires first) plus the backed-off period; `now` plus that
  // period when nothing ack-eliciting is in flight. Saturates at the latest
  // instant.
  Instant nextPTODeadline(Instant now) const;
  void onPTOExpired();
  void resetPTOCount();

  // Whether the lost packets establish persistent congestion (RFC 9002 7.6):
  // two ack-eliciting packets sent after the first RTT sample, lost with every
  // packet between them, more than the persistent-congestion duration apart.
  bool checkPersistentCongestion(const std::vector<SentPacket>& lostPackets) const;
  Duration persistentCongestionDuration() const;

  std::optional<EncryptionLevel> getPTOSpace(bool hasInitialKeys, bool hasHandshakeKeys) const;
  std::optional<PTOAction> handlePTOTimeout(bool hasInitialKeys, bool hasHandshakeKeys);
  bool needsPTOProbeEvenWithoutInFlight() const;

  RTTEstimator rttEstimator() const;
  std::int64_t ptoCount() const;
  bool handshakeConfirmed() const;
  void setHandshakeConfirmed(bool confirmed);
  Duration peerMaxAckDelay() const;
  void setPeerMaxAckDelay(Duration delay);
  std::uint64_t peerAckDelayExponent() const;
  void setPeerAckDelayExponent(std::uint64_t exponent);

 private:
  std::map<EncryptionLevel, LossDetector> lossDetectors_;
  std::map<EncryptionLevel, AckManager> ackManagers_;

  mutable std::mutex rttMutex_;
  RTTEstimator rttEstimator_;
  std::optional<Instant> firstRttSampleTime_;  // guarded by rttMutex_

  mutable std::mutex ptoMutex_;
  std::int64_t ptoCount_ = 0;

  mutable std::mutex confirmedMutex_;
  bool handshakeConfirmed_ = false;

  mutable std::mutex peerMutex_;
  Duration peerMaxAckDelay_ = LossDetectionConstants::defaultMaxAckDelay;
  std::uint64_t peerAckDelayExponent_ = LossDetectionConstants::defaultAckDelayExponent;
};

}  // namespace corvalis::quic
