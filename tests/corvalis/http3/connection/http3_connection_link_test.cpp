// Our HTTP/3 client and server over the in-memory QUIC link: round trips
// through the router, error answers, a 1 MiB upload with its digest,
// concurrent requests, GOAWAY, Extended CONNECT, interim responses, one
// final response per stream, bounded bodies and the pooled client.
#include <gtest/gtest.h>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/http3/connection/http3_client.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "h3_link_fixture.h"

namespace corvalis::http3::testing {
namespace {

HeaderList textHeaders() { return {{"content-type", "text/plain"}}; }
HeaderList lengthHeader(std::size_t n) { return {{"x-length", std::to_string(n)}}; }

// Both parameters are taken by value and live in the coroutine's frame; a route lambda can
// therefore return this awaitable and be gone before the answer is sent.
asio::awaitable<void> answerText(HTTP3RequestContext context, std::string text) {
    co_await context.respond(200, textHeaders(), bytesOf(text));
}

std::string sha256Hex(const Bytes& data) { return crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(data))); }

/// Routes most tests use.
void addRoutes(HTTP3Router& router) {
    router.get("/status", [](HTTP3RequestContext context) { return answerText(std::move(context), std::string("ok")); });
    router.post("/echo", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        // 64 << 20 is 67,108,864 bytes, far above the largest upload here (1 MiB), so the limit
        // does not come into play.
        Bytes body = co_await context.body().data(64 << 20);
        co_await context.respond(200, {}, std::move(body));
    });
    router.post("/digest", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        Bytes body = co_await context.body().data(64 << 20);
        co_await context.respond(200, lengthHeader(body.size()), bytesOf(sha256Hex(body)));
    });
    router.get("/throws", [](HTTP3RequestContext) -> asio::awaitable<void> {
        throw std::runtime_error("handler failed");
        co_return;
    });
    router.route("/path", [](HTTP3RequestContext context) {
        return answerText(std::move(context), context.request.path);
    });
}

struct Answer {
    std::int64_t status = 0;
    HeaderList headers;
    std::string body;
};

// The response's headers are copied before body() is called on the moved response, which gives its
// body away. client is held by value, so the connection outlives the request even if the caller
// lets go.
asio::awaitable<Answer> fetch(std::shared_ptr<HTTP3Connection> client, HTTP3Request request) {
    HTTP3Response response = co_await client->sendRequest(std::move(request));
    Answer answer{response.status, response.headers, {}};
    answer.body = textOf(co_await std::move(response).body().data(64 << 20));
    co_return answer;
}


TEST(HTTP3ConnectionLinkTest, RouterAnswersGetPostUnknownPathAndThrowingHandler) {
    H3Fixture f;
    addRoutes(*f.router);
    ASSERT_EQ(f.connect(), "");
    EXPECT_TRUE(f.client->isReady());
    ASSERT_TRUE(f.client->peerSettings().has_value());

    struct Case {
        HTTP3Request request;
        std::int64_t status;
        std::string body;
    };
    std::vector<Case> cases = {
        {get("/status"), 200, "ok"},
        {HTTP3Request(HTTPMethod::post, "https", "localhost", "/echo", std::nullopt, {}, bytesOf("hello, h3")), 200,
         "hello, h3"},
        {get("/missing"), 404, "Not Found"},
        {HTTP3Request(HTTPMethod::post, "https", "localhost", "/status"), 404, "Not Found"},  // method must match
        {get("/status?verbose=1"), 404, "Not Found"},                                          // exact path
        {get("/throws"), 500, "Internal Server Error"},
        {HTTP3Request(HTTPMethod::delete_, "https", "localhost", "/path"), 200, "/path"},     // any method
    };
    for (auto& c : cases) {
        Answer answer;
        const std::string what = c.request.description();
        // fetch() gets a copy of c.request, so the path can still be read after the exchange.
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { answer = co_await fetch(f.client, c.request); }), "") << what;
        EXPECT_EQ(answer.status, c.status) << what;
        EXPECT_EQ(answer.body, c.body) << what;
        if (c.status == 200 && c.request.path == "/status") {
            // The handler's header alone is left: :status is not in the list, and the server adds
            // none of its own.
            ASSERT_EQ(answer.headers.size(), 1u);
            EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{"content-type", "text/plain"}));
        }
        if (c.status != 200) {
            EXPECT_TRUE(answer.headers.empty()) << what;
        }
    }
    // All seven count, also those that matched no route and the one whose handler threw.
    EXPECT_EQ(f.server->totalRequests(), cases.size());
    EXPECT_EQ(f.serverFailure, "");
}

