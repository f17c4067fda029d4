// Many connections on one loop over scripted QUIC doubles: the pooled
// client (eviction at its capacity, connections going away or closed let go,
// a failed opening, close twice) and the server's admission (the connection
// limit with H3_EXCESSIVE_LOAD, no limit below 1, stop closing each
// connection once, a connection that arrives after stop began).
#include <gtest/gtest.h>

#include <map>

#include "corvalis/http3/connection/http3_client.h"
#include "corvalis/http3/server/http3_server.h"
#include "fake_http3_peer.h"

namespace corvalis::http3::testing {
namespace {

using Close = FakeHTTP3Peer::Close;
constexpr std::uint64_t h3NoError = 0x100;

/// A pooled client whose factory makes one scripted connection per call; each peer sends
/// SETTINGS at once and answers every request with 200 "ok".
struct PoolFixture {
    explicit PoolFixture(int maxConnections) {
        client = HTTP3Client::build(
            [this](std::string host, std::uint16_t port) -> asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>> {
                const std::string authority = host + ":" + std::to_string(port);
                opened.push_back(authority);
                if (failNext) {
                    failNext = false;
                    throw std::runtime_error("cannot reach " + authority);
                }
                auto quic = std::make_shared<FakeHTTP3Peer>(port);
                quic->peerSendsSettings();
                peers[authority].push_back(quic);
                co_return quic;
            },
            [maxConnections](HTTP3Client::Configuration& configuration) { configuration.maxConnections = maxConnections; });
    }
    ~PoolFixture() {
        for (auto& [authority, list] : peers)
            for (auto& peer : list) peer->shutdown();
        drain(io);
    }
    /// GET of the URL; the body or "failed: <error>".
    std::string get(const std::string& url) {
        std::string body;
        auto run = start(io, [&]() -> asio::awaitable<void> {
            HTTP3Response response = co_await client->get(url);
            Bytes bytes = co_await std::move(response).body().data(100);
            body.assign(bytes.begin(), bytes.end());
        });
        drain(io);
        if (!run->done) return "failed: did not finish";
        return run->failure.empty() ? body : "failed: " + run->failure;
    }
    std::shared_ptr<FakeHTTP3Peer> peer(const std::string& authority, std::size_t index = 0) {
        return peers.at(authority).at(index);
    }

