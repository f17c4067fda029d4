#include <gtest/gtest.h>

#include "corvalis/quic/stream/support/lossy_link_simulation.h"

using namespace corvalis::quic;
using namespace corvalis::quic::sim;

namespace {

// About 2 MB over 8 streams (128 KiB each way on each), through windows of
// 64 KiB per connection and 16 KiB per stream and at most 3 concurrent
// streams, so credit and stream counts must be renewed many times. The
// connection starts unconfirmed: 5360 handshake bytes cross in CRYPTO frames
// at the Initial, Handshake and application levels first, and every packet,
// ACK-only ones too, is recorded with recovery and the sent-frame ledger.
void runSeeds(double lossRate) {
  std::uint64_t cryptoResent = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SimulationConfig config;
    config.seed = seed;
    config.lossRate = lossRate;
    const SimulationResult r = runLossyLinkSimulation(config);
    ASSERT_TRUE(r.completed) << "loss " << lossRate << " seed " << seed << ": " << r.failure;
    EXPECT_TRUE(r.byteExact);
    EXPECT_EQ(r.bytesDelivered, 2u * 8 * 128 * 1024);
    EXPECT_GE(r.maxStreamsFramesSent, 2u);
    EXPECT_GT(r.maxDataFramesSent, 10u);
    EXPECT_GT(r.maxStreamDataFramesSent, 10u);
    EXPECT_TRUE(r.handshakeConfirmed);
    EXPECT_EQ(r.cryptoBytesDelivered, 1300u + 200 + 3500 + 60 + 300);
    EXPECT_GT(r.ackOnlyPacketsSent, 0u);
    // RFC 9000 section 13.2: no more ACK frames prompted by arriving packets
    // than packets received, and small ones, since ranges the peer saw
    // acknowledged are dropped. Probes after a probe timeout carry the
    // ranges again (the unanswered packets may have held the last ACK), so
    // they are counted apart; ACK-only packets alone stay below the packets
    // received (at most one per ack-eliciting packet).
    EXPECT_LT(r.ackFramesSent - r.ackFramesOnProbes, r.packetsReceived);
    EXPECT_LT(r.ackOnlyPacketsSent, r.packetsReceived);
    EXPECT_LE(r.ackFramesOnProbes, 2 * r.ptoCount);
    EXPECT_LE(r.largestAckFrame, 48u);
    EXPECT_LE(r.maxLedgerSlots, 256u);
    cryptoResent += r.cryptoFramesResent;
    if (lossRate >= 0.05) {
      EXPECT_GT(r.packetsDropped, 0u);
      EXPECT_GT(r.packetsLostDeclared, 0u);
    }
  }
  if (lossRate >= 0.05) {
    EXPECT_GT(cryptoResent, 0u);  // lost handshake bytes went out again
  }
}

}  // namespace

TEST(LossyLinkSimulation, NoLoss) { runSeeds(0.0); }
TEST(LossyLinkSimulation, OnePercentLoss) { runSeeds(0.01); }
TEST(LossyLinkSimulation, FivePercentLoss) { runSeeds(0.05); }
TEST(LossyLinkSimulation, TwentyPercentLoss) { runSeeds(0.20); }

TEST(LossyLinkSimulation, FailsWithoutRetransmission) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SimulationConfig config;
    config.seed = seed;
    config.lossRate = 0.05;
    config.retransmitLostData = false;
    const SimulationResult r = runLossyLinkSimulation(config);
    EXPECT_FALSE(r.completed) << "seed " << seed;
    EXPECT_TRUE(r.byteExact);  // it stalls; it never delivers wrong bytes
    EXPECT_LT(r.bytesDelivered, 2u * 8 * 128 * 1024);
  }
  // The same link with retransmission completes.
  SimulationConfig config;
  config.seed = 1;
  config.lossRate = 0.05;
  EXPECT_TRUE(runLossyLinkSimulation(config).completed);
}

TEST(LossyLinkSimulation, DeterministicForASeed) {
  SimulationConfig config;
  config.seed = 7;
  config.lossRate = 0.05;
  const SimulationResult a = runLossyLinkSimulation(config);
  const SimulationResult b = runLossyLinkSimulation(config);
  EXPECT_EQ(a.elapsed, b.elapsed);
  EXPECT_EQ(a.packetsSent, b.packetsSent);
  EXPECT_EQ(a.packetsDropped, b.packetsDropped);
}
