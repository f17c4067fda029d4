#pragma once
// Encryption levels: the key of every per-level table of the QUIC stack.

#include <array>
#include <cstdint>
#include <optional>

namespace corvalis::quic {

enum class EncryptionLevel : std::uint8_t { initial = 0, zeroRTT = 1, handshake = 2, application = 3 };

inline constexpr std::array<EncryptionLevel, 4> allEncryptionLevels = {
    EncryptionLevel::initial, EncryptionLevel::zeroRTT, EncryptionLevel::handshake, EncryptionLevel::application};

/// The level that names each packet number space (0-RTT shares the application space).
inline constexpr std::array<EncryptionLevel, 3> packetNumberSpaceLevels = {
    EncryptionLevel::initial, EncryptionLevel::handshake, EncryptionLevel::application};

constexpr std::optional<EncryptionLevel> encryptionLevelFromRawValue(int raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<EncryptionLevel>(raw);
}

constexpr int rawValue(EncryptionLevel level) noexcept { return static_cast<int>(level); }

}  // namespace corvalis::quic
