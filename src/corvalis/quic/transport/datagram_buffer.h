#pragma once
// The payload of one received datagram. A large datagram keeps the buffer
// the kernel wrote it into (allocated at the full receive size, shrunk in
// place to the datagram's length once that is known); a datagram of a usual
// size is copied into a buffer of its own size.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "corvalis/common/bytes.h"

namespace corvalis::quic {

class DatagramBuffer {
public:
    DatagramBuffer() noexcept = default;

    /// An uninitialised buffer of `capacity` bytes (at least 1).
    static DatagramBuffer allocate(std::size_t capacity) {
        DatagramBuffer buffer;
        const std::size_t bytes = capacity == 0 ? 1 : capacity;
        buffer.data_.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
        if (!buffer.data_) throw std::bad_alloc();
        buffer.size_ = bytes;
        return buffer;
    }

    /// A buffer holding a copy of the bytes.
    static DatagramBuffer copyOf(ByteSpan bytes) {
        DatagramBuffer buffer = allocate(bytes.size());
        if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
        buffer.size_ = bytes.size();
        return buffer;
    }

    /// Keeps the first `size` bytes and gives the rest back to the allocator
    /// (in place where the allocator can).
    void shrinkTo(std::size_t size) noexcept {
        if (size >= size_) return;
        if (void* smaller = std::realloc(data_.get(), size == 0 ? 1 : size)) {
            (void)data_.release();
            data_.reset(static_cast<std::uint8_t*>(smaller));
        }
        size_ = size;
    }

    [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] bool isAllocated() const noexcept { return data_ != nullptr; }
    [[nodiscard]] ByteSpan span() const noexcept { return {data_.get(), size_}; }
    [[nodiscard]] MutableByteSpan mutableSpan() noexcept { return {data_.get(), size_}; }
    operator ByteSpan() const noexcept { return span(); }
    /// A copy of the bytes.
    [[nodiscard]] Bytes toBytes() const { return Bytes(data_.get(), data_.get() + size_); }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
};

}  // namespace corvalis::quic
