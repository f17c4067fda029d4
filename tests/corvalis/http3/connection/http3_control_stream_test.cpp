// Our HTTP/3 client against a raw QUIC peer: what the peer's control and
// QPACK streams may carry (RFC 9114 sections 6.2 and 7.2, RFC 9204 section
// 4.2) and the connection error each violation closes the connection with;
// stream types and frames cut across reads. And our server against raw
// request streams: the stream error each malformed request is reset with.
#include <gtest/gtest.h>

#include "corvalis/quic/endpoint/managed_errors.h"
#include "h3_link_fixture.h"

namespace corvalis::http3::testing {
namespace {

// Joins the parts into one buffer. Passing the result as a single write puts several frames side
// by side in the stream data, where separate list entries would be separate writes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes settingsFrame() { return frame(HTTP3Frame::settings(HTTP3Settings{})); }
// The stream type that marks a control stream. It has to be the first thing on the stream, so the
// control streams below start with it.
const Bytes kControl{0x00};

/// One unidirectional stream the raw peer opens: its writes in order, then FIN when asked.
struct UniStream {
    std::vector<Bytes> writes;
    // When false the stream stays open after its last write, which matters because the end of a
    // control or QPACK stream is itself a violation.
    bool fin = false;
};

// Opens the streams in list order and finishes each one's writes before opening the next, so the
// "second stream" cases have a defined first. Both parameters are by value, since the coroutine
// runs on after the callback that spawned it has returned.
asio::awaitable<void> rawPeer(std::shared_ptr<quic::ManagedConnection> server, std::vector<UniStream> streams) {
    co_await server->waitForHandshake();
    // Holds on to every stream handle until the last stream has been written, so no handle is
    // dropped while later streams are still being opened.
    std::vector<std::shared_ptr<quic::QUICStreamProtocol>> open;
    for (const auto& s : streams) {
        auto stream = co_await server->openUniStream();
        for (const auto& w : s.writes) co_await stream->write(w);
        if (s.fin) co_await stream->closeWrite();
        open.push_back(stream);
    }
}

// Joins our client to a server side that speaks only raw QUIC. The server callback and the client
// are both set up before link.start(), so neither can miss the start of the connection. The
// callback captures this, so the fixture has to stay where it was built.
struct RawPeerFixture : LinkRunner {
    explicit RawPeerFixture(std::vector<UniStream> streams) : LinkRunner(LinkConfig{}) {
        // The stream list is copied into the callback because the constructor's parameter is gone
        // by the time the server connection appears.
        link.onServer = [this, streams](quic::ManagedConnection& quic) {
            server = quic.shared_from_this();
            quic::testing::spawn(link, rawPeer(server, streams), &peerFailure, nullptr);
        };
        client = HTTP3Connection::create(link.client, HTTP3Connection::Role::client, HTTP3Settings{});
        link.start();
    }
    std::shared_ptr<HTTP3Connection> client;
    std::shared_ptr<quic::ManagedConnection> server;
    // Receives the text of an exception that leaves rawPeer. The tests that check it expect it to
    // stay empty, so that a peer which broke down is not mistaken for a client that behaved.
    std::string peerFailure;
};

struct ControlCase {
    std::string name;
    std::vector<UniStream> streams;
    // Compared twice: with the error the client records for itself and with the code the peer
    // receives.
    std::uint64_t expectedCode;
};

TEST(HTTP3ControlStreamTest, ViolationsCloseTheConnectionWithTheirErrorCode) {
    // The length is a four-byte varint: 0x80 marks the form and contributes 0, and the rest,
    // 0x0186a0, is 100000. The frame type alone would be ignored, so it is the size that causes
    // the close.
    Bytes bigUnknown = concat({Bytes{0x21, 0x80, 0x01, 0x86, 0xa0}, Bytes(100000, 0x55)});  // GREASE type, 100000 bytes
    // Frames written by hand are type, length, payload. In the duplicate setting case 0x04 0x04 is
    // SETTINGS with four bytes, holding identifier 1 with value 0 twice. In the short GOAWAY, 0x07
    // 0x01 0x40, the length allows one byte but 0x40 announces a two-byte varint, so the ID runs
    // past the end of its frame: 0x106. The same frame can give different codes by position: DATA
    // as the first frame is 0x10a, because SETTINGS must come first, and 0x105 after SETTINGS.
    const std::vector<ControlCase> cases = {
        {"first frame is GOAWAY", {{{kControl, frame(HTTP3Frame::goaway(0))}}}, 0x10a},
        {"first frame is DATA", {{{kControl, frame(HTTP3Frame::data(bytesOf("x")))}}}, 0x10a},
        {"control stream ends before SETTINGS", {{{kControl}, true}}, 0x104},
        {"control stream ends after SETTINGS", {{{kControl, settingsFrame()}, true}}, 0x104},
        {"second SETTINGS", {{{kControl, settingsFrame(), settingsFrame()}}}, 0x105},
        {"DATA after SETTINGS", {{{kControl, settingsFrame(), frame(HTTP3Frame::data(bytesOf("x")))}}}, 0x105},
        {"HEADERS after SETTINGS", {{{kControl, settingsFrame(), frame(HTTP3Frame::headers(Bytes{0, 0}))}}}, 0x105},
        {"PUSH_PROMISE after SETTINGS", {{{kControl, settingsFrame(), frame(HTTP3Frame::pushPromise(0, Bytes{0, 0}))}}}, 0x105},
        {"HTTP/2 frame type 0x06", {{{kControl, settingsFrame(), Bytes{0x06, 0x01, 0x00}}}}, 0x105},
        {"HTTP/2 frame type 0x02", {{{kControl, settingsFrame(), Bytes{0x02, 0x00}}}}, 0x105},
        {"MAX_PUSH_ID to a client", {{{kControl, settingsFrame(), frame(HTTP3Frame::maxPushID(4))}}}, 0x105},
        {"PRIORITY_UPDATE to a client",
         {{{kControl, settingsFrame(), frame(HTTP3Frame::priorityUpdateRequest(0, quic::StreamPriority{1, false}))}}},
         0x105},
        {"duplicate setting identifier", {{{kControl, Bytes{0x04, 0x04, 0x01, 0x00, 0x01, 0x00}}}}, 0x109},
        {"HTTP/2 setting identifier", {{{kControl, Bytes{0x04, 0x02, 0x02, 0x00}}}}, 0x109},
        {"GOAWAY cut short inside its frame", {{{kControl, settingsFrame(), Bytes{0x07, 0x01, 0x40}}}}, 0x106},
        {"control frame above the buffering limit", {{{kControl, settingsFrame(), bigUnknown}}}, 0x107},
        {"second control stream", {{{kControl, settingsFrame()}}, {{kControl, settingsFrame()}}}, 0x103},
        {"second QPACK encoder stream", {{{kControl, settingsFrame()}}, {{Bytes{0x02}}}, {{Bytes{0x02}}}}, 0x103},
        {"QPACK decoder stream ends", {{{kControl, settingsFrame()}}, {{Bytes{0x03}}, true}}, 0x104},
    };
    for (const auto& c : cases) {
        // Each case ends with a closed connection, so each one needs a fresh pair.
        RawPeerFixture f(c.streams);
        // initialize() has to succeed even here. The violation shows up later, as a close, and not
        // as a failure of this call.
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->initialize(); }), "") << c.name;
        ASSERT_TRUE(f.link.runUntil([&] { return f.client->isClosed(); }, 30s)) << c.name << ": " << f.link.stats.failure;
        ASSERT_TRUE(f.client->closeError().has_value()) << c.name;
        EXPECT_EQ(wireValue(*f.client->closeError()), c.expectedCode) << c.name;
        // The code reached the peer in CONNECTION_CLOSE.
        f.idle(200ms);
        // The frame is an optional that the next two lines dereference, so the case has to stop
        // here if no close arrived.
        ASSERT_TRUE(f.server->peerCloseFrame().has_value()) << c.name;
        EXPECT_EQ(f.server->peerCloseFrame()->errorCode, c.expectedCode) << c.name;
        // HTTP/3 error codes belong to the application's number space. Sent as a transport close,
        // the same number would mean something else to the peer.
        EXPECT_TRUE(f.server->peerCloseFrame()->isApplicationError) << c.name;
        EXPECT_EQ(f.peerFailure, "") << c.name;
    }
}

