#pragma once
// Internal helpers shared by the key files of the crypto facade (OpenSSL EVP).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::crypto::detail {

/// The operation name followed by OpenSSL's first queued error, if any.
[[noreturn]] void throwCryptoError(const std::string& operation);

inline std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

/// SHA-256 or SHA-384, fetched once per process: starting a digest with EVP_sha256() looks it
/// up by name every time. Throws CryptoError when the library has no such digest.
const EVP_MD* fetchedDigest(DigestAlgorithm algorithm);

/// A fresh key of an OpenSSL key type ("X25519", "ED25519") or an EC group ("P-256", "P-384").
std::shared_ptr<EVP_PKEY> generateKey(const char* keyType, const char* ecGroup);
/// An EC public key from an X9.63 point; throws CryptoError when not on the curve.
std::shared_ptr<EVP_PKEY> ecPublicKey(const char* group, std::span<const std::uint8_t> point);
/// Makes the key report its point uncompressed (call once, before sharing the key).
void useUncompressedPoints(EVP_PKEY* key);
/// The X9.63 point of an EC key (uncompressed unless the key was read compressed).
std::vector<std::uint8_t> ecPublicPoint(EVP_PKEY* key);
std::vector<std::uint8_t> rawPublicKey(EVP_PKEY* key);

}  // namespace corvalis::crypto::detail
