#pragma once
// QUIC variable-length integers (RFC 9000 section 16).

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"

namespace corvalis {

/// An integer below 2^62 with its 1-, 2-, 4- or 8-byte wire form.
class Varint {
public:
    enum class DecodeError : std::uint8_t { insufficientData, invalidFormat };

    static constexpr std::uint64_t maxValue = 0x3FFFFFFFFFFFFFFFull;

    constexpr Varint() noexcept = default;
    /// Throws std::out_of_range for a value above maxValue (a caller bug:
    /// bound values before building a Varint).
    template <std::integral I>
    constexpr explicit Varint(I value) : value_(checked(value)) {}

    [[nodiscard]] constexpr std::uint64_t value() const noexcept { return value_; }

    /// Shortest wire length for a value: 1, 2, 4 or 8 (8 also above maxValue).
    [[nodiscard]] static constexpr std::size_t encodedLength(std::uint64_t value) noexcept {
        if (value < 64) return 1;
        if (value < 16384) return 2;
        if (value < 1073741824) return 4;
        return 8;
    }
    [[nodiscard]] constexpr std::size_t encodedLength() const noexcept { return encodedLength(value_); }

    /// Appends the shortest form: made on the stack and appended byte by byte, which within
    /// the buffer's capacity stays inline (a packet's buffer is reserved ahead), where growing
    /// the size first would zero-fill out of line.
    void encode(Bytes& out) const {
        std::uint8_t wire[8];
        const std::size_t length = encodeInto(wire);
        for (std::size_t i = 0; i < length; ++i) {
            out.push_back(wire[i]);
        }
    }
    [[nodiscard]] Bytes encode() const;
    /// Writes the shortest form at the start of out, which must hold
    /// encodedLength() bytes; returns the bytes written.
    constexpr std::size_t encodeInto(MutableByteSpan out) const noexcept {
        const std::size_t length = encodedLength();
        std::uint64_t v = value_;
        for (std::size_t i = length; i-- > 0;) {
            out[i] = static_cast<std::uint8_t>(v & 0xFF);
            v >>= 8;
        }
        constexpr std::uint8_t lengthBits[9] = {0, 0, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
        out[0] |= lengthBits[length];
        return length;
    }

    /// Decodes the variable-length integer at the start of data; gives the
    /// value and the number of bytes it took (any length form is accepted).
    static Result<std::pair<Varint, std::size_t>, DecodeError> decode(ByteSpan data) noexcept;
    /// The length the first byte announces, or nothing for empty input.
    static std::optional<std::size_t> peekEncodedLength(ByteSpan data) noexcept;

    [[nodiscard]] std::string description() const;

    friend constexpr bool operator==(Varint, Varint) noexcept = default;
    friend constexpr auto operator<=>(Varint, Varint) noexcept = default;

private:
    template <std::integral I>
    static constexpr std::uint64_t checked(I value) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) throw std::out_of_range("Varint value is negative");
        }
        if (static_cast<std::uint64_t>(value) > maxValue)
            throw std::out_of_range("Varint value exceeds 2^62 - 1");
        return static_cast<std::uint64_t>(value);
    }

    std::uint64_t value_ = 0;
};

inline std::string_view toString(Varint::DecodeError e) noexcept {
    return e == Varint::DecodeError::insufficientData ? "insufficientData" : "invalidFormat";
}

}  // namespace corvalis

template <>
struct std::hash<corvalis::Varint> {
    std::size_t operator()(corvalis::Varint v) const noexcept { return std::hash<std::uint64_t>{}(v.value()); }
};
