#pragma once
// Growable big-endian writer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "corvalis/common/bytes.h"
#include "corvalis/common/varint.h"

namespace corvalis {

/// Appends big-endian integers, variable-length integers and bytes. It
/// writes either into its own byte string or, to reuse a caller's buffer
/// (no allocation once the buffer has grown), onto the end of that buffer.
class DataWriter {
public:
    explicit DataWriter(std::size_t capacity = 64) : out_(&own_) { own_.reserve(capacity); }
    /// Appends to target; count() and offsets are measured in target.
    explicit DataWriter(Bytes& target) noexcept : out_(&target) {}

    DataWriter(const DataWriter&) = delete;
    DataWriter& operator=(const DataWriter&) = delete;
    DataWriter(DataWriter&& other) noexcept
        : own_(std::move(other.own_)), out_(other.out_ == &other.own_ ? &own_ : other.out_) {}
    DataWriter& operator=(DataWriter&&) = delete;

    [[nodiscard]] const Bytes& data() const noexcept { return *out_; }
    [[nodiscard]] Bytes& data() noexcept { return *out_; }
    [[nodiscard]] std::size_t count() const noexcept { return out_->size(); }

    void writeByte(std::uint8_t v) { out_->push_back(v); }
    void writeUInt8(std::uint8_t v) { out_->push_back(v); }
    void writeUInt16(std::uint16_t v) { writeBigEndian(v, 2); }
    void writeUInt32(std::uint32_t v) { writeBigEndian(v, 4); }
    void writeUInt64(std::uint64_t v) { writeBigEndian(v, 8); }
    void writeBytes(ByteSpan bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
    void writeVarint(Varint v) { v.encode(*out_); }
    /// Throws std::out_of_range above Varint::maxValue (callers bound first).
    void writeVarint(std::uint64_t v) { writeVarint(Varint(v)); }
    void writeZeroBytes(std::size_t n) { out_->resize(out_->size() + n, 0); }
    /// Appends n zero bytes and returns the offset of the first.
    std::size_t reserveBytes(std::size_t n) {
        const std::size_t at = out_->size();
        writeZeroBytes(n);
        return at;
    }
    /// Overwrites bytes already written, starting at offset.
    void fillBytes(ByteSpan bytes, std::size_t offset) {
        if (offset > out_->size() || bytes.size() > out_->size() - offset)
            throw std::out_of_range("DataWriter::fillBytes beyond the written bytes");
        std::copy(bytes.begin(), bytes.end(), out_->begin() + static_cast<std::ptrdiff_t>(offset));
    }
    /// Drops everything written after count bytes (rolls back a failed write).
    void truncate(std::size_t count) {
        if (count < out_->size()) out_->resize(count);
    }
    [[nodiscard]] Bytes toData() const { return *out_; }
    /// Moves the bytes out of a writer that owns them.
    [[nodiscard]] Bytes take() { return std::move(*out_); }

private:
    void writeBigEndian(std::uint64_t v, std::size_t n) {
        for (std::size_t i = n; i-- > 0;) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    Bytes own_;
    Bytes* out_;
};

}  // namespace corvalis
