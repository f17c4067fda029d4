// Request and response exchanges over the in-memory link: Extended CONNECT
// (settings, refusal, the bytes after each head), interim responses, one
// final response per stream, bodies bounded while nobody reads them, a
// body broken off by a reset, and the pooled client.
#include <gtest/gtest.h>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/http3/connection/http3_client.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "h3_link_fixture.h"

namespace corvalis::http3::testing {
namespace {

// A field for the 103 response, the interim status whose use is to announce links early.
HeaderList linkHeader() { return {{"link", "</style.css>; rel=preload"}}; }

// Extended CONNECT is off in default settings, so tests that need it pass these to the fixture.
HTTP3Settings connectEnabled() {
    HTTP3Settings settings;
    settings.enableConnectProtocol = true;
    return settings;
}

TEST(HTTP3ExchangeTest, ExtendedConnectAgainstAServerWithoutItFailsWithTheSettingsErrorAndOpensNoStream) {
    H3Fixture f;
    ASSERT_EQ(f.connect(), "");
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> {
        (void)co_await f.client->sendExtendedConnect(HTTP3Request::webTransportConnect("https", "localhost", "/wt"));
    }), "H3_SETTINGS_ERROR (0x109): Peer has not enabled SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 9220 §3)");
    // The next stream ID is still 0, the first one a client can use, so the refusal came before a
    // stream was opened and no ID was spent.
    EXPECT_EQ(f.client->nextStreamID(), 0u);
    // Not an Extended CONNECT at all.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await f.client->sendExtendedConnect(get("/")); }),
              "H3_INTERNAL_ERROR (0x102): sendExtendedConnect requires a request with connectProtocol set");
}

TEST(HTTP3ExchangeTest, ExtendedConnectWithoutHandlerIsRefusedWith501AndTheEndOfTheStream) {
    H3Fixture f(connectEnabled());
    ASSERT_EQ(f.connect(), "");
    ExtendedConnectResult result;
    Bytes rest;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        result = co_await f.client->sendExtendedConnect(HTTP3Request::webTransportConnect("https", "localhost", "/wt"));
        // readAll returns only at the end of the stream, so this line finishing at all shows that
        // the server closed its side after the 501.
        rest = co_await readAll(result.stream);
    }), "");
    EXPECT_EQ(result.response.status, 501);
    EXPECT_TRUE(rest.empty());
}

TEST(HTTP3ExchangeTest, BytesAfterEachExtendedConnectHeadAreKeptForTheSession) {
    H3Fixture f(connectEnabled());
    Bytes serverInitialData;
    Bytes serverReadMore;
    // This handler runs twice: for the raw CONNECT and again for the client's own request at the
    // end. The second run overwrites both captured variables, so their checks have to stand before
    // that request.
    f.server->onExtendedConnect([&](ExtendedConnectContext context) -> asio::awaitable<void> {
        serverInitialData = context.initialData;
        EXPECT_TRUE(context.request.isWebTransportConnect());
        EXPECT_EQ(context.request.path, "/wt");
        // The 200 head and the session's first bytes in one write: they arrive in one read.
        qpack::QPACKEncoder encoder;
        // The handler encodes the head itself and writes to the stream directly, which is what
        // allows the head and the session bytes to share one write.
        Bytes out = HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(HeaderList{{":status", "200"}})));
        const Bytes tail = bytesOf("server-capsules");
        out.insert(out.end(), tail.begin(), tail.end());
        co_await context.stream->write(std::move(out));
        // Has to return only what came after the bytes already handed over as initialData, with
        // nothing repeated and nothing lost.
        serverReadMore = co_await context.stream->read();
    });
    ASSERT_EQ(f.connect(), "");
    ExtendedConnectResult result;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // Our client's CONNECT, then (raw) the CONNECT head and capsule bytes in one write.
        auto stream = co_await f.link.client->openStream();
        qpack::QPACKEncoder encoder;
        // Builds the mirror image of the handler's reply: the head first, with session bytes
        // directly behind it and no DATA frame around them.
        Bytes out = HTTP3FrameCodec::encode(
            HTTP3Frame::headers(encoder.encode(HTTP3Request::webTransportConnect("https", "localhost", "/wt").toHeaderList())));
        const Bytes capsules = bytesOf("client-capsules");
        out.insert(out.end(), capsules.begin(), capsules.end());
        co_await stream->write(std::move(out));
        (void)co_await stream->read();  // the server's answer
        // Sent only after the server's answer was read. The handler took its initialData before
        // answering, so these bytes can reach it only through read().
        co_await stream->write(bytesOf("later"));
    }), "");
    ASSERT_TRUE(f.link.runUntil([&] { return !serverReadMore.empty(); })) << f.link.stats.failure;
    EXPECT_EQ(textOf(serverInitialData), "client-capsules");
    EXPECT_EQ(textOf(serverReadMore), "later");

    // Our client: the bytes after the response head come back as initialData.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        result = co_await f.client->sendExtendedConnect(HTTP3Request::webTransportConnect("https", "localhost", "/wt"));
    }), "");
    EXPECT_EQ(result.response.status, 200);
    // The head was split off and the bytes behind it kept. Had they been dropped, they would be
    // lost to the session, since the stream does not deliver them again.
    EXPECT_EQ(textOf(result.initialData), "server-capsules");
}

