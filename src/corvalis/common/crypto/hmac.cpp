#include "corvalis/common/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvalis::crypto {

std::vector<std::uint8_t> hmac(DigestAlgorithm algorithm, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) {
    static const std::uint8_t empty = 0;
    std::vector<std::uint8_t> out(algorithm == DigestAlgorithm::sha256 ? 32 : 48);
    std::size_t len = 0;
    const char* md = algorithm == DigestAlgorithm::sha256 ? "SHA256" : "SHA384";
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, md, nullptr, key.empty() ? &empty : key.data(), key.size(),
                  data.empty() ? &empty : data.data(), data.size(), out.data(), out.size(), &len) == nullptr ||
        len != out.size()) {
        throw CryptoError("HMAC failed");
    }
    return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvalis::crypto
