/*
 * Makes and reads OpenSSL public-key objects, hands out digest algorithms, and turns library
 * failures into CryptoError. Keys leave as shared pointers that release them with EVP_PKEY_free; a
 * raw key passed in stays the caller's. Digests live in process-wide statics, while key-generation
 * contexts are cached per thread, so threads never share one.
 */
#include "corvalis/common/crypto/evp_key_util.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <map>
#include <memory>
#include <string>

namespace corvalis::crypto::detail {

void throwCryptoError(const std::string& operation) {
    std::string text = operation;
    // Takes the oldest queued error, the one nearest the root cause; 0 means the queue is empty
    // and the text stays the bare operation name.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // Drops the errors left in this thread's queue, so a later failure does not report one of them
    // as its own.
    ERR_clear_error();
    throw CryptoError(text);
}

const EVP_MD* fetchedDigest(DigestAlgorithm algorithm) {
    // Both digests are fetched on the first call, whichever is asked for. A null result is kept as
    // well, so later calls for that digest throw again without a new fetch.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    const EVP_MD* md = algorithm == DigestAlgorithm::sha256 ? sha256 : sha384;
    if (md == nullptr) throwCryptoError("digest unavailable");
    return md;
}

namespace {

struct KeygenContextFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

/// A thread's key-generation context for one key type (and EC group), made and set up once:
/// each key is then one EVP_PKEY_generate on it.
EVP_PKEY_CTX* keygenContext(const char* keyType, const char* ecGroup) {
    thread_local std::map<std::string, std::unique_ptr<EVP_PKEY_CTX, KeygenContextFree>> contexts;
    // With a group the key type is ignored and may be null: "P-256" gives the slot "EC/P-256",
    // while "X25519" without a group is its own slot.
    auto& slot = contexts[ecGroup != nullptr ? std::string("EC/") + ecGroup : std::string(keyType)];
    if (slot == nullptr) {
        std::unique_ptr<EVP_PKEY_CTX, KeygenContextFree> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, ecGroup != nullptr ? "EC" : keyType, nullptr));
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1) throwCryptoError("key generation failed");
        // The group can only be set after EVP_PKEY_keygen_init, which selects the operation that
        // takes it.
        if (ecGroup != nullptr) {
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(ecGroup), 0),
                OSSL_PARAM_construct_end(),
            };
            if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) throwCryptoError("key generation failed");
        }
        // Stored only once fully set up: after a throw above, the slot stays null and the next
        // call tries again.
        slot = std::move(ctx);
    }
    return slot.get();
}

}  // namespace

std::shared_ptr<EVP_PKEY> generateKey(const char* keyType, const char* ecGroup) {
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(keygenContext(keyType, ecGroup), &key) != 1 || key == nullptr) {
        throwCryptoError("key generation failed");
    }
    return ownKey(key);
}

std::shared_ptr<EVP_PKEY> ecPublicKey(const char* group, std::span<const std::uint8_t> point) {
    if (point.empty()) throw CryptoError("invalid EC public key: empty");
    // The entries point at the caller's bytes without copying them; the casts only satisfy the
    // non-const signature. Length 0 makes OpenSSL measure the group name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // Freed before the check so that success and failure both release it; null is accepted.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throwCryptoError("invalid EC public key");
    useUncompressedPoints(key);
    return ownKey(key);
}

void useUncompressedPoints(EVP_PKEY* key) {
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
}

std::vector<std::uint8_t> ecPublicPoint(EVP_PKEY* key) {
    // The first call, without a buffer, only asks for the size: 65 bytes for an uncompressed P-256
    // point (a format byte and two 32-byte coordinates).
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
        throwCryptoError("reading EC public key failed");
    }
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1) {
        throwCryptoError("reading EC public key failed");
    }
    out.resize(len);
    return out;
}

std::vector<std::uint8_t> rawPublicKey(EVP_PKEY* key) {
    std::size_t len = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1) throwCryptoError("reading public key failed");
    std::vector<std::uint8_t> out(len);
    // Here len goes in as the buffer's capacity and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1) throwCryptoError("reading public key failed");
    out.resize(len);
    return out;
}

}  // namespace corvalis::crypto::detail
