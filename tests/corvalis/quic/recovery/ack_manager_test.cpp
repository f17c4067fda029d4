#include <gtest/gtest.h>

#include "corvalis/quic/recovery/ack_manager.h"

#include <string>

#include "corvalis/quic/core/frame_size.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant ackT0 = Instant(10s);

std::vector<std::pair<std::uint64_t, std::uint64_t>> rangesOf(const AckManager& m) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& r : m.ranges()) out.emplace_back(r.start, r.end);
  return out;
}
}  // namespace

TEST(AckManager, OutOfOrderPacketsMergeIntoRanges) {
  AckManager m;
  for (std::uint64_t pn : {1, 2, 3, 5}) m.recordReceivedPacket(pn, true, ackT0);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {5, 5}}));
  m.recordReceivedPacket(4, true, ackT0);
  EXPECT_EQ(m.rangeCount(), 1);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}}));
  EXPECT_EQ(m.receivedPacketCount(), 5);
}

TEST(AckManager, PacketBelowARangeExtendsItDownward) {
  AckManager m;
  for (std::uint64_t pn : {8, 9, 10}) m.recordReceivedPacket(pn, false, ackT0);
  m.recordReceivedPacket(7, false, ackT0);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 10}}));
  m.recordReceivedPacket(11, false, ackT0);  // fast path still works
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 11}}));
}

TEST(AckManager, DuplicateChangesNoCounts) {
  AckManager m;
  EXPECT_TRUE(m.recordReceivedPacket(3, true, ackT0));
  ASSERT_TRUE(m.generateAckFrame(ackT0 + 25ms, 3, std::nullopt));
  EXPECT_FALSE(m.recordReceivedPacket(3, true, ackT0 + 1ms));  // a duplicate is refused
  EXPECT_EQ(m.receivedPacketCount(), 1);
  EXPECT_EQ(m.largestReceived(), 3u);
  EXPECT_FALSE(m.generateAckFrame(ackT0 + 2ms, 3, std::nullopt));
}

TEST(AckManager, FrameEncodesGapsAndLengths) {
  AckManager m;
  for (std::uint64_t pn : {1, 5, 6, 7, 10, 11, 12}) m.recordReceivedPacket(pn, true, ackT0);
  auto f = m.generateAckFrame(ackT0, 3, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->largestAcknowledged, 12u);
  ASSERT_EQ(f->ackRanges.size(), 3u);
  EXPECT_EQ(f->ackRanges[0], (AckRange{0, 2}));
  EXPECT_EQ(f->ackRanges[1], (AckRange{1, 2}));
  EXPECT_EQ(f->ackRanges[2], (AckRange{2, 0}));
}

TEST(AckManager, KeepsThe192HighestRangesAfter257) {
  AckManager m;
  for (std::uint64_t i = 0; i < 257; ++i) m.recordReceivedPacket(i * 2, false, ackT0);
  EXPECT_EQ(m.rangeCount(), 192);
  EXPECT_EQ(m.ranges().front().start, (257 - 192) * 2u);
  EXPECT_EQ(m.ranges().back().end, 512u);
}

TEST(AckManager, AckIsDueOnlyForAckElicitingPackets) {
  for (bool handshakeSpace : {false, true}) {
    AckManager m(25ms, handshakeSpace);
    m.recordReceivedPacket(0, false, ackT0);
    m.recordReceivedPacket(1, false, ackT0);
    EXPECT_FALSE(m.generateAckFrame(ackT0 + 1s, 3, std::nullopt));
    EXPECT_EQ(m.nextAckTime(ackT0), std::nullopt);
    m.recordReceivedPacket(2, true, ackT0);
    EXPECT_EQ(m.nextAckTime(ackT0 + 5ms), handshakeSpace ? ackT0 + 5ms : ackT0 + 25ms);
    EXPECT_TRUE(m.generateAckFrame(ackT0 + 25ms, 3, std::nullopt));
    EXPECT_FALSE(m.generateAckFrame(ackT0 + 1s, 3, std::nullopt));
  }
}