TEST(HTTP3ControlStreamTest, AllowedFramesAndStreamsKeepTheConnectionOpen) {
    // The first stream holds, in order, SETTINGS, CANCEL_PUSH, an unknown frame with two payload
    // bytes, and GOAWAY. The streams after it show that one of each QPACK stream and streams of
    // unknown type are accepted beside it.
    RawPeerFixture f({
        {{kControl, settingsFrame(), frame(HTTP3Frame::cancelPush(0)), Bytes{0x21, 0x02, 0xaa, 0xbb},
          frame(HTTP3Frame::goaway(8))}},
        {{Bytes{0x02}}},                     // QPACK encoder stream
        {{Bytes{0x03}}},                     // QPACK decoder stream
        {{Bytes{0x21, 0x01, 0x02, 0x03}}},   // GREASE stream type
        {{Bytes{0x40, 0x54, 0x00}}},         // an unknown (WebTransport) type in two-byte form
    });
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->initialize(); }), "");
    // GOAWAY is the last frame on the control stream, so once it has been seen, the frames before
    // it, the unknown one included, have been read past.
    ASSERT_TRUE(f.link.runUntil([&] { return f.client->goawayStreamID().has_value(); })) << f.link.stats.failure;
    EXPECT_TRUE(f.client->peerSettings().has_value());
    EXPECT_EQ(f.client->state(), HTTP3ConnectionState::goingAway(8));
    // A close caused by one of the other streams could still come after the GOAWAY. The wait gives
    // it time to show.
    f.idle(1s);
    EXPECT_FALSE(f.client->isClosed());
    EXPECT_FALSE(f.server->peerCloseFrame().has_value());
}

