#pragma once
// A stand-in for the HTTP/3 connection under WebTransport sessions, over a
// real QUIC connection: it routes the peer's streams by their WebTransport
// prefix to the session registry, and opens sessions with a minimal
// request/answer exchange on a bidirectional stream in place of Extended
// CONNECT ("CONNECT <path>\n" answered by "<status>\n"; capsules follow).

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvalis/http3/http3_stream_priorities.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/webtransport/session/webtransport_session_registry.h"

namespace corvalis::webtransport::testing {

class SessionDouble : public WebTransportSessionHost, public std::enable_shared_from_this<SessionDouble> {
  public:
    static std::shared_ptr<SessionDouble> make(asio::any_io_executor executor,
                                               std::shared_ptr<quic::QUICConnectionProtocol> quic,
                                               std::optional<std::uint64_t> maxSessions,
                                               WebTransportSessionLimits limits = {});

    std::shared_ptr<quic::QUICConnectionProtocol> quicConnection() override { return quic_; }
    http3::HTTP3StreamPriorities& streamPriorities() override { return priorities_; }
    asio::awaitable<void> sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) override;

    WebTransportSessionRegistry& registry() { return *registry_; }
    /// Reads the peer's streams until the QUIC connection ends.
    void startServing();
    /// Server: decides the answer to a CONNECT path (200 accepts).
    std::function<int(const std::string& path)> admit = [](const std::string&) { return 200; };
    /// Client: opens a session on the path.
    asio::awaitable<std::shared_ptr<WebTransportSession>> connect(std::string path);

    int priorityUpdatesSent = 0;

  private:
    SessionDouble(asio::any_io_executor executor, std::shared_ptr<quic::QUICConnectionProtocol> quic)
        : executor_(std::move(executor)), quic_(std::move(quic)) {}
    asio::awaitable<void> serveStreams();
    asio::awaitable<void> handleStream(std::shared_ptr<quic::QUICStreamProtocol> stream);

    asio::any_io_executor executor_;
    std::shared_ptr<quic::QUICConnectionProtocol> quic_;
    http3::HTTP3StreamPriorities priorities_;
    std::shared_ptr<WebTransportSessionRegistry> registry_;
};

}  // namespace corvalis::webtransport::testing
