#pragma once
// Packet types and the version-aware long-header type code points
// (RFC 9000 section 17.2, RFC 9369 section 3.2).

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/quic_version.h"

namespace corvalis::quic {

enum class PacketType : std::uint8_t { initial, zeroRTT, handshake, retry, oneRTT, versionNegotiation };

constexpr EncryptionLevel encryptionLevel(PacketType t) noexcept {
    switch (t) {
        case PacketType::zeroRTT: return EncryptionLevel::zeroRTT;
        case PacketType::handshake: return EncryptionLevel::handshake;
        case PacketType::oneRTT: return EncryptionLevel::application;
        default: return EncryptionLevel::initial;
    }
}
constexpr bool isLongHeader(PacketType t) noexcept { return t != PacketType::oneRTT; }
/// "Initial", "0-RTT", "Handshake", "Retry", "1-RTT", "VersionNegotiation".
std::string_view packetTypeName(PacketType t) noexcept;

/// The long-header types; raw values are the version-1 type bits, and
/// 0xFF marks Version Negotiation (told apart by its version field).
enum class LongPacketType : std::uint8_t {
    initial = 0x00,
    zeroRTT = 0x01,
    handshake = 0x02,
    retry = 0x03,
    versionNegotiation = 0xFF,
};

constexpr std::optional<LongPacketType> longPacketTypeFromRawValue(std::uint8_t raw) noexcept {
    if (raw <= 0x03 || raw == 0xFF) return static_cast<LongPacketType>(raw);
    return std::nullopt;
}

constexpr EncryptionLevel encryptionLevel(LongPacketType t) noexcept {
    switch (t) {
        case LongPacketType::zeroRTT: return EncryptionLevel::zeroRTT;
        case LongPacketType::handshake: return EncryptionLevel::handshake;
        default: return EncryptionLevel::initial;
    }
}

constexpr PacketType toPacketType(LongPacketType t) noexcept {
    switch (t) {
        case LongPacketType::initial: return PacketType::initial;
        case LongPacketType::zeroRTT: return PacketType::zeroRTT;
        case LongPacketType::handshake: return PacketType::handshake;
        case LongPacketType::retry: return PacketType::retry;
        case LongPacketType::versionNegotiation: return PacketType::versionNegotiation;
    }
    return PacketType::initial;
}

/// The type that bits 5-4 of a long header's first byte stand for under a
/// version: version 2 has its own code points, every other version is read
/// with those of version 1; version 0 is Version Negotiation whatever the bits.
constexpr LongPacketType longPacketTypeFromFirstByte(std::uint8_t firstByte, QUICVersion version) noexcept {
    if (version.isNegotiation()) return LongPacketType::versionNegotiation;
    const std::uint8_t bits = (firstByte >> 4) & 0x03;
    if (version == QUICVersion::v2()) {
        switch (bits) {
            case 0: return LongPacketType::retry;
            case 1: return LongPacketType::initial;
            case 2: return LongPacketType::zeroRTT;
            default: return LongPacketType::handshake;
        }
    }
    return static_cast<LongPacketType>(bits);
}

/// The type bits (0 to 3, not shifted) of a long-header type under a
/// version; Version Negotiation has none and gives 0.
constexpr std::uint8_t longPacketTypeBits(LongPacketType type, QUICVersion version) noexcept {
    if (type == LongPacketType::versionNegotiation) return 0;
    const auto v1 = static_cast<std::uint8_t>(type);
    if (version == QUICVersion::v2()) return static_cast<std::uint8_t>((v1 + 1) & 0x03);
    return v1;
}

}  // namespace corvalis::quic
