// The HTTP/3 connection's log lines, exactly: text, level, logger label, source identifier
// and operation. A process of its own, so that the connection's logger (made once, on first
// use) is made at trace level with a capturing handler.
#include <gtest/gtest.h>

#include "h3_link_fixture.h"
#include "log_capture.h"

namespace corvalis::http3::testing {
namespace {

using corvalis::testing::CapturedLine;
using corvalis::testing::LogCapture;

// Both helpers below use this label to pick out the connection's own lines; what other loggers
// write in the same process never enters the counts.
constexpr const char* kLabel = "http3.connection";
constexpr const char* kStreams = "HTTP3/HTTP3Connection+Streams";

// Fills in the label and source shared by the stream handling lines and leaves the last field
// empty, so a caller states only level, operation and text. A line logged from another source has
// to be spelled out in full, as the last test does.
CapturedLine streamsLine(LogLevel level, std::string operation, std::string message) {
    return {level, kLabel, std::move(message), kStreams, std::move(operation), {}};
}

/// The captured lines of the connection's logger whose text starts with `prefix`.
std::vector<CapturedLine> startingWith(const std::string& prefix) {
    std::vector<CapturedLine> out;
    for (auto& line : LogCapture::shared()->lines(kLabel))
        if (line.message.starts_with(prefix)) out.push_back(std::move(line));
    return out;
}

// Runs one whole connection life, from connect through one request to close, and then inspects the
// captured lines. Client and server live in this process and write to the same logger, so an event
// that happens on both sides is counted twice.
TEST(HTTP3ConnectionLogTest, StreamLinesCarryTheirSourceAndOperation) {
    auto log = LogCapture::shared();
    // The capture is shared by the tests of this process. Lines left over from an earlier test
    // would break the exact counts below.
    log->clear();
    H3Fixture f;
    ASSERT_EQ(f.connect(), "");
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // No route is registered and the response is thrown away. The request only has to make the
        // client open its first bidirectional stream, which has ID 0.
        HTTP3Request request(HTTPMethod::get, "https", "localhost", "/missing");
        (void)co_await f.client->sendRequest(std::move(request));
    }),
              "");
    // The close has to come before the checks, because the "task finished" lines are expected as
    // well as the "task starting" ones.
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.client->close(HTTP3ErrorCode::noError);
    }),
              "");
    f.idle(1s);

    // Every line of the connection names where it came from.
    for (const auto& line : log->lines(kLabel)) {
        EXPECT_TRUE(line.source.starts_with("HTTP3/HTTP3Connection")) << line;
        EXPECT_FALSE(line.operation.empty()) << line;
    }
    const std::string operation = "processIncomingStreams(from:)";
    // Each role logs its start once, so the role in the text keeps the two sides apart and each
    // count is 1 rather than 2.
    for (const auto* role : {"client", "server"}) {
        EXPECT_EQ(log->count(streamsLine(
                      LogLevel::debug, operation,
                      std::string("processIncomingStreams started (role=") + role + ")")),
                  1u)
            << role;
    }
    // The server's control stream (3) on the client, the client's request stream (0) on the server.
    for (const auto& text : {"handleIncomingUniStream task starting for stream 3",
                             "handleIncomingUniStream task finished for stream 3",
                             "handleIncomingBidiStream task starting for stream 0",
                             "handleIncomingBidiStream task finished for stream 0"}) {
        // QUIC puts the initiator and direction in the two low bits of a stream ID: 0 is the
        // client's first bidirectional stream and 3 the server's first unidirectional one. Just
        // one side accepts each of them, hence one line each.
        EXPECT_EQ(log->count(streamsLine(LogLevel::trace, operation, text)), 1u) << text;
    }
    // The server's control stream on the client, the client's (2) on the server.
    for (const auto& text : {"handleIncomingUniStream: reading type from stream 3",
                             "handleIncomingUniStream: reading type from stream 2"}) {
        EXPECT_EQ(log->count(streamsLine(LogLevel::trace, "handleIncomingUniStream(_:)", text)), 1u)
            << text;
    }
    // The number of buffered bytes is part of this text and is not fixed here, so the line is
    // matched by its start and its end instead of by an exact count.
    const auto reading =
        startingWith("handleIncomingControlStream: reading SETTINGS frame (buffer=");
    // One line from each side, since client and server each read the other's control stream.
    ASSERT_EQ(reading.size(), 2u);
    for (const auto& line : reading) {
        EXPECT_EQ(line.level, LogLevel::debug);
        EXPECT_EQ(line.source, kStreams);
        EXPECT_EQ(line.operation, "handleIncomingControlStream(_:remainingData:)");
        EXPECT_TRUE(line.message.ends_with(" bytes)")) << line;
    }
    EXPECT_EQ(
        log->count(streamsLine(LogLevel::info, "handleIncomingControlStream(_:remainingData:)",
                               "handleIncomingControlStream: received peer SETTINGS: " +
                                   f.client->peerSettings()->description())),
        2u);  // both sides announce the same (default) settings
    EXPECT_EQ(
        log->count(streamsLine(LogLevel::debug, "handleIncomingControlStream(_:remainingData:)",
                               "handleIncomingControlStream: state -> ready")),
        2u);
}

