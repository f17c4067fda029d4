// The stream prefix readers: a unidirectional stream (type, session ID,
// data) and a bidirectional one (session ID, data), read whole and in
// pieces cut where the first input byte says. Both must agree on the
// session ID and the data, and a prefix cut short is never misread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "corvalis/http3/http3_stream_type.h"
#include "corvalis/webtransport/webtransport_stream_framing.h"
#include "../support/read_cuts.h"

using namespace corvalis;
using namespace corvalis::webtransport;

namespace {

struct Outcome {
    std::optional<std::uint64_t> type;
    std::optional<std::uint64_t> sessionID;
    Bytes data;
};

Outcome readWhole(ByteSpan wire, bool unidirectional) {
    Outcome out;
    ByteSpan rest = wire;
    if (unidirectional) {
        auto type = http3::HTTP3StreamTypes::decode(rest);
        if (!type || !type->has_value()) return out;
        out.type = (*type)->first;
        rest = rest.subspan((*type)->second);
    }
    auto prefix = unidirectional ? WebTransportStreamFraming::readUnidirectionalSessionID(rest)
                                 : WebTransportStreamFraming::readBidirectionalSessionID(rest);
    if (!prefix || !prefix->has_value()) return out;
    out.sessionID = (*prefix)->sessionID;
    out.data.assign((*prefix)->remaining.begin(), (*prefix)->remaining.end());
    return out;
}

Outcome readInPieces(ByteSpan wire, bool unidirectional, std::uint8_t seed) {
    Outcome out;
    http3::VarintPrefixReader type;
    http3::VarintPrefixReader session;
    fuzzing::ReadCuts cuts(wire, seed, 7);
    while (!cuts.done()) {
        ByteSpan part = cuts.next();
        if (unidirectional && !type.feed(part)) continue;
        if (!session.feed(part)) continue;
        out.data.insert(out.data.end(), part.begin(), part.end());
    }
    if (unidirectional && type.isComplete()) out.type = type.value();
    if (session.isComplete()) out.sessionID = session.value();
    return out;
}

}  // namespace

extern "C" int webTransportStreamPrefixInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteSpan wire(data + 1, size - 1);
    for (bool unidirectional : {true, false}) {
        const Outcome whole = readWhole(wire, unidirectional);
        const Outcome pieces = readInPieces(wire, unidirectional, data[0]);
        if (whole.type != pieces.type || whole.sessionID != pieces.sessionID ||
            whole.data != pieces.data)
            std::abort();
        if (whole.sessionID) {
            // The prefix written for that ID reads back to it.
            const Bytes header =
                unidirectional ? WebTransportStreamFraming::unidirectionalHeader(*whole.sessionID)
                               : WebTransportStreamFraming::bidirectionalHeader(*whole.sessionID);
            if (readWhole(header, unidirectional).sessionID != whole.sessionID) std::abort();
        }
    }
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return webTransportStreamPrefixInput(data, size);
}
#endif
