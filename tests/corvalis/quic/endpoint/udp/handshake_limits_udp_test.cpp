// Our server's limits on connections in their handshake, over real UDP on loopback, against a raw
// client: with a Retry threshold of 0 every Initial without a token gets a Retry and no
// connection; a genuine token opens one; beyond the cap on half-open connections an Initial is
// dropped, token or not, and nothing is made for it.
#include <gtest/gtest.h>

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

    ThreadedServer(std::size_t retryThreshold, std::size_t maxHalfOpen) {
        QUICConfiguration c = udp_testing::serverConfiguration();
        c.retryThreshold = retryThreshold;
        c.maxHalfOpenConnections = maxHalfOpen;
        endpoint = QUICEndpoint::create(io.get_executor(), c, true);
        endpoint->serve("127.0.0.1", 0);
        port = endpoint->localAddress()->port;
        thread = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run_for(60s);
        });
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

}  // namespace
}  // namespace corvalis::quic
