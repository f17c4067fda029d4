#pragma once
// HMAC (RFC 2104) with SHA-256 or SHA-384 over OpenSSL 3 libcrypto.

#include <cstdint>
#include <span>
#include <vector>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::crypto {

/// HMAC of data under key; the result has the hash's length (32 or 48 bytes).
std::vector<std::uint8_t> hmac(DigestAlgorithm algorithm, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data);
/// The same into `out`, which must have the hash's length.
void hmac(DigestAlgorithm algorithm, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
          std::span<std::uint8_t> out);

/// HKDF-Expand (RFC 5869 section 2.3) into `out` (at most 255 hash lengths): T(i) = HMAC(prk,
/// T(i-1) | info | i), on one HMAC context keyed with `prk` once for all blocks.
void hmacExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                std::span<std::uint8_t> out);

/// One output of hmacExpandEach: the info it is expanded with and the bytes it fills.
struct HmacExpansion {
    std::span<const std::uint8_t> info;
    std::span<std::uint8_t> out;
};

/// HKDF-Expand of one `prk` into each expansion's `out` with its `info`, as hmacExpand would for
/// each in turn, on one HMAC context keyed with `prk` once for all of them (several keys, IVs or
/// secrets from one secret).
void hmacExpandEach(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                    std::span<const HmacExpansion> expansions);

/// Equality of two secrets without an early exit: strings of different lengths are unequal at once,
/// otherwise every byte pair is compared.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace corvalis::crypto
