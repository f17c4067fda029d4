// Our HTTP/3 server over real UDP on 127.0.0.1 for as long as a connection lives: request streams
// and unidirectional streams of an unknown type, one after another, far past the stream limits
// the server announced (each one that ends hands its slot back with MAX_STREAMS); a request body
// the server does not want once it has answered is stopped with H3_NO_ERROR instead of being left
// to wait for credit, and the connection goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/http3/server/http3_server.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/stream/stream_manager.h"
#include "engine_test_pki.h"
#include "spawned_task.h"
#include "udp_loop.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Opens a stream, waiting (bounded) while the server's stream limit holds it back.
asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> openWhenAllowed(quic::QUICConnectionProtocol& quic,
                                                                          bool bidirectional) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (true) {
        std::shared_ptr<quic::QUICStreamProtocol> stream;
        try {
            if (bidirectional) {
                stream = co_await quic.openStream();
            } else {
                stream = co_await quic.openUniStream();
            }
        } catch (const quic::StreamManagerError& e) {
            if (e.kind() != quic::StreamManagerError::Kind::streamLimitReached ||
                std::chrono::steady_clock::now() > end)
                throw;
        }
        if (stream) co_return stream;
        co_await sleepFor(5ms);
    }
}

/// An HTTP/3 server on an ephemeral port of 127.0.0.1 with the given router and QUIC settings.
struct Server {
    Loop& loop;
    std::shared_ptr<HTTP3Server> server = HTTP3Server::create();
    std::shared_ptr<corvalis::testing::SpawnedTask> listening;
    std::uint16_t port = 0;

    Server(Loop& l, const std::shared_ptr<HTTP3Router>& router, const quic::QUICConfiguration& configuration) : loop(l) {
        server->onRequest(router->handler());
        listening = loop.start(server->listen("127.0.0.1", 0, configuration));
        if (loop.runUntil([&] { return server->quicEndpoint() != nullptr || listening->done; }) && !listening->done)
            port = server->quicEndpoint()->localAddress()->port;
    }

    ~Server() {
        auto stopping = loop.start(server->stop(2s));
        loop.runUntil([&] { return stopping->done && listening->done; });
    }
};

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(HTTP3ServerStreamsUDPTest, OneConnectionServesRequestsAndUnknownStreamsFarPastTheStreamLimits) {
    Loop loop;
    auto router = HTTP3Router::create();
    router->setNotFound([](HTTP3RequestContext context) -> asio::awaitable<void> {
        const std::string body = "file " + context.request.path;
        co_await context.respond(200, HeaderList{}, Bytes(body.begin(), body.end()));
    });
    quic::QUICConfiguration serverConfiguration = configuration(true);
    serverConfiguration.initialMaxStreamsBidi = 100;
    serverConfiguration.initialMaxStreamsUni = 100;
    Server server(loop, router, serverConfiguration);
    ASSERT_NE(server.port, 0) << server.listening->failure;

    Client client;
    int answered = 0;
    int unknownStreams = 0;
    std::string firstWrong;
    auto run = loop.start([&]() -> asio::awaitable<void> {
        co_await connect(client, server.port);
        // 150 requests one after another on one connection, each answered with its own file.
        for (int i = 0; i < 150; ++i) {
            const std::string path = "/file/" + std::to_string(i);
            HTTP3Request request(HTTPMethod::get, "https", "localhost", path);
            HTTP3Response response = co_await client.connection->sendRequest(std::move(request));
            const Bytes body = co_await std::move(response).body().data(1000);
            if (response.status == 200 && text(body) == "file " + path) {
                ++answered;
            } else if (firstWrong.empty()) {
                firstWrong = path + ": " + std::to_string(response.status) + " " + text(body);
            }
        }
        // 150 unidirectional streams of a reserved (unknown) type, one after another: the server
        // aborts reading each, and each slot comes back (our own three streams stay open).
        for (int i = 0; i < 150; ++i) {
            auto stream = co_await openWhenAllowed(*client.quic, false);
            Bytes bytes{0x40, 0x21};  // type 0x21 (0x1f * 0 + 0x21) as a two-byte varint
            bytes.insert(bytes.end(), 100, static_cast<std::uint8_t>(i));
            co_await stream->write(std::move(bytes));
            co_await stream->closeWrite();
            ++unknownStreams;
        }
        // And the connection still serves.
        HTTP3Request last(HTTPMethod::get, "https", "localhost", "/file/last");
        HTTP3Response response = co_await client.connection->sendRequest(std::move(last));
        if (response.status == 200) ++answered;
    });
    ASSERT_TRUE(loop.runUntil([&] { return run->done; }, 120s)) << "answered " << answered;
    EXPECT_EQ(run->failure, "") << "after " << answered << " requests and " << unknownStreams << " unknown streams";
    EXPECT_EQ(answered, 151) << firstWrong;
    EXPECT_EQ(unknownStreams, 150);
    EXPECT_FALSE(client.peerClose().has_value());

    auto cleanup = loop.start([&]() -> asio::awaitable<void> { co_await client.endpoint->stop(); });
    loop.runUntil([&] { return cleanup->done; });
}

