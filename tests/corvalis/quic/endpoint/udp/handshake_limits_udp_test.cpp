// Our server's limits on connections in their handshake, over real UDP on loopback, against a raw
// client: with a Retry threshold of 0 every Initial without a token gets a Retry and no
// connection; a genuine token opens one; beyond the cap on half-open connections an Initial is
// dropped, token or not, and nothing is made for it. Within its early hand-over limit the server
// hands a connection over as soon as it may write, and what it writes then follows its first
// flight; beyond the limit a connection is handed over only complete.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "raw_quic_client.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using corvalis::testing::RawQUICClient;

/// Our server on its own thread, with the given limits.
struct ThreadedServer {
    asio::io_context io;
    std::shared_ptr<QUICEndpoint> endpoint;
    std::thread thread;
    std::uint16_t port = 0;

    /// Connections handed over, and how many of them before their handshake completed.
    std::atomic<int> handedOver{0};
    std::atomic<int> handedOverInHandshake{0};

    ThreadedServer(std::size_t retryThreshold, std::size_t maxHalfOpen, std::size_t earlyHandOverLimit = 0) {
        QUICConfiguration c = udp_testing::serverConfiguration();
        c.retryThreshold = retryThreshold;
        c.maxHalfOpenConnections = maxHalfOpen;
        c.earlyHandOverLimit = earlyHandOverLimit;
        endpoint = QUICEndpoint::create(io.get_executor(), c, true);
        endpoint->serve("127.0.0.1", 0);
        port = endpoint->localAddress()->port;
        if (earlyHandOverLimit > 0) asio::co_spawn(io, writeOnHandOver(), asio::detached);
        thread = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run_for(60s);
        });
    }
    /// Every connection handed over writes two bytes on a stream of its own at once.
    asio::awaitable<void> writeOnHandOver() {
        while (auto connection = co_await endpoint->incomingConnections().next()) {
            ++handedOver;
            if (!(*connection)->isEstablished()) ++handedOverInHandshake;
            auto stream = co_await (*connection)->openUniStream();
            Bytes greeting = {'h', 'i'};
            co_await stream->write(std::move(greeting));
        }
    }
    ~ThreadedServer() {
        asio::post(io, [this] { endpoint->stopNow(); });
        std::this_thread::sleep_for(50ms);
        io.stop();
        thread.join();
    }
};

/// Whether any datagram carries a packet of the server's Initial level (its ServerHello).
bool serverAnswered(RawQUICClient& raw, const std::vector<Bytes>& datagrams) {
    for (const auto& d : datagrams)
        for (const auto& packet : raw.open(d))
            if (packet.level == EncryptionLevel::initial) return true;
    return false;
}

TEST(HandshakeLimitsUDPTest, RetryForEveryTokenlessInitialAndACapOnHalfOpenConnections) {
    ThreadedServer server(0, 2);
    // Three clients each get a Retry, and the first two open connections with their tokens.
    std::vector<std::unique_ptr<RawQUICClient>> clients;
    std::vector<Bytes> hellos, tokens;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawQUICClient>(server.port));
        hellos.push_back(clients.back()->clientHello());
        clients.back()->send(clients.back()->cryptoInitial(hellos.back()));
        std::optional<Bytes> token;
        for (const auto& d : clients.back()->receiveUntilQuiet(300ms, 5s)) {
            EXPECT_TRUE(RetryIntegrityTag::isRetryPacket(d)) << "client " << i << ": answered without a Retry";
            if (!token) token = clients.back()->acceptRetry(d);
        }
        ASSERT_TRUE(token.has_value()) << "client " << i;
        tokens.push_back(*token);
    }
    for (int i = 0; i < 2; ++i) {
        clients[i]->send(clients[i]->cryptoInitial(hellos[i], tokens[i]));
        EXPECT_TRUE(serverAnswered(*clients[i], clients[i]->receiveUntilQuiet(300ms, 5s))) << "client " << i;
    }
    // Two handshakes in progress: the third client's genuine token is refused without an answer.
    clients[2]->send(clients[2]->cryptoInitial(hellos[2], tokens[2]));
    EXPECT_TRUE(clients[2]->receiveUntilQuiet(500ms, 2s).empty());
}

