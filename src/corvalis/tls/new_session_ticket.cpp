/*
 * Encodes and decodes the NewSessionTicket body and the early-data size value. Decoding reads the
 * fields in wire order and finishes through the constructor, so received tickets get the same
 * lifetime cap as locally built ones. Extensions go through TLSExtension, and encodeMessage adds
 * the handshake header around the body.
 */
#include "corvalis/tls/new_session_ticket.h"

#include <algorithm>

#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

// A lifetime of 700000 is stored as 604800; smaller values stay as they are.
NewSessionTicket::NewSessionTicket(std::uint32_t ticketLifetime, std::uint32_t ticketAgeAdd, Bytes ticketNonce,
                                   Bytes ticket, std::vector<TLSExtension> extensions)
    : ticketLifetime(std::min(ticketLifetime, maxLifetime)),
      ticketAgeAdd(ticketAgeAdd),
      ticketNonce(std::move(ticketNonce)),
      ticket(std::move(ticket)),
      extensions(std::move(extensions)) {}

Bytes NewSessionTicket::encode() const {
    const Bytes block = TLSExtension::encodeExtensions(extensions, 16);
    // The fixed 13 bytes are 4 for the lifetime, 4 for the age value, 1 for the nonce length, 2
    // for the ticket length and 2 for the extension block length.
    TLSWriter writer(13 + ticketNonce.size() + ticket.size() + block.size());
    writer.writeUInt32(ticketLifetime);
    writer.writeUInt32(ticketAgeAdd);
    writer.writeVector8(ticketNonce);
    writer.writeVector16(ticket);
    writer.writeVector16(block);
    return writer.finish();
}

Bytes NewSessionTicket::encodeMessage() const {
    return HandshakeCodec::encode(HandshakeType::newSessionTicket, encode());
}

DecodeResult<NewSessionTicket> NewSessionTicket::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto lifetime, reader.readUInt32());
    CORVALIS_TLS_TRY(auto ageAdd, reader.readUInt32());
    CORVALIS_TLS_TRY(auto nonce, reader.readVector8());
    CORVALIS_TLS_TRY(auto ticket, reader.readVector16());
    if (ticket.empty()) return TLSDecodeError::invalidFormat("NewSessionTicket: ticket must not be empty");
    CORVALIS_TLS_TRY(auto length, reader.readUInt16());
    // The extension decoder gets exactly the announced bytes, so anything beyond them is left for
    // the trailing check below.
    CORVALIS_TLS_TRY(auto block, reader.readSpan(length));
    CORVALIS_TLS_TRY(auto extensions, TLSExtension::decodeExtensions(block, ExtensionContext::newSessionTicket));
    if (reader.hasMore()) return trailingBytes("NewSessionTicket", reader.remaining());
    return NewSessionTicket(lifetime, ageAdd, std::move(nonce), std::move(ticket), std::move(extensions));
}

Bytes EarlyDataIndication::encode() const {
    // An absent size and a size of 0 differ on the wire: the first gives no bytes, the second four
    // zero bytes.
    if (!maxEarlyDataSize) return {};
    TLSWriter writer(4);
    writer.writeUInt32(*maxEarlyDataSize);
    return writer.finish();
}

DecodeResult<EarlyDataIndication> EarlyDataIndication::decode(ByteSpan body) {
    if (body.empty()) return EarlyDataIndication{};
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto size, reader.readUInt32());
    if (reader.hasMore()) return trailingBytes("early_data", reader.remaining());
    return EarlyDataIndication{size};
}

}  // namespace corvalis::tls
