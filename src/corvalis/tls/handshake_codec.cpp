/*
 * Frames handshake messages as a type byte, a 24-bit length and the body, and parses them back
 * from a buffer that may still be incomplete.
 */
#include "corvalis/tls/handshake_codec.h"

#include <string>

#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls::HandshakeCodec {

Bytes encode(HandshakeType type, ByteSpan content) {
    TLSWriter writer(content.size() + 4);
    writer.writeUInt8(codeOf(type));
    writer.writeVector24(content);
    return writer.finish();
}

DecodeResult<HandshakeHeader> decodeHeader(ByteSpan bytes) {
    if (bytes.size() < 4) return TLSDecodeError::insufficientData(4, bytes.size());
    const auto type = handshakeTypeFromCode(bytes[0]);
    if (!type) return TLSDecodeError::unknownHandshakeType(bytes[0]);
    // Big-endian: the bytes 0, 1, 2 give 258. The limit is checked before the body is there, so an
    // oversized message fails at once instead of asking for more data.
    const std::uint32_t length = (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    if (length > TLSConstants::maxHandshakeMessageLength) {
        return TLSDecodeError::invalidFormat("Handshake message too long: " + std::to_string(length));
    }
    return HandshakeHeader{*type, length};
}

DecodeResult<HandshakeMessage> decodeMessage(ByteSpan bytes) {
    CORVALIS_TLS_TRY(auto header, decodeHeader(bytes));
    const std::size_t total = std::size_t{header.bodyLength} + 4;
    if (bytes.size() < total) return TLSDecodeError::insufficientData(total, bytes.size());
    // Bytes after total are ignored; total is returned so that the caller can step to the next
    // message.
    return HandshakeMessage{header.type, Bytes(bytes.begin() + 4, bytes.begin() + static_cast<std::ptrdiff_t>(total)),
                            total};
}

}  // namespace corvalis::tls::HandshakeCodec
