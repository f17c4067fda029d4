// Path behaviour of our client and our server over real UDP on loopback:
// ECN marks and their validation (RFC 9000 section 13.4), stateless resets
// for datagrams that belong to no connection (section 10.3), a client whose
// address changes (section 9).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corvalis/common/crypto/hmac.h"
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

/// Our server echoing and our client sending `bytes` once on `host`; the two connections stay
/// open for the checks of `inspect`.
void exchangeOverLoopback(const char* host, std::size_t bytes, const QUICConfiguration& clientConfig,
                          const QUICConfiguration& serverConfig,
                          const std::function<void(QUICEndpoint&, ManagedConnection&, QUICEndpoint&)>& inspect) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    server->serve(host, 0);
    ASSERT_TRUE(server->localAddress());
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfig);
    const Bytes payload = pattern(bytes, 9);
    Bytes echoed;
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        connection = co_await client->dial(*server->localAddress(), 5s);
        echoed = co_await echoOnce(connection, payload);
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 60s)) << "the exchange did not finish";
    EXPECT_EQ(run->failure, "");
    EXPECT_EQ(echoed, payload);
    if (connection) inspect(*client, dynamic_cast<ManagedConnection&>(*connection), *server);
    auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
        if (connection) co_await connection->close();
        co_await client->stop();
        co_await server->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
}

// Both sockets mark ECT(0) and read the marks: each side's ACK frames report what it received, and
// each side's validation ends "capable".
TEST(PathOverUDPTest, ECNMarksAreCountedAndValidatedBothWays) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        exchangeOverLoopback(host, 100'000, clientConfiguration(), serverConfiguration(),
                             [](QUICEndpoint& client, ManagedConnection& connection, QUICEndpoint&) {
                                 EXPECT_TRUE(client.isMarkingECN());
                                 EXPECT_EQ(connection.ecnValidationState(), ECNValidationState::capable);
                                 const auto received =
                                     connection.handler().ecnManager().countsForACK(EncryptionLevel::application);
                                 ASSERT_TRUE(received.has_value());
                                 EXPECT_GT(received->ect0Count, 0u);
                                 EXPECT_EQ(received->ceCount, 0u);
                                 EXPECT_GT(connection.handler().ecnManager().peerCounts(EncryptionLevel::application).ect0Count, 0u);
                             });
    }
}

// With ECN off in the socket configuration nothing is marked, counted or validated.
TEST(PathOverUDPTest, ECNOffInTheSocketConfiguration) {
    QUICConfiguration clientConfig = clientConfiguration();
    clientConfig.socketConfiguration.enableECN = false;
    QUICConfiguration serverConfig = serverConfiguration();
    serverConfig.socketConfiguration.enableECN = false;
    exchangeOverLoopback("127.0.0.1", 20'000, clientConfig, serverConfig,
                         [](QUICEndpoint& client, ManagedConnection& connection, QUICEndpoint&) {
                             EXPECT_FALSE(client.isMarkingECN());
                             EXPECT_FALSE(connection.isECNEnabled());
                             EXPECT_EQ(connection.ecnValidationState(), ECNValidationState::unknown);
                             EXPECT_FALSE(connection.handler().ecnManager().countsForACK(EncryptionLevel::application));
                         });
}

struct ResetCase {
    const char* name;
    bool server;
    std::size_t size;
    bool longHeader;
    /// The size of the reset sent back; 0 for none.
    std::size_t replySize;
};

class StatelessResetForUnknownConnection : public ::testing::TestWithParam<ResetCase> {};