// RFC 9000 section 13.2.1 and 13.2.2 in the application space: an ACK at
// once for every second ack-eliciting packet and for an out-of-order one,
// otherwise after max_ack_delay. Initial and Handshake: always at once.
TEST(AckManager, AckTimingFollowsRfc9000Section13_2) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> earlier;  // received and acknowledged before
    std::vector<std::uint64_t> packets;  // all ack-eliciting, 1 ms apart
    bool handshakeSpace;
    bool dueAtOnce;
  };
  const Case cases[] = {
      {"one in order", {}, {0}, false, false},
      {"two in order", {}, {0, 1}, false, true},
      {"next in order after a frame", {0, 1}, {2}, false, false},
      {"gap above the largest", {0, 1}, {3}, false, true},
      {"below the largest", {0, 1, 3}, {2}, false, true},
      {"first packet, Initial or Handshake", {}, {0}, true, true},
      {"in order, Initial or Handshake", {0, 1}, {2}, true, true},
  };
  for (const Case& c : cases) {
    AckManager m(25ms, c.handshakeSpace);
    for (std::uint64_t pn : c.earlier) m.recordReceivedPacket(pn, true, ackT0 - 10ms);
    if (!c.earlier.empty()) {
      ASSERT_TRUE(m.generateAckFrame(ackT0 - 10ms, 3, std::nullopt)) << c.name;
    }
    Instant at = ackT0;
    for (std::uint64_t pn : c.packets) {
      m.recordReceivedPacket(pn, true, at);
      at += 1ms;
    }
    const Instant last = at - 1ms;
    if (c.dueAtOnce) {
      EXPECT_EQ(m.nextAckTime(last), last) << c.name;
      EXPECT_TRUE(m.generateAckFrame(last, 3, std::nullopt)) << c.name;
    } else {
      EXPECT_EQ(m.nextAckTime(last), ackT0 + 25ms) << c.name;
      EXPECT_FALSE(m.generateAckFrame(ackT0 + 24ms, 3, std::nullopt)) << c.name;
      EXPECT_TRUE(m.generateAckFrame(ackT0 + 25ms, 3, std::nullopt)) << c.name;
    }
  }
}

TEST(AckManager, PendingAckRidesAlongOnRequest) {
  AckManager m(25ms);
  m.recordReceivedPacket(0, false, ackT0);
  EXPECT_FALSE(m.generateAckFrame(ackT0, 3, std::nullopt));
  EXPECT_TRUE(m.hasPendingAck());
  EXPECT_TRUE(m.generateAckFrame(ackT0, 3, std::nullopt, true));
  EXPECT_FALSE(m.hasPendingAck());
  EXPECT_FALSE(m.generateAckFrame(ackT0, 3, std::nullopt, true));  // nothing new since
}

// RFC 9000 section 13.2.4: once the peer acknowledged a packet carrying an
// ACK frame, the ranges up to that frame's largest are no longer sent, and
// packet numbers there are refused as duplicates (section 13.2.3).
TEST(AckManager, RangesThePeerSawAcknowledgedArePruned) {
  AckManager m(25ms, true);
  for (std::uint64_t pn : {1, 2, 4, 6, 7, 9}) m.recordReceivedPacket(pn, true, ackT0);
  m.onAckFrameAcknowledged(6);
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 7}, {9, 9}}));
  EXPECT_EQ(m.lowestAcceptedPacketNumber(), 7u);
  EXPECT_TRUE(m.isDuplicate(5));
  EXPECT_FALSE(m.recordReceivedPacket(3, true, ackT0));  // never seen, but below what is tracked
  EXPECT_FALSE(m.isDuplicate(8));
  EXPECT_TRUE(m.recordReceivedPacket(8, true, ackT0));
  auto f = m.generateAckFrame(ackT0, 3, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->largestAcknowledged, 9u);
  ASSERT_EQ(f->ackRanges.size(), 1u);
  EXPECT_EQ(f->ackRanges[0], (AckRange{0, 2}));
  m.onAckFrameAcknowledged(3);  // older news changes nothing
  EXPECT_EQ(m.rangeCount(), 1);
  m.onAckFrameAcknowledged(9);
  EXPECT_EQ(m.rangeCount(), 0);
  EXPECT_FALSE(m.generateAckFrame(ackT0, 3, std::nullopt, true));
  EXPECT_TRUE(m.recordReceivedPacket(10, true, ackT0));  // in order again
  EXPECT_EQ(rangesOf(m), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 10}}));
}

TEST(AckManager, SecondAckElicitingPacketArmsTheAlarm) {
  AckManager m(25ms);
  m.recordReceivedPacket(0, true, ackT0);
  m.recordReceivedPacket(1, true, ackT0 + 1ms);
  ASSERT_TRUE(m.generateAckFrame(ackT0 + 1ms, 3, std::nullopt));
  EXPECT_EQ(m.nextAckTime(ackT0), std::nullopt);  // cleared with the frame
}

TEST(AckManager, AckDelayFieldIsScaledByTheExponent) {
  struct Case {
    Duration delay;
    std::uint64_t exponent;
    std::uint64_t field;
  };
  for (const Case& c : {Case{1ms, 3, 125}, Case{1ms, 64, 0}, Case{1ms, 0, 1000}, Case{-5ms, 3, 0}}) {
    AckManager m(25ms, true);
    m.recordReceivedPacket(9, true, ackT0);
    auto f = m.generateAckFrame(ackT0 + c.delay, c.exponent, ECNCounts{1, 2, 3});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ackDelay, c.field);
    EXPECT_EQ(f->ecnCounts, (ECNCounts{1, 2, 3}));
  }
}

