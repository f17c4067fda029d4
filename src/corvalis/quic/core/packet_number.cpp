/*
 * Does checked arithmetic on packet numbers and converts them between full values and the 1 to 4
 * bytes sent on the wire. The sender sizes the truncated form by distance from the largest
 * acknowledged number; the receiver restores the high bits from the largest number it has
 * received.
 */
#include "corvalis/quic/core/packet_number.h"

#include <cstdio>
#include <cstdlib>

namespace corvalis::quic {

namespace {
[[noreturn]] void overflow(const char* what) {
    std::fprintf(stderr, "PacketNumber arithmetic overflow in %s\n", what);
    std::abort();
}
// Each limit is half the window of that many bytes, matching the half-window that decode
// tolerates.
int lengthForDistance(std::uint64_t n) noexcept {
    if (n < 0x80) return 1;
    if (n < 0x8000) return 2;
    if (n < 0x800000) return 3;
    return 4;
}
}  // namespace

PacketNumber PacketNumber::next() const noexcept {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(rawValue, std::uint64_t{1}, &out)) overflow("next()");
    return PacketNumber(out);
}

// The builtin subtracts at full precision, so a lower target gives a negative result: from 5 to 3
// is -2.
std::int64_t PacketNumber::distance(PacketNumber to) const noexcept {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(to.rawValue, rawValue, &out)) overflow("distance(to:)");
    return out;
}

PacketNumber PacketNumber::advanced(std::int64_t by) const noexcept {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(rawValue, by, &out)) overflow("advanced(by:)");
    return PacketNumber(out);
}

int PacketNumber::encodedLength(std::optional<PacketNumber> largestAcked) const noexcept {
    if (!largestAcked) return 4;
    return lengthForDistance(rawValue - largestAcked->rawValue);
}

std::string PacketNumber::description() const { return "PN(" + std::to_string(rawValue) + ")"; }
std::string PacketNumber::debugDescription() const { return "PacketNumber(" + std::to_string(rawValue) + ")"; }

namespace PacketNumberEncoding {

Truncated encode(std::uint64_t full, std::optional<std::uint64_t> largestAcked) noexcept {
    // With 800 acknowledged, 1000 is 200 away, which needs 2 bytes: 0x03 0xE8.
    const std::uint64_t n = (!largestAcked || full < *largestAcked) ? full + 1 : full - *largestAcked;
    Truncated t;
    t.length = lengthForDistance(n);
    for (int i = 0; i < t.length; ++i)
        t.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(full >> (8 * (t.length - 1 - i)));
    return t;
}

std::uint64_t decode(std::uint64_t truncated, int length, std::uint64_t largestPN) noexcept {
    const std::uint64_t expected = largestPN + 1;
    const std::uint64_t window = std::uint64_t{1} << (8 * length);
    const std::uint64_t halfWindow = window / 2;
    const std::uint64_t mask = window - 1;
    const std::uint64_t candidate = (expected & ~mask) | truncated;
    // After 250, one byte 0x05 gives candidate 5, over half a window below 251, so the result is
    // 261. The 2^62 bound keeps the sum in packet-number range.
    if (candidate + halfWindow <= expected && candidate < (std::uint64_t{1} << 62) - window) return candidate + window;
    // After 259, 0xFE gives 510, too far above 260, so the result is 254.
    if (candidate > expected + halfWindow && candidate >= window) return candidate - window;
    return candidate;
}

}  // namespace PacketNumberEncoding
}  // namespace corvalis::quic
