/*
 * Pins down the small values that loss detection computes with: congestion window sizes, recovery
 * constants, nanosecond durations and the empty detection result. The tests share no state, and
 * expected numbers are written out as literals, so a changed formula or rounding rule shows up
 * directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/recovery/fast_duration.h"
#include "corvalis/quic/recovery/loss_detection_constants.h"
#include "corvalis/quic/recovery/sent_packet.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

TEST(LossDetectionConstants, InitialWindowForDatagramSizes) {
  // The expected values fit min(10 * size, max(2 * size, 14720)): 1500 gives min(15000, 14720) =
  // 14720, while 9000 gives min(90000, 18000) = 18000.
  EXPECT_EQ(LossDetectionConstants::initialWindow(1200), 12000);
  EXPECT_EQ(LossDetectionConstants::initialWindow(1472), 14720);
  EXPECT_EQ(LossDetectionConstants::initialWindow(1500), 14720);
  EXPECT_EQ(LossDetectionConstants::initialWindow(9000), 18000);
  // Without an argument both windows come out as for 1200-byte datagrams: ten of them initially,
  // two at minimum.
  EXPECT_EQ(LossDetectionConstants::initialWindow(), 12000);
  EXPECT_EQ(LossDetectionConstants::minimumWindow(), 2400);
  EXPECT_EQ(LossDetectionConstants::minimumWindow(1500), 3000);
}

TEST(LossDetectionConstants, Rfc9002Values) {
  EXPECT_EQ(LossDetectionConstants::packetThreshold, 3u);
  EXPECT_EQ(LossDetectionConstants::granularity, 1ms);
  EXPECT_EQ(LossDetectionConstants::initialRTT, 333ms);
  EXPECT_EQ(LossDetectionConstants::defaultMaxAckDelay, 25ms);
  EXPECT_EQ(LossDetectionConstants::maxAckRanges, 256);
}

TEST(FastDuration, ConversionTruncatesSubNanoseconds) {
  EXPECT_EQ(FastDuration::from(std::chrono::duration<double, std::nano>(1.5)).nanoseconds, 1);
  // The sum is 2,000,000,999.9 ns; rounding to nearest would give 2,000,001,000 instead.
  EXPECT_EQ(FastDuration::from(2s + std::chrono::duration<double, std::nano>(999.9)).nanoseconds, 2'000'000'999);
  EXPECT_EQ(FastDuration::from(3ms).nanoseconds, 3'000'000);
  EXPECT_EQ(FastDuration(42).duration(), 42ns);
}

TEST(FastDuration, ArithmeticTruncatesTowardZero) {
  EXPECT_EQ((FastDuration(7) / 2).nanoseconds, 3);
  // A negative operand tells truncation from flooring, which would give -4.
  EXPECT_EQ((FastDuration(-7) / 2).nanoseconds, -3);
  EXPECT_EQ((FastDuration(5) + FastDuration(6)).nanoseconds, 11);
  EXPECT_EQ((FastDuration(5) - FastDuration(6)).nanoseconds, -1);
  EXPECT_EQ((3 * FastDuration(5)).nanoseconds, 15);
  EXPECT_EQ(abs(FastDuration(-9)).nanoseconds, 9);
  EXPECT_EQ(max(FastDuration(1), FastDuration(2)), FastDuration(2));
  EXPECT_EQ(min(FastDuration(1), FastDuration(2)), FastDuration(1));
  EXPECT_LT(FastDuration(1), FastDuration(2));
}

TEST(FastDurationDeathTest, OverflowStopsTheProgram) {
  // The threadsafe style re-executes the test binary for the child process instead of carrying on
  // straight from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)(FastDuration(INT64_MAX) + FastDuration(1)), "");
  EXPECT_DEATH((void)(FastDuration(1) / 0), "");
  // INT64_MIN has no positive counterpart in 64 bits, so this quotient overflows, as does the
  // absolute value below.
  EXPECT_DEATH((void)(FastDuration(INT64_MIN) / -1), "");
  EXPECT_DEATH((void)abs(FastDuration(INT64_MIN)), "");
}

TEST(LossDetectionResult, EmptyEqualsAFreshEmptyResult) {
  const LossDetectionResult& e = LossDetectionResult::empty();
  LossDetectionResult fresh;
  EXPECT_EQ(e.ackedPackets.size(), fresh.ackedPackets.size());
  EXPECT_EQ(e.lostPackets.size(), fresh.lostPackets.size());
  EXPECT_EQ(e.rttSample, fresh.rttSample);
  EXPECT_EQ(e.ackDelay, Duration(0));
  EXPECT_FALSE(e.isFirstAckElicitingAck);
}
