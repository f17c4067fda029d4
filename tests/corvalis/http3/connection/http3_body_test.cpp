// Message bodies (bounded collection, UTF-8 and JSON, failures after the queued
// chunks, a producer held back while the channel is full and let go when
// nobody reads), response texts, body writers, the router's dispatch and
// the locked box.
#include <gtest/gtest.h>

#include <thread>

#include "corvalis/http3/server/http3_router.h"
#include "corvalis/http3/server/http3_server.h"
#include "h3_link_fixture.h"

namespace corvalis::http3::testing {
namespace {

/// Runs a coroutine to its end on a fresh loop; "" or the failure text.
template <class F>
std::string runOnLoop(F&& body) {
    asio::io_context io;
    std::string failure;
    corvalis::testing::spawnWith(io, std::forward<F>(body),
                                 [&](std::exception_ptr e) { failure = corvalis::testing::failureText(e); });
    io.run();
    return failure;
}

// Chunks go in through pushNow, which needs no coroutine, so a whole body can be queued before any
// loop runs. With finish set to false the channel stays open: a reader that takes the last chunk
// finds neither data nor an end, which is what the tests for early refusal and for fail() need.
std::shared_ptr<BodyChannel> channelOf(std::vector<std::string> chunks, bool finish = true) {
    auto channel = std::make_shared<BodyChannel>();
    for (auto& c : chunks) channel->pushNow(bytesOf(c));
    if (finish) channel->finish();
    return channel;
}

TEST(HTTP3BodyTest, CollectsWithinTheLimitAndRefusesAsSoonAsItIsPassed) {
    // (Channels are made outside the coroutines: g++ 12 mishandles braced lists in co_await expressions.)
    Bytes got;
    auto eight = channelOf({"abcd", "efgh"});
    // The limit is inclusive: 4 + 4 = 8 bytes pass a limit of 8.
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { got = co_await HTTP3Body(eight).data(8); }), "");
    EXPECT_EQ(textOf(got), "abcdefgh");
    auto seven = channelOf({"abcd", "efgh"});
    // One byte less and the second chunk crosses it, since 4 fits but 8 is more than 7.
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { (void)co_await HTTP3Body(seven).data(7); }),
              "HTTP3Body exceeded maximum allowed size of 7 bytes.");
    // Refused after the crossing chunk, without waiting for an end that never comes.
    auto open = channelOf({"abcd", "efgh"}, false);
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { (void)co_await HTTP3Body(open).data(5); }),
              "HTTP3Body exceeded maximum allowed size of 5 bytes.");
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> {
        // A body without bytes fits even a limit of 0, and next() after the collection reports the
        // end with an empty optional instead of waiting.
        HTTP3Body empty(Bytes{});
        got = co_await empty.data(0);
        auto next = co_await empty.next();
        EXPECT_FALSE(next.has_value());
    }), "");
    EXPECT_TRUE(got.empty());
    std::string text;
    auto utf8 = channelOf({"gr\xc3\xbc", "\xc3\x9f"});
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { text = co_await HTTP3Body(utf8).text(100); }), "");
    EXPECT_EQ(text, "gr\xc3\xbc\xc3\x9f");
    // 0xC3 opens a two-byte character, but 0x28 is no continuation byte (those run from 0x80 to
    // 0xBF), so the joined text is refused although it is well within the 100 bytes.
    auto broken = channelOf({"\xc3", "\x28"});
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { (void)co_await HTTP3Body(broken).text(100); }),
              "HTTP3Body data is not valid UTF-8.");
}

struct Greeting {
    std::string name;
    int count = 0;
};
// nlohmann::json finds this function by argument-dependent lookup, so it has to stay in the
// namespace of Greeting. at() throws when a key is missing and get_to() when the type does not
// fit; the error cases below rest on both.
void from_json(const nlohmann::json& j, Greeting& g) {
    j.at("name").get_to(g.name);
    j.at("count").get_to(g.count);
}

