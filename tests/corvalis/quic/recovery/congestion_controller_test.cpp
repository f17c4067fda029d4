#include <gtest/gtest.h>

#include "corvalis/quic/recovery/new_reno_congestion_controller.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant congestionT0 = Instant(50s);

std::vector<SentPacket> packets(int n, Instant sent, bool inFlight = true) {
  std::vector<SentPacket> out;
  for (int i = 0; i < n; ++i) out.emplace_back(i, EncryptionLevel::application, sent, true, inFlight, 1200);
  return out;
}

RTTEstimator rttOf(Duration sample) {
  RTTEstimator r;
  r.updateRTT(sample, 0ms, 25ms, true);
  return r;
}
}  // namespace

TEST(NewReno, FreshController) {
  NewRenoCongestionController cc;
  EXPECT_EQ(cc.congestionWindow(), 12000);
  EXPECT_EQ(cc.ssthresh(), INT64_MAX);
  EXPECT_EQ(cc.currentState(), CongestionState::slowStart());
  EXPECT_EQ(cc.nextSendTime(), std::nullopt);
  EXPECT_EQ(cc.description(), "NewReno(cwnd=12000, ssthresh=9223372036854775807, state=slow_start)");
  EXPECT_EQ(cc.availableWindow(5000), 7000);
  EXPECT_EQ(cc.availableWindow(20000), 0);
}

TEST(NewReno, SlowStartGrowsByAcknowledgedInFlightBytes) {
  NewRenoCongestionController cc;
  cc.onPacketsAcknowledged(packets(3, congestionT0), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 12000 + 3 * 1200);
  cc.onPacketsAcknowledged(packets(3, congestionT0, false), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 12000 + 3 * 1200);
}

TEST(NewReno, LossRecoveryAndCongestionAvoidance) {
  NewRenoCongestionController cc;
  cc.onPacketsLost(packets(1, congestionT0), congestionT0 + 1ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 6000);
  EXPECT_EQ(cc.ssthresh(), 6000);
  EXPECT_EQ(cc.currentState(), CongestionState::recovery(congestionT0));  // start time is not compared
  EXPECT_EQ(cc.description(), "NewReno(cwnd=6000, ssthresh=6000, state=recovery)");

  cc.onPacketsLost(packets(1, congestionT0), congestionT0 + 2ms, RTTEstimator());  // during recovery: nothing
  EXPECT_EQ(cc.congestionWindow(), 6000);
  cc.onPacketsAcknowledged(packets(1, congestionT0 + 1ms), congestionT0 + 3ms, RTTEstimator());  // sent at the start: nothing
  EXPECT_EQ(cc.currentState(), CongestionState::recovery(congestionT0));
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 2ms), congestionT0 + 4ms, RTTEstimator());  // ends recovery, 6000 acked
  EXPECT_EQ(cc.currentState(), CongestionState::congestionAvoidance());
  EXPECT_EQ(cc.congestionWindow(), 7200);
}

TEST(NewReno, CongestionAvoidanceAddsOneDatagramPerWindow) {
  NewRenoCongestionController cc;
  cc.onPacketsLost(packets(1, congestionT0), congestionT0, RTTEstimator());     // 6000
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 1ms), congestionT0, RTTEstimator());  // 7200
  // Bring the window to 12000 in congestion avoidance is slow; instead check
  // the rule at 7200: six 1200-byte packets make one increase.
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 1ms), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 7200);
  cc.onPacketsAcknowledged(packets(1, congestionT0 + 1ms), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 8400);
}

