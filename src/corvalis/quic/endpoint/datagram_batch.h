#pragma once
// The datagrams one round of sending produces, in order, over buffers reused from round to round.

#include <cstddef>
#include <vector>

#include "corvalis/common/bytes.h"

namespace corvalis::quic {

/// Datagrams to send, in order. Buffers are reused from call to call.
class DatagramBatch {
public:
    Bytes& add() {
        if (count_ == buffers_.size()) buffers_.emplace_back();
        Bytes& b = buffers_[count_++];
        b.clear();
        return b;
    }
    void dropLast() noexcept {
        if (count_ > 0) --count_;
    }
    void clear() noexcept { count_ = 0; }
    /// The last datagram added (there must be one).
    [[nodiscard]] Bytes& back() noexcept { return buffers_[count_ - 1]; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] const Bytes& operator[](std::size_t i) const noexcept { return buffers_[i]; }
    [[nodiscard]] Bytes& operator[](std::size_t i) noexcept { return buffers_[i]; }
    [[nodiscard]] std::vector<Bytes> toVector() const { return {buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(count_)}; }

private:
    std::vector<Bytes> buffers_;
    std::size_t count_ = 0;
};

}  // namespace corvalis::quic