TEST(HTTP3BodyTest, JSONIsDecodedFromTheCollectedBytesWithinTheLimit) {
    // A document split across chunks, into a type and as a plain document.
    Greeting greeting;
    // The cut falls inside the string value, after the two bytes of the u-umlaut, so neither chunk
    // is valid JSON alone and decoding works only on the joined bytes.
    auto typed = channelOf({"{\"name\": \"gr\xc3\xbc", "n\", \"count\": 3}"});
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { greeting = co_await HTTP3Body(typed).json<Greeting>(64); }), "");
    EXPECT_EQ(greeting.name, "gr\xc3\xbcn");
    EXPECT_EQ(greeting.count, 3);
    nlohmann::json document;
    auto plain = channelOf({"[1, ", "2, 3]"});
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { document = co_await HTTP3Body(plain).json(64); }), "");
    EXPECT_EQ(document, nlohmann::json::array({1, 2, 3}));
    // The size limit comes first and its error passes through.
    auto large = channelOf({"[1, ", "2, 3]"});
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { (void)co_await HTTP3Body(large).json(5); }),
              "HTTP3Body exceeded maximum allowed size of 5 bytes.");
    // The decoder's own errors pass through as it reports them.
    struct Case {
        std::vector<std::string> chunks;
        bool typed;
        std::string errorStart;
    };
    // In order: a document cut off after a key, a body with no bytes at all (also a parse error,
    // not an empty document), a number where name needs a string, and a missing count. Only the
    // last two need the typed decoder, since as plain documents both are valid JSON.
    const std::vector<Case> cases = {
        {{"{\"name\": "}, false, "[json.exception.parse_error.101]"},
        {{}, false, "[json.exception.parse_error.101]"},
        {{"{\"name\": 1, \"count\": 2}"}, true, "[json.exception.type_error.302]"},
        {{"{\"name\": \"x\"}"}, true, "[json.exception.out_of_range.403]"},
    };
    for (const auto& c : cases) {
        auto channel = channelOf(c.chunks);
        const std::string failure = runOnLoop([&]() -> asio::awaitable<void> {
            if (c.typed)
                (void)co_await HTTP3Body(channel).json<Greeting>(64);
            else
                (void)co_await HTTP3Body(channel).json(64);
        });
        EXPECT_EQ(failure.rfind(c.errorStart, 0), 0u) << failure;
    }
}

TEST(HTTP3BodyTest, AFailedBodyDeliversItsChunksThenTheFailure) {
    auto channel = channelOf({"one", "two"}, false);
    // The failure is set while both chunks are still queued; it must take its place behind them
    // and not discard them.
    channel->fail(std::make_exception_ptr(HTTP3Error(HTTP3ErrorCode::requestIncomplete, "cut")));
    std::vector<std::string> chunks;
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> {
        HTTP3Body body(channel);
        while (auto c = co_await body.next()) chunks.push_back(textOf(*c));
    }), "H3_REQUEST_INCOMPLETE (0x10d): cut");
    EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two"}));
}

TEST(HTTP3BodyTest, AProducerWaitsWhileTheChannelIsFullAndGoesOnOnceNobodyReads) {
    asio::io_context io;
    // The bound counts bytes: push() queues its chunk first and then waits while 10 or more bytes
    // are queued. The queue can therefore pass the bound by part of a chunk, as with the 12 bytes
    // below.
    auto channel = std::make_shared<BodyChannel>(10);
    auto body = std::make_shared<HTTP3Body>(channel);
    int pushed = 0;
    bool producerDone = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            co_await channel->push(bytesOf("abcdef"));
            ++pushed;
        }
        channel->finish();
    }, [&](std::exception_ptr) { producerDone = true; });
    io.poll();
    EXPECT_EQ(pushed, 1);  // 6 bytes, then 12 >= 10: the second push waits
    EXPECT_EQ(channel->queuedBytes(), 12u);
    std::optional<Bytes> first;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await body->next(); }, asio::detached);
    io.poll();
    ASSERT_TRUE(first.has_value());
    // Taking 6 of the 12 bytes leaves 6, below 10, so the second push returns; the third brings
    // the queue to 12 again and waits.
    EXPECT_EQ(pushed, 2);  // one chunk taken: room for one more
    EXPECT_FALSE(producerDone);
    body.reset();  // the reader goes away: the producer is not held any longer
    io.poll();
    EXPECT_TRUE(producerDone);
    // The third push is released and the last two return without waiting, their bytes dropped: 5
    // pushes end, yet queuedBytes() is 0.
    EXPECT_EQ(pushed, 5);
    EXPECT_TRUE(channel->isAbandoned());
    EXPECT_EQ(channel->queuedBytes(), 0u);
}

