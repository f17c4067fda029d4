/*
 * Keeps elements in a fixed inline array until more than N slots are asked for, then in a
 * std::vector that takes over all of them. Whether heap_ is empty decides which storage data()
 * returns, and iterators and element access go through data(). size_ alone counts the live
 * elements, since heap_ may hold extra slots past them. Growth runs through ensureSlots() and
 * moveToHeap(), and can invalidate pointers and iterators.
 */
#pragma once
// A vector of trivially copyable values that keeps its first N elements
// inline, so that short lists cost no heap allocation.

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

namespace corvalis {

template <class T, std::size_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T>, "InlineVector holds trivially copyable values");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVector() noexcept = default;
    InlineVector(std::initializer_list<T> init) {
        for (const T& v : init) push_back(v);
    }
    InlineVector(const InlineVector& other) { *this = other; }
    // Clearing first keeps any heap storage and leaves moveToHeap() no old elements to copy. The
    // kind of storage is not copied: a short list whose source is on the heap lands inline if this
    // one is still inline.
    InlineVector& operator=(const InlineVector& other) {
        if (this == &other) return *this;
        clear();
        ensureSlots(other.size_);
        std::copy(other.begin(), other.end(), data());
        size_ = other.size_;
        return *this;
    }
    InlineVector(InlineVector&& other) noexcept { *this = std::move(other); }
    InlineVector& operator=(InlineVector&& other) noexcept {
        if (this == &other) return *this;
        if (other.onHeap()) {
            heap_ = std::move(other.heap_);
        } else {
            // heap_ must end up empty here, or data() would go on returning the old heap elements
            // instead of the inline copy.
            heap_.clear();
            heap_.shrink_to_fit();
            std::copy(other.inline_.begin(), other.inline_.begin() + other.size_, inline_.begin());
        }
        size_ = other.size_;
        other.size_ = 0;
        // An empty heap_ puts the source back on its inline array, so it can be reused as an empty
        // list.
        other.heap_.clear();
        return *this;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] T* data() noexcept { return onHeap() ? heap_.data() : inline_.data(); }
    [[nodiscard]] const T* data() const noexcept { return onHeap() ? heap_.data() : inline_.data(); }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    T& front() noexcept { return data()[0]; }
    const T& front() const noexcept { return data()[0]; }
    // Needs at least one element: at size 0 the index wraps around.
    T& back() noexcept { return data()[size_ - 1]; }
    const T& back() const noexcept { return data()[size_ - 1]; }

    /// Drops the elements; heap storage, if any, is kept for reuse.
    void clear() noexcept { size_ = 0; }

    void reserve(std::size_t n) {
        if (n > N) moveToHeap(n);
    }

    void push_back(const T& v) {
        ensureSlots(size_ + 1);
        data()[size_++] = v;
    }

    friend bool operator==(const InlineVector& a, const InlineVector& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // Elements live on the heap once heap_ holds storage for them.
    [[nodiscard]] bool onHeap() const noexcept { return !heap_.empty(); }
    void ensureSlots(std::size_t n) {
        if (!onHeap() && n <= N) return;
        if (!onHeap()) moveToHeap(std::max<std::size_t>(2 * N, n));
        // For N = 4, the fifth push_back asks for 5 slots: moveToHeap(8) reserves 8 and copies 4,
        // then this resize makes index 4 a real element to assign to.
        if (heap_.size() < n) heap_.resize(n);
    }
    void moveToHeap(std::size_t capacity) {
        if (onHeap()) {
            heap_.reserve(capacity);
            return;
        }
        std::vector<T> h;
        h.reserve(std::max(capacity, size_));
        h.assign(inline_.begin(), inline_.begin() + size_);
        if (h.empty()) h.resize(1);  // marks the heap as in use
        heap_ = std::move(h);
    }

    std::array<T, N> inline_{};
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

}  // namespace corvalis
