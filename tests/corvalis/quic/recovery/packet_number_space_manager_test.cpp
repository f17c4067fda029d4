#include <gtest/gtest.h>

#include "corvalis/quic/recovery/packet_number_space_manager.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant t0 = Instant(1000s);

SentPacket packet(std::uint64_t pn, EncryptionLevel level, Instant sent, bool ackEliciting = true) {
  return SentPacket(pn, level, sent, ackEliciting, true, 1200);
}

AckFrame ackOf(std::uint64_t largest, std::uint64_t firstRange = 0, std::uint64_t delayField = 0) {
  AckFrame f;
  f.largestAcknowledged = largest;
  f.ackDelay = delayField;
  f.ackRanges.push_back(AckRange{0, firstRange});
  return f;
}

// A first RTT sample of 333 ms keeps the PTO period at 999 ms.
void takeSample(PacketNumberSpaceManager& m, std::uint64_t pn) {
  m.onPacketSent(packet(pn, EncryptionLevel::application, t0));
  m.onAckReceived(ackOf(pn), EncryptionLevel::application, t0 + 333ms);
}
}  // namespace

TEST(PacketNumberSpaceManager, PtoPeriodAndBackoff) {
  PacketNumberSpaceManager m;
  EXPECT_EQ(m.ptoPeriod(), 999ms);
  EXPECT_EQ(m.nextPTODeadline(t0), t0 + 999ms);
  m.onPTOExpired();
  EXPECT_EQ(m.nextPTODeadline(t0), t0 + 1998ms);
  m.setHandshakeConfirmed(true);
  m.setPeerMaxAckDelay(25ms);
  m.resetPTOCount();
  EXPECT_EQ(m.ptoPeriod(), 1024ms);
}

TEST(PacketNumberSpaceManager, PtoDeadlineRunsFromTheLastAckElicitingPacket) {
  PacketNumberSpaceManager m;
  m.onPacketSent(packet(0, EncryptionLevel::application, t0));
  m.onPacketSent(packet(1, EncryptionLevel::application, t0 + 5ms, false));
  // Asking later does not move the deadline.
  EXPECT_EQ(m.nextPTODeadline(t0 + 500ms), t0 + 999ms);
}

TEST(PacketNumberSpaceManager, BackoffNeverWraps) {
  PacketNumberSpaceManager m;
  Instant previous = m.nextPTODeadline(t0);
  for (int i = 0; i < 80; ++i) {
    m.onPTOExpired();
    const Instant next = m.nextPTODeadline(t0);
    EXPECT_GE(next, previous);
    previous = next;
  }
  EXPECT_EQ(previous, latestInstant());
}

TEST(PacketNumberSpaceManager, PtoCountResetsOnlyWhenSomethingIsNewlyAcknowledged) {
  PacketNumberSpaceManager m;
  m.onPacketSent(packet(0, EncryptionLevel::application, t0));
  m.onPTOExpired();
  m.onAckReceived(ackOf(7), EncryptionLevel::application, t0 + 1ms);  // acknowledges nothing sent
  EXPECT_EQ(m.ptoCount(), 1);
  m.onAckReceived(ackOf(0), EncryptionLevel::application, t0 + 2ms);
  EXPECT_EQ(m.ptoCount(), 0);
}

TEST(PacketNumberSpaceManager, AckDelayIsScaledByThePeerExponent) {
  for (auto [exponent, micros] : {std::pair<std::uint64_t, std::int64_t>{3, 800}, {0, 100}}) {
    PacketNumberSpaceManager m;
    m.setPeerAckDelayExponent(exponent);
    m.onPacketSent(packet(0, EncryptionLevel::application, t0));
    const auto r = m.onAckReceived(ackOf(0, 0, 100), EncryptionLevel::application, t0 + 10ms);
    EXPECT_EQ(r.ackDelay, Duration(micros * 1000));
    EXPECT_EQ(m.rttEstimator().smoothedRTT(), 10ms);
  }
}

