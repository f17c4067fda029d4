// Priority field values and PRIORITY_UPDATE frames: parsing never fails,
// gives an urgency from 0 to 7, and the serialized form parses back to
// the same priority; PRIORITY_UPDATE payloads decode or fail cleanly
// through the frame codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "corvalis/common/varint.h"
#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/quic/stream/stream_priority.h"

using namespace corvalis;
using namespace corvalis::http3;

extern "C" int http3PriorityFieldInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const StreamPriority p = quic::PriorityHeaderParser::parse(text);
    if (p.urgency > 7) std::abort();
    const std::string serialized = quic::PriorityHeaderParser::serialize(p);
    if (!(quic::PriorityHeaderParser::parse(serialized) == p)) std::abort();

    for (std::uint64_t type : {quic::PriorityUpdate::requestStreamFrameType,
                               quic::PriorityUpdate::pushStreamFrameType}) {
        Bytes frame;
        Varint(type).encode(frame);
        Varint(size).encode(frame);
        frame.insert(frame.end(), data, data + size);
        auto decoded = HTTP3FrameCodec::decode(frame);
        if (decoded) {
            if (decoded->second != frame.size() || decoded->first.frameType() != type) std::abort();
            auto again = HTTP3FrameCodec::decode(HTTP3FrameCodec::encode(decoded->first));
            if (!again || again->first != decoded->first) std::abort();
        } else if (decoded.error().isInsufficientData()) {
            std::abort();  // the frame is complete
        }
    }
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return http3PriorityFieldInput(data, size);
}
#endif
