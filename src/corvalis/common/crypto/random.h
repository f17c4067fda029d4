#pragma once
// Cryptographically secure random bytes (OpenSSL 3 RAND_bytes).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvalis::crypto {

/// Fills out with fresh random bytes; throws CryptoError when the generator fails. Requests of
/// up to 20 bytes are served from bytes the thread drew in advance.
void fillRandom(std::span<std::uint8_t> out);

/// count fresh random bytes.
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace corvalis::crypto
