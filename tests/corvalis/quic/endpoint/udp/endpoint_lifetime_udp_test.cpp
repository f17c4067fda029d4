// What an endpoint leaves behind over its life on real UDP: the last flush of an endpoint that
// goes away while its socket cannot take more, the sockets it stops when it serves again or a
// connection moves, and the receive buffers of a stopped socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using namespace udp_testing;

/// A loopback TCP connection whose receiving end never reads, its sending end filled until the
/// kernel refuses more: every further send on that end would block.
struct FullStreamSocket {
    int listener = -1;
    int sender = -1;
    int receiver = -1;

    FullStreamSocket() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        sender = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        (void)::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (::connect(sender, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
        receiver = ::accept(listener, nullptr, nullptr);
        (void)::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        (void)::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
        const Bytes chunk(4096, 0x5A);
        for (int i = 0; i < 100'000; ++i) {
            if (::send(sender, chunk.data(), chunk.size(), MSG_DONTWAIT) < 0) break;
        }
    }
    ~FullStreamSocket() {
        for (int fd : {listener, sender, receiver})
            if (fd >= 0) ::close(fd);
    }
    [[nodiscard]] bool wouldBlock() const {
        const std::uint8_t byte = 0;
        return sender >= 0 && ::send(sender, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

TEST(EndpointLifetimeTest, TheLastFlushSendsWhatTheSocketTakesAndDropsTheRest) {
    struct Case {
        const char* name;
        bool fullSocket;
    };
    for (const Case& c : {Case{"the socket takes it all", false}, Case{"the socket would block", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
        server->serve("127.0.0.1", 0);
        auto serving = spawn(io, echoServer(server));
        auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
        std::shared_ptr<QUICConnectionProtocol> connection;
        auto dialing = spawn(io, [&]() -> asio::awaitable<void> { connection = co_await client->dial(*server->localAddress(), 5s); });
        ASSERT_TRUE(runUntil(io, [&] { return dialing->done; })) << "no handshake";
        ASSERT_EQ(dialing->failure, "");
        // Let the handshake's last datagrams settle.
        for (int i = 0; i < 10; ++i) io.run_one_for(10ms);

        FullStreamSocket full;
        if (c.fullSocket) {
            ASSERT_TRUE(full.wouldBlock()) << "the stream socket did not fill";
            // From here on every send of the client's socket meets a full buffer.
            ASSERT_GE(::dup2(full.sender, client->socket()->transport().nativeHandle()), 0);
        }
        const std::uint64_t receivedBefore = server->socket()->transport().counters().receivedDatagrams;
        // A write whose datagrams wait for the round of sending when the owner lets the endpoint go.
        bool written = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto stream = co_await connection->openStream();
            co_await stream->write(pattern(64 * 1024, 3));
            written = true;
        }, asio::detached);
        for (int i = 0; i < 100 && !written; ++i) io.poll_one();
        ASSERT_TRUE(written);
        std::weak_ptr<QUICEndpoint> watched = client;
        ASSERT_EQ(watched.use_count(), 1) << "a send already waits for the socket";
        client.reset();  // the destructor's flush; it must neither throw nor wait
        EXPECT_TRUE(watched.expired());

        if (!c.fullSocket) {
            EXPECT_TRUE(runUntil(io, [&] {
                return server->socket()->transport().counters().receivedDatagrams > receivedBefore;
            })) << "the last flush sent nothing";
        } else {
            EXPECT_TRUE(full.wouldBlock()) << "the stream socket drained";
        }
        connection.reset();
        auto stopping = spawn(io, [&]() -> asio::awaitable<void> { co_await server->stop(); });
        ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
    }
}

TEST(EndpointLifetimeTest, AServerThatServesAgainKeepsNoStoppedSocket) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    for (int round = 0; round < 20; ++round) {
        server->serve("127.0.0.1", 0);
        ASSERT_TRUE(server->isRunning());
        server->stopNow();
        EXPECT_LE(server->retiredSocketCount(), 1u) << "round " << round;
    }
    io.restart();
    io.poll();
    EXPECT_EQ(server->retiredSocketCount(), 0u);

    // A socket its caller made and still holds: once the endpoint stops it, it holds no receive
    // buffers any more.
    auto socket = std::make_shared<QUICDatagramSocket>(
        io.get_executor(),
        UDPConfiguration(BindAddress::specific("127.0.0.1", 0), false, false, 65536, 65536, 65507, std::nullopt, 100, false),
        std::nullopt);
    auto again = QUICEndpoint::serve(io.get_executor(), socket, serverConfiguration());
    EXPECT_TRUE(socket->transport().holdsReceiveBuffers());
    again->stopNow();
    EXPECT_FALSE(socket->transport().holdsReceiveBuffers());
    io.restart();
    io.poll();
    EXPECT_EQ(again->retiredSocketCount(), 1u) << "the caller still holds its socket";
    again.reset();
    EXPECT_EQ(socket.use_count(), 1);
}

TEST(EndpointLifetimeTest, AConnectionThatMovesAgainAndAgainLeavesNoStoppedSocketBehind) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    server->serve("127.0.0.1", 0);
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::shared_ptr<QUICConnectionProtocol> connection;
    auto dialing = spawn(io, [&]() -> asio::awaitable<void> { connection = co_await client->dial(*server->localAddress(), 5s); });
    ASSERT_TRUE(runUntil(io, [&] { return dialing->done; })) << "no handshake";
    ASSERT_EQ(dialing->failure, "");
    auto managed = std::dynamic_pointer_cast<ManagedConnection>(connection);
    constexpr int moves = 6;
    for (int move = 0; move < moves; ++move) {
        SCOPED_TRACE(move);
        // Each move takes one of the server's spare connection IDs; an exchange brings new ones.
        ASSERT_TRUE(runUntil(io, [&] {
            return managed->handler().isHandshakeConfirmed() && managed->handler().availablePeerCIDs().size() > 0;
        })) << "no spare connection ID from the server";
        std::weak_ptr<QUICDatagramSocket> previous = client->socketFor(managed);
        auto moving = spawn(io, [&]() -> asio::awaitable<void> { co_await client->migrate(connection); });
        ASSERT_TRUE(runUntil(io, [&] { return moving->done; }, 20s));
        ASSERT_EQ(moving->failure, "");
        Bytes echoed;
        const Bytes payload = pattern(4000, static_cast<std::uint8_t>(move));
        auto exchange = spawn(io, [&]() -> asio::awaitable<void> { echoed = co_await echoOnce(connection, payload); });
        ASSERT_TRUE(runUntil(io, [&] { return exchange->done; }, 20s));
        ASSERT_EQ(exchange->failure, "");
        EXPECT_EQ(echoed, payload);
        // The socket it left is stopped once quiet, and then freed.
        EXPECT_TRUE(runUntil(io, [&] { return previous.expired(); })) << "the old socket is still held";
        EXPECT_LE(client->retiredSocketCount(), 1u);
    }
    auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
        co_await connection->close();
        co_await client->stop();
        co_await server->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
}

}  // namespace
}  // namespace corvalis::quic
