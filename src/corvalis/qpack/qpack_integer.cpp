/*
 * Writes and reads unsigned 64-bit integers that start in the low bits of a byte shared with flags
 * and spill into 7-bit groups, lowest group first. A prefix of all ones means that more bytes
 * follow. The decoders move the caller's offset as they consume bytes, so successive reads walk
 * through one buffer.
 */
#include "corvalis/qpack/qpack_integer.h"

#include <cassert>

namespace corvalis::qpack::QPACKInteger {

namespace {

constexpr std::uint64_t maskFor(int prefix) noexcept {
    return (std::uint64_t{1} << prefix) - 1;
}

}  // namespace

void encode(std::uint64_t value, int prefix, Bytes& into, std::size_t firstByteIndex) {
    assert(prefix >= 1 && prefix <= 8 && firstByteIndex < into.size());
    const std::uint64_t mask = maskFor(prefix);
    const auto flags = static_cast<std::uint8_t>(into[firstByteIndex] & ~mask);
    // Strictly less: a value equal to the mask must spill too, since a full prefix announces
    // continuation bytes. With prefix 7, 127 becomes 0x7f 0x00.
    if (value < mask) {
        into[firstByteIndex] = static_cast<std::uint8_t>(flags | value);
        return;
    }
    into[firstByteIndex] = static_cast<std::uint8_t>(flags | mask);
    value -= mask;
    // With prefix 7, 300 leaves 173 here, written as 0xad 0x01; the top bit says another byte
    // follows.
    while (value >= 0x80) {
        into.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    into.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode(std::uint64_t value, int prefix, std::uint8_t firstByte) {
    Bytes out;
    // One first byte plus at most ten 7-bit groups for a 64-bit value.
    out.reserve(11);
    out.push_back(firstByte);
    encode(value, prefix, out, 0);
    return out;
}

Result<std::pair<std::uint64_t, std::uint8_t>, QPACKIntegerError> decodeWithFirstByte(
    ByteSpan bytes, std::size_t& offset, int prefix) {
    assert(prefix >= 1 && prefix <= 8);
    if (offset >= bytes.size())
        return fail(QPACKIntegerError(QPACKIntegerError::Kind::insufficientData));
    const std::uint8_t first = bytes[offset++];
    const std::uint64_t mask = maskFor(prefix);
    std::uint64_t value = first & mask;
    if (value < mask) return std::pair{value, first};
    int shift = 0;
    while (true) {
        if (offset >= bytes.size())
            return fail(QPACKIntegerError(QPACKIntegerError::Kind::insufficientData));
        const std::uint8_t b = bytes[offset++];
        const std::uint64_t group = b & 0x7f;
        // The tenth group lands at bit 63, where one bit fits; without this check the shift would
        // drop the higher bits unnoticed. An eleventh group is refused even when it is zero.
        if (shift == 70 || (shift == 63 && group > 1)) {
            return fail(QPACKIntegerError(QPACKIntegerError::Kind::integerOverflow));
        }
        const std::uint64_t add = group << shift;
        // Compared by subtraction because value + add could wrap.
        if (add > UINT64_MAX - value)
            return fail(QPACKIntegerError(QPACKIntegerError::Kind::integerOverflow));
        value += add;
        if (!(b & 0x80)) return std::pair{value, first};
        shift += 7;
    }
}

Result<std::uint64_t, QPACKIntegerError> decode(ByteSpan bytes, std::size_t& offset, int prefix) {
    auto r = decodeWithFirstByte(bytes, offset, prefix);
    if (!r) return fail(r.error());
    return r->first;
}

std::size_t encodedSize(std::uint64_t value, int prefix) noexcept {
    const std::uint64_t mask = maskFor(prefix);
    if (value < mask) return 1;
    value -= mask;
    std::size_t n = 2;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

}  // namespace corvalis::qpack::QPACKInteger
