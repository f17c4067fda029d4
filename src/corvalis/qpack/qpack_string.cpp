/*
 * Turns byte strings into length-prefixed QPACK literals and back, with optional Huffman coding.
 * The length goes through QPACKInteger with a 7-bit prefix, which leaves the top bit of the first
 * byte for the Huffman flag. Decoding text is decodeBytes followed by a UTF-8 check.
 */
#include "corvalis/qpack/qpack_string.h"

#include "corvalis/common/utf8.h"
#include "corvalis/qpack/huffman_codec.h"
#include "corvalis/qpack/qpack_integer.h"

namespace corvalis::qpack {

namespace QPACKString {

Bytes encode(ByteSpan bytes) {
    Bytes out;
    out.reserve(QPACKInteger::encodedSize(bytes.size(), 7) + bytes.size());
    // The first byte must exist before the integer encoder runs, which fills its low seven bits
    // and keeps the flag.
    out.push_back(0x00);
    QPACKInteger::encode(bytes.size(), 7, out, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes encode(std::string_view text) {
    return encode(asBytes(text));
}

Bytes encodeHuffman(std::string_view text) {
    const ByteSpan raw = asBytes(text);
    const std::size_t codedSize = HuffmanCodec::encodedSize(raw);
    // On a tie the plain form wins, which spares the peer the Huffman decoding.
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
    // Read before the length, because decoding that moves offset past this byte.
    const bool huffman = (bytes[offset] & 0x80) != 0;
    auto length = QPACKInteger::decode(bytes, offset, 7);
    if (!length) return fail(length.error());
    if (*length > maxStringLength) return fail(QPACKStringError::stringTooLong(*length));
    // Subtracting cannot wrap, as offset is at most the size here.
    if (bytes.size() - offset < *length) return fail(QPACKStringError::insufficientData());
    const ByteSpan raw = bytes.subspan(offset, static_cast<std::size_t>(*length));
    // Moved before the Huffman decoding, so offset is past the literal even if that fails.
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

std::size_t encodedSize(ByteSpan bytes) noexcept {
    return QPACKInteger::encodedSize(bytes.size(), 7) + bytes.size();
}

std::size_t encodedSize(std::string_view text) noexcept {
    return encodedSize(asBytes(text));
}

}  // namespace QPACKString

}  // namespace corvalis::qpack
