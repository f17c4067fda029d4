// Records that the recovery components pass between each other.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

// One packet that was sent and may still be acknowledged or declared lost.
// It carries no frames: what the packet carried lives in the sent-frame ledger,
// indexed by packet number.
struct SentPacket {
  std::uint64_t id = 0;  // the packet number
  std::int64_t sentBytes = 0;
  Instant timeSent{};
  EncryptionLevel encryptionLevel = EncryptionLevel::initial;
  bool ackEliciting = false;
  bool inFlight = false;
  // The largest acknowledged of the ACK frame this packet carried, if any:
  // once the packet is acknowledged, the peer has seen that ACK.
  std::optional<std::uint64_t> carriedAckLargest;

  SentPacket() = default;
  SentPacket(std::uint64_t packetNumber, EncryptionLevel level, Instant sent, bool isAckEliciting,
             bool isInFlight, std::int64_t bytes)
      : id(packetNumber),
        sentBytes(bytes),
        timeSent(sent),
        encryptionLevel(level),
        ackEliciting(isAckEliciting),
        inFlight(isInFlight) {}

  std::uint64_t packetNumber() const noexcept { return id; }
};

struct ReceivedPacket {
  std::uint64_t packetNumber = 0;
  Instant receiveTime{};
  bool ackEliciting = false;
};

// What applying one ACK frame to a packet-number space yields.
struct LossDetectionResult {
  std::vector<SentPacket> ackedPackets;  // ascending packet numbers
  // Ascending packet numbers; packets that were not in flight are listed too
  // (so that their records can be released) and count for nothing else.
  std::vector<SentPacket> lostPackets;
  std::optional<Duration> rttSample;
  Duration ackDelay{0};
  bool isFirstAckElicitingAck = false;

  static const LossDetectionResult& empty();
};

inline const LossDetectionResult& LossDetectionResult::empty() {
  static const LossDetectionResult value{};
  return value;
}

}  // namespace corvalis::quic
