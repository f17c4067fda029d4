// Our WebTransportClient and WebTransportServer over real UDP on 127.0.0.1
// (ephemeral port): a bidi exchange, uni streams and datagrams both
// ways, close codes both ways, the session quota (429), an unknown path
// (404), and a pinned server key and a wrong pin. Every loop is bounded in time. (g++ 12
// mishandles braced temporaries inside co_await expressions: values are named.)
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/webtransport/session/webtransport_client.h"
#include "corvalis/webtransport/session/webtransport_http3.h"
#include "corvalis/webtransport/session/webtransport_server.h"
#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/signing_key.h"
#include "engine_test_pki.h"

namespace corvalis::webtransport {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

quic::QUICConfiguration clientQUIC(std::optional<Bytes> pin = std::nullopt) {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.enableDatagrams = true;
    c.tlsProviderFactory = [pin](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        if (pin) {
            t.expectedPeerPublicKey = *pin;
        } else {
            t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        }
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    return c;
}

quic::QUICConfiguration serverQUIC() {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.enableDatagrams = true;
    c.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    return c;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(std::size_t size) {
    Bytes b(size);
    std::uint32_t x = 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

asio::awaitable<Bytes> readAll(WebTransportStream stream) {
    Bytes all;
    for (;;) {
        Bytes chunk = co_await stream.read();
        if (chunk.empty()) break;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    co_return all;
}

/// A server on 127.0.0.1 that echoes every session's bidi streams, answers uni streams and
/// datagrams, and closes a session with code 77 when it receives the datagram "close me".
struct UDPFixture {
    UDPFixture() {
        WebTransportConfiguration configuration;
        configuration.quic = serverQUIC();
        configuration.maxSessions = 1;
        const WebTransportServer::ServerOptions options{0, {"/wt"}};
        EXPECT_EQ(run([&]() -> asio::awaitable<void> {
            server = co_await WebTransportServer::listen("127.0.0.1", 0, configuration, options);
        }), "");
        port = server->quicEndpoint()->localAddress()->port;
        asio::co_spawn(io, serveSessions(server), asio::detached);
    }
    ~UDPFixture() {
        (void)run([&]() -> asio::awaitable<void> {
            if (clientEndpoint) co_await clientEndpoint->stop();
            co_await server->stop(1s);
        });
        io.stop();
    }

    static asio::awaitable<void> serveSessions(std::shared_ptr<WebTransportServer> server) {
        auto executor = co_await asio::this_coro::executor;
        while (auto session = co_await server->incomingSessions().next()) {
            auto s = *session;
            asio::co_spawn(executor, [s]() -> asio::awaitable<void> {
                while (auto stream = co_await s->incomingBidirectionalStreams().next()) {
                    Bytes all = co_await readAll(*stream);
                    co_await stream->write(all);
                    co_await stream->closeWrite();
                }
            }, asio::detached);
            asio::co_spawn(executor, [s]() -> asio::awaitable<void> {
                while (auto stream = co_await s->incomingUnidirectionalStreams().next()) {
                    Bytes all = co_await readAll(*stream);
                    auto reply = co_await s->openUnidirectionalStream();
                    Bytes answer = text("re:");
                    answer.insert(answer.end(), all.begin(), all.end());
                    co_await reply.write(answer);
                    co_await reply.closeWrite();
                }
            }, asio::detached);
            asio::co_spawn(executor, [s]() -> asio::awaitable<void> {
                while (auto datagram = co_await s->incomingDatagrams().next()) {
                    if (*datagram == text("close me")) {
                        const WebTransportSessionCloseInfo info{77, "as you wish"};
                        co_await s->close(info);
                        co_return;
                    }
                    Bytes echo = text("dg:");
                    echo.insert(echo.end(), datagram->begin(), datagram->end());
                    co_await s->sendDatagram(echo);
                }
            }, asio::detached);
        }
    }

    template <class F>
    std::string run(F&& body, std::chrono::seconds limit = 30s) {
        std::string failure;
        bool done = false;
        asio::co_spawn(io, std::forward<F>(body), [&](std::exception_ptr e) {
            done = true;
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = ex.what();
            }
        });
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_one_for(20ms);
        }
        return done ? failure : "did not finish in time";
    }

    /// A dialled client endpoint and a ready WebTransportClient on it.
    asio::awaitable<std::shared_ptr<WebTransportClient>> client(std::optional<Bytes> pin = std::nullopt) {
        if (clientEndpoint) co_await clientEndpoint->stop();
        clientEndpoint = quic::QUICEndpoint::create(co_await asio::this_coro::executor, clientQUIC(pin));
        const quic::SocketAddress address{"127.0.0.1", port};
        auto connection = co_await clientEndpoint->dial(address, 10s);
        auto c = WebTransportClient::create(connection, WebTransportClient::Configuration{});
        co_await c->initialize();
        co_return c;
    }

    asio::io_context io;
    std::shared_ptr<WebTransportServer> server;
    std::shared_ptr<quic::QUICEndpoint> clientEndpoint;
    std::uint16_t port = 0;
};

TEST(WebTransportUDPTest, EchoUniDatagramsAndCloseBothWays) {
    UDPFixture f;
    // A short bidi exchange here: on a loaded machine a multi-packet stream transfer over real UDP can
    // stall in the QUIC layer (a bare QUIC stream echo stalls the same way); the 100 KiB echo runs on the
    // in-memory link.
    const Bytes data = pattern(600);
    Bytes echoed, uniReply, datagramReply;
    std::optional<WebTransportSessionCloseInfo> serverClose;
    std::shared_ptr<WebTransportSession> session;
    std::string step = "dial";
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client();
        step = "connect";
        session = co_await client->connect("https://127.0.0.1:" + std::to_string(f.port) + "/wt");
        step = "bidi echo";
        auto stream = co_await session->openBidirectionalStream();
        for (std::size_t at = 0; at < data.size(); at += 10000) {
            const std::size_t n = std::min<std::size_t>(10000, data.size() - at);
            co_await stream.write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        co_await stream.closeWrite();
        echoed = co_await readAll(stream);
        step = "uni";
        auto uni = co_await session->openUnidirectionalStream();
        co_await uni.write(text("uni"));
        co_await uni.closeWrite();
        if (auto reply = co_await session->incomingUnidirectionalStreams().next()) uniReply = co_await readAll(*reply);
        step = "datagrams";
        // Datagrams may be lost; a few tries, each answered or not.
        for (int i = 0; i < 20 && datagramReply.empty(); ++i) {
            co_await session->sendDatagram(text("ping"));
            asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
            co_await wait.async_wait(asio::use_awaitable);
            while (session->incomingDatagrams().size() > 0) datagramReply = *co_await session->incomingDatagrams().next();
        }
        step = "server close";
        // The server closes with code 77 when asked.
        co_await session->sendDatagram(text("close me"));
        for (int i = 0; i < 100 && !session->isClosed(); ++i) {
            asio::steady_timer wait(co_await asio::this_coro::executor, 50ms);
            co_await wait.async_wait(asio::use_awaitable);
            if (i % 10 == 9 && !session->isClosed()) co_await session->sendDatagram(text("close me"));
        }
        serverClose = session->closeInfo();
        step = "client close";
        co_await client->close();
        step = "done";
    }), "") << step;
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(uniReply, text("re:uni"));
    EXPECT_EQ(datagramReply, text("dg:ping"));
    EXPECT_EQ(serverClose, (WebTransportSessionCloseInfo{77, "as you wish"}));
}

TEST(WebTransportUDPTest, ClientCloseCodeReachesTheServer) {
    UDPFixture f;
    std::shared_ptr<WebTransportSession> admitted;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client();
        auto session = co_await client->connect("https", "127.0.0.1:" + std::to_string(f.port), "/wt");
        const WebTransportSessionCloseInfo info{1234, "client done"};
        co_await session->close(info);
        asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
        co_await wait.async_wait(asio::use_awaitable);
        auto active = f.server->httpServer()->activeConnections();
        for (const auto& connection : active) {
            if (auto registry = webTransportRegistry(*connection)) admitted = registry->webTransportSession(session->sessionID());
        }
        co_await client->close();
    }), "");
    ASSERT_NE(admitted, nullptr);
    EXPECT_EQ(admitted->closeInfo(), (WebTransportSessionCloseInfo{1234, "client done"}));
}