TEST(HandshakeLimitsUDPTest, BelowTheThresholdAnInitialOpensAConnectionAndAboveTheCapNothingAnswers) {
    ThreadedServer server(100, 2);
    for (int i = 0; i < 4; ++i) {
        RawQUICClient raw(server.port);
        raw.send(raw.cryptoInitial(raw.clientHello()));
        const auto answer = raw.receiveUntilQuiet(300ms, 5s);
        if (i < 2) {
            EXPECT_TRUE(serverAnswered(raw, answer)) << "client " << i;
        } else {
            EXPECT_TRUE(answer.empty()) << "client " << i << " was answered beyond the cap";
        }
    }
}

/// Whether any datagram holds a short-header (1-RTT) packet.
bool carriesOneRTT(const std::vector<Bytes>& datagrams) {
    return std::any_of(datagrams.begin(), datagrams.end(), [](const Bytes& d) { return !d.empty() && (d[0] & 0x80) == 0; });
}

TEST(HandshakeLimitsUDPTest, WithinTheEarlyHandOverLimitWhatTheServerWritesFollowsItsFirstFlight) {
    ThreadedServer server(100, 100, 2);
    std::vector<std::unique_ptr<RawQUICClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawQUICClient>(server.port));
        RawQUICClient& raw = *clients.back();
        raw.send(raw.cryptoInitial(raw.clientHello()));
        const auto answer = raw.receiveUntilQuiet(300ms, 5s);
        EXPECT_TRUE(serverAnswered(raw, answer)) << "client " << i;
        // The clients never finish: the first two are handed over in their handshake and write at
        // once; from the third on more than two connections are half-open, and nothing is written.
        EXPECT_EQ(carriesOneRTT(answer), i < 2) << "client " << i;
    }
    EXPECT_EQ(server.handedOver.load(), 2);
    EXPECT_EQ(server.handedOverInHandshake.load(), 2);
}

TEST(HandshakeLimitsUDPTest, AConnectionHandedOverEarlyCompletesAndIsHandedOverOnce) {
    asio::io_context io;
    QUICConfiguration configuration = udp_testing::serverConfiguration();
    configuration.earlyHandOverLimit = 4;
    auto server = QUICEndpoint::create(io.get_executor(), configuration, true);
    server->serve("127.0.0.1", 0);
    int handedOver = 0;
    bool inHandshake = false;
    auto serving = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        while (auto connection = co_await server->incomingConnections().next()) {
            ++handedOver;
            inHandshake = !(*connection)->isEstablished() && (*connection)->canWriteStreams();
            auto stream = co_await (*connection)->openUniStream();
            Bytes greeting = {'e', 'a', 'r', 'l', 'y'};
            co_await stream->write(std::move(greeting));
            co_await stream->closeWrite();
            co_await (*connection)->waitForHandshake();
            // Complete now: the client's stream is answered on the same connection.
            auto asked = co_await (*connection)->incomingStreams().next();
            if (!asked) co_return;
            Bytes question = co_await testing::readAll(*asked);
            co_await (*asked)->write(std::move(question));
            co_await (*asked)->closeWrite();
        }
    });
    auto client = QUICEndpoint::create(io.get_executor(), udp_testing::clientConfiguration());
    Bytes early;
    Bytes echoed;
    auto dialing = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        auto connection = co_await client->dial(*server->localAddress(), 5s);
        auto stream = co_await connection->incomingStreams().next();
        if (stream) early = co_await testing::readAll(*stream);
        Bytes question = {'a', 'n', 'd'};
        echoed = co_await udp_testing::echoOnce(connection, std::move(question));
        co_await client->stop();
    });
    ASSERT_TRUE(udp_testing::runUntil(io, [&] { return dialing->done; }, 20s));
    EXPECT_EQ(dialing->failure, "");
    EXPECT_EQ(early, (Bytes{'e', 'a', 'r', 'l', 'y'}));
    EXPECT_EQ(echoed, (Bytes{'a', 'n', 'd'}));
    EXPECT_TRUE(inHandshake) << "handed over before its handshake completed, able to write";
    EXPECT_EQ(handedOver, 1) << "not handed over a second time when its handshake completed";
    server->stopNow();
    io.restart();
    io.poll();
}

}  // namespace
}  // namespace corvalis::quic
