#pragma once
// Growable big-endian writer with the TLS vector framing (RFC 8446 section 3).

#include <cstddef>
#include <cstdint>
#include <utility>

#include "corvalis/tls/tls_bytes.h"

namespace corvalis::tls {

/// Appends integers most significant byte first. A vector body longer than
/// its length prefix can express (255, 65,535 or 16,777,215 bytes) is a
/// programming error that stops the process.
class TLSWriter {
public:
    explicit TLSWriter(std::size_t capacity = 0) { data_.reserve(capacity); }

    void writeUInt8(std::uint8_t value) { data_.push_back(value); }
    void writeUInt16(std::uint16_t value);
    /// Writes the low 24 bits of value.
    void writeUInt24(std::uint32_t value);
    void writeUInt32(std::uint32_t value);
    void writeBytes(ByteSpan bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    void writeVector8(ByteSpan body);
    void writeVector16(ByteSpan body);
    void writeVector24(ByteSpan body);

    [[nodiscard]] std::size_t count() const noexcept { return data_.size(); }
    [[nodiscard]] const Bytes& data() const noexcept { return data_; }
    /// The bytes written; the writer is left empty.
    Bytes finish() { return std::move(data_); }

private:
    Bytes data_;
};

}  // namespace corvalis::tls
