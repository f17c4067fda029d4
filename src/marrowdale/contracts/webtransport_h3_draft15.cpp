/*
 * Encodes and decodes the wire pieces of WebTransport over HTTP/3 and checks whether a server's
 * settings allow it. Stream prefixes and capsules are both built from QUIC variable-length
 * integers, and decoding moves a caller's offset forward through a shared buffer. Failures are
 * thrown as WebTransportH3Error, made by one named factory per case. The preflight check throws
 * the same type, and a wrapper turns that into an optional reason text.
 */
#include "marrowdale/contracts/webtransport_h3_draft15.h"

namespace marrowdale::contracts {

// The base class keeps the readable text for what(), while the case, session ID and detail let a
// handler tell errors apart without parsing it.
WebTransportH3Error::WebTransportH3Error(Case errorCase, std::uint64_t sessionID, std::string detail,
                                         const std::string& text)
    : std::runtime_error(text), case_(errorCase), sessionID_(sessionID), detail_(std::move(detail)) {}

// The one factory that stores a real session ID. The others pass 0, which is also a possible
// stream ID, so look at the case before using the number.
WebTransportH3Error WebTransportH3Error::invalidWebTransportSessionID(std::uint64_t sessionID) {
    return WebTransportH3Error(Case::invalidWebTransportSessionID, sessionID, "",
                               "invalid WebTransport session ID " + std::to_string(sessionID) +
                                   "; expected a client-initiated bidirectional QUIC stream ID");
}

WebTransportH3Error WebTransportH3Error::missingRequiredSetting(const std::string& name) {
    return WebTransportH3Error(Case::missingRequiredSetting, 0, name,
                               "missing required HTTP/3 WebTransport setting " + name);
}

WebTransportH3Error WebTransportH3Error::missingRequiredTransportParameter(const std::string& name) {
    return WebTransportH3Error(Case::missingRequiredTransportParameter, 0, name,
                               "missing required QUIC WebTransport transport parameter " + name);
}

// The message serves as both detail and text, so what() shows it unchanged.
WebTransportH3Error WebTransportH3Error::sessionEngineInactive(const std::string& message) {
    return WebTransportH3Error(Case::sessionEngineInactive, 0, message, message);
}

WebTransportH3Error WebTransportH3Error::invalidVariableLengthInteger() {
    return WebTransportH3Error(Case::invalidVariableLengthInteger, 0, "", "invalid QUIC variable-length integer");
}

WebTransportH3Error WebTransportH3Error::truncatedVariableLengthInteger() {
    return WebTransportH3Error(Case::truncatedVariableLengthInteger, 0, "",
                               "truncated QUIC variable-length integer");
}

WebTransportH3Error WebTransportH3Error::variableLengthIntegerOverflow() {
    return WebTransportH3Error(Case::variableLengthIntegerOverflow, 0, "",
                               "QUIC variable-length integer exceeds 62 bits");
}

WebTransportH3Error WebTransportH3Error::invalidStreamPrefix() {
    return WebTransportH3Error(Case::invalidStreamPrefix, 0, "", "invalid WebTransport stream prefix");
}

namespace QUICVariableLengthInteger {

std::vector<std::uint8_t> encode(std::uint64_t value) {
    if (value > maximumValue) {
        throw WebTransportH3Error::variableLengthIntegerOverflow();
    }
    std::size_t length = 8;
    std::uint8_t marker = 0xc0;
    // Takes the shortest form that fits; the limits are the largest values of 6, 14 and 30 bits,
    // as two bits of the first byte are kept for the length.
    if (value <= 63) {
        length = 1;
        marker = 0x00;
    } else if (value <= 16383) {
        length = 2;
        marker = 0x40;
    } else if (value <= 1073741823) {
        length = 4;
        marker = 0x80;
    }
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Fills from the back, giving network byte order with the lowest byte last.
        out[length - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // The limits above leave the top two bits clear, so the marker can be ORed in. 300 is 01 2C in
    // two bytes and becomes 41 2C.
    out[0] |= marker;
    return out;
}

// The offset moves only on success, so after a truncation error the caller can retry from the same
// place with more bytes. Longer forms than needed are accepted: 40 05 reads as 5.
std::uint64_t decode(std::span<const std::uint8_t> bytes, std::size_t& offset) {
    if (offset >= bytes.size()) {
        throw WebTransportH3Error::truncatedVariableLengthInteger();
    }
    // The top two bits 0, 1, 2 and 3 stand for 1, 2, 4 and 8 bytes; 41 therefore starts a two-byte
    // value.
    const std::size_t length = std::size_t{1} << (bytes[offset] >> 6);
    // Subtracting can't wrap because the offset was just shown to be below the size.
    if (bytes.size() - offset < length) {
        throw WebTransportH3Error::truncatedVariableLengthInteger();
    }
    // Drops the length bits, then shifts in the rest: 41 2C gives 1, then 0x12C, which is 300.
    std::uint64_t value = bytes[offset] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 8) | bytes[offset + i];
    }
    offset += length;
    return value;
}

} // namespace QUICVariableLengthInteger

