#pragma once
// QUIC packet headers (RFC 9000 section 17): the protected header as read
// from the wire, and the header once header protection is removed.
// Long-header type bits follow the packet's version (RFC 9369 section 3.2).

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/packet_type.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

struct LongHeader {
    std::uint8_t firstByte = 0;
    QUICVersion version;
    ConnectionID destinationConnectionID;
    ConnectionID sourceConnectionID;
    std::optional<ByteView> token;              // Initial only
    std::optional<ByteView> retryIntegrityTag;  // Retry only
    std::optional<std::uint64_t> length;        // the Length field
    std::uint64_t packetNumber = 0;             // full packet number
    int packetNumberLength = 0;                 // 0 for Retry and Version Negotiation

    LongHeader() = default;
    /// Computes firstByte from the type (under the version's code points)
    /// and the packet-number length (1 to 4 for Initial, 0-RTT, Handshake).
    /// Retry and Version Negotiation store a packet-number length of 0.
    /// Passing oneRTT stops the process: it has no long header.
    LongHeader(PacketType packetType, QUICVersion version, ConnectionID destinationConnectionID,
               ConnectionID sourceConnectionID, std::optional<ByteView> token = std::nullopt,
               std::optional<ByteView> retryIntegrityTag = std::nullopt,
               std::optional<std::uint64_t> length = std::nullopt, std::uint64_t packetNumber = 0,
               int packetNumberLength = 1);

    [[nodiscard]] PacketType packetType() const noexcept;
    [[nodiscard]] bool hasPacketNumber() const noexcept;
    [[nodiscard]] Result<void, HeaderValidationError> validate(bool strict) const noexcept;

    friend bool operator==(const LongHeader&, const LongHeader&) = default;
};

struct ShortHeader {
    std::uint8_t firstByte = 0x40;
    ConnectionID destinationConnectionID;
    std::uint64_t packetNumber = 0;
    int packetNumberLength = 1;

    ShortHeader() = default;
    ShortHeader(ConnectionID destinationConnectionID, std::uint64_t packetNumber, int packetNumberLength,
                bool spinBit = false, bool keyPhase = false);

    [[nodiscard]] bool spinBit() const noexcept { return (firstByte & 0x20) != 0; }
    [[nodiscard]] bool keyPhase() const noexcept { return (firstByte & 0x04) != 0; }
    [[nodiscard]] Result<void, HeaderValidationError> validate(bool strict) const noexcept;

    friend bool operator==(const ShortHeader&, const ShortHeader&) = default;
};

class PacketHeader {
public:
    PacketHeader() = default;
    PacketHeader(LongHeader h) : value(std::move(h)) {}
    PacketHeader(ShortHeader h) : value(std::move(h)) {}

    std::variant<LongHeader, ShortHeader> value;

    [[nodiscard]] bool isLong() const noexcept { return value.index() == 0; }
    [[nodiscard]] const LongHeader* longHeader() const noexcept { return std::get_if<LongHeader>(&value); }
    [[nodiscard]] const ShortHeader* shortHeader() const noexcept { return std::get_if<ShortHeader>(&value); }
    [[nodiscard]] PacketType packetType() const noexcept {
        return isLong() ? std::get<LongHeader>(value).packetType() : PacketType::oneRTT;
    }
    [[nodiscard]] const ConnectionID& destinationConnectionID() const noexcept {
        return isLong() ? std::get<LongHeader>(value).destinationConnectionID
                        : std::get<ShortHeader>(value).destinationConnectionID;
    }
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

/// A long header as received: the low bits of the first byte and the packet
/// number are still masked. Byte fields view the input.
struct ProtectedLongHeader {
    std::uint8_t protectedFirstByte = 0;
    QUICVersion version;
    ConnectionID destinationConnectionID;
    ConnectionID sourceConnectionID;
    std::optional<ByteView> token;
    std::optional<ByteView> retryIntegrityTag;
    std::optional<std::uint64_t> length;

    /// Version Negotiation for version 0, else the type bits under the version.
    [[nodiscard]] LongPacketType packetType() const noexcept {
        return longPacketTypeFromFirstByte(protectedFirstByte, version);
    }
    [[nodiscard]] bool hasPacketNumber() const noexcept {
        const LongPacketType t = packetType();
        return t != LongPacketType::versionNegotiation && t != LongPacketType::retry;
    }

    /// The header and the number of input bytes it occupies (up to the
    /// packet number; for Retry the whole input when the tag is present).
    static Result<std::pair<ProtectedLongHeader, std::size_t>, WireError> parse(ByteSpan data) noexcept;

    /// The unprotected header, validated in strict mode. Without checkReservedBits the reserved
    /// bits are left for the caller to check once the payload has been authenticated (RFC 9000
    /// section 17.2: a packet that fails decryption is dropped, whatever its bits).
    [[nodiscard]] Result<LongHeader, HeaderValidationError> unprotect(std::uint8_t unprotectedFirstByte,
                                                                      std::uint64_t packetNumber,
                                                                      int packetNumberLength,
                                                                      bool checkReservedBits = true) const noexcept;
    friend bool operator==(const ProtectedLongHeader&, const ProtectedLongHeader&) = default;
};

struct ProtectedShortHeader {
    std::uint8_t protectedFirstByte = 0;
    ConnectionID destinationConnectionID;

    static Result<std::pair<ProtectedShortHeader, std::size_t>, WireError> parse(ByteSpan data,
                                                                                std::size_t dcidLength) noexcept;
    [[nodiscard]] Result<ShortHeader, HeaderValidationError> unprotect(std::uint8_t unprotectedFirstByte,
                                                                       std::uint64_t packetNumber,
                                                                       int packetNumberLength,
                                                                       bool checkReservedBits = true) const noexcept;
    friend bool operator==(const ProtectedShortHeader&, const ProtectedShortHeader&) = default;
};

class ProtectedPacketHeader {
public:
    ProtectedPacketHeader(ProtectedLongHeader h) : value(std::move(h)) {}
    ProtectedPacketHeader(ProtectedShortHeader h) : value(std::move(h)) {}

    std::variant<ProtectedLongHeader, ProtectedShortHeader> value;

    [[nodiscard]] bool isLongHeader() const noexcept { return value.index() == 0; }
    [[nodiscard]] const ProtectedLongHeader* longHeader() const noexcept { return std::get_if<ProtectedLongHeader>(&value); }
    [[nodiscard]] const ProtectedShortHeader* shortHeader() const noexcept {
        return std::get_if<ProtectedShortHeader>(&value);
    }
    [[nodiscard]] const ConnectionID& destinationConnectionID() const noexcept {
        return isLongHeader() ? std::get<ProtectedLongHeader>(value).destinationConnectionID
                              : std::get<ProtectedShortHeader>(value).destinationConnectionID;
    }
    /// application for a short header; the long header's type level else
    /// (Retry and Version Negotiation: initial).
    [[nodiscard]] EncryptionLevel encryptionLevel() const noexcept;

    /// Dispatches on bit 7 of the first byte; dcidLength serves short headers.
    static Result<std::pair<ProtectedPacketHeader, std::size_t>, WireError> parse(ByteSpan data,
                                                                                 std::size_t dcidLength) noexcept;
    friend bool operator==(const ProtectedPacketHeader&, const ProtectedPacketHeader&) = default;
};

}  // namespace corvalis::quic
