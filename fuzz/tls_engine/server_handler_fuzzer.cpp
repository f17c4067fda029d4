// A server handler given an arbitrary ClientHello body, framed as a handshake message and
// delivered in pieces: the first input byte chooses the level (low two bits), whether the server
// takes only P-256 so that an X25519-only offer gets a HelloRetryRequest and the same message
// follows as the second ClientHello (bit 2), the second and third where the message is cut, the
// rest is the body. The server has a ticket store and a small anti-replay window, so the PSK,
// binder and 0-RTT checks run too. Every failure must be a thrown error, never a crash.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <exception>
#include <memory>

#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/x509/signing_key.h"

using namespace corvalis;

namespace {

const tls::TLSConfiguration& serverConfiguration(bool p256Only) {
    static const auto make = [](bool onlyP256) {
        // The server never parses its own certificate, so placeholder DER is enough here.
        tls::TLSConfiguration c =
            tls::TLSConfiguration::server(x509::SigningKey::generateP256(), {Bytes{0x30, 0x00}}, {"h3"});
        c.replayProtection = std::make_shared<tls::ReplayProtection>(std::chrono::seconds(10), 4);
        if (onlyP256) c.supportedGroups = {tls::NamedGroup::secp256r1};
        return c;
    };
    static const tls::TLSConfiguration both = make(false);
    static const tls::TLSConfiguration retrying = make(true);
    return p256Only ? retrying : both;
}

const std::shared_ptr<tls::SessionTicketStore>& ticketStore() {
    static const auto store = std::make_shared<tls::SessionTicketStore>();
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > 60000) return 0;
    const auto level = static_cast<quic::EncryptionLevel>(data[0] % 4);
    const Bytes message = tls::HandshakeCodec::encode(tls::HandshakeType::clientHello, ByteSpan(data + 3, size - 3));
    const std::size_t cut1 = data[1] % (message.size() + 1);
    const std::size_t cut2 = cut1 + data[2] % (message.size() - cut1 + 1);
    const bool retry = (data[0] & 0x04) != 0;
    tls::TLS13Handler handler(serverConfiguration(retry));
    handler.setLocalTransportParameters(Bytes{4, 5});
    handler.setServerTicketStore(ticketStore());
    try {
        handler.startHandshake(false);
        (void)handler.processHandshakeData(ByteSpan(message).subspan(0, cut1), level);
        (void)handler.processHandshakeData(ByteSpan(message).subspan(cut1, cut2 - cut1), level);
        (void)handler.processHandshakeData(ByteSpan(message).subspan(cut2), level);
        if (retry) (void)handler.processHandshakeData(message, level);
    } catch (const std::exception&) {
    }
    return 0;
}