// Returns normally only if every check passes. The first failing check decides the error, so
// reordering them changes the reason that unsupportedReason reports.
void WebTransportH3Preflight::validateServerSupport() const {
    if (!sessionEngineActive) {
        throw WebTransportH3Error::sessionEngineInactive(
            "Tern WebTransport session engine is not active on dedicated UDP port " +
            std::to_string(dedicatedUDPPort));
    }
    if (behindNginx) {
        throw WebTransportH3Error::sessionEngineInactive(
            "WebTransport must use the Tern server app dedicated UDP port, not the nginx HTTP/3 edge");
    }
    auto setting = [this](std::uint64_t id) -> std::optional<std::uint64_t> {
        auto found = serverHTTP3Settings.find(id);
        if (found == serverHTTP3Settings.end()) {
            return std::nullopt;
        }
        return found->second;
    };
    // A missing setting counts as 0, and any other value is accepted, unlike the next two
    // settings, which must be exactly 1.
    if (setting(WebTransportH3Draft15::Setting::wtEnabled).value_or(0) == 0) {
        throw WebTransportH3Error::missingRequiredSetting("SETTINGS_WT_ENABLED");
    }
    if (setting(WebTransportH3Draft15::Setting::enableConnectProtocol) != std::optional<std::uint64_t>(1)) {
        throw WebTransportH3Error::missingRequiredSetting("SETTINGS_ENABLE_CONNECT_PROTOCOL");
    }
    if (setting(WebTransportH3Draft15::Setting::h3Datagram) != std::optional<std::uint64_t>(1)) {
        throw WebTransportH3Error::missingRequiredSetting("SETTINGS_H3_DATAGRAM");
    }
    // An absent parameter and a size of 0 both mean that the peer takes no QUIC datagrams.
    if (maxDatagramFrameSize.value_or(0) == 0) {
        throw WebTransportH3Error::missingRequiredTransportParameter("max_datagram_frame_size");
    }
    if (!resetStreamAtEnabled) {
        throw WebTransportH3Error::missingRequiredTransportParameter("reset_stream_at");
    }
}

// Runs the throwing check and returns its message, so both report the same reason; no value means
// supported. Other exception types pass through.
std::optional<std::string> WebTransportH3Preflight::unsupportedReason() const {
    try {
        validateServerSupport();
    } catch (const WebTransportH3Error& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

WebTransportH3StreamPrefix::WebTransportH3StreamPrefix(Kind kind, std::uint64_t sessionID)
    : kind_(kind), sessionID_(sessionID) {
    // Checking here means that encode, and the prefix returned by decode, work with an accepted
    // session ID.
    if (!WebTransportH3Draft15::isClientInitiatedBidirectionalStreamID(sessionID)) {
        throw WebTransportH3Error::invalidWebTransportSessionID(sessionID);
    }
}

namespace {

std::uint64_t typeValue(WebTransportH3StreamPrefix::Kind kind) {
    return kind == WebTransportH3StreamPrefix::Kind::bidirectional ? WebTransportH3Draft15::Stream::bidirectionalSignal
                                                                   : WebTransportH3Draft15::Stream::unidirectionalType;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

} // namespace

// Writes the stream type first and the session ID second, the order in which decode reads them.
std::vector<std::uint8_t> WebTransportH3StreamPrefix::encode() const {
    std::vector<std::uint8_t> out = QUICVariableLengthInteger::encode(typeValue(kind_));
    append(out, QUICVariableLengthInteger::encode(sessionID_));
    return out;
}

WebTransportH3StreamPrefix WebTransportH3StreamPrefix::decode(std::span<const std::uint8_t> bytes, Kind expectedKind,
                                                              std::size_t& consumedBytes) {
    // Works on a copy, so a truncated prefix or a wrong type leaves consumedBytes as it was. On
    // entry consumedBytes is the start position, not just an output.
    std::size_t cursor = consumedBytes;
    const std::uint64_t type = QUICVariableLengthInteger::decode(bytes, cursor);
    if (type != typeValue(expectedKind)) {
        throw WebTransportH3Error::invalidStreamPrefix();
    }
    const std::uint64_t sessionID = QUICVariableLengthInteger::decode(bytes, cursor);
    // Set before the constructor checks the ID, so a rejected session ID throws with the position
    // already past the prefix.
    consumedBytes = cursor;
    return WebTransportH3StreamPrefix(expectedKind, sessionID);
}

std::vector<std::uint8_t> WebTransportH3Capsule::encode() const {
    std::vector<std::uint8_t> out = QUICVariableLengthInteger::encode(type);
    // The length counts the payload bytes alone, without the type and length fields. An empty
    // payload still writes a length of 0.
    append(out, QUICVariableLengthInteger::encode(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The offset moves past the type and length as they are read. If the payload is incomplete it
// stays there, so a caller that waits for more bytes must go back to the capsule's start itself.
WebTransportH3Capsule WebTransportH3Capsule::decode(std::span<const std::uint8_t> bytes, std::size_t& offset) {
    const std::uint64_t type = QUICVariableLengthInteger::decode(bytes, offset);
    const std::uint64_t length = QUICVariableLengthInteger::decode(bytes, offset);
    // Compares the full 64-bit length with the bytes left before any cast, so a huge length can't
    // wrap or run past the buffer.
    if (length > bytes.size() - offset) {
        throw WebTransportH3Error::truncatedVariableLengthInteger();
    }
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    // Copies the payload, so the capsule doesn't depend on the input buffer afterwards.
    std::vector<std::uint8_t> payload(start, start + static_cast<std::ptrdiff_t>(length));
    offset += static_cast<std::size_t>(length);
    return WebTransportH3Capsule(type, std::move(payload));
}

} // namespace marrowdale::contracts