// A datagram whose connection ID routes nowhere: a short header of 22 bytes or more is answered
// with a stateless reset one byte shorter (at most 1200 bytes), whose first two bits are 01 and
// whose last 16 bytes are the token of that connection ID under the endpoint's key; anything
// smaller, and long headers, get nothing.
TEST_P(StatelessResetForUnknownConnection, SizesAndToken) {
    const ResetCase& c = GetParam();
    asio::io_context io;
    QUICConfiguration configuration = c.server ? serverConfiguration() : clientConfiguration();
    const Bytes key(32, 0x5c);
    configuration.statelessResetKey = key;
    auto endpoint = QUICEndpoint::create(io.get_executor(), configuration, c.server);
    Bytes datagram = pattern(c.size, 4);
    if (c.longHeader) {
        datagram[0] = 0xE0;  // a Handshake packet
        datagram[1] = 0, datagram[2] = 0, datagram[3] = 0, datagram[4] = 1;
        datagram[5] = 8;
    } else {
        datagram[0] = 0x40 | (datagram[0] & 0x3F);
    }
    const ConnectionID dcid(ByteSpan(datagram).subspan(c.longHeader ? 6 : 1, 8));
    DatagramBatch replies;
    bool notFound = false;
    try {
        endpoint->processIncomingPacket(datagram, SocketAddress{"127.0.0.1", 4433}, ECNCodepoint::notECT, Instant{}, replies);
    } catch (const QUICEndpointError& e) {
        EXPECT_EQ(e.kind(), QUICEndpointError::Kind::connectionNotFound);
        notFound = true;
    }
    // A datagram that was answered is handled; one that was not is reported as belonging to nobody.
    EXPECT_EQ(notFound, c.replySize == 0);
    if (c.replySize == 0) {
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(endpoint->statelessResetsSent(), 0u);
        return;
    }
    ASSERT_EQ(replies.size(), 1u);
    const Bytes& reset = replies[0];
    EXPECT_EQ(reset.size(), c.replySize);
    EXPECT_LT(reset.size(), datagram.size());
    EXPECT_EQ(reset[0] & 0xC0, 0x40);
    const Bytes mac = crypto::hmac(crypto::DigestAlgorithm::sha256, key, dcid.bytes());
    EXPECT_EQ(Bytes(reset.end() - 16, reset.end()), Bytes(mac.begin(), mac.begin() + 16));
    EXPECT_EQ(endpoint->statelessResetsSent(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StatelessResetForUnknownConnection,
    ::testing::Values(ResetCase{"TwentyOneBytes", true, 21, false, 0}, ResetCase{"TwentyTwoBytes", true, 22, false, 21},
                      ResetCase{"FortyThreeBytes", true, 43, false, 42}, ResetCase{"Datagram1200", true, 1200, false, 1199},
                      ResetCase{"Datagram1500", true, 1500, false, 1200},
                      ResetCase{"ClientEndpointToo", false, 100, false, 99},
                      ResetCase{"LongHeaderGetsNothing", true, 1200, true, 0}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// The server endpoint loses its connection (it goes away without a word) and a new one takes its
// port with the same reset key: the client's next packet is answered with a stateless reset, and
// the client ends the connection at once, failing its waiting read.
TEST(PathOverUDPTest, AServerThatLostTheConnectionResetsItAndTheClientClosesAtOnce) {
    asio::io_context io;
    QUICConfiguration serverConfig = serverConfiguration();
    serverConfig.statelessResetKey = Bytes(32, 0xa7);
    auto first = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    first->serve("127.0.0.1", 0);
    ASSERT_TRUE(first->localAddress());
    const SocketAddress address = *first->localAddress();
    auto serving = spawn(io, echoServer(first));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto dialing = spawn(io, [&]() -> asio::awaitable<void> {
        connection = co_await client->dial(address, 5s);
        const Bytes echoed = co_await echoOnce(connection, pattern(1000, 1));
        if (echoed != pattern(1000, 1)) throw std::runtime_error("echo differs");
    });
    ASSERT_TRUE(runUntil(io, [&] { return dialing->done; }, 20s));
    ASSERT_EQ(dialing->failure, "");

    first->stopNow();
    ASSERT_TRUE(runUntil(io, [&] { return serving->done; }));
    auto second = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    second->serve("127.0.0.1", address.port);
    std::string readFailure;
    auto reading = spawn(io, [&]() -> asio::awaitable<void> {
        auto stream = co_await connection->openStream();
        Bytes hello(100, 0x68);
        co_await stream->write(std::move(hello));
        try {
            (void)co_await stream->read();
        } catch (const ManagedConnectionError& e) {
            readFailure = e.what();
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return reading->done; }, 20s)) << "the client did not notice the reset";
    EXPECT_EQ(reading->failure, "");
    EXPECT_EQ(readFailure, ManagedConnectionError::connectionClosed().what());
    EXPECT_GE(second->statelessResetsSent(), 1u);
    auto& managed = dynamic_cast<ManagedConnection&>(*connection);
    EXPECT_TRUE(managed.isTerminated());
    EXPECT_EQ(managed.handshakeState(), HandshakeState::closed);
    EXPECT_EQ(client->heldConnectionCount(), 0u) << "the reset connection is released at once";
    connection.reset();
    client->stopNow();
    second->stopNow();
}

// A connection closed with CONNECTION_CLOSE leaves its connection IDs with the endpoint for its
// closing (the side that closed) or draining (the side that was told) period: a late packet of it
// is dropped without a word, where before each one drew a stateless reset, and two endpoints that
// had both let go answered each other's resets, one byte shorter each time, until the client
// stopped. Once the period is over, such a packet is answered with a stateless reset again.
TEST(PathOverUDPTest, LatePacketsOfAClosedConnectionAreDroppedQuietlyUntilItsClosingPeriodEnds) {
    asio::io_context io;
    QUICConfiguration serverConfig = serverConfiguration();
    serverConfig.statelessResetKey = Bytes(32, 0x3d);
    QUICConfiguration clientConfig = clientConfiguration();
    clientConfig.statelessResetKey = Bytes(32, 0x4e);
    auto server = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    server->serve("127.0.0.1", 0);
    ASSERT_TRUE(server->localAddress());
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfig);
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        connection = co_await client->dial(*server->localAddress(), 5s);
        (void)co_await echoOnce(connection, pattern(2000, 3));
        co_await connection->close();
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done && server->heldConnectionCount() == 0 && client->heldConnectionCount() == 0; }, 20s));
    ASSERT_EQ(run->failure, "");
    auto& managed = dynamic_cast<ManagedConnection&>(*connection);
    const ConnectionID clientID = managed.sourceConnectionID();
    const ConnectionID serverID = managed.destinationConnectionID();

    struct Side {
        const char* name;
        QUICEndpoint& endpoint;
        ConnectionID id;
    };
    for (const Side& side : {Side{"closing client", *client, clientID}, Side{"draining server", *server, serverID}}) {
        SCOPED_TRACE(side.name);
        Bytes late = pattern(300, 6);
        late[0] = 0x40 | (late[0] & 0x3F);
        std::copy(side.id.bytes().begin(), side.id.bytes().end(), late.begin() + 1);
        const Instant now = SystemClock::instance().now();
        DatagramBatch replies;
        EXPECT_NO_THROW(side.endpoint.processIncomingPacket(late, SocketAddress{"127.0.0.1", 4433}, ECNCodepoint::notECT, now, replies));
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(side.endpoint.statelessResetsSent(), 0u);
        // Three probe timeouts are well under a minute.
        side.endpoint.processIncomingPacket(late, SocketAddress{"127.0.0.1", 4433}, ECNCodepoint::notECT, now + 60s, replies);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].size(), late.size() - 1);
        EXPECT_EQ(side.endpoint.statelessResetsSent(), 1u);
    }
    connection.reset();
    client->stopNow();
    server->stopNow();
    ASSERT_TRUE(runUntil(io, [&] { return serving->done; }));
}

