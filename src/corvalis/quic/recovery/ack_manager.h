// Receive side of acknowledgement for one packet-number space.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/instant.h"
#include "corvalis/quic/recovery/loss_detection_constants.h"

namespace corvalis::quic {

class AckManager {
 public:
  // Disjoint inclusive range of received packet numbers.
  struct PacketRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Instant receiveTime{};
  };

  explicit AckManager(Duration maxAckDelay = LossDetectionConstants::defaultMaxAckDelay);

  void recordReceivedPacket(std::uint64_t packetNumber, bool isAckEliciting, Instant receiveTime);

  // The ACK frame when one is due, else none. The ACK Delay field is the time
  // since the largest packet arrived, in microseconds, shifted right by the
  // exponent.
  std::optional<AckFrame> generateAckFrame(Instant now, std::uint64_t ackDelayExponent,
                                           const std::optional<ECNCounts>& ecnCounts);

  bool shouldSendAckImmediately() const;
  // `now` when an ACK is due at once, else the ACK alarm (possibly none).
  std::optional<Instant> nextAckTime(Instant now) const;
  void clear();

  std::optional<std::uint64_t> largestReceived() const;
  std::int64_t receivedPacketCount() const;
  std::int64_t rangeCount() const;
  std::vector<PacketRange> ranges() const;

 private:
  struct AckState {
    std::vector<PacketRange> receivedRanges;
    std::optional<std::uint64_t> largestReceived;
    std::optional<Instant> largestReceivedTime;
    std::int64_t ackElicitingCount = 0;
    bool shouldAckImmediately = false;
    std::optional<Instant> ackAlarm;
    Duration maxAckDelay{};
    std::int64_t totalPacketCount = 0;
    std::optional<std::uint64_t> lastRangeEnd;
  };

  static void insert(AckState& s, std::uint64_t pn, Instant t);

  mutable std::mutex mutex_;
  AckState state_;
};

}  // namespace corvalis::quic
