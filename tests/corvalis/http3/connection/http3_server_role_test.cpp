// Our HTTP/3 client against a server-role HTTP3Connection of our own on the in-memory
// link, whose tables a test can read: PRIORITY_UPDATE sent by the client and recorded by
// the server, MAX_PUSH_ID ignored by a server, an update that comes before its request's
// HEADERS winning over the request's "priority" field, a push stream opened by a client,
// and trailers both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvalis/quic/endpoint/managed_errors.h"
#include "h3_link_fixture.h"

namespace corvalis::http3::testing {
namespace {

using quic::StreamPriority;

/// Our client and a bare server-role connection whose requests a test takes itself.
struct ServerRoleFixture : LinkRunner {
    ServerRoleFixture() : LinkRunner(LinkConfig{}) {
        link.onServer = [this](quic::ManagedConnection& quic) {
            server = HTTP3Connection::create(quic.shared_from_this(), HTTP3Connection::Role::server,
                                             HTTP3Settings{});
            quic::testing::spawn(link, server->initialize(), &serverFailure, nullptr);
        };
        client =
            HTTP3Connection::create(link.client, HTTP3Connection::Role::client, HTTP3Settings{});
        link.start();
    }
    std::string connect() {
        return run([this]() -> asio::awaitable<void> {
            co_await client->initialize();
            co_await client->waitForReady(10s);
        });
    }
    /// Answers the next request with `respond`; the request is kept in `lastRequest`.
    void answerNext(std::function<asio::awaitable<void>(HTTP3RequestContext&)> respond) {
        quic::testing::spawn(
            link,
            [this, respond]() -> asio::awaitable<void> {
                auto context = co_await server->incomingRequests().next();
                if (!context) co_return;
                lastRequest = context->request;
                co_await respond(*context);
            },
            &serverFailure, nullptr);
    }

    std::shared_ptr<HTTP3Connection> server;
    std::shared_ptr<HTTP3Connection> client;
    std::string serverFailure;
    HTTP3Request lastRequest;
};

TEST(HTTP3ServerRoleTest, PriorityUpdatesTravelOnTheControlStreamAndWinOverTheRequestField) {
    ServerRoleFixture f;
    ASSERT_EQ(f.connect(), "");
    const StreamPriority updated(1, true);
    // The update for stream 0 goes out before the request on stream 0; MAX_PUSH_ID follows it.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.client->sendPriorityUpdate(0, updated);
        co_await f.client->localControlStream()->write(frame(HTTP3Frame::maxPushID(8)));
    }),
              "");
    ASSERT_TRUE(f.link.runUntil([&] {
        return f.server->streamPriorities().allStreamPriorities().count(0) > 0;
    })) << f.link.stats.failure;
    EXPECT_EQ(f.server->streamPriorities().allPendingPriorityUpdates(),
              (std::map<std::uint64_t, StreamPriority>{{0, updated}}));
    EXPECT_EQ(f.client->streamPriorities().priority(0), updated);

    std::vector<std::int64_t> statuses;
    std::uint64_t answered = 0;
    std::map<std::uint64_t, StreamPriority> whileAnswering;
    quic::testing::spawn(
        f.link,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                auto context = co_await f.server->incomingRequests().next();
                if (!context) co_return;
                whileAnswering[context->streamID] = f.server->streamPriorities().priority(context->streamID);
                HeaderList none;
                co_await context->respond(204, std::move(none));
                ++answered;
            }
        },
        &f.serverFailure, nullptr);
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        const std::vector<std::string> fields = {"u=5", "u=6, i"};
        for (const auto& field : fields) {
            HTTP3Request request(HTTPMethod::get, "https", "localhost", "/", std::nullopt,
                                 {{"priority", field}});
            statuses.push_back((co_await f.client->sendRequest(std::move(request))).status);
        }
    }),
              "");
    EXPECT_EQ(statuses, (std::vector<std::int64_t>{204, 204}));
    EXPECT_EQ(answered, 2u);
    // Stream 0 keeps the update that came first; stream 4 takes its own field.
    EXPECT_EQ(whileAnswering, (std::map<std::uint64_t, StreamPriority>{{0, updated}, {4, StreamPriority(6, true)}}));
    // Answered streams are forgotten.
    EXPECT_TRUE(f.server->streamPriorities().allPendingPriorityUpdates().empty());
    EXPECT_TRUE(f.server->streamPriorities().allStreamPriorities().empty());
    EXPECT_FALSE(f.server->isClosed());
    EXPECT_FALSE(f.client->isClosed());
    EXPECT_EQ(f.serverFailure, "");
}

