#pragma once
// The close information of a session, the session state, the session and
// stream error codes, and WebTransportError, the error of the WebTransport
// layer.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace corvalis::webtransport {

struct WebTransportSessionCloseInfo {
    std::uint32_t errorCode = 0;
    std::string reason;

    /// Code 0, empty reason.
    static WebTransportSessionCloseInfo noError() { return {}; }
    /// "CloseInfo(code=N)" or "CloseInfo(code=N, reason=\"...\")" (unescaped).
    [[nodiscard]] std::string description() const;
    friend bool operator==(const WebTransportSessionCloseInfo&,
                           const WebTransportSessionCloseInfo&) = default;
};

struct WebTransportSessionState {
    struct Connecting {
        friend bool operator==(const Connecting&, const Connecting&) = default;
    };
    struct Established {
        friend bool operator==(const Established&, const Established&) = default;
    };
    struct Draining {
        friend bool operator==(const Draining&, const Draining&) = default;
    };
    struct Closed {
        std::optional<WebTransportSessionCloseInfo> info;
        friend bool operator==(const Closed&, const Closed&) = default;
    };

    std::variant<Connecting, Established, Draining, Closed> value;

    static WebTransportSessionState connecting() { return {Connecting{}}; }
    static WebTransportSessionState established() { return {Established{}}; }
    static WebTransportSessionState draining() { return {Draining{}}; }
    static WebTransportSessionState closed() { return {Closed{}}; }
    static WebTransportSessionState closed(WebTransportSessionCloseInfo info) {
        Closed c;
        c.info.emplace(std::move(info));
        return {std::move(c)};
    }

    /// "connecting", "established", "draining", "closed" or
    /// "closed(CloseInfo(...))".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const WebTransportSessionState&,
                           const WebTransportSessionState&) = default;
};

/// Session close codes.
namespace WebTransportErrorCode {
inline constexpr std::uint32_t noError = 0;
inline constexpr std::uint32_t protocolViolation = 1;
inline constexpr std::uint32_t sessionTimeout = 2;
inline constexpr std::uint32_t cancelled = 3;
inline constexpr std::uint32_t serverGoingAway = 4;
inline constexpr std::uint32_t internalError = 255;
}  // namespace WebTransportErrorCode

/// Stream error codes: one contiguous block of 2^32 HTTP/3 codes from
/// base, reserved code points included.
namespace WebTransportStreamErrorCode {
inline constexpr std::uint64_t base = 0x52E4A40D;
constexpr std::uint64_t toHTTP3ErrorCode(std::uint32_t code) noexcept {
    return base + code;
}
constexpr std::optional<std::uint32_t> fromHTTP3ErrorCode(std::uint64_t code) noexcept {
    if (code < base || code - base > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(code - base);
}
constexpr bool isWebTransportCode(std::uint64_t code) noexcept {
    return fromHTTP3ErrorCode(code).has_value();
}
/// WT_SESSION_GONE, an HTTP/3 code outside the block: a stream of a session that has ended is
/// reset and stopped with it.
inline constexpr std::uint64_t sessionGone = 0x170d7b68;
}  // namespace WebTransportStreamErrorCode

class WebTransportError : public std::exception {
  public:
    enum class Kind : std::uint8_t {
        sessionClosed,
        sessionRejected,
        peerDoesNotSupportWebTransport,
        maxSessionsExceeded,
        streamError,
        datagramError,
        capsuleError,
        invalidSessionID,
        invalidStream,
        unknownStream,
        internalError,
        http3Error,
        sessionNotEstablished,
    };

    static WebTransportError sessionClosed(std::optional<WebTransportSessionCloseInfo> info);
    static WebTransportError sessionRejected(std::int64_t status,
                                             std::optional<std::string> reason);
    static WebTransportError peerDoesNotSupportWebTransport(std::string message);
    static WebTransportError maxSessionsExceeded(std::uint64_t limit);
    /// underlying: the underlying error's text, if any.
    static WebTransportError streamError(std::string message,
                                         std::optional<std::string> underlying = std::nullopt);
    static WebTransportError datagramError(std::string message,
                                           std::optional<std::string> underlying = std::nullopt);
    static WebTransportError capsuleError(std::string message);
    static WebTransportError invalidSessionID(std::uint64_t sessionID);
    static WebTransportError invalidStream(std::string message);
    static WebTransportError unknownStream(std::uint64_t streamID);
    static WebTransportError internalError(std::string message,
                                           std::optional<std::string> underlying = std::nullopt);
    static WebTransportError http3Error(std::string message,
                                        std::optional<std::string> underlying = std::nullopt);
    static WebTransportError sessionNotEstablished();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// sessionClosed: the close information.
    [[nodiscard]] const std::optional<WebTransportSessionCloseInfo>& closeInfo() const noexcept {
        return closeInfo_;
    }
    /// sessionRejected: the status; maxSessionsExceeded: the limit;
    /// invalidSessionID and unknownStream: the ID.
    [[nodiscard]] std::int64_t number() const noexcept { return number_; }
    /// The message of the cases that carry one (without the case's leading words and the
    /// underlying error); empty for the others.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const std::string& description() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const WebTransportError& a, const WebTransportError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

  private:
    WebTransportError(Kind kind, std::string text, std::string detail = {})
        : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}

    Kind kind_;
    std::optional<WebTransportSessionCloseInfo> closeInfo_;
    std::int64_t number_ = 0;
    std::string text_;
    std::string detail_;
};

}  // namespace corvalis::webtransport
