#pragma once
// One control request over WebTransport: a new UDP endpoint, QUIC and TLS handshake,
// HTTP/3 with one WebTransport session and one bidirectional stream, the request written,
// the answer read to its end, and everything torn down again before it returns.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

/// A control request given up because its caller asked it to stop:
/// "WebTransport <action> request stopped".
class ControlRequestStopped : public std::exception {
public:
    explicit ControlRequestStopped(const std::string& action)
        : text_("WebTransport " + action + " request stopped") {}
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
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

/// The address of each server (by authority) whose handshake completed last, so that the next
/// exchange dials it first. Shared by the exchanges of one set of control services, from any
/// thread.
class ControlDialMemory {
public:
    [[nodiscard]] std::optional<std::string> addressFor(const std::string& authority) const;
    void remember(const std::string& authority, const std::string& address);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> addresses_;
};

/// How long one address's handshake may take unless told otherwise: 10 s.
inline constexpr std::chrono::milliseconds kControlHandshakeLimit{10'000};

/// How long after one address's handshake began the next address is dialled while the first
/// has neither completed nor failed (RFC 8305's connection attempt delay): 250 ms.
inline constexpr std::chrono::milliseconds kControlAttemptDelay{250};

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
/// are trusted. The whole exchange, the name's resolution and teardown included, is bounded
/// by `deadline`; past it the exchange fails with "WebTransport <action> request timed out
/// after <n> s". A request on `stop` ends it the same way at once, wherever it is (the
/// resolution, which cannot be interrupted, is left to finish on a thread of its own), with
/// ControlRequestStopped. An answer read in full before the deadline or the stop is
/// returned all the same: only the teardown after it was cut short.
/// The host's addresses (from `resolve`; the one in `dialMemory` for this server first) are
/// raced: each handshake on a socket of its own connected to its address, with its own
/// `handshakeLimit`; the next address is dialled `kControlAttemptDelay` after the last one
/// began, or at once when one fails (a refusal by the network fails it at once). The first
/// handshake to complete wins and the others are closed (CONNECTION_CLOSE); its address goes to
/// `dialMemory`.
/// When none completes, the error of the last one to fail passes on.
/// With `sessions`, a ticket from there for this server is taken out and offered by the handshake
/// of the address dialled first alone, with a fresh key share (psk_dhe_ke) and no early data; the
/// race's other handshakes are full ones, so that no two addresses see the same ticket (RFC 8446
/// appendix C.4). An address that fails before its handshake begins (its socket cannot be
/// connected to it) showed the ticket to no one: the next address dialled offers it instead. The
/// server's new tickets go back to `sessions`. A ticket that went out in a ClientHello is used
/// up, whatever became of the handshake; one that no handshake sent goes back to `sessions` when
/// the race is over, whoever won. A server that ignores the ticket gives a full handshake; a
/// handshake that fails while a ticket was offered is tried once more in full.
std::string exchangeControlRequest(const contracts::WebTransportPreflightPayload& preflight,
                                   const std::string& clientID, const std::string& clientAPIToken,
                                   const std::string& action, const std::string& requestJSON,
                                   std::chrono::milliseconds deadline = kControlExchangeDeadline,
                                   std::shared_ptr<corvalis::tls::ClientSessionCache> sessions = nullptr,
                                   const ControlAddressResolver& resolve = resolveDialAddresses,
                                   std::chrono::milliseconds handshakeLimit = kControlHandshakeLimit,
                                   std::shared_ptr<ControlDialMemory> dialMemory = nullptr,
                                   std::stop_token stop = {});

/// Stops the event loop of the control exchanges and joins its thread, for good: the handler
/// under way finishes, no timer of it fires after, and an exchange asked for later fails at
/// once with ControlRequestStopped. Every program that may have made an exchange calls it
/// before it ends (before main returns, before exit), so that nothing of ours runs on another
/// thread while the statics and libraries that thread reads are torn down. (An exit handler
/// calls it too, for an exit that does not pass there.) Safe to call more than once, or when
/// no exchange was made.
void stopControlExchangeLoop();

}  // namespace marrowdale::client
