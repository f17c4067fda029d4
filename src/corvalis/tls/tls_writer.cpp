/*
 * Splits integers into bytes, most significant first, and puts a length of one, two or three bytes
 * in front of a vector body. The size is checked before anything is appended, so the cast to the
 * prefix width cannot lose bits.
 */
#include "corvalis/tls/tls_writer.h"

#include <utility>

namespace corvalis::tls {

void TLSWriter::writeUInt16(std::uint16_t value) {
    data_.push_back(static_cast<std::uint8_t>(value >> 8));
    data_.push_back(static_cast<std::uint8_t>(value));
}

void TLSWriter::writeUInt24(std::uint32_t value) {
    data_.push_back(static_cast<std::uint8_t>(value >> 16));
    data_.push_back(static_cast<std::uint8_t>(value >> 8));
    data_.push_back(static_cast<std::uint8_t>(value));
}

void TLSWriter::writeUInt32(std::uint32_t value) {
    // The top byte goes out here and writeUInt24() drops it from value: 0x01020304 gives 01, then
    // 02 03 04.
    data_.push_back(static_cast<std::uint8_t>(value >> 24));
    writeUInt24(value);
}

void TLSWriter::writeVector8(ByteSpan body) {
    if (body.size() > 0xFF) tlsPreconditionFailure("vector body longer than 255 bytes");
    writeUInt8(static_cast<std::uint8_t>(body.size()));
    writeBytes(body);
}

void TLSWriter::writeVector16(ByteSpan body) {
    if (body.size() > 0xFFFF) tlsPreconditionFailure("vector body longer than 65535 bytes");
    writeUInt16(static_cast<std::uint16_t>(body.size()));
    writeBytes(body);
}

void TLSWriter::writeVector24(ByteSpan body) {
    if (body.size() > 0xFFFFFF) tlsPreconditionFailure("vector body longer than 16777215 bytes");
    writeUInt24(static_cast<std::uint32_t>(body.size()));
    writeBytes(body);
}

}  // namespace corvalis::tls
