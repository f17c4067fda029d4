// Resumption and 0-RTT between our client and our server endpoints over real
// UDP on 127.0.0.1: the first connection brings a ticket, the second sends
// early data that the server echoes byte for byte; a server that does not
// know the ticket refuses 0-RTT and the data still arrives whole in 1-RTT.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "../support/stream_bytes.h"
#include "../support/test_tls.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
using testing::readAll;
using udp_testing::runUntil;

/// Our server: tickets from `store`, 0-RTT allowed; every bidirectional stream is echoed.
struct EchoServer {
    std::shared_ptr<QUICEndpoint> endpoint;
    std::vector<std::shared_ptr<ManagedConnection>> accepted;

    EchoServer(asio::io_context& io, QUICVersion version, std::shared_ptr<tls::SessionTicketStore> store) {
        QUICConfiguration c;
        c.version = version;
        c.alpn = {"h3"};
        c.tlsProviderFactory = testing::ticketIssuingServerTLS(std::move(store));
        endpoint = QUICEndpoint::create(io.get_executor(), c, true);
        endpoint->serve("127.0.0.1", 0);
        asio::co_spawn(io, acceptAll(endpoint, &accepted), asio::detached);
    }
    [[nodiscard]] SocketAddress address() const { return {"127.0.0.1", endpoint->localAddress()->port}; }

    static asio::awaitable<void> acceptAll(std::shared_ptr<QUICEndpoint> endpoint,
                                           std::vector<std::shared_ptr<ManagedConnection>>* accepted) {
        auto executor = co_await asio::this_coro::executor;
        while (auto connection = co_await endpoint->incomingConnections().next()) {
            accepted->push_back(std::dynamic_pointer_cast<ManagedConnection>(*connection));
            asio::co_spawn(executor, echoStreams(*connection), asio::detached);
        }
    }
    static asio::awaitable<void> echoStreams(std::shared_ptr<QUICConnectionProtocol> connection) {
        auto executor = co_await asio::this_coro::executor;
        while (auto stream = co_await connection->incomingStreams().next()) {
            asio::co_spawn(executor, echo(*stream), asio::detached);
        }
    }
    static asio::awaitable<void> echo(std::shared_ptr<QUICStreamProtocol> stream) {
        try {
            for (;;) {
                Bytes chunk = co_await stream->read();
                if (chunk.empty()) break;
                co_await stream->write(std::move(chunk));
            }
            co_await stream->closeWrite();
        } catch (const std::exception&) {
        }
    }
};

struct Result {
    std::string failure;
    Bytes echoedFirst;
    Bytes echoedEarly;
    bool accepted = false;
};

class ZeroRTTOverUDP : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ZeroRTTOverUDP, ResumesSendsEarlyDataAndFallsBackWhenRefused) {
    const QUICVersion version(GetParam());
    asio::io_context io;
    auto store = std::make_shared<tls::SessionTicketStore>();
    EchoServer server(io, version, store);
    // A second server that never issued the ticket: it cannot resume, so 0-RTT is refused.
    EchoServer stranger(io, version, std::make_shared<tls::SessionTicketStore>());
    const std::string identity = testing::loopbackIdentity(server.address().port);
    auto cache = std::make_shared<tls::ClientSessionCache>(4);
    QUICConfiguration c;
    c.version = version;
    c.alpn = {"h3"};
    c.tlsProviderFactory = testing::sessionCachingClientTLS(cache, identity);
    const Bytes hello = pattern(1000, 1);
    const Bytes early = pattern(20000, 2);
    Result accepted;
    Result refused;
    const auto run = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        auto client = QUICEndpoint::create(io.get_executor(), c);
        auto first = co_await client->dial(server.address(), 5s);
        auto stream = co_await first->openStream();
        co_await stream->write(hello);
        co_await stream->closeWrite();
        accepted.echoedFirst = co_await readAll(stream);
        if (!co_await testing::waitForEarlyDataTicket(cache, identity)) throw std::runtime_error("no ticket that allows early data");
        co_await first->close();

        auto resumed = co_await client->connectWith0RTT(server.address(), early, cache);
        accepted.accepted = resumed.earlyDataAccepted;
        auto earlyStream = std::dynamic_pointer_cast<ManagedConnection>(resumed.connection)->earlyDataStream();
        if (!earlyStream) throw std::runtime_error("no early-data stream");
        co_await earlyStream->closeWrite();
        accepted.echoedEarly = co_await readAll(earlyStream);
        co_await resumed.connection->close();

        auto session = cache->retrieve(identity);
        if (!session) throw std::runtime_error("no second ticket");
        auto other = co_await client->connectWithSession(stranger.address(), *session, early, cache);
        refused.accepted = other.earlyDataAccepted;
        auto otherStream = std::dynamic_pointer_cast<ManagedConnection>(other.connection)->earlyDataStream();
        if (!otherStream) throw std::runtime_error("no early-data stream");
        co_await otherStream->closeWrite();
        refused.echoedEarly = co_await readAll(otherStream);
        co_await other.connection->close();
        co_await client->stop();
    });
    EXPECT_TRUE(runUntil(io, [&] { return run->done; }, 30s)) << "did not finish";
    EXPECT_EQ(run->failure, "");
    EXPECT_TRUE(accepted.echoedFirst == hello);
    EXPECT_TRUE(accepted.accepted);
    EXPECT_TRUE(accepted.echoedEarly == early) << accepted.echoedEarly.size() << " of " << early.size() << " bytes";
    ASSERT_EQ(server.accepted.size(), 2u);
    EXPECT_FALSE(server.accepted[0]->is0RTTAccepted());
    EXPECT_TRUE(server.accepted[1]->is0RTTAccepted());
    EXPECT_FALSE(refused.accepted);
    EXPECT_TRUE(refused.echoedEarly == early) << refused.echoedEarly.size() << " of " << early.size() << " bytes";
    ASSERT_EQ(stranger.accepted.size(), 1u);
    EXPECT_FALSE(stranger.accepted[0]->is0RTTAccepted());

    const auto stopping = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        co_await server.endpoint->stop();
        co_await stranger.endpoint->stop();
    });
    runUntil(io, [&] { return stopping->done; }, 10s);
}

INSTANTIATE_TEST_SUITE_P(V1AndV2, ZeroRTTOverUDP, ::testing::Values(0x00000001u, 0x6b3343cfu));

TEST(ZeroRTTOverUDPRules, AServerEndpointCannotConnectWith0RTT) {
    asio::io_context io;
    QUICConfiguration c;
    auto server = QUICEndpoint::create(io.get_executor(), c, true);
    const auto run = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        const SocketAddress target{"127.0.0.1", 4433};
        Bytes early(3, 0x01);
        co_await server->connectWith0RTT(target, early, std::make_shared<tls::ClientSessionCache>(1));
    });
    runUntil(io, [&] { return run->done; }, 5s);
    EXPECT_EQ(run->failure, "serverCannotConnect");
}

}  // namespace
}  // namespace corvalis::quic
