#pragma once
// One value guarded by its own lock: read as a copy, replaced or changed in
// place while the lock is held.

#include <mutex>
#include <utility>

namespace corvalis::http3 {

template <class T>
class LockedBox {
public:
    explicit LockedBox(T value) : value_(std::move(value)) {}
    LockedBox(const LockedBox&) = delete;
    LockedBox& operator=(const LockedBox&) = delete;

    [[nodiscard]] T get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    void set(T value) {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = std::move(value);
    }
    /// Runs f on the value under the lock and returns its result.
    template <class F>
    auto withLock(F&& f) {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    auto withLock(F&& f) const {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<F>(f)(value_);
    }

private:
    T value_;
    mutable std::mutex lock_;
};

}  // namespace corvalis::http3