TEST(HTTP3ControlStreamTest, StreamTypeAndSettingsCutAcrossReadsAreReassembled) {
    // The control type written as a two-byte varint (0x40 0x00), then SETTINGS, each byte in its own
    // write with time passing in between, so that each read holds one byte.
    Notifier next;
    // The settings carry a field section size of 4096, Extended CONNECT enabled and one
    // WebTransport session. The checks at the end read these three back, which shows that the
    // values survived the cuts and not just that some SETTINGS arrived.
    const Bytes wire = concat({Bytes{0x40, 0x00}, frame(HTTP3Frame::settings(HTTP3Settings(0, 4096, 0, true, false, 1)))});
    LinkRunner r{LinkConfig{}};
    std::shared_ptr<quic::ManagedConnection> server;
    std::string peerFailure;
    std::size_t written = 0;
    r.link.onServer = [&](quic::ManagedConnection& quic) {
        server = quic.shared_from_this();
        quic::testing::spawn(r.link, [&, server]() -> asio::awaitable<void> {
            co_await server->waitForHandshake();
            auto stream = co_await server->openUniStream();
            for (std::uint8_t b : wire) {
                // Parentheses matter here: Bytes(1, b) is one byte of value b, while braces would
                // make two bytes, 1 and b.
                co_await stream->write(Bytes(1, b));
                // Counts a byte once its write has returned and before the wait, so the loop below
                // can tell that the writer has moved on.
                ++written;
                co_await waitForNotification(next, std::chrono::hours(1));
            }
        }, &peerFailure, nullptr);
    };
    auto client = HTTP3Connection::create(r.link.client, HTTP3Connection::Role::client, HTTP3Settings{});
    r.link.start();
    ASSERT_EQ(r.run([&]() -> asio::awaitable<void> { co_await client->initialize(); }), "");
    // Works in step with the writer: let time pass so the byte is delivered by itself, check that
    // no settings are reported yet, then wake the writer for the next byte.
    while (written < wire.size()) {
        const std::size_t before = written;
        r.idle(100ms);
        EXPECT_FALSE(client->peerSettings().has_value());
        next.notifyAll();
        ASSERT_TRUE(r.link.runUntil([&] { return written > before; })) << r.link.stats.failure;
    }
    ASSERT_TRUE(r.link.runUntil([&] { return client->isReady(); })) << r.link.stats.failure;
    ASSERT_TRUE(client->peerSettings().has_value());
    EXPECT_TRUE(client->peerSettings()->enableConnectProtocol);
    EXPECT_EQ(client->peerSettings()->maxFieldSectionSize, 4096u);
    EXPECT_EQ(client->peerSettings()->webtransportMaxSessions, std::optional<std::uint64_t>(1));
    // The writer is still waiting after its last byte. This lets the coroutine return instead of
    // staying suspended on a notifier that is about to go away.
    next.notifyAll();
}

struct RequestCase {
    std::string name;
    std::vector<Bytes> writes;
    // False in the cases where the server must reset on what it has already received, without
    // waiting for the stream to end.
    bool fin;
    std::uint64_t expectedReset;
};

// Each call uses a new encoder, so no encoder state carries over from one section to the next, and
// a section can be used alone or as a trailer.
Bytes headersOf(const HeaderList& fields) {
    qpack::QPACKEncoder encoder;
    return frame(HTTP3Frame::headers(encoder.encode(fields)));
}

/// The encoded section of `fields` followed by one field line written by hand.
Bytes headersWithLine(const HeaderList& fields, const Bytes& line) {
    qpack::QPACKEncoder encoder;
    Bytes section = encoder.encode(fields);
    // The line goes in behind the encoder's output untouched, so it can carry bytes the encoder
    // would have normalised. The frame is built afterwards and its length covers the added line.
    section.insert(section.end(), line.begin(), line.end());
    return frame(HTTP3Frame::headers(std::move(section)));
}

