#pragma once
// The blocking facade for code on other threads (the sync engine, the
// desktop model): one Asio event loop on a thread of its own, and calls that
// run a coroutine there and wait for its result with a deadline.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvalis/common/clock.h"

namespace corvalis::quic {

class BlockingCallError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { timedOut, calledOnLoopThread };
    static BlockingCallError timedOut() { return {Kind::timedOut, "Operation timed out"}; }
    static BlockingCallError calledOnLoopThread() {
        return {Kind::calledOnLoopThread, "A blocking call on the event loop's own thread would never finish"};
    }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    BlockingCallError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class EventLoopThread {
public:
    EventLoopThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    /// Ends the loop and joins its thread; coroutines still suspended there are destroyed.
    ~EventLoopThread() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

    /// Runs `operation()` on the loop and waits at most `deadline` for its result (or its
    /// exception). On time-out the operation goes on on the loop; callers that must not leave
    /// it running pass a deadline to the operation itself as well.
    template <class T>
    T call(std::function<asio::awaitable<T>()> operation, Duration deadline) {
        if (thread_.get_id() == std::this_thread::get_id()) throw BlockingCallError::calledOnLoopThread();
        auto future = asio::co_spawn(io_, std::move(operation)(), asio::use_future);
        if (future.wait_for(deadline) != std::future_status::ready) throw BlockingCallError::timedOut();
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace corvalis::quic
