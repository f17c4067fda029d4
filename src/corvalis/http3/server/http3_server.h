#pragma once
// The server role of HTTP/3: one HTTP3Connection per accepted QUIC
// connection, every request to one handler (a throwing handler is answered
// with 500), every Extended CONNECT to one handler (501 without one), a
// limit on open connections, and a graceful stop within a grace period.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/logger.h"
#include "corvalis/http3/connection/async_wait.h"
#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/http3/server/http3_router.h"
#include "corvalis/quic/endpoint/quic_configuration.h"

namespace corvalis::quic {
class QUICEndpoint;
}

namespace corvalis::http3 {

using HTTP3ExtendedConnectHandler = std::function<asio::awaitable<void>(ExtendedConnectContext)>;
using QUICConnectionSource = quic::AsyncQueue<std::shared_ptr<quic::QUICConnectionProtocol>>;

class HTTP3Server : public std::enable_shared_from_this<HTTP3Server> {
public:
    enum class State : std::uint8_t { idle, listening, stopping, stopped };
    static std::string_view toString(State state) noexcept;

    static std::shared_ptr<HTTP3Server> create(HTTP3Settings settings = {}, int maxConnections = 0);

    /// Copied into each connection when its handling starts.
    HTTP3Settings settings;

    [[nodiscard]] State state() const noexcept { return state_; }
    void onRequest(HTTP3RequestHandler handler) { handler_ = std::move(handler); }
    void onExtendedConnect(HTTP3ExtendedConnectHandler handler) { extendedConnectHandler_ = std::move(handler); }

    /// Serves every connection of the source until it ends or a stop began.
    asio::awaitable<void> serve(QUICConnectionSource& connectionSource);
    /// Serves one connection in the caller's task, until its requests end.
    asio::awaitable<void> serveConnection(std::shared_ptr<quic::QUICConnectionProtocol> connection);
    /// Sends GOAWAY on every connection, lets the requests being handled finish within the grace
    /// period, then closes every connection with H3_NO_ERROR.
    asio::awaitable<void> stop(Duration gracePeriod);
    /// Told after stop has closed the connections (a serving endpoint stops there).
    void setStopHook(std::function<asio::awaitable<void>()> hook) { stopHook_ = std::move(hook); }
    /// Starts a QUIC endpoint of its own on host:port (port 0: an ephemeral one) and serves its
    /// connections; returns when the serve loop ends (stop ends it and stops the endpoint). When
    /// the serve loop fails, the endpoint is stopped and released and the error passes on.
    asio::awaitable<void> listen(std::string host, std::uint16_t port, quic::QUICConfiguration quicConfiguration);
    /// The endpoint listen() started, while it runs (its localAddress() tells the bound port).
    [[nodiscard]] const std::shared_ptr<quic::QUICEndpoint>& quicEndpoint() const noexcept { return quicEndpoint_; }

    [[nodiscard]] std::size_t activeConnectionCount() const noexcept { return connections_.size(); }
    /// The connections being handled now.
    [[nodiscard]] std::vector<std::shared_ptr<HTTP3Connection>> activeConnections() const;
    [[nodiscard]] std::uint64_t totalConnections() const noexcept { return totalConnectionsAccepted_; }
    [[nodiscard]] std::uint64_t totalRequests() const noexcept { return totalRequestsHandled_; }
    [[nodiscard]] bool isListening() const noexcept { return state_ == State::listening; }
    [[nodiscard]] bool isStopped() const noexcept { return state_ == State::stopped; }
    [[nodiscard]] bool hasExtendedConnectHandler() const noexcept { return static_cast<bool>(extendedConnectHandler_); }
    [[nodiscard]] int maxConnections() const noexcept { return maxConnections_; }
    [[nodiscard]] std::string debugDescription() const;

private:
    HTTP3Server(HTTP3Settings settings, int maxConnections);
    asio::awaitable<void> handleConnection(std::shared_ptr<quic::QUICConnectionProtocol> quic);
    static asio::awaitable<void> handleExtendedConnectStream(std::weak_ptr<HTTP3Server> weak,
                                                             std::shared_ptr<HTTP3Connection> connection);
    void removeConnection(const quic::QUICConnectionProtocol* identity);
    static asio::awaitable<void> runRequestHandler(std::shared_ptr<HTTP3Server> server, HTTP3RequestHandler handler,
                                                   HTTP3RequestContext context);

    State state_ = State::idle;
    HTTP3RequestHandler handler_;
    HTTP3ExtendedConnectHandler extendedConnectHandler_;
    std::map<const quic::QUICConnectionProtocol*, std::shared_ptr<HTTP3Connection>> connections_;
    std::uint64_t totalConnectionsAccepted_ = 0;
    std::uint64_t totalRequestsHandled_ = 0;
    std::size_t runningHandlers_ = 0;
    Notifier handlersChanged_;
    int maxConnections_;
    Notifier connectionsChanged_;
    std::function<asio::awaitable<void>()> stopHook_;
    std::shared_ptr<quic::QUICEndpoint> quicEndpoint_;
    Logger logger_;
};

}  // namespace corvalis::http3
