#pragma once
// What the HTTP/3 server tests over real UDP share: QUIC configurations with the test PKI for
// either side, one event loop on the test's thread, run in bounded slices, and our client
// connection dialing the server under test.
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/quic/endpoint/managed_connection.h"
#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "spawned_task.h"

namespace corvalis::http3 {

using namespace std::chrono_literals;

inline quic::QUICConfiguration configuration(bool server) {
    using tls::testing::EnginePKI;
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.initialMaxData = 4 << 20;
    c.initialMaxStreamDataBidiLocal = 1 << 20;
    c.initialMaxStreamDataBidiRemote = 1 << 20;
    c.initialMaxStreamDataUni = 1 << 20;
    if (server) {
        c.tlsProviderFactory = [](bool) {
            auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
        };
    } else {
        c.tlsProviderFactory = [](bool) {
            tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
            t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
            return std::make_shared<tls::TLS13Handler>(std::move(t));
        };
    }
    return c;
}

/// One event loop on this thread, run in bounded slices.
struct Loop {
    asio::io_context io;

    /// What stopped endpoints and ended tasks still have queued runs out (bounded) before the loop goes.
    ~Loop() {
        const auto end = std::chrono::steady_clock::now() + 2s;
        io.restart();
        while (std::chrono::steady_clock::now() < end && io.run_one_for(50ms) > 0) {
        }
    }

    /// Runs the loop until done() holds, at most `limit`; false when it did not.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_one_for(20ms);
        }
        return done();
    }
    template <class F>
    std::shared_ptr<corvalis::testing::SpawnedTask> start(F&& body) {
        return corvalis::testing::spawnTask(io, std::forward<F>(body));
    }
    /// Runs `body` to its end (bounded); its failure text, "" when it succeeded.
    template <class F>
    std::string run(F&& body, std::chrono::milliseconds limit = 30s) {
        auto task = start(std::forward<F>(body));
        if (!runUntil([&] { return task->done; }, limit)) return "did not finish";
        return task->failure;
    }
};

/// Our HTTP/3 client connection, with the QUIC connection under it.
struct Client {
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    std::shared_ptr<quic::QUICConnectionProtocol> quic;
    std::shared_ptr<HTTP3Connection> connection;

    const std::optional<quic::ConnectionCloseFrame>& peerClose() const {
        return std::dynamic_pointer_cast<quic::ManagedConnection>(quic)->peerCloseFrame();
    }
};

/// Dials 127.0.0.1:`port` and brings the HTTP/3 connection up (its SETTINGS exchanged).
inline asio::awaitable<void> connect(Client& client, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    client.endpoint = quic::QUICEndpoint::create(executor, configuration(false), false);
    // Named: g++ 12 destroys some temporaries of a co_await expression twice.
    const quic::SocketAddress address{"127.0.0.1", port};
    client.quic = co_await client.endpoint->dial(address, 10s);
    client.connection = HTTP3Connection::create(client.quic, HTTP3Connection::Role::client, HTTP3Settings{});
    co_await client.connection->initialize();
    co_await client.connection->waitForReady(10s);
}

}  // namespace corvalis::http3
