/*
 * Supplies what differs between QUIC versions 1 and 2 and converts a version number to and from
 * its wire and text forms. The constants live in static arrays, and the lookups return spans over
 * them, chosen by comparing the whole version value. Any 32-bit number is a valid QUICVersion, so
 * callers must handle an empty result.
 */
#include "corvalis/quic/core/quic_version.h"

#include <array>
#include <cstdio>

namespace corvalis::quic {

namespace {
// RFC 9001 section 5.2 and RFC 9369 section 3.3.1.
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                                  0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
// RFC 9001 section 5.8 and RFC 9369 section 3.3.3.
constexpr std::array<std::uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                      0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                        0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<std::uint8_t, 16> kRetryKeyV2 = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                                      0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr std::array<std::uint8_t, 12> kRetryNonceV2 = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                                        0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};
}  // namespace

std::optional<ByteSpan> QUICVersion::initialSalt() const noexcept {
    if (*this == v1()) return ByteSpan(kSaltV1);
    if (*this == v2()) return ByteSpan(kSaltV2);
    return std::nullopt;
}

// Key and nonce belong together: take both from the same QUICVersion, since mixing versions gives
// a tag the other side will not accept.
std::optional<ByteSpan> QUICVersion::retryIntegrityKey() const noexcept {
    if (*this == v1()) return ByteSpan(kRetryKeyV1);
    if (*this == v2()) return ByteSpan(kRetryKeyV2);
    return std::nullopt;
}

std::optional<ByteSpan> QUICVersion::retryIntegrityNonce() const noexcept {
    if (*this == v1()) return ByteSpan(kRetryNonceV1);
    if (*this == v2()) return ByteSpan(kRetryNonceV2);
    return std::nullopt;
}

void QUICVersion::encode(Bytes& out) const {
    // Appends four bytes, highest first, after whatever out already holds; the cast keeps the low
    // 8 bits of each shift. Version 2, 0x6b3343cf, becomes 6b 33 43 cf.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(rawValue_ >> shift));
}

std::optional<QUICVersion> QUICVersion::decode(DataReader& reader) noexcept {
    auto raw = reader.readUInt32();
    // Fails only when the reader cannot supply the number. Unknown versions and 0 (negotiation)
    // are returned as they are, so the caller checks isSupported().
    if (!raw) return std::nullopt;
    return QUICVersion(*raw);
}

std::string QUICVersion::description() const {
    if (*this == v1()) return "QUICv1";
    if (*this == v2()) return "QUICv2";
    if (isNegotiation()) return "QUIC(negotiation)";
    char text[32];
    // Padded to eight digits, so the text is 16 characters plus the terminator and fits the
    // buffer. The cast matches the type %x expects.
    std::snprintf(text, sizeof text, "QUIC(0x%08x)", static_cast<unsigned>(rawValue_));
    return text;
}

}  // namespace corvalis::quic