// Takes the first list by value, so a case can extend the shared request without changing it for
// the cases that follow.
HeaderList concatFields(HeaderList fields, const HeaderList& extra) {
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}

// Works on its own copy too. Replacing the value in place keeps :path among the pseudo-headers, so
// the path's content is the only thing wrong with the request.
HeaderList withPath(HeaderList fields, const std::string& path) {
    for (auto& [name, value] : fields)
        if (name == ":path") value = path;
    return fields;
}

// Writes each malformed request on a raw stream, bypassing our client, which would not produce
// most of them. It then checks the code the server resets the stream with and that the request was
// never counted.
TEST(HTTP3RequestStreamTest, MalformedRequestsAreResetWithTheirStreamErrorCode) {
    const HeaderList get = HTTP3Request(HTTPMethod::get, "https", "localhost", "/status").toHeaderList();
    const Bytes getHeaders = headersOf(get);
    const HeaderList connect = HTTP3Request::webTransportConnect("https", "localhost", "/wt").toHeaderList();
    // In 0x00 0x00 0xff the first two bytes are a valid section prefix; 0xff starts an index that
    // needs a further byte, and none follows. The NUL strings state their length, 12 for
    // "/status", NUL and ".txt", because a plain literal would end at the NUL. The oversized
    // HEADERS header is type 0x01 and the four-byte varint 0x80 0x01 0x00 0x01, a length of 65537.
    const std::vector<RequestCase> cases = {
        {"FIN before anything", {}, true, 0x10d},
        {"FIN inside the HEADERS frame",
         {Bytes(getHeaders.begin(), getHeaders.begin() + 3)},
         true,
         0x10d},
        {"DATA before HEADERS", {frame(HTTP3Frame::data(bytesOf("x"))), getHeaders}, true, 0x10e},
        {"SETTINGS on a request stream", {settingsFrame(), getHeaders}, true, 0x10e},
        {"GOAWAY on a request stream", {frame(HTTP3Frame::goaway(0)), getHeaders}, true, 0x10e},
        {"HTTP/2 frame type 0x02", {Bytes{0x02, 0x00}, getHeaders}, true, 0x10e},
        {"field section that does not decode",
         {frame(HTTP3Frame::headers(Bytes{0x00, 0x00, 0xff}))},
         true,
         0x10e},
        {"no :method", {headersOf({{":scheme", "https"}, {":path", "/"}})}, true, 0x10e},
        {":protocol without CONNECT",
         {headersOf({{":method", "GET"},
                     {":protocol", "websocket"},
                     {":scheme", "https"},
                     {":path", "/"}})},
         true,
         0x10e},
        {"Extended CONNECT while this side does not enable it", {headersOf(connect)}, false, 0x109},
        // What arrives together with the HEADERS is checked before anything reaches a handler.
        {"trailer section that does not decode",
         {concat({getHeaders, frame(HTTP3Frame::headers(Bytes{0x00, 0x00, 0xff}))})},
         true,
         0x10e},
        {"trailer section with a pseudo-header",
         {concat({getHeaders, headersOf({{":status", "200"}})})},
         true,
         0x10e},
        {"SETTINGS with the HEADERS", {concat({getHeaders, settingsFrame()})}, false, 0x10e},
        {"GOAWAY with the HEADERS",
         {concat({getHeaders, frame(HTTP3Frame::goaway(0))})},
         false,
         0x10e},
        {"MAX_PUSH_ID with the HEADERS",
         {concat({getHeaders, frame(HTTP3Frame::maxPushID(1))})},
         false,
         0x10e},
        {"HTTP/2 frame type 0x08 with the HEADERS",
         {concat({getHeaders, Bytes{0x08, 0x00}})},
         false,
         0x10e},
        {"CR in a field value", {headersOf(concatFields(get, {{"x-a", "1\r2"}}))}, true, 0x10e},
        {"LF in :path", {headersOf(withPath(get, "/status\nx"))}, true, 0x10e},
        {"NUL in :path", {headersOf(withPath(get, std::string("/status\0.txt", 12)))}, true, 0x10e},
        // Our encoder writes names lower-cased; this line carries "X-A: 1" as a peer may.
        {"upper-case field name", {headersWithLine(get, Bytes{0x23, 'X', '-', 'A', 0x01, '1'})}, true, 0x10e},
        {"trailer section with a NUL",
         {concat({getHeaders, headersOf({{"x-check", std::string("1\0", 2)}})})},
         true,
         0x10e},
        // Refused by its frame header alone: no payload follows and the stream stays open.
        {"HEADERS frame above the field section limit", {Bytes{0x01, 0x80, 0x01, 0x00, 0x01}}, false, 0x107},
        {"trailer HEADERS frame above the field section limit",
         {concat({getHeaders, Bytes{0x01, 0x80, 0x01, 0x00, 0x01}})},
         false,
         0x107},
        {"DATA after the trailer section",
         {concat(
             {getHeaders, headersOf({{"x-check", "1"}}), frame(HTTP3Frame::data(bytesOf("x")))})},
         true,
         0x10e},
    };
    for (const auto& c : cases) {
        H3Fixture f;
        std::uint64_t resetCode = 0;
        std::string failure = f.run([&]() -> asio::awaitable<void> {
            // The fixture's HTTP/3 connect() is not used, so the raw connection has to wait for
            // the handshake itself before opening a stream.
            co_await f.link.client->waitForHandshake();
            auto stream = co_await f.link.client->openStream();
            for (const auto& w : c.writes) co_await stream->write(w);
            if (c.fin) co_await stream->closeWrite();
            // Only a stream reset is turned into a code. Any other exception leaves the coroutine
            // and ends up in failure, so the two kinds of outcome are not confused.
            try {
                (void)co_await readAll(stream);
            } catch (const quic::ManagedStreamError& e) {
                resetCode = e.errorCode();
            }
        });
        EXPECT_EQ(failure, "") << c.name;
        EXPECT_EQ(resetCode, c.expectedReset) << c.name;
        // The refusal has to come before the request is counted, whichever part of it was
        // malformed.
        EXPECT_EQ(f.server->totalRequests(), 0u) << c.name;
    }
}

