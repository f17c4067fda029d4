// A dial whose first flight cannot leave fails at once with the reason, not after its time
// limit; the endpoint's one-datagram send; a client whose 0-RTT fallback Version Negotiation
// started again keeps waiting for the new connection; and a server given its socket by its
// caller, stopped and serving again, delivers its new connections.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/endpoint/version_negotiation.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace udp_testing;

// One row of the refused-dial table. `error` is compared as a prefix, so a row may give only the
// fixed start of a message whose end is the system's own wording.
struct RefusedDial {
    const char* name;
    SocketAddress address;
    std::string error;  // the text the dial fails with
};

class DialRefusedTest : public ::testing::TestWithParam<RefusedDial> {};

// The dial must throw `UDPError` of its own accord. The coroutine catches that type alone, so
// another exception ends up in `run->failure` and fails the empty-string check below.
TEST_P(DialRefusedTest, FailsAtOnceWithTheSendError) {
    const RefusedDial& c = GetParam();
    asio::io_context io;
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await client->dial(c.address, 10s);
        } catch (const UDPError& e) {
            failure = e.what();
        }
    });
    // The 15 s here is longer than the dial's 10 s limit on purpose: a dial that waits its limit
    // out still ends the run, and the 3 s check below then tells what went wrong.
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 15s));
    EXPECT_EQ(run->failure, "");
    // For "Failed to send: " the first 16 characters are compared. An empty `failure`, from a dial
    // that threw nothing, gives an empty prefix and fails here.
    EXPECT_EQ(failure.substr(0, c.error.size()), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "not after the dial's time limit";
    EXPECT_EQ(client->heldConnectionCount(), 0u);
    EXPECT_FALSE(client->isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Dials, DialRefusedTest,
    ::testing::Values(
        // The limited broadcast address: the kernel refuses it on a socket not set for broadcast.
        RefusedDial{"BroadcastRefused", SocketAddress{"255.255.255.255", 4433}, "Failed to send: "},
        RefusedDial{"HostNameInsteadOfAnAddress", SocketAddress{"server.example", 4433},
                    "Invalid address: server.example:4433"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathMTUDiscoveryTest, OnlyWithDontFragment) {
    for (const bool df : {false, true}) {
        SCOPED_TRACE(df ? "don't-fragment on" : "don't-fragment off");
        asio::io_context io;
        // The server takes datagrams larger than the client's first size, so that there is something to probe.
        QUICConfiguration serverConfig = serverConfiguration();
        serverConfig.maxUDPPayloadSize = 1452;
        auto server = QUICEndpoint::create(io.get_executor(), serverConfig, true);
        server->serve("127.0.0.1", 0);
        QUICConfiguration config = clientConfiguration();
        config.socketConfiguration.enableDF = df;
        auto client = QUICEndpoint::create(io.get_executor(), config);
        // Starts as `disabled`, so the row with don't-fragment on passes only if the coroutine
        // really read another state from the connection.
        PMTUState state = PMTUState::disabled;
        auto run = spawn(io, [&]() -> asio::awaitable<void> {
            auto connection = co_await client->dial(*server->localAddress(), 5s);
            state = std::dynamic_pointer_cast<ManagedConnection>(connection)->pmtuState();
            co_await client->stop();
        });
        ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 20s));
        EXPECT_EQ(run->failure, "");
        // One check serves both rows: with `df` false the state must be `disabled`, with `df` true
        // it must be anything else.
        EXPECT_EQ(state != PMTUState::disabled, df);
        server->stopNow();
        // An `io_context` that ran out of work stays stopped, and `poll` would then return at
        // once. The restart lets the handlers that `stopNow` left behind run before the round's
        // objects go.
        io.restart();
        io.poll();
    }
}

// Takes one sender through its three situations in order: nothing to send with, a callback only,
// then a socket with the callback still set.
TEST(EndpointSendTest, OneDatagramThroughTheSocketTheCallbackOrNowhere) {
    asio::io_context io;
    auto receiver = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    receiver->serve("127.0.0.1", 0);
    auto sender = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    // Without a socket or a callback: dropped without a report.
    EXPECT_NO_THROW(sender->send(Bytes{1, 2, 3}, *receiver->localAddress()));
    std::vector<std::pair<Bytes, SocketAddress>> sent;
    // The span only views the sender's bytes, so they are copied into `sent` and the record
    // doesn't depend on how long that buffer lives.
    sender->setSendCallback([&](ByteSpan d, const SocketAddress& to) { sent.emplace_back(Bytes(d.begin(), d.end()), to); });
    sender->send(Bytes{4}, SocketAddress{"192.0.2.1", 9});
    ASSERT_EQ(sent.size(), 1u);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(sent[0].second, (SocketAddress{"192.0.2.1", 9}));
    // Through a socket: a host name is refused by name.
    sender->serve("127.0.0.1", 0);
    try {
        // The callback is still set and would have accepted this address, as it did the one above.
        // The throw therefore shows that a socket, once there, is used in its place.
        sender->send(Bytes{5}, SocketAddress{"server.example", 9});
        FAIL();
    } catch (const UDPError& e) {
        EXPECT_STREQ(e.what(), "Invalid address: server.example:9");
    }
    EXPECT_NO_THROW(sender->send(Bytes{6}, *receiver->localAddress()));
    sender->setLocalAddress(SocketAddress{"10.0.0.1", 1});
    // The address set by hand is reported even though the socket is bound to 127.0.0.1.
    EXPECT_EQ(sender->localAddress(), std::optional<SocketAddress>(SocketAddress{"10.0.0.1", 1}));
    sender->stopNow();
    receiver->stopNow();
    io.restart();
    io.poll();
}

// Plays the server by hand: no socket is opened, the client's datagrams go to a callback that
// drops them, and the one reply is passed in through `processIncomingPacket`.
TEST(ZeroRTTFallbackTest, AConnectionVersionNegotiationStartedAgainIsAwaitedThenReleased) {
    asio::io_context io;
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    client->setSendCallback([](ByteSpan, const SocketAddress&) {});
    const SocketAddress server{"127.0.0.1", 4433};
    std::string failure;
    // The cache holds no session for the server, so there is nothing to resume with and
    // `connectWith0RTT` has to fall back to an ordinary handshake.
    const auto emptyCache = std::make_shared<tls::ClientSessionCache>(8);
    const Bytes earlyData(3, 1);
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await client->connectWith0RTT(server, earlyData, emptyCache);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Runs the coroutine up to its wait for the handshake. By then the first connection is
    // registered, and the packet below can be built from its IDs.
    io.poll();
    ASSERT_EQ(client->connectionCount(), 1u);
    auto first = client->router().allConnections().front();
    const std::vector<QUICVersion> offered = {QUICVersion(0x0a0a0a0a), QUICVersion::v2()};
    // QUIC has a Version Negotiation packet echo the connection IDs of the client's packet, so
    // they are taken from the live connection; made-up ones would not match it.
    const Bytes vn = VersionNegotiator::createVersionNegotiationPacket(first->sourceConnectionID(), first->destinationConnectionID(),
                                                                       offered);
    DatagramBatch replies;
    client->processIncomingPacket(vn, server, ECNCodepoint::notECT, Instant(), replies);
    io.restart();
    io.poll();
    // Still one, not two: the successor took the place of the first connection in the router. The
    // comparison below makes sure it isn't the same one.
    ASSERT_EQ(client->connectionCount(), 1u);
    auto successor = client->router().allConnections().front();
    EXPECT_NE(successor, first);
    EXPECT_FALSE(run->done) << "the fallback waits for the connection that replaced the first";
    // The new connection ends: the wait fails and nothing stays registered.
    successor->shutdown();
    io.restart();
    io.poll();
    EXPECT_TRUE(run->done);
    EXPECT_EQ(failure, "ManagedConnectionError.connectionClosed");
    EXPECT_EQ(client->connectionCount(), 0u);
    EXPECT_EQ(client->heldConnectionCount(), 0u);
    client->stopNow();
}

TEST(ServeTest, ACallersSocketAndAStoppedServerServingAgainDeliverTheirConnections) {
    asio::io_context io;
    const QUICConfiguration configuration = serverConfiguration();
    const SocketConfiguration& s = configuration.socketConfiguration;
    // Port 0 lets the kernel choose, and the rounds below ask the server for the result through
    // `localAddress()`.
    auto socket = std::make_shared<QUICDatagramSocket>(
        io.get_executor(),
        UDPConfiguration(BindAddress::specific("127.0.0.1", 0), false, false, 65536, 65536, s.maxDatagramSize, std::nullopt, 100,
                         false),
        PlatformSocketOptions::forQUIC(PlatformSocketOptions::AddressFamily::ipv4, false, true, 2));
    auto server = QUICEndpoint::serve(io.get_executor(), socket, serverConfiguration());
    ASSERT_TRUE(server->isRunning());
    ASSERT_TRUE(server->localAddress());
    EXPECT_THROW(server->serve(socket), QUICEndpointError) << "alreadyRunning";

    // An `ASSERT` in here returns from the lambda only, so the test goes on to its next step after
    // a failed round. `accepted` stays null if the stream of connections ends without delivering
    // one.
    const auto dialAndAccept = [&](const char* round) {
        SCOPED_TRACE(round);
        std::shared_ptr<QUICConnectionProtocol> accepted;
        auto accepting = spawn(io, [&]() -> asio::awaitable<void> {
            if (auto c = co_await server->incomingConnections().next()) accepted = *c;
        });
        auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
        auto dialing = spawn(io, [&]() -> asio::awaitable<void> {
            auto connection = co_await client->dial(*server->localAddress(), 5s);
            co_await client->stop();
        });
        ASSERT_TRUE(runUntil(io, [&] { return dialing->done && accepting->done; }, 20s));
        EXPECT_EQ(dialing->failure, "");
        EXPECT_NE(accepted, nullptr);
    };
    dialAndAccept("the caller's socket");

    auto stopping = spawn(io, server->stop());
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done; }));
    EXPECT_FALSE(server->isRunning());
    // `stop` ended the stream of accepted connections, so this call has to open it anew; otherwise
    // `next()` would yield nothing and the second round would find `accepted` null.
    server->serve("127.0.0.1", 0);
    dialAndAccept("serving again after a stop");
    server->stopNow();
    io.restart();
    io.poll();
}


