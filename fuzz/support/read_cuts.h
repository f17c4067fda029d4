// Cuts a buffer into consecutive reads of pseudo-random lengths, so that an
// incremental reader can be fed the same bytes that are decoded whole. The
// lengths come from a seed (a fuzz input byte) through a linear congruential
// step: the same seed gives the same cuts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvalis::fuzzing {

class ReadCuts {
public:
    /// Reads of 1 to lengthMask + 1 bytes; lengthMask is one less than a power of two.
    ReadCuts(std::span<const std::uint8_t> wire, std::uint8_t seed, std::uint32_t lengthMask)
        : wire_(wire), state_(seed | 1u), mask_(lengthMask) {}

    [[nodiscard]] bool done() const { return at_ >= wire_.size(); }

    /// The next read; call only while !done().
    std::span<const std::uint8_t> next() {
        const std::size_t n = std::min<std::size_t>(1 + (state_ & mask_), wire_.size() - at_);
        state_ = state_ * 1103515245u + 12345u;
        const auto part = wire_.subspan(at_, n);
        at_ += n;
        return part;
    }

private:
    std::span<const std::uint8_t> wire_;
    std::uint32_t state_;
    std::uint32_t mask_;
    std::size_t at_ = 0;
};

}  // namespace corvalis::fuzzing
