#pragma once
// EndOfEarlyData (RFC 8446 section 4.5): an empty message.

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct EndOfEarlyData {
    [[nodiscard]] Bytes encode() const { return {}; }
    /// 05 00 00 00.
    [[nodiscard]] Bytes encodeMessage() const;
    /// The body must be empty.
    static DecodeResult<EndOfEarlyData> decode(ByteSpan body);

    friend bool operator==(const EndOfEarlyData&, const EndOfEarlyData&) = default;
};

}  // namespace corvalis::tls
