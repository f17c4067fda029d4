#include <gtest/gtest.h>

#include "corvalis/quic/recovery/ack_manager.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant t0 = Instant(10s);

std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesOf(const AckManager& m) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& r : m.ranges()) out.emplace_back(r.start, r.end);
  return out;
}
}  // namespace

TEST(AckManager, OutOfOrderPacketsMergeIntoRanges) {
  AckManager m;
  for (std::uint64_t pn : {1, 2, 3, 5}) m.recordReceivedPacket(pn, true, t0);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {5, 5}}));
  m.recordReceivedPacket(4, true, t0);
  EXPECT_EQ(m.rangeCount(), 1);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}}));
  EXPECT_EQ(m.receivedPacketCount(), 5);
}

TEST(AckManager, PacketBelowARangeExtendsItDownward) {
  AckManager m;
  for (std::uint64_t pn : {8, 9, 10}) m.recordReceivedPacket(pn, false, t0);
  m.recordReceivedPacket(7, false, t0);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 10}}));
  m.recordReceivedPacket(11, false, t0);  // fast path still works
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 11}}));
}

TEST(AckManager, DuplicateChangesNoCounts) {
  AckManager m;
  m.recordReceivedPacket(3, true, t0);
  ASSERT_TRUE(m.generateAckFrame(t0, 3, std::nullopt));
  m.recordReceivedPacket(3, true, t0 + 1ms);
  EXPECT_EQ(m.receivedPacketCount(), 1);
  EXPECT_EQ(m.largestReceived(), 3u);
  EXPECT_FALSE(m.generateAckFrame(t0 + 2ms, 3, std::nullopt));
}

TEST(AckManager, FrameEncodesGapsAndLengths) {
  AckManager m;
  for (std::uint64_t pn : {1, 5, 6, 7, 10, 11, 12}) m.recordReceivedPacket(pn, true, t0);
  auto f = m.generateAckFrame(t0, 3, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->largestAcknowledged, 12u);
  ASSERT_EQ(f->ackRanges.size(), 3u);
  EXPECT_EQ(f->ackRanges[0], (AckRange{0, 2}));
  EXPECT_EQ(f->ackRanges[1], (AckRange{1, 2}));
  EXPECT_EQ(f->ackRanges[2], (AckRange{2, 0}));
}

TEST(AckManager, KeepsThe192HighestRangesAfter257) {
  AckManager m;
  for (std::uint64_t i = 0; i < 257; ++i) m.recordReceivedPacket(i * 2, false, t0);
  EXPECT_EQ(m.rangeCount(), 192);
  EXPECT_EQ(m.ranges().front().start, (257 - 192) * 2u);
  EXPECT_EQ(m.ranges().back().end, 512u);
}

TEST(AckManager, AckIsDueOnlyForAckElicitingPackets) {
  AckManager m;
  m.recordReceivedPacket(0, false, t0);
  m.recordReceivedPacket(1, false, t0);
  EXPECT_FALSE(m.generateAckFrame(t0, 3, std::nullopt));
  EXPECT_EQ(m.nextAckTime(t0), std::nullopt);
  m.recordReceivedPacket(2, true, t0);
  EXPECT_TRUE(m.shouldSendAckImmediately());
  EXPECT_EQ(m.nextAckTime(t0 + 5ms), t0 + 5ms);
  EXPECT_TRUE(m.generateAckFrame(t0, 3, std::nullopt));
  EXPECT_FALSE(m.generateAckFrame(t0, 3, std::nullopt));
}

TEST(AckManager, SecondAckElicitingPacketArmsTheAlarm) {
  AckManager m(25ms);
  m.recordReceivedPacket(0, true, t0);
  m.recordReceivedPacket(1, true, t0 + 1ms);
  ASSERT_TRUE(m.generateAckFrame(t0 + 1ms, 3, std::nullopt));
  EXPECT_EQ(m.nextAckTime(t0), std::nullopt);  // cleared with the frame
}

TEST(AckManager, AckDelayFieldIsScaledByTheExponent) {
  struct Case {
    Duration delay;
    std::uint64_t exponent;
    std::uint64_t field;
  };
  for (const Case& c : {Case{1ms, 3, 125}, Case{1ms, 64, 0}, Case{1ms, 0, 1000}, Case{-5ms, 3, 0}}) {
    AckManager m;
    m.recordReceivedPacket(9, true, t0);
    auto f = m.generateAckFrame(t0 + c.delay, c.exponent, ECNCounts{1, 2, 3});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ackDelay, c.field);
    EXPECT_EQ(f->ecnCounts, (ECNCounts{1, 2, 3}));
  }
}

TEST(AckManager, ClearForgetsEverything) {
  AckManager m;
  m.recordReceivedPacket(4, true, t0);
  m.clear();
  EXPECT_EQ(m.rangeCount(), 0);
  EXPECT_EQ(m.largestReceived(), std::nullopt);
  EXPECT_FALSE(m.generateAckFrame(t0, 3, std::nullopt));
  m.recordReceivedPacket(5, true, t0);  // usable again
  EXPECT_EQ(m.rangeCount(), 1);
}