// Opens one unidirectional stream per prefix, in order, so the server's stream IDs are 3, 7, 11
// and so on. An empty prefix writes nothing and the stream carries only its FIN. The parameters
// are taken by value because the coroutine outlives the callback that starts it.
asio::awaitable<void> peerOpensUniStreams(std::shared_ptr<quic::ManagedConnection> server,
                                          std::vector<Bytes> prefixes) {
    co_await server->waitForHandshake();
    for (const auto& prefix : prefixes) {
        auto stream = co_await server->openUniStream();
        if (!prefix.empty()) co_await stream->write(prefix);
        co_await stream->closeWrite();
    }
}

// A stream that ends inside its type is warned about; one that ends at once is not.
TEST(HTTP3ConnectionLogTest, AStreamThatEndsBeforeItsTypeIsCompleteIsWarned) {
    auto log = LogCapture::shared();
    log->clear();
    LinkRunner r{LinkConfig{}};
    std::shared_ptr<quic::ManagedConnection> server;
    std::string peerFailure;
    r.link.onServer = [&](quic::ManagedConnection& quic) {
        server = quic.shared_from_this();
        // The top two bits of a varint's first byte give its length. 0x40 announces two bytes and
        // only one comes; 0x80 announces four and only two come. The middle stream is empty, which
        // is the case that must stay quiet.
        std::vector<Bytes> prefixes = {Bytes{0x40}, Bytes{}, Bytes{0x80, 0x00}};
        quic::testing::spawn(r.link, peerOpensUniStreams(server, std::move(prefixes)), &peerFailure,
                             nullptr);
    };
    auto client =
        HTTP3Connection::create(r.link.client, HTTP3Connection::Role::client, HTTP3Settings{});
    r.link.start();
    ASSERT_EQ(r.run([&]() -> asio::awaitable<void> { co_await client->initialize(); }), "");
    r.idle(1s);
    const std::string operation = "handleIncomingUniStream(_:)";
    // Streams 3 and 11 carry the first and third prefix, the two that were cut short. Stream 7
    // carried the empty one.
    for (const std::uint64_t id : {3u, 11u}) {
        EXPECT_EQ(log->count(streamsLine(
                      LogLevel::warning, operation,
                      "handleIncomingUniStream: failed to decode stream type from stream " +
                          std::to_string(id))),
                  1u)
            << id;
    }
    EXPECT_EQ(
        log->count(streamsLine(LogLevel::trace, operation,
                               "handleIncomingUniStream: empty data from stream 7, returning")),
        1u);
    EXPECT_TRUE(startingWith("handleIncomingUniStream: failed to decode stream type from stream 7")
                    .empty());
    // A stream that ends too early costs a log line, not the connection.
    EXPECT_FALSE(client->isClosed());
    EXPECT_EQ(peerFailure, "");
}

TEST(HTTP3ConnectionLogTest, ExtendedConnectWithoutTheSettingIsWarnedAsTheServerSide) {
    auto log = LogCapture::shared();
    log->clear();
    H3Fixture f;
    qpack::QPACKEncoder encoder;
    // The CONNECT is encoded by hand and written on a raw stream, because the client's own
    // sendExtendedConnect refuses before opening a stream when the peer lacks the setting, and the
    // server would never see the request.
    const Bytes connect = HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(
        HTTP3Request::webTransportConnect("https", "localhost", "/wt").toHeaderList())));
    std::uint64_t resetCode = 0;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.link.client->waitForHandshake();
        auto stream = co_await f.link.client->openStream();
        co_await stream->write(connect);
        // The server's reset surfaces as an exception from the read. Were the stream to end
        // normally, resetCode would stay 0 and the check below would fail.
        try {
            (void)co_await readAll(stream);
        } catch (const quic::ManagedStreamError& e) {
            resetCode = e.errorCode();
        }
    }),
              "");
    EXPECT_EQ(resetCode, 0x109u);
    // Written out in full because the source ends in "+Server", which streamsLine cannot produce.
    EXPECT_EQ(
        log->count({LogLevel::warning,
                    kLabel,
                    "Received Extended CONNECT but SETTINGS_ENABLE_CONNECT_PROTOCOL is not enabled",
                    "HTTP3/HTTP3Connection+Server",
                    "routeExtendedConnectRequest(_:stream:)",
                    {}}),
        1u);
}

}  // namespace
}  // namespace corvalis::http3::testing
