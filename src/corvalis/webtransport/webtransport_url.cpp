#include "corvalis/webtransport/webtransport_url.h"

namespace corvalis::webtransport {

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Port 0 names no port a server can listen on: a datagram sent there goes nowhere.
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string WebTransportURL::authority() const {
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) text += ":" + std::to_string(*port);
    return text;
}

std::optional<WebTransportURL> parseWebTransportURL(std::string_view text) {
    WebTransportURL url;
    std::string_view rest = text;
    if (const auto at = rest.find("://"); at != std::string_view::npos) {
        url.scheme = std::string(rest.substr(0, at));
        if (url.scheme.empty()) return std::nullopt;
        rest.remove_prefix(at + 3);
    } else {
        url.scheme = "https";
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.find_first_of(" \t\r\n@") != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        // An IPv6 literal: the port, if any, follows the closing bracket.
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
        host = authority.substr(0, colon);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    if (hasPort) {
        url.port = parsePort(portText);
        if (!url.port) return std::nullopt;
    }
    url.host = host.empty() ? "localhost" : std::string(host);
    const auto stop = rest.find_first_of("?#");
    url.path = std::string(rest.substr(0, stop));
    if (url.path.empty()) url.path = "/";
    return url;
}

}  // namespace corvalis::webtransport
