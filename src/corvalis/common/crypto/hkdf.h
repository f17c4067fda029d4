#pragma once
// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446 section 7.1)
// over OpenSSL 3 libcrypto.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/common/crypto/hmac.h"

namespace corvalis::crypto {

/// Output size of the hash behind an HKDF (32 for SHA-256, 48 for SHA-384).
std::size_t hashLength(DigestAlgorithm algorithm);

/// HKDF-Extract: writes the pseudorandom key (hashLength bytes) into out.
void hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out);
std::vector<std::uint8_t> hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm);

/// HKDF-Expand: fills out (at most 255 * hashLength bytes) from prk and info.
void hkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
std::vector<std::uint8_t> hkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                                     std::span<const std::uint8_t> info, std::size_t length);

/// HKDF-Expand of one prk into several outputs, each with its own info (see hmacExpandEach):
/// the same bytes as hkdfExpand for each, the HMAC keyed once.
void hkdfExpandEach(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                    std::span<const HmacExpansion> expansions);

/// The HkdfLabel structure: length (2 bytes), prefix+label (1-byte length), context (1-byte length).
/// Throws CryptoError when the full label or the context exceed 255 bytes or length exceeds 65535.
std::vector<std::uint8_t> buildHkdfLabel(std::string_view label, std::span<const std::uint8_t> context,
                                         std::size_t length, std::string_view labelPrefix = "tls13 ");

/// HKDF-Expand-Label(secret, label, context, out.size()).
void hkdfExpandLabel(DigestAlgorithm algorithm, std::span<const std::uint8_t> secret,
                     std::string_view label, std::span<const std::uint8_t> context,
                     std::span<std::uint8_t> out, std::string_view labelPrefix = "tls13 ");
std::vector<std::uint8_t> hkdfExpandLabel(DigestAlgorithm algorithm, std::span<const std::uint8_t> secret,
                                          std::string_view label, std::span<const std::uint8_t> context,
                                          std::size_t length, std::string_view labelPrefix = "tls13 ");

}  // namespace corvalis::crypto
