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
#include "corvalis/common/corvalis_logging.h"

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
    EventLoopThread() : work_(asio::make_work_guard(io_)), thread_([this] { run(); }) {}
    /// Ends the loop and joins its thread; coroutines still suspended there are destroyed.
    ~EventLoopThread() { stop(); }
    /// Ends the loop and joins its thread, from another thread: the handler under way
    /// finishes, and nothing runs on the loop after it (a timer still waiting never fires;
    /// work queued or spawned later stays queued). What is suspended there stays as it is
    /// until the object is destroyed.
    void stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

    /// Runs `operation()` on the loop and waits at most `deadline` for its result (or its
    /// exception). On time-out the operation goes on on the loop; callers that must not leave
    /// it running pass a deadline to the operation itself as well.
    template <class T>
    T call(std::function<asio::awaitable<T>()> operation, Duration deadline) {
        std::future<T> future = spawn<T>(std::move(operation));
        if (future.wait_for(deadline) != std::future_status::ready) throw BlockingCallError::timedOut();
        return future.get();
    }

    /// Starts `operation()` on the loop; its result (or exception) arrives in the future.
    /// calledOnLoopThread on the loop's own thread (waiting there would never end).
    template <class T>
    std::future<T> spawn(std::function<asio::awaitable<T>()> operation) {
        if (thread_.get_id() == std::this_thread::get_id()) throw BlockingCallError::calledOnLoopThread();
        // The result is handed over on the loop's thread itself (asio::use_future would post
        // it to the system executor's thread pool: a pool of threads, and a hop more per call).
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        // A coroutine lambda's captures live in the lambda, not in its frame: the lambda is
        // kept, at one address, until the coroutine has finished.
        auto kept = std::make_shared<std::function<asio::awaitable<T>()>>(std::move(operation));
        asio::co_spawn(io_, (*kept)(), [promise, kept](std::exception_ptr error, T value) {
            // The caller may read the log as soon as it has the result.
            CorvalisLogging::writeHeldRecords();
            if (error) {
                promise->set_exception(error);
            } else {
                promise->set_value(std::move(value));
            }
        });
        return future;
    }

private:
    void run() {
        CorvalisLogging::holdRecordsOnThisThread();
        struct WriteHeldAtEnd {
            ~WriteHeldAtEnd() { CorvalisLogging::writeHeldRecords(); }
        } atEnd;
        // One handler at a time, the log lines it made written after it: the lines of one turn
        // reach the file in one write, and none waits while the loop sleeps.
        while (io_.run_one() != 0) CorvalisLogging::writeHeldRecords();
    }

    // Run by one thread only: handlers it posts to itself go on its own queue, with no lock
    // taken and no wake-up of the reactor, which it would otherwise pay on every post.
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace corvalis::quic
