/*
 * Hands out a byte buffer from the front by moving a start offset instead of erasing, and lets go
 * of the storage once the last byte is taken.
 */
#include "corvalis/webtransport/initial_data_buffer.h"

#include <algorithm>

namespace corvalis::webtransport {

std::optional<Bytes> InitialDataBuffer::drain() {
    if (start_ == data_.size()) return std::nullopt;
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(start_), data_.end());
    data_.clear();
    data_.shrink_to_fit();
    start_ = 0;
    return out;
}

std::optional<Bytes> InitialDataBuffer::drain(std::size_t maxBytes) {
    if (start_ == data_.size()) return std::nullopt;
    // With 10 bytes stored, start_ at 4 and maxBytes 8, n is 6.
    const std::size_t n = std::min(maxBytes, data_.size() - start_);
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(start_),
              data_.begin() + static_cast<std::ptrdiff_t>(start_ + n));
    start_ += n;
    if (start_ == data_.size()) {
        data_.clear();
        data_.shrink_to_fit();
        start_ = 0;
    }
    return out;
}

std::size_t InitialDataBuffer::size() const {
    return data_.size() - start_;
}

}  // namespace corvalis::webtransport
