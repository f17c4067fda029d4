#pragma once
// Suspending a coroutine until protocol code has a result for it, and an
// asynchronous queue with one consumer. Results are always delivered by
// posting to the waiter's executor, never by resuming it inline.

#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace corvalis::quic {

/// The value of an operation that completes with nothing.
struct Unit {};

/// Completes one suspended operation, by posting. Copyable; call it once.
template <class T>
using Resumer = std::function<void(std::exception_ptr, T)>;

/// Suspends the calling coroutine; `registrar` receives the Resumer that completes it (it may
/// call it at once: completion is still posted).
template <class T, class Register>
auto suspendUntil(Register&& registrar) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        [registrar = std::forward<Register>(registrar)](auto handler) mutable {
            using Handler = decltype(handler);
            auto shared = std::make_shared<Handler>(std::move(handler));
            // Capturing only the pointer keeps the Resumer within std::function's inline storage.
            registrar(Resumer<T>([shared](std::exception_ptr error, T value) {
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, [shared, error, value = std::move(value)]() mutable {
                    (*shared)(error, std::move(value));
                });
            }));
        },
        asio::use_awaitable);
}

/// Elements for one consumer at a time. A producer that runs before the consumer asks keeps
/// the elements, up to `capacity` (the oldest are dropped beyond it); `finish` ends the queue.
template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(std::size_t capacity = static_cast<std::size_t>(-1)) : capacity_(capacity) {}

    void push(T value) {
        if (finished_) return;
        if (waiter_) {
            auto resume = std::move(*waiter_);
            waiter_.reset();
            resume(nullptr, std::optional<T>(std::move(value)));
            return;
        }
        if (pending_.size() >= capacity_) {
            pending_.pop_front();
            ++dropped_;
        }
        pending_.push_back(std::move(value));
    }

    /// Ends the queue; elements still buffered are delivered first unless `discardPending`.
    void finish(bool discardPending = false) {
        if (finished_) return;
        finished_ = true;
        if (discardPending) pending_.clear();
        if (waiter_) {
            auto resume = std::move(*waiter_);
            waiter_.reset();
            resume(nullptr, std::optional<T>());
        }
    }

    /// The next element, or nothing once the queue has ended.
    asio::awaitable<std::optional<T>> next() {
        if (!pending_.empty()) {
            T value = std::move(pending_.front());
            pending_.pop_front();
            co_return std::optional<T>(std::move(value));
        }
        if (finished_) co_return std::nullopt;
        co_return co_await suspendUntil<std::optional<T>>([this](Resumer<std::optional<T>> resume) {
            if (waiter_) {
                resume(std::make_exception_ptr(std::logic_error("AsyncQueue has a consumer already")), std::nullopt);
                return;
            }
            waiter_ = std::move(resume);
        });
    }

    [[nodiscard]] std::size_t size() const noexcept { return pending_.size(); }
    [[nodiscard]] bool isFinished() const noexcept { return finished_; }
    [[nodiscard]] std::size_t droppedCount() const noexcept { return dropped_; }

private:
    std::size_t capacity_;
    std::deque<T> pending_;
    std::optional<Resumer<std::optional<T>>> waiter_;
    bool finished_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace corvalis::quic
