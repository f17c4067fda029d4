#pragma once
// Signing and verification keys of the handshake and the chain validator:
// ECDSA P-256/SHA-256, ECDSA P-384/SHA-384 and Ed25519. RSA is not supported.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "corvalis/common/crypto/signature.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/x509/x509_certificate.h"

namespace corvalis::x509 {

class SignatureError : public std::exception {
public:
    enum class Kind { unsupportedScheme, invalidSignature, invalidPublicKey, signingFailed };

    static SignatureError unsupportedScheme(tls::SignatureScheme scheme);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] tls::SignatureScheme scheme() const { return scheme_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    SignatureError(Kind kind, tls::SignatureScheme scheme, std::string text)
        : kind_(kind), scheme_(scheme), text_(std::move(text)) {}
    Kind kind_;
    tls::SignatureScheme scheme_;
    std::string text_;
};

class VerificationKey {
public:
    enum class Kind { p256, p384, ed25519 };

    /// Key bytes for ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384 or ed25519;
    /// other schemes throw SignatureError::unsupportedScheme; bytes that are
    /// no key of the curve throw crypto::CryptoError.
    VerificationKey(std::span<const std::uint8_t> publicKeyBytes, tls::SignatureScheme scheme);
    explicit VerificationKey(crypto::SignaturePublicKey key) : key_(std::move(key)) {}

    static VerificationKey fromCertificate(const X509Certificate& certificate);
    static VerificationKey fromCertificateData(std::span<const std::uint8_t> der);
    static VerificationKey fromPublicKey(const SubjectPublicKey& publicKey);

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] tls::SignatureScheme scheme() const;
    [[nodiscard]] std::vector<std::uint8_t> publicKeyBytes() const { return key_.publicKeyBytes(); }
    /// ECDSA: the signature must be DER (else crypto::CryptoError). Ed25519:
    /// a wrong-length signature is false.
    [[nodiscard]] bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) const {
        return key_.verify(signature, message);
    }
    [[nodiscard]] const crypto::SignaturePublicKey& key() const { return key_; }

private:
    crypto::SignaturePublicKey key_;
};

class SigningKey {
public:
    using Kind = VerificationKey::Kind;
    explicit SigningKey(crypto::SignaturePrivateKey key) : key_(std::move(key)) {}

    static SigningKey generateP256();
    static SigningKey generateP384();
    static SigningKey generateEd25519();

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] tls::SignatureScheme scheme() const;
    [[nodiscard]] std::vector<std::uint8_t> publicKeyBytes() const { return key_.publicKeyBytes(); }
    [[nodiscard]] VerificationKey verificationKey() const { return VerificationKey(key_.publicKey()); }
    /// DER ECDSA (SHA-256 for P-256, SHA-384 for P-384) or 64-byte Ed25519.
    [[nodiscard]] std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const { return key_.sign(message); }
    [[nodiscard]] const crypto::SignaturePrivateKey& key() const { return key_; }

private:
    crypto::SignaturePrivateKey key_;
};

namespace TLSSignature {
/// DER ECDSA P-256/SHA-256 signature of the data.
std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const crypto::SignaturePrivateKey& privateKey);
/// The private key as its 32-byte scalar; only ecdsa_secp256r1_sha256.
std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, std::span<const std::uint8_t> privateKey,
                               tls::SignatureScheme scheme);
bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            const crypto::SignaturePublicKey& publicKey);
/// The public key as 65 X9.63 bytes; only ecdsa_secp256r1_sha256.
bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            std::span<const std::uint8_t> publicKey, tls::SignatureScheme scheme);
/// 64 spaces, the context string, 0x00, the transcript hash (RFC 8446 section 4.4.3).
std::vector<std::uint8_t> certificateVerifyContent(std::span<const std::uint8_t> transcriptHash, bool isServer);
}  // namespace TLSSignature

}  // namespace corvalis::x509
