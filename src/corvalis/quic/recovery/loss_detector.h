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
  // counted when they are lost: past this the older half is forgotten, so a peer that never
  // acknowledges them cannot make this endpoint hold more. Of a forgotten record its packet
  // number and send time stay a while longer (see maxForgottenSendTimes): an ACK whose largest
  // acknowledged packet is one of them still gives an RTT sample.
  static constexpr std::size_t maxAckOnlyRecords = 256;
  // Send times of forgotten ACK-only packets kept at most (16 bytes each), the newest ones.
  // With the records, they cover the ACK-only packets of one round trip in which a whole
  // connection window of data arrives in full-sized packets.
  static constexpr std::size_t maxForgottenSendTimes = 4096;
  static_assert(maxForgottenSendTimes >= 64 && (maxForgottenSendTimes & (maxForgottenSendTimes - 1)) == 0);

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
  // Forgotten ACK-only packets whose send times are kept.
  std::size_t forgottenSendTimesKept() const { return forgotten_.size(); }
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

  // The send times of forgotten ACK-only packets above the largest packet number any ACK
  // acknowledged, ascending by packet number in a ring that grows up to maxForgottenSendTimes;
  // when it is full, the oldest goes.
  class ForgottenSendTimes {
   public:
    void add(std::uint64_t id, Instant timeSent);
    std::optional<Instant> find(std::uint64_t id) const;
    // An ACK acknowledged `largest`: no packet up to it is ever again the largest one an ACK
    // newly acknowledges (it was acknowledged, or lost behind it).
    void coveredUpTo(std::uint64_t largest);
    std::size_t size() const { return count_; }
    void clear() {
      start_ = 0;
      count_ = 0;
      covered_.reset();
    }

   private:
    struct Entry {
      std::uint64_t id;
      Instant timeSent;
    };
    const Entry& at(std::size_t i) const { return ring_[(start_ + i) & (ring_.size() - 1)]; }
    // The first of the entries that is above `id`.
    std::size_t upperBound(std::uint64_t id) const;

    std::vector<Entry> ring_;  // a power of two in size, or empty
    std::size_t start_ = 0;
    std::size_t count_ = 0;
    std::optional<std::uint64_t> covered_;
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
  // Forgets the oldest ACK-only records, down to half of maxAckOnlyRecords, keeping their send
  // times.
  void forgetOldestAckOnly();
  void updateSmallestUnacked();

  LossState state_;
  std::vector<AckInterval> intervals_;  // reused by onAckReceived
  ForgottenSendTimes forgotten_;
};

}  // namespace corvalis::quic
