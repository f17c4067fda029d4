#pragma once
// Sleeping on the event loop until a timer manager's next deadline.

#include <asio.hpp>
#include <chrono>
#include <vector>

#include "corvalis/quic/endpoint/timer_manager.h"

namespace corvalis::quic {

/// Waits for the manager's next deadline and returns the events due then.
/// With no deadline it sleeps one second and returns none; a deadline
/// already passed is processed at once; an interrupted sleep still processes
/// the timers at the time it ended.
template <class Connection, class Traits>
asio::awaitable<std::vector<TimerEvent<Connection>>> waitForNextTimer(TimerManager<Connection, Traits>& manager) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    asio::error_code error;
    const std::optional<Instant> deadline = manager.nextDeadline();
    if (!deadline) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        co_return std::vector<TimerEvent<Connection>>{};
    }
    const Instant now = manager.clock().now();
    if (*deadline <= now) co_return manager.processTimers(now);
    const Duration wait = std::chrono::duration_cast<Duration>(*deadline - now);
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        wait, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24 * 365))));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return manager.processTimers(manager.clock().now());
}

}  // namespace corvalis::quic