TEST(AckManager, ClearForgetsEverything) {
  AckManager m;
  m.recordReceivedPacket(4, true, ackT0);
  m.clear();
  EXPECT_EQ(m.rangeCount(), 0);
  EXPECT_EQ(m.largestReceived(), std::nullopt);
  EXPECT_FALSE(m.generateAckFrame(ackT0, 3, std::nullopt));
  m.recordReceivedPacket(5, true, ackT0);  // usable again
  EXPECT_EQ(m.rangeCount(), 1);
}

// An ACK frame never outgrows the room it is built for: the highest ranges
// that fit are sent, and with no room for even the first range nothing is
// built and the ACK stays due.
TEST(AckManager, FrameFitsTheRoomGiven) {
  AckManager m(25ms, true);
  for (std::uint64_t i = 0; i < 250; ++i) m.recordReceivedPacket(i * 100, true, ackT0);  // 250 ranges, 2-byte gaps
  const auto whole = m.generateAckFrame(ackT0, 3, std::nullopt, true);
  ASSERT_TRUE(whole);
  EXPECT_GT(FrameSize::ackFrame(*whole), 700u);
  std::uint64_t pn = 30'000;
  for (std::size_t room : {std::size_t{100}, std::size_t{37}, std::size_t{1000}}) {
    pn += 10;
    m.recordReceivedPacket(pn, true, ackT0);
    const auto f = m.generateAckFrame(ackT0, 3, ECNCounts{1, 2, 3}, false, room);
    ASSERT_TRUE(f) << room;
    EXPECT_LE(FrameSize::ackFrame(*f), room);
    EXPECT_GT(f->ackRanges.size(), room / 8);  // as many ranges as fit, highest first
    EXPECT_EQ(f->largestAcknowledged, pn);
    EXPECT_EQ(f->ackRanges[0], (AckRange{0, 0}));
  }
  m.recordReceivedPacket(40'000, true, ackT0);
  EXPECT_FALSE(m.generateAckFrame(ackT0, 3, std::nullopt, false, 5));
  EXPECT_TRUE(m.shouldSendAckImmediately());
  EXPECT_TRUE(m.generateAckFrame(ackT0, 3, std::nullopt, false, 20));
}

// A lone ack-eliciting packet waits for its ACK as long as the caller asks, never longer
// than max_ack_delay (RFC 9000 section 13.2.1 caps the delay, it does not fix it).
TEST(AckManager, LonePacketWaitsTheDelayAskedForAtMostMaxAckDelay) {
  struct Case {
    std::optional<Duration> asked;
    Duration due;
  };
  const Case cases[] = {{std::nullopt, 25ms}, {2ms, 2ms}, {25ms, 25ms}, {40ms, 25ms}};
  for (const Case& c : cases) {
    AckManager m(25ms);
    m.recordReceivedPacket(0, true, ackT0, c.asked);
    EXPECT_EQ(m.nextAckTime(ackT0), ackT0 + c.due) << c.due.count();
    EXPECT_FALSE(m.generateAckFrame(ackT0 + c.due - 1us, 3, std::nullopt)) << c.due.count();
    EXPECT_TRUE(m.generateAckFrame(ackT0 + c.due, 3, std::nullopt)) << c.due.count();
  }
}

// The packet that carried the last ACK frame may be lost: the ranges then ride along again
// with the next packet that goes out anyway, without making an ACK due on their own.
TEST(AckManager, RangesRideAlongAgainOnceTheirFrameMayBeLost) {
  AckManager m(25ms);
  m.recordReceivedPacket(0, true, ackT0);
  m.recordReceivedPacket(1, true, ackT0);
  ASSERT_TRUE(m.generateAckFrame(ackT0, 3, std::nullopt));
  EXPECT_FALSE(m.generateAckFrame(ackT0 + 1ms, 3, std::nullopt, true));  // nothing new since
  m.onAckFrameMayBeLost();
  EXPECT_FALSE(m.nextAckTime(ackT0 + 1ms));
  EXPECT_FALSE(m.generateAckFrame(ackT0 + 1ms, 3, std::nullopt));
  const auto again = m.generateAckFrame(ackT0 + 1ms, 3, std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->largestAcknowledged, 1u);
  EXPECT_FALSE(m.generateAckFrame(ackT0 + 2ms, 3, std::nullopt, true));

  AckManager nothingReceived(25ms);
  nothingReceived.onAckFrameMayBeLost();
  EXPECT_FALSE(nothingReceived.generateAckFrame(ackT0, 3, std::nullopt, true));
}
