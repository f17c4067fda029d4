/*
 * Holds the transport parameters as plain structs with public fields, where optional marks a
 * parameter that may be absent. Nothing here encodes them or checks ranges, so that falls to the
 * code that fills or reads them. Both structs compare field by field and have a matching
 * std::hash, which lets them serve as keys in unordered containers.
 */
#pragma once
// QUIC transport parameters as values (RFC 9000 section 18.2, RFC 9221
// max_datagram_frame_size). The defaults are what this endpoint advertises
// when nothing else sets them, not the protocol's values for an absent
// parameter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/connection_id.h"

namespace corvalis::quic {

// Each address and its port are separate optionals and nothing ties them together, so test both
// before use.
struct PreferredAddress {
    std::optional<std::string> ipv4Address;  // dotted decimal
    std::optional<std::uint16_t> ipv4Port;
    std::optional<std::string> ipv6Address;  // compressed text form
    std::optional<std::uint16_t> ipv6Port;
    ConnectionID connectionID;
    Bytes statelessResetToken;  // 16 bytes

    PreferredAddress() = default;
    // The parameters bear the names of the members: in each initializer the name outside the
    // parentheses is the member and the one inside is the parameter.
    PreferredAddress(ConnectionID connectionID, Bytes statelessResetToken,
                     std::optional<std::string> ipv4Address = std::nullopt,
                     std::optional<std::uint16_t> ipv4Port = std::nullopt,
                     std::optional<std::string> ipv6Address = std::nullopt,
                     std::optional<std::uint16_t> ipv6Port = std::nullopt)
        : ipv4Address(std::move(ipv4Address)),
          ipv4Port(ipv4Port),
          ipv6Address(std::move(ipv6Address)),
          ipv6Port(ipv6Port),
          connectionID(connectionID),
          statelessResetToken(std::move(statelessResetToken)) {}

    friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
    [[nodiscard]] std::size_t hash() const noexcept;
};

struct TransportParameters {
    std::optional<ConnectionID> originalDestinationConnectionID;
    std::uint64_t maxIdleTimeout = 30000;  // milliseconds
    std::optional<Bytes> statelessResetToken;
    // 65535, the largest UDP length, less the 8-byte UDP header.
    std::uint64_t maxUDPPayloadSize = 65527;
    std::uint64_t initialMaxData = 10'000'000;
    // Local and remote are seen from the endpoint that sends the parameters: this one limits
    // streams it opens itself, the next one those its peer opens.
    std::uint64_t initialMaxStreamDataBidiLocal = 1'000'000;
    std::uint64_t initialMaxStreamDataBidiRemote = 1'000'000;
    std::uint64_t initialMaxStreamDataUni = 1'000'000;
    std::uint64_t initialMaxStreamsBidi = 100;
    std::uint64_t initialMaxStreamsUni = 100;
    // A power of two applied to the ACK delay field: with 3, a field of 100 means 100 * 8 = 800
    // microseconds.
    std::uint64_t ackDelayExponent = 3;
    std::uint64_t maxAckDelay = 25;  // milliseconds
    bool disableActiveMigration = false;
    std::optional<PreferredAddress> preferredAddress;
    // The protocol's minimum; do not go below 2.
    std::uint64_t activeConnectionIDLimit = 2;
    std::optional<ConnectionID> initialSourceConnectionID;
    std::optional<ConnectionID> retrySourceConnectionID;
    // Missing and 0 compare as different here.
    std::optional<std::uint64_t> maxDatagramFrameSize;

    friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
    [[nodiscard]] std::size_t hash() const noexcept;
};

}  // namespace corvalis::quic

// Must be visible before an unordered container is used with this type.
template <>
struct std::hash<corvalis::quic::TransportParameters> {
    std::size_t operator()(const corvalis::quic::TransportParameters& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<corvalis::quic::PreferredAddress> {
    std::size_t operator()(const corvalis::quic::PreferredAddress& p) const noexcept { return p.hash(); }
};
