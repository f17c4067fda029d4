#pragma once
// The WebTransport acceptor: an HTTP/3 server with WebTransport admission
// switched on (the protocol, the path filter and the per-connection session
// limit decide; 501, 404 and 429 refuse, 200 accepts), handing every
// admitted session to the application on one queue. Plain requests go to an
// optional request handler or are answered 404 "Not Found".

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvalis/http3/server/http3_server.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/endpoint/async_support.h"
#include "corvalis/webtransport/session/webtransport_configuration.h"
#include "corvalis/webtransport/session/webtransport_session.h"

namespace corvalis::webtransport {

struct WebTransportServerOptions {
    /// The HTTP/3 server's connection limit; below 1: none.
    int maxConnections = 0;
    /// Accepted ":path" values, compared whole; empty: every path.
    std::vector<std::string> allowedPaths;
};

/// What the admission of WebTransport sessions on an HTTP/3 server enforces.
struct WebTransportOptions {
    /// Announced in SETTINGS and enforced per connection (429 beyond it); 0: no check.
    std::uint64_t maxSessionsPerConnection = 0;
    std::vector<std::string> allowedPaths;
    WebTransportSessionLimits sessionLimits;
};

/// Switches WebTransport admission on for the server: its settings announce Extended CONNECT,
/// HTTP/3 datagrams and the session limit, and its Extended CONNECT handler admits sessions, which
/// are pushed on `sessions`.
void enableWebTransport(http3::HTTP3Server& server, WebTransportOptions options,
                        std::shared_ptr<quic::AsyncQueue<std::shared_ptr<WebTransportSession>>> sessions);

class WebTransportServer : public std::enable_shared_from_this<WebTransportServer> {
  public:
    enum class State : std::uint8_t { idle, listening, stopping, stopped };
    using ServerOptions = WebTransportServerOptions;

    static std::shared_ptr<WebTransportServer> create(WebTransportConfiguration configuration,
                                                      ServerOptions serverOptions = {});

    [[nodiscard]] const WebTransportConfiguration& configuration() const noexcept { return configuration_; }
    [[nodiscard]] const ServerOptions& serverOptions() const noexcept { return serverOptions_; }
    [[nodiscard]] const std::shared_ptr<http3::HTTP3Server>& httpServer() const noexcept { return httpServer_; }
    [[nodiscard]] State state() const noexcept { return state_; }
    /// The admitted sessions; ends when the server stops.
    quic::AsyncQueue<std::shared_ptr<WebTransportSession>>& incomingSessions() noexcept { return *incomingSessions_; }

    /// Plain HTTP/3 requests go to this handler (else 404 "Not Found").
    void onRequest(http3::HTTP3RequestHandler handler);
    /// Serves the connections of the source until it ends; HTTP3Error internalError unless idle.
    asio::awaitable<void> serve(http3::QUICConnectionSource& connectionSource);
    /// Serves a QUIC endpoint of its own on host:port (configuration().quic) until the serve loop ends.
    asio::awaitable<void> listen(std::string host, std::uint16_t port);
    /// A server already serving host:port in the background (its state turns listening once the
    /// serve loop begins); a failing bind throws here.
    static asio::awaitable<std::shared_ptr<WebTransportServer>> listen(std::string host, std::uint16_t port,
                                                                       WebTransportConfiguration configuration,
                                                                       ServerOptions serverOptions = {});
    /// The endpoint that listen() started, if any (its local address has the bound port).
    [[nodiscard]] const std::shared_ptr<quic::QUICEndpoint>& quicEndpoint() const noexcept { return quicEndpoint_; }
    /// Stops the HTTP/3 server (GOAWAY, grace period, close), ends incomingSessions and stops the endpoint.
    asio::awaitable<void> stop(Duration gracePeriod);

    [[nodiscard]] bool isListening() const noexcept { return state_ == State::listening; }
    [[nodiscard]] bool isStopped() const noexcept { return state_ == State::stopped; }
    [[nodiscard]] std::size_t activeConnectionCount() const noexcept { return httpServer_->activeConnectionCount(); }
    /// "WebTransportServer(state=idle, maxSessions=1)".
    [[nodiscard]] std::string debugDescription() const;

  private:
    WebTransportServer(WebTransportConfiguration configuration, ServerOptions serverOptions);
    void enableWebTransportIfNeeded();
    /// `operation`: the listen operation that starts it, for its log line.
    std::shared_ptr<quic::QUICEndpoint> startEndpoint(asio::any_io_executor executor,
                                                      const std::string& host, std::uint16_t port,
                                                      std::string_view operation);

    WebTransportConfiguration configuration_;
    ServerOptions serverOptions_;
    std::shared_ptr<http3::HTTP3Server> httpServer_;
    State state_ = State::idle;
    std::shared_ptr<quic::AsyncQueue<std::shared_ptr<WebTransportSession>>> incomingSessions_;
    http3::HTTP3RequestHandler requestHandler_;
    std::shared_ptr<quic::QUICEndpoint> quicEndpoint_;
    bool webTransportEnabled_ = false;
};

/// "idle", "listening", "stopping" or "stopped".
std::string_view description(WebTransportServer::State state) noexcept;

}  // namespace corvalis::webtransport
