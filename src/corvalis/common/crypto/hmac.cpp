#include "corvalis/common/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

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

EVP_MAC_CTX* newContext(DigestAlgorithm algorithm) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlgorithm());
    if (ctx == nullptr) throw CryptoError("HMAC context allocation failed");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(algorithm == DigestAlgorithm::sha256 ? "SHA256" : "SHA384"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        throw CryptoError("HMAC digest unavailable");
    }
    return ctx;
}

using ContextPointer = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

/// A thread's HMAC for one digest. Its template context has the digest set, once, and is keyed
/// with the empty key, which is no secret (OpenSSL copies only a keyed HMAC context); each MAC
/// keys a copy of it, freed afterwards (OpenSSL wipes the digest states and the key it frees),
/// so no key stays behind. A copy costs less than setting the digest by name, and less than
/// keying a kept context again to wipe it.
class HmacContext {
public:
    explicit HmacContext(DigestAlgorithm algorithm) : algorithm_(algorithm), template_(newContext(algorithm)) {
        if (EVP_MAC_init(template_, &kZero, 0, nullptr) != 1) {
            EVP_MAC_CTX_free(template_);
            throw CryptoError("HMAC setup failed");
        }
    }
    HmacContext(const HmacContext&) = delete;
    HmacContext& operator=(const HmacContext&) = delete;
    ~HmacContext() { EVP_MAC_CTX_free(template_); }

    void compute(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
        const ContextPointer ctx = fresh();
        std::size_t len = 0;
        const bool ok = EVP_MAC_init(ctx.get(), pointer(key), key.size(), nullptr) == 1 &&
                        EVP_MAC_update(ctx.get(), pointer(data), data.size()) == 1 &&
                        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
        if (!ok) throw CryptoError("HMAC failed");
    }

    void expandEach(std::span<const std::uint8_t> prk, std::span<const HmacExpansion> expansions) {
        const ContextPointer ctx = fresh();
        bool ok = EVP_MAC_init(ctx.get(), pointer(prk), prk.size(), nullptr) == 1;
        bool keyedAfresh = true;
        for (const HmacExpansion& expansion : expansions) {
            if (!ok || expansion.out.empty()) continue;
            ok = expandKeyed(ctx.get(), expansion.info, expansion.out, !keyedAfresh);
            keyedAfresh = false;
        }
        if (ok) return;
        for (const HmacExpansion& expansion : expansions) {
            if (!expansion.out.empty()) OPENSSL_cleanse(expansion.out.data(), expansion.out.size());
        }
        throw CryptoError("HMAC failed");
    }

private:
    /// A context of its own for one MAC: a copy of the template, or a new one where the copy fails.
    ContextPointer fresh() const {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(template_);
        return ContextPointer(ctx != nullptr ? ctx : newContext(algorithm_), &EVP_MAC_CTX_free);
    }

    /// HKDF-Expand on the key already set; every block but an output's first after keying
    /// starts again from that key.
    static bool expandKeyed(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> info, std::span<std::uint8_t> out,
                            bool restartFirst) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
        std::size_t blockLength = 0;
        bool ok = true;
        std::size_t done = 0;
        for (unsigned counter = 1; ok && done < out.size(); ++counter) {
            // Each block after the first starts again from the key already set, then T(i-1).
            if (counter > 1) {
                ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, block.data(), blockLength) == 1;
            } else if (restartFirst) {
                ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
            }
            const auto octet = static_cast<std::uint8_t>(counter);
            ok = ok && (info.empty() || EVP_MAC_update(ctx, info.data(), info.size()) == 1) &&
                 EVP_MAC_update(ctx, &octet, 1) == 1 && EVP_MAC_final(ctx, block.data(), &blockLength, block.size()) == 1;
            if (ok) {
                const std::size_t n = std::min(blockLength, out.size() - done);
                std::memcpy(out.data() + done, block.data(), n);
                done += n;
            }
        }
        OPENSSL_cleanse(block.data(), block.size());
        if (!ok) OPENSSL_cleanse(out.data(), out.size());
        return ok;
    }

    DigestAlgorithm algorithm_;
    EVP_MAC_CTX* template_;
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
    const HmacExpansion expansion[] = {{info, out}};
    threadContext(algorithm).expandEach(prk, expansion);
}

void hmacExpandEach(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                    std::span<const HmacExpansion> expansions) {
    const std::size_t longest = 255 * static_cast<std::size_t>(algorithm == DigestAlgorithm::sha256 ? 32 : 48);
    for (const HmacExpansion& expansion : expansions) {
        if (expansion.out.size() > longest) throw CryptoError("HKDF-Expand output too long");
    }
    if (expansions.empty()) return;
    threadContext(algorithm).expandEach(prk, expansions);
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
