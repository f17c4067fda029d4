#pragma once
// SHA-1, kept only for protocol identifiers that require it (the key hash of
// an OCSP responder id). Never use it for anything that needs collision resistance.

#include <array>
#include <cstdint>
#include <span>

namespace corvalis::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
Sha1Digest sha1(std::span<const std::uint8_t> data);

}  // namespace corvalis::crypto
