#pragma once
// Host-and-port texts to UDP endpoints and back, with a process-wide cache.

#include <asio.hpp>
#include <string>
#include <string_view>

namespace corvalis::quic {

/// "host:port" or "[host]:port"; the port is decimal (a sign is accepted) in
/// 0...65535. Throws UDPError::invalidAddress with the whole text when the
/// shape or the port is wrong; a host that is no IP literal fails with the
/// address parser's own error (std::system_error).
asio::ip::udp::endpoint endpointFromHostPort(std::string_view hostPort);

/// The same through a process-wide cache of at most 1,000 texts (it is
/// emptied when a new text would exceed that). Failures are not cached.
asio::ip::udp::endpoint cachedEndpoint(std::string_view hostPort);
void clearEndpointCache();
/// Texts in the cache.
std::size_t endpointCacheSize();

/// IPv4: "a.b.c.d:port"; IPv6: "[addr]:port".
std::string hostPortString(const asio::ip::udp::endpoint& endpoint);
/// The IP address text.
std::string hostText(const asio::ip::udp::endpoint& endpoint);

}  // namespace corvalis::quic
