#pragma once
// Encoding and decoding of QUIC frames (RFC 9000 section 19, RFC 9221).

#include <span>
#include <vector>

#include "corvalis/common/data_reader.h"
#include "corvalis/common/data_writer.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    virtual Result<Bytes, WireError> encode(const Frame& frame) const = 0;
    virtual Result<Bytes, WireError> encodeFrames(std::span<const Frame> frames) const = 0;
};

class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;
    virtual Result<Frame, WireError> decode(DataReader& reader) const = 0;
    virtual Result<std::vector<Frame>, WireError> decodeFrames(ByteSpan payload) const = 0;
};

/// The frame codec. Decoding fails (never throws) on malformed input with a
/// FrameCodecError, a ConversionError naming the field whose length is above
/// its limit, or a Varint::DecodeError; it enforces the frame-level rules of
/// RFC 9000 that a receiver MUST treat as FRAME_ENCODING_ERROR. Decoded byte
/// payloads are views into the decoded buffer.
class StandardFrameCodec final : public FrameEncoder, public FrameDecoder {
public:
    StandardFrameCodec() = default;

    Result<Bytes, WireError> encode(const Frame& frame) const override;
    Result<Bytes, WireError> encodeFrames(std::span<const Frame> frames) const override;
    Result<Frame, WireError> decode(DataReader& reader) const override;
    Result<std::vector<Frame>, WireError> decodeFrames(ByteSpan payload) const override;

    /// Appends one frame to writer; on failure nothing is appended.
    static Result<void, WireError> encodeFrame(const Frame& frame, DataWriter& writer);
    /// Appends the frames in order; on failure nothing is appended.
    static Result<void, WireError> encodeFramesInto(std::span<const Frame> frames, DataWriter& writer);
    /// Reads one frame at the reader's cursor.
    static Result<Frame, WireError> decodeFrame(DataReader& reader);
    /// Replaces out's contents with the frames of a payload, reusing its
    /// storage; on failure out is left empty.
    static Result<void, WireError> decodeFramesInto(ByteSpan payload, std::vector<Frame>& out);
};

}  // namespace corvalis::quic