TEST(HTTP3BodyTest, ResponsesWritersAndStreamingRefusal) {
    HTTP3Response buffered(200, {}, bytesOf("hello"));
    EXPECT_EQ(buffered.description(), "200 OK (5 bytes)");
    EXPECT_TRUE(buffered.isSuccess());
    EXPECT_FALSE(buffered.isStreaming());
    HTTP3Response streaming = HTTP3Response::streaming(404, {}, HTTP3Body(channelOf({})));
    EXPECT_EQ(streaming.description(), "404 Not Found (stream)");
    EXPECT_TRUE(streaming.isClientError());
    EXPECT_EQ(HTTP3Response(418, {}).statusText(), "Unknown");
    ASSERT_TRUE(HTTP3Response::fromHeaderList({{":status", "204"}, {"x", "y"}}));
    EXPECT_EQ(HTTP3Response::fromHeaderList({{"x", "y"}}).error().what(), std::string("Missing required pseudo-header: :status"));

    std::vector<std::size_t> written;
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> {
        HTTP3BodyWriter writer([&](Bytes chunk) -> asio::awaitable<void> {
            written.push_back(chunk.size());
            co_return;
        });
        Bytes five(5, 1);
        Bytes none;
        Bytes three(3, 1);
        co_await writer.write(five);
        co_await writer.write(none);
        co_await writer.write(three);
    }), "");
    // Three writes but two entries: the empty chunk does not reach the write function at all, so
    // no 0 appears between 5 and 3.
    EXPECT_EQ(written, (std::vector<std::size_t>{5, 3}));

    // A chunk written as a view (or shared, with its keep-alive) reaches a view function as the
    // caller's own bytes; a writer without one gets a copy through its write function. Empty
    // chunks write nothing.
    const Bytes kept = bytesOf("mapped");
    const auto keepAlive = std::make_shared<int>(7);
    std::vector<const std::uint8_t*> viewed;
    std::vector<const void*> heldBy;
    std::vector<Bytes> copied;
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> {
        HTTP3BodyWriter viewing([&](Bytes chunk) -> asio::awaitable<void> {
            copied.push_back(std::move(chunk));
            co_return;
        }, [&](ByteSpan chunk, std::shared_ptr<const void> holder) -> asio::awaitable<void> {
            viewed.push_back(chunk.data());
            heldBy.push_back(holder.get());
            co_return;
        });
        co_await viewing.writeView(kept);
        co_await viewing.writeShared(kept, keepAlive);
        co_await viewing.writeView(ByteSpan());
        co_await viewing.writeShared(ByteSpan(), keepAlive);
        HTTP3BodyWriter copying([&](Bytes chunk) -> asio::awaitable<void> {
            copied.push_back(std::move(chunk));
            co_return;
        });
        co_await copying.writeView(kept);
        co_await copying.writeShared(kept, keepAlive);
        co_await copying.writeView(ByteSpan());
    }), "");
    // Equal addresses, not just equal contents, prove that the bytes were not copied on the way.
    // The two empty writes added nothing.
    EXPECT_EQ(viewed, (std::vector<const std::uint8_t*>{kept.data(), kept.data()}));
    // writeView has no owner to hand over and passes null; writeShared passes the caller's.
    EXPECT_EQ(heldBy, (std::vector<const void*>{nullptr, keepAlive.get()}));
    // Both writers append here, so exactly two entries mean that the first one did not fall back
    // to its plain write function.
    EXPECT_EQ(copied, (std::vector<Bytes>{kept, kept}));

    // Built with a respond function only, which is why respondStreaming below must throw.
    HTTP3RequestContext context(HTTP3Request(HTTPMethod::get, "https", "h", "/"), 0,
                                [](std::int64_t, HeaderList, Bytes, std::optional<HeaderList>) -> asio::awaitable<void> { co_return; });
    bool producerCalled = false;
    HTTP3BodyProducer producer = [&](HTTP3BodyWriter) -> asio::awaitable<void> {
        producerCalled = true;
        co_return;
    };
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> {
        HeaderList none;
        co_await context.respondStreaming(200, none, std::nullopt, producer);
    }), "H3_INTERNAL_ERROR (0x102): Streaming respond not available (context created without streaming support)");
    EXPECT_FALSE(producerCalled);
}

