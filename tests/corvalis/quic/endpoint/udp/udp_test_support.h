// Helpers shared by the tests that run our client and our server over real
// UDP on loopback: configurations with the test PKI, a bounded loop runner,
// spawned tasks that record their failure, and a stream echo.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "../support/stream_bytes.h"
#include "spawned_task.h"
#include "../support/test_tls.h"

namespace corvalis::quic::udp_testing {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;
using testing::pattern;

inline QUICConfiguration clientConfiguration(QUICVersion version = QUICVersion::v1()) {
    QUICConfiguration c;
    c.version = version;
    c.alpn = {"h3"};
    c.tlsProviderFactory = [](bool) { return std::make_shared<tls::TLS13Handler>(testing::clientTLSConfiguration()); };
    return c;
}

inline QUICConfiguration serverConfiguration(QUICVersion version = QUICVersion::v1()) {
    QUICConfiguration c;
    c.version = version;
    c.alpn = {"h3"};
    c.tlsProviderFactory = [](bool) { return std::make_shared<tls::TLS13Handler>(testing::serverTLSConfiguration()); };
    return c;
}

/// Runs the loop until `done`, at most `limit` of real time.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        io.restart();
        io.run_one_for(20ms);
    }
    return true;
}

using Task = corvalis::testing::SpawnedTask;

template <class F>
inline std::shared_ptr<Task> spawn(asio::io_context& io, F&& body) {
    return corvalis::testing::spawnTask(io, std::forward<F>(body));
}

/// Echoes every bidirectional stream of every accepted connection.
inline asio::awaitable<void> echoServer(std::shared_ptr<QUICEndpoint> server) {
    auto executor = co_await asio::this_coro::executor;
    while (auto connection = co_await server->incomingConnections().next()) {
        asio::co_spawn(
            executor,
            [connection = *connection]() -> asio::awaitable<void> {
                while (auto stream = co_await connection->incomingStreams().next()) {
                    Bytes all;
                    for (;;) {
                        Bytes chunk = co_await (*stream)->read();
                        if (chunk.empty()) break;
                        all.insert(all.end(), chunk.begin(), chunk.end());
                    }
                    co_await (*stream)->write(std::move(all));
                    co_await (*stream)->closeWrite();
                }
            },
            asio::detached);
    }
}

inline asio::awaitable<Bytes> echoOnce(std::shared_ptr<QUICConnectionProtocol> connection, Bytes payload) {
    auto stream = co_await connection->openStream();
    co_await stream->write(payload);
    co_await stream->closeWrite();
    co_return co_await testing::readAll(stream);
}

}  // namespace corvalis::quic::udp_testing