// The handler sends 103 and 100, then 200, and then tries two more final responses, one through
// each way of responding. The client must see just the 200, and the handler must get an error for
// each extra attempt.
TEST(HTTP3ExchangeTest, InterimResponsesAreNotFinalAndASecondFinalResponseIsRefused) {
    H3Fixture f;
    std::string secondFinalError;
    f.router->get("/early", [&](HTTP3RequestContext context) -> asio::awaitable<void> {
        co_await context.respond(103, linkHeader());
        co_await context.respond(100, {});
        co_await context.respond(200, {}, bytesOf("final"));
        // Caught inside the handler, so the failed attempt is recorded and the handler goes on to
        // the second one. The 200 already sent must not be disturbed.
        try {
            co_await context.respond(500, {}, bytesOf("again"));
        } catch (const HTTP3Error& e) {
            secondFinalError = e.what();
        }
        try {
            // The streaming form is held to the same rule. Its producer writes nothing, so a
            // failure can come only from the attempt to respond.
            co_await context.respondStreaming(200, {}, std::nullopt, [](HTTP3BodyWriter) -> asio::awaitable<void> { co_return; });
        } catch (const HTTP3Error& e) {
            secondFinalError += std::string(" | ") + e.what();
        }
    });
    ASSERT_EQ(f.connect(), "");
    std::int64_t status = 0;
    std::string body;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // Returns the final response although two interim ones came first. Stopping at the first
        // head would give 103.
        HTTP3Response response = co_await f.client->sendRequest(get("/early"));
        status = response.status;
        body = textOf(co_await std::move(response).body().data(1024));
    }), "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "final");
    EXPECT_EQ(secondFinalError,
              "H3_INTERNAL_ERROR (0x102): A final response was already sent on stream 0 | "
              "H3_INTERNAL_ERROR (0x102): A final response was already sent on stream 0");
}

