// A receiver that mostly sends ACK-only packets: what its recovery state and
// its sent-frame ledger hold after 10,000 of them.
#include <gtest/gtest.h>

#include <random>

#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "corvalis/quic/recovery/sent_frame_ledger.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant trafficT0 = Instant(10s);
constexpr auto kLevel = EncryptionLevel::application;
}  // namespace

// The receiver sends an ACK-only packet every millisecond, with a PING when
// its recovery state asks for an acknowledgement of its ACKs; 5 % of its
// packets are lost. The peer acknowledges, 20 ms later, everything it
// received, whenever it received something ack-eliciting. A lost PING is
// found by the probe timer. Each acknowledged
// and each lost packet is taken out of the ledger, as a connection does.
TEST(AckOnlyTraffic, LedgerAndRecoveryStayBoundedAfterTenThousandAckOnlyPackets) {
  PacketNumberSpaceManager recovery;
  recovery.setHandshakeConfirmed(true);
  SentFrameLedger ledger;
  std::mt19937_64 rng(3);
  AckManager peer(0ms, true);
  struct Pending {
    Instant at;
    AckFrame frame;
  };
  std::vector<Pending> acks;
  recovery.onPacketReceived(0, kLevel, true, trafficT0);  // something to acknowledge
  std::size_t pings = 0;
  std::size_t maxSlots = 0;
  std::size_t maxOutstanding = 0;
  const auto settle = [&](const LossDetectionResult& r) {
    for (const SentPacket& p : r.ackedPackets) ledger.take(kLevel, p.id);
    for (const SentPacket& p : r.lostPackets) ledger.take(kLevel, p.id);
  };
  Instant now = trafficT0;
  for (std::uint64_t pn = 0; pn < 10'000; ++pn, now += 1ms) {
    for (auto it = acks.begin(); it != acks.end();) {
      if (it->at > now) break;
      settle(recovery.onAckReceived(it->frame, kLevel, now));
      it = acks.erase(it);
    }
    if (auto lt = recovery.earliestLossTime(); lt && lt->second <= now) {
      for (const SentPacket& p : recovery.lossDetector(kLevel)->detectLostPackets(now, recovery.rttEstimator())) {
        ledger.take(kLevel, p.id);
      }
    }
    // A probe timeout makes the next packet a probe.
    bool probe = false;
    if (auto pto = recovery.ptoDeadline(now, false, false, false); pto && pto->time <= now) {
      recovery.onPTOExpired();
      probe = true;
    }
    // The frames of this packet: an ACK, and a PING when asked for.
    recovery.onPacketReceived(pn + 1, kLevel, true, now);
    auto ack = recovery.generateAckFrame(kLevel, now, 3, std::nullopt, true);
    ASSERT_TRUE(ack);
    const bool ping = probe || recovery.shouldElicitAckOfAck(kLevel);
    std::vector<Frame> frames{Frame(*ack)};
    if (ping) {
      frames.emplace_back(PingFrame{});
      ++pings;
    }
    SentPacket sent(pn, kLevel, now, ping, ping, ping ? 60 : 50);
    sent.carriedAckLargest = ack->largestAcknowledged;
    recovery.onPacketSent(sent);
    ledger.onPacketSent(kLevel, pn, frames);
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= 0.05) {
      peer.recordReceivedPacket(pn, ping, now);
      if (ping) acks.push_back({now + 20ms, *peer.generateAckFrame(now, 0, std::nullopt)});
    }
    maxSlots = std::max(maxSlots, ledger.slotCount());
    maxOutstanding = std::max(maxOutstanding, recovery.lossDetector(kLevel)->outstandingPackets().size());
  }
  EXPECT_EQ(ledger.trackedPacketCount(), ledger.slotCount());
  EXPECT_LE(maxSlots, 2u);
  EXPECT_LE(maxOutstanding, 128u);  // about one probe timeout's worth
  EXPECT_LE(pings, 10'000u / 16);
  EXPECT_GE(pings, 10'000u / 100);
}
