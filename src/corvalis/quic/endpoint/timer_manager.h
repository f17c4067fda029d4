#pragma once
// The endpoint's timing record of its connections: for each, the time of
// its last activity and whether it is closed. It answers the next instant at
// which any connection needs attention and, for a given instant, which timer
// events are due. It only reports; what an event leads to is the endpoint's
// business. One thread (the endpoint's) owns a manager.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corvalis/common/clock.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/endpoint/timer_wheel.h"

namespace corvalis::quic {

/// t + d, held at the representable range instead of overflowing.
constexpr Instant saturatingAdd(Instant t, Duration d) noexcept {
    Duration::rep sum = 0;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
        return d.count() > 0 ? Instant::max() : Instant::min();
    }
    return Instant(Duration(sum));
}

template <class Connection>
struct TimerEvent {
    enum class Kind : std::uint8_t { sendAck, probe, idleTimeout, lossDetection };
    Kind kind;
    std::shared_ptr<Connection> connection;
};

template <class Connection, class Traits = TimerConnectionTraits<Connection>>
class TimerManager {
public:
    using Handle = std::shared_ptr<Connection>;
    using Event = TimerEvent<Connection>;

    explicit TimerManager(Duration idleTimeout, const Clock& clock = SystemClock::instance())
        : idleTimeout_(idleTimeout), clock_(clock) {}

    /// Records the connection as active now and open, under its current
    /// source connection ID; replaces an entry with that key (a closed one opens again).
    void register_(const Handle& connection) {
        connections_.insert_or_assign(Traits::key(*connection), Entry{connection, clock_.now(), false});
    }

    /// Forgets the connection (its entry and the reference to it).
    void unregister(const Connection& connection) { connections_.erase(Traits::key(connection)); }

    /// A closed entry yields no deadline and no event.
    void markClosed(const Connection& connection) {
        if (auto it = connections_.find(Traits::key(connection)); it != connections_.end()) it->second.isClosed = true;
    }

    /// The connection was active now (a closed entry stays closed).
    void recordActivity(const Connection& connection) {
        if (auto it = connections_.find(Traits::key(connection)); it != connections_.end()) {
            it->second.lastActivity = clock_.now();
        }
    }

    /// The earliest of every open connection's own timer deadline and idle
    /// deadline (none while the idle timeout is off); nothing when no connection is open.
    [[nodiscard]] std::optional<Instant> nextDeadline() const {
        const Instant now = clock_.now();
        std::optional<Instant> earliest;
        for (const auto& [key, entry] : connections_) {
            if (entry.isClosed) continue;
            if (auto own = Traits::nextTimerDeadline(*entry.connection, now); own && (!earliest || *own < *earliest)) {
                earliest = own;
            }
            if (!idleTimeoutEnabled()) continue;
            const Instant idle = idleDeadline(entry);
            if (!earliest || idle < *earliest) earliest = idle;
        }
        return earliest;
    }

    /// At most one event per open connection: idleTimeout when its idle
    /// deadline is at or before now (the entry is closed from then on; never
    /// while the idle timeout is off);
    /// otherwise, when its own deadline is at or before now, lossDetection
    /// once the handshake is established and probe before.
    std::vector<Event> processTimers(Instant now) {
        std::vector<Event> events;
        for (auto& [key, entry] : connections_) {
            if (entry.isClosed) continue;
            if (idleTimeoutEnabled() && idleDeadline(entry) <= now) {
                events.push_back(Event{Event::Kind::idleTimeout, entry.connection});
                entry.isClosed = true;
                continue;
            }
            if (auto own = Traits::nextTimerDeadline(*entry.connection, now); own && *own <= now) {
                const bool established = Traits::isHandshakeEstablished(*entry.connection);
                events.push_back(Event{established ? Event::Kind::lossDetection : Event::Kind::probe, entry.connection});
            }
        }
        return events;
    }

    /// Entries, closed ones included.
    [[nodiscard]] std::int64_t connectionCount() const noexcept { return static_cast<std::int64_t>(connections_.size()); }
    [[nodiscard]] std::int64_t activeConnectionCount() const noexcept {
        std::int64_t count = 0;
        for (const auto& [key, entry] : connections_) count += entry.isClosed ? 0 : 1;
        return count;
    }
    [[nodiscard]] Duration idleTimeout() const noexcept { return idleTimeout_; }
    /// An idle timeout of zero turns it off, as a max_idle_timeout of 0 does on the wire (RFC 9000
    /// section 10.1). The connections' own idle timers still apply the peer's value.
    [[nodiscard]] bool idleTimeoutEnabled() const noexcept { return idleTimeout_ != Duration::zero(); }
    [[nodiscard]] const Clock& clock() const noexcept { return clock_; }

private:
    struct Entry {
        Handle connection;
        Instant lastActivity;
        bool isClosed = false;
    };

    [[nodiscard]] Instant idleDeadline(const Entry& entry) const noexcept {
        return saturatingAdd(entry.lastActivity, idleTimeout_);
    }

    std::unordered_map<ConnectionID, Entry> connections_;
    Duration idleTimeout_;
    const Clock& clock_;
};

}  // namespace corvalis::quic
