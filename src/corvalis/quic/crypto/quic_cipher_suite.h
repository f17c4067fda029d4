#pragma once
// The packet-protection cipher suites of QUIC with TLS 1.3. Only the SHA-256 suites are carried:
// TLS_AES_256_GCM_SHA384 is neither offered nor accepted.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvalis::quic {

enum class QUICCipherSuite : std::uint8_t { aes128GcmSha256, chacha20Poly1305Sha256 };

constexpr std::size_t keyLength(QUICCipherSuite suite) noexcept {
    return suite == QUICCipherSuite::aes128GcmSha256 ? 16 : 32;
}
constexpr std::size_t hpKeyLength(QUICCipherSuite suite) noexcept { return keyLength(suite); }
constexpr std::size_t ivLength(QUICCipherSuite) noexcept { return 12; }

/// The TLS 1.3 cipher suite code of the suite (0x1301 or 0x1303).
constexpr std::uint16_t tlsCipherSuiteCode(QUICCipherSuite suite) noexcept {
    return suite == QUICCipherSuite::aes128GcmSha256 ? 0x1301 : 0x1303;
}

/// The suite for a negotiated TLS 1.3 cipher suite code; nothing for any other code, including
/// TLS_AES_256_GCM_SHA384 (0x1302).
constexpr std::optional<QUICCipherSuite> quicCipherSuiteFromTLS(std::uint16_t code) noexcept {
    if (code == 0x1301) return QUICCipherSuite::aes128GcmSha256;
    if (code == 0x1303) return QUICCipherSuite::chacha20Poly1305Sha256;
    return std::nullopt;
}

}  // namespace corvalis::quic
