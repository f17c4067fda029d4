// The frame codec: the first input byte picks how the rest is cut into
// reads. The incremental reader must give the same frames, and the same
// final error, as decoding the whole buffer; every decoded frame must
// encode to bytes that decode to the same frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "corvalis/common/varint.h"
#include "corvalis/http3/http3_frame_codec.h"
#include "../support/read_cuts.h"

using namespace corvalis;
using namespace corvalis::http3;

extern "C" int http3FrameCodecInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteSpan wire(data + 1, size - 1);

    // Whole-buffer decoding, frame by frame.
    std::vector<HTTP3Frame> whole;
    std::optional<HTTP3FrameDecodingError> wholeError;
    std::size_t offset = 0;
    while (offset < wire.size()) {
        auto frame = HTTP3FrameCodec::decode(wire, offset);
        if (!frame) {
            if (!frame.error().isInsufficientData()) wholeError = frame.error();
            break;
        }
        whole.push_back(std::move(*frame));
    }
    auto all = HTTP3FrameCodec::decodeAll(wire);
    if (wholeError) {
        if (all || !(all.error() == *wholeError)) std::abort();
    } else {
        if (!all || all->first != whole || all->second != offset) std::abort();
    }

    // The same bytes in reads of 1 to 16 bytes.
    HTTP3FrameReader reader;
    std::vector<HTTP3Frame> pieces;
    std::optional<HTTP3FrameDecodingError> pieceError;
    fuzzing::ReadCuts cuts(wire, data[0], 15);
    while (!cuts.done() && !pieceError) {
        reader.append(cuts.next());
        while (true) {
            auto r = reader.next();
            if (!r) {
                pieceError = r.error();
                break;
            }
            if (!r->has_value()) break;
            pieces.push_back(std::move(**r));
        }
    }
    if (pieces != whole) std::abort();
    if (pieceError.has_value() != wholeError.has_value()) std::abort();
    if (pieceError && !(*pieceError == *wholeError)) std::abort();
    if (!pieceError && reader.bufferedCount() != wire.size() - offset) std::abort();

    // The same reads as events: DATA payloads in pieces, any length.
    {
        HTTP3FrameReader events;
        std::vector<HTTP3Frame> rebuilt;
        std::optional<HTTP3FrameDecodingError> eventError;
        Bytes payload;
        bool inData = false;
        fuzzing::ReadCuts eventCuts(wire, data[0], 15);
        while (!eventCuts.done() && !eventError) {
            events.append(eventCuts.next());
            while (true) {
                auto r = events.nextEvent();
                if (!r) {
                    eventError = r.error();
                    break;
                }
                if (!r->has_value()) break;
                if (const auto* chunk = std::get_if<HTTP3DataChunk>(&**r)) {
                    if (chunk->frameStart == inData) std::abort();
                    if (chunk->frameStart) payload.clear();
                    payload.insert(payload.end(), chunk->bytes.begin(), chunk->bytes.end());
                    inData = !chunk->frameEnd;
                    if (chunk->frameEnd) rebuilt.push_back(HTTP3Frame::data(payload));
                } else {
                    if (inData) std::abort();
                    rebuilt.push_back(std::get<HTTP3Frame>(std::move(**r)));
                }
            }
            if (!inData && events.bufferedCount() > HTTP3FrameCodec::maxFramePayloadSize + 16)
                std::abort();
        }
        // Up to where whole decoding stopped, both agree. Whole decoding
        // refuses a DATA frame above the limit that events stream through.
        const auto* codecError = wholeError ? wholeError->getIf<HTTP3FrameCodecError>() : nullptr;
        const auto typeThere = Varint::decode(wire.subspan(offset));
        const bool largeData = codecError &&
                               codecError->kind() == HTTP3FrameCodecError::Kind::frameTooLarge &&
                               typeThere && typeThere->first.value() == 0x00;
        if (largeData) {
            if (rebuilt.size() < whole.size() ||
                !std::equal(whole.begin(), whole.end(), rebuilt.begin()))
                std::abort();
        } else {
            if (rebuilt != whole) std::abort();
            if (eventError.has_value() != wholeError.has_value()) std::abort();
            if (eventError && !(*eventError == *wholeError)) std::abort();
        }
    }

    for (const auto& frame : whole) {
        (void)frame.description();
        const Bytes again = HTTP3FrameCodec::encode(frame);
        if (again.size() != HTTP3FrameCodec::encodedSize(frame)) std::abort();
        auto decoded = HTTP3FrameCodec::decode(again);
        if (!decoded || decoded->first != frame || decoded->second != again.size()) std::abort();
    }
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return http3FrameCodecInput(data, size);
}
#endif
