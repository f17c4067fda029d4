#pragma once
// The parts of a WebTransport URL that a client dials and sends: scheme, host, port and
// path of "scheme://host[:port][/path][?query][#fragment]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::webtransport {

struct WebTransportURL {
    std::string scheme;                 ///< "https" when the text names none
    /// An IPv6 literal without its brackets, its zone identifier (decoded) after a "%"
    /// ("fe80::1%eth0", as the address parser reads it); "localhost" when empty.
    std::string host;
    std::optional<std::uint16_t> port;  ///< only when the text names one
    std::string path;                   ///< "/" when empty; the query and fragment are not kept

    /// The host with ":" and the port when the text names one; an IPv6 literal in brackets
    /// (RFC 3986 §3.2.2): "[::1]:4433", its zone after "%25" (RFC 6874): "[fe80::1%25eth0]:4433".
    [[nodiscard]] std::string authority() const;
    /// The port to dial: the named one, else 443.
    [[nodiscard]] std::uint16_t dialPort() const { return port.value_or(443); }

    friend bool operator==(const WebTransportURL&, const WebTransportURL&) = default;
};

/// Nothing for text that is not such a URL: user information, blanks, a port that is not
/// a decimal number from 1 to 65535, an IPv6 literal without its closing bracket or with a zone
/// not written as "%25" and a zone identifier, or an unbracketed host with more than one colon.
[[nodiscard]] std::optional<WebTransportURL> parseWebTransportURL(std::string_view text);

}  // namespace corvalis::webtransport
