// A client handler that has sent its ClientHello, fed chunks of arbitrary bytes. Each chunk is
// one byte choosing the encryption level, two bytes of length, then that many bytes (fewer at the
// end of the input). Every failure must be a thrown error, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "corvalis/tls/engine/tls13_handler.h"

using namespace corvalis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tls::TLSConfiguration configuration = tls::TLSConfiguration::client("localhost", {"h3"});
    tls::TLS13Handler handler(configuration, [] { return 1.7e9; });
    handler.setLocalTransportParameters(Bytes{1, 2, 3});
    try {
        handler.startHandshake(true);
    } catch (const std::exception&) {
        return 0;
    }
    std::size_t offset = 0;
    for (int chunks = 0; offset + 3 <= size && chunks < 64; ++chunks) {
        const auto level = static_cast<quic::EncryptionLevel>(data[offset] % 4);
        std::size_t length = (static_cast<std::size_t>(data[offset + 1]) << 8) | data[offset + 2];
        offset += 3;
        if (length > size - offset) length = size - offset;
        try {
            (void)handler.processHandshakeData(ByteSpan(data + offset, length), level);
        } catch (const std::exception&) {
            return 0;  // the connection would close here
        }
        offset += length;
    }
    return 0;
}
