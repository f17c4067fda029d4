// The blocking facade: another thread dials our server through it, every wait with a deadline.
#include <gtest/gtest.h>

#include "corvalis/quic/endpoint/event_loop_thread.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

TEST(EventLoopThreadTest, ResultsErrorsAndDeadlines) {
    EventLoopThread loop;
    EXPECT_EQ(loop.call<int>([]() -> asio::awaitable<int> { co_return 42; }, 5s), 42);
    EXPECT_THROW(loop.call<int>([]() -> asio::awaitable<int> { throw std::runtime_error("boom"); co_return 0; }, 5s),
                 std::runtime_error);
    auto executor = loop.executor();
    try {
        loop.call<int>(
            [executor]() -> asio::awaitable<int> {
                asio::steady_timer timer(executor, 10s);
                asio::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                co_return 1;
            },
            50ms);
        FAIL();
    } catch (const BlockingCallError& e) {
        EXPECT_EQ(e.kind(), BlockingCallError::Kind::timedOut);
        EXPECT_STREQ(e.what(), "Operation timed out");
    }
}

TEST(EventLoopThreadTest, DialAndStopFromAnotherThread) {
    EventLoopThread serverLoop;
    EventLoopThread clientLoop;
    QUICConfiguration serverConfiguration;
    serverConfiguration.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    auto server = QUICEndpoint::create(serverLoop.executor(), serverConfiguration, true);
    const SocketAddress address = serverLoop.call<SocketAddress>(
        [server]() -> asio::awaitable<SocketAddress> {
            server->serve("127.0.0.1", 0);
            co_return *server->localAddress();
        },
        5s);

    QUICConfiguration clientConfiguration;
    clientConfiguration.tlsProviderFactory = [](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    auto client = QUICEndpoint::create(clientLoop.executor(), clientConfiguration);
    const bool established = clientLoop.call<bool>(
        [client, address]() -> asio::awaitable<bool> {
            auto connection = co_await client->dial(address, 5s);
            const bool ok = connection->isEstablished();
            co_await connection->close();
            co_await client->stop();
            co_return ok;
        },
        10s);
    EXPECT_TRUE(established);
    const bool stillRunning = serverLoop.call<bool>(
        [server]() -> asio::awaitable<bool> {
            co_await server->stop();
            co_return server->isRunning();
        },
        5s);
    EXPECT_FALSE(stillRunning);
    // The endpoints are let go on their own loops.
    clientLoop.call<bool>([&client]() -> asio::awaitable<bool> { client.reset(); co_return true; }, 5s);
    serverLoop.call<bool>([&server]() -> asio::awaitable<bool> { server.reset(); co_return true; }, 5s);
}

}  // namespace
}  // namespace corvalis::quic
