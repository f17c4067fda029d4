#pragma once
// A token-bucket pacer: spreads the bytes a sender emits over time at a
// configured rate, with bursts up to the bucket size, and says how long to
// wait before the next packet. Time comes from a Clock. One thread owns a
// pacer.

#include <cstdint>
#include <limits>
#include <optional>

#include "corvalis/common/clock.h"

namespace corvalis::quic {

struct PacingConfiguration {
    /// Bytes per second; 0 switches pacing off.
    std::uint64_t initialRate = 1'250'000;
    /// Bucket size in bytes.
    std::uint64_t maxBurst = 15'000;
    /// The shortest delay that packetDelay() returns.
    Duration minInterval = std::chrono::milliseconds(1);

    /// Rate 0, an unlimited bucket and no minimum interval.
    static PacingConfiguration disabled() noexcept {
        return PacingConfiguration{0, std::numeric_limits<std::uint64_t>::max(), Duration::zero()};
    }
};

class Pacer {
public:
    explicit Pacer(const PacingConfiguration& config = PacingConfiguration{},
                   const Clock& clock = SystemClock::instance()) noexcept;

    /// A rate of 0 switches pacing off.
    void updateRate(std::uint64_t bytesPerSecond) noexcept;
    /// Lowers the tokens to the new bucket size when they are above it.
    void updateMaxBurst(std::uint64_t bytes) noexcept;
    /// How long to wait before a packet of this size may go; nothing means
    /// "now", and then the bytes are taken from the bucket.
    std::optional<Duration> packetDelay(std::uint64_t bytes) noexcept;
    /// packetDelay() with zero in place of "now" (spending the tokens as it does).
    Duration timeUntilSend(std::uint64_t bytes) noexcept;
    /// Takes the bytes from the bucket (down to 0) while pacing is on.
    void consume(std::uint64_t bytes) noexcept;
    /// rate = gain x window / smoothed RTT; a smoothed RTT of zero or less changes nothing.
    void updateFromCongestion(std::uint64_t congestionWindow, Duration smoothedRTT, double pacingGain) noexcept;

    [[nodiscard]] bool isEnabled() const noexcept { return enabled_; }
    [[nodiscard]] std::uint64_t rate() const noexcept { return rate_; }
    [[nodiscard]] std::uint64_t maxBurst() const noexcept { return maxBurst_; }
    /// Replenishes the bucket for the time gone by (paced or not) and returns the tokens.
    std::uint64_t availableTokens() noexcept;

private:
    void replenish(Instant now) noexcept;

    const Clock& clock_;
    std::uint64_t rate_;
    std::uint64_t tokens_;
    std::uint64_t maxBurst_;
    Instant lastUpdate_;
    Duration minInterval_;
    bool enabled_;
};

/// A non-negative floating-point count as an unsigned 64-bit integer,
/// rounded down; 0 for negative values and NaN, the maximum beyond the range.
std::uint64_t saturatingUInt64(double value) noexcept;

}  // namespace corvalis::quic
