#include "corvalis/quic/endpoint/version_negotiation.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace corvalis::quic {

namespace {

std::string versionList(const std::vector<QUICVersion>& versions) {
    std::string text = "[";
    for (std::size_t i = 0; i < versions.size(); ++i) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "0x%08x", versions[i].rawValue());
        if (i > 0) text += ", ";
        text += buffer;
    }
    return text + "]";
}

struct ParsedHeader {
    std::size_t dcidOffset = 0;
    std::size_t dcidLength = 0;
    std::size_t scidOffset = 0;
    std::size_t scidLength = 0;
    std::vector<QUICVersion> versions;
};

Result<ParsedHeader, QUICVersionError> parse(ByteSpan data) {
    constexpr std::size_t minimum = 11;
    if (data.size() < minimum) {
        return fail(QUICVersionError::packetTooShort(static_cast<std::int64_t>(minimum), static_cast<std::int64_t>(data.size())));
    }
    if (data[1] != 0 || data[2] != 0 || data[3] != 0 || data[4] != 0) {
        return fail(QUICVersionError::invalidPacketFormat("Not a Version Negotiation packet (version != 0)"));
    }
    ParsedHeader h;
    std::size_t at = 5;
    h.dcidLength = data[at++];
    if (data.size() - at < h.dcidLength) {
        return fail(QUICVersionError::packetTooShort(static_cast<std::int64_t>(h.dcidLength),
                                                     static_cast<std::int64_t>(data.size() - at)));
    }
    h.dcidOffset = at;
    at += h.dcidLength;
    if (at >= data.size()) return fail(QUICVersionError::invalidPacketFormat("Missing SCID length"));
    h.scidLength = data[at++];
    if (data.size() - at < h.scidLength) {
        return fail(QUICVersionError::packetTooShort(static_cast<std::int64_t>(h.scidLength),
                                                     static_cast<std::int64_t>(data.size() - at)));
    }
    h.scidOffset = at;
    at += h.scidLength;
    while (data.size() - at >= 4) {
        h.versions.emplace_back((std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                                (std::uint32_t{data[at + 2]} << 8) | std::uint32_t{data[at + 3]});
        at += 4;
    }
    if (h.versions.empty()) return fail(QUICVersionError::invalidPacketFormat("Empty version list"));
    return h;
}

}  // namespace

QUICVersionError QUICVersionError::noCommonVersion(std::vector<QUICVersion> offered, std::vector<QUICVersion> supported) {
    QUICVersionError e(Kind::noCommonVersion);
    e.text_ = "noCommonVersion(offered: " + versionList(offered) + ", supported: " + versionList(supported) + ")";
    e.offered_ = std::move(offered);
    e.supported_ = std::move(supported);
    return e;
}

QUICVersionError QUICVersionError::versionNegotiationReceived(std::vector<QUICVersion> offeredVersions) {
    QUICVersionError e(Kind::versionNegotiationReceived);
    e.text_ = "versionNegotiationReceived(offeredVersions: " + versionList(offeredVersions) + ")";
    e.offered_ = std::move(offeredVersions);
    return e;
}

QUICVersionError QUICVersionError::invalidPacketFormat(std::string reason) {
    QUICVersionError e(Kind::invalidPacketFormat);
    e.text_ = "invalidPacketFormat(reason: " + reason + ")";
    e.reason_ = std::move(reason);
    return e;
}

QUICVersionError QUICVersionError::packetTooShort(std::int64_t expected, std::int64_t actual) {
    QUICVersionError e(Kind::packetTooShort);
    e.expected_ = expected;
    e.actual_ = actual;
    e.text_ = "packetTooShort(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")";
    return e;
}

bool VersionNegotiator::isVersionNegotiationPacket(ByteSpan data) noexcept {
    return data.size() >= 5 && (data[0] & 0x80) != 0 && data[1] == 0 && data[2] == 0 && data[3] == 0 && data[4] == 0;
}

Result<std::vector<QUICVersion>, QUICVersionError> VersionNegotiator::parseVersions(ByteSpan data) {
    auto parsed = parse(data);
    if (!parsed) return fail(std::move(parsed).error());
    return std::move(parsed->versions);
}

Result<std::vector<QUICVersion>, QUICVersionError> VersionNegotiator::validateAndParseVersionNegotiation(
    ByteSpan data, const ConnectionID& originalDCID, const ConnectionID& originalSCID) {
    auto parsed = parse(data);
    if (!parsed) return fail(std::move(parsed).error());
    if (parsed->dcidLength > ConnectionID::maxLength || parsed->scidLength > ConnectionID::maxLength) {
        return fail(QUICVersionError::invalidPacketFormat("Connection ID longer than 20 bytes"));
    }
    const ConnectionID dcid(data.subspan(parsed->dcidOffset, parsed->dcidLength));
    const ConnectionID scid(data.subspan(parsed->scidOffset, parsed->scidLength));
    if (!(dcid == originalSCID)) {
        return fail(QUICVersionError::invalidPacketFormat("DCID mismatch: expected " + originalSCID.description() +
                                                          ", got " + dcid.description()));
    }
    if (!(scid == originalDCID)) {
        return fail(QUICVersionError::invalidPacketFormat("SCID mismatch: expected " + originalDCID.description() +
                                                          ", got " + scid.description()));
    }
    return std::move(parsed->versions);
}

std::optional<QUICVersion> VersionNegotiator::selectVersion(std::span<const QUICVersion> offered,
                                                            std::span<const QUICVersion> supported) {
    for (const QUICVersion& candidate : supported) {
        if (std::find(offered.begin(), offered.end(), candidate) != offered.end()) return candidate;
    }
    return std::nullopt;
}

Bytes VersionNegotiator::createVersionNegotiationPacket(const ConnectionID& destinationCID, const ConnectionID& sourceCID,
                                                        std::span<const QUICVersion> supportedVersions) {
    static thread_local std::mt19937 random{std::random_device{}()};
    Bytes packet;
    packet.reserve(7 + destinationCID.length() + sourceCID.length() + 4 * supportedVersions.size());
    packet.push_back(static_cast<std::uint8_t>(0x80 | (random() & 0x7F)));
    packet.insert(packet.end(), {0, 0, 0, 0});
    packet.push_back(static_cast<std::uint8_t>(destinationCID.length()));
    packet.insert(packet.end(), destinationCID.bytes().begin(), destinationCID.bytes().end());
    packet.push_back(static_cast<std::uint8_t>(sourceCID.length()));
    packet.insert(packet.end(), sourceCID.bytes().begin(), sourceCID.bytes().end());
    for (const QUICVersion& v : supportedVersions) {
        const std::uint32_t raw = v.rawValue();
        packet.insert(packet.end(), {static_cast<std::uint8_t>(raw >> 24), static_cast<std::uint8_t>(raw >> 16),
                                     static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)});
    }
    return packet;
}

}  // namespace corvalis::quic
