#include "corvalis/common/crypto/hkdf.h"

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

void runHkdf(DigestAlgorithm algorithm, int mode, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info,
             std::span<std::uint8_t> out) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdfAlgorithm());
    if (ctx == nullptr) throw CryptoError("HKDF context allocation failed");
    // A zero-length octet string still needs a valid pointer.
    static const std::uint8_t empty = 0;
    OSSL_PARAM params[6];
    std::size_t n = 0;
    int m = mode;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(algorithm)), 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &m);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.empty() ? &empty : key.data()), key.size());
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.empty() ? &empty : salt.data()), salt.size());
    } else {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.empty() ? &empty : info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (rc != 1) throw CryptoError("HKDF derivation failed");
}

}  // namespace

std::size_t hashLength(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha256 ? 32 : 48; }

void hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out) {
    if (out.size() != hashLength(algorithm)) throw CryptoError("HKDF-Extract output size mismatch");
    // An empty salt equals HashLen zero bytes as an HMAC key (RFC 5869 section 2.2).
    runHkdf(algorithm, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, out);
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
    runHkdf(algorithm, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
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
