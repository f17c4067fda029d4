// The QUIC endpoint over real UDP on 127.0.0.1 and ::1: our client dials
// our server, streams echo, version 2, a dial that times out, stop, and
// repeated dial/close/stop cycles that must leave nothing behind, and the round of sending that
// acknowledgements alone ask for.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

using namespace udp_testing;

struct Scenario {
    const char* name;
    const char* host;
    QUICVersion version;
    std::size_t bytes;
};

class EndpointOverUDPTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(EndpointOverUDPTest, OurClientFetchesFromOurServer) {
    const Scenario& s = GetParam();
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(s.version), true);
    server->serve(s.host, 0);
    ASSERT_TRUE(server->localAddress());
    auto serving = spawn(io, echoServer(server));

    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration(s.version));
    const Bytes payload = pattern(s.bytes, 7);
    Bytes echoed;
    bool v6Socket = false;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        auto connection = co_await client->dial(*server->localAddress(), 5s);
        v6Socket = client->socket()->localAddress()->address().is_v6();
        echoed = co_await echoOnce(connection, payload);
        co_await connection->close();
        co_await client->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 90s)) << "the exchange did not finish";
    EXPECT_EQ(run->failure, "");
    EXPECT_EQ(echoed, payload);
    EXPECT_EQ(v6Socket, std::string(s.host).find(':') != std::string::npos);
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(client->heldConnectionCount(), 0u);

    auto stopping = spawn(io, server->stop());
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
    EXPECT_EQ(serving->failure, "");
    EXPECT_EQ(server->heldConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, EndpointOverUDPTest,
                         ::testing::Values(Scenario{"ipv4_v1", "127.0.0.1", QUICVersion::v1(), 8'000},
                                           Scenario{"ipv6_v1", "::1", QUICVersion::v1(), 8'000},
                                           Scenario{"ipv4_v2", "127.0.0.1", QUICVersion::v2(), 8'000},
                                           Scenario{"ipv6_v2", "::1", QUICVersion::v2(), 8'000},
                                           Scenario{"ipv4_v1_100k", "127.0.0.1", QUICVersion::v1(), 100'000}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

TEST(EndpointTest, ADialThatNobodyAnswersTimesOutAndLeavesNothing) {
    asio::io_context io;
    // A bound socket that never answers.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const SocketAddress target{"127.0.0.1", silent.local_endpoint().port()};
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::string error;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await client->dial(target, 300ms);
        } catch (const QUICEndpointError& e) {
            error = e.what();
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }));
    EXPECT_EQ(error, "handshakeTimeout");
    EXPECT_FALSE(client->isRunning());
    EXPECT_EQ(client->heldConnectionCount(), 0u);
    EXPECT_EQ(client->connectionCount(), 0u);
    EXPECT_EQ(client->timerManager().connectionCount(), 0);
}

TEST(EndpointTest, ClientOperationsOnAServerAndBadConfigurations) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    // (g++ 12 destroys a temporary argument of a co_await that throws twice: the addresses are named.)
    const SocketAddress nine{"127.0.0.1", 9};
    std::string error;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await server->dial(nine, 1s);
        } catch (const QUICEndpointError& e) {
            error = e.what();
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }));
    EXPECT_EQ(error, "serverCannotConnect");
    EXPECT_THROW(server->connect(nine), QUICEndpointError);
    EXPECT_EQ(server->socket(), nullptr);

    QUICConfiguration small = clientConfiguration();
    small.maxUDPPayloadSize = 1000;
    auto client = QUICEndpoint::create(io.get_executor(), small);
    auto bad = spawn(io, [&]() -> asio::awaitable<void> { co_await client->dial(nine, 1s); });
    ASSERT_TRUE(runUntil(io, [&] { return bad->done; }));
    EXPECT_NE(bad->failure, "");
    EXPECT_EQ(client->socket(), nullptr);  // refused before any socket exists

    QUICConfiguration none;  // no TLS provider
    auto bare = QUICEndpoint::create(io.get_executor(), none);
    auto failing = spawn(io, [&]() -> asio::awaitable<void> { co_await bare->dial(nine, 1s); });
    ASSERT_TRUE(runUntil(io, [&] { return failing->done; }));
    EXPECT_EQ(failing->failure, "tlsProviderNotConfigured");
    EXPECT_FALSE(bare->isRunning());
}

