/*
 * Declares one exception type for all general QUIC failures, holding a kind and a flat set of
 * payload fields instead of a subclass per failure. Kinds with a payload are made by the static
 * factories, which also prepare the what() text, and the others by the constructor. A caller looks
 * at kind() first, then reads the accessors that fit it, or asks for the transport code to put on
 * the wire.
 */
#pragma once
// The general error of the QUIC stack and the transport error codes of
// RFC 9000 section 20.1.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvalis::quic {

// The values are the wire numbers and must not be renumbered. transportErrorCodeFromRawValue()
// also relies on 0x00 to 0x10 having no gap.
enum class TransportErrorCode : std::uint64_t {
    noError = 0x00,
    internalError = 0x01,
    connectionRefused = 0x02,
    flowControlError = 0x03,
    streamLimitError = 0x04,
    streamStateError = 0x05,
    finalSizeError = 0x06,
    frameEncodingError = 0x07,
    transportParameterError = 0x08,
    connectionIDLimitError = 0x09,
    protocolViolation = 0x0a,
    invalidToken = 0x0b,
    applicationError = 0x0c,
    cryptoBufferExceeded = 0x0d,
    keyUpdateError = 0x0e,
    aeadLimitReached = 0x0f,
    noViablePath = 0x10,
    cryptoError = 0x100,
};

/// One of the 18 codes above; nothing for any other value.
std::optional<TransportErrorCode> transportErrorCodeFromRawValue(std::uint64_t raw) noexcept;
// Inverse of transportErrorCodeFromRawValue() for the listed codes.
constexpr std::uint64_t rawValue(TransportErrorCode c) noexcept { return static_cast<std::uint64_t>(c); }

/// Thrown or returned; what() is the user-visible text.
class QUICError : public std::exception {
public:
    // The first 14 kinds each have a factory of the same name; the rest carry no payload. A new
    // kind needs a line in transportErrorCode(), and either a factory with a case in description()
    // or an entry in the fixed texts.
    enum class Kind : std::uint8_t {
        connectionClosed,
        handshakeFailed,
        versionNegotiation,
        streamReset,
        streamClosed,
        invalidStreamID,
        streamStateError,
        invalidPacket,
        unsupportedVersion,
        invalidFrame,
        frameNotAllowed,
        tlsError,
        certificateError,
        internalError,
        connectionTimeout,
        connectionRefused,
        invalidToken,
        streamLimitExceeded,
        flowControlError,
        dataBlocked,
        decryptionFailed,
        packetNumberError,
        keyDerivationError,
        bufferTooSmall,
        wouldBlock,
        notConnected,
        alreadyConnected,
    };

    static QUICError connectionClosed(std::uint64_t errorCode, std::string reason);
    /// underlying: the text of the underlying error, if any.
    static QUICError handshakeFailed(std::optional<std::string> underlying = std::nullopt);
    static QUICError versionNegotiation(std::vector<std::uint32_t> supported);
    static QUICError streamReset(std::uint64_t streamID, std::uint64_t errorCode);
    static QUICError streamClosed(std::uint64_t streamID);
    static QUICError invalidStreamID(std::uint64_t streamID);
    static QUICError streamStateError(std::uint64_t streamID);
    static QUICError invalidPacket(std::string text);
    static QUICError unsupportedVersion(std::uint32_t version);
    static QUICError invalidFrame(std::string text);
    // Uses two fields: the type goes to number_ and the packet name to text_, giving for (6,
    // "0-RTT") "Frame type 0x6 not allowed in 0-RTT packet".
    static QUICError frameNotAllowed(std::uint64_t frameType, std::string packetType);
    static QUICError tlsError(std::string text);
    static QUICError certificateError(std::string text);
    static QUICError internalError(std::string text);
    /// The payload-free cases: connectionTimeout through alreadyConnected.
    /// Building one allocates nothing.
    explicit QUICError(Kind kind) noexcept : kind_(kind) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint64_t code() const noexcept { return code_; }          // error code of connectionClosed, streamReset
    // The accessors do not check the kind. streamID(), frameType() and version() all read number_,
    // so after streamReset(4, 7) frameType() returns 4 as well. Fields a kind does not use stay
    // zero or empty.
    [[nodiscard]] std::uint64_t streamID() const noexcept { return number_; }    // stream cases
    [[nodiscard]] std::uint64_t frameType() const noexcept { return number_; }   // frameNotAllowed
    [[nodiscard]] std::uint32_t version() const noexcept { return static_cast<std::uint32_t>(number_); }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }     // reason, packet type name, detail
    [[nodiscard]] const std::optional<std::string>& underlying() const noexcept { return underlying_; }
    [[nodiscard]] const std::vector<std::uint32_t>& supportedVersions() const noexcept { return versions_; }

    [[nodiscard]] std::string description() const;
    // The pointer stays valid only while this error, or a copy sharing the same text, is alive and
    // not assigned over; for payload-free kinds it points to a literal.
    [[nodiscard]] const char* what() const noexcept override;
    [[nodiscard]] TransportErrorCode transportErrorCode() const noexcept;

    // Leaves out what_, which follows from the other fields. Comparing it would compare pointers,
    // so two equal errors built separately would differ.
    friend bool operator==(const QUICError& a, const QUICError& b) noexcept {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.number_ == b.number_ && a.text_ == b.text_ &&
               a.underlying_ == b.underlying_ && a.versions_ == b.versions_;
    }

private:
    Kind kind_;
    std::uint64_t code_ = 0;
    // Holds a stream ID, a frame type or a version, depending on kind_.
    std::uint64_t number_ = 0;
    std::string text_;
    std::optional<std::string> underlying_;
    std::vector<std::uint32_t> versions_;
    // Copies of the error share this string instead of duplicating it, and const keeps one copy
    // from changing the text of another.
    std::shared_ptr<const std::string> what_;  // built once, for the payload cases
};

}  // namespace corvalis::quic
