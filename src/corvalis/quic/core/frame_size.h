/*
 * Gives the size of a frame from its raw field values, so a packer can budget space before it
 * builds the frame. The constexpr helpers add a type byte to the varint length of each field, and
 * the overhead variants leave out the data bytes. PacketEncoder relies on these sums matching the
 * encoder exactly.
 */
#pragma once
// Exact encoded sizes of frames, for packing packets without encoding.

#include <cstddef>
#include <cstdint>

#include "corvalis/common/varint.h"
#include "corvalis/quic/core/frame.h"

namespace corvalis::quic::FrameSize {

// Yields 1 byte up to 63, 2 up to 16383, 4 up to 1073741823 and 8 above that.
constexpr std::size_t v(std::uint64_t x) noexcept { return Varint::encodedLength(x); }

/// The number of bytes StandardFrameCodec writes for the frame.
std::size_t frame(const Frame& f) noexcept;

// A zero offset is left off the wire. Stream 4 with 100 bytes and a length costs 1+1+0+2 = 4 at
// offset 0, and 6 at offset 1000.
constexpr std::size_t streamFrameOverhead(std::uint64_t streamID, std::uint64_t offset, std::size_t dataLength,
                                          bool hasLength) noexcept {
    return 1 + v(streamID) + (offset != 0 ? v(offset) : 0) + (hasLength ? v(dataLength) : 0);
}
constexpr std::size_t streamFrame(std::uint64_t streamID, std::uint64_t offset, std::size_t dataLength,
                                  bool hasLength) noexcept {
    return streamFrameOverhead(streamID, offset, dataLength, hasLength) + dataLength;
}
/// A type byte and three 8-byte integers.
inline constexpr std::size_t maxStreamFrameOverhead = 25;
std::size_t ackFrame(const AckFrame& ack) noexcept;
// Unlike in a STREAM frame, a zero offset is still written and costs one byte.
constexpr std::size_t cryptoFrameOverhead(std::uint64_t offset, std::size_t dataLength) noexcept {
    return 1 + v(offset) + v(dataLength);
}
constexpr std::size_t cryptoFrame(std::uint64_t offset, std::size_t dataLength) noexcept {
    return cryptoFrameOverhead(offset, dataLength) + dataLength;
}
constexpr std::size_t maxStreamsFrame(std::uint64_t maxStreams) noexcept { return 1 + v(maxStreams); }
constexpr std::size_t maxDataFrame(std::uint64_t maxData) noexcept { return 1 + v(maxData); }
constexpr std::size_t resetStreamFrame(std::uint64_t streamID, std::uint64_t errorCode, std::uint64_t finalSize) noexcept {
    return 1 + v(streamID) + v(errorCode) + v(finalSize);
}
constexpr std::size_t stopSendingFrame(std::uint64_t streamID, std::uint64_t errorCode) noexcept {
    return 1 + v(streamID) + v(errorCode);
}
constexpr std::size_t maxStreamDataFrame(std::uint64_t streamID, std::uint64_t maxData) noexcept {
    return 1 + v(streamID) + v(maxData);
}
inline constexpr std::size_t pingFrame = 1;
inline constexpr std::size_t handshakeDoneFrame = 1;
// A type byte and 8 bytes of path data.
inline constexpr std::size_t pathChallengeFrame = 9;
inline constexpr std::size_t pathResponseFrame = 9;

}  // namespace corvalis::quic::FrameSize
