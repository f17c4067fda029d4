// Handshake bytes from a peer: the stream is cut into messages with the
// handshake framing and every message body goes to its decoder; a selector
// byte also sends the rest of the input straight to one decoder.

#include <cstddef>
#include <cstdint>

#include "corvalis/tls/certificate.h"
#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/end_of_early_data.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/key_update.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/server_hello.h"
#include "tls_fuzz_common.h"

namespace {

using namespace corvalis::tls;
using corvalis::tls::fuzz::checkStable;
using corvalis::tls::fuzz::require;

// Each recognised body type goes through checkStable, which decodes, encodes and decodes again and
// aborts when the two values or the two encodings differ. The entry point reaches this switch by
// two paths: first with bodies cut from framed messages, whose headers and re-encoding it checks
// itself, then with the raw input behind a selector byte. The second path runs whatever became of
// the first, so a decoder still gets bytes when no header parses. A body that its decoder refuses
// is an accepted outcome.
void decodeBody(HandshakeType type, ByteSpan body) {
    switch (type) {
        case HandshakeType::clientHello:
            checkStable(body, [](ByteSpan b) { return ClientHello::decode(b); });
            break;
        case HandshakeType::serverHello:
            checkStable(body, [](ByteSpan b) { return ServerHello::decode(b); });
            break;
        case HandshakeType::newSessionTicket:
            checkStable(body, [](ByteSpan b) { return NewSessionTicket::decode(b); });
            break;
        case HandshakeType::endOfEarlyData:
            checkStable(body, [](ByteSpan b) { return EndOfEarlyData::decode(b); });
            break;
        case HandshakeType::encryptedExtensions:
            checkStable(body, [](ByteSpan b) { return EncryptedExtensions::decode(b); });
            break;
        case HandshakeType::certificate:
            checkStable(body, [](ByteSpan b) { return Certificate::decode(b); });
            break;
        case HandshakeType::certificateRequest:
            checkStable(body, [](ByteSpan b) { return CertificateRequest::decode(b); });
            break;
        case HandshakeType::certificateVerify:
            checkStable(body, [](ByteSpan b) { return CertificateVerify::decode(b); });
            break;
        case HandshakeType::finished:
            // A Finished body carries no length of its own, so the decoder must be told the size.
            // In TLS 1.3 it is the output size of the handshake hash: 32 bytes for SHA-256, 48 for
            // SHA-384.
            for (const std::size_t length : {32, 48}) {
                checkStable(body, [length](ByteSpan b) { return Finished::decode(b, length); });
            }
            break;
        case HandshakeType::keyUpdate:
            checkStable(body, [](ByteSpan b) { return KeyUpdate::decode(b); });
            break;
        // TLS 1.3 uses this type only inside the transcript hash, after a HelloRetryRequest, so
        // there is no body to decode.
        case HandshakeType::messageHash:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);

    // As a stream of framed messages, the way the handshake engine splits them.
    ByteSpan rest = input;
    while (rest.size() >= 4) {
        auto header = HandshakeCodec::decodeHeader(rest);
        if (!header.ok()) break;
        // An oversized length must already be refused by decodeHeader, before the body is looked
        // at.
        require(header->bodyLength <= TLSConstants::maxHandshakeMessageLength);
        // A cut-off last message ends the split: a header announcing 10 bytes needs 14, so with 12
        // left the loop stops. Past this line the whole message is present, which is why
        // decodeMessage is required to succeed.
        if (rest.size() < header->bodyLength + 4u) break;
        auto message = HandshakeCodec::decodeMessage(rest);
        require(message.ok() && message->type == header->type && message->totalLength == header->bodyLength + 4u);
        require(HandshakeCodec::encode(message->type, message->body) ==
                Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(message->totalLength)));
        decodeBody(message->type, message->body);
        // At least the four header bytes are consumed on each pass, so the loop ends even on
        // messages with empty bodies.
        rest = rest.subspan(message->totalLength);
    }

    // Unframed: the first byte picks the decoder.
    if (!input.empty()) {
        static constexpr HandshakeType types[] = {
            HandshakeType::clientHello,         HandshakeType::serverHello,       HandshakeType::newSessionTicket,
            HandshakeType::endOfEarlyData,      HandshakeType::encryptedExtensions, HandshakeType::certificate,
            HandshakeType::certificateRequest,  HandshakeType::certificateVerify, HandshakeType::finished,
            HandshakeType::keyUpdate,
        };
        // The selector wraps around the ten types: 23 % 10 = 3 picks endOfEarlyData. A one-byte
        // input gives that decoder an empty body.
        decodeBody(types[input[0] % (sizeof types / sizeof types[0])], input.subspan(1));
    }
    return 0;
}
