#pragma once
// Shared checks of the TLS fuzz targets: a value that decodes must encode to
// bytes that decode to the same value again.

#include <cstdlib>
#include <string_view>
#include <variant>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_handshake_error.h"

namespace corvalis::tls::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

/// Lists of groups, signature schemes and cipher suites drop codes this stack
/// does not know; a list of nothing but unknown codes decodes to an empty list,
/// which encodes as an empty vector, which the decoder refuses. That is the one
/// way a decoded value may fail to decode again.
inline bool isEmptyListRejection(const TLSDecodeError& error) {
    const std::string_view text = error.message();
    return error.kind() == TLSDecodeError::Kind::invalidFormat &&
           (text == "Invalid supported groups length" || text == "Invalid signature algorithms length" ||
            text == "Invalid cipher suite length");
}
inline bool isEmptyListRejection(const TLSHandshakeError&) { return false; }
template <typename... Errors>
bool isEmptyListRejection(const std::variant<Errors...>& error) {
    return std::visit([](const auto& e) { return isEmptyListRejection(e); }, error);
}

/// decode(encode(decode(input))) == decode(input), for a decoder returning a
/// DecodeResult of a type with encode() and ==.
template <typename Decode>
void checkStable(ByteSpan input, Decode decode) {
    auto first = decode(input);
    if (!first.ok()) return;
    const Bytes encoded = first->encode();
    auto second = decode(ByteSpan(encoded));
    if (!second.ok()) {
        require(isEmptyListRejection(second.error()));
        return;
    }
    require(*second == *first);
    require(second->encode() == encoded);
}

}  // namespace corvalis::tls::fuzz