TEST(HTTP3RequestStreamTest, RequestHeadersAndBodyCutByteByByteArriveWhole) {
    H3Fixture f;
    // Collects up to 1 MiB of body before answering, so the reply shows the body as the handler
    // saw it and not how it was cut.
    f.router->post("/echo", [](HTTP3RequestContext context) -> asio::awaitable<void> {
        Bytes body = co_await context.body().data(1 << 20);
        co_await context.respond(200, {}, std::move(body));
    });
    // The body is split over two DATA frames with an empty frame of unknown type (0x21, length 0)
    // between them. The handler must see "abc" and "defg" joined, with nothing from the frame in
    // the middle.
    const Bytes wire = concat({headersOf(HTTP3Request(HTTPMethod::post, "https", "localhost", "/echo").toHeaderList()),
                               frame(HTTP3Frame::data(bytesOf("abc"))), Bytes{0x21, 0x00},
                               frame(HTTP3Frame::data(bytesOf("defg")))});
    Bytes answer;
    Notifier next;
    std::size_t written = 0;
    std::string failure;
    bool done = false;
    // Spawned rather than run to completion, because the writer waits after each byte for the loop
    // below to wake it.
    quic::testing::spawn(f.link, [&]() -> asio::awaitable<void> {
        co_await f.link.client->waitForHandshake();
        auto stream = co_await f.link.client->openStream();
        for (std::uint8_t b : wire) {
            co_await stream->write(Bytes(1, b));
            ++written;
            co_await waitForNotification(next, std::chrono::hours(1));
        }
        co_await stream->closeWrite();
        answer = co_await readAll(stream);
    }, &failure, &done);
    while (written < wire.size()) {
        const std::size_t before = written;
        f.idle(50ms);
        next.notifyAll();
        ASSERT_TRUE(f.link.runUntil([&] { return written > before || done; })) << f.link.stats.failure;
    }
    // Releases the wait after the last byte. Only then does the writer send its FIN and start
    // reading the answer.
    next.notifyAll();
    ASSERT_TRUE(f.link.runUntil([&] { return done; })) << f.link.stats.failure;
    EXPECT_EQ(failure, "");
    HTTP3FrameReader reader;
    ASSERT_FALSE(answer.empty()) << f.server->totalRequests() << " " << written;
    reader.append(answer);
    auto head = reader.next();
    // Two things are tested: that next() succeeded and that it holds a complete frame. The first
    // frame is the response head and the second has to be the body.
    ASSERT_TRUE(head && *head);
    auto body = reader.next();
    ASSERT_TRUE(body && *body);
    ASSERT_TRUE((*body)->is<HTTP3Frame::Data>());
    EXPECT_EQ(textOf((*body)->getIf<HTTP3Frame::Data>()->payload), "abcdefg");
}

}  // namespace
}  // namespace corvalis::http3::testing