// Acknowledged bytes beyond a window count towards the next increase, and the progress made
// towards it survives a congestion event (up to the reduced window): on a path losing a packet
// every window or two, congestion avoidance still grows.
TEST(NewReno, CongestionAvoidanceProgressIsKept) {
  struct Case {
    const char* name;
    int ackedBeforeLoss;  // 1200-byte packets acknowledged in congestion avoidance at 7200
    int ackedToGrow;      // further packets, after the one ending recovery, until 3600 grows to 4800
    int ackedToGrowNext;  // then packets until 4800 grows to 6000
  };
  const Case cases[] = {
      {"nothing acknowledged before the loss", 0, 2, 4},
      {"one packet acknowledged before the loss", 1, 1, 4},
      {"half the reduced window acknowledged before the loss", 2, 0, 4},
      {"more than the reduced window acknowledged: kept up to it", 5, 0, 3},
  };
  const auto ackUntilGrowth = [](NewRenoCongestionController& cc, int count) {
    const std::int64_t before = cc.congestionWindow();
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(cc.congestionWindow(), before) << "grew after " << i << " packets";
      cc.onPacketsAcknowledged(packets(1, congestionT0 + 3ms), congestionT0 + 4ms, RTTEstimator());
    }
    EXPECT_EQ(cc.congestionWindow(), before + 1200);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRenoCongestionController cc;
    cc.onPacketsLost(packets(1, congestionT0), congestionT0, RTTEstimator());                // 6000
    cc.onPacketsAcknowledged(packets(5, congestionT0 + 1ms), congestionT0, RTTEstimator());  // 7200
    ASSERT_EQ(cc.congestionWindow(), 7200);
    cc.onPacketsAcknowledged(packets(c.ackedBeforeLoss, congestionT0 + 1ms), congestionT0, RTTEstimator());
    ASSERT_EQ(cc.congestionWindow(), 7200);
    cc.onPacketsLost(packets(1, congestionT0 + 1ms), congestionT0 + 2ms, RTTEstimator());
    ASSERT_EQ(cc.congestionWindow(), 3600);
    // The packet that ends recovery counts towards the growth too.
    cc.onPacketsAcknowledged(packets(1, congestionT0 + 3ms), congestionT0 + 4ms, RTTEstimator());
    if (c.ackedToGrow > 0) ackUntilGrowth(cc, c.ackedToGrow);
    ASSERT_EQ(cc.congestionWindow(), 4800);
    ackUntilGrowth(cc, c.ackedToGrowNext);
  }
  // Seven packets at 7200: one increase, and the 1200 bytes beyond the window count towards the
  // next one, which then takes six packets instead of seven.
  NewRenoCongestionController cc;
  cc.onPacketsLost(packets(1, congestionT0), congestionT0, RTTEstimator());
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 1ms), congestionT0, RTTEstimator());
  cc.onPacketsAcknowledged(packets(7, congestionT0 + 1ms), congestionT0, RTTEstimator());
  ASSERT_EQ(cc.congestionWindow(), 8400);
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 1ms), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 8400);
  cc.onPacketsAcknowledged(packets(1, congestionT0 + 1ms), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 9600);
}

TEST(NewReno, LossFloorIsTheMinimumWindow) {
  NewRenoCongestionController cc(1200);
  cc.onPersistentCongestion();
  std::vector<SentPacket> half{SentPacket(0, EncryptionLevel::application, congestionT0, true, true, 600)};
  cc.onPacketsAcknowledged(half, congestionT0, RTTEstimator());
  ASSERT_EQ(cc.congestionWindow(), 3000);
  cc.onPacketsLost(packets(1, congestionT0), congestionT0 + 1ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 2400);  // 1500 would be below the floor
}

TEST(NewReno, PersistentCongestionResetsToMinimumAndSlowStart) {
  NewRenoCongestionController cc;
  cc.onPacketsLost(packets(1, congestionT0), congestionT0, RTTEstimator());
  cc.onPersistentCongestion();
  EXPECT_EQ(cc.congestionWindow(), 2400);
  EXPECT_EQ(cc.ssthresh(), INT64_MAX);
  EXPECT_EQ(cc.currentState(), CongestionState::slowStart());
}

TEST(NewReno, EcnCongestionEventEntersRecoveryOnce) {
  NewRenoCongestionController cc;
  cc.onECNCongestionEvent(congestionT0);
  EXPECT_EQ(cc.congestionWindow(), 6000);
  cc.onECNCongestionEvent(congestionT0 + 1ms);
  EXPECT_EQ(cc.congestionWindow(), 6000);
}

// RFC 9002 section 7.7: the pacer spreads 1.25 x the window over one RTT.
TEST(NewReno, PacingAfterTheBurstTokens) {
  NewRenoCongestionController cc;
  cc.onPacketsAcknowledged({}, congestionT0, rttOf(100ms));
  EXPECT_DOUBLE_EQ(cc.pacingRate(), 1.25 * 12000 / 100e6);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(cc.nextSendTime(), std::nullopt);
    cc.onPacketSent(1200, congestionT0);
  }
  cc.onPacketSent(1200, congestionT0);
  EXPECT_EQ(cc.nextSendTime(), congestionT0 + 8ms);  // 1200 bytes at 0.00015 bytes/ns
}

