#pragma once
// TLS 1.3 code points (handshake types, cipher suites, named groups,
// signature schemes, extension types) and protocol constants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace corvalis::tls {

enum class HandshakeType : std::uint8_t {
    clientHello = 1,
    serverHello = 2,
    newSessionTicket = 4,
    endOfEarlyData = 5,
    encryptedExtensions = 8,
    certificate = 11,
    certificateRequest = 13,
    certificateVerify = 15,
    finished = 20,
    keyUpdate = 24,
    messageHash = 254,  // stands in for the first ClientHello after a HelloRetryRequest
};

enum class CipherSuite : std::uint16_t {
    tls_aes_128_gcm_sha256 = 0x1301,
    tls_aes_256_gcm_sha384 = 0x1302,
    tls_chacha20_poly1305_sha256 = 0x1303,
};

enum class NamedGroup : std::uint16_t {
    secp256r1 = 0x0017,
    secp384r1 = 0x0018,
    secp521r1 = 0x0019,
    x25519 = 0x001D,
    x448 = 0x001E,
};

enum class SignatureScheme : std::uint16_t {
    ecdsa_secp256r1_sha256 = 0x0403,
    ecdsa_secp384r1_sha384 = 0x0503,
    ecdsa_secp521r1_sha512 = 0x0603,
    rsa_pss_rsae_sha256 = 0x0804,
    rsa_pss_rsae_sha384 = 0x0805,
    rsa_pss_rsae_sha512 = 0x0806,
    ed25519 = 0x0807,
    ed448 = 0x0808,
    rsa_pkcs1_sha256 = 0x0401,
    rsa_pkcs1_sha384 = 0x0501,
    rsa_pkcs1_sha512 = 0x0601,
};

enum class TLSExtensionType : std::uint16_t {
    serverName = 0,
    supportedGroups = 10,
    signatureAlgorithms = 13,
    alpn = 16,
    preSharedKey = 41,
    earlyData = 42,
    supportedVersions = 43,
    pskKeyExchangeModes = 45,
    keyShare = 51,
    quicTransportParameters = 57,
};

inline constexpr std::array<CipherSuite, 3> allCipherSuites = {
    CipherSuite::tls_aes_128_gcm_sha256,
    CipherSuite::tls_aes_256_gcm_sha384,
    CipherSuite::tls_chacha20_poly1305_sha256,
};

template <typename Enum>
constexpr auto codeOf(Enum value) noexcept {
    return static_cast<std::underlying_type_t<Enum>>(value);
}

/// The case with that code, or none for a code outside the table.
std::optional<HandshakeType> handshakeTypeFromCode(std::uint8_t code) noexcept;
std::optional<CipherSuite> cipherSuiteFromCode(std::uint16_t code) noexcept;
std::optional<NamedGroup> namedGroupFromCode(std::uint16_t code) noexcept;
std::optional<SignatureScheme> signatureSchemeFromCode(std::uint16_t code) noexcept;
std::optional<TLSExtensionType> extensionTypeFromCode(std::uint16_t code) noexcept;

/// Case names, as error texts print them (e.g. "newSessionTicket").
std::string_view name(HandshakeType type) noexcept;
std::string_view name(CipherSuite suite) noexcept;
std::string_view name(NamedGroup group) noexcept;
std::string_view name(SignatureScheme scheme) noexcept;
std::string_view name(TLSExtensionType type) noexcept;

/// Sizes in bytes of a suite's hash output, AEAD key and AEAD IV.
std::size_t hashLength(CipherSuite suite) noexcept;
std::size_t keyLength(CipherSuite suite) noexcept;
std::size_t ivLength(CipherSuite suite) noexcept;

using Random = std::array<std::uint8_t, 32>;

namespace TLSConstants {
inline constexpr std::uint16_t version13 = 0x0304;
inline constexpr std::uint16_t legacyVersion = 0x0303;
inline constexpr std::size_t randomLength = 32;
inline constexpr std::size_t sessionIDMaxLength = 32;
inline constexpr std::size_t verifyDataLength = 32;
/// Largest handshake message body this stack accepts from a peer (the same
/// reassembly cap as the handshake engine's message buffer).
inline constexpr std::uint32_t maxHandshakeMessageLength = 65536;
/// SHA-256("HelloRetryRequest"), RFC 8446 section 4.1.3.
inline constexpr Random helloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C,
};
}  // namespace TLSConstants

}  // namespace corvalis::tls
