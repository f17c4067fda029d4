#pragma once
// The quic_transport_parameters extension body (RFC 9000 section 18, carried in TLS extension 0x39
// as RFC 9001 section 8.2 defines): TransportParameters to bytes and back, with the value checks of
// RFC 9000 section 18.2. Which side may send a parameter and which are required is the endpoint's
// business; the codec checks values only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/common/varint.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/protocol_limits.h"
#include "corvalis/quic/core/quic_error.h"
#include "corvalis/quic/core/transport_parameters.h"

namespace corvalis::quic {

enum class TransportParameterID : std::uint64_t {
    originalDestinationConnectionID = 0x00,
    maxIdleTimeout = 0x01,
    statelessResetToken = 0x02,
    maxUDPPayloadSize = 0x03,
    initialMaxData = 0x04,
    initialMaxStreamDataBidiLocal = 0x05,
    initialMaxStreamDataBidiRemote = 0x06,
    initialMaxStreamDataUni = 0x07,
    initialMaxStreamsBidi = 0x08,
    initialMaxStreamsUni = 0x09,
    ackDelayExponent = 0x0a,
    maxAckDelay = 0x0b,
    disableActiveMigration = 0x0c,
    preferredAddress = 0x0d,
    activeConnectionIDLimit = 0x0e,
    initialSourceConnectionID = 0x0f,
    retrySourceConnectionID = 0x10,
    maxDatagramFrameSize = 0x20,
};

inline constexpr std::array<TransportParameterID, 18> allTransportParameterIDs = {
    TransportParameterID::originalDestinationConnectionID, TransportParameterID::maxIdleTimeout,
    TransportParameterID::statelessResetToken,             TransportParameterID::maxUDPPayloadSize,
    TransportParameterID::initialMaxData,                  TransportParameterID::initialMaxStreamDataBidiLocal,
    TransportParameterID::initialMaxStreamDataBidiRemote,  TransportParameterID::initialMaxStreamDataUni,
    TransportParameterID::initialMaxStreamsBidi,           TransportParameterID::initialMaxStreamsUni,
    TransportParameterID::ackDelayExponent,                TransportParameterID::maxAckDelay,
    TransportParameterID::disableActiveMigration,          TransportParameterID::preferredAddress,
    TransportParameterID::activeConnectionIDLimit,         TransportParameterID::initialSourceConnectionID,
    TransportParameterID::retrySourceConnectionID,         TransportParameterID::maxDatagramFrameSize,
};

/// The parameter of a code; nothing for a code this stack does not know.
std::optional<TransportParameterID> transportParameterIDFromRawValue(std::uint64_t code) noexcept;
/// Sent by servers only (original_destination_connection_id, stateless_reset_token,
/// preferred_address, retry_source_connection_id).
bool isServerOnly(TransportParameterID id) noexcept;
/// Required of every endpoint (initial_source_connection_id).
bool isRequired(TransportParameterID id) noexcept;
/// The protocol's value for an absent parameter, where it gives one.
std::optional<std::uint64_t> defaultValue(TransportParameterID id) noexcept;
/// The name as RFC 9000 spells it, e.g. "max_udp_payload_size".
std::string_view parameterName(TransportParameterID id) noexcept;

struct TransportParameterError {
    enum class Kind : std::uint8_t { duplicateParameter, invalidValue, missingRequired, decodeError, insufficientData };
    Kind kind;
    std::uint64_t code = 0;  // duplicateParameter
    std::string parameter;   // invalidValue, missingRequired
    std::string reason;      // invalidValue; decodeError: the text

    static TransportParameterError duplicateParameter(std::uint64_t code) { return {Kind::duplicateParameter, code, {}, {}}; }
    static TransportParameterError invalidValue(std::string parameter, std::string reason) {
        return {Kind::invalidValue, 0, std::move(parameter), std::move(reason)};
    }
    static TransportParameterError missingRequired(std::string parameter) {
        return {Kind::missingRequired, 0, std::move(parameter), {}};
    }
    static TransportParameterError decodeError(std::string text) { return {Kind::decodeError, 0, {}, std::move(text)}; }
    static TransportParameterError insufficientData() { return {Kind::insufficientData, 0, {}, {}}; }

    /// The case and its payload, e.g. "invalidValue(max_udp_payload_size: Must be >= 1200, got 1000)".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const TransportParameterError&, const TransportParameterError&) = default;
};

/// Any failure of decode: the codec's own, a variable-length integer cut short, a length over its
/// limit, or a connection ID over 20 bytes.
struct TransportParameterDecodeError {
    std::variant<TransportParameterError, Varint::DecodeError, ConversionError, ConnectionID::ConnectionIDError> value;

    template <class T>
    [[nodiscard]] const T* getIf() const noexcept { return std::get_if<T>(&value); }
    [[nodiscard]] std::string description() const;
    /// TRANSPORT_PARAMETER_ERROR: what the connection closes with (RFC 9000 section 7.4).
    [[nodiscard]] TransportErrorCode transportErrorCode() const noexcept {
        return TransportErrorCode::transportParameterError;
    }
    friend bool operator==(const TransportParameterDecodeError&, const TransportParameterDecodeError&) = default;
};

struct TransportParameterCodec {
    static constexpr std::uint16_t extensionType = 0x39;
    static constexpr std::uint64_t minMaxUDPPayloadSize = 1200;
    static constexpr std::uint64_t maxAckDelayExponent = 20;
    static constexpr std::uint64_t maxMaxAckDelay = 16383;
    static constexpr std::uint64_t minActiveConnectionIDLimit = 2;
    /// The most streams of one kind a peer can ever allow (RFC 9000 section 4.6).
    static constexpr std::uint64_t maxStreamsLimit = 1ull << 60;

    /// The extension body. Every integer written must be below 2^62 (std::out_of_range otherwise).
    static Bytes encode(const TransportParameters& parameters);
    /// A peer's body; fails at the first fault and returns nothing partial. Integer values must
    /// fill their parameter exactly; stream limits may not exceed 2^60; a preferred address needs
    /// a connection ID.
    static Result<TransportParameters, TransportParameterDecodeError> decode(ByteSpan body);
    /// The same for a body whose sender's role is known: a client may not send the server-only
    /// parameters (RFC 9000 section 18.2).
    static Result<TransportParameters, TransportParameterDecodeError> decode(ByteSpan body, bool sentByServer);

    /// Eight 16-bit groups from IPv6 text (a zone after '%' is dropped); nothing when the text does
    /// not give exactly eight groups.
    static std::optional<std::array<std::uint8_t, 16>> parseIPv6String(std::string_view text);
    /// Lower-case text with the longest run of two or more zero groups written as "::".
    static std::string formatIPv6Address(const std::array<std::uint8_t, 16>& address);
};

}  // namespace corvalis::quic
