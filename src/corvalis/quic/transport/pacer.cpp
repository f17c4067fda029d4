/*
 * Meters outgoing bytes with a token bucket. Every query first credits the time since the last
 * one, then compares the tokens with the packet size. A packet that fits is paid for at once;
 * otherwise the shortfall becomes a wait, and nothing is reserved, so the caller must ask again. A
 * rate of 0 and a cleared enabled flag go together, which keeps the division by the rate away from
 * zero.
 */
#include "corvalis/quic/transport/pacer.h"

#include <algorithm>
#include <cmath>

namespace corvalis::quic {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr double nanosecondsPerSecond = 1e9;

// now - then in seconds, without overflowing for instants far apart.
double secondsBetween(Instant then, Instant now) noexcept {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &difference)) {
        return (static_cast<double>(now.time_since_epoch().count()) -
                static_cast<double>(then.time_since_epoch().count())) /
               nanosecondsPerSecond;
    }
    return static_cast<double>(difference) / nanosecondsPerSecond;
}

// needed / rate seconds, rounded up to the nanosecond, at most the largest duration.
Duration transmissionTime(std::uint64_t needed, std::uint64_t rate) noexcept {
    // 128 bits are needed because a 64-bit byte count times 10^9 can take up to 94 bits.
    const UInt128 numerator = static_cast<UInt128>(needed) * 1'000'000'000u;
    // Adding rate - 1 rounds up, so a wait never ends before the tokens are due: 1 byte at 3 bytes
    // per second gives 333,333,334 ns.
    const UInt128 nanoseconds = (numerator + rate - 1) / rate;
    constexpr auto largest = static_cast<UInt128>(std::numeric_limits<Duration::rep>::max());
    return Duration(static_cast<Duration::rep>(std::min(nanoseconds, largest)));
}

}  // namespace

std::uint64_t saturatingUInt64(double value) noexcept {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here; casting it would be undefined.
    if (!(value > 0.0)) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The bucket starts full, so a first burst of maxBurst bytes leaves unpaced. The clock is held by
// reference and must outlive the pacer.
Pacer::Pacer(const PacingConfiguration& config, const Clock& clock) noexcept
    : clock_(clock),
      rate_(config.initialRate),
      tokens_(config.maxBurst),
      maxBurst_(config.maxBurst),
      lastUpdate_(clock.now()),
      minInterval_(config.minInterval),
      enabled_(config.initialRate != 0) {}

void Pacer::replenish(Instant now) noexcept {
    const double elapsed = secondsBetween(lastUpdate_, now);
    // A clock that stepped back gives a negative product, which becomes 0 fresh tokens.
    const std::uint64_t fresh = saturatingUInt64(elapsed * static_cast<double>(rate_));
    // Tests the headroom before adding, since the unsigned sum would wrap to a small number when
    // maxBurst is near the 64-bit limit.
    const std::uint64_t sum = fresh > std::numeric_limits<std::uint64_t>::max() - tokens_
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : tokens_ + fresh;
    tokens_ = std::min(maxBurst_, sum);
    lastUpdate_ = now;
}

void Pacer::updateRate(std::uint64_t bytesPerSecond) noexcept {
    rate_ = bytesPerSecond;
    enabled_ = bytesPerSecond != 0;
}

void Pacer::updateMaxBurst(std::uint64_t bytes) noexcept {
    maxBurst_ = bytes;
    tokens_ = std::min(tokens_, bytes);
}

std::optional<Duration> Pacer::packetDelay(std::uint64_t bytes) noexcept {
    if (!enabled_) return std::nullopt;
    replenish(clock_.now());
    if (tokens_ >= bytes) {
        tokens_ -= bytes;
        return std::nullopt;
    }
    // With the default settings, twelve 1200-byte packets leave 600 of 15,000 tokens if no time
    // passes. The thirteenth lacks 600 bytes, 480 microseconds at 1,250,000 bytes per second, and
    // the minimum interval raises that to 1 ms.
    return std::max(transmissionTime(bytes - tokens_, rate_), minInterval_);
}

Duration Pacer::timeUntilSend(std::uint64_t bytes) noexcept { return packetDelay(bytes).value_or(Duration::zero()); }

void Pacer::consume(std::uint64_t bytes) noexcept {
    if (!enabled_) return;
    replenish(clock_.now());
    tokens_ = tokens_ >= bytes ? tokens_ - bytes : 0;
}

void Pacer::updateFromCongestion(std::uint64_t congestionWindow, Duration smoothedRTT, double pacingGain) noexcept {
    const double rttSeconds = static_cast<double>(smoothedRTT.count()) / nanosecondsPerSecond;
    if (!(rttSeconds > 0.0)) return;
    // A gain of 1.25, a window of 12,000 bytes and an RTT of 100 ms give 150,000 bytes per second.
    // A result below 1 becomes rate 0 and switches pacing off.
    rate_ = saturatingUInt64(pacingGain * static_cast<double>(congestionWindow) / rttSeconds);
    enabled_ = rate_ != 0;
}

std::uint64_t Pacer::availableTokens() noexcept {
    replenish(clock_.now());
    return tokens_;
}

}  // namespace corvalis::quic
