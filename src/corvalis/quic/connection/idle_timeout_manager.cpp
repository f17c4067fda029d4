/*
 * Computes the effective idle time-out and measures it, and the optional keep-alive, from one
 * last-activity instant. Setting the peer's value or switching keep-alive on recomputes the
 * derived durations, while the query methods only compare them with the instant passed in. Expiry
 * is recorded by checkTimeout alone; the other queries leave the state as it is.
 */
#include "corvalis/quic/connection/idle_timeout_manager.h"

#include <cstdlib>

namespace corvalis::quic {

IdleTimeoutManager::IdleTimeoutManager(Duration localTimeout, Instant now)
    : lastActivity_(now), effectiveTimeout_(localTimeout), localTimeout_(localTimeout) {}

// Zero means that the peer sets no limit, so the local value applies alone.
void IdleTimeoutManager::setPeerTimeout(std::uint64_t milliseconds) {
    if (milliseconds == 0) {
        peerTimeout_.reset();
        effectiveTimeout_ = localTimeout_;
    } else {
        const Duration peer = std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
        peerTimeout_ = peer;
        // A zero local value means no local limit and must not win the minimum. With 30 s local
        // and 10 s from the peer the result is 10 s; with 0 local it is the peer's 10 s.
        effectiveTimeout_ = localTimeout_ == Duration::zero() ? peer : std::min(localTimeout_, peer);
    }
    // The interval derives from the effective time-out, so it has to follow the change: 10 s gives
    // a keep-alive after 5 s, well before expiry.
    if (keepAliveEnabled_) keepAliveInterval_ = effectiveTimeout_ / 2;
}

void IdleTimeoutManager::setKeepAlive(bool enabled) {
    keepAliveEnabled_ = enabled;
    if (enabled)
        keepAliveInterval_ = effectiveTimeout_ / 2;
    else
        keepAliveInterval_.reset();
}

void IdleTimeoutManager::recordActivity(Instant now) {
    // Activity after a time-out or close is ignored, so it cannot revive the connection.
    if (currentState_ == IdleTimeoutState::active) lastActivity_ = now;
}

// Once expired, the answer stays true on later calls, whatever instant is passed, until markClosed
// turns it to false.
bool IdleTimeoutManager::checkTimeout(Instant now) {
    if (currentState_ == IdleTimeoutState::timedOut) return true;
    if (currentState_ == IdleTimeoutState::closed) return false;
    if (effectiveTimeout_ > Duration::zero() && now >= lastActivity_ + effectiveTimeout_) {
        currentState_ = IdleTimeoutState::timedOut;
        return true;
    }
    return false;
}

std::optional<Duration> IdleTimeoutManager::timeUntilTimeout(Instant now) const {
    if (currentState_ != IdleTimeoutState::active || effectiveTimeout_ <= Duration::zero()) return std::nullopt;
    const Duration left = (lastActivity_ + effectiveTimeout_) - now;
    // An overdue deadline is reported as zero rather than as a negative wait.
    return left > Duration::zero() ? left : Duration::zero();
}

std::optional<Duration> IdleTimeoutManager::timeUntilKeepAlive(Instant now) const {
    if (currentState_ != IdleTimeoutState::active || !keepAliveInterval_) return std::nullopt;
    const Duration left = (lastActivity_ + *keepAliveInterval_) - now;
    return left > Duration::zero() ? left : Duration::zero();
}

bool IdleTimeoutManager::shouldSendKeepAlive(Instant now) const {
    return currentState_ == IdleTimeoutState::active && keepAliveInterval_ && now >= lastActivity_ + *keepAliveInterval_;
}

// Gives the earlier of expiry and keep-alive, or nothing when neither applies. It may lie in the
// past if the caller is late.
std::optional<Instant> IdleTimeoutManager::nextDeadline() const {
    if (currentState_ != IdleTimeoutState::active) return std::nullopt;
    std::optional<Instant> best;
    if (effectiveTimeout_ > Duration::zero()) best = lastActivity_ + effectiveTimeout_;
    if (keepAliveInterval_) {
        const Instant k = lastActivity_ + *keepAliveInterval_;
        if (!best || k < *best) best = k;
    }
    return best;
}

std::uint64_t IdleTimeoutManager::maxIdleTimeoutValue() const {
    // A negative value would turn into a huge unsigned number, so it ends the process instead. The
    // conversion below drops fractions of a millisecond.
    if (localTimeout_ < Duration::zero()) std::abort();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(localTimeout_).count());
}

}  // namespace corvalis::quic
