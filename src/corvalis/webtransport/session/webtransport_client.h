#pragma once
// The client side of WebTransport over one HTTP/3 connection: brings HTTP/3
// up on a dialled QUIC connection with the settings WebTransport needs,
// opens sessions by Extended CONNECT, keeps the sessions it opened and
// closes them together with the connection.

#include <asio.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvalis/common/clock.h"
#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/webtransport/session/webtransport_configuration.h"
#include "corvalis/webtransport/session/webtransport_session.h"

namespace corvalis::webtransport {

/// The configuration of a WebTransportClient: the local HTTP/3 settings to start from (Extended
/// CONNECT, HTTP/3 datagrams and the session limit are set over them), the session limit, and how
/// long initialize() waits for the peer's SETTINGS.
struct WebTransportClientConfiguration {
    http3::HTTP3Settings settings;
    std::uint64_t maxSessions = 1;
    Duration connectionReadyTimeout = std::chrono::seconds(10);
    /// Kept for callers; no operation reads it.
    Duration connectTimeout = std::chrono::seconds(10);
    WebTransportSessionLimits sessionLimits;
};

class WebTransportClient : public std::enable_shared_from_this<WebTransportClient> {
  public:
    enum class State : std::uint8_t { idle, initializing, ready, closed };
    using Configuration = WebTransportClientConfiguration;

    static std::shared_ptr<WebTransportClient> create(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection,
                                                      Configuration configuration = {});

    [[nodiscard]] const Configuration& configuration() const noexcept { return configuration_; }
    [[nodiscard]] const std::shared_ptr<http3::HTTP3Connection>& h3Connection() const noexcept { return h3_; }
    [[nodiscard]] State state() const noexcept { return state_; }

    /// Brings the HTTP/3 connection up; a peer whose SETTINGS do not come in time is logged and
    /// tolerated. internalError unless idle; http3Error when HTTP/3 cannot start.
    asio::awaitable<void> initialize();
    /// Opens a session by Extended CONNECT with the protocol "webtransport". The session's place
    /// under the limit is held before the CONNECT is sent; while it is taken only by sessions that
    /// closed and still wait for the server's end of their CONNECT stream, waits (within their
    /// bound) for one to end. maxSessionsExceeded when no place comes free.
    asio::awaitable<std::shared_ptr<WebTransportSession>> connect(std::string scheme, std::string authority,
                                                                  std::string path, http3::HeaderList headers = {});
    /// The same from a URL ("https://host:port/path?query"; the query is not sent).
    asio::awaitable<std::shared_ptr<WebTransportSession>> connect(std::string url, http3::HeaderList headers = {});

    [[nodiscard]] std::shared_ptr<WebTransportSession> session(std::uint64_t sessionID) const;
    std::shared_ptr<WebTransportSession> removeSession(std::uint64_t sessionID);
    [[nodiscard]] std::size_t activeSessionCount() const noexcept { return activeSessions_.size(); }
    [[nodiscard]] std::uint64_t totalSessions() const noexcept { return totalSessionsCreated_; }
    /// Closes every session (code 0, aborting one whose close fails), then the HTTP/3 connection.
    asio::awaitable<void> close();

    [[nodiscard]] bool isReady() const noexcept { return state_ == State::ready; }
    [[nodiscard]] bool isClosed() const noexcept { return state_ == State::closed; }
    [[nodiscard]] const quic::SocketAddress& remoteAddress() const { return quic_->remoteAddress(); }
    [[nodiscard]] const std::optional<quic::SocketAddress>& localAddress() const { return quic_->localAddress(); }
    /// Nothing before the peer's SETTINGS; else whether they allow WebTransport.
    [[nodiscard]] std::optional<bool> peerSupportsWebTransport() const;
    /// "WebTransportClient(state=ready, remote=127.0.0.1:4433, activeSessions=1, totalSessions=1)".
    [[nodiscard]] std::string debugDescription() const;

    /// One session on a QUIC endpoint of its own, dialled (30 s) to the URL's host (used as an
    /// address, no name lookup; an IPv6 literal is written in brackets, "https://[::1]:4433/wt")
    /// and port (443 when none). The endpoint and the connection live until the session closes.
    static asio::awaitable<std::shared_ptr<WebTransportSession>> connect(std::string url,
                                                                         WebTransportConfiguration configuration);
    /// One session over a QUIC connection the caller supplies, without a client object.
    static asio::awaitable<std::shared_ptr<WebTransportSession>> connect(
        std::string authority, std::string path, std::shared_ptr<quic::QUICConnectionProtocol> over,
        std::optional<WebTransportConfiguration> configuration = std::nullopt);

  private:
    WebTransportClient(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection, Configuration configuration);
    /// The checks of the peer's settings before a CONNECT is sent; `operation` names the caller in
    /// the log.
    static void checkPeerSettings(const http3::HTTP3Connection& connection,
                                  std::string_view operation);
    /// The CONNECT and the session, its place under the connection's session limit held before the
    /// CONNECT goes out; `logAccepted`: log the 2xx answer (the client object does).
    static asio::awaitable<std::shared_ptr<WebTransportSession>> openSession(
        const std::shared_ptr<http3::HTTP3Connection>& connection, http3::HTTP3Request request,
        WebTransportSessionLimits limits, bool logAccepted);

    Configuration configuration_;
    std::shared_ptr<quic::QUICConnectionProtocol> quic_;
    std::shared_ptr<http3::HTTP3Connection> h3_;
    State state_ = State::idle;
    std::map<std::uint64_t, std::shared_ptr<WebTransportSession>> activeSessions_;
    std::uint64_t totalSessionsCreated_ = 0;
};

/// "idle", "initializing", "ready" or "closed".
std::string_view description(WebTransportClient::State state) noexcept;

}  // namespace corvalis::webtransport
