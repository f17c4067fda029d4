#pragma once
// Signing and verification keys: ECDSA P-256/SHA-256, ECDSA P-384/SHA-384 and
// Ed25519, over OpenSSL 3 libcrypto. ECDSA signatures are DER ECDSA-Sig-Value.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/common/crypto/digest.h"

struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace corvalis::crypto {

namespace detail {
/// An OpenSSL operation context of one key (verification or signing), made at the first
/// operation and shared by the copies of the key; one operation at a time uses it.
struct KeyOperationContext {
    KeyOperationContext() = default;
    KeyOperationContext(const KeyOperationContext&) = delete;
    KeyOperationContext& operator=(const KeyOperationContext&) = delete;
    ~KeyOperationContext();
    std::mutex mutex;
    evp_pkey_ctx_st* context = nullptr;
};
}  // namespace detail

enum class SignatureAlgorithm { ecdsaP256Sha256, ecdsaP384Sha384, ed25519 };

class SignaturePublicKey {
public:
    /// X9.63 point (P-256: 65 bytes, P-384: 97 bytes; compressed points are
    /// accepted too) or the 32-byte raw Ed25519 key. Throws CryptoError. The same bytes
    /// made into a key again give the same key object (the last 8 keys are kept).
    static SignaturePublicKey fromPublicKeyBytes(SignatureAlgorithm algorithm, std::span<const std::uint8_t> bytes);
    /// From a DER SubjectPublicKeyInfo. Nothing when the key is not a P-256,
    /// P-384 or Ed25519 key (or does not decode).
    static std::optional<SignaturePublicKey> fromSubjectPublicKeyInfo(std::span<const std::uint8_t> der);

    [[nodiscard]] SignatureAlgorithm algorithm() const { return algorithm_; }
    /// Uncompressed X9.63 point for ECDSA, 32 raw bytes for Ed25519.
    [[nodiscard]] std::vector<std::uint8_t> publicKeyBytes() const;
    /// The DER SubjectPublicKeyInfo.
    [[nodiscard]] std::vector<std::uint8_t> subjectPublicKeyInfo() const;
    /// True when the signature is valid for the message. ECDSA: throws
    /// CryptoError when the signature is not a DER ECDSA-Sig-Value. Ed25519:
    /// a signature of the wrong length is false.
    [[nodiscard]] bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) const;

private:
    SignaturePublicKey(SignatureAlgorithm algorithm, std::shared_ptr<evp_pkey_st> key)
        : algorithm_(algorithm), key_(std::move(key)), verifier_(std::make_shared<detail::KeyOperationContext>()) {}
    /// fromPublicKeyBytes without the recent keys.
    static SignaturePublicKey makeFromPublicKeyBytes(SignatureAlgorithm algorithm, std::span<const std::uint8_t> bytes);
    /// Takes a key of our own: the three supported kinds, EC points written uncompressed.
    static std::optional<SignaturePublicKey> fromOwnedKey(std::shared_ptr<evp_pkey_st> key);
    SignatureAlgorithm algorithm_;
    std::shared_ptr<evp_pkey_st> key_;
    /// The ECDSA verification context.
    std::shared_ptr<detail::KeyOperationContext> verifier_;
};

class SignaturePrivateKey {
public:
    static SignaturePrivateKey generate(SignatureAlgorithm algorithm);
    /// From the raw private scalar (32 bytes for P-256, 48 for P-384) or the
    /// 32-byte Ed25519 seed. Throws CryptoError for a wrong length or a value
    /// that is not a valid private key.
    static SignaturePrivateKey fromRawPrivateKey(SignatureAlgorithm algorithm, std::span<const std::uint8_t> raw);

    [[nodiscard]] SignatureAlgorithm algorithm() const { return algorithm_; }
    [[nodiscard]] std::vector<std::uint8_t> publicKeyBytes() const;
    [[nodiscard]] SignaturePublicKey publicKey() const;
    /// DER ECDSA signature over the SHA-256/SHA-384 hash of the message, or
    /// the 64-byte Ed25519 signature of the message.
    [[nodiscard]] std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

private:
    SignaturePrivateKey(SignatureAlgorithm algorithm, std::shared_ptr<evp_pkey_st> key)
        : algorithm_(algorithm), key_(std::move(key)), signer_(std::make_shared<detail::KeyOperationContext>()) {}
    SignatureAlgorithm algorithm_;
    std::shared_ptr<evp_pkey_st> key_;
    /// The ECDSA signing context.
    std::shared_ptr<detail::KeyOperationContext> signer_;
};

}  // namespace corvalis::crypto
