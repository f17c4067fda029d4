#pragma once
// QUIC version numbers and their per-version constants.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/common/data_reader.h"

namespace corvalis::quic {

class QUICVersion {
public:
    constexpr QUICVersion() noexcept = default;
    constexpr explicit QUICVersion(std::uint32_t rawValue) noexcept : rawValue_(rawValue) {}

    static constexpr QUICVersion v1() noexcept { return QUICVersion(0x00000001); }
    static constexpr QUICVersion v2() noexcept { return QUICVersion(0x6b3343cf); }
    static constexpr QUICVersion negotiation() noexcept { return QUICVersion(0x00000000); }
    /// The versions this stack speaks, in order of preference.
    static constexpr std::array<QUICVersion, 2> supportedVersions() noexcept { return {v1(), v2()}; }

    [[nodiscard]] constexpr std::uint32_t rawValue() const noexcept { return rawValue_; }
    [[nodiscard]] constexpr bool isNegotiation() const noexcept { return rawValue_ == 0; }
    [[nodiscard]] constexpr bool isSupported() const noexcept { return *this == v1() || *this == v2(); }
    /// True when long-header type bits follow the version-1 code points
    /// (version 1); version 2 has its own (RFC 9369 section 3.2).
    [[nodiscard]] constexpr bool usesV1WireFormat() const noexcept { return *this == v1(); }
    static constexpr bool isVersionSupported(QUICVersion v) noexcept { return v.isSupported(); }

    /// 20 bytes (RFC 9001 section 5.2, RFC 9369 section 3.3.1); nothing for other versions.
    [[nodiscard]] std::optional<ByteSpan> initialSalt() const noexcept;
    /// 16 bytes (RFC 9001 section 5.8, RFC 9369 section 3.3.3).
    [[nodiscard]] std::optional<ByteSpan> retryIntegrityKey() const noexcept;
    /// 12 bytes, same sections.
    [[nodiscard]] std::optional<ByteSpan> retryIntegrityNonce() const noexcept;

    void encode(Bytes& out) const;
    static std::optional<QUICVersion> decode(DataReader& reader) noexcept;

    /// "QUICv1", "QUICv2", "QUIC(negotiation)" or "QUIC(0x0000000a)".
    [[nodiscard]] std::string description() const;

    friend constexpr bool operator==(QUICVersion, QUICVersion) noexcept = default;

private:
    std::uint32_t rawValue_ = 0;
};

}  // namespace corvalis::quic

template <>
struct std::hash<corvalis::quic::QUICVersion> {
    std::size_t operator()(corvalis::quic::QUICVersion v) const noexcept { return std::hash<std::uint32_t>{}(v.rawValue()); }
};
