#pragma once
// Big-endian cursor reader over a byte string.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/common/varint.h"

namespace corvalis {

/// Reads from a byte string without copying: byte strings it hands out are
/// views into the same storage. A read that yields nothing or fails leaves
/// the cursor where it was.
class DataReader {
public:
    struct VarintPeek {
        std::uint64_t value;
        std::size_t length;
    };

    constexpr explicit DataReader(ByteSpan data) noexcept : data_(data) {}

    [[nodiscard]] constexpr ByteSpan data() const noexcept { return data_; }
    /// Bytes consumed so far (the index of the next byte).
    [[nodiscard]] constexpr std::size_t position() const noexcept { return position_; }
    [[nodiscard]] constexpr std::size_t currentPosition() const noexcept { return position_; }
    /// Moves the cursor; a position past the end is clamped to the end.
    constexpr void setPosition(std::size_t position) noexcept {
        position_ = position < data_.size() ? position : data_.size();
    }
    [[nodiscard]] constexpr std::size_t remainingCount() const noexcept { return data_.size() - position_; }
    [[nodiscard]] constexpr bool hasRemaining() const noexcept { return position_ < data_.size(); }
    [[nodiscard]] constexpr ByteSpan remainingData() const noexcept { return data_.subspan(position_); }

    std::optional<std::uint8_t> readByte() noexcept {
        if (!hasRemaining()) return std::nullopt;
        return data_[position_++];
    }
    std::optional<std::uint8_t> readUInt8() noexcept { return readByte(); }
    std::optional<std::uint16_t> readUInt16() noexcept {
        auto v = readBigEndian(2);
        if (!v) return std::nullopt;
        return static_cast<std::uint16_t>(*v);
    }
    std::optional<std::uint32_t> readUInt32() noexcept {
        auto v = readBigEndian(4);
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    }
    std::optional<std::uint64_t> readUInt64() noexcept { return readBigEndian(8); }

    /// The next n bytes, or nothing when fewer remain.
    std::optional<ByteSpan> readBytes(std::size_t n) noexcept {
        if (remainingCount() < n) return std::nullopt;
        ByteSpan out = data_.subspan(position_, n);
        position_ += n;
        return out;
    }
    ByteSpan readRemainingBytes() noexcept {
        ByteSpan out = data_.subspan(position_);
        position_ = data_.size();
        return out;
    }
    [[nodiscard]] std::optional<std::uint8_t> peekByte() const noexcept {
        if (!hasRemaining()) return std::nullopt;
        return data_[position_];
    }
    [[nodiscard]] std::optional<ByteSpan> peekBytes(std::size_t n) const noexcept {
        if (remainingCount() < n) return std::nullopt;
        return data_.subspan(position_, n);
    }
    /// Skips n bytes; returns false (and does not move) when fewer remain.
    bool advance(std::size_t n) noexcept {
        if (remainingCount() < n) return false;
        position_ += n;
        return true;
    }

    Result<std::uint64_t, Varint::DecodeError> readVarintValue() noexcept {
        if (!hasRemaining()) return fail(Varint::DecodeError::insufficientData);
        const std::uint8_t first = data_[position_];
        if (first < 64) {
            ++position_;
            return std::uint64_t{first};
        }
        return readVarintValueSlow(first);
    }
    Result<Varint, Varint::DecodeError> readVarint() noexcept;
    [[nodiscard]] Result<VarintPeek, Varint::DecodeError> peekVarint() const noexcept;

private:
    std::optional<std::uint64_t> readBigEndian(std::size_t n) noexcept {
        if (remainingCount() < n) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[position_ + i];
        position_ += n;
        return v;
    }
    Result<std::uint64_t, Varint::DecodeError> readVarintValueSlow(std::uint8_t first) noexcept;

    ByteSpan data_;
    std::size_t position_ = 0;
};

}  // namespace corvalis
