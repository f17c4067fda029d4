/*
 * Wraps verify data in a handshake message and reads it back from a message body whose header has
 * already been removed.
 */
#include "corvalis/tls/finished.h"

#include <string>

#include "corvalis/tls/handshake_codec.h"

namespace corvalis::tls {

Bytes Finished::encodeAsHandshake() const { return HandshakeCodec::encode(HandshakeType::finished, verifyData); }

DecodeResult<Finished> Finished::decode(ByteSpan body, std::size_t hashLength) {
    // The body has no length field of its own, so the suite's hash decides: 32 bytes under SHA-384
    // are refused with "expected 48, got 32".
    if (body.size() != hashLength) {
        return TLSDecodeError::invalidFormat("Invalid verify data length: expected " + std::to_string(hashLength) +
                                             ", got " + std::to_string(body.size()));
    }
    return Finished{Bytes(body.begin(), body.end())};
}

}  // namespace corvalis::tls
