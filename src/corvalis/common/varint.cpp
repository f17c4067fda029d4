#include "corvalis/common/varint.h"

namespace corvalis {

std::size_t Varint::encodeInto(MutableByteSpan out) const noexcept {
    const std::size_t length = encodedLength();
    std::uint64_t v = value_;
    for (std::size_t i = length; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    switch (length) {
        case 2: out[0] |= 0x40; break;
        case 4: out[0] |= 0x80; break;
        case 8: out[0] |= 0xC0; break;
        default: break;
    }
    return length;
}

void Varint::encode(Bytes& out) const {
    const std::size_t at = out.size();
    out.resize(at + encodedLength());
    encodeInto(MutableByteSpan(out).subspan(at));
}

Bytes Varint::encode() const {
    Bytes out;
    out.reserve(encodedLength());
    encode(out);
    return out;
}

Result<std::pair<Varint, std::size_t>, Varint::DecodeError> Varint::decode(ByteSpan data) noexcept {
    if (data.empty()) return fail(DecodeError::insufficientData);
    const std::size_t length = std::size_t{1} << (data[0] >> 6);
    if (data.size() < length) return fail(DecodeError::insufficientData);
    std::uint64_t value = data[0] & 0x3F;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data[i];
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