TEST(HTTP3ExchangeTest, BodiesNobodyReadsStayBoundedAndArriveWholeOnceRead) {
    H3Fixture f;
    Notifier release;
    std::shared_ptr<BodyChannel> serverChannel;
    std::string serverDigest;
    f.router->post("/hold", [&](HTTP3RequestContext context) -> asio::awaitable<void> {
        // The channel is published before the handler waits, so the test can watch how much piles
        // up while the body goes unread.
        serverChannel = context.body().channel();
        co_await waitForNotification(release, std::chrono::hours(1));
        // The limit of 64 MiB is well above the 8 MiB sent, so it plays no part in the result.
        Bytes body = co_await context.body().data(64 << 20);
        serverDigest = crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(body)));
        co_await context.respond(200, {}, bytesOf(serverDigest));
    });
    // 8 MiB is 8388608 bytes, exactly 128 pieces of 65536. The slices taken below therefore never
    // reach past the end; a size that is not a multiple of 65536 would break that.
    const Bytes big = pattern(8 << 20, 3);
    f.router->get("/big", [&](HTTP3RequestContext context) -> asio::awaitable<void> {
        co_await context.respondStreaming(200, {}, std::nullopt, [&](HTTP3BodyWriter writer) -> asio::awaitable<void> {
            for (std::size_t at = 0; at < big.size(); at += 65536)
                co_await writer.write(Bytes(big.begin() + static_cast<std::ptrdiff_t>(at),
                                            big.begin() + static_cast<std::ptrdiff_t>(at + 65536)));
        });
    });
    ASSERT_EQ(f.connect(), "");
    // The server does not read an 8 MiB upload: what it holds stays near the channel's capacity and
    // QUIC flow control keeps the rest with the client.
    const std::size_t bound = BodyChannel::defaultCapacity + LinkConfig{}.initialMaxStreamData;
    std::string uploadAnswer;
    bool uploaded = false;
    std::string uploadFailure;
    // Spawned, not run: the upload cannot finish until the handler is released, so waiting for it
    // here would block the test.
    quic::testing::spawn(f.link, [&]() -> asio::awaitable<void> {
        HTTP3Response response = co_await f.client->sendRequest(
            HTTP3Request(HTTPMethod::post, "https", "localhost", "/hold", std::nullopt, {}, big));
        uploadAnswer = textOf(co_await std::move(response).body().data(1024));
    }, &uploadFailure, &uploaded);
    ASSERT_TRUE(f.link.runUntil([&] { return serverChannel != nullptr; })) << f.link.stats.failure;
    // Gives the client time to send everything flow control lets it, so the amount queued is
    // measured after it has settled.
    f.idle(3s);
    // The bound is the channel's capacity plus the initial stream window: data already permitted
    // by flow control may still arrive once the channel is full. The check after it rules out
    // passing only because nothing had arrived.
    EXPECT_LE(serverChannel->queuedBytes(), bound);
    EXPECT_GT(serverChannel->queuedBytes(), 0u);
    // A finished upload here would mean that the handler had answered before it was released.
    EXPECT_FALSE(uploaded);
    release.notifyAll();
    ASSERT_TRUE(f.link.runUntil([&] { return uploaded; })) << f.link.stats.failure;
    EXPECT_EQ(uploadFailure, "");
    // Comparing digests checks order and content of the whole upload while the answer stays small.
    EXPECT_EQ(uploadAnswer, crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(big))));

    // The client does not read an 8 MiB download at first: the same bound holds on its side.
    std::optional<HTTP3Body> body;
    // sendRequest returns once the response head is in, with the body still on its way. The body
    // is moved out to a variable that outlives the coroutine, so that it can be left unread and
    // then read in a second run.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        HTTP3Response response = co_await f.client->sendRequest(get("/big"));
        EXPECT_EQ(response.status, 200);
        body = std::move(response).body();
    }), "");
    f.idle(3s);
    EXPECT_LE(body->channel()->queuedBytes(), bound);
    // Not finished means the server's producer is still held back. An 8 MiB body already complete
    // would show that the limit had not worked.
    EXPECT_FALSE(body->channel()->isFinished());
    Bytes downloaded;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { downloaded = co_await body->data(16 << 20); }), "");
    // Compared as a bool, so that a failure prints the size and not two buffers of 8 MiB.
    EXPECT_TRUE(downloaded == big) << downloaded.size();
}