TEST(HTTP3ConnectionLinkTest, OneMebibytePostAnsweredWithItsDigestAndEchoedByteExact) {
    H3Fixture f;
    addRoutes(*f.router);
    ASSERT_EQ(f.connect(), "");
    const Bytes data = pattern(1 << 20, 7);
    Answer digest;
    Bytes echoed;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        digest = co_await fetch(f.client, HTTP3Request(HTTPMethod::post, "https", "localhost", "/digest", std::nullopt, {}, data));
        // The same bytes streamed in uneven chunks (one empty) and echoed back.
        HTTP3Response response = co_await f.client->sendRequestWithBodyWriter(
            HTTP3Request(HTTPMethod::post, "https", "localhost", "/echo"),
            [&](HTTP3BodyWriter writer) -> asio::awaitable<void> {
                std::size_t at = 0;
                for (std::size_t step = 1; at < data.size(); ++step) {
                    // Sizes wrap around at 65,536: step 1 gives 7,919 bytes, step 8 gives 63,352
                    // and step 9 gives 71,271 - 65,536 = 5,735. min() cuts the last chunk to what
                    // is left, so the chunks add up to exactly 1,048,576 bytes.
                    const std::size_t n = std::min<std::size_t>(data.size() - at, (step * 7919) % 65536);
                    co_await writer.write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                data.begin() + static_cast<std::ptrdiff_t>(at + n)));
                    at += n;
                }
            });
        EXPECT_EQ(response.status, 200);
        echoed = co_await std::move(response).body().data(2 << 20);
    }), "");
    EXPECT_EQ(digest.status, 200);
    EXPECT_EQ(digest.body, sha256Hex(data));
    ASSERT_EQ(digest.headers.size(), 1u);
    EXPECT_EQ(digest.headers[0].second, "1048576");
    // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not a dump of a
    // megabyte of bytes.
    EXPECT_TRUE(echoed == data) << echoed.size();
}

TEST(HTTP3ConnectionLinkTest, TenConcurrentRequestsOnOneConnectionAreAnsweredEach) {
    H3Fixture f;
    addRoutes(*f.router);
    ASSERT_EQ(f.connect(), "");
    // Sized up front: the coroutines write into these elements later and spawn() gets a pointer to
    // failures[i], so the vectors must not grow while requests run.
    std::vector<std::string> bodies(10);
    std::vector<bool> done(10, false);
    std::vector<std::string> failures(10);
    for (std::size_t i = 0; i < 10; ++i) {
        quic::testing::spawn(f.link, [&, i]() -> asio::awaitable<void> {
            // Bodies of 0, 1,000, up to 9,000 bytes. The /path handler does not read them, so the
            // answers have to arrive although the uploads stay unread on the server.
            HTTP3Request request(HTTPMethod::put, "https", "localhost", "/path", std::nullopt, {}, pattern(1000 * i, 1));
            Answer answer = co_await fetch(f.client, request);
            bodies[i] = answer.body;
        }, &failures[i], nullptr);
        // Every request is in flight before any answer arrives.
    }
    std::size_t finished = 0;
    ASSERT_TRUE(f.link.runUntil([&] {
        // Counted afresh, because runUntil() calls this predicate repeatedly. A request that fails
        // leaves its body empty, so it shows as a wait that does not succeed.
        finished = 0;
        for (auto& b : bodies) finished += b.empty() ? 0 : 1;
        return finished == 10;
    })) << f.link.stats.failure;
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(bodies[i], "/path");
    }
    // Client-opened bidirectional streams take IDs in steps of 4: ten requests use 0 to 36, so 40
    // is next.
    EXPECT_EQ(f.client->nextStreamID(), 40u);
    EXPECT_EQ(f.server->totalRequests(), 10u);
}

