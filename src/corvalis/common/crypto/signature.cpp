/*
 * Builds ECDSA and Ed25519 keys from raw bytes, DER or fresh generation, and signs and verifies
 * with them through OpenSSL. Ed25519 hands the whole message to a digest context made for each
 * call. ECDSA hashes the message first, then uses one operation context per key, created on first
 * use and guarded by a mutex; copies of a key share it, so their ECDSA operations run one at a
 * time. Public keys made from bytes, including those derived from a private key, pass through a
 * process-wide list of recent keys with its own mutex.
 */
#include "corvalis/common/crypto/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "corvalis/common/crypto/evp_key_util.h"
#include "corvalis/common/crypto/key_exchange.h"

namespace corvalis::crypto {

using detail::throwCryptoError;

namespace {

// Anything but P-256 maps to P-384 here and in the two helpers below, so callers must branch off
// Ed25519 before using them.
const char* groupName(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::ecdsaP256Sha256 ? "P-256" : "P-384";
}

int curveNid(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::ecdsaP256Sha256 ? NID_X9_62_prime256v1 : NID_secp384r1;
}

/// SHA-256 or SHA-384 fetched once, so hashing a message looks nothing up.
const EVP_MD* fetchedDigest(SignatureAlgorithm algorithm) {
    return detail::fetchedDigest(algorithm == SignatureAlgorithm::ecdsaP256Sha256 ? DigestAlgorithm::sha256
                                                                                  : DigestAlgorithm::sha384);
}

// Shared by the public and private key classes, since an OpenSSL private key object also carries
// its public half.
std::vector<std::uint8_t> publicBytes(SignatureAlgorithm algorithm, EVP_PKEY* key) {
    if (algorithm == SignatureAlgorithm::ed25519) return detail::rawPublicKey(key);
    return detail::ecPublicPoint(key);
}

struct BnFree {
    // Clears the number before freeing it, because it holds the private scalar.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

/// Builds an EC private key from its scalar, with the public point computed from it.
std::shared_ptr<EVP_PKEY> ecPrivateKey(SignatureAlgorithm algorithm, std::span<const std::uint8_t> scalar) {
    const std::size_t expected = algorithm == SignatureAlgorithm::ecdsaP256Sha256 ? 32 : 48;
    if (scalar.size() != expected) {
        throw CryptoError("invalid private key: expected " + std::to_string(expected) + " bytes, got " +
                          std::to_string(scalar.size()));
    }
    EC_GROUP* group = EC_GROUP_new_by_curve_name(curveNid(algorithm));
    std::unique_ptr<BIGNUM, BnFree> priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    std::vector<std::uint8_t> pub(1 + 2 * expected);
    // The && chain stops at the first failure, so no later step sees a null object. A valid scalar
    // lies between 1 and the group order minus 1; zero or anything larger is rejected. The point
    // is scalar times generator, written as one format byte plus X and Y: 1 + 2 * 32 = 65 bytes
    // for P-256.
    bool ok = group != nullptr && priv && point != nullptr && !BN_is_zero(priv.get()) &&
              BN_cmp(priv.get(), EC_GROUP_get0_order(group)) < 0 &&
              EC_POINT_mul(group, point, priv.get(), nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) ==
                  pub.size();
    EC_POINT_free(point);
    EC_GROUP_free(group);
    if (!ok) throwCryptoError("invalid private key");

    // Padding to the full width keeps the buffer size fixed for small scalars: a P-256 scalar of 1
    // becomes 01 followed by 31 zero bytes.
    std::vector<std::uint8_t> privLE(expected);
    BN_bn2lebinpad(priv.get(), privLE.data(), static_cast<int>(privLE.size()));
    // These parameters only point at privLE and pub, so both buffers must stay alive and unchanged
    // until EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(groupName(algorithm)), 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, privLE.data(), privLE.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Wiped before the result is checked, so the scalar copy is cleared on failure too.
    cleanse(privLE);
    if (!ok) throwCryptoError("invalid private key");
    return detail::ownKey(key);
}

/// The digest an ECDSA algorithm signs (SHA-256 or SHA-384 of the message) into `digest`; its length.
unsigned int ecdsaDigest(SignatureAlgorithm algorithm, std::span<const std::uint8_t> message,
                         std::uint8_t (&digest)[EVP_MAX_MD_SIZE], const char* failure) {
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, fetchedDigest(algorithm), nullptr) != 1) {
        throwCryptoError(failure);
    }
    return length;
}

/// The key's kept operation context, made and set up by `init` at the first use. The caller
/// holds the slot's mutex.
EVP_PKEY_CTX* operationContext(detail::KeyOperationContext& slot, EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*),
                               const char* failure) {
    // The context is stored only after init succeeds. After a failure the slot stays null and the
    // next operation tries again, instead of using a half-prepared context.
    if (slot.context == nullptr) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        if (ctx == nullptr || init(ctx) != 1) {
            EVP_PKEY_CTX_free(ctx);
            throwCryptoError(failure);
        }
        slot.context = ctx;
    }
    return slot.context;
}

