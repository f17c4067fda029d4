#pragma once
// The values that one side of an HTTP/3 connection announces in SETTINGS.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalis::http3 {

struct HTTP3Settings {
    static constexpr std::uint64_t noFieldSectionLimit = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t maxTableCapacity = 0;
    std::uint64_t maxFieldSectionSize = noFieldSectionLimit;
    std::uint64_t qpackBlockedStreams = 0;
    bool enableConnectProtocol = false;
    bool enableH3Datagram = false;
    std::optional<std::uint64_t> webtransportMaxSessions;
    /// Every other identifier/value pair, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> additionalSettings;

    HTTP3Settings() = default;
    HTTP3Settings(std::uint64_t maxTableCapacity, std::uint64_t maxFieldSectionSize,
                  std::uint64_t qpackBlockedStreams, bool enableConnectProtocol,
                  bool enableH3Datagram, std::optional<std::uint64_t> webtransportMaxSessions)
        : maxTableCapacity(maxTableCapacity),
          maxFieldSectionSize(maxFieldSectionSize),
          qpackBlockedStreams(qpackBlockedStreams),
          enableConnectProtocol(enableConnectProtocol),
          enableH3Datagram(enableH3Datagram),
          webtransportMaxSessions(webtransportMaxSessions) {}

    static const HTTP3Settings& literalOnly();
    static const HTTP3Settings& smallDynamicTable();
    static const HTTP3Settings& largeDynamicTable();
    /// Extended CONNECT and datagrams on, the given session limit.
    static HTTP3Settings webTransport(std::uint64_t maxSessions);

    [[nodiscard]] bool usesDynamicTable() const noexcept { return maxTableCapacity != 0; }
    [[nodiscard]] bool isLiteralOnly() const noexcept {
        return maxTableCapacity == 0 && qpackBlockedStreams == 0;
    }
    [[nodiscard]] bool hasFieldSectionSizeLimit() const noexcept {
        return maxFieldSectionSize != noFieldSectionLimit;
    }
    [[nodiscard]] bool isWebTransportReady() const noexcept {
        return enableConnectProtocol && enableH3Datagram &&
               webtransportMaxSessions.value_or(0) != 0;
    }
    /// What bounds this side's sending: the smaller QPACK limits, the peer's
    /// field-section size and session limit, flags on only when on in both.
    [[nodiscard]] HTTP3Settings effectiveSendLimits(const HTTP3Settings& peerSettings) const;

    /// "HTTP3Settings(defaults)" or "HTTP3Settings(" the items that differ
    /// from the defaults ")".
    [[nodiscard]] std::string description() const;

    friend bool operator==(const HTTP3Settings&, const HTTP3Settings&) = default;
};

}  // namespace corvalis::http3

/// Covers every field but additionalSettings.
template <>
struct std::hash<corvalis::http3::HTTP3Settings> {
    std::size_t operator()(const corvalis::http3::HTTP3Settings& s) const noexcept;
};
