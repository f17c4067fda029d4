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

namespace detail {
/// How often the process has forked since the first call: a forked child sees a larger number
/// than its parent had, so secret state made in advance before a fork can be dropped in the child.
std::uint64_t forkGeneration();
/// True when the process forked since `seen` was read from forkGeneration (which it then
/// becomes): state made in advance under that mark is to be dropped in this child.
bool forkedSince(std::uint64_t& seen);
}  // namespace detail

}  // namespace corvalis::crypto