struct Recorded {
    std::vector<std::string> calls;
};

// Instead of sending, the respond function appends status and body to answers. The vector is
// captured as a shared pointer, so that the lambda and the test work on one list wherever the
// context is moved.
HTTP3RequestContext contextFor(HTTPMethod method, std::string path, std::shared_ptr<std::vector<std::pair<std::int64_t, std::string>>> answers) {
    return HTTP3RequestContext(HTTP3Request(method, "https", "h", std::move(path)), 0,
                               [answers](std::int64_t status, HeaderList, Bytes body, std::optional<HeaderList>) -> asio::awaitable<void> {
                                   answers->emplace_back(status, textOf(body));
                                   co_return;
                               });
}

TEST(HTTP3RouterTest, FirstMatchingRouteByMethodAndExactPathElseNotFound) {
    auto router = HTTP3Router::create();
    auto calls = std::make_shared<std::vector<std::string>>();
    const auto record = [calls](std::string name) {
        return [calls, name](HTTP3RequestContext) -> asio::awaitable<void> {
            calls->push_back(name);
            co_return;
        };
    };
    router->get("/status", record("get-status"));
    // Same method and path as the route before: it must never run, because routes are tried in the
    // order they were added.
    router->get("/status", record("second-get-status"));
    router->route("/any", record("any"));
    router->post("/fails", [](HTTP3RequestContext) -> asio::awaitable<void> {
        // The co_return after the throw cannot be reached, but it makes the lambda a coroutine, so
        // the exception travels through the awaitable and not out of the call itself.
        throw std::runtime_error("route failed");
        co_return;
    });
    auto answers = std::make_shared<std::vector<std::pair<std::int64_t, std::string>>>();
    // Taken once, before setNotFound() is called further down, and used to the end: the change
    // there still takes effect, so the handler reads the router's current state at each dispatch.
    auto handler = router->handler();
    struct Case {
        HTTPMethod method;
        std::string path;
        std::string expected;  // a route's name, or "404"
    };
    // A wrong method gives 404 like an unknown path, the query string is part of the compared
    // path, and letters must match in case. A route() entry takes either method tried here.
    for (const auto& c : std::vector<Case>{{HTTPMethod::get, "/status", "get-status"},
                                           {HTTPMethod::post, "/status", "404"},
                                           {HTTPMethod::get, "/status?verbose=1", "404"},
                                           {HTTPMethod::get, "/Status", "404"},
                                           {HTTPMethod::delete_, "/any", "any"},
                                           {HTTPMethod::options, "/any", "any"}}) {
        calls->clear();
        answers->clear();
        auto context = contextFor(c.method, c.path, answers);
        EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { co_await handler(context); }), "");
        if (c.expected == "404") {
            EXPECT_TRUE(calls->empty()) << c.path;
            ASSERT_EQ(answers->size(), 1u) << c.path;
            EXPECT_EQ((*answers)[0], (std::pair<std::int64_t, std::string>{404, "Not Found"}));
        } else {
            EXPECT_EQ(*calls, std::vector<std::string>{c.expected}) << c.path;
        }
    }
    auto failing = contextFor(HTTPMethod::post, "/fails", answers);
    // The router passes a route's exception on unchanged, leaving it to its caller to turn it into
    // an answer.
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { co_await handler(failing); }), "route failed");
    router->setNotFound(record("custom-not-found"));
    calls->clear();
    auto unmatched = contextFor(HTTPMethod::get, "/nothing", answers);
    EXPECT_EQ(runOnLoop([&]() -> asio::awaitable<void> { co_await handler(unmatched); }), "");
    EXPECT_EQ(*calls, std::vector<std::string>{"custom-not-found"});
}

