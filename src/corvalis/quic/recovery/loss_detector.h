// Send side of loss recovery for one packet-number space (RFC 9002 section 6).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/rtt_estimator.h"
#include "corvalis/quic/recovery/sent_packet.h"

namespace corvalis::quic {

class LossDetector {
 public:
  LossDetector();

  // Records one sent packet; each packet number is given once.
  void onPacketSent(const SentPacket& packet);

  // Applies an ACK frame whose `ackDelay` is already the peer's delay in
  // microseconds. `rttEstimator` is the estimate from before this frame.
  LossDetectionResult onAckReceived(const AckFrame& ackFrame, Instant ackReceivedTime,
                                    const RTTEstimator& rttEstimator);
  // The same with the peer's ACK delay in microseconds given apart (the
  // frame's own field is then not read).
  LossDetectionResult onAckReceived(const AckFrame& ackFrame, std::uint64_t ackDelayMicroseconds,
                                    Instant ackReceivedTime, const RTTEstimator& rttEstimator);

  // Declares lost the outstanding in-flight packets below the largest
  // acknowledged one that pass the packet or time threshold.
  std::vector<SentPacket> detectLostPackets(Instant now, const RTTEstimator& rttEstimator);

  std::optional<Instant> earliestLossTime() const;
  std::vector<SentPacket> getRetransmittablePackets() const;
  std::vector<SentPacket> getOldestUnackedPackets(std::int64_t count) const;
  // Every outstanding packet, ascending (for the owner of the frame ledger).
  std::vector<SentPacket> outstandingPackets() const;

  std::int64_t bytesInFlight() const;
  std::int64_t ackElicitingInFlight() const;
  std::optional<std::uint64_t> largestAckedPacket() const;
  std::optional<std::uint64_t> smallestUnacked() const;
  std::optional<Instant> lastAckElicitingSentTime() const;

  void clear();

 private:
  struct LossState {
    std::vector<SentPacket> sentPackets;
    std::optional<std::uint64_t> largestAckedPacket;
    std::optional<Instant> lossTime;
    std::int64_t bytesInFlight = 0;
    std::int64_t ackElicitingInFlight = 0;
    std::optional<std::uint64_t> smallestUnacked;
    std::optional<std::uint64_t> largestSent;
  };

  static std::vector<SentPacket> detectLocked(LossState& s, Instant now, const RTTEstimator& rtt);

  mutable std::mutex mutex_;
  LossState state_;
  std::vector<std::uint8_t> ackedScratch_;  // reused by onAckReceived
};

}  // namespace corvalis::quic
