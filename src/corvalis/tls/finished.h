#pragma once
// Finished (RFC 8446 section 4.4.4): the body is the verify data itself.

#include <cstddef>

#include "corvalis/common/crypto/hmac.h"
#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct Finished {
    Bytes verifyData;  // the handshake hash length

    [[nodiscard]] Bytes encode() const { return verifyData; }
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// The body must be exactly hashLength bytes.
    static DecodeResult<Finished> decode(ByteSpan body, std::size_t hashLength);

    /// Constant-time comparison of the verify data with expected.
    [[nodiscard]] bool verify(ByteSpan expected) const { return crypto::constantTimeEqual(verifyData, expected); }

    friend bool operator==(const Finished&, const Finished&) = default;
};

}  // namespace corvalis::tls
