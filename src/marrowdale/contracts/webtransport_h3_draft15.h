#pragma once
// WebTransport over HTTP/3 (draft 15, upgrade token "webtransport-h3"): its
// constants, the QUIC variable-length integer, the server-support check,
// stream prefixes and capsules. Pure functions on values and byte buffers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marrowdale::contracts {

namespace WebTransportH3Draft15 {

inline constexpr std::string_view upgradeToken = "webtransport-h3";

namespace Setting {
inline constexpr std::uint64_t enableConnectProtocol = 0x08;
inline constexpr std::uint64_t h3Datagram = 0x33;
inline constexpr std::uint64_t wtInitialMaxData = 0x2b61;
inline constexpr std::uint64_t wtInitialMaxStreamsUni = 0x2b64;
inline constexpr std::uint64_t wtInitialMaxStreamsBidi = 0x2b65;
inline constexpr std::uint64_t wtEnabled = 0x2c7cf000;
} // namespace Setting

namespace Stream {
inline constexpr std::uint64_t bidirectionalSignal = 0x41;
inline constexpr std::uint64_t unidirectionalType = 0x54;
} // namespace Stream

namespace Capsule {
inline constexpr std::uint64_t wtMaxStreamsBidi = 0x190b4d3f;
inline constexpr std::uint64_t wtMaxStreamsUni = 0x190b4d40;
} // namespace Capsule

// True when the two low bits are 0.
constexpr bool isClientInitiatedBidirectionalStreamID(std::uint64_t streamID) {
    return (streamID & 0x03) == 0;
}

} // namespace WebTransportH3Draft15

class WebTransportH3Error : public std::runtime_error {
public:
    enum class Case {
        invalidWebTransportSessionID,
        missingRequiredSetting,
        missingRequiredTransportParameter,
        sessionEngineInactive,
        invalidVariableLengthInteger,
        truncatedVariableLengthInteger,
        variableLengthIntegerOverflow,
        invalidStreamPrefix,
    };

    static WebTransportH3Error invalidWebTransportSessionID(std::uint64_t sessionID);
    static WebTransportH3Error missingRequiredSetting(const std::string& name);
    static WebTransportH3Error missingRequiredTransportParameter(const std::string& name);
    static WebTransportH3Error sessionEngineInactive(const std::string& message);
    static WebTransportH3Error invalidVariableLengthInteger();
    static WebTransportH3Error truncatedVariableLengthInteger();
    static WebTransportH3Error variableLengthIntegerOverflow();
    static WebTransportH3Error invalidStreamPrefix();

    Case errorCase() const noexcept { return case_; }
    // The session id of invalidWebTransportSessionID; 0 otherwise.
    std::uint64_t sessionID() const noexcept { return sessionID_; }
    // The setting or parameter name, or the message; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const WebTransportH3Error& a, const WebTransportH3Error& b) {
        return a.case_ == b.case_ && a.sessionID_ == b.sessionID_ && a.detail_ == b.detail_;
    }

private:
    WebTransportH3Error(Case errorCase, std::uint64_t sessionID, std::string detail, const std::string& text);

    Case case_;
    std::uint64_t sessionID_;
    std::string detail_;
};

// The QUIC variable-length integer (RFC 9000, section 16).
namespace QUICVariableLengthInteger {

inline constexpr std::uint64_t maximumValue = 0x3fffffffffffffffULL;

// Shortest form; throws variableLengthIntegerOverflow above maximumValue.
std::vector<std::uint8_t> encode(std::uint64_t value);

// Reads one integer at `offset` and moves `offset` past it. Throws
// truncatedVariableLengthInteger (offset unchanged) when the buffer ends
// first. Longer-than-necessary forms are accepted.
std::uint64_t decode(std::span<const std::uint8_t> bytes, std::size_t& offset);

} // namespace QUICVariableLengthInteger

// What a server offers for WebTransport.
struct WebTransportH3Preflight {
    std::map<std::uint64_t, std::uint64_t> serverHTTP3Settings;
    std::optional<std::uint64_t> maxDatagramFrameSize;
    bool resetStreamAtEnabled = false;
    bool sessionEngineActive = false;
    std::int64_t dedicatedUDPPort = 0;
    bool behindNginx = false;

    // Throws the first unmet requirement as a WebTransportH3Error.
    void validateServerSupport() const;
    // None when validateServerSupport() passes, else the text of its error.
    std::optional<std::string> unsupportedReason() const;

    friend bool operator==(const WebTransportH3Preflight&, const WebTransportH3Preflight&) = default;
};

// The prefix that opens a WebTransport stream: the stream type (or the
// bidirectional signal) and the session id, both variable-length integers.
class WebTransportH3StreamPrefix {
public:
    enum class Kind { bidirectional, unidirectional };

    // Throws invalidWebTransportSessionID unless the session id is a
    // client-initiated bidirectional stream id.
    WebTransportH3StreamPrefix(Kind kind, std::uint64_t sessionID);

    Kind kind() const noexcept { return kind_; }
    std::uint64_t sessionID() const noexcept { return sessionID_; }

    std::vector<std::uint8_t> encode() const;
    // Reads a prefix of `expectedKind` at `consumedBytes` and moves it past
    // the prefix (see the error cases in the source).
    static WebTransportH3StreamPrefix decode(std::span<const std::uint8_t> bytes, Kind expectedKind,
                                             std::size_t& consumedBytes);

    friend bool operator==(const WebTransportH3StreamPrefix&, const WebTransportH3StreamPrefix&) = default;

private:
    Kind kind_;
    std::uint64_t sessionID_;
};

// A capsule: type and payload length as variable-length integers, then the payload.
struct WebTransportH3Capsule {
    std::uint64_t type = 0;
    std::vector<std::uint8_t> payload;

    WebTransportH3Capsule(std::uint64_t capsuleType, std::vector<std::uint8_t> capsulePayload)
        : type(capsuleType), payload(std::move(capsulePayload)) {}

    std::vector<std::uint8_t> encode() const;
    static WebTransportH3Capsule decode(std::span<const std::uint8_t> bytes, std::size_t& offset);

    friend bool operator==(const WebTransportH3Capsule&, const WebTransportH3Capsule&) = default;
};

} // namespace marrowdale::contracts