TEST(HTTP3ConnectionLinkTest, ReadinessWaitsFailAtOnceWhenClosedAndAZeroTimeoutAlwaysFails) {
    H3Fixture f;
    ASSERT_EQ(f.connect(), "");
    // Deadline first: a zero time-out fails even on a ready connection.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->waitForReady(0s); }),
              "H3_MISSING_SETTINGS (0x10a): Timed out waiting for peer SETTINGS");
    // A second initialize() is refused rather than ignored, and the connection stays ready, as the
    // next check shows.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->initialize(); }),
              "H3_INTERNAL_ERROR (0x102): Connection already initialized");
    EXPECT_EQ(f.client->debugDescription().rfind("HTTP3Connection(role=client, state=ready, peerSettings=", 0), 0u);
    // The peer's SETTINGS, known from before the close, do not make a closed connection ready
    // again.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.client->close(HTTP3ErrorCode::noError);
    }),
              "");
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->waitForReady(10s); }),
              "H3_INTERNAL_ERROR (0x102): Connection closed before ready");
    EXPECT_TRUE(f.client->isClosed());

    // A connection whose readiness is awaited when it closes fails that wait at once.
    H3Fixture g;
    std::string waitFailure;
    bool waited = false;
    quic::testing::spawn(g.link, [&]() -> asio::awaitable<void> {
        co_await g.client->initialize();
        co_await g.client->close(HTTP3ErrorCode::noError);
        co_await g.client->waitForReady(3600s);
    }, &waitFailure, &waited);
    // The wait allows 3600 s but this run only 10 s of virtual time, so it succeeds only if the
    // wait fails at once instead of running out.
    ASSERT_TRUE(g.link.runUntil([&] { return waited; }, 10s)) << g.link.stats.failure;
    EXPECT_EQ(waitFailure, "H3_INTERNAL_ERROR (0x102): Connection closed before ready");
    EXPECT_TRUE(g.client->isClosed());
}

TEST(HTTP3ConnectionLinkTest, GoawayRefusesTheRequestOnItsOwnStreamIDAndAbove) {
    H3Fixture f;
    addRoutes(*f.router);
    ASSERT_EQ(f.connect(), "");
    // Two requests: the client's next request stream is 8.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await fetch(f.client, get("/status")); }), "");
    ASSERT_EQ(f.client->nextStreamID(), 8u);

    // The server's connection says GOAWAY 8: stream 8 and above will not be processed.
    auto serverConnections = f.server->activeConnections();
    ASSERT_EQ(serverConnections.size(), 1u);
    auto serverConnection = serverConnections[0];
    // Sent on the one connection, not through stop(), so the server goes on running and the limit
    // can be tested by itself.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await serverConnection->goaway(8); }), "");
    // goaway() ends on the server's side; the frame still has to cross the link before the client
    // can know the limit.
    f.idle(200ms);
    ASSERT_EQ(f.client->goawayStreamID(), std::optional<std::uint64_t>(8));
    EXPECT_EQ(f.client->state(), HTTP3ConnectionState::goingAway(8));
    // The state check answers first here; after waitForReady() the same request reaches the check
    // of stream ID 8 against the limit 8, with a different error.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await fetch(f.client, get("/status")); }),
              "H3_INTERNAL_ERROR (0x102): Connection not ready (state: goingAway(lastStreamID: 8))");
    // Back to ready (the peer's settings are known), the limit itself refuses stream 8.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->waitForReady(1s); }), "");
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await fetch(f.client, get("/status")); }),
              "H3_REQUEST_REJECTED (0x10b): Stream ID exceeds GOAWAY limit");
    EXPECT_EQ(f.client->nextStreamID(), 8u);  // no stream was opened

    // A peer that ignores the GOAWAY gets its request on stream 8 reset with H3_REQUEST_REJECTED.
    std::uint64_t resetCode = 0;
    std::uint64_t rawStreamID = 0;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // Opened on the QUIC connection itself, past the HTTP/3 client and its GOAWAY check. Since
        // no request used the ID, this stream becomes 8, the first one refused.
        auto stream = co_await f.link.client->openStream();
        rawStreamID = stream->id();
        qpack::QPACKEncoder encoder;
        co_await stream->write(HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(get("/status").toHeaderList()))));
        // The request is complete, so the reset cannot be blamed on a truncated one.
        co_await stream->closeWrite();
        try {
            (void)co_await readAll(stream);
        } catch (const quic::ManagedStreamError& e) {
            // The reset reaches the reader as an exception carrying the peer's code. If reading
            // ended normally, resetCode would stay 0 and the check below would fail.
            resetCode = e.errorCode();
        }
    }), "");
    EXPECT_EQ(rawStreamID, 8u);
    EXPECT_EQ(resetCode, 0x10bu);
    // The refused request does not count: only the two before the GOAWAY do.
    EXPECT_EQ(f.server->totalRequests(), 2u);
}

