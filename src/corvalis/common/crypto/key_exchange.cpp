#include "corvalis/common/crypto/key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>

#include "corvalis/common/crypto/evp_key_util.h"
#include "corvalis/common/crypto/random.h"

namespace corvalis::crypto {

using detail::throwCryptoError;

void cleanse(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

/// The raw Diffie-Hellman output of our key and the peer's into `secret`; false when OpenSSL
/// refuses the agreement. `checkPeer` asks OpenSSL to check the peer's key first.
bool derive(EVP_PKEY* ours, EVP_PKEY* peer, int checkPeer, std::vector<std::uint8_t>& secret) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
    std::size_t len = 0;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, checkPeer) == 1 &&
              EVP_PKEY_derive(ctx, nullptr, &len) == 1;
    if (ok) {
        secret.resize(len);
        ok = EVP_PKEY_derive(ctx, secret.data(), &len) == 1;
        secret.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

/// An X25519 key object with both halves as given (nothing is computed or checked), made on the
/// thread's import context.
std::shared_ptr<EVP_PKEY> x25519KeyPair(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> publicKey) {
    thread_local const std::shared_ptr<EVP_PKEY_CTX> import(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr),
                                                            EVP_PKEY_CTX_free);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<std::uint8_t*>(privateKey.data()),
                                          privateKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(publicKey.data()),
                                          publicKey.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (import == nullptr || EVP_PKEY_fromdata_init(import.get()) != 1 ||
        EVP_PKEY_fromdata(import.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
        throwCryptoError("invalid X25519 private key");
    }
    return detail::ownKey(key);
}

/// The X25519 key of a private key. Its public key is X25519(k, 9) (RFC 7748 section 6.1),
/// computed by OpenSSL's key agreement with the base point as the peer: OpenSSL 3.0 computes the
/// public key of a new or imported private key on a generic fixed-base path that takes longer
/// than the agreement's ladder.
std::shared_ptr<EVP_PKEY> x25519KeyFromPrivate(std::span<const std::uint8_t> privateKey) {
    static constexpr std::uint8_t basePoint[32] = {9};
    thread_local const std::shared_ptr<EVP_PKEY> base = [] {
        EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, basePoint, sizeof basePoint);
        if (raw == nullptr) throwCryptoError("key generation failed");
        return detail::ownKey(raw);
    }();
    // The agreement reads the private half only; the public half is filled in afterwards.
    const std::uint8_t unknown[32] = {};
    std::vector<std::uint8_t> publicKey;
    if (!derive(x25519KeyPair(privateKey, unknown).get(), base.get(), 0, publicKey) || publicKey.size() != 32) {
        throwCryptoError("key generation failed");
    }
    return x25519KeyPair(privateKey, publicKey);
}

}  // namespace

KeyAgreementPrivateKey KeyAgreementPrivateKey::generate(KeyAgreementCurve curve) {
    if (curve == KeyAgreementCurve::p256) return {curve, detail::generateKey(nullptr, "P-256")};
    std::uint8_t privateKey[32];
    if (RAND_priv_bytes(privateKey, sizeof privateKey) != 1) throwCryptoError("key generation failed");
    try {
        auto key = x25519KeyFromPrivate(privateKey);
        cleanse(privateKey);
        return {curve, std::move(key)};
    } catch (...) {
        cleanse(privateKey);
        throw;
    }
}

KeyAgreementPrivateKey KeyAgreementPrivateKey::fromX25519PrivateKey(std::span<const std::uint8_t> privateKey) {
    if (privateKey.size() != 32) throw CryptoError("invalid X25519 private key: wrong length");
    return {KeyAgreementCurve::x25519, x25519KeyFromPrivate(privateKey)};
}

namespace {

/// The thread's spare keys, one slot per curve. Spares made before a fork are dropped in the
/// child, so that parent and child never both hand out one key.
struct SpareKeys {
    static constexpr std::size_t curves = 2;
    std::optional<KeyAgreementPrivateKey> spare[curves];
    bool taken[curves] = {};
    bool refillClaimed = true;
    std::uint64_t forkGeneration = detail::forkGeneration();

