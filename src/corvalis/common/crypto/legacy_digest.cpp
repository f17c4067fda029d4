/*
 * Computes a SHA-1 digest in one OpenSSL call and throws CryptoError if the call fails or reports
 * a length other than 20.
 */
#include "corvalis/common/crypto/legacy_digest.h"

#include <openssl/evp.h>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::crypto {

Sha1Digest sha1(std::span<const std::uint8_t> data) {
    Sha1Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != out.size()) {
        throw CryptoError("SHA-1 digest failed");
    }
    return out;
}

}  // namespace corvalis::crypto
