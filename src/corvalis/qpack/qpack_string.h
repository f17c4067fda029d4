#pragma once
// String literals (RFC 7541 section 5.2, RFC 9204 section 4.1.2): a
// Huffman flag, a 7-bit-prefix length, then the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/qpack/qpack_error.h"

namespace corvalis::qpack {

namespace QPACKString {

/// The largest encoded length a literal may announce.
inline constexpr std::uint64_t maxStringLength = 65536;

/// The UTF-8 bytes of the text as a plain literal (H clear).
Bytes encode(std::string_view text);
/// The plain literal of the bytes.
Bytes encode(ByteSpan bytes);
/// The Huffman-coded literal (H set) when that is shorter than the plain
/// one, otherwise the plain literal.
Bytes encodeHuffman(std::string_view text);

/// Reads one literal at offset and advances past it; Huffman-decodes it when
/// H is set. Errors: QPACKIntegerError for the length, QPACKStringError
/// (stringTooLong above 65536 encoded bytes, insufficientData), HuffmanError.
Result<Bytes, QPACKDecodingError> decodeBytes(ByteSpan bytes, std::size_t& offset);
/// decodeBytes, then the bytes as UTF-8 text (QPACKStringError::invalidUTF8
/// when they are not).
Result<std::string, QPACKDecodingError> decode(ByteSpan bytes, std::size_t& offset);

/// The size of the plain literal.
std::size_t encodedSize(std::string_view text) noexcept;
std::size_t encodedSize(ByteSpan bytes) noexcept;

}  // namespace QPACKString

}  // namespace corvalis::qpack
