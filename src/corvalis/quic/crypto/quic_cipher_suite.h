#pragma once
// The packet-protection cipher suites of QUIC with TLS 1.3 (RFC 9001 section 5): the AEAD, its key
// and header-protection key lengths, and the hash that derives the keys from a traffic secret.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::quic {

enum class QUICCipherSuite : std::uint8_t { aes128GcmSha256, chacha20Poly1305Sha256, aes256GcmSha384 };

constexpr std::size_t keyLength(QUICCipherSuite suite) noexcept {
    return suite == QUICCipherSuite::aes128GcmSha256 ? 16 : 32;
}
constexpr std::size_t hpKeyLength(QUICCipherSuite suite) noexcept { return keyLength(suite); }
constexpr std::size_t ivLength(QUICCipherSuite) noexcept { return 12; }

/// The hash of HKDF for the suite's keys and key updates: SHA-384 for AES-256-GCM, else SHA-256.
constexpr crypto::DigestAlgorithm hashAlgorithm(QUICCipherSuite suite) noexcept {
    return suite == QUICCipherSuite::aes256GcmSha384 ? crypto::DigestAlgorithm::sha384
                                                     : crypto::DigestAlgorithm::sha256;
}
/// The length of the suite's traffic secrets: 48 for AES-256-GCM, else 32.
constexpr std::size_t secretLength(QUICCipherSuite suite) noexcept {
    return suite == QUICCipherSuite::aes256GcmSha384 ? 48 : 32;
}

/// The TLS 1.3 cipher suite code of the suite (0x1301, 0x1302 or 0x1303).
constexpr std::uint16_t tlsCipherSuiteCode(QUICCipherSuite suite) noexcept {
    switch (suite) {
        case QUICCipherSuite::aes128GcmSha256: return 0x1301;
        case QUICCipherSuite::aes256GcmSha384: return 0x1302;
        case QUICCipherSuite::chacha20Poly1305Sha256: return 0x1303;
    }
    return 0x1301;
}

/// The suite for a negotiated TLS 1.3 cipher suite code; nothing for any other code.
constexpr std::optional<QUICCipherSuite> quicCipherSuiteFromTLS(std::uint16_t code) noexcept {
    if (code == 0x1301) return QUICCipherSuite::aes128GcmSha256;
    if (code == 0x1302) return QUICCipherSuite::aes256GcmSha384;
    if (code == 0x1303) return QUICCipherSuite::chacha20Poly1305Sha256;
    return std::nullopt;
}

}  // namespace corvalis::quic