/// True when the bytes are exactly one DER ECDSA-Sig-Value.
bool isDerEcdsaSignature(std::span<const std::uint8_t> signature) {
    // Decoding moves p, not signature, so the original bytes remain available for the comparison
    // below.
    const unsigned char* p = signature.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    if (sig == nullptr) return false;
    unsigned char* der = nullptr;
    // Decoding alone would accept extra bytes after the structure. Encoding the parsed value again
    // and comparing catches that: a 70-byte signature with one byte appended re-encodes to 70, not
    // 71, and is refused.
    const int len = i2d_ECDSA_SIG(sig, &der);
    const bool same = len > 0 && static_cast<std::size_t>(len) == signature.size() &&
                      std::memcmp(der, signature.data(), signature.size()) == 0;
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return same;
}

}  // namespace

namespace {

/// The keys last made from public key bytes, most recent first. A client that pins its
/// server's key makes the same key at every handshake; it then shares one key object and one
/// verification context instead of building both each time. A public key holds no secret.
struct RecentPublicKeys {
    static constexpr std::size_t capacity = 8;
    struct Entry {
        SignatureAlgorithm algorithm;
        std::vector<std::uint8_t> bytes;
        SignaturePublicKey key;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    static RecentPublicKeys& shared() {
        // Allocated once and never deleted, so the list stays usable for threads or static
        // destructors that run during process exit.
        static auto* const keys = new RecentPublicKeys();
        return *keys;
    }
};

}  // namespace

SignaturePublicKey SignaturePublicKey::fromPublicKeyBytes(SignatureAlgorithm algorithm,
                                                          std::span<const std::uint8_t> bytes) {
    RecentPublicKeys& recent = RecentPublicKeys::shared();
    {
        std::lock_guard lock(recent.mutex);
        for (auto entry = recent.entries.begin(); entry != recent.entries.end(); ++entry) {
            // The input bytes are compared as given, so the compressed and uncompressed forms of
            // one point occupy separate entries.
            if (entry->algorithm == algorithm && std::equal(entry->bytes.begin(), entry->bytes.end(), bytes.begin(), bytes.end())) {
                // Moves the hit to the front and shifts the entries before it back by one: A B C
                // with a hit on C becomes C A B. The iterator is stale afterwards, hence the
                // return through front().
                std::rotate(recent.entries.begin(), entry, entry + 1);
                return recent.entries.front().key;
            }
        }
    }
    // Built without holding the lock, so decoding a new key does not hold up other threads'
    // lookups. Invalid bytes throw here and never enter the list.
    SignaturePublicKey key = makeFromPublicKeyBytes(algorithm, bytes);
    std::lock_guard lock(recent.mutex);
    // The last entry is the least recently used one, because hits and new keys both go to the
    // front.
    if (recent.entries.size() == RecentPublicKeys::capacity) recent.entries.pop_back();
    recent.entries.insert(recent.entries.begin(),
                          {algorithm, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), key});
    return key;
}

SignaturePublicKey SignaturePublicKey::makeFromPublicKeyBytes(SignatureAlgorithm algorithm,
                                                              std::span<const std::uint8_t> bytes) {
    if (algorithm == SignatureAlgorithm::ed25519) {
        if (bytes.size() != 32) throw CryptoError("invalid Ed25519 public key: wrong length");
        EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size());
        if (key == nullptr) throwCryptoError("invalid Ed25519 public key");
        return {algorithm, detail::ownKey(key)};
    }
    return {algorithm, detail::ecPublicKey(groupName(algorithm), bytes)};
}

std::optional<SignaturePublicKey> SignaturePublicKey::fromSubjectPublicKeyInfo(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (raw == nullptr) {
        // An undecodable key is an ordinary result here, so its errors are removed from the
        // thread's OpenSSL queue.
        ERR_clear_error();
        return std::nullopt;
    }
    return fromOwnedKey(detail::ownKey(raw));
}

std::optional<SignaturePublicKey> SignaturePublicKey::fromOwnedKey(std::shared_ptr<evp_pkey_st> key) {
    EVP_PKEY* raw = key.get();
    if (EVP_PKEY_is_a(raw, "ED25519")) return SignaturePublicKey(SignatureAlgorithm::ed25519, key);
    if (EVP_PKEY_is_a(raw, "EC")) {
        detail::useUncompressedPoints(raw);
        char group[64] = {};
        std::size_t len = 0;
        // The curve may be reported under either of two names, so both are accepted. A name that
        // does not fit the buffer makes the call fail, and the key is then treated as unsupported.
        if (EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1) {
            const std::string name(group, len);
            if (name == "prime256v1" || name == "P-256") return SignaturePublicKey(SignatureAlgorithm::ecdsaP256Sha256, key);
            if (name == "secp384r1" || name == "P-384") return SignaturePublicKey(SignatureAlgorithm::ecdsaP384Sha384, key);
        }
    }
    ERR_clear_error();
    return std::nullopt;
}

std::vector<std::uint8_t> SignaturePublicKey::publicKeyBytes() const { return publicBytes(algorithm_, key_.get()); }