// RFC 9218 section 7.2: an update that can never name a request stream of the connection
// closes it with H3_ID_ERROR; one for a request stream not opened yet is kept.
TEST(HTTP3ServerRoleTest, PriorityUpdatesForIDsNoRequestCanHaveCloseTheConnection) {
    struct Case {
        const char* name;
        std::function<HTTP3Frame(std::uint64_t limit)> update;
        bool refused;
    };
    const StreamPriority p(2, false);
    const auto request = [p](std::uint64_t id) { return HTTP3Frame::priorityUpdateRequest(id, p); };
    const std::vector<Case> cases = {
        {"server-initiated bidirectional", [&](std::uint64_t) { return request(1); }, true},
        {"client-initiated unidirectional", [&](std::uint64_t) { return request(2); }, true},
        {"server-initiated unidirectional", [&](std::uint64_t) { return request(3); }, true},
        {"beyond the stream limit", [&](std::uint64_t limit) { return request(4 * limit); }, true},
        {"a push never promised", [&](std::uint64_t) { return HTTP3Frame::priorityUpdatePush(0, p); }, true},
        {"the last request stream the limit allows", [&](std::uint64_t limit) { return request(4 * (limit - 1)); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerRoleFixture f;
        ASSERT_EQ(f.connect(), "");
        ASSERT_TRUE(f.link.runUntil([&] { return f.server != nullptr; })) << f.link.stats.failure;
        const auto limit = f.server->quicConnection()->peerStreamLimit(true);
        ASSERT_TRUE(limit.has_value());
        ASSERT_GT(*limit, 2u);
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
            co_await f.client->localControlStream()->write(frame(c.update(*limit)));
            co_await f.client->localControlStream()->write(frame(request(8)));
        }),
                  "");
        if (c.refused) {
            ASSERT_TRUE(f.link.runUntil([&] { return f.server->isClosed(); }, 30s)) << f.link.stats.failure;
            ASSERT_TRUE(f.server->closeError().has_value());
            EXPECT_EQ(*f.server->closeError(), HTTP3ErrorCode::idError);
        } else {
            ASSERT_TRUE(f.link.runUntil([&] { return f.server->streamPriorities().hasPriority(8); }))
                << f.link.stats.failure;
            EXPECT_FALSE(f.server->isClosed());
            EXPECT_EQ(f.server->streamPriorities().allPendingPriorityUpdates().size(), 2u);
        }
    }
}

TEST(HTTP3ServerRoleTest, APushStreamOpenedByAClientIsRefusedAndTheConnectionStaysOpen) {
    ServerRoleFixture f;
    ASSERT_EQ(f.connect(), "");
    // The server refuses the stream with STOP_SENDING (H3_STREAM_CREATION_ERROR).
    std::string refusal;
    std::shared_ptr<quic::QUICStreamProtocol> push;
    const Bytes header = {0x01, 0x00};  // push stream type, push ID 0
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        push = co_await f.link.client->openUniStream();
        co_await push->write(header);
    }),
              "");
    const Bytes more(1, 0x00);
    for (int i = 0; i < 20 && refusal.empty(); ++i) {
        f.idle(50ms);
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
            try {
                co_await push->write(more);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        }),
                  "");
    }
    // Our side answers the STOP_SENDING with RESET_STREAM, and the next write fails with the
    // server's code, H3_STREAM_CREATION_ERROR (the stream may have ended and gone by then).
    EXPECT_EQ(refusal, "ManagedStreamError.streamReset(259)");
    EXPECT_FALSE(f.server->isClosed());
    // The connection still carries requests.
    f.answerNext([](HTTP3RequestContext& context) { return context.respond(200, {}); });
    std::int64_t status = 0;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        status = (co_await f.client->sendRequest(
                      HTTP3Request(HTTPMethod::get, "https", "localhost", "/")))
                     .status;
    }),
              "");
    EXPECT_EQ(status, 200);
}

Bytes headersFrame(const HeaderList& fields) {
    qpack::QPACKEncoder encoder;
    return frame(HTTP3Frame::headers(encoder.encode(fields)));
}

// A request's trailer section reaches the handler; a response's goes out after its body, and
// our client's reader keeps it out of the body.
TEST(HTTP3ServerRoleTest, TrailersBothWays) {
    ServerRoleFixture f;
    ASSERT_EQ(f.connect(), "");
    const auto echoWithTrailers = [](HTTP3RequestContext& context) -> asio::awaitable<void> {
        Bytes body = co_await context.body().data(1 << 20);
        HeaderList headers = {{"content-type", "text/plain"}};
        std::optional<HeaderList> trailers = HeaderList{{"x-served", "1"}};
        co_await context.respond(200, std::move(headers), std::move(body), std::move(trailers));
    };
    f.answerNext(echoWithTrailers);
    Bytes wire =
        headersFrame(HTTP3Request(HTTPMethod::post, "https", "localhost", "/echo").toHeaderList());
    for (const Bytes& part :
         {frame(HTTP3Frame::data(bytesOf("abc"))), headersFrame({{"x-checksum", "c"}})})
        wire.insert(wire.end(), part.begin(), part.end());
    Bytes answer;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto stream = co_await f.link.client->openStream();
        co_await stream->write(wire);
        co_await stream->closeWrite();
        answer = co_await readAll(stream);
    }),
              "");
    EXPECT_EQ(f.lastRequest.trailers, (std::optional<HeaderList>(HeaderList{{"x-checksum", "c"}})));
    HTTP3FrameReader reader;
    reader.append(answer);
    std::vector<HTTP3Frame> frames;
    while (true) {
        auto next = reader.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        frames.push_back(std::move(**next));
    }
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_TRUE(frames[1].is<HTTP3Frame::Data>());
    EXPECT_EQ(textOf(frames[1].getIf<HTTP3Frame::Data>()->payload), "abc");
    ASSERT_TRUE(frames[2].is<HTTP3Frame::Headers>());
    EXPECT_EQ(qpack::QPACKDecoder(256, 65536)
                  .decode(frames[2].getIf<HTTP3Frame::Headers>()->payload)
                  .value(),
              (HeaderList{{"x-served", "1"}}));

    // Our client: request trailers go out after the body, response trailers stay out of the body.
    f.answerNext(echoWithTrailers);
    std::string body;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        HTTP3Request request(HTTPMethod::post, "https", "localhost", "/echo", std::nullopt, {},
                             bytesOf("xyz"), HeaderList{{"x-checksum", "z"}});
        HTTP3Response response = co_await f.client->sendRequest(std::move(request));
        body = textOf(co_await std::move(response).body().data(1 << 20));
    }),
              "");
    EXPECT_EQ(body, "xyz");
    EXPECT_EQ(f.serverFailure, "");
}

}  // namespace
}  // namespace corvalis::http3::testing
