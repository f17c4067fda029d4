#pragma once
// Handshake message framing (RFC 8446 section 4): one type byte, a 24-bit
// body length, the body. QUIC carries these messages in CRYPTO frames with no
// record layer.

#include <cstddef>
#include <cstdint>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct HandshakeHeader {
    HandshakeType type;
    std::uint32_t bodyLength;
    friend bool operator==(const HandshakeHeader&, const HandshakeHeader&) = default;
};

struct HandshakeMessage {
    HandshakeType type;
    Bytes body;
    std::size_t totalLength;  // body length + 4
    friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

namespace HandshakeCodec {

/// The framed message. The content must fit 24 bits (programming error otherwise).
Bytes encode(HandshakeType type, ByteSpan content);

/// Type and body length from the first four bytes; the body need not be there.
/// Fails with insufficientData(4, n) for fewer than four bytes, with
/// unknownHandshakeType for a type byte outside the table, and with
/// invalidFormat for a body length above TLSConstants::maxHandshakeMessageLength.
DecodeResult<HandshakeHeader> decodeHeader(ByteSpan bytes);

/// The first whole message of bytes; bytes after it are left to the caller.
DecodeResult<HandshakeMessage> decodeMessage(ByteSpan bytes);

}  // namespace HandshakeCodec

}  // namespace corvalis::tls
