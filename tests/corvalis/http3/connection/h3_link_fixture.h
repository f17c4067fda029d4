#pragma once
// Our HTTP/3 client and server over the in-memory QUIC link (virtual time),
// or our client against a raw QUIC peer that writes whatever a test needs.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/http3/server/http3_router.h"
#include "corvalis/http3/server/http3_server.h"
#include "support/in_memory_link.h"
#include "support/stream_bytes.h"

namespace corvalis::http3::testing {

using namespace std::chrono_literals;
using quic::testing::InMemoryLink;
using quic::testing::LinkConfig;
using quic::testing::pattern;
using quic::testing::readAll;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline HTTP3Request get(std::string path) { return HTTP3Request(HTTPMethod::get, "https", "localhost", std::move(path)); }
inline Bytes frame(const HTTP3Frame& f) { return HTTP3FrameCodec::encode(f); }

/// Runs coroutines on the link until they finish.
struct LinkRunner {
    explicit LinkRunner(LinkConfig config) : link(std::move(config)) {}
    InMemoryLink link;

    /// Runs body to its end; "" on success, else its failure text.
    template <class F>
    std::string run(F&& body, Duration limit = std::chrono::seconds(120)) {
        return quic::testing::runToEnd(link, std::forward<F>(body), limit);
    }
    /// Lets the link run for a while of virtual time.
    void idle(Duration span) {
        const Instant until = link.now() + span;
        (void)link.runUntil([&] { return link.now() >= until; }, span + std::chrono::seconds(1));
    }
};

/// Our HTTP/3 client connection and our HTTP/3 server with a router.
struct H3Fixture : LinkRunner {
    explicit H3Fixture(HTTP3Settings serverSettings = {}, HTTP3Settings clientSettings = {}, LinkConfig config = {})
        : LinkRunner(std::move(config)) {
        router = HTTP3Router::create();
        server = HTTP3Server::create(std::move(serverSettings));
        server->onRequest(router->handler());
        link.onServer = [this](quic::ManagedConnection& quic) {
            serverQUIC = quic.shared_from_this();
            quic::testing::spawn(link, server->serveConnection(serverQUIC), &serverFailure, nullptr);
        };
        client = HTTP3Connection::create(link.client, HTTP3Connection::Role::client, std::move(clientSettings));
        link.start();
    }
    /// initialize() and the peer's SETTINGS.
    std::string connect() {
        return run([this]() -> asio::awaitable<void> {
            co_await client->initialize();
            co_await client->waitForReady(10s);
        });
    }

    std::shared_ptr<HTTP3Router> router;
    std::shared_ptr<HTTP3Server> server;
    std::shared_ptr<HTTP3Connection> client;
    std::shared_ptr<quic::ManagedConnection> serverQUIC;
    std::string serverFailure;
};

}  // namespace corvalis::http3::testing
