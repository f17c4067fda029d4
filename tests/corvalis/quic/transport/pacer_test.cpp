/*
 * Checks a token bucket pacer against a clock that moves only when a test moves it, so every
 * expected token count and delay is exact. The pacer keeps following the clock it was built with,
 * so each test makes the clock first and lets it outlive the pacer. Tests drain or resize the
 * bucket, change the rate or advance the clock, then read back tokens and delays. Most figures
 * follow from the default configuration: 1,250,000 bytes per second and a bucket of 15,000 bytes.
 */
#include "corvalis/quic/transport/pacer.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvalis::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();

TEST(PacerTest, DefaultPacerHoldsAFullBucket) {
    ManualClock clock;
    Pacer pacer(PacingConfiguration{}, clock);
    EXPECT_TRUE(pacer.isEnabled());
    EXPECT_EQ(pacer.rate(), 1'250'000u);
    EXPECT_EQ(pacer.availableTokens(), 15'000u);
    // No delay means the packet may go now, and the same call has already paid for it: 15,000 -
    // 1,200 = 13,800.
    EXPECT_EQ(pacer.packetDelay(1200), std::nullopt);
    EXPECT_EQ(pacer.availableTokens(), 13'800u);
}

TEST(PacerTest, DelayWhenTheBucketIsEmpty) {
    struct Case {
        std::uint64_t bytes;
        Duration expected;
    };
    // With nothing in the bucket the whole packet is missing, so the delay is bytes divided by
    // 1,250,000 per second: 2,500 bytes take 2 ms. A single byte would take 0.8 microseconds and
    // is raised to the minimum.
    const Case cases[] = {
        {2500, milliseconds(2)},
        {125, milliseconds(1)},   // 0.1 ms is below the 1 ms minimum
        {1250, milliseconds(1)},  // exactly the minimum
        {1'250'000, seconds(1)},
        {1, milliseconds(1)},
        {u64max, Duration::max()},  // 1.5e13 s: held at the largest duration
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ManualClock clock;
        Pacer pacer(PacingConfiguration{}, clock);
        pacer.consume(15'000);
        EXPECT_EQ(pacer.availableTokens(), 0u);
        EXPECT_EQ(pacer.packetDelay(c.bytes), c.expected);
        EXPECT_EQ(pacer.availableTokens(), 0u);  // a refused packet spends nothing
    }
}

TEST(PacerTest, TokensComeBackWithTimeUpToTheBucket) {
    ManualClock clock;
    Pacer pacer(PacingConfiguration{}, clock);
    pacer.consume(15'000);
    struct Step {
        Duration advance;
        std::uint64_t tokens;
    };
    // The steps build on each other in one pacer. 1 ms earns 1,250 bytes, 2 ms more earn 2,500,
    // and 10 s would earn 12,500,000 but stop at the bucket size. In the last step, nanoseconds
    // times rate is about 1.25e24, too large for a 64-bit product.
    const Step steps[] = {
        {milliseconds(1), 1250},
        {nanoseconds(799), 1250},  // 0.999 bytes rounds down... and the time is spent
        {milliseconds(2), 3750},
        {seconds(10), 15'000},
        {-seconds(5), 15'000},  // a clock that goes back adds nothing
        {seconds(1'000'000'000), 15'000},
    };
    for (const Step& s : steps) {
        clock.advance(s.advance);
        EXPECT_EQ(pacer.availableTokens(), s.tokens);
    }
}

TEST(PacerTest, RateZeroSwitchesPacingOff) {
    ManualClock clock;
    Pacer pacer(PacingConfiguration{}, clock);
    pacer.updateRate(0);
    EXPECT_FALSE(pacer.isEnabled());
    // While pacing is off any size passes at once, and neither this call nor consume() takes
    // tokens, so the bucket still holds 15,000 below.
    EXPECT_EQ(pacer.packetDelay(u64max), std::nullopt);
    pacer.consume(10'000);
    EXPECT_EQ(pacer.availableTokens(), 15'000u);
    pacer.updateRate(1);
    EXPECT_TRUE(pacer.isEnabled());
    Pacer disabled(PacingConfiguration::disabled(), clock);
    EXPECT_FALSE(disabled.isEnabled());
    // A pacer built disabled reports the largest count, unlike one switched off by rate 0, which
    // goes on reporting its bucket.
    EXPECT_EQ(disabled.availableTokens(), u64max);
}

TEST(PacerTest, SmallerBucketLowersTheTokens) {
    ManualClock clock;
    Pacer pacer(PacingConfiguration{}, clock);
    pacer.updateMaxBurst(1000);
    EXPECT_EQ(pacer.availableTokens(), 1000u);
    pacer.updateMaxBurst(5000);  // a larger bucket fills only with time
    EXPECT_EQ(pacer.availableTokens(), 1000u);
    // One second is worth 1,250,000 bytes, so the new bucket size is what limits the result.
    clock.advance(seconds(1));
    EXPECT_EQ(pacer.availableTokens(), 5000u);
}

TEST(PacerTest, RateFromTheCongestionWindow) {
    struct Case {
        std::uint64_t window;
        Duration rtt;
        double gain;
        std::uint64_t expectedRate;
        bool enabled;
    };
    // The rate is gain * window / RTT in seconds: 1.25 * 12,000 / 0.1 = 150,000. In the 0.5 case
    // u64max becomes 2^64 as a double, so half of it is exactly 2^63. A NaN gain ends as rate 0,
    // which switches pacing off.
    const Case cases[] = {
        {12'000, milliseconds(100), 1.25, 150'000, true},
        {12'000, Duration::zero(), 1.25, 1'250'000, true},    // no RTT yet: unchanged
        {12'000, -milliseconds(1), 1.25, 1'250'000, true},    // negative: unchanged
        {12'000, seconds(1), 0.0, 0, false},                  // gain 0 switches pacing off
        {12'000, seconds(1), -2.0, 0, false},                 // negative gain: nothing to send at
        {u64max, nanoseconds(1), 1e300, u64max, true},        // saturates
        {u64max, seconds(1), 0.5, std::uint64_t{1} << 63, true},
        {1, seconds(1), std::numeric_limits<double>::quiet_NaN(), 0, false},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        Pacer pacer(PacingConfiguration{}, clock);
        pacer.updateFromCongestion(c.window, c.rtt, c.gain);
        EXPECT_EQ(pacer.rate(), c.expectedRate) << c.window << " " << c.rtt.count() << " " << c.gain;
        EXPECT_EQ(pacer.isEnabled(), c.enabled);
        EXPECT_EQ(pacer.availableTokens(), 15'000u);  // the tokens are not touched
    }
}

TEST(PacerTest, TimeUntilSendSpendsTokensLikePacketDelay) {
    ManualClock clock;
    Pacer pacer(PacingConfiguration{}, clock);
    EXPECT_EQ(pacer.timeUntilSend(10'000), Duration::zero());
    EXPECT_EQ(pacer.availableTokens(), 5'000u);
    // 5,000 tokens are left, so 2,500 bytes are missing, worth 2 ms; the refused packet leaves the
    // tokens alone.
    EXPECT_EQ(pacer.timeUntilSend(7'500), milliseconds(2));
    EXPECT_EQ(pacer.availableTokens(), 5'000u);
}

TEST(PacerTest, ExtremeInstantsDoNotOverflow) {
    ManualClock clock(Instant::min());
    Pacer pacer(PacingConfiguration{u64max, u64max, Duration::max()}, clock);
    pacer.consume(u64max);
    // The span from the earliest to the latest instant does not fit in a signed Duration, so a
    // plain subtraction would overflow; the bucket must still come out full.
    clock.set(Instant::max());
    EXPECT_EQ(pacer.availableTokens(), u64max);
    pacer.consume(u64max);
    EXPECT_EQ(pacer.packetDelay(1), Duration::max());  // the minimum interval wins
    // Going back across the whole range must count as no time passed, not wrap round into a huge
    // refill.
    clock.set(Instant::min());
    EXPECT_EQ(pacer.availableTokens(), 0u);
}

TEST(PacerTest, SaturatingConversion) {
    EXPECT_EQ(saturatingUInt64(-1.0), 0u);
    EXPECT_EQ(saturatingUInt64(0.9), 0u);
    EXPECT_EQ(saturatingUInt64(1e19), 10'000'000'000'000'000'000u);
    // This is 2^64, the first double too large for the type. Converting an out-of-range double or
    // a NaN to an integer is undefined in C++, so such input has to be caught before the cast.
    EXPECT_EQ(saturatingUInt64(18446744073709551616.0), u64max);
    EXPECT_EQ(saturatingUInt64(std::numeric_limits<double>::infinity()), u64max);
    EXPECT_EQ(saturatingUInt64(std::numeric_limits<double>::quiet_NaN()), 0u);
}

}  // namespace
}  // namespace corvalis::quic
