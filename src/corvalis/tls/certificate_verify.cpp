/*
 * Converts CertificateVerify to and from its wire form, a 2-byte scheme code followed by a
 * signature with a 2-byte length, and builds the byte string that the signature covers. It neither
 * signs nor verifies.
 */
#include "corvalis/tls/certificate_verify.h"

#include <string>

#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

Bytes CertificateVerify::encode() const {
    TLSWriter writer(signature.size() + 4);
    writer.writeUInt16(codeOf(algorithm));
    writer.writeVector16(signature);
    return writer.finish();
}

Bytes CertificateVerify::encodeAsHandshake() const {
    return HandshakeCodec::encode(HandshakeType::certificateVerify, encode());
}

DecodeResult<CertificateVerify> CertificateVerify::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto code, reader.readUInt16());
    const auto scheme = signatureSchemeFromCode(code);
    // A scheme code without a matching enumerator fails the whole message, as the signature could
    // not be interpreted without it.
    if (!scheme) return TLSDecodeError::invalidFormat("Unknown signature scheme: " + std::to_string(code));
    CORVALIS_TLS_TRY(auto signature, reader.readVector16());
    if (reader.hasMore()) return trailingBytes("CertificateVerify", reader.remaining());
    return CertificateVerify{*scheme, std::move(signature)};
}

// isServer names the side that signs, so a client checking a server's signature passes true.
Bytes CertificateVerify::constructSignatureContent(ByteSpan transcriptHash, bool isServer) {
    // 98 is 64 spaces, a 33-byte context string (both have that length) and the zero byte; a
    // 32-byte hash gives 130 bytes in all.
    TLSWriter writer(98 + transcriptHash.size());
    const Bytes spaces(64, 0x20);
    writer.writeBytes(spaces);
    writer.writeBytes(asBytes(isServer ? serverContext : clientContext));
    writer.writeUInt8(0);
    writer.writeBytes(transcriptHash);
    return writer.finish();
}

}  // namespace corvalis::tls
