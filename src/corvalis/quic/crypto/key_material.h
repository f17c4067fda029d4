#pragma once
// Packet-protection keys from secrets: the Initial secrets of a connection (RFC 9001 section 5.2),
// HKDF-Expand-Label, and the key, IV and header-protection key of one direction and level
// (section 5.1) with the hash of the negotiated suite and the labels of QUIC version 1 or 2.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/crypto/packet_protection.h"
#include "corvalis/quic/crypto/quic_cipher_suite.h"
#include "corvalis/quic/crypto/version_protection.h"

namespace corvalis::quic {

/// HKDF-Expand-Label with SHA-256 (RFC 8446 section 7.1). The HkdfLabel blocks of the labels QUIC
/// uses on every connection are built once per process.
std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                          std::span<const std::uint8_t> context, std::size_t length,
                                          std::string_view labelPrefix = "tls13 ");
/// The same with the hash of a cipher suite (SHA-384 for AES-256-GCM).
std::vector<std::uint8_t> hkdfExpandLabel(QUICCipherSuite cipherSuite, std::span<const std::uint8_t> secret,
                                          std::string_view label, std::span<const std::uint8_t> context,
                                          std::size_t length);

struct InitialSecrets {
    std::vector<std::uint8_t> clientSecret;  // 32 bytes
    std::vector<std::uint8_t> serverSecret;  // 32 bytes

    /// From the client's first Destination Connection ID and the version; QUICError::unsupportedVersion
    /// (thrown) for a version other than 1 and 2.
    static InitialSecrets derive(const ConnectionID& connectionID, QUICVersion version);
};

struct PacketProtectionPair {
    std::shared_ptr<PacketOpener> opener;
    std::shared_ptr<PacketSealer> sealer;
};

struct KeyMaterial {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> iv;
    std::vector<std::uint8_t> hp;
    QUICCipherSuite cipherSuite = QUICCipherSuite::aes128GcmSha256;

    /// Key, IV and header-protection key from one traffic secret, with the labels of the version
    /// (QUICError::unsupportedVersion, thrown, for a version other than 1 and 2).
    static KeyMaterial derive(std::span<const std::uint8_t> secret,
                              QUICCipherSuite cipherSuite = QUICCipherSuite::aes128GcmSha256,
                              QUICVersion version = QUICVersion::v1());

    /// Key and IV only, `hp` left empty: the material of a key update, which keeps the
    /// header-protection key of the generation before it.
    static KeyMaterial deriveKeyAndIV(std::span<const std::uint8_t> secret, QUICCipherSuite cipherSuite,
                                      QUICVersion version);

    /// The opener and sealer of this material, by its cipher suite.
    [[nodiscard]] PacketProtectionPair createCrypto() const;
    /// Only the opener, or only the sealer: each sets up its own cipher contexts, so a side
    /// that only reads (or only writes) with this material makes only the one it uses.
    [[nodiscard]] std::shared_ptr<PacketOpener> createOpener() const;
    [[nodiscard]] std::shared_ptr<PacketSealer> createSealer() const;

    friend bool operator==(const KeyMaterial&, const KeyMaterial&) = default;
};

/// The next generation's traffic secret (RFC 9001 section 6.1): HKDF-Expand-Label(secret, "quic ku"
/// or "quicv2 ku", "", hash length) with the hash of the suite (48 bytes of SHA-384 for AES-256-GCM,
/// else 32 of SHA-256).
Bytes nextTrafficSecret(std::span<const std::uint8_t> secret, QUICVersion version = QUICVersion::v1(),
                        QUICCipherSuite cipherSuite = QUICCipherSuite::aes128GcmSha256);

}  // namespace corvalis::quic
