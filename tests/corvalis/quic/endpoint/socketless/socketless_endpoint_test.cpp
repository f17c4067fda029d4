// Two endpoints without sockets on one io_context and a manual clock: a server made by listen()
// and a client whose datagrams leave through its send callback, moved by hand through runOnce();
// the handshake, a datagram that fails in the middle of a step, timers that answer with nothing
// received, and closeAll().
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

/// An HTTP client for online OCSP fetches that no one should reach (the test certificate names no responder).
class NoNetwork final : public x509::HTTPClient {
public:
    x509::HTTPResponse post(const std::string&, const std::vector<std::uint8_t>&, const std::string&,
                            std::chrono::milliseconds) override {
        return {{}, 503};
    }
    x509::HTTPResponse get(const std::string&, std::chrono::milliseconds) override { return {{}, 503}; }
};

QUICConfiguration clientConfiguration(x509::RevocationCheckMode revocation = x509::RevocationCheckMode::none()) {
    QUICConfiguration c;
    c.alpn = {"h3"};
    c.tlsProviderFactory = [revocation](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        t.revocationCheckMode = revocation;
        // With a way online, the engine hands the check to its driver instead of deciding at once.
        if (revocation.kind != x509::RevocationCheckMode::Kind::none) t.revocationHTTPClient = std::make_shared<NoNetwork>();
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    return c;
}

QUICConfiguration serverConfiguration() {
    QUICConfiguration c;
    c.alpn = {"h3"};
    c.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    return c;
}

const SocketAddress kServerAddress{"127.0.0.1", 4433};
const SocketAddress kClientAddress{"127.0.0.1", 5555};

/// A client endpoint and a listen() server wired by hand: what the client's send callback and the
/// client's runOnce() produce goes to the server's runOnce() and back.
struct SocketlessPair {
    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<QUICEndpoint> client;
    std::shared_ptr<QUICEndpoint> server;
    std::vector<AddressedDatagram> toServer;
    std::vector<AddressedDatagram> toClient;
    std::size_t serverSent = 0;

    explicit SocketlessPair(QUICConfiguration clientConfig = clientConfiguration(),
                            QUICConfiguration serverConfig = serverConfiguration())
        : client(QUICEndpoint::create(io.get_executor(), std::move(clientConfig), false, clock)),
          server(QUICEndpoint::listen(io.get_executor(), kServerAddress, std::move(serverConfig), clock)) {
        client->setSendCallback([this](ByteSpan d, const SocketAddress& to) {
            EXPECT_EQ(to, kServerAddress);
            toServer.push_back({Bytes(d.begin(), d.end()), kClientAddress});
        });
        server->setSendCallback([this](ByteSpan d, const SocketAddress& to) {
            EXPECT_EQ(to, kClientAddress);
            toClient.push_back({Bytes(d.begin(), d.end()), kServerAddress});
        });
    }
    ~SocketlessPair() {
        client->stopNow();
        server->stopNow();
        io.restart();
        io.poll();
    }

    /// One step each way (the posted flushes run first); true when anything moved.
    bool step(const std::vector<AddressedDatagram>& extraForServer = {}) {
        io.restart();
        io.poll();
        std::vector<AddressedDatagram> in = extraForServer;
        for (auto& d : std::exchange(toServer, {})) in.push_back(std::move(d));
        const bool moved = !in.empty() || !toClient.empty();
        for (auto& reply : server->runOnce(in)) {
            EXPECT_EQ(reply.address, kClientAddress);
            ++serverSent;
            toClient.push_back({std::move(reply.data), kServerAddress});
        }
        for (auto& reply : client->runOnce(std::exchange(toClient, {}))) {
            EXPECT_EQ(reply.address, kServerAddress);
            toServer.push_back({std::move(reply.data), kClientAddress});
        }
        io.restart();
        io.poll();
        return moved;
    }

    std::shared_ptr<ManagedConnection> serverConnection() const {
        const auto all = server->router().allConnections();
        return all.empty() ? nullptr : all.front();
    }
};

TEST(SocketlessEndpointTest, ListenMakesAServerEndpointWithoutASocket) {
    asio::io_context io;
    auto server = QUICEndpoint::listen(io.get_executor(), kServerAddress, serverConfiguration());
    EXPECT_TRUE(server->isServer());
    EXPECT_EQ(server->localAddress(), std::optional<SocketAddress>(kServerAddress));
    EXPECT_EQ(server->socket(), nullptr);
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->connectionCount(), 0u);
    // Nothing received and no connection: nothing to do.
    EXPECT_TRUE(server->runOnce({}).empty());
}

