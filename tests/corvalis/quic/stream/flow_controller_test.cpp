/*
 * Checks the credit accounting of a QUIC connection in both directions. Received and consumed
 * bytes, and closed peer streams, go in through the record calls, and the generate calls return a
 * frame only when a higher limit is due or the sender is blocked. A limit once announced is kept
 * as the new state, so asking again returns nothing until more is consumed or closed.
 */
#include <gtest/gtest.h>

#include "corvalis/quic/stream/flow_controller.h"

using namespace corvalis::quic;

// Limits this side grants have defaults, while those the peer grants start at zero, so nothing may
// be sent or opened before the peer's values are known.
TEST(FlowController, DefaultsWaitForThePeersLimits) {
  FlowController fc(true);
  EXPECT_EQ(fc.connectionRecvLimit(), 1048576u);
  EXPECT_EQ(fc.maxLocalBidiStreams(), 100u);
  EXPECT_EQ(fc.connectionSendLimit(), 0u);
  EXPECT_EQ(fc.maxRemoteBidiStreams(), 0u);
  EXPECT_FALSE(fc.canSend(1));
  EXPECT_FALSE(fc.canOpenStream(true));
  fc.updateRemoteStreamLimit(1, true);
  EXPECT_TRUE(fc.canOpenStream(true));
}

TEST(FlowController, ConnectionCreditIsRenewedAsDataIsConsumed) {
  FlowController fc(true);
  fc.recordBytesReceived(1048576);  // received is not enough
  EXPECT_FALSE(fc.generateMaxData());
  fc.recordBytesConsumed(524288);
  EXPECT_FALSE(fc.generateMaxData());
  // Renewal needs more than half the window consumed: 524288 is exactly half of 1048576, and this
  // byte tips it. The new limit is twice the old one.
  fc.recordBytesConsumed(1);
  const auto f = fc.generateMaxData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->maxData, 2097152u);
  EXPECT_FALSE(fc.generateMaxData());
  // 2097152 allowed less 1048576 received leaves exactly 1048576.
  EXPECT_TRUE(fc.canReceive(1048576));
  EXPECT_FALSE(fc.canReceive(1048577));
}

TEST(FlowController, StreamCreditIsRenewedAsDataIsConsumed) {
  FlowController fc(true);
  fc.initializeStream(1);
  // Takes the highest offset reached and returns how far it grew, so resent or overlapping data is
  // not counted twice.
  EXPECT_EQ(fc.recordStreamBytesReceived(1, 262144), 262144u);
  EXPECT_FALSE(fc.generateMaxStreamData(1));
  fc.recordStreamBytesConsumed(1, 131073);
  const auto f = fc.generateMaxStreamData(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->streamID, 1u);
  EXPECT_EQ(f->maxStreamData, 524288u);
  EXPECT_FALSE(fc.generateMaxStreamData(1));
  // An unknown stream yields no frame.
  EXPECT_FALSE(fc.generateMaxStreamData(99));
}

TEST(FlowController, HighestOffsetGrowth) {
  FlowController fc(true);
  fc.initializeStream(4);
  EXPECT_EQ(fc.recordStreamBytesReceived(4, 100), 100u);
  EXPECT_EQ(fc.recordStreamBytesReceived(4, 60), 0u);
  EXPECT_EQ(fc.recordStreamBytesReceived(4, 150), 50u);
  EXPECT_EQ(fc.streamBytesReceived(4), 150u);
  fc.removeStream(4);
  EXPECT_EQ(fc.streamBytesReceived(4), 0u);
}

TEST(FlowController, InitialStreamLimitsByType) {
  FlowController::Config c;
  c.isClient = true;
  c.initialMaxStreamDataBidiLocal = 10;
  c.initialMaxStreamDataBidiRemote = 20;
  c.initialMaxStreamDataUni = 30;
  FlowController fc(c);
  // For a client, stream 0 is its own and 1 the server's, while 2 and 3 are unidirectional and
  // share one limit.
  EXPECT_EQ(fc.initialRecvLimit(0), 10u);
  EXPECT_EQ(fc.initialRecvLimit(1), 20u);
  EXPECT_EQ(fc.initialRecvLimit(2), 30u);
  EXPECT_EQ(fc.initialRecvLimit(3), 30u);
  // Stream 1 was never initialized, so the limit for its type applies.
  EXPECT_TRUE(fc.canReceiveOnStream(1, 20));
  EXPECT_FALSE(fc.canReceiveOnStream(1, 21));
}