TEST(PacketNumberSpaceManager, PersistentCongestionNeedsASampleASpanAndNoAckBetween) {
  const auto lost = [](std::uint64_t a, Duration at, std::uint64_t b, Duration bt, bool bEliciting = true) {
    return std::vector<SentPacket>{packet(a, EncryptionLevel::application, t0 + 1s + at),
                                   packet(b, EncryptionLevel::application, t0 + 1s + bt, bEliciting)};
  };
  PacketNumberSpaceManager noSample;
  EXPECT_FALSE(noSample.checkPersistentCongestion(lost(1, 0ms, 2, 6s)));

  PacketNumberSpaceManager m;
  takeSample(m, 0);
  ASSERT_EQ(m.ptoPeriod(), 999ms);
  EXPECT_TRUE(m.checkPersistentCongestion(lost(1, 0ms, 2, 6s)));        // 6 s >= 5.994 s
  EXPECT_FALSE(m.checkPersistentCongestion(lost(1, 0ms, 2, 5900ms)));   // too short
  EXPECT_FALSE(m.checkPersistentCongestion(lost(1, 0ms, 2, 6s, false)));  // one is not ack-eliciting
  EXPECT_FALSE(m.checkPersistentCongestion(lost(1, 0ms, 3, 6s)));       // packet 2 was acknowledged
  // Packets sent before the first RTT sample do not count.
  std::vector<SentPacket> early{packet(1, EncryptionLevel::application, t0 - 10s),
                                packet(2, EncryptionLevel::application, t0 + 1s)};
  EXPECT_FALSE(m.checkPersistentCongestion(early));
  EXPECT_FALSE(m.checkPersistentCongestion({packet(1, EncryptionLevel::application, t0 + 9s)}));
}

TEST(PacketNumberSpaceManager, EarliestLossTimePrefersTheEarlierSpaceOnTies) {
  PacketNumberSpaceManager m;
  for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::application}) {
    m.onPacketSent(packet(0, level, t0));
    m.onPacketSent(packet(1, level, t0, false));  // no RTT sample: both spaces use the same delay
    m.onAckReceived(ackOf(1), level, t0 + 1ms);
  }
  const auto e = m.earliestLossTime();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EncryptionLevel::initial);
  EXPECT_FALSE(m.lossDetector(EncryptionLevel::zeroRTT));
}

TEST(PacketNumberSpaceManager, PtoSpaceSelection) {
  PacketNumberSpaceManager m;
  EXPECT_EQ(m.getPTOSpace(true, true), EncryptionLevel::initial);
  EXPECT_EQ(m.getPTOSpace(false, true), EncryptionLevel::handshake);
  EXPECT_EQ(m.getPTOSpace(false, false), std::nullopt);
  EXPECT_TRUE(m.needsPTOProbeEvenWithoutInFlight());
  m.setHandshakeConfirmed(true);
  EXPECT_EQ(m.getPTOSpace(true, true), std::nullopt);
  EXPECT_FALSE(m.needsPTOProbeEvenWithoutInFlight());
}

TEST(PacketNumberSpaceManager, HandlePtoTimeoutProbesTheTwoOldestPackets) {
  PacketNumberSpaceManager m;
  m.setHandshakeConfirmed(true);
  for (std::uint64_t pn = 0; pn < 5; ++pn) m.onPacketSent(packet(pn, EncryptionLevel::application, t0));
  const auto action = m.handlePTOTimeout(false, false);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->level, EncryptionLevel::application);
  EXPECT_EQ(action->probeCount, 2);
  ASSERT_EQ(action->packetsToProbe.size(), 2u);
  EXPECT_EQ(action->packetsToProbe[0].id, 0u);
  EXPECT_EQ(action->packetsToProbe[1].id, 1u);
  EXPECT_EQ(m.ptoCount(), 1);
}

TEST(PacketNumberSpaceManager, DiscardLevelDropsItsBytesInFlight) {
  PacketNumberSpaceManager m;
  m.onPacketSent(packet(0, EncryptionLevel::handshake, t0));
  m.onPacketSent(packet(0, EncryptionLevel::application, t0));
  m.onPacketReceived(3, EncryptionLevel::handshake, true, t0);
  EXPECT_EQ(m.totalBytesInFlight(), 2400);
  m.discardLevel(EncryptionLevel::handshake);
  EXPECT_EQ(m.totalBytesInFlight(), 1200);
  EXPECT_FALSE(m.generateAckFrame(EncryptionLevel::handshake, t0, 3, std::nullopt));
  EXPECT_FALSE(m.generateAckFrame(EncryptionLevel::zeroRTT, t0, 3, std::nullopt));
}

TEST(PacketNumberSpaceManager, EarliestAckTime) {
  PacketNumberSpaceManager m;
  EXPECT_FALSE(m.earliestAckTime(t0));
  m.onPacketReceived(0, EncryptionLevel::application, true, t0);
  const auto e = m.earliestAckTime(t0 + 1ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EncryptionLevel::application);
  EXPECT_EQ(e->second, t0 + 1ms);
}
