#pragma once
// The prefixes that open WebTransport streams, and the datagram format of a
// session. All numbers are QUIC varints in their shortest form.
//
//   unidirectional stream: 0x54 (stream type), session ID, data...
//   bidirectional stream:  session ID, data...   (nothing precedes the ID)
//   datagram:              quarter stream ID (session ID / 4), payload

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/common/varint.h"

namespace corvalis::webtransport {

inline constexpr std::uint64_t kWebTransportUniStreamType = 0x54;

enum class WebTransportStreamDirection : std::uint8_t { bidirectional, unidirectional };

/// "bidirectional" or "unidirectional".
std::string_view description(WebTransportStreamDirection direction) noexcept;

namespace WebTransportStreamClassification {
/// True exactly for the unidirectional stream type 0x54.
constexpr bool isWebTransportStream(std::uint64_t streamType) noexcept {
    return streamType == kWebTransportUniStreamType;
}
}  // namespace WebTransportStreamClassification

/// A session ID and the bytes that followed it.
struct SessionPrefix {
    std::uint64_t sessionID;
    ByteSpan remaining;
};

namespace WebTransportStreamFraming {

/// varint 0x54 then varint session ID: the one write that opens a
/// unidirectional stream. The session ID must be below 2^62.
Bytes unidirectionalHeader(std::uint64_t sessionID);
/// varint session ID alone: the first write of a bidirectional stream.
Bytes bidirectionalHeader(std::uint64_t sessionID);

/// The session ID at the start of a stream's first bytes (after the stream
/// type on a unidirectional stream) and the bytes after it: nothing for
/// empty bytes, Varint::DecodeError when the varint runs past the end (a
/// reader that gets the stream in pieces reassembles the prefix first,
/// with http3::VarintPrefixReader).
Result<std::optional<SessionPrefix>, Varint::DecodeError> readBidirectionalSessionID(
    ByteSpan bytes) noexcept;
Result<std::optional<SessionPrefix>, Varint::DecodeError> readUnidirectionalSessionID(
    ByteSpan bytes) noexcept;

}  // namespace WebTransportStreamFraming

/// A datagram's quarter stream ID and payload.
struct ParsedDatagram {
    std::uint64_t quarterStreamID;
    ByteSpan payload;
};

namespace WebTransportDatagramFraming {

/// The quarter stream ID (below 2^62) as a varint, then the payload.
Bytes frameDatagram(ByteSpan payload, std::uint64_t quarterStreamID);
/// Nothing for empty input; Varint::DecodeError when the quarter stream ID
/// is cut off.
Result<std::optional<ParsedDatagram>, Varint::DecodeError> parseDatagram(
    ByteSpan datagram) noexcept;

}  // namespace WebTransportDatagramFraming

}  // namespace corvalis::webtransport