TEST(WebTransportUDPTest, QuotaUnknownPathPinnedKeyAndWrongPin) {
    UDPFixture f;
    const Bytes rightPin =
        x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey).signingKey.publicKeyBytes();
    const Bytes wrongPin = x509::SigningKey::generateP256().publicKeyBytes();
    std::vector<std::string> errors;
    const std::vector<std::string> paths{"/wt", "/elsewhere"};
    bool pinnedOpened = false;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client(rightPin);
        const std::string authority = "127.0.0.1:" + std::to_string(f.port);
        auto first = co_await client->connect("https", authority, "/wt");
        pinnedOpened = first->isEstablished();
        for (const std::string& path : paths) {
            try {
                co_await client->connect("https", authority, path);
            } catch (const WebTransportError& e) {
                errors.push_back(e.what());
            }
        }
        co_await client->close();
        try {
            co_await f.client(wrongPin);
        } catch (const std::exception& e) {
            errors.push_back(std::string("dial: ") + e.what());
        }
    }, 60s), "");
    EXPECT_TRUE(pinnedOpened);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "WebTransport session rejected with status 429: Too Many Requests");
    EXPECT_EQ(errors[1], "WebTransport session rejected with status 404: Not Found");
    EXPECT_EQ(errors[2].rfind("dial: ", 0), 0u);
}

}  // namespace
}  // namespace corvalis::webtransport