TEST(HTTP3RouterTest, LockedBoxTakesChangesFromManyThreads) {
    LockedBox<std::vector<int>> box(std::vector<int>{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&box, t] {
            // Calling push_back from several threads without the lock would be a data race. The
            // order of the elements is open, so only the count is checked: 4 * 1000 = 4000.
            for (int i = 0; i < 1000; ++i) box.withLock([&](std::vector<int>& v) { v.push_back(t); });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(box.get().size(), 4000u);
}

}  // namespace
}  // namespace corvalis::http3::testing

namespace corvalis::http3::testing {
namespace {

TEST(HTTP3ServerTest, StartsOnceNeedsARequestHandlerAndDescribesItself) {
    asio::io_context io;
    auto server = HTTP3Server::create(HTTP3Settings{}, 2);
    QUICConnectionSource source;
    std::string failure;
    asio::co_spawn(io, server->serve(source), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            failure = ex.what();
        }
    });
    // A context whose work has run out is stopped, and poll() would then return at once; restart()
    // clears that before each new round.
    io.restart();
    io.poll();
    EXPECT_EQ(failure, "H3_INTERNAL_ERROR (0x102): No request handler registered. Call onRequest() first.");
    // A refused start leaves the server idle, so handlers can still be registered and serve()
    // called again with the same source.
    EXPECT_EQ(server->state(), HTTP3Server::State::idle);
    EXPECT_EQ(server->debugDescription(),
              "HTTP3Server(state=idle, connections=0, totalAccepted=0, totalRequests=0, settings=HTTP3Settings(defaults))");
    server->onRequest([](HTTP3RequestContext) -> asio::awaitable<void> { co_return; });
    server->onExtendedConnect([](ExtendedConnectContext) -> asio::awaitable<void> { co_return; });
    bool served = false;
    asio::co_spawn(io, server->serve(source), [&](std::exception_ptr) { served = true; });
    io.restart();
    io.poll();
    EXPECT_TRUE(server->isListening());
    failure.clear();
    QUICConnectionSource other;
    // Refused because the first serve() still runs. The description checked afterwards still says
    // listening, so the refusal does not disturb the running one.
    asio::co_spawn(io, server->serve(other), [&](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            failure = ex.what();
        }
    });
    io.restart();
    io.poll();
    EXPECT_EQ(failure, "H3_INTERNAL_ERROR (0x102): Server already started (state: listening)");
    EXPECT_EQ(server->debugDescription(),
              "HTTP3Server(state=listening, connections=0, totalAccepted=0, totalRequests=0, "
              "settings=HTTP3Settings(defaults), extendedConnect=enabled)");
    source.finish();  // the connection source ends: the serve loop ends
    io.restart();
    io.poll();
    // served is set only in the completion callback, so it proves that the serve coroutine itself
    // has ended, not merely that the state changed.
    EXPECT_TRUE(served);
    EXPECT_TRUE(server->isStopped());
    asio::co_spawn(io, server->stop(std::chrono::seconds(1)), asio::detached);  // nothing to do when not listening
    io.restart();
    io.poll();
    EXPECT_TRUE(server->isStopped());
}

}  // namespace
}  // namespace corvalis::http3::testing
