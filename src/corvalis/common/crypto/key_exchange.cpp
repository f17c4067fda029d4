#include "corvalis/common/crypto/key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "corvalis/common/crypto/evp_key_util.h"

namespace corvalis::crypto {

using detail::throwCryptoError;

void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

KeyAgreementPrivateKey KeyAgreementPrivateKey::generate(KeyAgreementCurve curve) {
    if (curve == KeyAgreementCurve::x25519) return {curve, detail::generateKey("X25519", nullptr)};
    return {curve, detail::generateKey(nullptr, "P-256")};
}

std::vector<std::uint8_t> KeyAgreementPrivateKey::publicKeyBytes() const {
    if (curve_ == KeyAgreementCurve::x25519) return detail::rawPublicKey(key_.get());
    return detail::ecPublicPoint(key_.get());
}

std::vector<std::uint8_t> KeyAgreementPrivateKey::deriveSharedSecret(std::span<const std::uint8_t> peerPublicKey) const {
    std::shared_ptr<EVP_PKEY> peer;
    if (curve_ == KeyAgreementCurve::x25519) {
        if (peerPublicKey.size() != 32) throw CryptoError("invalid X25519 public key: wrong length");
        EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size());
        if (raw == nullptr) throwCryptoError("invalid X25519 public key");
        peer = detail::ownKey(raw);
    } else {
        peer = detail::ecPublicKey("P-256", peerPublicKey);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    std::vector<std::uint8_t> secret;
    std::size_t len = 0;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 1) == 1 &&
              EVP_PKEY_derive(ctx, nullptr, &len) == 1;
    if (ok) {
        secret.resize(len);
        ok = EVP_PKEY_derive(ctx, secret.data(), &len) == 1;
        secret.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        cleanse(secret);
        throwCryptoError("key agreement failed");
    }
    return secret;
}

}  // namespace corvalis::crypto
