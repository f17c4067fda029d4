#pragma once
// Big-endian cursor reader with the TLS vector framing (RFC 8446 section 3).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

/// Reads from a byte span that the caller keeps alive. A read that runs past
/// the end fails with insufficientData (bytes needed, bytes left) and leaves
/// the offset unchanged; a vector read consumes its length prefix first, so a
/// short body fails after the prefix. The reader never demands that its input
/// be used up: trailing bytes are each decoder's rule.
class TLSReader {
public:
    explicit TLSReader(ByteSpan data) noexcept : data_(data) {}
    explicit TLSReader(Bytes&&) = delete;  // would dangle

    [[nodiscard]] ByteSpan data() const noexcept { return data_; }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - offset_; }
    [[nodiscard]] bool hasMore() const noexcept { return remaining() > 0; }

    DecodeResult<std::uint8_t> readUInt8();
    DecodeResult<std::uint16_t> readUInt16();
    DecodeResult<std::uint32_t> readUInt24();
    DecodeResult<std::uint32_t> readUInt32();
    DecodeResult<Bytes> readBytes(std::size_t count);
    /// The next count bytes without copying them (a view into the input).
    DecodeResult<ByteSpan> readSpan(std::size_t count);
    DecodeResult<Bytes> readVector8();
    DecodeResult<Bytes> readVector16();
    DecodeResult<Bytes> readVector24();
    /// A reader over the next length bytes; this reader moves past them.
    DecodeResult<TLSReader> subReader(std::size_t length);
    /// Everything left, possibly nothing; never fails.
    Bytes readRemaining();

private:
    DecodeResult<std::uint32_t> readUInt(std::size_t width);

    ByteSpan data_;
    std::size_t offset_ = 0;
};

/// The error for bytes left over after a structure that must fill its input:
/// invalidFormat "<structure>: <n> trailing bytes".
TLSDecodeError trailingBytes(std::string_view structure, std::size_t count);

}  // namespace corvalis::tls
