#pragma once
// Ephemeral Diffie-Hellman keys (X25519 and P-256 ECDH) over OpenSSL 3 libcrypto.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvalis/common/crypto/digest.h"

struct evp_pkey_st;

namespace corvalis::crypto {

enum class KeyAgreementCurve { x25519, p256 };

/// A private key for one key agreement. Copies share the key.
class KeyAgreementPrivateKey {
public:
    /// A fresh key from the system's secure random source.
    static KeyAgreementPrivateKey generate(KeyAgreementCurve curve);

    [[nodiscard]] KeyAgreementCurve curve() const { return curve_; }
    /// X25519: the 32-byte raw key (RFC 7748). P-256: the 65-byte uncompressed X9.63 point.
    [[nodiscard]] std::vector<std::uint8_t> publicKeyBytes() const;
    /// The raw Diffie-Hellman output (32 bytes for both curves: for P-256 the
    /// x-coordinate of the shared point). Throws CryptoError when the peer's
    /// share is not a valid public key of the curve or the agreement fails.
    [[nodiscard]] std::vector<std::uint8_t> deriveSharedSecret(std::span<const std::uint8_t> peerPublicKey) const;

private:
    KeyAgreementPrivateKey(KeyAgreementCurve curve, std::shared_ptr<evp_pkey_st> key)
        : curve_(curve), key_(std::move(key)) {}
    KeyAgreementCurve curve_;
    std::shared_ptr<evp_pkey_st> key_;
};

/// Overwrites memory that held secret material.
void cleanse(std::span<std::uint8_t> bytes);

}  // namespace corvalis::crypto
