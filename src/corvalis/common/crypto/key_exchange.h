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
    /// The X25519 key of a 32-byte private key (RFC 7748); CryptoError for another length.
    static KeyAgreementPrivateKey fromX25519PrivateKey(std::span<const std::uint8_t> privateKey);
    /// A key never handed out before, made ahead when it could be: the thread's spare key of the
    /// curve if it holds one (see refillSpareKeys), else a fresh key. The curve's spare is then
    /// wanted again.
    static KeyAgreementPrivateKey takeSpareOrGenerate(KeyAgreementCurve curve);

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

/// Spare keys. A thread that runs handshakes keeps one key per curve it has used, made while it
/// has nothing else to do (once its loop has gone quiet after the handshake that took the last
/// one), so that the next handshake does not wait for key generation while its peer waits for
/// it. A spare is handed out once and lives only on its thread.
///
/// True when a key was taken on this thread and no refill has been claimed since: the caller then
/// runs refillSpareKeys on this thread once the thread is idle. Claims once per taking.
[[nodiscard]] bool claimSpareKeyRefill();
/// Makes the missing spare of every curve this thread has taken a key of. A failure leaves the
/// spare missing (the next handshake makes its own key and meets the error there).
void refillSpareKeys() noexcept;
/// Whether this thread holds a spare key of the curve.
[[nodiscard]] bool hasSpareKey(KeyAgreementCurve curve);

/// Overwrites memory that held secret material.
void cleanse(std::span<std::uint8_t> bytes);

}  // namespace corvalis::crypto
