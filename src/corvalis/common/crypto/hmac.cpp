#include "corvalis/common/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace corvalis::crypto {

namespace {

// A zero-length key or message still needs a valid pointer.
const std::uint8_t kZero = 0;

const std::uint8_t* pointer(std::span<const std::uint8_t> bytes) { return bytes.empty() ? &kZero : bytes.data(); }

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) throw CryptoError("HMAC unavailable");
    return mac;
}

/// A thread's HMAC context for one digest, its digest set once when it is made. Each MAC
/// keys it afresh; afterwards it is keyed with one zero byte, so no key stays behind in it.
class HmacContext {
public:
    explicit HmacContext(DigestAlgorithm algorithm) : ctx_(EVP_MAC_CTX_new(hmacAlgorithm())) {
        if (ctx_ == nullptr) throw CryptoError("HMAC context allocation failed");
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                             const_cast<char*>(algorithm == DigestAlgorithm::sha256 ? "SHA256" : "SHA384"), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(ctx_, params) != 1) {
            EVP_MAC_CTX_free(ctx_);
            throw CryptoError("HMAC digest unavailable");
        }
    }
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;
    ~HmacContext() { EVP_MAC_CTX_free(ctx_); }

    void compute(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
        std::size_t len = 0;
        const bool ok = EVP_MAC_init(ctx_, pointer(key), key.size(), nullptr) == 1 &&
                        EVP_MAC_update(ctx_, pointer(data), data.size()) == 1 &&
                        EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1 && len == out.size();
        const bool wiped = EVP_MAC_init(ctx_, &kZero, 1, nullptr) == 1;
        if (!ok) throw CryptoError("HMAC failed");
        if (!wiped) throw CryptoError("HMAC context reset failed");
    }

private:
    EVP_MAC_CTX* ctx_;
};

}  // namespace

void hmac(DigestAlgorithm algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
          std::span<std::uint8_t> out) {
    if (out.size() != (algorithm == DigestAlgorithm::sha256 ? 32u : 48u)) throw CryptoError("HMAC output size mismatch");
    thread_local HmacContext sha256(DigestAlgorithm::sha256);
    thread_local HmacContext sha384(DigestAlgorithm::sha384);
    (algorithm == DigestAlgorithm::sha256 ? sha256 : sha384).compute(key, data, out);
}

std::vector<std::uint8_t> hmac(DigestAlgorithm algorithm, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(algorithm == DigestAlgorithm::sha256 ? 32 : 48);
    hmac(algorithm, key, data, out);
    return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvalis::crypto
