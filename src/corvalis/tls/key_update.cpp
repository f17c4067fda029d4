/*
 * Frames KeyUpdate as a handshake message and decodes its body, turning a wrong length or an
 * unknown request byte into a decode error.
 */
#include "corvalis/tls/key_update.h"

#include <string>

#include "corvalis/tls/handshake_codec.h"

namespace corvalis::tls {

std::optional<KeyUpdate::RequestUpdate> KeyUpdate::requestUpdateFromCode(std::uint8_t code) noexcept {
    // The range check makes the cast sound: 0 and 1 are the declared enumerators.
    if (code <= 1) return static_cast<RequestUpdate>(code);
    return std::nullopt;
}

Bytes KeyUpdate::encodeAsHandshake() const { return HandshakeCodec::encode(HandshakeType::keyUpdate, encode()); }

DecodeResult<KeyUpdate> KeyUpdate::decode(ByteSpan body) {
    // The size is checked before body[0] is read.
    if (body.size() != 1) return TLSDecodeError::invalidFormat("Invalid KeyUpdate length: " + std::to_string(body.size()));
    const auto request = requestUpdateFromCode(body[0]);
    if (!request) return TLSDecodeError::invalidFormat("Invalid KeyUpdateRequest: " + std::to_string(body[0]));
    return KeyUpdate{*request};
}

}  // namespace corvalis::tls
