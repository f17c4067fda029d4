#pragma once
// A queue for one consumer whose producers wait for room: a full queue
// holds its producers back instead of dropping or growing. Waiters are
// resumed by posting, never inline.

#include <asio.hpp>
#include <cstddef>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

#include "corvalis/quic/endpoint/async_support.h"

namespace corvalis::webtransport {

template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    /// Queues the value once there is room; false (value not queued) when the queue has ended.
    /// A waiting producer's value is taken over by the queue, so no waiter touches the queue
    /// after it is resumed (the queue may be gone by then).
    asio::awaitable<bool> push(T value) {
        if (finished_) co_return false;
        if (tryPush(std::move(value))) co_return true;
        co_return co_await quic::suspendUntil<bool>([this, &value](quic::Resumer<bool> resume) {
            producers_.emplace_back(std::move(value), std::move(resume));
        });
    }

    /// Queues the value if there is room now.
    bool tryPush(T&& value) {
        if (finished_) return false;
        if (consumer_) {
            auto resume = std::move(*consumer_);
            consumer_.reset();
            resume(nullptr, std::optional<T>(std::move(value)));
            return true;
        }
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        return true;
    }

    /// The next value, or nothing once the queue has ended.
    asio::awaitable<std::optional<T>> next() {
        if (!items_.empty()) {
            T value = std::move(items_.front());
            items_.pop_front();
            admitProducer();
            co_return std::optional<T>(std::move(value));
        }
        if (finished_) co_return std::nullopt;
        co_return co_await quic::suspendUntil<std::optional<T>>([this](quic::Resumer<std::optional<T>> resume) {
            if (consumer_) {
                resume(std::make_exception_ptr(std::logic_error("BoundedQueue has a consumer already")), std::nullopt);
                return;
            }
            consumer_ = std::move(resume);
        });
    }

    /// Ends the queue and lets go of what it holds: queued values are dropped, waiting producers
    /// get false (their values are dropped too), and the consumer gets nothing.
    void finish() {
        if (finished_) return;
        finished_ = true;
        // Dropped once the queue is settled: letting go of a value may run code that uses it.
        auto items = std::move(items_);
        items_.clear();
        if (consumer_) {
            auto resume = std::move(*consumer_);
            consumer_.reset();
            resume(nullptr, std::nullopt);
        }
        auto producers = std::move(producers_);
        producers_.clear();
        for (auto& p : producers) p.second(nullptr, false);
    }

    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t waitingProducers() const noexcept { return producers_.size(); }
    [[nodiscard]] bool isFinished() const noexcept { return finished_; }

  private:
    void admitProducer() {
        if (producers_.empty() || finished_) return;
        auto producer = std::move(producers_.front());
        producers_.pop_front();
        items_.push_back(std::move(producer.first));
        producer.second(nullptr, true);
    }

    std::size_t capacity_;
    // Lists: a queue that stays empty (as most do) costs no allocation, where a deque takes two
    // on construction.
    std::list<T> items_;
    std::optional<quic::Resumer<std::optional<T>>> consumer_;
    std::list<std::pair<T, quic::Resumer<bool>>> producers_;
    bool finished_ = false;
};

}  // namespace corvalis::webtransport