TEST(SocketlessEndpointTest, HandshakeThroughRunOnceSkipsAFailingDatagramAndTimersAnswerOnTheirOwn) {
    SocketlessPair pair;
    auto connection = pair.client->connect(kServerAddress);
    ASSERT_EQ(pair.toServer.size(), 1u) << "the first flight leaves through the send callback";
    EXPECT_EQ(pair.toServer[0].data.size(), 1200u);

    // A short-header datagram for no connection fails; the client's Initial after it is still taken.
    const Bytes stray = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    pair.step({{stray, kClientAddress}});
    ASSERT_EQ(pair.server->connectionCount(), 1u);
    for (int i = 0; i < 50 && !(connection->isEstablished() && pair.serverConnection()->isEstablished()); ++i) {
        pair.step();
        pair.clock.advance(1ms);
    }
    ASSERT_TRUE(connection->isEstablished());
    ASSERT_TRUE(pair.serverConnection()->isEstablished());
    EXPECT_EQ(connection->negotiatedALPN(), "h3");
    // Let the last acknowledgements settle.
    for (int i = 0; i < 20 && pair.step(); ++i) pair.clock.advance(30ms);

    // One stream byte from the client: the server owes an ACK, but not at once (max_ack_delay).
    bool written = false;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        auto stream = co_await connection->openStream();
        Bytes one(1, 0x42);
        co_await stream->write(std::move(one));
        written = true;
    }, asio::detached);
    pair.io.restart();
    pair.io.poll();
    ASSERT_TRUE(written);
    ASSERT_FALSE(pair.toServer.empty());
    const std::size_t before = pair.serverSent;
    const auto direct = pair.server->runOnce(std::exchange(pair.toServer, {}));
    EXPECT_TRUE(direct.empty());
    const auto deadline = pair.server->nextTimerDeadline();
    ASSERT_TRUE(deadline.has_value());
    ASSERT_LT(*deadline, pair.clock.now() + 1s);
    EXPECT_TRUE(pair.server->runOnce({}).empty()) << "no timer is due yet";
    pair.clock.set(*deadline);
    const auto timed = pair.server->runOnce({});
    ASSERT_FALSE(timed.empty());
    for (const auto& d : timed) EXPECT_EQ(d.address, kClientAddress);
    EXPECT_EQ(pair.serverSent, before);
}

