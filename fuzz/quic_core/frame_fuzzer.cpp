// Decodes a packet payload into frames; every decoded frame must encode to
// exactly FrameSize bytes and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvalis/quic/core/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalis;
    using namespace corvalis::quic;
    std::vector<Frame> frames;
    if (!StandardFrameCodec::decodeFramesInto(ByteSpan(data, size), frames)) return 0;
    const StandardFrameCodec codec;
    for (const Frame& frame : frames) {
        auto wire = codec.encode(frame);
        if (!wire || wire->size() != FrameSize::frame(frame)) __builtin_trap();
        DataReader reader(*wire);
        auto back = codec.decode(reader);
        if (!back || !(*back == frame) || reader.hasRemaining()) __builtin_trap();
    }
    return 0;
}
