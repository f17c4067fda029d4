/*
 * Builds the texts for close information and session states, and the WebTransportError values of
 * the layer. Each factory fixes the kind and composes the full text up front, which what() and
 * description() then return without further work. Parts a caller may want separately go into
 * closeInfo_, number_ or detail_. Equality looks at kind and text alone, so wording a factory
 * changes also changes which errors compare equal.
 */
#include "corvalis/webtransport/webtransport_error.h"

namespace corvalis::webtransport {

std::string WebTransportSessionCloseInfo::description() const {
    // An empty reason is left out entirely, so code 3 without one reads CloseInfo(code=3).
    if (reason.empty()) return "CloseInfo(code=" + std::to_string(errorCode) + ")";
    return "CloseInfo(code=" + std::to_string(errorCode) + ", reason=\"" + reason + "\")";
}

std::string WebTransportSessionState::description() const {
    if (std::holds_alternative<Connecting>(value)) return "connecting";
    if (std::holds_alternative<Established>(value)) return "established";
    if (std::holds_alternative<Draining>(value)) return "draining";
    const auto& closed = std::get<Closed>(value);
    // Closed without information differs from closed with code 0, which reads
    // "closed(CloseInfo(code=0))".
    if (!closed.info) return "closed";
    return "closed(" + closed.info->description() + ")";
}

namespace {

// Appends the underlying text in parentheses: message "reset" with underlying "eof" ends a stream
// error as "reset (eof)". Only an absent value is skipped; a present but empty one still adds "
// ()".
std::string withUnderlying(std::string text, const std::optional<std::string>& underlying) {
    if (underlying) text += " (" + *underlying + ")";
    return text;
}

}  // namespace

WebTransportError WebTransportError::sessionClosed(
    std::optional<WebTransportSessionCloseInfo> info) {
    WebTransportError e(Kind::sessionClosed,
                        info ? "WebTransport session closed: " + info->description()
                             : "WebTransport session closed");
    // Moved only now, because the text above is built from info first.
    e.closeInfo_ = std::move(info);
    return e;
}

WebTransportError WebTransportError::sessionRejected(std::int64_t status,
                                                     std::optional<std::string> reason) {
    std::string text = "WebTransport session rejected with status " + std::to_string(status);
    // The reason becomes part of the text only; detail() stays empty for this kind, and number()
    // gives the status.
    if (reason) text += ": " + *reason;
    WebTransportError e(Kind::sessionRejected, std::move(text));
    e.number_ = status;
    return e;
}

WebTransportError WebTransportError::peerDoesNotSupportWebTransport(std::string message) {
    // message is read twice, for the full text and for detail_, so it is not moved into either.
    return {Kind::peerDoesNotSupportWebTransport, "Peer does not support WebTransport: " + message, message};
}

WebTransportError WebTransportError::maxSessionsExceeded(std::uint64_t limit) {
    WebTransportError e(
        Kind::maxSessionsExceeded,
        "Maximum WebTransport sessions exceeded (limit: " + std::to_string(limit) + ")");
    // number_ is signed. A limit above 2^63 - 1 would read as negative through number(), while the
    // text, built from the unsigned value, stays right.
    e.number_ = static_cast<std::int64_t>(limit);
    return e;
}

WebTransportError WebTransportError::streamError(std::string message,
                                                 std::optional<std::string> underlying) {
    // detail_ receives the bare message. The underlying text lives in the full text alone, so it
    // still affects equality.
    return {Kind::streamError, withUnderlying("WebTransport stream error: " + message, underlying), message};
}

WebTransportError WebTransportError::datagramError(std::string message,
                                                   std::optional<std::string> underlying) {
    return {Kind::datagramError,
            withUnderlying("WebTransport datagram error: " + message, underlying), message};
}

WebTransportError WebTransportError::capsuleError(std::string message) {
    return {Kind::capsuleError, "WebTransport capsule error: " + message, message};
}

WebTransportError WebTransportError::invalidSessionID(std::uint64_t sessionID) {
    WebTransportError e(Kind::invalidSessionID,
                        "Invalid WebTransport session ID: " + std::to_string(sessionID));
    // Stream and session IDs are QUIC varints below 2^62, so such a value survives the signed
    // cast.
    e.number_ = static_cast<std::int64_t>(sessionID);
    return e;
}

WebTransportError WebTransportError::invalidStream(std::string message) {
    return {Kind::invalidStream, "Invalid WebTransport stream: " + message, message};
}

WebTransportError WebTransportError::unknownStream(std::uint64_t streamID) {
    WebTransportError e(Kind::unknownStream,
                        "Unknown WebTransport stream: " + std::to_string(streamID));
    e.number_ = static_cast<std::int64_t>(streamID);
    return e;
}

WebTransportError WebTransportError::internalError(std::string message,
                                                   std::optional<std::string> underlying) {
    return {Kind::internalError,
            withUnderlying("WebTransport internal error: " + message, underlying), message};
}

WebTransportError WebTransportError::http3Error(std::string message,
                                                std::optional<std::string> underlying) {
    return {Kind::http3Error, withUnderlying("WebTransport HTTP/3 error: " + message, underlying), message};
}

WebTransportError WebTransportError::sessionNotEstablished() {
    // The kind says everything, so detail() is empty and number() stays 0.
    return {Kind::sessionNotEstablished, "WebTransport session not established"};
}

}  // namespace corvalis::webtransport