TEST(SocketlessEndpointTest, AnIdleConnectionIsShutDownAndReleasedThenRoutesNowhere) {
    SocketlessPair pair;
    auto connection = pair.client->connect(kServerAddress);
    for (int i = 0; i < 50 && !(connection->isEstablished() && pair.serverConnection()); ++i) {
        pair.step();
        pair.clock.advance(1ms);
    }
    ASSERT_TRUE(connection->isEstablished());
    for (int i = 0; i < 20 && pair.step(); ++i) pair.clock.advance(30ms);
    const ConnectionID scid = connection->sourceConnectionID();
    // Nothing arrives for longer than the idle time-out: the endpoint's timers end the connection.
    pair.clock.advance(pair.client->configuration().maxIdleTimeout + 1s);
    EXPECT_TRUE(pair.client->runOnce({}).empty());
    EXPECT_EQ(pair.client->heldConnectionCount(), 0u);
    EXPECT_EQ(pair.client->connection(scid), nullptr);
    bool failed = false;
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        try {
            auto stream = co_await connection->openStream();
            co_await stream->read();
        } catch (const std::exception&) {
            failed = true;
        }
    }, asio::detached);
    pair.io.restart();
    pair.io.poll();
    EXPECT_TRUE(failed) << "the connection was shut down";
    // A datagram for it afterwards: no connection has its ID any more.
    const Bytes handshakePacket = [&] {
        Bytes d = {0xE0, 0, 0, 0, 1, static_cast<std::uint8_t>(scid.length())};
        d.insert(d.end(), scid.bytes().begin(), scid.bytes().end());
        d.resize(60, 0);  // an empty Source Connection ID, then bytes that are never read
        return d;
    }();
    DatagramBatch replies;
    try {
        pair.client->processIncomingPacket(handshakePacket, kServerAddress, ECNCodepoint::notECT, pair.clock.now(), replies);
        FAIL() << "routed to a released connection";
    } catch (const QUICEndpointError& e) {
        EXPECT_EQ(e.kind(), QUICEndpointError::Kind::connectionNotFound);
    }
}

// A max_idle_timeout of 0 turns the idle timeout off (RFC 9000 section 10.1): with both sides at 0
// a quiet connection lives on; with one side at 0 the other side's value applies to both.
TEST(SocketlessEndpointTest, AZeroIdleTimeoutIsOffAndThePeersValueStillApplies) {
    struct Case {
        const char* name;
        std::chrono::seconds clientIdle;
        std::chrono::seconds serverIdle;
        bool expiresAfterAMinute;
    };
    const Case cases[] = {
        {"both off", 0s, 0s, false},
        {"client off, server 30 s", 0s, 30s, true},
        {"client 30 s, server off", 30s, 0s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QUICConfiguration clientConfig = clientConfiguration();
        clientConfig.maxIdleTimeout = c.clientIdle;
        QUICConfiguration serverConfig = serverConfiguration();
        serverConfig.maxIdleTimeout = c.serverIdle;
        SocketlessPair pair(std::move(clientConfig), std::move(serverConfig));
        auto connection = pair.client->connect(kServerAddress);
        for (int i = 0; i < 50 && !(connection->isEstablished() && pair.serverConnection()); ++i) {
            pair.step();
            pair.clock.advance(1ms);
        }
        ASSERT_TRUE(connection->isEstablished());
        ASSERT_TRUE(pair.serverConnection());
        for (int i = 0; i < 20 && pair.step(); ++i) pair.clock.advance(30ms);
        ASSERT_EQ(pair.client->heldConnectionCount(), 1u) << "expired during the handshake";
        ASSERT_EQ(pair.server->heldConnectionCount(), 1u) << "expired during the handshake";

        // Quiet for a minute, the timers run every few seconds.
        for (int i = 0; i < 20; ++i) {
            pair.clock.advance(3s);
            pair.step();
        }
        const std::size_t held = c.expiresAfterAMinute ? 0u : 1u;
        EXPECT_EQ(pair.client->heldConnectionCount(), held);
        EXPECT_EQ(pair.server->heldConnectionCount(), held);
        if (c.expiresAfterAMinute) continue;
        // Still a working connection: a stream opened now reaches the server.
        bool written = false;
        asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
            auto stream = co_await connection->openStream();
            co_await stream->write(Bytes(100, 7));
            co_await stream->closeWrite();
            written = true;
        }, asio::detached);
        std::shared_ptr<QUICStreamProtocol> accepted;
        asio::co_spawn(pair.io, [&, server = pair.serverConnection()]() -> asio::awaitable<void> {
            if (auto stream = co_await server->incomingStreams().next()) accepted = *stream;
        }, asio::detached);
        for (int i = 0; i < 20 && !(written && accepted); ++i) {
            pair.step();
            pair.clock.advance(5ms);
        }
        EXPECT_TRUE(written);
        EXPECT_TRUE(accepted) << "the server saw no stream";
    }
}

