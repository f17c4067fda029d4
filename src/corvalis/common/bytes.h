#pragma once
// Byte strings and non-owning views over them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

/// A read-only view of bytes owned elsewhere that compares by content.
/// Decoded frames hold views into the packet buffer they were read from;
/// frames built for sending hold views into the sender's buffers.
class ByteView {
public:
    constexpr ByteView() noexcept = default;
    constexpr ByteView(ByteSpan span) noexcept : span_(span) {}
    ByteView(const Bytes& bytes) noexcept : span_(bytes) {}
    template <std::size_t N>
    constexpr ByteView(const std::array<std::uint8_t, N>& bytes) noexcept : span_(bytes) {}
    constexpr ByteView(const std::uint8_t* data, std::size_t size) noexcept : span_(data, size) {}

    [[nodiscard]] constexpr const std::uint8_t* data() const noexcept { return span_.data(); }
    [[nodiscard]] constexpr std::size_t size() const noexcept { return span_.size(); }
    [[nodiscard]] constexpr bool empty() const noexcept { return span_.empty(); }
    [[nodiscard]] constexpr auto begin() const noexcept { return span_.begin(); }
    [[nodiscard]] constexpr auto end() const noexcept { return span_.end(); }
    [[nodiscard]] constexpr std::uint8_t operator[](std::size_t i) const noexcept { return span_[i]; }
    [[nodiscard]] constexpr ByteSpan span() const noexcept { return span_; }
    constexpr operator ByteSpan() const noexcept { return span_; }
    [[nodiscard]] Bytes toBytes() const { return Bytes(span_.begin(), span_.end()); }

    friend bool operator==(const ByteView& a, const ByteView& b) noexcept {
        return std::equal(a.span_.begin(), a.span_.end(), b.span_.begin(), b.span_.end());
    }

private:
    ByteSpan span_;
};

inline bool bytesEqual(ByteSpan a, ByteSpan b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

/// Each byte as two lower-case hexadecimal digits, no separator.
std::string hexString(ByteSpan bytes);

/// Parses hexadecimal text (upper or lower case; spaces and line breaks are
/// skipped). Returns an empty byte string for malformed text, so callers
/// that need to tell the difference check `isHexString` first.
Bytes bytesFromHex(std::string_view hex);
bool isHexString(std::string_view hex);

inline ByteSpan asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvalis
