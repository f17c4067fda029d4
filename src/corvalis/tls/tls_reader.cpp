/*
 * Reads big-endian integers and length-prefixed fields from a byte view by advancing one offset.
 * Every read checks the remaining bytes before touching them, and a single integer or span read
 * that fails leaves the offset where it was.
 */
#include "corvalis/tls/tls_reader.h"

#include <string>

namespace corvalis::tls {

// Width must not exceed 4, or the leading bytes would be shifted out of the 32-bit result. The
// bytes 01 02 read with width 2 give 0x0102, which is 258.
DecodeResult<std::uint32_t> TLSReader::readUInt(std::size_t width) {
    if (remaining() < width) return TLSDecodeError::insufficientData(width, remaining());
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data_[offset_ + i];
    offset_ += width;
    return value;
}

DecodeResult<std::uint8_t> TLSReader::readUInt8() {
    CORVALIS_TLS_TRY(auto value, readUInt(1));
    return static_cast<std::uint8_t>(value);
}

DecodeResult<std::uint16_t> TLSReader::readUInt16() {
    CORVALIS_TLS_TRY(auto value, readUInt(2));
    return static_cast<std::uint16_t>(value);
}

DecodeResult<std::uint32_t> TLSReader::readUInt24() { return readUInt(3); }

DecodeResult<std::uint32_t> TLSReader::readUInt32() { return readUInt(4); }

DecodeResult<ByteSpan> TLSReader::readSpan(std::size_t count) {
    if (remaining() < count) return TLSDecodeError::insufficientData(count, remaining());
    // The span points into the reader's input without copying, so it is valid only as long as that
    // input is.
    ByteSpan out = data_.subspan(offset_, count);
    offset_ += count;
    return out;
}

DecodeResult<Bytes> TLSReader::readBytes(std::size_t count) {
    CORVALIS_TLS_TRY(auto span, readSpan(count));
    return Bytes(span.begin(), span.end());
}

// The prefix is consumed before the body is checked. With prefix 5 and two bytes left, the error
// says 5 expected, 2 left, and the reader stays past the prefix.
DecodeResult<Bytes> TLSReader::readVector8() {
    CORVALIS_TLS_TRY(auto length, readUInt(1));
    return readBytes(length);
}

DecodeResult<Bytes> TLSReader::readVector16() {
    CORVALIS_TLS_TRY(auto length, readUInt(2));
    return readBytes(length);
}

DecodeResult<Bytes> TLSReader::readVector24() {
    CORVALIS_TLS_TRY(auto length, readUInt(3));
    return readBytes(length);
}

// The parent skips the whole range at once, so it continues after it however much the sub-reader
// consumes.
DecodeResult<TLSReader> TLSReader::subReader(std::size_t length) {
    CORVALIS_TLS_TRY(auto span, readSpan(length));
    return TLSReader(span);
}

// Cannot fail; at the end of the input it returns empty Bytes.
Bytes TLSReader::readRemaining() {
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(offset_), data_.end());
    offset_ = data_.size();
    return out;
}

TLSDecodeError trailingBytes(std::string_view structure, std::size_t count) {
    return TLSDecodeError::invalidFormat(std::string(structure) + ": " + std::to_string(count) + " trailing bytes");
}

}  // namespace corvalis::tls