// Our client opens with a version nobody speaks; our server answers with Version Negotiation
// (RFC 9000 section 6) and the client starts over with version 1.
TEST(PathOverUDPTest, OurClientFromAnUnknownVersionToOurServer) {
    exchangeOverLoopback("127.0.0.1", 20'000, clientConfiguration(QUICVersion(0x1a2a3a4a)), serverConfiguration(),
                         [](QUICEndpoint&, ManagedConnection& connection, QUICEndpoint& server) {
                             EXPECT_EQ(connection.handler().version(), QUICVersion::v1());
                             EXPECT_EQ(server.connectionCount(), 1u);
                         });
}

/// A UDP relay on 127.0.0.1 between one client and a server that, once told to, sends on to the
/// server from a new socket (a new source port), as a NAT that rebinds does.
class RebindingRelay {
public:
    explicit RebindingRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
        front_ = socketOnLoopback();
        back_ = socketOnLoopback();
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RebindingRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
        for (int fd : oldBacks_) ::close(fd);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    void rebind() { rebindRequested_ = true; }
    [[nodiscard]] bool rebound() const { return rebound_; }

private:
    static int socketOnLoopback() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }
    void run() {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(serverPort_);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in client{};
        bool haveClient = false;
        Bytes buffer(65536);
        while (!stop_) {
            if (rebindRequested_.exchange(false)) {
                // The old socket stays open but unused: what the server still sends there is lost.
                oldBacks_.push_back(back_);
                back_ = socketOnLoopback();
                rebound_ = true;
            }
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 64; ++i) {
                socklen_t length = sizeof client;
                const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
                if (n < 0) break;
                haveClient = true;
                ::sendto(back_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            }
            for (int i = 0; i < 64 && haveClient; ++i) {
                const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
                if (n < 0) break;
                ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }

    std::uint16_t serverPort_;
    int front_ = -1;
    int back_ = -1;
    std::vector<int> oldBacks_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> rebindRequested_{false};
    std::atomic<bool> rebound_{false};
    std::thread thread_;
};

// Our client reaches our server through a relay that, mid-transfer, moves to a new source port:
// the server sees the client at a new address, validates it with PATH_CHALLENGE / PATH_RESPONSE
// (padded to 1200 bytes) and sends the rest of the echo there, byte for byte.
TEST(PathOverUDPTest, OurServerFollowsAClientWhoseAddressChanges) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    ASSERT_TRUE(server->localAddress());
    std::shared_ptr<ManagedConnection> accepted;
    auto serving = spawn(io, [&]() -> asio::awaitable<void> {
        auto connection = co_await server->incomingConnections().next();
        if (!connection) co_return;
        accepted = std::dynamic_pointer_cast<ManagedConnection>(*connection);
        while (auto stream = co_await accepted->incomingStreams().next()) {
            for (;;) {
                Bytes chunk = co_await (*stream)->read();
                if (chunk.empty()) break;
                co_await (*stream)->write(std::move(chunk));
            }
            co_await (*stream)->closeWrite();
        }
    });
    RebindingRelay relay(server->localAddress()->port);
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    const Bytes payload = pattern(400'000, 11);
    Bytes echoed;
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        const SocketAddress viaRelay{"127.0.0.1", relay.port()};
        connection = co_await client->dial(viaRelay, 5s);
        auto stream = co_await connection->openStream();
        for (std::size_t at = 0; at < payload.size(); at += 10'000) {
            Bytes part(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.begin() + static_cast<std::ptrdiff_t>(at + 10'000));
            co_await stream->write(std::move(part));
            if (at == 100'000) {
                // Moves once the server has echoed part of it (its handshake is confirmed by then).
                while (echoed.size() < 50'000) {
                    Bytes chunk = co_await stream->read();
                    if (chunk.empty()) break;
                    echoed.insert(echoed.end(), chunk.begin(), chunk.end());
                }
                relay.rebind();
            }
        }
        co_await stream->closeWrite();
        for (;;) {
            Bytes chunk = co_await stream->read();
            if (chunk.empty()) break;
            echoed.insert(echoed.end(), chunk.begin(), chunk.end());
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 60s)) << "the exchange did not finish";
    EXPECT_EQ(run->failure, "");
    EXPECT_TRUE(relay.rebound());
    EXPECT_TRUE(echoed == payload) << echoed.size();
    ASSERT_TRUE(accepted);
    EXPECT_NE(accepted->currentRemoteAddress(), accepted->remoteAddress());
    EXPECT_TRUE(accepted->isPathValidated());
    auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
        co_await connection->close();
        co_await client->stop();
        co_await server->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
}

}  // namespace
}  // namespace corvalis::quic
