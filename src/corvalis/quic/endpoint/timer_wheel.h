#pragma once
// A hashed timer wheel of connections: a ring of slots, each standing for
// one tick, holding the connections whose timer falls into it. No lap
// counts: a delay of a whole turn or more wraps around the ring. One thread
// owns a wheel.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "corvalis/common/clock.h"
#include "corvalis/quic/core/connection_id.h"

namespace corvalis::quic {

/// How the timer code reads a connection. The default asks the connection
/// itself; specialise it for a connection type that names things otherwise.
template <class Connection>
struct TimerConnectionTraits {
    /// The key of a connection: its current source connection ID.
    static ConnectionID key(const Connection& connection) { return connection.sourceConnectionID(); }
    /// The earliest of the connection's own timers (loss, probe, ACK, pacing).
    static std::optional<Instant> nextTimerDeadline(const Connection& connection, Instant now) {
        return connection.nextTimerDeadline(now);
    }
    static bool isHandshakeEstablished(const Connection& connection) { return connection.isEstablished(); }
};

/// Whole milliseconds of a duration, rounded toward zero.
constexpr std::int64_t wholeMilliseconds(Duration duration) noexcept { return duration.count() / 1'000'000; }

template <class Connection, class Traits = TimerConnectionTraits<Connection>>
class TimerWheel {
public:
    using Handle = std::shared_ptr<Connection>;

    /// Throws std::invalid_argument for fewer than one slot.
    TimerWheel(std::int64_t wheelSize, Duration tickDuration)
        : wheelSize_(checkedSize(wheelSize)), tickDuration_(tickDuration), slots_(static_cast<std::size_t>(wheelSize)) {}

    /// Files the connection into the slot its delay falls into (at least the
    /// next one). A timer of the same connection in that slot is replaced;
    /// its timers in other slots stay.
    void addTimer(const Handle& connection, Duration delay) {
        slots_[static_cast<std::size_t>(slotFor(delay))].insert_or_assign(Traits::key(*connection), connection);
    }

    /// The slot a timer with this delay goes into from the current tick.
    [[nodiscard]] std::int64_t slotFor(Duration delay) const noexcept {
        const std::int64_t tickMilliseconds = wholeMilliseconds(tickDuration_);
        std::int64_t ticks = tickMilliseconds <= 0 ? 1 : wholeMilliseconds(delay) / tickMilliseconds;
        if (ticks < 1) ticks = 1;
        // Both terms lie below wheelSize, so their sum fits an unsigned 64-bit number.
        const auto n = static_cast<std::uint64_t>(wheelSize_);
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(currentTick_) + static_cast<std::uint64_t>(ticks) % n) % n);
    }

    /// Empties the current slot, returns its connections and moves on one slot.
    std::vector<Handle> tick() {
        const std::int64_t index = currentTick_;
        currentTick_ = static_cast<std::int64_t>((static_cast<std::uint64_t>(index) + 1) % static_cast<std::uint64_t>(wheelSize_));
        auto& slot = slots_[static_cast<std::size_t>(index)];
        std::vector<Handle> due;
        due.reserve(slot.size());
        for (auto& entry : slot) due.push_back(std::move(entry.second));
        slot.clear();
        return due;
    }

    /// Removes the connection from every slot.
    void removeTimer(const Handle& connection) {
        const ConnectionID key = Traits::key(*connection);
        for (auto& slot : slots_) slot.erase(key);
    }

    [[nodiscard]] std::int64_t wheelSize() const noexcept { return wheelSize_; }
    [[nodiscard]] Duration tickDuration() const noexcept { return tickDuration_; }
    [[nodiscard]] std::int64_t currentTick() const noexcept { return currentTick_; }
    /// The connections waiting in one slot.
    [[nodiscard]] std::size_t slotCount(std::int64_t slot) const { return slots_.at(static_cast<std::size_t>(slot)).size(); }

private:
    static std::int64_t checkedSize(std::int64_t wheelSize) {
        if (wheelSize < 1) throw std::invalid_argument("A timer wheel needs at least one slot");
        return wheelSize;
    }

    std::int64_t wheelSize_;
    Duration tickDuration_;
    std::vector<std::unordered_map<ConnectionID, Handle>> slots_;
    std::int64_t currentTick_ = 0;
};

}  // namespace corvalis::quic
