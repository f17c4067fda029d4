// A server handler given an arbitrary ClientHello body, framed as a handshake message and
// delivered in pieces: the first input byte chooses the level, the second and third where the
// message is cut, the rest is the body. Every failure must be a thrown error, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/x509/signing_key.h"

using namespace corvalis;

namespace {

const tls::TLSConfiguration& serverConfiguration() {
    static const tls::TLSConfiguration configuration = [] {
        // The server never parses its own certificate, so placeholder DER is enough here.
        tls::TLSConfiguration c =
            tls::TLSConfiguration::server(x509::SigningKey::generateP256(), {Bytes{0x30, 0x00}}, {"h3"});
        return c;
    }();
    return configuration;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > 60000) return 0;
    const auto level = static_cast<quic::EncryptionLevel>(data[0] % 4);
    const Bytes message = tls::HandshakeCodec::encode(tls::HandshakeType::clientHello, ByteSpan(data + 3, size - 3));
    const std::size_t cut1 = data[1] % (message.size() + 1);
    const std::size_t cut2 = cut1 + data[2] % (message.size() - cut1 + 1);
    tls::TLS13Handler handler(serverConfiguration());
    handler.setLocalTransportParameters(Bytes{4, 5});
    try {
        handler.startHandshake(false);
        (void)handler.processHandshakeData(ByteSpan(message).subspan(0, cut1), level);
        (void)handler.processHandshakeData(ByteSpan(message).subspan(cut1, cut2 - cut1), level);
        (void)handler.processHandshakeData(ByteSpan(message).subspan(cut2), level);
    } catch (const std::exception&) {
    }
    return 0;
}