/// Whether this host has an IPv6 loopback address to bind.
bool hasIPv6Loopback() {
    // The error-code overloads turn a host without IPv6 into a plain false instead of an
    // exception. The probe socket closes on return.
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    asio::error_code error;
    probe.open(asio::ip::udp::v6(), error);
    if (!error) probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), error);
    return !error;
}

/// Keeps each connection `server` accepts in `accepted` and echoes its streams.
asio::awaitable<void> acceptAndEcho(std::shared_ptr<QUICEndpoint> server,
                                    std::vector<std::shared_ptr<ManagedConnection>>* accepted) {
    auto executor = co_await asio::this_coro::executor;
    // Ends when `next()` yields nothing, which happens once the server stops. `accepted` must
    // outlive this coroutine, which writes through the pointer.
    while (auto connection = co_await server->incomingConnections().next()) {
        accepted->push_back(std::dynamic_pointer_cast<ManagedConnection>(*connection));
        // Each connection gets its own coroutine, so that waiting for streams on one doesn't hold
        // up accepting the next. The closure owns its connection, and `co_spawn` keeps the closure
        // alive while the coroutine runs.
        asio::co_spawn(
            executor,
            [connection = *connection]() -> asio::awaitable<void> {
                while (auto stream = co_await connection->incomingStreams().next()) {
                    Bytes all = co_await testing::readAll(*stream);
                    co_await (*stream)->write(std::move(all));
                    // Ends the echo's direction of the stream; a client that reads to the end
                    // would wait on without it.
                    co_await (*stream)->closeWrite();
                }
            },
            asio::detached);
    }
}

