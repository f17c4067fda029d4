#pragma once
// The errors of the QUIC wire codecs, and WireError, which carries any of
// them unchanged so that a failure passes through every layer as it was.

#include <cstdint>
#include <string>
#include <variant>

#include "corvalis/common/varint.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/protocol_limits.h"
#include "corvalis/quic/core/quic_error.h"

namespace corvalis::quic {

struct FrameCodecError {
    enum class Kind : std::uint8_t { unknownFrameType, invalidFrameFormat, frameTooLarge, insufficientData };
    Kind kind;
    std::uint64_t frameType = 0;  // unknownFrameType
    std::string text;             // invalidFrameFormat
    std::int64_t size = 0;        // frameTooLarge

    static FrameCodecError unknownFrameType(std::uint64_t type) { return {Kind::unknownFrameType, type, {}, 0}; }
    static FrameCodecError invalidFrameFormat(std::string text) { return {Kind::invalidFrameFormat, 0, std::move(text), 0}; }
    static FrameCodecError frameTooLarge(std::int64_t size) { return {Kind::frameTooLarge, 0, {}, size}; }
    static FrameCodecError insufficientData() { return {Kind::insufficientData, 0, {}, 0}; }

    /// The case name with its payload, e.g. "unknownFrameType(31)".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const FrameCodecError&, const FrameCodecError&) = default;
};

/// Failure to read a protected packet header; `header` says which parser
/// (the dispatching one, the long-header or the short-header one) failed.
struct HeaderParseError {
    enum class Header : std::uint8_t { packet, longHeader, shortHeader };
    enum class Kind : std::uint8_t { insufficientData, invalidHeader };
    Header header;
    Kind kind;
    [[nodiscard]] std::string description() const;
    friend bool operator==(const HeaderParseError&, const HeaderParseError&) = default;
};

struct HeaderValidationError {
    enum class Kind : std::uint8_t { reservedBitsNotZero, fixedBitNotSet, missingRetryIntegrityTag };
    Kind kind;
    std::uint8_t bits = 0;  // reservedBitsNotZero: the two reserved bits, 0 to 3

    static HeaderValidationError reservedBitsNotZero(std::uint8_t bits) { return {Kind::reservedBitsNotZero, bits}; }
    static HeaderValidationError fixedBitNotSet() { return {Kind::fixedBitNotSet, 0}; }
    static HeaderValidationError missingRetryIntegrityTag() { return {Kind::missingRetryIntegrityTag, 0}; }
    [[nodiscard]] std::string description() const;
    friend bool operator==(const HeaderValidationError&, const HeaderValidationError&) = default;
};

struct PacketCodecError {
    enum class Kind : std::uint8_t {
        invalidPacketFormat,
        packetTooLarge,
        insufficientData,
        decryptionFailed,
        noOpener,
        noSealer,
        headerProtectionFailed,
        noFrames,  // a packet whose payload holds no frame (RFC 9000 section 12.4)
    };
    Kind kind;
    std::string text;          // invalidPacketFormat
    std::int64_t size = 0;     // packetTooLarge
    std::int64_t maxSize = 0;  // packetTooLarge

    static PacketCodecError invalidPacketFormat(std::string text) { return {Kind::invalidPacketFormat, std::move(text), 0, 0}; }
    static PacketCodecError packetTooLarge(std::int64_t size, std::int64_t maxSize) {
        return {Kind::packetTooLarge, {}, size, maxSize};
    }
    static PacketCodecError of(Kind kind) { return {kind, {}, 0, 0}; }
    [[nodiscard]] std::string description() const;
    friend bool operator==(const PacketCodecError&, const PacketCodecError&) = default;
};

/// Failure of the coalesced-datagram splitter.
struct CoalescedParseError {
    enum class Kind : std::uint8_t { emptyDatagram, invalidPacketHeader, packetLengthExceedsDatagram, insufficientData };
    Kind kind;
    [[nodiscard]] std::string description() const;
    friend bool operator==(const CoalescedParseError&, const CoalescedParseError&) = default;
};

/// Failure of a packet-protection implementation (sealer or opener) other
/// than a packet that does not authenticate, which is always
/// QUICError(decryptionFailed).
struct CryptoError {
    enum class Kind : std::uint8_t { invalidIVLength, insufficientSample, unsupportedPlatform, headerProtectionFailed, aeadFailed };
    Kind kind;
    int expected = 0;
    int actual = 0;
    std::string text;  // unsupportedPlatform

    static CryptoError invalidIVLength(int expected, int actual) { return {Kind::invalidIVLength, expected, actual, {}}; }
    static CryptoError insufficientSample(int expected, int actual) { return {Kind::insufficientSample, expected, actual, {}}; }
    static CryptoError unsupportedPlatform(std::string text) { return {Kind::unsupportedPlatform, 0, 0, std::move(text)}; }
    static CryptoError headerProtectionFailed() { return {Kind::headerProtectionFailed, 0, 0, {}}; }
    static CryptoError aeadFailed() { return {Kind::aeadFailed, 0, 0, {}}; }
    [[nodiscard]] std::string description() const;
    friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

class WireError {
public:
    using Value = std::variant<Varint::DecodeError, ConnectionID::DecodeError, ConversionError, FrameCodecError,
                               HeaderParseError, HeaderValidationError, PacketCodecError, CoalescedParseError,
                               CryptoError, QUICError>;

    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, WireError>)
    WireError(T&& error) : value(std::forward<T>(error)) {}

    Value value;

    template <class T>
    [[nodiscard]] bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T>
    [[nodiscard]] const T* getIf() const noexcept { return std::get_if<T>(&value); }

    /// Readable text: the error type, its case and payload.
    [[nodiscard]] std::string description() const;
    /// The transport error code for closing a connection over this failure:
    /// FRAME_ENCODING_ERROR for a malformed frame payload, PROTOCOL_VIOLATION
    /// for a packet without frames, QUICError's own mapping for it. (A packet
    /// whose header cannot be read or opened is discarded rather than
    /// answered, RFC 9000 section 12.2 and RFC 9001 section 5.5.)
    [[nodiscard]] TransportErrorCode transportErrorCode() const noexcept;

    friend bool operator==(const WireError&, const WireError&) = default;
};

}  // namespace corvalis::quic
