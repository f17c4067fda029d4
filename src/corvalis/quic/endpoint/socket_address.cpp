#include "corvalis/quic/endpoint/socket_address.h"

#include <asio.hpp>
#include <charconv>
#include <vector>

namespace corvalis::quic {

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t colon = text.find(':', start);
        const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(pieces[1].data(), pieces[1].data() + pieces[1].size(), value);
    if (ec != std::errc() || ptr != pieces[1].data() + pieces[1].size() || value > 65535) return std::nullopt;
    return SocketAddress{std::string(pieces[0]), static_cast<std::uint16_t>(value)};
}

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
    if (a.port != b.port) return false;
    if (a.ipAddress == b.ipAddress) return true;
    asio::error_code ea, eb;
    const auto x = asio::ip::make_address(a.ipAddress, ea);
    const auto y = asio::ip::make_address(b.ipAddress, eb);
    return !ea && !eb && x == y;
}

}  // namespace corvalis::quic
