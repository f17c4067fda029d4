/*
 * Builds and checks EndOfEarlyData, a handshake message whose type is its whole content, so a body
 * of even one byte is refused.
 */
#include "corvalis/tls/end_of_early_data.h"

#include "corvalis/tls/handshake_codec.h"

namespace corvalis::tls {

Bytes EndOfEarlyData::encodeMessage() const { return HandshakeCodec::encode(HandshakeType::endOfEarlyData, {}); }

DecodeResult<EndOfEarlyData> EndOfEarlyData::decode(ByteSpan body) {
    if (!body.empty()) return TLSDecodeError::invalidFormat("EndOfEarlyData must be empty");
    return EndOfEarlyData{};
}

}  // namespace corvalis::tls
