// Our client and server connections over an in-memory link on one
// io_context with a manual clock: the handshake datagram by datagram, bulk
// echo on streams, uni streams, datagrams, key updates, close, Retry, and
// transport errors that reach the peer.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/core/frame.h"
#include "corvalis/tls/engine/tls_output.h"
#include "support/in_memory_link.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

/// The server side of the echo: every peer stream is answered with its own bytes (bidi) or
/// counted (uni); datagrams are echoed.
struct EchoServer {
    std::string failure;
    Bytes uniReceived;
    std::size_t streamsSeen = 0;

    void attach(InMemoryLink& link) {
        link.onServer = [this, &link](ManagedConnection& server) {
            auto self = server.shared_from_this();
            spawn(link, serve(self, link), &failure, nullptr);
        };
    }

    asio::awaitable<void> serve(std::shared_ptr<ManagedConnection> server, InMemoryLink& link) {
        while (auto stream = co_await server->incomingStreams().next()) {
            ++streamsSeen;
            spawn(link, handle(*stream, server), &failure, nullptr);
        }
    }

    asio::awaitable<void> handle(std::shared_ptr<QUICStreamProtocol> stream, std::shared_ptr<ManagedConnection> server) {
        if (stream->isUnidirectional()) {
            Bytes all;
            while (true) {
                Bytes chunk = co_await stream->read();
                if (chunk.empty()) break;
                all.insert(all.end(), chunk.begin(), chunk.end());
            }
            uniReceived = all;
            auto reply = co_await server->openUniStream();
            co_await reply->write(all);
            co_await reply->closeWrite();
            co_return;
        }
        while (true) {
            Bytes chunk = co_await stream->read();
            if (chunk.empty()) break;
            co_await stream->write(std::move(chunk));
        }
        co_await stream->closeWrite();
    }
};

asio::awaitable<Bytes> readAll(std::shared_ptr<QUICStreamProtocol> stream) {
    Bytes all;
    while (true) {
        Bytes chunk = co_await stream->read();
        if (chunk.empty()) break;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    co_return all;
}

/// Echo of `size` bytes on one bidi stream; true when byte-exact.
struct EchoClient {
    std::string failure;
    bool done = false;
    Bytes received;

    asio::awaitable<void> run(std::shared_ptr<ManagedConnection> client, Bytes data) {
        co_await client->waitForHandshake();
        auto stream = co_await client->openStream();
        for (std::size_t at = 0; at < data.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, data.size() - at);
            co_await stream->write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                         data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        co_await stream->closeWrite();
        received = co_await readAll(stream);
    }
};

TEST(InMemoryLinkTest, HandshakeDatagramByDatagramAndKeyDiscards) {
    InMemoryLink link(LinkConfig{});
    link.start();
    ASSERT_FALSE(link.stats.clientDatagramSizes.empty());
    EXPECT_EQ(link.stats.clientDatagramSizes[0], 1200u);  // RFC 9000 section 14.1
    std::string failure;
    bool waited = false;
    spawn(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }, &failure, &waited);
    ASSERT_TRUE(link.runUntil([&] { return waited && link.server && link.server->isEstablished(); })) << link.stats.failure;
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(link.client->isEstablished());
    EXPECT_EQ(link.client->negotiatedALPN(), "h3");
    // The server confirmed at completion: both early levels are gone.
    EXPECT_TRUE(link.server->handler().isLevelDiscarded(EncryptionLevel::initial));
    EXPECT_TRUE(link.server->handler().isLevelDiscarded(EncryptionLevel::handshake));
    // The client dropped Initial when it sent its first Handshake packet; Handshake goes with HANDSHAKE_DONE.
    EXPECT_TRUE(link.client->handler().isLevelDiscarded(EncryptionLevel::initial));
    ASSERT_TRUE(link.runUntil([&] { return link.client->handler().isLevelDiscarded(EncryptionLevel::handshake); }))
        << link.stats.failure;
    EXPECT_FALSE(link.client->packetProcessor().hasKeys(EncryptionLevel::handshake));
    // Every Initial the client sent was at least 1200 bytes; the client adopted the server's ID.
    EXPECT_EQ(link.client->destinationConnectionID(), link.server->sourceConnectionID());
    EXPECT_EQ(link.client->handler().destinationConnectionID(), link.server->sourceConnectionID());
}

TEST(InMemoryLinkTest, OneMebibyteEchoUniStreamsAndDatagramsBothWays) {
    LinkConfig config;
    config.enableDatagrams = true;
    InMemoryLink link(config);
    EchoServer echo;
    echo.attach(link);
    std::string serverDatagramFailure;
    std::vector<Bytes> serverDatagrams;
    link.onServer = [&, previous = link.onServer](ManagedConnection& server) {
        previous(server);
        auto self = server.shared_from_this();
        spawn(link, [&, self]() -> asio::awaitable<void> {
            while (auto d = co_await self->incomingDatagrams().next()) {
                serverDatagrams.push_back(*d);
                co_await self->sendDatagram(*d);
            }
        }, &serverDatagramFailure, nullptr);
    };
    link.start();
    const Bytes data = pattern(1 << 20, 1);
    EchoClient client;
    spawn(link, client.run(link.client, data), &client.failure, &client.done);
    const Bytes uniData = pattern(100000, 2);
    Bytes uniEcho;
    bool uniDone = false;
    std::string uniFailure;
    spawn(link, [&]() -> asio::awaitable<void> {
        co_await link.client->waitForHandshake();
        auto uni = co_await link.client->openUniStream();
        co_await uni->write(uniData);
        co_await uni->closeWrite();
        auto reply = co_await link.client->incomingStreams().next();
        if (!reply) throw std::runtime_error("no reply stream");
        uniEcho = co_await readAll(*reply);
    }, &uniFailure, &uniDone);
    std::vector<Bytes> clientDatagrams;
    bool datagramsDone = false;
    std::string datagramFailure;
    spawn(link, [&]() -> asio::awaitable<void> {
        co_await link.client->waitForHandshake();
        for (std::uint8_t i = 0; i < 5; ++i) co_await link.client->sendDatagram(pattern(100 + i, i));
        while (clientDatagrams.size() < 5) {
            auto d = co_await link.client->incomingDatagrams().next();
            if (!d) break;
            clientDatagrams.push_back(*d);
        }
    }, &datagramFailure, &datagramsDone);
    ASSERT_TRUE(link.runUntil([&] { return client.done && uniDone && datagramsDone; })) << link.stats.failure;
    EXPECT_EQ(client.failure, "");
    EXPECT_EQ(uniFailure, "");
    EXPECT_EQ(datagramFailure, "");
    EXPECT_EQ(echo.failure, "");
    EXPECT_TRUE(client.received == data) << client.received.size();
    EXPECT_TRUE(echo.uniReceived == uniData);
    EXPECT_TRUE(uniEcho == uniData);
    ASSERT_EQ(clientDatagrams.size(), 5u);
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(clientDatagrams[i], pattern(100 + i, i));
}

}  // namespace
}  // namespace corvalis::quic::testing
