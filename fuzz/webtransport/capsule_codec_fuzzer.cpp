// The capsule codec fed incrementally: the first input byte picks how the
// rest is cut into reads. The bounded reader must give the same capsules,
// and fail at the same capsule, as decoding the whole buffer; every capsule
// must encode to bytes that decode to the same capsule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvalis/webtransport/webtransport_capsule.h"
#include "../support/read_cuts.h"

using namespace corvalis;
using namespace corvalis::webtransport;

extern "C" int webTransportCapsuleInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteSpan wire(data + 1, size - 1);
    constexpr std::size_t cap = 256;

    // Whole buffer, capsule by capsule, with the reader's size cap.
    std::vector<WebTransportCapsule> whole;
    bool wholeFailed = false;
    std::size_t offset = 0;
    while (offset < wire.size()) {
        const auto announced = WebTransportCapsuleCodec::peekCapsuleSize(wire.subspan(offset));
        if (announced && *announced > cap) {
            wholeFailed = true;
            break;
        }
        auto one = WebTransportCapsuleCodec::decode(wire.subspan(offset));
        if (!one) {
            wholeFailed = true;
            break;
        }
        if (!one->has_value()) break;
        offset += (*one)->second;
        whole.push_back(std::move((*one)->first));
    }

    WebTransportCapsuleReader reader(cap);
    std::vector<WebTransportCapsule> pieces;
    bool pieceFailed = false;
    fuzzing::ReadCuts cuts(wire, data[0], 31);
    while (!cuts.done() && !pieceFailed) {
        reader.append(cuts.next());
        while (true) {
            auto r = reader.next();
            if (!r) {
                pieceFailed = true;
                break;
            }
            if (!r->has_value()) break;
            pieces.push_back(std::move(**r));
        }
        if (reader.bufferedCount() > cap + 32) std::abort();  // the cap bounds what is held
    }
    if (pieces != whole || pieceFailed != wholeFailed) std::abort();

    for (const auto& capsule : whole) {
        (void)capsule.description();
        const Bytes again = WebTransportCapsuleCodec::encode(capsule);
        if (again.size() != WebTransportCapsuleCodec::encodedSize(capsule)) std::abort();
        auto decoded = WebTransportCapsuleCodec::decode(again);
        if (!decoded || !decoded->has_value() || !((*decoded)->first == capsule)) std::abort();
    }
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return webTransportCapsuleInput(data, size);
}
#endif
