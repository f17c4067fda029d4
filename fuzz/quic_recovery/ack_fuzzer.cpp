// Hostile ACK frames against the recovery state of one connection, and the
// ACK manager's frames fed back to it. Operations from the input: send
// packets (some ACK-only), receive packet numbers, build ACK frames from what
// was received, forge ACK frames with arbitrary ranges, acknowledge ACKs,
// fire timers. Invariants: an ACK of a number never sent is refused and
// changes nothing; otherwise every acknowledged or lost packet was sent and
// is reported once; bytes in flight always equal the in-flight packets still
// outstanding; an ACK built from received packets acknowledges only packets
// that were received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "../quic_transport/fuzz_input.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {

struct Input : corvalis::quic::fuzzing::FuzzInput {
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
};

[[noreturn]] void violated() { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{{data, size}};
  constexpr auto level = EncryptionLevel::application;
  PacketNumberSpaceManager sender;
  AckManager receiver(25ms, (in.byte() & 1) != 0);
  if (in.byte() & 1) sender.setHandshakeConfirmed(true);
  std::map<std::uint64_t, SentPacket> outstanding;  // the model of what is in flight or waiting
  std::set<std::uint64_t> settled;
  std::set<std::uint64_t> received;
  std::uint64_t nextPN = 0;
  Instant now = Instant(std::chrono::seconds(1));
  LossDetectionResult result;

  const auto checkInFlight = [&] {
    std::int64_t bytes = 0;
    for (const auto& [pn, p] : outstanding) bytes += p.inFlight ? p.sentBytes : 0;
    if (bytes != sender.totalBytesInFlight()) violated();
  };
  const auto settle = [&](const std::vector<SentPacket>& list) {
    for (const SentPacket& p : list) {
      if (outstanding.erase(p.id) != 1) violated();  // unknown, or reported twice
      if (!settled.insert(p.id).second) violated();
    }
  };
  const auto apply = [&](const AckFrame& frame) {
    const bool forged = nextPN == 0 || frame.largestAcknowledged >= nextPN;
    try {
      sender.onAckReceived(frame, level, now, result);
    } catch (const RecoveryError& e) {
      if (!forged || e.transportErrorCode() != TransportErrorCode::protocolViolation) violated();
      return;
    }
    if (forged) violated();
    settle(result.ackedPackets);
    settle(result.lostPackets);
  };

  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    now += std::chrono::microseconds(in.byte() * 100);
    switch (op % 6) {
      case 0: {  // send a packet
        const bool eliciting = (op & 0x10) == 0;
        SentPacket p(nextPN, level, now, eliciting, eliciting, eliciting ? 1200 : 40);
        sender.onPacketSent(p);
        outstanding.emplace(nextPN, p);
        if ((op & 0x20) == 0) received.insert(nextPN);  // it arrives
        if ((op & 0x20) == 0) receiver.recordReceivedPacket(nextPN, eliciting, now);
        ++nextPN;
        break;
      }
      case 1: {  // the receiver's own ACK frame comes back
        if (auto frame = receiver.generateAckFrame(now, 0, std::nullopt, true)) {
          // It may only cover what arrived.
          std::uint64_t end = frame->largestAcknowledged;
          for (std::size_t i = 0; i < frame->ackRanges.size(); ++i) {
            const AckRange& r = frame->ackRanges[i];
            if (i > 0) end -= r.gap + 2;
            for (std::uint64_t k = 0; k <= r.rangeLength && k < 64; ++k) {
              if (!received.count(end - k)) violated();
            }
            end -= r.rangeLength;
          }
          apply(*frame);
        }
        break;
      }
      case 2: {  // a forged frame with arbitrary ranges
        AckFrame frame;
        frame.largestAcknowledged = (op & 0x40) ? in.varint() : in.byte();
        frame.ackDelay = in.varint();
        const int ranges = 1 + in.byte() % 6;
        for (int i = 0; i < ranges; ++i) {
          const std::uint64_t gap = i == 0 ? 0 : in.byte();
          frame.ackRanges.push_back(AckRange{gap, in.byte()});
        }
        apply(frame);
        break;
      }
      case 3:  // the peer saw an ACK frame of ours
        receiver.onAckFrameAcknowledged(in.byte());
        break;
      case 4: {  // loss timer
        if (auto lt = sender.earliestLossTime(); lt && lt->second <= now) {
          settle(sender.lossDetector(lt->first)->detectLostPackets(now, sender.rttEstimator()));
        }
        break;
      }
      default: {  // duplicates and probes
        const std::uint64_t pn = in.byte();
        const bool before = receiver.isDuplicate(pn);
        const bool fresh = receiver.recordReceivedPacket(pn, true, now);
        if (fresh == before) violated();
        if (fresh) received.insert(pn);
        if (auto d = sender.ptoDeadline(now, false, false, false); d && d->time <= now) sender.onPTOExpired();
        break;
      }
    }
    checkInFlight();
    if (receiver.rangeCount() > LossDetectionConstants::maxAckRanges) violated();
  }
  return 0;
}
