#pragma once
// Prefixed integers (RFC 7541 section 5.1, RFC 9204 section 4.1.1).

#include <cstddef>
#include <cstdint>
#include <utility>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/qpack/qpack_error.h"

namespace corvalis::qpack {

/// Every prefix is 1 to 8 bits; another prefix is a caller bug.
namespace QPACKInteger {

/// The value under a first byte whose bits above the prefix carry the
/// caller's flags.
Bytes encode(std::uint64_t value, int prefix, std::uint8_t firstByte);
/// The same with the first byte already in the buffer at firstByteIndex (it
/// must be the buffer's last byte); its bits above the prefix are kept and
/// continuation bytes are appended.
void encode(std::uint64_t value, int prefix, Bytes& into, std::size_t firstByteIndex);
/// Reads one integer at offset and advances the offset past it. Values up to
/// 2^64 - 1 decode, with up to ten continuation bytes. On failure the offset
/// is after the last byte read.
Result<std::uint64_t, QPACKIntegerError> decode(ByteSpan bytes, std::size_t& offset, int prefix);
/// The same, also giving the whole first byte.
Result<std::pair<std::uint64_t, std::uint8_t>, QPACKIntegerError> decodeWithFirstByte(
    ByteSpan bytes, std::size_t& offset, int prefix);
std::size_t encodedSize(std::uint64_t value, int prefix) noexcept;

}  // namespace QPACKInteger

}  // namespace corvalis::qpack
