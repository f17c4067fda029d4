// Connection IDs beyond the handshake's over real UDP on loopback: the IDs
// each side issues route to their connection at the endpoint until the peer
// retires them, and a stateless reset for an ID that is not the handshake's
// carries the token derived from the server's reset key (RFC 9000 sections
// 5.1, 10.3).
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/connection/stateless_reset.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using namespace udp_testing;

std::set<ConnectionID> idsOf(const std::map<std::uint64_t, ConnectionID>& issued) {
    std::set<ConnectionID> out;
    for (const auto& [seq, id] : issued) out.insert(id);
    return out;
}

// The client moves to the server's spare ID; the server's router delivers the packets sent to it,
// drops the retired handshake ID once the RETIRE_CONNECTION_ID arrives, and routes the ID issued
// in its place. Closing releases every ID.
TEST(ConnectionIDsOverUDP, IssuedIDsRouteUntilRetired) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    ASSERT_TRUE(server->localAddress());
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto dialing = spawn(io, [&]() -> asio::awaitable<void> {
        connection = co_await client->dial(*server->localAddress(), 5s);
        if (co_await echoOnce(connection, pattern(3000, 1)) != pattern(3000, 1)) throw std::runtime_error("echo differs");
    });
    ASSERT_TRUE(runUntil(io, [&] { return dialing->done; }, 20s));
    ASSERT_EQ(dialing->failure, "");
    auto& ours = dynamic_cast<ManagedConnection&>(*connection);
    const ConnectionID serverHandshakeID = ours.destinationConnectionID();
    auto theirs = server->connection(serverHandshakeID);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(runUntil(io, [&] { return ours.sparePeerConnectionIDCount() == 1 && theirs->sparePeerConnectionIDCount() == 1; }));
    // Every ID each side issued routes to its connection at its endpoint.
    for (const auto& id : idsOf(theirs->issuedConnectionIDs())) EXPECT_EQ(server->connection(id), theirs);
    for (const auto& id : idsOf(ours.issuedConnectionIDs())) EXPECT_EQ(client->connection(id), client->connection(ours.sourceConnectionID()));
    EXPECT_EQ(client->router().registeredConnectionIDs(ours).size(), 2u);

    ASSERT_TRUE(ours.useNextPeerConnectionID());
    const ConnectionID moved = ours.destinationConnectionID();
    EXPECT_NE(moved, serverHandshakeID);
    auto again = spawn(io, [&]() -> asio::awaitable<void> {
        if (co_await echoOnce(connection, pattern(200 * 1024, 2)) != pattern(200 * 1024, 2))
            throw std::runtime_error("echo differs");
    });
    ASSERT_TRUE(runUntil(io, [&] { return again->done; }, 20s));
    EXPECT_EQ(again->failure, "");
    ASSERT_TRUE(runUntil(io, [&] { return !server->connection(serverHandshakeID) && theirs->issuedConnectionIDs().size() == 2; }))
        << "the retired handshake ID still routes";
    EXPECT_EQ(server->connection(moved), theirs);
    EXPECT_EQ(server->router().registeredConnectionIDs(*theirs).count(serverHandshakeID), 0u);
    for (const auto& id : idsOf(theirs->issuedConnectionIDs())) EXPECT_EQ(server->connection(id), theirs);

    auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
        co_await connection->close();
        co_await client->stop();
        co_await server->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
    EXPECT_EQ(server->router().connectionIDCount(), 0u);
    EXPECT_EQ(client->router().connectionIDCount(), 0u);
}

// The server endpoint loses the connection after the client moved to an ID that is not the
// handshake's; a new endpoint on the same port with the same reset key answers the client's next
// packet with a stateless reset whose token it derives from that ID, and the client, which holds
// the token from the NEW_CONNECTION_ID frame, ends the connection at once.
TEST(ConnectionIDsOverUDP, ResetForANonHandshakeIDEndsTheClientConnection) {
    asio::io_context io;
    QUICConfiguration serverConfig = serverConfiguration();
    const Bytes key(32, 0x3d);
    serverConfig.statelessResetKey = key;
    auto first = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    first->serve("127.0.0.1", 0);
    ASSERT_TRUE(first->localAddress());
    const SocketAddress address = *first->localAddress();
    auto serving = spawn(io, echoServer(first));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto dialing = spawn(io, [&]() -> asio::awaitable<void> {
        connection = co_await client->dial(address, 5s);
        if (co_await echoOnce(connection, pattern(1000, 3)) != pattern(1000, 3)) throw std::runtime_error("echo differs");
    });
    ASSERT_TRUE(runUntil(io, [&] { return dialing->done; }, 20s));
    ASSERT_EQ(dialing->failure, "");
    auto& managed = dynamic_cast<ManagedConnection&>(*connection);
    ASSERT_TRUE(runUntil(io, [&] { return managed.sparePeerConnectionIDCount() == 1; }));
    const ConnectionID handshakeID = managed.destinationConnectionID();
    // The handshake ID's token (the server's stateless_reset_token) comes from the same key.
    const auto& announced = managed.handler().peerTransportParameters()->statelessResetToken;
    ASSERT_TRUE(announced.has_value());
    const StatelessResetToken handshakeToken = StatelessResetToken::generate(key, handshakeID);
    EXPECT_EQ(*announced, Bytes(handshakeToken.data.begin(), handshakeToken.data.end()));
    ASSERT_TRUE(managed.useNextPeerConnectionID());
    const ConnectionID moved = managed.destinationConnectionID();
    ASSERT_NE(moved, handshakeID);
    // The token the client holds for the new ID is the one the key gives.
    const auto held = managed.handler().statelessResetManager().receivedTokens();
    EXPECT_EQ(held.count(StatelessResetToken::generate(key, moved)), 1u);
    auto moving = spawn(io, [&]() -> asio::awaitable<void> {
        if (co_await echoOnce(connection, pattern(1000, 4)) != pattern(1000, 4)) throw std::runtime_error("echo differs");
    });
    ASSERT_TRUE(runUntil(io, [&] { return moving->done; }, 20s));
    ASSERT_EQ(moving->failure, "");
    // The handshake ID's token is gone with the ID: only a reset for an ID in use counts.
    EXPECT_EQ(managed.handler().statelessResetManager().receivedTokens().count(StatelessResetToken::generate(key, handshakeID)),
              0u);

    first->stopNow();
    ASSERT_TRUE(runUntil(io, [&] { return serving->done; }));
    auto second = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    second->serve("127.0.0.1", address.port);
    std::string readFailure;
    auto reading = spawn(io, [&]() -> asio::awaitable<void> {
        auto stream = co_await connection->openStream();
        co_await stream->write(Bytes(100, 0x68));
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
    EXPECT_TRUE(managed.isTerminated());
    EXPECT_EQ(managed.handshakeState(), HandshakeState::closed);
    EXPECT_EQ(client->heldConnectionCount(), 0u);
    connection.reset();
    client->stopNow();
    second->stopNow();
}

}  // namespace
}  // namespace corvalis::quic
