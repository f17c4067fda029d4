#pragma once
// Per-version constants of QUIC packet protection: the Initial salt, the Retry integrity key and
// nonce, and the HKDF labels of the packet-protection keys (RFC 9001 sections 5.2 and 5.8 for
// version 1, RFC 9369 section 3.3 for version 2).

#include <array>
#include <cstdint>
#include <string_view>

namespace corvalis::quic {

inline constexpr std::uint32_t quicVersion1 = 0x00000001;
inline constexpr std::uint32_t quicVersion2 = 0x6b3343cf;

struct VersionProtection {
    std::uint32_t version;
    std::array<std::uint8_t, 20> initialSalt;
    std::array<std::uint8_t, 16> retryIntegrityKey;
    std::array<std::uint8_t, 12> retryIntegrityNonce;
    std::string_view keyLabel;  // "quic key" / "quicv2 key"
    std::string_view ivLabel;   // "quic iv" / "quicv2 iv"
    std::string_view hpLabel;   // "quic hp" / "quicv2 hp"
    std::string_view kuLabel;   // "quic ku" / "quicv2 ku"
};

/// The constants of version 1 or 2; nothing (nullptr) for any other version.
const VersionProtection* versionProtection(std::uint32_t version) noexcept;

/// Version 1's constants, the labels used when no version is given.
const VersionProtection& version1Protection() noexcept;

/// The long-header packet type bits (0x30 of the first byte, shifted down) of a Retry packet:
/// 3 in version 1, 0 in version 2.
constexpr std::uint8_t retryTypeBits(std::uint32_t version) noexcept { return version == quicVersion2 ? 0 : 3; }

}  // namespace corvalis::quic
