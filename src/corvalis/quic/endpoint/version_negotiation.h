#pragma once
// The Version Negotiation packet (RFC 9000 sections 6 and 17.2.1): reading
// and checking it against the connection IDs a client used, choosing a
// version from it, and writing one.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/quic_version.h"

namespace corvalis::quic {

class QUICVersionError : public std::exception {
public:
    enum class Kind : std::uint8_t { noCommonVersion, versionNegotiationReceived, invalidPacketFormat, packetTooShort };

    static QUICVersionError noCommonVersion(std::vector<QUICVersion> offered, std::vector<QUICVersion> supported);
    static QUICVersionError versionNegotiationReceived(std::vector<QUICVersion> offeredVersions);
    static QUICVersionError invalidPacketFormat(std::string reason);
    static QUICVersionError packetTooShort(std::int64_t expected, std::int64_t actual);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
    [[nodiscard]] const std::vector<QUICVersion>& offered() const noexcept { return offered_; }
    [[nodiscard]] const std::vector<QUICVersion>& supported() const noexcept { return supported_; }
    [[nodiscard]] std::int64_t expected() const noexcept { return expected_; }
    [[nodiscard]] std::int64_t actual() const noexcept { return actual_; }
    /// The case and its payload, e.g. "packetTooShort(expected: 11, actual: 10)".
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    explicit QUICVersionError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string reason_;
    std::vector<QUICVersion> offered_;
    std::vector<QUICVersion> supported_;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
    std::string text_;
};

struct VersionNegotiator {
    /// At least 5 bytes, a long header, and version 0.
    static bool isVersionNegotiationPacket(ByteSpan data) noexcept;
    /// The supported versions, in packet order.
    static Result<std::vector<QUICVersion>, QUICVersionError> parseVersions(ByteSpan data);
    /// The versions, after checking that the packet's DCID is the client's
    /// SCID and its SCID the client's DCID. IDs above 20 bytes are refused.
    static Result<std::vector<QUICVersion>, QUICVersionError> validateAndParseVersionNegotiation(
        ByteSpan data, const ConnectionID& originalDCID, const ConnectionID& originalSCID);
    /// The first of `supported` (our preference order) that `offered` lists.
    static std::optional<QUICVersion> selectVersion(std::span<const QUICVersion> offered,
                                                    std::span<const QUICVersion> supported);
    /// A packet with a random first byte (long-header bit set), version 0, the two IDs and the versions.
    static Bytes createVersionNegotiationPacket(const ConnectionID& destinationCID, const ConnectionID& sourceCID,
                                                std::span<const QUICVersion> supportedVersions);
};

}  // namespace corvalis::quic