TEST(FlowController, SendSide) {
  FlowController::Config c;
  c.peerMaxData = 100;
  FlowController fc(c);
  EXPECT_TRUE(fc.canSend(100));
  fc.recordBytesSent(100);
  EXPECT_TRUE(fc.connectionBlocked());
  EXPECT_EQ(fc.connectionSendWindow(), 0u);
  EXPECT_EQ(fc.generateDataBlocked()->dataLimit, 100u);
  // Repeating the current limit changes nothing; only a higher one unblocks, leaving 150 - 100 =
  // 50.
  fc.updateConnectionSendLimit(100);
  EXPECT_TRUE(fc.connectionBlocked());
  fc.updateConnectionSendLimit(150);
  EXPECT_FALSE(fc.connectionBlocked());
  EXPECT_EQ(fc.connectionSendWindow(), 50u);
}

// The peer's allowance of open streams follows its closed streams: opening
// alone never earns more streams.
TEST(FlowController, StreamCountsAreRenewedAsPeerStreamsClose) {
  FlowController::Config c;
  c.initialMaxStreamsBidi = 100;
  FlowController fc(c);
  // Indexes start at 0, so opening through 99 uses up all 100 streams.
  fc.recordRemoteStreamsOpenedThrough(99, true);
  EXPECT_FALSE(fc.canAcceptRemoteStreamIndex(100, true));
  EXPECT_FALSE(fc.generateMaxStreams(true));
  for (int i = 0; i < 49; ++i) fc.recordRemoteStreamClosed(true);
  // The peer has no unused allowance left: any closure is handed back.
  auto f = fc.generateMaxStreams(true);
  ASSERT_TRUE(f);
  // 100 + 49 closed, though 49 is below half the allowance; index 148 is then the last one
  // accepted.
  EXPECT_EQ(f->maxStreams, 149u);
  EXPECT_TRUE(f->isBidirectional);
  EXPECT_FALSE(fc.generateMaxStreams(true));
  EXPECT_TRUE(fc.canAcceptRemoteStreamIndex(148, true));
  EXPECT_FALSE(fc.canAcceptRemoteStreamIndex(149, true));
}

TEST(FlowController, StreamCountsWaitForHalfTheAllowanceWhileThePeerHasRoom) {
  FlowController::Config c;
  c.initialMaxStreamsBidi = 100;
  FlowController fc(c);
  fc.recordRemoteStreamsOpenedThrough(9, true);  // 10 open, 90 unused
  for (int i = 0; i < 10; ++i) fc.recordRemoteStreamClosed(true);
  EXPECT_FALSE(fc.generateMaxStreams(true));
  // Now 60 are opened and 40 unused, so the half rule applies: 10 + 40 = 50 closures reach it, and
  // the limit becomes 100 + 50.
  fc.recordRemoteStreamsOpenedThrough(59, true);
  for (int i = 0; i < 40; ++i) fc.recordRemoteStreamClosed(true);
  const auto f = fc.generateMaxStreams(true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->maxStreams, 150u);
}

TEST(FlowController, NoStreamsGrantedNeverGrows) {
  FlowController::Config c;
  c.initialMaxStreamsUni = 0;
  FlowController fc(c);
  // With a limit of 0 no allowance is unused, yet the closure must not earn a stream.
  fc.recordRemoteStreamClosed(false);
  EXPECT_FALSE(fc.generateMaxStreams(false));
}

TEST(FlowController, StreamsBlocked) {
  FlowController::Config c;
  c.peerMaxStreamsUni = 1;
  FlowController fc(c);
  EXPECT_FALSE(fc.generateStreamsBlocked(false));
  // Uses the only stream the peer allows; the frame then reports that limit.
  fc.recordLocalStreamOpened(false);
  const auto f = fc.generateStreamsBlocked(false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->streamLimit, 1u);
  EXPECT_FALSE(f->isBidirectional);
}
