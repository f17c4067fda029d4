#include "corvalis/qpack/qpack_string.h"

#include "corvalis/qpack/huffman_codec.h"
#include "corvalis/qpack/qpack_integer.h"

namespace corvalis::qpack {

bool isValidUTF8(ByteSpan b) noexcept {
    std::size_t i = 0;
    const std::size_t n = b.size();
    while (i < n) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c == 0xE0) {
            extra = 2;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            extra = 2;
        } else if (c == 0xED) {
            extra = 2;
            hi = 0x9F;
        } else if (c == 0xF0) {
            extra = 3;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            extra = 3;
        } else if (c == 0xF4) {
            extra = 3;
            hi = 0x8F;
        } else {
            return false;
        }
        if (n - i - 1 < extra) return false;
        if (b[i + 1] < lo || b[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

namespace QPACKString {

Bytes encode(ByteSpan bytes) {
    Bytes out;
    out.reserve(QPACKInteger::encodedSize(bytes.size(), 7) + bytes.size());
    out.push_back(0x00);
    QPACKInteger::encode(bytes.size(), 7, out, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes encode(std::string_view text) { return encode(asBytes(text)); }

Bytes encodeHuffman(std::string_view text) {
    const ByteSpan raw = asBytes(text);
    const std::size_t codedSize = HuffmanCodec::encodedSize(raw);
    if (codedSize >= raw.size()) return encode(raw);
    Bytes out;
    out.reserve(QPACKInteger::encodedSize(codedSize, 7) + codedSize);
    out.push_back(0x80);
    QPACKInteger::encode(codedSize, 7, out, 0);
    HuffmanCodec::encode(raw, out);
    return out;
}

Result<Bytes, QPACKDecodingError> decodeBytes(ByteSpan bytes, std::size_t& offset) {
    if (offset >= bytes.size()) return fail(QPACKStringError::insufficientData());
    const bool huffman = (bytes[offset] & 0x80) != 0;
    auto length = QPACKInteger::decode(bytes, offset, 7);
    if (!length) return fail(length.error());
    if (*length > maxStringLength) return fail(QPACKStringError::stringTooLong(*length));
    if (bytes.size() - offset < *length) return fail(QPACKStringError::insufficientData());
    const ByteSpan raw = bytes.subspan(offset, static_cast<std::size_t>(*length));
    offset += raw.size();
    if (!huffman) return Bytes(raw.begin(), raw.end());
    auto decoded = HuffmanCodec::decode(raw);
    if (!decoded) return fail(std::move(decoded).error());
    return std::move(*decoded);
}

Result<std::string, QPACKDecodingError> decode(ByteSpan bytes, std::size_t& offset) {
    auto raw = decodeBytes(bytes, offset);
    if (!raw) return fail(std::move(raw).error());
    if (!isValidUTF8(*raw)) return fail(QPACKStringError::invalidUTF8());
    return std::string(raw->begin(), raw->end());
}

std::size_t encodedSize(ByteSpan bytes) noexcept { return QPACKInteger::encodedSize(bytes.size(), 7) + bytes.size(); }

std::size_t encodedSize(std::string_view text) noexcept { return encodedSize(asBytes(text)); }

}  // namespace QPACKString

}  // namespace corvalis::qpack
