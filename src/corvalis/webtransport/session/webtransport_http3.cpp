/*
 * Connects WebTransport sessions to an HTTP/3 connection by giving each connection one session
 * registry and one host. Installing looks for a registry already set as the connection's
 * WebTransport handler and builds a new pair only if there is none. Sessions then reach the QUIC
 * connection, the stream priorities and PRIORITY_UPDATE through the host.
 */
#include "corvalis/webtransport/session/webtransport_http3.h"

namespace corvalis::webtransport {

namespace {

/// What a session uses of its HTTP/3 connection. Holds the connection weakly: sessions do not keep
/// their connection alive.
class HTTP3SessionHost final : public WebTransportSessionHost {
  public:
    explicit HTTP3SessionHost(const std::shared_ptr<http3::HTTP3Connection>& connection)
        : connection_(connection), quic_(connection->quicConnection()) {}

    std::shared_ptr<quic::QUICConnectionProtocol> quicConnection() override { return quic_; }
    http3::HTTP3StreamPriorities& streamPriorities() override {
        if (auto c = connection_.lock()) return c->streamPriorities();
        // With the connection gone, callers still get a valid table: what they record stays in
        // this host and reaches no connection.
        return orphan_;
    }
    asio::awaitable<void> sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) override {
        auto c = connection_.lock();
        if (!c) co_return;
        co_await c->sendPriorityUpdate(streamID, priority);
    }

  private:
    std::weak_ptr<http3::HTTP3Connection> connection_;
    std::shared_ptr<quic::QUICConnectionProtocol> quic_;
    http3::HTTP3StreamPriorities orphan_;
};

}  // namespace

std::shared_ptr<WebTransportSessionRegistry> webTransportRegistry(const http3::HTTP3Connection& connection) {
    return std::dynamic_pointer_cast<WebTransportSessionRegistry>(connection.webTransportHandler());
}

std::shared_ptr<WebTransportSessionRegistry> installWebTransport(const std::shared_ptr<http3::HTTP3Connection>& connection, asio::any_io_executor executor,
                                                                 WebTransportSessionLimits limits) {
    // A later call gets the first registry back, so its own executor and limits have no effect.
    if (auto existing = webTransportRegistry(*connection)) return existing;
    auto host = std::make_shared<HTTP3SessionHost>(connection);
    auto registry = std::make_shared<WebTransportSessionRegistry>(
        std::move(executor), host, connection->localSettings().webtransportMaxSessions, limits);
    // Sessions hold their host weakly, so it needs an owner beyond this function's local pointer.
    registry->retain(host);
    connection->setWebTransportHandler(registry);
    return registry;
}

}  // namespace corvalis::webtransport