// RFC 9002 section 7.3.2: one reduction per recovery period. A loss of a
// packet sent before the period started, reported after the period ended,
// does not halve the window again.
TEST(NewReno, LateLossAfterRecoveryDoesNotReduceAgain) {
  NewRenoCongestionController cc;
  cc.onPacketsLost(packets(1, congestionT0), congestionT0 + 10ms, RTTEstimator());  // recovery starts at congestionT0 + 10 ms
  ASSERT_EQ(cc.congestionWindow(), 6000);
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 20ms), congestionT0 + 30ms, RTTEstimator());  // ends recovery
  ASSERT_EQ(cc.currentState(), CongestionState::congestionAvoidance());
  const std::int64_t window = cc.congestionWindow();
  cc.onPacketsLost(packets(3, congestionT0 + 5ms), congestionT0 + 40ms, RTTEstimator());  // sent before the period
  EXPECT_EQ(cc.congestionWindow(), window);
  EXPECT_EQ(cc.currentState(), CongestionState::congestionAvoidance());
  // A packet sent after the start opens a new period.
  cc.onPacketsLost(packets(1, congestionT0 + 25ms), congestionT0 + 50ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), window / 2);
  // Lost packets that were not in flight are no congestion event.
  NewRenoCongestionController fresh;
  fresh.onPacketsLost(packets(2, congestionT0, false), congestionT0 + 1ms, RTTEstimator());
  EXPECT_EQ(fresh.congestionWindow(), 12000);
}

// RFC 9002 section 7.8: no growth while the sender is application-limited.
TEST(NewReno, NoGrowthWhileApplicationLimited) {
  NewRenoCongestionController cc;
  cc.setApplicationLimited(true);
  cc.onPacketsAcknowledged(packets(3, congestionT0), congestionT0, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 12000);
  cc.onPacketsLost(packets(1, congestionT0), congestionT0 + 1ms, RTTEstimator());
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 2ms), congestionT0 + 3ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 6000);  // no avoidance growth either
  EXPECT_EQ(cc.currentState(), CongestionState::congestionAvoidance());
  cc.setApplicationLimited(false);
  cc.onPacketsAcknowledged(packets(5, congestionT0 + 2ms), congestionT0 + 4ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 7200);
}

TEST(NewReno, FactoryMakesAControllerForTheDatagramSize) {
  NewRenoFactory factory;
  auto cc = factory.makeCongestionController(1500);
  EXPECT_EQ(cc->congestionWindow(), 14720);
}

// Once path-MTU discovery raises the datagram size, congestion avoidance adds one datagram of the
// new size per window and the floor is two of them; a smaller size lowers the floor again and
// leaves the window as it was.
TEST(NewReno, DatagramSizeChangeMovesGrowthAndFloor) {
  NewRenoCongestionController cc(1200);
  cc.onPersistentCongestion();
  ASSERT_EQ(cc.congestionWindow(), 2400);
  cc.setMaxDatagramSize(1452);
  EXPECT_EQ(cc.congestionWindow(), 2904);  // two datagrams of the new size
  cc.onPacketsLost(packets(1, congestionT0), congestionT0 + 1ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 2904);  // halving stops at the new floor
  std::vector<SentPacket> window{SentPacket(0, EncryptionLevel::application, congestionT0 + 2ms, true, true, 1452),
                                 SentPacket(1, EncryptionLevel::application, congestionT0 + 2ms, true, true, 1452)};
  cc.onPacketsAcknowledged(window, congestionT0 + 3ms, RTTEstimator());
  EXPECT_EQ(cc.congestionWindow(), 2904 + 1452);
  cc.setMaxDatagramSize(1200);
  EXPECT_EQ(cc.congestionWindow(), 2904 + 1452);
  cc.onPersistentCongestion();
  EXPECT_EQ(cc.congestionWindow(), 2400);
  cc.setMaxDatagramSize(0);  // not a size: ignored
  EXPECT_EQ(cc.congestionWindow(), 2400);
}