TEST(HTTP3ExchangeTest, ABodyBrokenOffByAResetFailsInsteadOfLookingComplete) {
    H3Fixture f;
    Notifier breakOff;
    f.router->get("/broken", [&breakOff](HTTP3RequestContext context) -> asio::awaitable<void> {
        co_await context.respondStreaming(200, {}, std::nullopt, [&breakOff](HTTP3BodyWriter writer) -> asio::awaitable<void> {
            co_await writer.write(bytesOf("partial"));
            // Holds the failure back until the client has the first chunk. A reset may discard
            // data that has not been read yet, so without the wait "partial" might never arrive.
            co_await waitForNotification(breakOff, std::chrono::hours(1));
            throw std::runtime_error("producer failed");
        });
    });
    ASSERT_EQ(f.connect(), "");
    std::string readFailure;
    Bytes firstChunk;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        HTTP3Response response = co_await f.client->sendRequest(get("/broken"));
        HTTP3Body body = std::move(response).body();
        // Reading one chunk before waking the producer fixes the order: data first, then the
        // reset.
        if (auto chunk = co_await body.next()) firstChunk = *chunk;
        breakOff.notifyAll();
        try {
            while (auto chunk = co_await body.next()) firstChunk.insert(firstChunk.end(), chunk->begin(), chunk->end());
        } catch (const quic::ManagedStreamError& e) {
            // A body that ended normally would leave this empty, and the check below would fail.
            // The reader therefore has to learn of the break as an error.
            readFailure = e.what();
        }
    }), "");
    EXPECT_EQ(textOf(firstChunk), "partial");
    // 258 is 0x102 in decimal. An exception in the producer becomes a reset with this code, not a
    // FIN.
    EXPECT_EQ(readFailure, "ManagedStreamError.streamReset(258)");  // H3_INTERNAL_ERROR reached the wire
}

TEST(HTTP3ExchangeTest, PooledClientReusesItsConnectionAndReleasesItOnceClosed) {
    H3Fixture f;
    f.router->get("/status", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        co_await context.respond(200, {}, bytesOf("ok"));
    });
    // Counts how often the pool asks for a new connection. Three requests to one authority must
    // leave it at 1.
    int factoryCalls = 0;
    auto client = HTTP3Client::create(HTTP3Client::Configuration::defaults(),
                                      [&](std::string host, std::uint16_t port) -> asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>> {
                                          ++factoryCalls;
                                          EXPECT_EQ(host, "localhost");
                                          EXPECT_EQ(port, 4433);
                                          co_return f.link.client;
                                      });
    std::vector<std::string> bodies;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            HTTP3Response response = co_await client->get("https://localhost:4433/status");
            // Each body is read to its end before the next request starts, so the requests follow
            // one another and any reuse is sequential.
            bodies.push_back(textOf(co_await std::move(response).body().data(100)));
            EXPECT_EQ(client->connectionCount(), 1u);
        }
    }), "");
    EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok", "ok"}));
    EXPECT_EQ(factoryCalls, 1);
    // The pool lists a connection under its host and port together.
    EXPECT_EQ(client->connectedAuthorities(), (std::vector<std::string>{"localhost:4433"}));
    // The server goes away: the pool lets the closed connection go.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.server->stop(1s); }), "");
    // The entry goes some time after the server has stopped, without a call on the client, so the
    // link has to be run until the count drops.
    ASSERT_TRUE(f.link.runUntil([&] { return client->connectionCount() == 0; })) << f.link.stats.failure;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await client->close(); }), "");
    // A closed client has to refuse at once and not ask the factory again.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await client->get("https://localhost:4433/status"); }),
              "H3_INTERNAL_ERROR (0x102): Client is closed");
    // A new client, because the one above is closed and would report that instead of the lack of a
    // factory.
    auto noFactory = HTTP3Client::create(HTTP3Client::Configuration::defaults());
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await noFactory->get("https://h/x"); }),
              "H3_INTERNAL_ERROR (0x102): No connection factory configured. Provide a connectionFactory or use "
              "setConnection(_:for:).");
}

/// Records what the connection hands to the WebTransport side.
struct RecordingWebTransportHandler : HTTP3WebTransportHandler {
    // The one session ID that ownsSession accepts. A test sets it before any stream of that
    // session arrives.
    std::uint64_t session = 0;
    std::vector<std::pair<std::uint64_t, std::string>> bidi;
    std::vector<std::string> uni;
    int closing = 0;
    // Constantly true, so the connection has to consider sessions for new streams, ordinary
    // requests included.
    bool hasSessions() const override { return true; }
    bool ownsSession(std::uint64_t id) const override { return id == session; }
    asio::awaitable<void> deliverBidirectionalStream(std::uint64_t id, std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                     Bytes initialData) override {
        // What the connection had already read comes first and the rest of the stream follows. An
        // entry is added only when the stream has ended, so its presence also shows that the FIN
        // arrived.
        Bytes rest = co_await readAll(stream);
        initialData.insert(initialData.end(), rest.begin(), rest.end());
        bidi.emplace_back(id, textOf(initialData));
    }
    asio::awaitable<void> routeWebTransportUniStream(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) override {
        Bytes rest = co_await readAll(stream);
        initialData.insert(initialData.end(), rest.begin(), rest.end());
        uni.push_back(textOf(initialData));
    }
    asio::awaitable<void> connectionClosing() override {
        ++closing;
        co_return;
    }
};

