#pragma once
// Retry packets and their integrity tag (RFC 9001 section 5.8, RFC 9369 section 3.3.3).

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/quic_version.h"

namespace corvalis::quic {

struct QUICRetryError {
    enum class Kind : std::uint8_t { invalidPacketFormat, unsupportedVersion, integrityTagMismatch, missingRetryToken };
    Kind kind;
    std::string reason;      // invalidPacketFormat
    QUICVersion version{};  // unsupportedVersion

    static QUICRetryError invalidPacketFormat(std::string reason) { return {Kind::invalidPacketFormat, std::move(reason), {}}; }
    static QUICRetryError unsupportedVersion(QUICVersion v) { return {Kind::unsupportedVersion, {}, v}; }
    /// The case and its payload, e.g. "invalidPacketFormat(Packet too short)".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const QUICRetryError&, const QUICRetryError&) = default;
};

/// A parse failure: the packet's format, or a connection ID over 20 bytes.
using RetryParseError = std::variant<QUICRetryError, ConnectionID::ConnectionIDError>;

using RetryTag = std::array<std::uint8_t, 16>;

struct RetryPacket {
    QUICVersion version;
    ConnectionID destinationCID;
    ConnectionID sourceCID;
    Bytes retryToken;
    RetryTag integrityTag{};
};

struct RetryIntegrityTag {
    static constexpr std::size_t tagLength = 16;

    /// The tag over the pseudo-packet (ODCID length, ODCID, Retry packet without its tag).
    static Result<RetryTag, QUICRetryError> compute(const ConnectionID& originalDCID, ByteSpan retryPacket,
                                                    QUICVersion version);
    /// True when the tag is right, false when it is not; invalidPacketFormat("Invalid tag length: n")
    /// for a tag that is not 16 bytes, unsupportedVersion for a version without a Retry key.
    static Result<bool, QUICRetryError> verify(ByteSpan tag, const ConnectionID& originalDCID,
                                               ByteSpan retryPacketWithoutTag, QUICVersion version);
    static Result<RetryPacket, RetryParseError> parseRetryPacket(ByteSpan packet);
    /// The packet less its last 16 bytes; a packet of 16 bytes or fewer unchanged.
    static ByteSpan retryPacketWithoutTag(ByteSpan packet) noexcept;
    /// A long-header packet of a non-zero version with the Retry type bits of that version (3 in
    /// version 1 and unknown versions, 0 in version 2), at least 23 bytes long.
    static bool isRetryPacket(ByteSpan datagram) noexcept;
    /// The complete Retry packet with its tag; first byte 0xF0 (0xC0 in version 2).
    static Result<Bytes, QUICRetryError> createRetryPacket(const ConnectionID& originalDCID,
                                                           const ConnectionID& destinationCID,
                                                           const ConnectionID& sourceCID, ByteSpan retryToken,
                                                           QUICVersion version);
};

}  // namespace corvalis::quic