std::vector<std::uint8_t> SignaturePublicKey::subjectPublicKeyInfo() const {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer, which is copied and must be released
    // with OPENSSL_free.
    const int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) throwCryptoError("encoding public key failed");
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool SignaturePublicKey::verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) const {
    // Runs before any hashing, so a malformed ECDSA signature throws whatever the message is,
    // while a well-formed but wrong one returns false.
    if (algorithm_ != SignatureAlgorithm::ed25519 && !isDerEcdsaSignature(signature)) {
        ERR_clear_error();
        throw CryptoError("invalid ECDSA signature: not a DER ECDSA-Sig-Value");
    }
    if (algorithm_ == SignatureAlgorithm::ed25519) {
        if (signature.size() != 64) return false;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx == nullptr) throwCryptoError("verify init failed");
        // No digest name is passed because Ed25519 does its own hashing over the whole message.
        // verifier_ is not used on this path.
        if (EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throwCryptoError("verify init failed");
        }
        const int rc = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        ERR_clear_error();
        return rc == 1;
    }
    // ECDSA verifies the message's digest: hashed with a digest fetched once, then checked
    // with the key's verification context, made on the first verification and kept with the key.
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    const unsigned int digestLength = ecdsaDigest(algorithm_, message, digest, "verify digest failed");
    // Taken after hashing, so a long message does not hold up other verifications with the same
    // key. It must cover both the lazy creation and the use of the context.
    std::lock_guard lock(verifier_->mutex);
    EVP_PKEY_CTX* ctx = operationContext(*verifier_, key_.get(), EVP_PKEY_verify_init, "verify init failed");
    const int rc = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, digestLength);
    // A rejected signature can leave entries in the thread's error queue, and clearing them keeps
    // a later failure from picking them up. A negative rc also counts as not valid.
    ERR_clear_error();
    return rc == 1;
}

// Runs when the last copy of the key goes away. The context is still null if no ECDSA operation
// took place, which EVP_PKEY_CTX_free accepts.
detail::KeyOperationContext::~KeyOperationContext() { EVP_PKEY_CTX_free(context); }

SignaturePrivateKey SignaturePrivateKey::generate(SignatureAlgorithm algorithm) {
    // Ed25519 is chosen by key type, the ECDSA keys by group name, so exactly one of the two
    // arguments is set.
    if (algorithm == SignatureAlgorithm::ed25519) return {algorithm, detail::generateKey("ED25519", nullptr)};
    return {algorithm, detail::generateKey(nullptr, groupName(algorithm))};
}

SignaturePrivateKey SignaturePrivateKey::fromRawPrivateKey(SignatureAlgorithm algorithm,
                                                           std::span<const std::uint8_t> raw) {
    if (algorithm == SignatureAlgorithm::ed25519) {
        // The ECDSA path makes its own length check inside ecPrivateKey.
        if (raw.size() != 32) throw CryptoError("invalid Ed25519 private key: expected 32 bytes");
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
        if (key == nullptr) throwCryptoError("invalid Ed25519 private key");
        return {algorithm, detail::ownKey(key)};
    }
    return {algorithm, ecPrivateKey(algorithm, raw)};
}

std::vector<std::uint8_t> SignaturePrivateKey::publicKeyBytes() const { return publicBytes(algorithm_, key_.get()); }

// Goes through the recent-key list, so repeated calls usually return the same key object and
// verification context.
SignaturePublicKey SignaturePrivateKey::publicKey() const { return SignaturePublicKey::fromPublicKeyBytes(algorithm_, publicKeyBytes()); }

std::vector<std::uint8_t> SignaturePrivateKey::sign(std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> sig;
    std::size_t len = 0;
    if (algorithm_ == SignatureAlgorithm::ed25519) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The first EVP_DigestSign call has no output buffer and only reports the length; the
        // second signs. The message is passed whole both times.
        bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                  EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
        if (ok) {
            sig.resize(len);
            ok = EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
            sig.resize(len);
        }
        EVP_MD_CTX_free(ctx);
        if (!ok) throwCryptoError("signing failed");
        return sig;
    }
    // ECDSA signs the message's digest: hashed with a digest fetched once, then signed with the
    // key's signing context, made at the first signature and kept with the key (a fresh nonce
    // is drawn for every signature).
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    const unsigned int digestLength = ecdsaDigest(algorithm_, message, digest, "signing digest failed");
    // Held across both EVP_PKEY_sign calls, since copies of this key share the context.
    std::lock_guard lock(signer_->mutex);
    EVP_PKEY_CTX* ctx = operationContext(*signer_, key_.get(), EVP_PKEY_sign_init, "signing failed");
    // With a null output this reports the largest possible size, because the DER length varies
    // with the two integers inside. For P-256 that is 72 bytes; if the signature then takes 70,
    // the second resize cuts the buffer to 70.
    bool ok = EVP_PKEY_sign(ctx, nullptr, &len, digest, digestLength) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest, digestLength) == 1;
        sig.resize(len);
    }
    if (!ok) throwCryptoError("signing failed");
    return sig;
}

}  // namespace corvalis::crypto
