/*
 * Checks the byte budget that holds a server to three times what it has received until the peer's
 * address is validated. The constructor flag picks the role, true for a server and false for a
 * client, and the tests record traffic before reading the budget back.
 */
#include <gtest/gtest.h>

#include "corvalis/quic/recovery/anti_amplification_limiter.h"

using namespace corvalis::quic;

TEST(AntiAmplificationLimiter, ServerSendsAtMostThreeTimesWhatItReceived) {
  AntiAmplificationLimiter l(true);
  l.recordBytesReceived(1200);
  EXPECT_TRUE(l.canSend(3600));
  EXPECT_FALSE(l.canSend(3601));
  l.recordBytesSent(3600);
  EXPECT_TRUE(l.isBlocked());
  EXPECT_EQ(l.availableSendWindow(), 0u);
  EXPECT_EQ(l.sendLimit(), 3600u);
  l.recordBytesReceived(100);
  // The limit is now 3 * 1300 = 3900, and the 3600 bytes already sent count against it, leaving
  // 300.
  EXPECT_FALSE(l.isBlocked());
  EXPECT_EQ(l.availableSendWindow(), 300u);
}

TEST(AntiAmplificationLimiter, NothingReceivedBlocksAtOnce) {
  AntiAmplificationLimiter l(true);
  EXPECT_FALSE(l.canSend(1));
  EXPECT_TRUE(l.canSend(0));
  EXPECT_TRUE(l.isBlocked());
}

TEST(AntiAmplificationLimiter, ValidationLiftsTheLimit) {
  for (bool viaHandshake : {false, true}) {
    AntiAmplificationLimiter l(true);
    viaHandshake ? l.confirmHandshake() : l.validateAddress();
    // Nothing was received, so without validation even one byte would be refused.
    EXPECT_TRUE(l.canSend(UINT64_MAX));
    EXPECT_FALSE(l.isBlocked());
    EXPECT_EQ(l.availableSendWindow(), UINT64_MAX);
    EXPECT_EQ(l.sendLimit(), UINT64_MAX);
    EXPECT_EQ(l.description(), "AntiAmplificationLimiter(server, validated, unlimited)");
  }
}

TEST(AntiAmplificationLimiter, ClientIsNeverLimited) {
  AntiAmplificationLimiter l(false);
  EXPECT_TRUE(l.canSend(1'000'000));
  EXPECT_FALSE(l.isBlocked());
  l.recordBytesReceived(10);
  EXPECT_EQ(l.sendLimit(), 30u);  // reported, never enforced
  EXPECT_EQ(l.description(), "AntiAmplificationLimiter(client, unlimited)");
}

TEST(AntiAmplificationLimiter, DescriptionAndSaturation) {
  AntiAmplificationLimiter l(true);
  l.recordBytesReceived(100);
  l.recordBytesSent(50);
  EXPECT_EQ(l.description(), "AntiAmplificationLimiter(server, received=100, sent=50, limit=300)");
  AntiAmplificationLimiter s(true);
  s.recordBytesReceived(UINT64_MAX);
  // A wrapping sum would give UINT64_MAX - 1, so the count has to stop at the maximum.
  s.recordBytesReceived(UINT64_MAX);
  EXPECT_EQ(s.bytesReceived(), UINT64_MAX);
  EXPECT_EQ(s.sendLimit(), UINT64_MAX);
  EXPECT_TRUE(s.canSend(12345));  // the product saturates
  s.recordBytesSent(UINT64_MAX);
  // Wrapped, UINT64_MAX + 1 would be 0 and seem to fit the limit.
  EXPECT_FALSE(s.canSend(1));     // the sum overflows
}
