/*
 * Writes and reads the varint prefixes that tie streams and datagrams to a session. Both readers
 * rest on leadingVarint, which splits off one number and hands back the rest as a view into the
 * caller's bytes, so that input must outlive the result.
 */
#include "corvalis/webtransport/webtransport_stream_framing.h"

namespace corvalis::webtransport {

std::string_view description(WebTransportStreamDirection direction) noexcept {
    return direction == WebTransportStreamDirection::bidirectional ? "bidirectional"
                                                                   : "unidirectional";
}

namespace {

// Has three outcomes: nothing for empty input, an error for a varint that is cut off, otherwise
// the value and the rest. For 04 AA BB that is 4 and AA BB.
Result<std::optional<std::pair<std::uint64_t, ByteSpan>>, Varint::DecodeError> leadingVarint(
    ByteSpan bytes) noexcept {
    using Out = std::optional<std::pair<std::uint64_t, ByteSpan>>;
    if (bytes.empty()) return Out{};
    auto v = Varint::decode(bytes);
    if (!v) return fail(v.error());
    return Out{std::pair{v->first.value(), bytes.subspan(v->second)}};
}

}  // namespace

namespace WebTransportStreamFraming {

Bytes unidirectionalHeader(std::uint64_t sessionID) {
    Bytes out;
    // 0x54 exceeds 63, the largest one-byte varint, so it takes two bytes: session 4 gives 40 54
    // 04.
    Varint(kWebTransportUniStreamType).encode(out);
    Varint(sessionID).encode(out);
    return out;
}

Bytes bidirectionalHeader(std::uint64_t sessionID) {
    return Varint(sessionID).encode();
}

Result<std::optional<SessionPrefix>, Varint::DecodeError> readBidirectionalSessionID(
    ByteSpan bytes) noexcept {
    auto v = leadingVarint(bytes);
    if (!v) return fail(v.error());
    if (!v->has_value()) return std::optional<SessionPrefix>{};
    return std::optional{SessionPrefix{(*v)->first, (*v)->second}};
}

Result<std::optional<SessionPrefix>, Varint::DecodeError> readUnidirectionalSessionID(
    ByteSpan bytes) noexcept {
    // The stream type must already be consumed; otherwise its bytes 40 54 would be read as session
    // ID 84.
    return readBidirectionalSessionID(bytes);
}

}  // namespace WebTransportStreamFraming

namespace WebTransportDatagramFraming {

Bytes frameDatagram(ByteSpan payload, std::uint64_t quarterStreamID) {
    const Varint id(quarterStreamID);
    Bytes out;
    out.reserve(id.encodedLength() + payload.size());
    id.encode(out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<std::optional<ParsedDatagram>, Varint::DecodeError> parseDatagram(
    ByteSpan datagram) noexcept {
    auto v = leadingVarint(datagram);
    if (!v) return fail(v.error());
    if (!v->has_value()) return std::optional<ParsedDatagram>{};
    // The ID is returned undivided and unmultiplied: session 8 appears as 2. A datagram holding
    // just the ID gives an empty payload, not nothing.
    return std::optional{ParsedDatagram{(*v)->first, (*v)->second}};
}

}  // namespace WebTransportDatagramFraming

}  // namespace corvalis::webtransport
