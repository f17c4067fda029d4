/*
 * Guards the step from wire numbers to enums and gives names and sizes for the enum values. Each
 * FromCode function returns nullopt for a number outside its set and leaves the caller to choose
 * between skipping and failing; the list decoders for groups and signature schemes skip. The name
 * and length functions take the enum value itself and have an answer for every input.
 */
#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

// A new message type has to be added to this list as well as to the enum and name(), since the
// cast alone would accept any byte.
std::optional<HandshakeType> handshakeTypeFromCode(std::uint8_t code) noexcept {
    switch (code) {
        case 1: case 2: case 4: case 5: case 8: case 11: case 13: case 15: case 20: case 24: case 254:
            return static_cast<HandshakeType>(code);
        default:
            return std::nullopt;
    }
}

std::optional<CipherSuite> cipherSuiteFromCode(std::uint16_t code) noexcept {
    // A contiguous range: AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, in that order. The
    // AES-CCM suites, 0x1304 and 0x1305, give nullopt.
    if (code >= 0x1301 && code <= 0x1303) return static_cast<CipherSuite>(code);
    return std::nullopt;
}

std::optional<NamedGroup> namedGroupFromCode(std::uint16_t code) noexcept {
    switch (code) {
        // The NIST curves P-256, P-384 and P-521, then x25519 and x448. This is wider than
        // SupportedGroupsExtension::defaultList(), so a decoded list can hold groups that the
        // default does not offer.
        case 0x17: case 0x18: case 0x19: case 0x1D: case 0x1E:
            return static_cast<NamedGroup>(code);
        default:
            return std::nullopt;
    }
}

std::optional<SignatureScheme> signatureSchemeFromCode(std::uint16_t code) noexcept {
    switch (code) {
        // ECDSA and RSA-PSS, then Ed25519, Ed448 and the RSA PKCS#1 schemes. TLS 1.3 allows the
        // PKCS#1 ones for signatures in certificates, not for handshake signatures.
        case 0x0403: case 0x0503: case 0x0603: case 0x0804: case 0x0805: case 0x0806:
        case 0x0807: case 0x0808: case 0x0401: case 0x0501: case 0x0601:
            return static_cast<SignatureScheme>(code);
        default:
            return std::nullopt;
    }
}

std::optional<TLSExtensionType> extensionTypeFromCode(std::uint16_t code) noexcept {
    switch (code) {
        case 0: case 10: case 13: case 16: case 41: case 42: case 43: case 45: case 51: case 57:
            return static_cast<TLSExtensionType>(code);
        default:
            return std::nullopt;
    }
}

// Without a default, compilers can warn when an enumerator has no case. The return after the
// switch still matters: a cast can produce a value with no enumerator, and running off the end
// would be undefined behaviour.
std::string_view name(HandshakeType type) noexcept {
    switch (type) {
        case HandshakeType::clientHello: return "clientHello";
        case HandshakeType::serverHello: return "serverHello";
        case HandshakeType::newSessionTicket: return "newSessionTicket";
        case HandshakeType::endOfEarlyData: return "endOfEarlyData";
        case HandshakeType::encryptedExtensions: return "encryptedExtensions";
        case HandshakeType::certificate: return "certificate";
        case HandshakeType::certificateRequest: return "certificateRequest";
        case HandshakeType::certificateVerify: return "certificateVerify";
        case HandshakeType::finished: return "finished";
        case HandshakeType::keyUpdate: return "keyUpdate";
        case HandshakeType::messageHash: return "messageHash";
    }
    return "unknown";
}

std::string_view name(CipherSuite suite) noexcept {
    switch (suite) {
        case CipherSuite::tls_aes_128_gcm_sha256: return "tls_aes_128_gcm_sha256";
        case CipherSuite::tls_aes_256_gcm_sha384: return "tls_aes_256_gcm_sha384";
        case CipherSuite::tls_chacha20_poly1305_sha256: return "tls_chacha20_poly1305_sha256";
    }
    return "unknown";
}

std::string_view name(NamedGroup group) noexcept {
    switch (group) {
        case NamedGroup::secp256r1: return "secp256r1";
        case NamedGroup::secp384r1: return "secp384r1";
        case NamedGroup::secp521r1: return "secp521r1";
        case NamedGroup::x25519: return "x25519";
        case NamedGroup::x448: return "x448";
    }
    return "unknown";
}

std::string_view name(SignatureScheme scheme) noexcept {
    switch (scheme) {
        case SignatureScheme::ecdsa_secp256r1_sha256: return "ecdsa_secp256r1_sha256";
        case SignatureScheme::ecdsa_secp384r1_sha384: return "ecdsa_secp384r1_sha384";
        case SignatureScheme::ecdsa_secp521r1_sha512: return "ecdsa_secp521r1_sha512";
        case SignatureScheme::rsa_pss_rsae_sha256: return "rsa_pss_rsae_sha256";
        case SignatureScheme::rsa_pss_rsae_sha384: return "rsa_pss_rsae_sha384";
        case SignatureScheme::rsa_pss_rsae_sha512: return "rsa_pss_rsae_sha512";
        case SignatureScheme::ed25519: return "ed25519";
        case SignatureScheme::ed448: return "ed448";
        case SignatureScheme::rsa_pkcs1_sha256: return "rsa_pkcs1_sha256";
        case SignatureScheme::rsa_pkcs1_sha384: return "rsa_pkcs1_sha384";
        case SignatureScheme::rsa_pkcs1_sha512: return "rsa_pkcs1_sha512";
    }
    return "unknown";
}

std::string_view name(TLSExtensionType type) noexcept {
    switch (type) {
        case TLSExtensionType::serverName: return "serverName";
        case TLSExtensionType::supportedGroups: return "supportedGroups";
        case TLSExtensionType::signatureAlgorithms: return "signatureAlgorithms";
        case TLSExtensionType::alpn: return "alpn";
        case TLSExtensionType::preSharedKey: return "preSharedKey";
        case TLSExtensionType::earlyData: return "earlyData";
        case TLSExtensionType::supportedVersions: return "supportedVersions";
        case TLSExtensionType::pskKeyExchangeModes: return "pskKeyExchangeModes";
        case TLSExtensionType::keyShare: return "keyShare";
        case TLSExtensionType::quicTransportParameters: return "quicTransportParameters";
    }
    return "unknown";
}

std::size_t hashLength(CipherSuite suite) noexcept {
    // SHA-384 gives 48 bytes and SHA-256 gives 32. A suite added later falls into the 32 branch
    // unless this line changes.
    return suite == CipherSuite::tls_aes_256_gcm_sha384 ? 48 : 32;
}

std::size_t keyLength(CipherSuite suite) noexcept {
    // AES-128 takes a 16-byte key; AES-256 and ChaCha20 take 32, and so would a suite added later
    // without a change here.
    return suite == CipherSuite::tls_aes_128_gcm_sha256 ? 16 : 32;
}

// The three suites share a 96-bit nonce, so the argument is unnamed and unused.
std::size_t ivLength(CipherSuite) noexcept { return 12; }

}  // namespace corvalis::tls
