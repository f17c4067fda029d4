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
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvalis::quic {

/// The value of an operation that completes with nothing.
struct Unit {};

namespace async_detail {

/// Memory blocks of posted completions that went back, kept per thread for the next ones.
/// Plain data, so that it stays usable while a thread ends (a completion destroyed after the
/// cache was emptied goes straight back to the heap).
struct CompletionBlocks {
    static constexpr std::size_t blockSize = 256;
    static constexpr std::size_t capacity = 32;
    void* blocks[capacity];
    std::size_t count;
    bool closed;
};

inline thread_local CompletionBlocks completionBlocks{};

inline CompletionBlocks& completionBlockCache() noexcept {
    struct Releaser {
        ~Releaser() {
            CompletionBlocks& c = completionBlocks;
            while (c.count > 0) ::operator delete(c.blocks[--c.count]);
            c.closed = true;
        }
    };
    thread_local Releaser releaser;
    (void)releaser;
    return completionBlocks;
}

}  // namespace async_detail

/// Allocates the operations that post completions from a small per-thread cache of blocks, so
/// that resuming a waiter costs no heap allocation once the cache is warm, on whatever thread
/// the resuming code runs.
template <class T>
class CompletionAllocator {
public:
    using value_type = T;
    CompletionAllocator() noexcept = default;
    template <class U>
    CompletionAllocator(const CompletionAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (!fitsBlock(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        async_detail::CompletionBlocks& cache = async_detail::completionBlockCache();
        if (cache.count > 0) return static_cast<T*>(cache.blocks[--cache.count]);
        return static_cast<T*>(::operator new(async_detail::CompletionBlocks::blockSize));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (fitsBlock(n)) {
            async_detail::CompletionBlocks& cache = async_detail::completionBlockCache();
            if (!cache.closed && cache.count < async_detail::CompletionBlocks::capacity) {
                cache.blocks[cache.count++] = p;
                return;
            }
        }
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const CompletionAllocator<U>&) const noexcept {
        return true;
    }

private:
    static bool fitsBlock(std::size_t n) noexcept {
        return alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && n <= async_detail::CompletionBlocks::blockSize / sizeof(T);
    }
};

/// Posts `function` to `executor`. On an io_context executor the operation's memory comes from
/// CompletionAllocator.
template <class Executor, class Function>
void postCompletion(const Executor& executor, Function&& function) {
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
        if (const auto* loop = executor.template target<asio::io_context::executor_type>()) {
            asio::post(*loop, asio::bind_allocator(CompletionAllocator<void>(), std::forward<Function>(function)));
            return;
        }
    }
    asio::post(executor, std::forward<Function>(function));
}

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
                postCompletion(asio::get_associated_executor(*shared), [shared, error, value = std::move(value)]() mutable {
                    (*shared)(error, std::move(value));
                });
            }));
        },
        asio::use_awaitable);
}

/// One suspended coroutine, kept in place: the completion handler that suspendInWaiter hands
/// out is stored in the Waiter itself (no heap), and resume() completes it by posting. The
/// coroutine sees the error given to resume() thrown, or carries on.
class Waiter {
public:
    using Handler = asio::async_result<std::decay_t<decltype(asio::use_awaitable)>, void(std::exception_ptr)>::handler_type;

    Waiter() = default;
    Waiter(Waiter&& other) noexcept { *this = std::move(other); }
    Waiter& operator=(Waiter&& other) noexcept {
        if (this != &other) {
            handler_.reset();
            if (other.handler_) {
                handler_.emplace(std::move(*other.handler_));
                other.handler_.reset();
            }
        }
        return *this;
    }

    [[nodiscard]] bool isWaiting() const noexcept { return handler_.has_value(); }
    /// Keeps the handler of a suspended coroutine; the Waiter must not hold one already.
    void hold(Handler handler) { handler_.emplace(std::move(handler)); }

    /// Completes the waiting coroutine (if one waits), by posting.
    void resume(std::exception_ptr error = nullptr) {
        if (!handler_) return;
        Handler handler = std::move(*handler_);
        handler_.reset();
        const auto executor = asio::get_associated_executor(handler);
        postCompletion(executor, [handler = std::move(handler), error]() mutable { handler(error); });
    }

private:
    std::optional<Handler> handler_;
};

/// Suspends the calling coroutine; `registrar` receives its handler at once, to keep in a Waiter.
template <class Register>
asio::awaitable<void> suspendInWaiter(Register&& registrar) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [registrar = std::forward<Register>(registrar)](Waiter::Handler handler) mutable {
            registrar(std::move(handler));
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
    /// Whether a consumer waits for the next element.
    [[nodiscard]] bool hasWaiter() const noexcept { return waiter_.has_value(); }
    [[nodiscard]] bool isFinished() const noexcept { return finished_; }
    [[nodiscard]] std::size_t droppedCount() const noexcept { return dropped_; }
    /// Takes the buffered elements for which `predicate` holds out of the queue, in order.
    template <class Predicate>
    std::vector<T> extractIf(Predicate predicate) {
        std::vector<T> taken;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (predicate(std::as_const(*it))) {
                taken.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

private:
    std::size_t capacity_;
    std::deque<T> pending_;
    std::optional<Resumer<std::optional<T>>> waiter_;
    bool finished_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace corvalis::quic