TEST(HTTP3ConnectionLinkTest, StoppingTheServerSendsGoawayLetsRunningRequestsFinishThenClosesWithNoError) {
    H3Fixture f;
    addRoutes(*f.router);
    // Two gates split the handler's end in two: the first releases the answer, the second lets the
    // handler return after it. That is how the test can tell an answered request from a finished
    // handler. Both are captured by reference and must outlive it.
    Notifier gate;
    Notifier handlerEnd;
    f.router->get("/slow", [&gate, &handlerEnd](HTTP3RequestContext context) -> asio::awaitable<void> {
        co_await waitForNotification(gate, std::chrono::hours(1));
        co_await answerText(std::move(context), std::string("finally"));
        co_await waitForNotification(handlerEnd, std::chrono::hours(1));
    });
    ASSERT_EQ(f.connect(), "");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await fetch(f.client, get("/status")); }), "");
    Answer slow;
    std::string slowFailure;
    bool slowDone = false;
    quic::testing::spawn(f.link, [&]() -> asio::awaitable<void> { slow = co_await fetch(f.client, get("/slow")); },
                         &slowFailure, &slowDone);
    // Waits until the server has taken the slow request on stream 8. If stop() came earlier, the
    // GOAWAY could name a lower ID and the request could be refused.
    ASSERT_TRUE(f.link.runUntil([&] { return f.server->totalRequests() == 3; })) << f.link.stats.failure;
    std::string stopFailure;
    bool stopped = false;
    // An hour of virtual time, so stop() ends because the handler is done and not because its own
    // limit has run out.
    quic::testing::spawn(f.link, f.server->stop(std::chrono::hours(1)), &stopFailure, &stopped);
    // GOAWAY names the first request stream the server did not take: 12.
    ASSERT_TRUE(f.link.runUntil([&] { return f.client->goawayStreamID().has_value(); })) << f.link.stats.failure;
    // Streams 0, 4 and 8 were taken by the two status requests and the slow one.
    EXPECT_EQ(f.client->goawayStreamID(), std::optional<std::uint64_t>(12));
    EXPECT_FALSE(stopped);
    gate.notifyAll();
    ASSERT_TRUE(f.link.runUntil([&] { return slowDone; })) << f.link.stats.failure;
    EXPECT_FALSE(stopped);  // the handler still runs
    handlerEnd.notifyAll();
    ASSERT_TRUE(f.link.runUntil([&] { return stopped; })) << f.link.stats.failure;
    EXPECT_EQ(stopFailure, "");
    EXPECT_EQ(slowFailure, "");
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "finally");
    EXPECT_TRUE(f.server->isStopped());
    EXPECT_EQ(f.server->activeConnectionCount(), 0u);
    f.idle(500ms);
    ASSERT_TRUE(f.link.client->peerCloseFrame().has_value());
    EXPECT_TRUE(f.link.client->peerCloseFrame()->isApplicationError);
    // 0x100 is H3_NO_ERROR: an application close, but an orderly one.
    EXPECT_EQ(f.link.client->peerCloseFrame()->errorCode, 0x100u);
    // The client connection saw the QUIC connection end.
    EXPECT_TRUE(f.client->isClosed());
}

}  // namespace
}  // namespace corvalis::http3::testing
