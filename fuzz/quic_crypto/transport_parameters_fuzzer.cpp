// Transport parameter bodies from a peer: decoding never crashes, and a decoded record encodes to a
// body that decodes to the same record.

#include <cstddef>
#include <cstdint>

#include "corvalis/quic/crypto/transport_parameter_codec.h"

using namespace corvalis;
using namespace corvalis::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = TransportParameterCodec::decode(ByteSpan(data, size));
    if (!decoded) {
        (void)decoded.error().description();
        return 0;
    }
    const Bytes again = TransportParameterCodec::encode(*decoded);
    const auto redecoded = TransportParameterCodec::decode(again);
    if (!redecoded || !(*redecoded == *decoded)) __builtin_trap();
    return 0;
}