TEST(HTTP3ExchangeTest, StreamsOfWebTransportSessionsGoToTheWebTransportSide) {
    H3Fixture f(connectEnabled());
    f.router->get("/status", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        co_await context.respond(200, {}, bytesOf("ok"));
    });
    ASSERT_EQ(f.connect(), "");
    auto handler = std::make_shared<RecordingWebTransportHandler>();
    // A one-byte varint reaches only to 63, so 64 is the smallest ID with two bytes, and the
    // smallest that can be cut in the middle.
    handler->session = 64;  // a two-byte varint (0x40 0x40)
    // Asserted because the next line indexes the list.
    ASSERT_EQ(f.server->activeConnections().size(), 1u);
    f.server->activeConnections()[0]->setWebTransportHandler(handler);
    Notifier next;
    std::string statusAnswer;
    std::string peerFailure;
    bool peerDone = false;
    quic::testing::spawn(f.link, [&]() -> asio::awaitable<void> {
        // A bidi stream of session 64 with its ID cut across two writes in two packets.
        auto bidi = co_await f.link.client->openStream();
        // With one byte of the varint the server cannot yet tell which session the stream names,
        // so it has to keep the byte and wait.
        co_await bidi->write(Bytes(1, 0x40));
        co_await waitForNotification(next, std::chrono::hours(1));
        co_await bidi->write(bytesOf("@payload"));  // '@' is 0x40
        co_await bidi->closeWrite();
        // A uni stream of type 0x54 (two-byte form 0x40 0x54).
        auto uni = co_await f.link.client->openUniStream();
        // Type 0x54 is 84, above 63, and so needs the two-byte form 0x40 0x54. The session ID 64
        // follows as 0x40 0x40.
        Bytes header{0x40, 0x54, 0x40, 0x40};
        co_await uni->write(header);
        co_await uni->write(bytesOf("uni-data"));
        co_await uni->closeWrite();
        // A request still goes to request handling while sessions exist.
        HTTP3Response response = co_await f.client->sendRequest(get("/status"));
        statusAnswer = textOf(co_await std::move(response).body().data(100));
    }, &peerFailure, &peerDone);
    f.idle(100ms);
    EXPECT_TRUE(handler->bidi.empty());
    next.notifyAll();
    // All three results are awaited together. The entries are indexed below, so both lists have to
    // be filled first.
    ASSERT_TRUE(f.link.runUntil([&] { return peerDone && handler->bidi.size() == 1 && handler->uni.size() == 1; }))
        << f.link.stats.failure;
    EXPECT_EQ(peerFailure, "");
    EXPECT_EQ(statusAnswer, "ok");
    // The session ID arrives as a separate argument and has been removed from the data, including
    // the half that came in the second write.
    EXPECT_EQ(handler->bidi[0], (std::pair<std::uint64_t, std::string>{64, "payload"}));
    // Here the ID is still at the front of the data. Only the stream type was taken off, so a
    // handler for unidirectional streams has to decode the session itself.
    EXPECT_EQ(handler->uni[0], textOf(Bytes{0x40, 0x40}) + "uni-data");
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.server->stop(1s); }), "");
    // Stopping the server must tell the handler, and only once.
    EXPECT_EQ(handler->closing, 1);
}

/// A stream that must not be read (the frames are already in the buffer).
struct UnreadStream : quic::QUICStreamProtocol {
    std::uint64_t id() const override { return 0; }
    bool isUnidirectional() const override { return true; }
    // The co_return after the throw is never reached, but it makes the function a coroutine, so
    // the exception appears when the result is awaited and not at the call.
    asio::awaitable<Bytes> read() override { throw std::logic_error("read"); co_return Bytes{}; }
    asio::awaitable<Bytes> read(std::size_t) override { throw std::logic_error("read"); co_return Bytes{}; }
    asio::awaitable<void> write(Bytes) override { co_return; }
    asio::awaitable<void> closeWrite() override { co_return; }
    asio::awaitable<void> reset(std::uint64_t) override { co_return; }
    asio::awaitable<void> stopSending(std::uint64_t) override { co_return; }
};

