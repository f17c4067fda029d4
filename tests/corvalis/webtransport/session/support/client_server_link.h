/*
 * Puts a client and a server on one simulated link so that a test can drive whole sessions from
 * one object. The constructor passes server-side connections from the link into a source, which
 * the server's serve coroutine takes as its input. Tests then get session pairs from open, run
 * their own coroutines with run, or advance the link with settle.
 */
#pragma once
// Our WebTransportClient and WebTransportServer over real HTTP/3 and QUIC
// connections on the in-memory link; the server accepts sessions on "/wt".

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/http3/server/http3_server.h"
#include "corvalis/webtransport/session/webtransport_client.h"
#include "corvalis/webtransport/session/webtransport_server.h"
#include "support/session_link.h"

namespace corvalis::webtransport::testing {

struct WTFixture {
    explicit WTFixture(std::uint64_t serverMaxSessions = 1, std::vector<std::string> allowedPaths = {"/wt"},
                       LinkConfig config = SessionLink::defaultConfig())
        : link(std::move(config)) {
        WebTransportConfiguration configuration;
        configuration.maxSessions = serverMaxSessions;
        server = WebTransportServer::create(configuration, {0, std::move(allowedPaths)});
        // Installed before link.start(), so that a connection has its route to the source from the
        // outset.
        link.onServer = [this](quic::ManagedConnection& quic) { source.push(quic.shared_from_this()); };
        quic::testing::spawn(link, server->serve(source), &serveFailure, nullptr);
        link.start();
        WebTransportClient::Configuration clientConfiguration;
        clientConfiguration.maxSessions = 4;
        client = WebTransportClient::create(link.client, clientConfiguration);
    }
    ~WTFixture() { source.finish(); }

    template <class F>
    std::string run(F&& body, std::chrono::seconds limit = 120s) {
        return quic::testing::runToEnd(link, std::forward<F>(body), limit);
    }
    bool settle(const std::function<bool()>& condition) { return link.runUntil(condition, 60s); }

    /// The client's session on the path and the server's end of it.
    std::pair<std::shared_ptr<WebTransportSession>, std::shared_ptr<WebTransportSession>> open(std::string path = "/wt") {
        std::shared_ptr<WebTransportSession> ours, theirs;
        // A failure marks the test as failed without stopping it, so callers can get null pointers
        // back; ours alone is set when the server yields no session.
        EXPECT_EQ(run([&]() -> asio::awaitable<void> {
            // Only an idle client is initialized, so later calls go straight to connect.
            if (client->state() == WebTransportClient::State::idle) co_await client->initialize();
            ours = co_await client->connect("https://localhost:4433" + path);
            auto admitted = co_await server->incomingSessions().next();
            if (admitted) theirs = *admitted;
        }), "");
        return {ours, theirs};
    }

    // Declared first and so destroyed last: client, server and source go away while the link still
    // exists.
    InMemoryLink link;
    http3::QUICConnectionSource source;
    std::shared_ptr<WebTransportServer> server;
    std::shared_ptr<WebTransportClient> client;
    std::string serveFailure;
};

}  // namespace corvalis::webtransport::testing
