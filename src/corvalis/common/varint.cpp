/*
 * Encodes a Varint into a fresh byte string, decodes one from the front of a byte view, and
 * formats it as text.
 */
#include "corvalis/common/varint.h"

namespace corvalis {

Bytes Varint::encode() const {
    Bytes out;
    out.reserve(encodedLength());
    encode(out);
    return out;
}

Result<std::pair<Varint, std::size_t>, Varint::DecodeError> Varint::decode(ByteSpan data) noexcept {
    if (data.empty()) return fail(DecodeError::insufficientData);
    // The top two bits are the exponent: 0x40 >> 6 is 1, so the form takes 2 bytes.
    const std::size_t length = std::size_t{1} << (data[0] >> 6);
    if (data.size() < length) return fail(DecodeError::insufficientData);
    std::uint64_t value = data[0] & 0x3F;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data[i];
    // Set directly, since the checking constructor can throw and this function is noexcept; at
    // most 6 + 7 * 8 = 62 bits cannot exceed maxValue.
    Varint v;
    v.value_ = value;
    return std::pair<Varint, std::size_t>{v, length};
}

std::optional<std::size_t> Varint::peekEncodedLength(ByteSpan data) noexcept {
    if (data.empty()) return std::nullopt;
    return std::size_t{1} << (data[0] >> 6);
}

std::string Varint::description() const { return "Varint(" + std::to_string(value_) + ")"; }

}  // namespace corvalis