TEST(HTTP3ServerStreamsUDPTest, ABodyTheServerNoLongerWantsIsStoppedWithNoErrorAndTheConnectionGoesOn) {
    Loop loop;
    auto router = HTTP3Router::create();
    // Answers at once and never reads the body, like a static file.
    router->post("/upload", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        const std::string body = "thanks";
        co_await context.respond(200, HeaderList{}, Bytes(body.begin(), body.end()));
    });
    router->get("/after", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        const std::string body = "still here";
        co_await context.respond(200, HeaderList{}, Bytes(body.begin(), body.end()));
    });
    quic::QUICConfiguration serverConfiguration = configuration(true);
    serverConfiguration.initialMaxStreamDataBidiRemote = 64 * 1024;  // far less than the body
    Server server(loop, router, serverConfiguration);
    ASSERT_NE(server.port, 0) << server.listening->failure;

    // Four times what our client buffers for a stream before a write waits.
    constexpr std::size_t bodySize = 16 << 20;
    Client client;
    std::optional<std::uint64_t> stopCode;
    std::size_t written = 0;
    Bytes answer;
    bool answerEnded = false;
    std::string after;
    auto run = loop.start([&]() -> asio::awaitable<void> {
        co_await connect(client, server.port);
        auto stream = co_await client.quic->openStream();
        // The answer is read while the body goes out.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [stream, &answer, &answerEnded]() -> asio::awaitable<void> {
            try {
                while (true) {
                    Bytes piece = co_await stream->read();
                    if (piece.empty()) break;
                    answer.insert(answer.end(), piece.begin(), piece.end());
                }
                answerEnded = true;
            } catch (...) {
            }
        }, asio::detached);
        const std::vector<std::pair<std::string, std::string>> fields = {
            {":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/upload"}};
        qpack::QPACKEncoder encoder;
        Bytes head = HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(fields)));
        const Bytes dataHeader = HTTP3FrameCodec::dataFrameHeader(bodySize);
        head.insert(head.end(), dataHeader.begin(), dataHeader.end());
        co_await stream->write(std::move(head));
        const Bytes slice(64 * 1024, 0x5a);
        try {
            while (written < bodySize) {
                co_await stream->write(slice);
                written += slice.size();
            }
            co_await stream->closeWrite();
        } catch (const quic::ManagedStreamError& e) {
            if (e.kind() == quic::ManagedStreamError::Kind::streamReset) stopCode = e.errorCode();
        }
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!answerEnded && std::chrono::steady_clock::now() < end) co_await sleepFor(5ms);
        HTTP3Request request(HTTPMethod::get, "https", "localhost", "/after");
        HTTP3Response response = co_await client.connection->sendRequest(std::move(request));
        after = std::to_string(response.status) + " " + text(co_await std::move(response).body().data(100));
    });
    ASSERT_TRUE(loop.runUntil([&] { return run->done; }, 60s)) << written << " bytes of the body written";
    EXPECT_EQ(run->failure, "");
    ASSERT_TRUE(stopCode.has_value()) << "the body was never stopped; " << written << " bytes written";
    EXPECT_EQ(*stopCode, 0x100u) << "STOP_SENDING with H3_NO_ERROR";
    EXPECT_LT(written, bodySize);
    // The complete answer: HEADERS, then DATA "thanks", then the end of the stream.
    EXPECT_TRUE(answerEnded);
    HTTP3FrameReader reader(1 << 16);
    reader.append(answer);
    auto first = reader.next();
    ASSERT_TRUE(first && *first && (**first).is<HTTP3Frame::Headers>());
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    const auto* data = (**second).getIf<HTTP3Frame::Data>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(text(data->payload), "thanks");
    EXPECT_EQ(after, "200 still here");
    EXPECT_FALSE(client.peerClose().has_value());

    auto cleanup = loop.start([&]() -> asio::awaitable<void> { co_await client.endpoint->stop(); });
    loop.runUntil([&] { return cleanup->done; });
}

}  // namespace
}  // namespace corvalis::http3