// A connection announces as max_udp_payload_size what its endpoint's socket reads whole, not the
// size it sends: a datagram of that size reaches the endpoint, a larger one is dropped.
TEST(EndpointTest, TheAnnouncedMaxUDPPayloadSizeIsWhatTheSocketTakesWhole) {
    struct Case {
        std::optional<int> receiveBufferSize;
        std::uint64_t announced;
    };
    for (const Case c : {Case{std::nullopt, 65527}, Case{65536, 65527}, Case{4000, 4000}}) {
        SCOPED_TRACE("receive buffer " + std::to_string(c.receiveBufferSize.value_or(-1)));
        asio::io_context io;
        QUICConfiguration serverConfig = serverConfiguration();
        serverConfig.socketConfiguration.receiveBufferSize = c.receiveBufferSize;
        EXPECT_EQ(serverConfig.maxUDPPayloadSize, 1200) << "what the server sends first stays as it was";
        auto server = QUICEndpoint::create(io.get_executor(), serverConfig, true);
        server->serve("127.0.0.1", 0);
        auto serving = spawn(io, echoServer(server));
        auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
        std::uint64_t seen = 0;
        auto run = spawn(io, [&]() -> asio::awaitable<void> {
            auto connection = co_await client->dial(*server->localAddress(), 5s);
            const auto& peer = std::dynamic_pointer_cast<ManagedConnection>(connection)->handler().peerTransportParameters();
            if (peer) seen = peer->maxUDPPayloadSize;
            co_await connection->close();
            co_await client->stop();
        });
        ASSERT_TRUE(runUntil(io, [&] { return run->done; }));
        ASSERT_EQ(run->failure, "");
        EXPECT_EQ(seen, c.announced);

        // The largest datagram IPv4 carries is 65507 bytes; one byte past the announced size is
        // refused where IPv4 can carry it.
        const std::size_t whole = std::min<std::size_t>(c.announced, 65507);
        const UDPTransportCounters before = server->socket()->transport().counters();
        asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server->localAddress()->port);
        raw.send_to(asio::buffer(Bytes(whole, 0x40)), to);
        ASSERT_TRUE(runUntil(io, [&] {
            return server->socket()->transport().counters().receivedDatagrams > before.receivedDatagrams;
        }, 2s)) << "a datagram of the announced size did not arrive";
        EXPECT_EQ(server->socket()->transport().counters().droppedDatagrams, before.droppedDatagrams);
        if (whole < 65507) {
            raw.send_to(asio::buffer(Bytes(whole + 1, 0x40)), to);
            ASSERT_TRUE(runUntil(io, [&] {
                return server->socket()->transport().counters().droppedDatagrams > before.droppedDatagrams;
            }, 2s)) << "a datagram past the announced size was not refused";
        }
        auto stopping = spawn(io, server->stop());
        ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
    }
}

TEST(EndpointTest, StopEndsTheAcceptedConnectionsStream) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    bool ended = false;
    auto reader = spawn(io, [&]() -> asio::awaitable<void> {
        while (co_await server->incomingConnections().next()) {
        }
        ended = true;
    });
    io.restart();
    io.poll();
    EXPECT_FALSE(ended);
    auto stopping = spawn(io, server->stop());
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && reader->done; }));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(server->isRunning());
}

// A client endpoint its owner lets go of while its receive loop waits — without stop, after
// stopNow, or with the loop's io_context destroyed afterwards — goes away with its connection.
TEST(EndpointTest, AReleasedClientEndpointGoesAwayWithItsConnection) {
    for (const char* how : {"released", "stopNow", "ioDestroyed"}) {
        SCOPED_TRACE(how);
        auto io = std::make_unique<asio::io_context>();
        auto server = QUICEndpoint::create(io->get_executor(), serverConfiguration(), true);
        server->serve("127.0.0.1", 0);
        auto serving = spawn(*io, echoServer(server));
        auto client = QUICEndpoint::create(io->get_executor(), clientConfiguration());
        std::weak_ptr<QUICEndpoint> weakClient = client;
        std::weak_ptr<QUICConnectionProtocol> weakConnection;
        auto run = spawn(*io, [&]() -> asio::awaitable<void> {
            auto connection = co_await client->dial(*server->localAddress(), 5s);
            weakConnection = connection;
        });
        ASSERT_TRUE(runUntil(*io, [&] { return run->done; }));
        ASSERT_EQ(run->failure, "");
        if (std::string(how) == "stopNow") client->stopNow();
        client.reset();
        if (std::string(how) == "ioDestroyed") {
            server->stopNow();
            server.reset();
            io.reset();
        } else {
            ASSERT_TRUE(runUntil(*io, [&] { return weakClient.expired() && weakConnection.expired(); }, 5s));
            auto stopping = spawn(*io, server->stop());
            ASSERT_TRUE(runUntil(*io, [&] { return stopping->done && serving->done; }));
        }
        EXPECT_TRUE(weakClient.expired());
        EXPECT_TRUE(weakConnection.expired());
    }
}

