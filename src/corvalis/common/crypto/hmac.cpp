#include "corvalis/common/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>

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
        wipeKey(ok);
    }

    void expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
        std::size_t blockLength = 0;
        bool ok = EVP_MAC_init(ctx_, pointer(prk), prk.size(), nullptr) == 1;
        std::size_t done = 0;
        for (unsigned counter = 1; ok && done < out.size(); ++counter) {
            // Each block after the first starts again from the key already set, then T(i-1).
            if (counter > 1) {
                ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_, block.data(), blockLength) == 1;
            }
            const auto octet = static_cast<std::uint8_t>(counter);
            ok = ok && (info.empty() || EVP_MAC_update(ctx_, info.data(), info.size()) == 1) &&
                 EVP_MAC_update(ctx_, &octet, 1) == 1 && EVP_MAC_final(ctx_, block.data(), &blockLength, block.size()) == 1;
            if (ok) {
                const std::size_t n = std::min(blockLength, out.size() - done);
                std::memcpy(out.data() + done, block.data(), n);
                done += n;
            }
        }
        OPENSSL_cleanse(block.data(), block.size());
        if (!ok) OPENSSL_cleanse(out.data(), out.size());
        wipeKey(ok);
    }

private:
    void wipeKey(bool ok) {
        const bool wiped = EVP_MAC_init(ctx_, &kZero, 1, nullptr) == 1;
        if (!ok) throw CryptoError("HMAC failed");
        if (!wiped) throw CryptoError("HMAC context reset failed");
    }

    EVP_MAC_CTX* ctx_;
};

HmacContext& threadContext(DigestAlgorithm algorithm) {
    thread_local HmacContext sha256(DigestAlgorithm::sha256);
    thread_local HmacContext sha384(DigestAlgorithm::sha384);
    return algorithm == DigestAlgorithm::sha256 ? sha256 : sha384;
}

}  // namespace

void hmac(DigestAlgorithm algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
          std::span<std::uint8_t> out) {
    if (out.size() != (algorithm == DigestAlgorithm::sha256 ? 32u : 48u)) throw CryptoError("HMAC output size mismatch");
    threadContext(algorithm).compute(key, data, out);
}

void hmacExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                std::span<std::uint8_t> out) {
    if (out.size() > 255 * static_cast<std::size_t>(algorithm == DigestAlgorithm::sha256 ? 32 : 48)) {
        throw CryptoError("HKDF-Expand output too long");
    }
    if (out.empty()) return;
    threadContext(algorithm).expand(prk, info, out);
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