    asio::io_context io;
    std::shared_ptr<HTTP3Client> client;
    std::vector<std::string> opened;
    std::map<std::string, std::vector<std::shared_ptr<FakeHTTP3Peer>>> peers;
    bool failNext = false;
};

TEST(HTTP3PooledClientTest, AtCapacityARequestForANewAuthorityClosesOnePooledConnectionWithNoError) {
    PoolFixture f(1);
    ASSERT_EQ(f.get("https://a:1/x"), "ok");
    ASSERT_EQ(f.get("https://a:1/y"), "ok");  // reused while ready
    EXPECT_EQ(f.opened, (std::vector<std::string>{"a:1"}));
    EXPECT_TRUE(f.peer("a:1")->closes.empty());

    ASSERT_EQ(f.get("https://b:2/x"), "ok");
    EXPECT_EQ(f.opened, (std::vector<std::string>{"a:1", "b:2"}));
    ASSERT_EQ(f.peer("a:1")->closes.size(), 1u);
    EXPECT_EQ(f.peer("a:1")->closes[0].code, h3NoError);
    EXPECT_TRUE(f.peer("b:2")->closes.empty());
    EXPECT_EQ(f.client->connectedAuthorities(), (std::vector<std::string>{"b:2"}));

    // Opening fails: the error passes through, the eviction stands and nothing is pooled.
    f.failNext = true;
    EXPECT_EQ(f.get("https://c:3/x"), "failed: cannot reach c:3");
    ASSERT_EQ(f.peer("b:2")->closes.size(), 1u);
    EXPECT_EQ(f.peer("b:2")->closes[0].code, h3NoError);
    EXPECT_EQ(f.client->connectionCount(), 0u);

    // Below capacity nothing is evicted.
    PoolFixture wide(3);
    for (const char* url : {"https://a:1/", "https://b:2/", "https://c:3/", "https://a:1/"}) ASSERT_EQ(wide.get(url), "ok");
    EXPECT_EQ(wide.client->connectedAuthorities(), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
    for (const char* authority : {"a:1", "b:2", "c:3"}) EXPECT_TRUE(wide.peer(authority)->closes.empty()) << authority;
}

TEST(HTTP3PooledClientTest, AConnectionGoingAwayIsLeftRunningAndAClosedOneLeavesThePool) {
    PoolFixture f(16);
    ASSERT_EQ(f.get("https://a:1/"), "ok");
    auto first = f.peer("a:1");
    first->peerSendsGoaway(4);
    drain(f.io);
    ASSERT_EQ(f.get("https://a:1/"), "ok");
    EXPECT_EQ(f.opened, (std::vector<std::string>{"a:1", "a:1"}));
    EXPECT_TRUE(first->closes.empty());  // let go, not closed
    EXPECT_EQ(f.client->connectionCount(), 1u);

    // QUIC shuts down under the pooled connection: the pool lets it go at once.
    f.peer("a:1", 1)->shutdown();
    drain(f.io);
    EXPECT_EQ(f.client->connectionCount(), 0u);
    ASSERT_EQ(f.get("https://a:1/"), "ok");
    EXPECT_EQ(f.opened.size(), 3u);
}

TEST(HTTP3PooledClientTest, CloseClosesEachPooledConnectionOnceAndRefusesLaterRequests) {
    PoolFixture f(16);
    ASSERT_EQ(f.get("https://a:1/"), "ok");
    ASSERT_EQ(f.get("https://b:2/"), "ok");
    // A connection placed into the pool replaces, without closing, the one there.
    auto placed = std::make_shared<FakeHTTP3Peer>(3);
    placed->peerSendsSettings();
    auto connection = HTTP3Connection::create(placed, HTTP3Connection::Role::client, HTTP3Settings{});
    auto init = start(f.io, [&]() -> asio::awaitable<void> { co_await connection->initialize(); });
    drain(f.io);
    ASSERT_TRUE(init->done && init->failure.empty()) << init->failure;
    f.client->setConnection(connection, "b:2");
    EXPECT_TRUE(f.peer("b:2")->closes.empty());
    ASSERT_EQ(f.get("https://b:2/"), "ok");
    EXPECT_EQ(f.opened.size(), 2u);

    auto closing = start(f.io, [&]() -> asio::awaitable<void> {
        co_await f.client->close();
        co_await f.client->close();
    });
    drain(f.io);
    ASSERT_TRUE(closing->done && closing->failure.empty()) << closing->failure;
    ASSERT_EQ(f.peer("a:1")->closes.size(), 1u);
    EXPECT_EQ(f.peer("a:1")->closes[0].code, h3NoError);
    ASSERT_EQ(placed->closes.size(), 1u);
    EXPECT_EQ(placed->closes[0].code, h3NoError);
    EXPECT_TRUE(f.peer("b:2")->closes.empty());  // replaced earlier, so not the client's to close
    EXPECT_EQ(f.client->connectionCount(), 0u);
    EXPECT_EQ(f.get("https://a:1/"), "failed: H3_INTERNAL_ERROR (0x102): Client is closed");
    EXPECT_EQ(f.opened.size(), 2u);
}

/// A server over scripted connections pushed into its connection source.
struct ServerFixture {
    explicit ServerFixture(int maxConnections) : server(HTTP3Server::create(HTTP3Settings{}, maxConnections)) {
        server->onRequest([](HTTP3RequestContext) -> asio::awaitable<void> { co_return; });
        serving = start(io, server->serve(source));
        drain(io);
    }
    ~ServerFixture() {
        source.finish();
        for (auto& c : connections) c->shutdown();
        drain(io);
    }
    std::shared_ptr<FakeHTTP3Peer> arrive() {
        auto c = std::make_shared<FakeHTTP3Peer>(static_cast<std::uint16_t>(50000 + connections.size()));
        connections.push_back(c);
        source.push(c);
        drain(io);
        return c;
    }

    asio::io_context io;
    QUICConnectionSource source;
    std::shared_ptr<HTTP3Server> server;
    std::shared_ptr<Spawned> serving;
    std::vector<std::shared_ptr<FakeHTTP3Peer>> connections;
};

TEST(HTTP3ServerAdmissionTest, ConnectionsAboveTheLimitAreClosedWithExcessiveLoadAndNotCounted) {
    ServerFixture f(2);
    auto first = f.arrive();
    auto second = f.arrive();
    auto third = f.arrive();
    EXPECT_TRUE(first->closes.empty());
    EXPECT_TRUE(second->closes.empty());
    EXPECT_EQ(third->closes, (std::vector<Close>{{0x107, "Server connection limit reached"}}));
    EXPECT_EQ(f.server->totalConnections(), 2u);
    EXPECT_EQ(f.server->activeConnectionCount(), 2u);
    EXPECT_TRUE(third->opened.empty());  // never served: no control stream was opened
    EXPECT_FALSE(first->opened.empty());
    EXPECT_FALSE(f.serving->done);  // the serve loop goes on

    // A handled connection ends: its place is free for the next one.
    first->shutdown();
    drain(f.io);
    EXPECT_EQ(f.server->activeConnectionCount(), 1u);
    auto fourth = f.arrive();
    EXPECT_TRUE(fourth->closes.empty());
    EXPECT_EQ(f.server->totalConnections(), 3u);
    EXPECT_EQ(f.server->activeConnectionCount(), 2u);
}

TEST(HTTP3ServerAdmissionTest, ALimitBelowOneMeansNoLimit) {
    for (int limit : {0, -1}) {
        ServerFixture f(limit);
        for (int i = 0; i < 6; ++i) f.arrive();
        for (const auto& c : f.connections) EXPECT_TRUE(c->closes.empty()) << limit;
        EXPECT_EQ(f.server->totalConnections(), 6u) << limit;
        EXPECT_EQ(f.server->activeConnectionCount(), 6u) << limit;
    }
}

TEST(HTTP3ServerAdmissionTest, StopClosesEachConnectionOnceAndALaterArrivalEndsTheServeLoop) {
    {
        // An idle server: nothing to stop, and it stays idle.
        asio::io_context io;
        auto idle = HTTP3Server::create();
        auto stopping = start(io, idle->stop(std::chrono::seconds(1)));
        drain(io);
        EXPECT_TRUE(stopping->done);
        EXPECT_EQ(idle->state(), HTTP3Server::State::idle);
    }
    ServerFixture f(0);
    auto first = f.arrive();
    auto second = f.arrive();
    auto stopping = start(f.io, f.server->stop(std::chrono::seconds(1)));
    drain(f.io);
    ASSERT_TRUE(stopping->done) << stopping->failure;
    EXPECT_TRUE(f.server->isStopped());
    EXPECT_EQ(f.server->activeConnectionCount(), 0u);
    for (const auto& c : {first, second}) {
        ASSERT_EQ(c->closes.size(), 1u);
        EXPECT_EQ(c->closes[0].code, h3NoError);
    }
    EXPECT_FALSE(f.serving->done);  // a caller's source is not ended by stop
    auto late = f.arrive();
    EXPECT_TRUE(f.serving->done);
    EXPECT_EQ(f.serving->failure, "");
    EXPECT_TRUE(late->closes.empty());  // let go without being served or closed
    EXPECT_TRUE(late->opened.empty());
    EXPECT_EQ(f.server->totalConnections(), 2u);
    // Stopping again does nothing.
    auto again = start(f.io, f.server->stop(std::chrono::seconds(1)));
    drain(f.io);
    EXPECT_TRUE(again->done);
    for (const auto& c : {first, second}) EXPECT_EQ(c->closes.size(), 1u);
}

}  // namespace
}  // namespace corvalis::http3::testing