TEST(HTTP3ExchangeTest, FrameReadingKeepsPartialFramesAndANewConnectionDescribesItself) {
    H3Fixture f;
    // A second connection object over the same link, never initialised. It stays idle, which the
    // last checks of this test depend on.
    auto connection = HTTP3Connection::create(f.link.client, HTTP3Connection::Role::client, HTTP3Settings{});
    EXPECT_EQ(connection->debugDescription(), "HTTP3Connection(role=client, state=idle, localSettings=HTTP3Settings(defaults))");
    Bytes buffer = HTTP3FrameCodec::encode(HTTP3Frame::goaway(8));
    const Bytes second = HTTP3FrameCodec::encode(HTTP3Frame::maxPushID(300));
    // All but the last byte of the second frame. 300 takes a two-byte varint, 0x41 0x2c, so the
    // frame is 0x0d 0x02 0x41 0x2c, four bytes, of which three go in.
    buffer.insert(buffer.end(), second.begin(), second.end() - 1);
    UnreadStream stream;
    std::optional<HTTP3Frame> frame;
    // The complete frame is taken from the front of the buffer. The stream throws on any read, so
    // a frame that is already buffered has to be returned without one.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { frame = co_await connection->readNextFrame(stream, buffer); }), "");
    EXPECT_EQ(frame, HTTP3Frame::goaway(8));
    EXPECT_EQ(buffer, Bytes(second.begin(), second.end() - 1));
    // An incomplete frame is no error: nothing is decoded, nothing is counted as used, and the
    // three bytes remain for the next attempt.
    auto [frames, used] = connection->decodeFramesFromBuffer(buffer);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(buffer, Bytes(second.begin(), second.end() - 1));
    buffer.push_back(second.back());
    auto [whole, usedAll] = connection->decodeFramesFromBuffer(buffer);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], HTTP3Frame::maxPushID(300));
    // All four bytes are counted, the three kept from before together with the one just added.
    EXPECT_EQ(usedAll, second.size());
    EXPECT_TRUE(buffer.empty());
    Bytes empty;
    EXPECT_EQ(connection->decodeFramesFromBuffer(empty).second, 0u);
    // Requests need initialize() first.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { (void)co_await connection->sendRequest(get("/")); }),
              "H3_INTERNAL_ERROR (0x102): Connection not ready (state: idle)");
    // Fails with a different error from the request above: goaway needs the control stream, which
    // this connection never opened.
    EXPECT_EQ(f.run([&]() -> asio::awaitable<void> { co_await connection->goaway(0); }),
              "H3_CLOSED_CRITICAL_STREAM (0x104): Control stream not open");
}

TEST(HTTP3ExchangeTest, AuthoritiesSplitIntoHostAndPort) {
    struct Case {
        std::string authority;
        std::string host;
        std::uint16_t port;
    };
    // A port is split off only when the result is unambiguous. 70000 is above 65535, "a:b:c" has
    // two colons without brackets, "h:" has no port and ":80" no host; in each of these the whole
    // text stays the host and the port falls back to 443. Brackets around an IPv6 address are
    // removed, with or without a port.
    for (const auto& c : std::vector<Case>{{"h:8443", "h", 8443},
                                           {"h", "h", 443},
                                           {"[::1]:8443", "::1", 8443},
                                           {"[::1]", "::1", 443},
                                           {"h:70000", "h:70000", 443},
                                           {"a:b:c", "a:b:c", 443},
                                           {"h:", "h:", 443},
                                           {":80", ":80", 443}}) {
        const auto [host, port] = HTTP3Client::parseAuthority(c.authority);
        EXPECT_EQ(host, c.host) << c.authority;
        EXPECT_EQ(port, c.port) << c.authority;
    }
}

}  // namespace
}  // namespace corvalis::http3::testing
