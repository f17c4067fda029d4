// A receiver that mostly sends ACK-only packets: what its recovery state and
// its sent-frame ledger hold after 10,000 of them.
#include <gtest/gtest.h>

#include <algorithm>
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

// A peer that sends a PING every millisecond and never acknowledges anything:
// the receiver acknowledges every second one in an ACK-only packet, and every
// 100th packet of its own is ack-eliciting (a probe). The ACK-only records,
// and the send times kept of forgotten ones, stay bounded; the ack-eliciting
// ones are all kept, with their bytes in flight.
TEST(AckOnlyTraffic, RecordsOfUnacknowledgedAckOnlyPacketsStayBounded) {
  PacketNumberSpaceManager recovery;
  recovery.setHandshakeConfirmed(true);
  Instant now = trafficT0;
  std::size_t maxOutstanding = 0;
  std::int64_t elicitingBytes = 0;
  std::uint64_t pn = 0;
  for (std::uint64_t received = 0; received < 40'000; ++received, now += 1ms) {
    recovery.onPacketReceived(received, kLevel, true, now);
    auto ack = recovery.generateAckFrame(kLevel, now, 3, std::nullopt);
    if (!ack) continue;
    const bool probe = pn % 100 == 99;
    SentPacket sent(pn, kLevel, now, probe, probe, probe ? 60 : 50);
    sent.carriedAckLargest = ack->largestAcknowledged;
    if (probe) elicitingBytes += 60;
    recovery.onPacketSent(sent);
    ++pn;
    maxOutstanding = std::max(maxOutstanding, recovery.lossDetector(kLevel)->outstandingPackets().size());
  }
  const LossDetector& d = *recovery.lossDetector(kLevel);
  EXPECT_EQ(pn, 20'000u);
  EXPECT_LE(d.ackOnlyOutstanding(), LossDetector::maxAckOnlyRecords);
  EXPECT_EQ(d.forgottenSendTimesKept(), LossDetector::maxForgottenSendTimes);
  EXPECT_EQ(d.ackElicitingInFlight(), 200);
  EXPECT_EQ(d.bytesInFlight(), elicitingBytes);
  EXPECT_LE(maxOutstanding, LossDetector::maxAckOnlyRecords + 200);
  std::size_t eliciting = 0;
  for (const SentPacket& p : d.outstandingPackets()) eliciting += p.ackEliciting ? 1 : 0;
  EXPECT_EQ(eliciting, 200u);
  EXPECT_TRUE(std::is_sorted(d.outstandingPackets().begin(), d.outstandingPackets().end(),
                             [](const SentPacket& a, const SentPacket& b) { return a.id < b.id; }));
}

// Once records were forgotten, acknowledgements still settle what is kept:
// one of a forgotten packet finds nothing (and changes nothing), one of the
// newest ACK-only packet lets the ACK ranges it covered go and declares the
// older kept ones lost, and an ack-eliciting packet acknowledged last gives an
// RTT sample.
TEST(AckOnlyTraffic, AcknowledgementsAfterForgottenRecordsSettleWhatIsKept) {
  PacketNumberSpaceManager recovery;
  recovery.setHandshakeConfirmed(true);
  Instant now = trafficT0;
  const std::uint64_t sent = 3 * LossDetector::maxAckOnlyRecords;
  for (std::uint64_t pn = 0; pn < sent; ++pn, now += 1ms) {
    // Each received packet opens a range of its own: packet numbers skip one.
    recovery.onPacketReceived(2 * pn, kLevel, false, now);
    SentPacket p(pn, kLevel, now, false, false, 50);
    p.carriedAckLargest = 2 * pn;
    recovery.onPacketSent(p);
  }
  const LossDetector& d = *recovery.lossDetector(kLevel);
  ASSERT_LE(d.outstandingPackets().size(), LossDetector::maxAckOnlyRecords);
  ASSERT_GT(d.outstandingPackets().front().id, 0u);  // the oldest were forgotten
  const auto ackOf = [](std::uint64_t pn) {
    AckFrame f;
    f.largestAcknowledged = pn;
    f.ackRanges = {AckRange{0, 0}};
    return f;
  };

  const std::size_t kept = d.outstandingPackets().size();
  const auto rangesBefore = recovery.ackManager(kLevel)->rangeCount();
  LossDetectionResult forgotten = recovery.onAckReceived(ackOf(0), kLevel, now);
  EXPECT_TRUE(forgotten.ackedPackets.empty());
  EXPECT_EQ(d.outstandingPackets().size(), kept);
  EXPECT_EQ(recovery.ackManager(kLevel)->rangeCount(), rangesBefore);

  now += 1s;  // every kept packet is past the time threshold
  LossDetectionResult newest = recovery.onAckReceived(ackOf(sent - 1), kLevel, now);
  ASSERT_EQ(newest.ackedPackets.size(), 1u);
  EXPECT_FALSE(newest.rttSample);  // nothing ack-eliciting was acknowledged
  EXPECT_EQ(newest.lostPackets.size(), kept - 1);
  EXPECT_EQ(d.ackOnlyOutstanding(), 0u);
  EXPECT_TRUE(d.outstandingPackets().empty());
  // Everything up to the ACK that packet carried need not be acknowledged again.
  EXPECT_EQ(recovery.ackManager(kLevel)->lowestAcceptedPacketNumber(), 2 * (sent - 1) + 1);

  recovery.onPacketSent(SentPacket(sent, kLevel, now, true, true, 60));
  LossDetectionResult eliciting = recovery.onAckReceived(ackOf(sent), kLevel, now + 30ms);
  ASSERT_EQ(eliciting.ackedPackets.size(), 1u);
  ASSERT_TRUE(eliciting.rttSample);
  EXPECT_EQ(*eliciting.rttSample, 30ms);
  EXPECT_EQ(d.bytesInFlight(), 0);
}
