/*
 * Tracks when a connection has been silent for too long and when a keep-alive is due. The object
 * runs no timer: its user reports traffic through recordActivity, waits until nextDeadline and
 * then asks checkTimeout and shouldSendKeepAlive. The local limit is fixed at construction, and
 * the peer's limit can tighten or replace it later.
 */
#pragma once
// The idle time-out of one connection (RFC 9000 section 10.1): local and
// peer maximum, the effective time-out, the last activity and an optional
// keep-alive. Every operation takes the current instant.

#include <cstdint>
#include <optional>

#include "corvalis/quic/core/transport_parameters.h"
#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

// No method leads back to active; timedOut can still become closed through markClosed.
enum class IdleTimeoutState : std::uint8_t { active, timedOut, closed };

class IdleTimeoutManager {
public:
    IdleTimeoutManager(Duration localTimeout, Instant now);

    void setPeerTimeout(std::uint64_t milliseconds);
    // The parameter is in milliseconds, and 0 stands for no limit from the peer.
    void updateFromTransportParameters(const TransportParameters& parameters) { setPeerTimeout(parameters.maxIdleTimeout); }
    void setKeepAlive(bool enabled);
    void recordActivity(Instant now);
    // Stops all deadlines and makes checkTimeout answer false, even if the time-out had already
    // been recorded.
    void markClosed() { currentState_ = IdleTimeoutState::closed; }
    bool checkTimeout(Instant now);
    [[nodiscard]] std::optional<Duration> timeUntilTimeout(Instant now) const;
    [[nodiscard]] std::optional<Duration> timeUntilKeepAlive(Instant now) const;
    [[nodiscard]] bool shouldSendKeepAlive(Instant now) const;
    [[nodiscard]] std::optional<Instant> nextDeadline() const;
    [[nodiscard]] std::uint64_t maxIdleTimeoutValue() const;

    [[nodiscard]] IdleTimeoutState currentState() const noexcept { return currentState_; }
    [[nodiscard]] Duration effectiveTimeout() const noexcept { return effectiveTimeout_; }
    [[nodiscard]] Duration localTimeout() const noexcept { return localTimeout_; }
    [[nodiscard]] std::optional<Duration> peerTimeout() const noexcept { return peerTimeout_; }
    [[nodiscard]] Instant lastActivity() const noexcept { return lastActivity_; }
    [[nodiscard]] bool keepAliveEnabled() const noexcept { return keepAliveEnabled_; }
    [[nodiscard]] std::optional<Duration> keepAliveInterval() const noexcept { return keepAliveInterval_; }

private:
    // Base of both deadlines; recordActivity moves it only while the state is active.
    Instant lastActivity_;
    // The smaller of the two limits, or the nonzero one if the other is zero; when it is zero
    // there is no idle expiry.
    Duration effectiveTimeout_;
    Duration localTimeout_;
    std::optional<Duration> peerTimeout_;
    IdleTimeoutState currentState_ = IdleTimeoutState::active;
    bool keepAliveEnabled_ = false;
    // Half the effective time-out while keep-alive is enabled, otherwise empty.
    std::optional<Duration> keepAliveInterval_;
};

}  // namespace corvalis::quic
