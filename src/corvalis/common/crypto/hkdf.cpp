#include "corvalis/common/crypto/hkdf.h"

#include "corvalis/common/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace corvalis::crypto {

namespace {

EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) throw CryptoError("HKDF unavailable");
    return kdf;
}

const char* digestName(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::sha256 ? "SHA256" : "SHA384";
}

// A zero-length octet string still needs a valid pointer.
const std::uint8_t kEmpty = 0;

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.empty() ? &kEmpty : bytes.data()),
                                             bytes.size());
}

/// A thread's HKDF-Expand context for one digest. The digest and the mode are set once, when
/// the context is made (setting the digest looks it up by name); each derivation then sets only
/// its key and info, and afterwards replaces the key with one zero byte, so no secret stays
/// behind in the context.
class HkdfExpandContext {
public:
    explicit HkdfExpandContext(DigestAlgorithm algorithm) : ctx_(EVP_KDF_CTX_new(hkdfAlgorithm())) {
        if (ctx_ == nullptr) throw CryptoError("HKDF context allocation failed");
        int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(algorithm)), 0),
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_KDF_CTX_set_params(ctx_, params) != 1) {
            EVP_KDF_CTX_free(ctx_);
            throw CryptoError("HKDF digest unavailable");
        }
    }
    HkdfExpandContext(const HkdfExpandContext&) = delete;
    HkdfExpandContext& operator=(const HkdfExpandContext&) = delete;
    ~HkdfExpandContext() { EVP_KDF_CTX_free(ctx_); }

    void derive(std::span<const std::uint8_t> key, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
        OSSL_PARAM params[] = {
            octets(OSSL_KDF_PARAM_KEY, key),
            octets(OSSL_KDF_PARAM_INFO, info),
            OSSL_PARAM_construct_end(),
        };
        const int rc = EVP_KDF_derive(ctx_, out.data(), out.size(), params);
        OSSL_PARAM wipe[] = {
            octets(OSSL_KDF_PARAM_KEY, std::span(&kEmpty, 1)),
            OSSL_PARAM_construct_end(),
        };
        const int wiped = EVP_KDF_CTX_set_params(ctx_, wipe);
        if (rc != 1) throw CryptoError("HKDF derivation failed");
        if (wiped != 1) throw CryptoError("HKDF context reset failed");
    }

private:
    EVP_KDF_CTX* ctx_;
};

void runHkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> info,
                   std::span<std::uint8_t> out) {
    if (info.empty()) {
        // OpenSSL 3.0 mishandles an empty info on a context that had one before: a context of its own.
        HkdfExpandContext(algorithm).derive(key, info, out);
        return;
    }
    thread_local HkdfExpandContext sha256(DigestAlgorithm::sha256);
    thread_local HkdfExpandContext sha384(DigestAlgorithm::sha384);
    (algorithm == DigestAlgorithm::sha256 ? sha256 : sha384).derive(key, info, out);
}

}  // namespace

std::size_t hashLength(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha256 ? 32 : 48; }

void hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out) {
    if (out.size() != hashLength(algorithm)) throw CryptoError("HKDF-Extract output size mismatch");
    // HKDF-Extract is HMAC-Hash(salt, IKM) (RFC 5869 section 2.2); an empty salt keys it like
    // HashLen zero bytes, since HMAC pads its key with zeros. OpenSSL's HKDF in extract mode
    // looks HMAC and the digest up by name at every call; the thread's HMAC context does not.
    hmac(algorithm, salt, ikm, out);
}

std::vector<std::uint8_t> hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm) {
    std::vector<std::uint8_t> out(hashLength(algorithm));
    hkdfExtract(algorithm, salt, ikm, out);
    return out;
}

void hkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (out.size() > 255 * hashLength(algorithm)) throw CryptoError("HKDF-Expand output too long");
    if (prk.empty()) throw CryptoError("HKDF-Expand with an empty key");
    runHkdfExpand(algorithm, prk, info, out);
}

std::vector<std::uint8_t> hkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                                     std::span<const std::uint8_t> info, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    hkdfExpand(algorithm, prk, info, out);
    return out;
}

std::vector<std::uint8_t> buildHkdfLabel(std::string_view label, std::span<const std::uint8_t> context,
                                         std::size_t length, std::string_view labelPrefix) {
    const std::size_t fullLabel = labelPrefix.size() + label.size();
    if (length > 0xffff || fullLabel > 255 || context.size() > 255) throw CryptoError("HkdfLabel field too long");
    std::vector<std::uint8_t> info;
    info.reserve(4 + fullLabel + context.size());
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length & 0xff));
    info.push_back(static_cast<std::uint8_t>(fullLabel));
    info.insert(info.end(), labelPrefix.begin(), labelPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<std::uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return info;
}

void hkdfExpandLabel(DigestAlgorithm algorithm, std::span<const std::uint8_t> secret, std::string_view label,
                     std::span<const std::uint8_t> context, std::span<std::uint8_t> out,
                     std::string_view labelPrefix) {
    const auto info = buildHkdfLabel(label, context, out.size(), labelPrefix);
    hkdfExpand(algorithm, secret, info, out);
}

std::vector<std::uint8_t> hkdfExpandLabel(DigestAlgorithm algorithm, std::span<const std::uint8_t> secret,
                                          std::string_view label, std::span<const std::uint8_t> context,
                                          std::size_t length, std::string_view labelPrefix) {
    std::vector<std::uint8_t> out(length);
    hkdfExpandLabel(algorithm, secret, label, context, out, labelPrefix);
    return out;
}

}  // namespace corvalis::crypto
