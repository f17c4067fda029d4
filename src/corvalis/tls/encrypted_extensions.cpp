/*
 * Converts EncryptedExtensions between a list of extensions and the wire form, a two-byte length
 * followed by the extension block, and answers lookups on that list.
 */
#include "corvalis/tls/encrypted_extensions.h"

#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

Bytes EncryptedExtensions::encode() const {
    const Bytes block = TLSExtension::encodeExtensions(extensions);
    // The 2 is the room for the length that goes ahead of the block.
    TLSWriter writer(block.size() + 2);
    writer.writeVector16(block);
    return writer.finish();
}

Bytes EncryptedExtensions::encodeAsHandshake() const {
    return HandshakeCodec::encode(HandshakeType::encryptedExtensions, encode());
}

DecodeResult<EncryptedExtensions> EncryptedExtensions::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto length, reader.readUInt16());
    CORVALIS_TLS_TRY(auto block, reader.readSpan(length));
    CORVALIS_TLS_TRY(auto extensions, TLSExtension::decodeExtensions(block));
    // The length must account for the whole body: 00 00 followed by one more byte leaves 1
    // remaining and is refused.
    if (reader.hasMore()) return trailingBytes("EncryptedExtensions", reader.remaining());
    return EncryptedExtensions{std::move(extensions)};
}

std::optional<std::string> EncryptedExtensions::selectedALPN() const {
    const ALPNExtension* offer = alpn();
    if (offer == nullptr) return std::nullopt;
    return offer->selectedProtocol();
}

const Bytes* EncryptedExtensions::quicTransportParameters() const noexcept {
    const auto* parameters = findExtension<QUICTransportParametersExtension>();
    // The pointer leads into this object's own extensions, so it must not be used after that list
    // changes or is destroyed.
    return parameters != nullptr ? &parameters->data : nullptr;
}

}  // namespace corvalis::tls
