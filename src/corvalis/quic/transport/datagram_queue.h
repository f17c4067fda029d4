#pragma once
// A queue of received datagrams for one consumer on the event loop. It keeps
// at most `capacity` waiting elements: beyond that the oldest waiting one is
// dropped, so a producer never blocks. `finish` ends it; the consumer gets
// what still waits, then the end. A waiting consumer is resumed by posting,
// never inline.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace corvalis::quic {

template <class T>
class DatagramQueue {
public:
    explicit DatagramQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    DatagramQueue(const DatagramQueue&) = delete;
    DatagramQueue& operator=(const DatagramQueue&) = delete;

    /// Adds an element (dropped after finish()).
    void push(T value) {
        if (finished_) {
            ++dropped_;
            return;
        }
        if (items_.size() >= capacity_) {
            items_.pop_front();
            ++dropped_;
        }
        items_.push_back(std::move(value));
        wakeConsumer();
    }

    /// Ends the queue; what waits is still delivered.
    void finish() {
        if (finished_) return;
        finished_ = true;
        wakeConsumer();
    }

    /// The oldest waiting element, if any, without waiting.
    std::optional<T> tryPop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        return value;
    }

    /// The next element, waiting for one; nothing once the queue has ended and is empty.
    asio::awaitable<std::optional<T>> next() {
        for (;;) {
            if (auto value = tryPop()) co_return value;
            if (finished_) co_return std::nullopt;
            co_await waitForElement();
        }
    }

    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool isFinished() const noexcept { return finished_; }
    /// Elements dropped because the queue was full or finished.
    [[nodiscard]] std::uint64_t droppedCount() const noexcept { return dropped_; }

private:
    auto waitForElement() {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                if (waiter_) throw std::logic_error("DatagramQueue has a consumer already");
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto executor = asio::get_associated_executor(*shared);
                waiter_ = [shared, executor]() { asio::post(executor, [shared]() { (*shared)(); }); };
            },
            asio::use_awaitable);
    }

    void wakeConsumer() {
        if (!waiter_) return;
        auto wake = std::move(waiter_);
        waiter_ = nullptr;
        wake();
    }

    std::size_t capacity_;
    std::deque<T> items_;
    std::function<void()> waiter_;
    bool finished_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace corvalis::quic