    static SpareKeys& ofThisThread() {
        thread_local SpareKeys keys;
        if (detail::forkedSince(keys.forkGeneration)) {
            for (auto& spare : keys.spare) spare.reset();
        }
        return keys;
    }
};

std::size_t slotOf(KeyAgreementCurve curve) { return curve == KeyAgreementCurve::x25519 ? 0 : 1; }

}  // namespace

KeyAgreementPrivateKey KeyAgreementPrivateKey::takeSpareOrGenerate(KeyAgreementCurve curve) {
    SpareKeys& keys = SpareKeys::ofThisThread();
    const std::size_t slot = slotOf(curve);
    keys.taken[slot] = true;
    keys.refillClaimed = false;
    if (auto& spare = keys.spare[slot]) {
        KeyAgreementPrivateKey key = std::move(*spare);
        spare.reset();
        return key;
    }
    return generate(curve);
}

bool claimSpareKeyRefill() {
    SpareKeys& keys = SpareKeys::ofThisThread();
    if (keys.refillClaimed) return false;
    keys.refillClaimed = true;
    return true;
}

void refillSpareKeys() noexcept {
    SpareKeys& keys = SpareKeys::ofThisThread();
    for (const auto curve : {KeyAgreementCurve::x25519, KeyAgreementCurve::p256}) {
        const std::size_t slot = slotOf(curve);
        if (!keys.taken[slot] || keys.spare[slot]) continue;
        try {
            keys.spare[slot] = KeyAgreementPrivateKey::generate(curve);
        } catch (...) {
            // The next handshake makes its own key and meets the error there.
        }
    }
}

bool hasSpareKey(KeyAgreementCurve curve) { return SpareKeys::ofThisThread().spare[slotOf(curve)].has_value(); }

std::vector<std::uint8_t> KeyAgreementPrivateKey::publicKeyBytes() const {
    if (curve_ == KeyAgreementCurve::x25519) return detail::rawPublicKey(key_.get());
    return detail::ecPublicPoint(key_.get());
}

namespace {

/// The thread's X25519 public key object for peers' shares: made once, then given each share's
/// bytes in place (a public key holds no secret). Making a key object looks its key type up by
/// name, twice, in OpenSSL's name map.
EVP_PKEY* x25519PeerKey(std::span<const std::uint8_t> share) {
    thread_local const std::shared_ptr<EVP_PKEY> key = [&] {
        EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share.data(), share.size());
        if (raw == nullptr) throwCryptoError("invalid X25519 public key");
        return detail::ownKey(raw);
    }();
    if (EVP_PKEY_set1_encoded_public_key(key.get(), share.data(), share.size()) != 1) {
        throwCryptoError("invalid X25519 public key");
    }
    return key.get();
}

}  // namespace

std::vector<std::uint8_t> KeyAgreementPrivateKey::deriveSharedSecret(std::span<const std::uint8_t> peerPublicKey) const {
    std::shared_ptr<EVP_PKEY> ecPeer;
    EVP_PKEY* peer = nullptr;
    if (curve_ == KeyAgreementCurve::x25519) {
        if (peerPublicKey.size() != 32) throw CryptoError("invalid X25519 public key: wrong length");
        peer = x25519PeerKey(peerPublicKey);
    } else {
        ecPeer = detail::ecPublicKey("P-256", peerPublicKey);
        peer = ecPeer.get();
    }
    // A P-256 share is checked to be a point of the curve. Every 32 bytes are an X25519 public
    // key, and the derivation itself refuses the all-zero secret a low-order share gives.
    const int checkPeer = curve_ == KeyAgreementCurve::x25519 ? 0 : 1;
    std::vector<std::uint8_t> secret;
    if (!derive(key_.get(), peer, checkPeer, secret)) {
        cleanse(secret);
        throwCryptoError("key agreement failed");
    }
    return secret;
}

}  // namespace corvalis::crypto