TEST(SocketlessEndpointTest, CloseAllClosesEveryConnectionAndThePeersSeeIt) {
    SocketlessPair pair;
    std::vector<std::shared_ptr<ManagedConnection>> clients = {pair.client->connect(kServerAddress),
                                                               pair.client->connect(kServerAddress)};
    for (int i = 0; i < 60 && !(clients[0]->isEstablished() && clients[1]->isEstablished() &&
                                pair.server->connectionCount() == 2); ++i) {
        pair.step();
        pair.clock.advance(1ms);
    }
    ASSERT_TRUE(clients[0]->isEstablished() && clients[1]->isEstablished());
    ASSERT_EQ(pair.server->connectionCount(), 2u);
    // Let the handshake's last datagrams settle (a late client Initial would open a new connection).
    for (int i = 0; i < 20 && pair.step(); ++i) pair.clock.advance(30ms);
    ASSERT_EQ(pair.server->connectionCount(), 2u);
    bool closed = false;
    asio::co_spawn(pair.io, pair.server->closeAll(), [&](std::exception_ptr e) { closed = !e; });
    // closeAll() itself removes nothing; each close leaves with the connection's next flush.
    pair.io.restart();
    while (!closed && pair.io.run_one() > 0) {
    }
    ASSERT_TRUE(closed);
    for (int i = 0; i < 10 && pair.step(); ++i) {
    }
    EXPECT_EQ(pair.server->connectionCount(), 0u);
    for (const auto& c : clients) {
        ASSERT_TRUE(c->peerCloseFrame().has_value());
        EXPECT_EQ(c->peerCloseFrame()->errorCode, 0u);
        EXPECT_FALSE(c->peerCloseFrame()->isApplicationError);
        EXPECT_EQ(c->handshakeState(), HandshakeState::closed);
    }
}

}  // namespace
}  // namespace corvalis::quic

namespace corvalis::quic {
namespace {

// The client's TLS engine asks for an OCSP check of the server's certificate (which names no
// responder): the endpoint runs it on a worker thread and hands the answer back on the loop, so
// the handshake goes on with a soft-failing mode and fails with a hard-failing one. Without the
// answer the handshake would wait for the check's time limit, which the manual clock never reaches.
TEST(SocketlessEndpointTest, RevocationChecksRunOffTheLoopAndTheirAnswerDecidesTheHandshake) {
    struct Case {
        const char* name;
        bool softFail;
        bool established;
    };
    for (const Case& c : {Case{"soft fail", true, true}, Case{"hard fail", false, false}}) {
        SCOPED_TRACE(c.name);
        SocketlessPair pair(clientConfiguration(x509::RevocationCheckMode::ocsp(true, c.softFail)));
        auto connection = pair.client->connect(kServerAddress);
        for (int i = 0; i < 60 && !connection->isEstablished() && !connection->isTerminated(); ++i) {
            pair.step();
            if (connection->pendingRevocationCheck()) {
                // The answer arrives from the worker: wait for it (bounded), the loop stays free.
                const auto end = std::chrono::steady_clock::now() + 10s;
                while (connection->pendingRevocationCheck() && std::chrono::steady_clock::now() < end) {
                    pair.io.restart();
                    pair.io.poll();
                    std::this_thread::sleep_for(1ms);
                }
                ASSERT_FALSE(connection->pendingRevocationCheck().has_value()) << "no answer came back";
            }
            pair.clock.advance(1ms);
        }
        EXPECT_EQ(connection->isEstablished(), c.established);
        if (!c.established) {
            ASSERT_TRUE(connection->localCloseError().has_value());
            // The worker's failed check comes back as "unknown", which the engine refuses.
            EXPECT_EQ(connection->localCloseError()->reason(), "Certificate revocation status unknown");
        }
    }
}

}  // namespace
}  // namespace corvalis::quic
