#pragma once
// Our client and server QUIC connections on the in-memory link with a
// session stand-in on each side; the server accepts sessions on "/wt".

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/in_memory_link.h"
#include "support/stream_bytes.h"
#include "support/session_double.h"

namespace corvalis::webtransport::testing {

using namespace std::chrono_literals;
using quic::testing::InMemoryLink;
using quic::testing::LinkConfig;
using quic::testing::pattern;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline asio::awaitable<Bytes> readAll(WebTransportStream stream) {
    Bytes all;
    for (;;) {
        Bytes chunk = co_await stream.read();
        if (chunk.empty()) break;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    co_return all;
}

/// Client and server stand-ins on one link; the server accepts sessions by path.
struct SessionLink {
    explicit SessionLink(std::optional<std::uint64_t> serverMaxSessions = 1, WebTransportSessionLimits limits = {},
                         LinkConfig config = defaultConfig())
        : link(std::move(config)) {
        link.onServer = [this, serverMaxSessions, limits](quic::ManagedConnection& server) {
            serverSide = SessionDouble::make(link.io.get_executor(), server.shared_from_this(), serverMaxSessions, limits);
            serverSide->admit = [](const std::string& path) { return path == "/wt" ? 200 : 404; };
            serverSide->startServing();
        };
        link.start();
        clientSide = SessionDouble::make(link.io.get_executor(), link.client, 0, limits);
        clientSide->startServing();
    }
    static LinkConfig defaultConfig() {
        LinkConfig c;
        c.enableDatagrams = true;
        c.oneWayDelay = 2ms;
        c.jitter = 0ms;
        return c;
    }

    /// Runs `body` to its end; the failure text, empty when it succeeded.
    template <class F>
    std::string run(F&& body, std::chrono::seconds limit = 120s) {
        return quic::testing::runToEnd(link, std::forward<F>(body), limit);
    }
    bool settle(const std::function<bool()>& condition) { return link.runUntil(condition, 60s); }

    asio::awaitable<std::shared_ptr<WebTransportSession>> open(std::string path = "/wt") {
        co_await link.client->waitForHandshake();
        co_return co_await clientSide->connect(std::move(path));
    }
    std::shared_ptr<WebTransportSession> serverSession() {
        return serverSide ? serverSide->registry().webTransportSession(0) : nullptr;
    }

    InMemoryLink link;
    std::shared_ptr<SessionDouble> clientSide;
    std::shared_ptr<SessionDouble> serverSide;
};

}  // namespace corvalis::webtransport::testing
