#pragma once
// One control request over WebTransport: a new UDP endpoint, QUIC and TLS handshake,
// HTTP/3 with one WebTransport session and one bidirectional stream, the request written,
// the answer read to its end, and everything torn down again before it returns.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "marrowdale/contracts/web_transport_preflight_payload.h"

namespace corvalis::tls {
class ClientSessionCache;
}

namespace marrowdale::client {

struct ControlRequestTarget {
    std::string host;       // as written in the session URL; an IPv6 literal without its brackets
    std::uint16_t port = 0;
    std::string authority;  // host ":" port, an IPv6 literal in brackets ("[::1]:4433")
    std::string path;       // "/" when the URL has none
};

/// Host, port and path of a session URL; "invalid WebTransport session URL: <url>" when it
/// has no host or no explicit port, or a port outside 1..65535.
ControlRequestTarget controlRequestTarget(const std::string& sessionURL);

/// The addresses a control exchange dials for a host, in the order it tries them: an IPv4 or
/// IPv6 literal as it is; a name: its addresses of both families in the resolver's order,
/// each once. "failed to resolve WebTransport host <host>" when the name has none.
std::vector<std::string> resolveDialAddresses(const std::string& host);

/// Where a control exchange looks up the addresses of the session URL's host.
using ControlAddressResolver = std::function<std::vector<std::string>(const std::string& host)>;

/// The largest answer accepted: 524,288 bytes.
inline constexpr std::size_t kMaximumControlResponseBytes = 524'288;

/// How long one control exchange may take, teardown included, unless told otherwise: 40 s.
inline constexpr std::chrono::seconds kControlExchangeDeadline{40};

/// The tickets of control exchanges, for the life of one set of control services: up to 4
/// per server.
std::shared_ptr<corvalis::tls::ClientSessionCache> makeControlSessionCache();

/// The name under which `sessions` keeps the tickets of a server: its authority, the key
/// pinned for it (or the system roots when none is) and the ALPN "h3". A ticket earned while
/// one key was pinned is never offered while another is.
std::string controlSessionIdentity(const ControlRequestTarget& target, const std::optional<corvalis::Bytes>& pin);

/// Sends `requestJSON` for `action` and returns the whole answer. The key of the preflight
/// (X9.63, Base64) is pinned when it decodes to at least one byte, else the system roots
/// are trusted. The whole exchange, teardown included, is bounded by `deadline`; past it
/// the exchange fails with "WebTransport <action> request timed out after <n> s".
/// With `sessions`, the handshake offers a ticket from there for this server (taken out: a
/// ticket is offered once), with a fresh key share (psk_dhe_ke) and no early data; the
/// server's new tickets go back there. A server that ignores the ticket gives a full
/// handshake; a handshake that fails while a ticket was offered is tried once more in full.
/// The host's addresses (from `resolve`) are dialled one after the other, each handshake with
/// its own 10 s limit, until one completes; when none does, the last one's error passes on.
std::string exchangeControlRequest(const contracts::WebTransportPreflightPayload& preflight,
                                   const std::string& clientID, const std::string& clientAPIToken,
                                   const std::string& action, const std::string& requestJSON,
                                   std::chrono::milliseconds deadline = kControlExchangeDeadline,
                                   std::shared_ptr<corvalis::tls::ClientSessionCache> sessions = nullptr,
                                   const ControlAddressResolver& resolve = resolveDialAddresses);

}  // namespace marrowdale::client
