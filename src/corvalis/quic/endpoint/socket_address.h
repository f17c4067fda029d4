#pragma once
// A peer or local UDP address as numeric text and port.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::quic {

struct SocketAddress {
    std::string ipAddress;
    std::uint16_t port = 0;

    /// "host:port" with exactly two non-empty pieces around colons; nothing otherwise.
    static std::optional<SocketAddress> parse(std::string_view text);
    /// ipAddress, ":", port (IPv6 not bracketed).
    [[nodiscard]] std::string description() const { return ipAddress + ":" + std::to_string(port); }
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

/// The same IP address and port, whatever the text form of the address ("::1" and "0:0::1").
bool sameAddress(const SocketAddress& a, const SocketAddress& b);

}  // namespace corvalis::quic

template <>
struct std::hash<corvalis::quic::SocketAddress> {
    std::size_t operator()(const corvalis::quic::SocketAddress& a) const noexcept {
        return std::hash<std::string>{}(a.ipAddress) * 31 + a.port;
    }
};
