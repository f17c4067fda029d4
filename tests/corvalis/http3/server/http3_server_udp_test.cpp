// Our HTTP/3 server listening on its own QUIC endpoint over real UDP on
// 127.0.0.1 (an ephemeral port), asked by our HTTP/3 client: requests are
// served, a connection above the server's limit is closed on the wire with
// H3_EXCESSIVE_LOAD and its reason, stop closes the connections with
// H3_NO_ERROR, stops the endpoint and ends listen(); a listen() whose port is
// taken or whose serve loop cannot start passes the error on and keeps no
// endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "corvalis/http3/server/http3_server.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "spawned_task.h"
#include "udp_loop.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

asio::awaitable<std::string> getStatus(Client& client) {
    HTTP3Request request(HTTPMethod::get, "https", "localhost", "/status");
    HTTP3Response response = co_await client.connection->sendRequest(std::move(request));
    const std::string status = std::to_string(response.status);
    Bytes body = co_await std::move(response).body().data(100);
    co_return status + " " + std::string(body.begin(), body.end());
}

TEST(HTTP3ServerUDPTest, ListenServesRefusesAboveTheLimitAndStopEndsIt) {
    Loop loop;
    auto router = HTTP3Router::create();
    router->get("/status", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        Bytes body{'o', 'k'};  // named: g++ 12 mishandles braced lists in co_await expressions
        co_await context.respond(200, HeaderList{}, std::move(body));
    });
    auto server = HTTP3Server::create(HTTP3Settings{}, 1);
    server->onRequest(router->handler());
    auto listening = loop.start(server->listen("127.0.0.1", 0, configuration(true)));
    ASSERT_TRUE(loop.runUntil([&] { return server->quicEndpoint() != nullptr || listening->done; })) << listening->failure;
    ASSERT_FALSE(listening->done) << listening->failure;
    EXPECT_TRUE(server->isListening());
    const std::uint16_t port = server->quicEndpoint()->localAddress()->port;
    ASSERT_NE(port, 0);

    Client first;
    std::string answer;
    auto asking = loop.start([&]() -> asio::awaitable<void> {
        co_await connect(first, port);
        answer = co_await getStatus(first);
    });
    ASSERT_TRUE(loop.runUntil([&] { return asking->done; })) << "first client did not finish";
    ASSERT_EQ(asking->failure, "");
    EXPECT_EQ(answer, "200 ok");
    EXPECT_EQ(server->totalConnections(), 1u);

    // A second connection while the first is handled: closed on the wire with H3_EXCESSIVE_LOAD.
    Client second;
    auto refused = loop.start([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        second.endpoint = quic::QUICEndpoint::create(executor, configuration(false), false);
        const quic::SocketAddress address{"127.0.0.1", port};
        second.quic = co_await second.endpoint->dial(address, 10s);
    });
    ASSERT_TRUE(loop.runUntil([&] { return refused->done && second.quic && second.peerClose().has_value(); }))
        << refused->failure;
    EXPECT_TRUE(second.peerClose()->isApplicationError);
    EXPECT_EQ(second.peerClose()->errorCode, 0x107u);
    EXPECT_EQ(second.peerClose()->reasonPhrase, "Server connection limit reached");
    EXPECT_EQ(server->totalConnections(), 1u);
    EXPECT_EQ(server->activeConnectionCount(), 1u);

    // Stop: the handled connection is closed with H3_NO_ERROR, the endpoint stops and listen() returns.
    auto stopping = loop.start(server->stop(2s));
    ASSERT_TRUE(loop.runUntil([&] {
        return stopping->done && listening->done && first.peerClose().has_value() && first.connection->isClosed();
    }));
    EXPECT_EQ(listening->failure, "");
    EXPECT_TRUE(server->isStopped());
    EXPECT_EQ(server->quicEndpoint(), nullptr);
    EXPECT_EQ(first.peerClose()->errorCode, 0x100u);

    auto cleanup = loop.start([&]() -> asio::awaitable<void> {
        co_await first.endpoint->stop();
        co_await second.endpoint->stop();
    });
    ASSERT_TRUE(loop.runUntil([&] {
        return cleanup->done && first.endpoint->heldConnectionCount() == 0 && second.endpoint->heldConnectionCount() == 0;
    }));
}

TEST(HTTP3ServerUDPTest, ListenWhoseServeLoopCannotStartStopsItsEndpointAndFails) {
    Loop loop;
    // No request handler.
    auto bare = HTTP3Server::create();
    auto failed = loop.start(bare->listen("127.0.0.1", 0, configuration(true)));
    ASSERT_TRUE(loop.runUntil([&] { return failed->done; }));
    EXPECT_EQ(failed->failure, "H3_INTERNAL_ERROR (0x102): No request handler registered. Call onRequest() first.");
    EXPECT_EQ(bare->quicEndpoint(), nullptr);
    EXPECT_EQ(bare->state(), HTTP3Server::State::idle);

    // The port is taken: the endpoint's own error, nothing kept, and the server can listen elsewhere.
    asio::ip::udp::socket taken(loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto named = HTTP3Server::create();
    named->onRequest([](HTTP3RequestContext) -> asio::awaitable<void> { co_return; });
    auto busy = loop.start(named->listen("127.0.0.1", taken.local_endpoint().port(), configuration(true)));
    ASSERT_TRUE(loop.runUntil([&] { return busy->done; }));
    EXPECT_EQ(busy->failure.rfind("Failed to bind: ", 0), 0u) << busy->failure;
    EXPECT_EQ(named->quicEndpoint(), nullptr);
    EXPECT_EQ(named->state(), HTTP3Server::State::idle);
    auto elsewhere = loop.start(named->listen("127.0.0.1", 0, configuration(true)));
    ASSERT_TRUE(loop.runUntil([&] { return named->quicEndpoint() != nullptr || elsewhere->done; })) << elsewhere->failure;
    EXPECT_TRUE(named->isListening());
    auto stopped = loop.start(named->stop(1s));
    ASSERT_TRUE(loop.runUntil([&] { return stopped->done && elsewhere->done; }));
    EXPECT_EQ(elsewhere->failure, "");
    EXPECT_TRUE(named->isStopped());

    // A server that already served: the endpoint that listen() started is stopped again.
    auto used = HTTP3Server::create();
    used->onRequest([](HTTP3RequestContext) -> asio::awaitable<void> { co_return; });
    QUICConnectionSource source;
    auto serving = loop.start(used->serve(source));
    source.finish();
    ASSERT_TRUE(loop.runUntil([&] { return serving->done; }));
    ASSERT_TRUE(used->isStopped());
    auto again = loop.start(used->listen("127.0.0.1", 0, configuration(true)));
    ASSERT_TRUE(loop.runUntil([&] { return again->done; }));
    EXPECT_EQ(again->failure, "H3_INTERNAL_ERROR (0x102): Server already started (state: stopped)");
    EXPECT_EQ(used->quicEndpoint(), nullptr);
}

}  // namespace
}  // namespace corvalis::http3
