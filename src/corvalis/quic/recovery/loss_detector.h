// Send side of loss recovery for one packet-number space (RFC 9002 section 6).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/recovery/rtt_estimator.h"
#include "corvalis/quic/recovery/sent_packet.h"

namespace corvalis::quic {

class LossDetector {
 public:
  // Outstanding packets that are neither ack-eliciting nor in flight (ACK-only packets) whose
  // records are kept at most. A peer need not acknowledge them, and nothing is repeated or
  // counted when they are lost: past this the older half is forgotten (an acknowledgement of
  // one of those later finds nothing), so a peer that never acknowledges them cannot make
  // this endpoint hold more.
  static constexpr std::size_t maxAckOnlyRecords = 256;

  LossDetector();

  // Records one sent packet; each packet number is given once.
  void onPacketSent(const SentPacket& packet);

  // Applies an ACK frame whose `ackDelay` is the peer's delay in
  // microseconds. When the frame yields an RTT sample (RFC 9002 section 5.1:
  // the largest acknowledged is newly acknowledged and some newly
  // acknowledged packet is ack-eliciting), it is folded into `rtt` before loss
  // detection, which then uses the fresh estimate. Throws RecoveryError
  // (PROTOCOL_VIOLATION) for a frame acknowledging a packet number above the
  // largest sent; nothing changes then.
  LossDetectionResult onAckReceived(const AckFrame& ackFrame, std::uint64_t ackDelayMicroseconds,
                                    Instant ackReceivedTime, RTTEstimator& rtt, Duration maxAckDelay,
                                    bool handshakeConfirmed);
  // The same into `result`, whose lists are cleared and reused (no allocation
  // once they have room).
  void onAckReceived(const AckFrame& ackFrame, std::uint64_t ackDelayMicroseconds, Instant ackReceivedTime,
                     RTTEstimator& rtt, Duration maxAckDelay, bool handshakeConfirmed, LossDetectionResult& result);
  // The same with the frame's `ackDelay` as the delay in microseconds, on a
  // copy of the estimate, with the handshake taken as not confirmed.
  LossDetectionResult onAckReceived(const AckFrame& ackFrame, Instant ackReceivedTime,
                                    const RTTEstimator& rttEstimator);

  // Declares lost the outstanding packets below the largest acknowledged one
  // that pass the packet or time threshold.
  std::vector<SentPacket> detectLostPackets(Instant now, const RTTEstimator& rttEstimator);
  // The same, appending to `lost` (no allocation once it has room).
  void detectLostPackets(Instant now, const RTTEstimator& rttEstimator, std::vector<SentPacket>& lost);

  std::optional<Instant> earliestLossTime() const { return state_.lossTime; }
  std::vector<SentPacket> getRetransmittablePackets() const;
  std::vector<SentPacket> getOldestUnackedPackets(std::int64_t count) const;
  // Every outstanding packet, ascending.
  std::span<const SentPacket> outstandingPackets() const {
    return std::span<const SentPacket>(state_.sentPackets).subspan(state_.head);
  }

  std::int64_t bytesInFlight() const { return state_.bytesInFlight; }
  // Outstanding packets neither ack-eliciting nor in flight.
  std::size_t ackOnlyOutstanding() const { return state_.ackOnlyOutstanding; }
  std::int64_t ackElicitingInFlight() const { return state_.ackElicitingInFlight; }
  std::optional<std::uint64_t> largestAckedPacket() const { return state_.largestAckedPacket; }
  std::optional<std::uint64_t> smallestUnacked() const { return state_.smallestUnacked; }
  std::optional<std::uint64_t> largestSent() const { return state_.largestSent; }
  // When the last ack-eliciting packet of this space was sent.
  std::optional<Instant> lastAckElicitingSentTime() const { return state_.lastAckElicitingSent; }

  void clear();
  // Removes the outstanding packets sent at `level` (0-RTT packets when the
  // server rejected 0-RTT) from the space and its counters, appending them to
  // `removed`.
  void removePacketsSentAt(EncryptionLevel level, std::vector<SentPacket>& removed);

 private:
  struct LossState {
    // Outstanding packets are sentPackets[head..]: acknowledged ones at the front are dropped by
    // moving `head`, so an ACK does not shift every packet still in flight.
    std::vector<SentPacket> sentPackets;
    std::size_t head = 0;
    std::optional<std::uint64_t> largestAckedPacket;
    std::optional<Instant> lossTime;
    std::int64_t bytesInFlight = 0;
    std::int64_t ackElicitingInFlight = 0;
    std::size_t ackOnlyOutstanding = 0;
    std::optional<std::uint64_t> smallestUnacked;
    std::optional<std::uint64_t> largestSent;
    std::optional<Instant> lastAckElicitingSent;
  };

  struct AckInterval {
    std::uint64_t start;
    std::uint64_t end;  // inclusive
  };

  void detect(Instant now, const RTTEstimator& rtt, std::vector<SentPacket>& lost);
  using PacketIterator = std::vector<SentPacket>::iterator;
  PacketIterator liveBegin() { return state_.sentPackets.begin() + static_cast<std::ptrdiff_t>(state_.head); }
  bool noneOutstanding() const { return state_.head == state_.sentPackets.size(); }
  // Removes the outstanding packets [first, last), moving the shorter side.
  void erasePackets(PacketIterator first, PacketIterator last);
  // After `head` moved on: an empty list starts again, a front that outweighs the rest goes.
  void settleHead();
  static bool isAckOnly(const SentPacket& p) noexcept { return !p.ackEliciting && !p.inFlight; }
  // Forgets the oldest ACK-only records, down to half of maxAckOnlyRecords.
  void forgetOldestAckOnly();
  void updateSmallestUnacked();

  LossState state_;
  std::vector<AckInterval> intervals_;  // reused by onAckReceived
};

}  // namespace corvalis::quic
