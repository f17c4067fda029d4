// Datagram parsing: any input either parses or fails cleanly, and a parsed
// datagram framed again parses to the same quarter stream ID and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvalis/webtransport/webtransport_stream_framing.h"

using namespace corvalis;
using namespace corvalis::webtransport;

extern "C" int webTransportDatagramInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = WebTransportDatagramFraming::parseDatagram(ByteSpan(data, size));
    if (!parsed) {
        if (size == 0) std::abort();
        return 0;
    }
    if (!parsed->has_value()) {
        if (size != 0) std::abort();
        return 0;
    }
    const auto& d = **parsed;
    if (d.payload.data() + d.payload.size() != data + size) std::abort();
    const Bytes framed = WebTransportDatagramFraming::frameDatagram(d.payload, d.quarterStreamID);
    auto again = WebTransportDatagramFraming::parseDatagram(framed);
    if (!again || !again->has_value() || (*again)->quarterStreamID != d.quarterStreamID ||
        !bytesEqual((*again)->payload, d.payload)) {
        std::abort();
    }
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return webTransportDatagramInput(data, size);
}
#endif
