#pragma once
// The settings of one UDP socket: what to bind, socket options, sizes.

#include <cstdint>
#include <optional>
#include <string>

namespace corvalis::quic {

/// The local address and port to bind.
class BindAddress {
public:
    enum class Kind : std::uint8_t { any, specific, ipv4Any, ipv6Any };

    /// "0.0.0.0" (IPv4).
    static BindAddress any(std::int64_t port) { return {Kind::any, {}, port}; }
    /// The host text must be an IP address literal; IPv6 exactly when it contains ':'.
    static BindAddress specific(std::string host, std::int64_t port) { return {Kind::specific, std::move(host), port}; }
    static BindAddress ipv4Any(std::int64_t port) { return {Kind::ipv4Any, {}, port}; }
    /// "::" (IPv6).
    static BindAddress ipv6Any(std::int64_t port) { return {Kind::ipv6Any, {}, port}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::int64_t port() const noexcept { return port_; }
    /// The address text that is bound.
    [[nodiscard]] std::string host() const;
    [[nodiscard]] bool isIPv6() const;

    friend bool operator==(const BindAddress&, const BindAddress&) = default;

private:
    BindAddress(Kind kind, std::string host, std::int64_t port) : kind_(kind), host_(std::move(host)), port_(port) {}

    Kind kind_;
    std::string host_;
    std::int64_t port_;
};

/// Refused configurations throw UDPError::invalidConfiguration.
struct UDPConfiguration {
    static constexpr std::int64_t maxAllowedDatagramSize = 65507;
    static constexpr std::int64_t minPort = 0;
    static constexpr std::int64_t maxPort = 65535;

    /// Checks, in order: the port lies in 0...65535; both buffer sizes are
    /// 1...2^31-1 (they become int socket-option values); the largest
    /// datagram is 1...65507; the stream buffer holds at least one datagram.
    UDPConfiguration(BindAddress bindAddress, bool reuseAddress, bool reusePort, std::int64_t receiveBufferSize,
                     std::int64_t sendBufferSize, std::int64_t maxDatagramSize, std::optional<std::string> networkInterface,
                     std::int64_t streamBufferSize, bool enableECN);

    /// Any IPv4 address, SO_REUSEADDR, 64 KiB buffers, 65507-byte datagrams, 100 waiting datagrams.
    static UDPConfiguration unicast(std::int64_t port, bool enableECN);
    /// As unicast, with SO_REUSEPORT and 200 waiting datagrams.
    static UDPConfiguration multicast(std::int64_t port, bool enableECN);

    BindAddress bindAddress;
    bool reuseAddress;
    bool reusePort;
    /// The size of the buffer each datagram is read into, and the least SO_RCVBUF (a larger
    /// system default is kept).
    std::int64_t receiveBufferSize;
    /// The least SO_SNDBUF (a larger system default is kept).
    std::int64_t sendBufferSize;
    /// The largest payload a send accepts.
    std::int64_t maxDatagramSize;
    /// The interface that multicast join and leave use when the caller names none.
    std::optional<std::string> networkInterface;
    /// How many received datagrams wait for a reader (the newest are kept).
    std::int64_t streamBufferSize;
    /// Deliver the ECN bits of every received datagram.
    bool enableECN;
};

}  // namespace corvalis::quic