// A dial fixes its socket to its server; a second server dialled on the same endpoint opens the
// socket to every peer again. The first connection keeps the port it was accepted from (its
// server still sends there) and carries data as before, over either address family.
TEST(DialSocketTest, TheFirstConnectionKeepsItsPortWhenTheEndpointDialsASecondPeer) {
    bool skippedIPv6 = false;
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        if (host == "::1" && !hasIPv6Loopback()) {
            skippedIPv6 = true;
            continue;
        }
        asio::io_context io;
        std::vector<std::shared_ptr<QUICEndpoint>> servers;
        // Sized up front because the coroutines below keep pointers to its elements, which growing
        // the vector would invalidate.
        std::vector<std::vector<std::shared_ptr<ManagedConnection>>> accepted(2);
        for (std::size_t i = 0; i < 2; ++i) {
            servers.push_back(QUICEndpoint::create(io.get_executor(), serverConfiguration(), true));
            servers[i]->serve(host, 0);
            asio::co_spawn(io, acceptAndEcho(servers[i], &accepted[i]), asio::detached);
        }
        const auto addressOf = [&](std::size_t i) { return SocketAddress{host, servers[i]->localAddress()->port}; };
        auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
        std::optional<std::uint16_t> portBefore;
        std::optional<std::uint16_t> portAfter;
        std::vector<Bytes> echoed;
        auto run = spawn(io, [&]() -> asio::awaitable<void> {
            auto first = co_await client->dial(addressOf(0), 5s);
            // Taken before the second dial and read again after it, so both port readings come
            // from the same transport, the one the first connection was given.
            UDPDatagramTransport& transport =
                client->socketFor(std::dynamic_pointer_cast<ManagedConnection>(first))->transport();
            portBefore = transport.localAddress()->port();
            echoed.push_back(co_await echoOnce(first, pattern(3000, 1)));
            // `connect` returns the connection without waiting for the handshake, hence the
            // separate wait before any data is sent.
            auto second = client->connect(addressOf(1));
            co_await second->waitForHandshake();
            echoed.push_back(co_await echoOnce(second, pattern(3000, 2)));
            // Goes back to the first connection after the second one has carried data. Each
            // payload has its own seed, so an echo delivered to the wrong exchange would not
            // compare equal.
            echoed.push_back(co_await echoOnce(first, pattern(3000, 3)));
            portAfter = transport.localAddress()->port();
            co_await client->stop();
        });
        ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 30s));
        EXPECT_EQ(run->failure, "");
        ASSERT_EQ(echoed.size(), 3u);
        EXPECT_TRUE(echoed[0] == pattern(3000, 1));
        EXPECT_TRUE(echoed[1] == pattern(3000, 2));
        EXPECT_TRUE(echoed[2] == pattern(3000, 3)) << "the first connection after the second dial";
        ASSERT_TRUE(portBefore.has_value());
        EXPECT_EQ(portAfter, portBefore);
        // Each server sends to the port the client dialled from.
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(accepted[i].size(), 1u) << i;
            // Both servers must see the same client port, which also shows that the second
            // connection shares the first one's socket.
            EXPECT_EQ(accepted[i][0]->currentRemoteAddress().port, *portBefore) << i;
        }
        // Stopping the servers ends the accept loops while `accepted`, which they write to, still
        // exists.
        auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
            for (const auto& server : servers) co_await server->stop();
        });
        runUntil(io, [&] { return stopping->done; });
    }
    // Skipping returns from the test, so it waits until after the loop; done inside, it would cut
    // off the rows still to come.
    if (skippedIPv6) GTEST_SKIP() << "no IPv6 loopback address (::1) to bind here: only the IPv4 row ran";
}

}  // namespace
}  // namespace corvalis::quic
