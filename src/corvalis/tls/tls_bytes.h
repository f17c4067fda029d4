#pragma once
// Byte strings and small helpers shared by the TLS message codecs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvalis::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

/// The bytes of a text, unchanged.
inline ByteSpan asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Stops the process: a caller broke a precondition of an encoder (a value
/// that cannot be expressed on the wire). Never reached from decoded input.
[[noreturn]] void tlsPreconditionFailure(const char* what) noexcept;

}  // namespace corvalis::tls
