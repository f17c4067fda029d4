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

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// A zone identifier as a URL writes it (unreserved characters and percent-encoded octets, RFC
/// 6874), decoded; nothing when it is empty, not so written, or holds a control character.
std::optional<std::string> decodeZone(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string zone;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (unreserved(text[i])) {
            zone += text[i];
            continue;
        }
        if (text[i] != '%' || i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        const int octet = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
        // No interface is named with a control character.
        if (octet < 0x20 || octet == 0x7F) return std::nullopt;
        zone += static_cast<char>(octet);
        i += 2;
    }
    return zone;
}

/// The zone identifier written back as a URL carries it: "%" becomes "%25", and every octet
/// but an unreserved character is percent-encoded.
std::string encodeZone(std::string_view zone) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : zone) {
        if (unreserved(c)) {
            text += c;
            continue;
        }
        const auto octet = static_cast<unsigned char>(c);
        text += '%';
        text += digits[octet >> 4];
        text += digits[octet & 0x0F];
    }
    return text;
}

}  // namespace

std::string WebTransportURL::authority() const {
    std::string text = host;
    if (host.find(':') != std::string::npos) {
        // An IPv6 literal, its zone (if any) after "%25".
        const auto zone = host.find('%');
        text = "[" + host.substr(0, zone) + (zone == std::string::npos ? "" : "%25" + encodeZone(host.substr(zone + 1))) + "]";
    }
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
    std::string zonedHost;
    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        // An IPv6 literal: the port, if any, follows the closing bracket.
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view literal = authority.substr(1, close - 1);
        // A zone identifier follows the address after "%25" (RFC 6874): kept, decoded, after a
        // "%" as the system's address parser reads it ("fe80::1%eth0").
        std::optional<std::string> zone;
        if (const auto percent = literal.find('%'); percent != std::string_view::npos) {
            if (!literal.substr(percent).starts_with("%25")) return std::nullopt;
            zone = decodeZone(literal.substr(percent + 3));
            if (!zone) return std::nullopt;
            literal = literal.substr(0, percent);
        }
        if (literal.empty() || literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
        if (zone) {
            zonedHost = std::string(literal) + "%" + *zone;
            host = zonedHost;
        } else {
            host = literal;
        }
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