TEST(EndpointTest, RepeatedDialCloseStopCyclesLeaveNothingBehind) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    auto serving = spawn(io, echoServer(server));
    constexpr int cycles = 200;
    int completed = 0;
    std::weak_ptr<QUICEndpoint> lastClient;
    std::weak_ptr<QUICConnectionProtocol> lastConnection;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < cycles; ++i) {
            auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
            auto connection = co_await client->dial(*server->localAddress(), 5s);
            co_await connection->close();
            co_await client->stop();
            lastClient = client;
            lastConnection = connection;
            ++completed;
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 120s));
    EXPECT_EQ(run->failure, "");
    EXPECT_EQ(completed, cycles);
    // Everything a client made is gone once the loop has run the last callbacks.
    ASSERT_TRUE(runUntil(io, [&] { return lastClient.expired() && lastConnection.expired(); }, 5s));
    // The server releases what the clients closed.
    ASSERT_TRUE(runUntil(io, [&] { return server->heldConnectionCount() == 0; }, 10s))
        << server->heldConnectionCount() << " server connections held";
    auto stopping = spawn(io, server->stop());
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
}


// Runs one 1 MB echo between a client and a server, a handler per turn of the loop, and counts
// the turns in which `side` (server or client) read at least `minimumRead` datagrams and sent.
int turnsThatReadAndSent(bool side, std::uint64_t minimumRead) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    const Bytes payload = pattern(1'000'000, 5);
    Bytes echoed;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        auto connection = co_await client->dial(*server->localAddress(), 5s);
        echoed = co_await echoOnce(connection, payload);
        co_await connection->close();
        co_await client->stop();
    });
    QUICEndpoint& watched = side ? *server : *client;
    int readAndSent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int turn = 0; turn < 1'000'000 && !run->done && std::chrono::steady_clock::now() < deadline; ++turn) {
        if (watched.socket() == nullptr) {
            io.restart();
            io.run_one_for(100ms);
            continue;
        }
        const UDPTransportCounters before = watched.socket()->transport().counters();
        io.restart();
        if (io.run_one_for(100ms) == 0 || watched.socket() == nullptr) continue;
        const UDPTransportCounters& after = watched.socket()->transport().counters();
        if (after.receivedDatagrams >= before.receivedDatagrams + minimumRead &&
            after.sentDatagrams > before.sentDatagrams) {
            ++readAndSent;
        }
    }
    EXPECT_TRUE(run->done) << "the exchange did not finish";
    EXPECT_EQ(run->failure, "");
    EXPECT_EQ(echoed, payload);
    auto stopping = spawn(io, server->stop());
    EXPECT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
    EXPECT_EQ(serving->failure, "");
    return readAndSent;
}

// A server sending a long answer reads mostly acknowledgements: the round of sending they open
// the window for goes out in the turn of the loop that read them, not some turns later.
TEST(EndpointTest, ARoundOnlyAcknowledgementsAskedForLeavesInTheTurnThatReadThem) {
    EXPECT_GE(turnsThatReadAndSent(true, 1), 5);
}

// A client reading a long answer gets it in full rounds of data: the acknowledgement each one
// makes due leaves in the turn that read it, before the socket's next round is read, so the
// sender's window is not left waiting while the client reads on.
TEST(EndpointTest, ABulkReceiversAcknowledgementLeavesInTheTurnThatReadItsRound) {
    EXPECT_GE(turnsThatReadAndSent(false, QUICEndpoint::bulkRound), 3);
}

}  // namespace
}  // namespace corvalis::quic
