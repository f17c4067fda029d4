// Our client moving to a new UDP socket mid-transfer against our server over
// loopback (RFC 9000 section 9.2): the transfer stays byte-exact, the server
// follows to the new port, and the old socket is stopped once quiet.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using namespace udp_testing;

struct Download {
    Bytes received;
    bool finished = false;
};

/// Sends `payload` on a new stream and reads the echo chunk by chunk into `download`.
asio::awaitable<void> echoInChunks(std::shared_ptr<QUICConnectionProtocol> connection, Bytes payload,
                                   std::shared_ptr<Download> download) {
    auto stream = co_await connection->openStream();
    co_await stream->write(payload);
    co_await stream->closeWrite();
    for (;;) {
        Bytes chunk = co_await stream->read();
        if (chunk.empty()) break;
        download->received.insert(download->received.end(), chunk.begin(), chunk.end());
    }
    download->finished = true;
}

TEST(MigrationOverUDPTest, ClientMovesToANewSocketMidTransfer) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    ASSERT_TRUE(server->localAddress());
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto dialing = spawn(io, [&]() -> asio::awaitable<void> { connection = co_await client->dial(*server->localAddress(), 5s); });
    ASSERT_TRUE(runUntil(io, [&] { return dialing->done; })) << "no handshake";
    ASSERT_EQ(dialing->failure, "");
    auto& managed = dynamic_cast<ManagedConnection&>(*connection);
    // The server's spare connection IDs arrive once the handshake is confirmed.
    ASSERT_TRUE(runUntil(io, [&] {
        return managed.handler().isHandshakeConfirmed() && managed.handler().availablePeerCIDs().size() > 0;
    })) << "no spare connection ID from the server";

    // Held weakly: the endpoint frees the old socket once it has stopped it.
    const std::weak_ptr<QUICDatagramSocket> oldSocket = client->socketFor(std::dynamic_pointer_cast<ManagedConnection>(connection));
    ASSERT_FALSE(oldSocket.expired());
    const std::uint16_t oldPort = oldSocket.lock()->localAddress()->port();
    const ConnectionID oldDCID = managed.destinationConnectionID();
    const Bytes payload = pattern(1024 * 1024, 21);
    auto download = std::make_shared<Download>();
    auto transfer = spawn(io, echoInChunks(connection, payload, download));
    std::shared_ptr<Task> moving;
    ASSERT_TRUE(runUntil(io, [&] {
        if (!moving && download->received.size() >= 128 * 1024) {
            moving = spawn(io, [&]() -> asio::awaitable<void> { co_await client->migrate(connection); });
        }
        return transfer->done && (!moving || moving->done);
    }, 60s)) << "the transfer did not finish";
    ASSERT_TRUE(moving) << "the echo came back before the move";
    EXPECT_EQ(moving->failure, "");
    EXPECT_EQ(transfer->failure, "");
    EXPECT_TRUE(download->received == payload) << download->received.size() << " bytes";

    // The connection now sends from the new socket with a new connection ID.
    ASSERT_NE(client->socket(), nullptr);
    ASSERT_TRUE(client->socket()->localAddress());
    const std::uint16_t newPort = client->socket()->localAddress()->port();
    EXPECT_NE(newPort, oldPort);
    ASSERT_TRUE(managed.localAddress());
    EXPECT_EQ(managed.localAddress()->port, newPort);
    EXPECT_NE(managed.destinationConnectionID(), oldDCID);
    EXPECT_EQ(managed.migrationState(), MigrationState::succeeded);
    auto held = server->router().allConnections();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]->currentRemoteAddress().port, newPort);
    EXPECT_TRUE(runUntil(io, [&] { return held[0]->isPathValidated(); }));
    // Nothing arrives on the old socket any more: it is stopped.
    EXPECT_TRUE(runUntil(io, [&] {
        const auto old = oldSocket.lock();
        return !old || !old->localAddress().has_value();
    })) << "the old socket stayed open";

    // The moved connection carries another exchange.
    Bytes echoed;
    const Bytes again = pattern(20'000, 22);
    auto second = spawn(io, [&]() -> asio::awaitable<void> { echoed = co_await echoOnce(connection, again); });
    ASSERT_TRUE(runUntil(io, [&] { return second->done; }, 20s));
    EXPECT_EQ(second->failure, "");
    EXPECT_EQ(echoed, again);

    auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
        co_await connection->close();
        co_await client->stop();
        co_await server->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
}

}  // namespace
}  // namespace corvalis::quic
