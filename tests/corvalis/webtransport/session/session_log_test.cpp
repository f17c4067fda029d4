// The session's log lines, exactly: text, level, logger label, source and
// metadata, for every way a session closes. A process of its own, so that
// the session's logger (made once, on first use) is made at trace level
// with a capturing handler.
#include <gtest/gtest.h>

#include <functional>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/webtransport/session/webtransport_session.h"
#include "support/fake_session_host.h"

namespace corvalis::webtransport::testing {
namespace {

// Checks the exact sequence of log lines that a session writes while it opens and closes. A case's
// act works on a Fixture whose CONNECT stream is a scripted fake; Capture, installed as the log
// handler by capture(), turns the session's records into Line values, and the test compares them
// with the opening lines plus the case's own. The handler outlives the cases, so the test empties
// its lines after each one. settle() lets the capsule reader run between the steps.
struct Line {
    LogLevel level;
    std::string message;
    LogMetadata metadata;  // without the leading "sessionID"
    // Metadata is compared in order too, so the same pairs in another order count as a different
    // line.
    bool operator==(const Line&) const = default;
};

// Lets GoogleTest print a mismatch as readable lines instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& line) {
    out << logLevelName(line.level) << " \"" << line.message << "\"";
    for (const auto& [key, value] : line.metadata) out << " " << key << "=" << value;
    return out;
}

class Capture final : public LogHandler {
  public:
    void log(const LogRecord& r) override {
        // The factory hands this handler to loggers of other labels too, so their records are
        // dropped here.
        if (r.label != "webtransport.session") return;
        ++records;
        if (r.file != "HTTP3/WebTransportSession") badSource = std::string(r.file);
        LogMetadata metadata = r.metadata ? *r.metadata : LogMetadata{};
        // The Fixture's stream is 8, so a record must lead with sessionID 8. The empty test comes
        // first because front() needs an element. A record that fails is noted by its message and
        // keeps its metadata whole.
        if (metadata.empty() || metadata.front() != std::pair<std::string, std::string>{"sessionID", "8"}) {
            badSessionID = std::string(r.message);
        } else {
            metadata.erase(metadata.begin());
        }
        lines.push_back({r.level, std::string(r.message), std::move(metadata)});
    }
    std::vector<Line> lines;
    std::size_t records = 0;
    std::string badSource, badSessionID;
};

/// Made before any session logs anything in this process.
std::shared_ptr<Capture> capture() {
    // The initialiser of a function-local static runs once, so later cases get the same handler,
    // and the level and factory are set a single time.
    static const std::shared_ptr<Capture> shared = [] {
        auto c = std::make_shared<Capture>();
        CorvalisLogging::setOverrideLogLevel(LogLevel::trace);
        CorvalisLogging::setHandlerFactory([c](std::string_view) -> std::shared_ptr<LogHandler> { return c; });
        return c;
    }();
    return shared;
}

struct Fixture {
    Fixture() : connect(std::make_shared<FakeStream>(8, false)) {}
    void settle() {
        for (int i = 0; i < 100; ++i) io.poll();
        // A context that runs out of work is stopped, and would run nothing more until restarted.
        io.restart();
    }
    asio::io_context io;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeStream> connect;
    std::shared_ptr<WebTransportSession> session;
};

const std::string kCloseText = WebTransportSessionCloseInfo{7, "bye"}.description();

// Stream 8 divided by 4 gives the quarter stream ID 2.
const std::vector<Line> kOpening{
    {LogLevel::debug, "WebTransport session created", {{"quarterStreamID", "2"}, {"role", "client"}}},
    {LogLevel::info, "WebTransport session established", {}},
    {LogLevel::trace, "Capsule reader started", {}},
};

struct Case {
    // Shown in failure messages; the test's own name uses the row's index, since GoogleTest does
    // not accept spaces in names.
    const char* name;
    // Runs when the session has started and its reader is waiting, so what it logs follows
    // kOpening.
    std::function<void(Fixture&)> act;
    std::vector<Line> expected;  // after kOpening
};

std::vector<Line> opened(std::vector<Line> rest) {
    std::vector<Line> all = kOpening;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

void closeLocally(Fixture& f) {
    const WebTransportSessionCloseInfo info{7, "bye"};
    EXPECT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.session->close(info); }), "");
}

class WebTransportSessionLogTest : public ::testing::TestWithParam<Case> {};

TEST_P(WebTransportSessionLogTest, LinesOfEveryWayASessionCloses) {
    const Case& c = GetParam();
    auto log = capture();
    Fixture f;
    f.session = WebTransportSession::make(f.io.get_executor(), f.connect, f.host, WebTransportSession::Role::client);
    f.session->start();
    f.settle();  // the reader waits for its first read
    c.act(f);
    f.settle();
    const std::vector<Line> seen = log->lines;
    // EXPECT rather than ASSERT: the clean-up below must run after a mismatch as well, or the
    // left-over lines would show up in the next case.
    EXPECT_EQ(seen, opened(c.expected)) << c.name;
    EXPECT_EQ(log->badSource, "") << c.name;
    EXPECT_EQ(log->badSessionID, "") << c.name;
    log->lines.clear();
    f.connect->fail();  // ends a reader that is still waiting
    f.settle();
    log->lines.clear();
}

// Type 0x21, length 2 and two payload bytes, which is what the expected text "type=0x21, 2 bytes"
// reports.
const Bytes kUnknown{0x21, 0x02, 0xAA, 0xBB};

INSTANTIATE_TEST_SUITE_P(
    Table, WebTransportSessionLogTest,
    ::testing::Values(
        Case{"local close",
             closeLocally,
             {{LogLevel::info, "Closing WebTransport session", {{"errorCode", "7"}, {"reason", "bye"}}},
              {LogLevel::info, "WebTransport session closed", {{"closeInfo", kCloseText}}}}},
        Case{"local close whose capsule cannot be sent",
             [](Fixture& f) {
                 // The failed write costs a warning and nothing else: the session still closes
                 // with the caller's code and reason.
                 f.connect->failWrites = true;
                 closeLocally(f);
             },
             {{LogLevel::info, "Closing WebTransport session", {{"errorCode", "7"}, {"reason", "bye"}}},
              {LogLevel::warning, "Failed to send CLOSE capsule: write failed", {}},
              {LogLevel::info, "WebTransport session closed", {{"closeInfo", kCloseText}}}}},
        Case{"the peer's CLOSE capsule, then its FIN",
             [](Fixture& f) {
                 f.connect->feed(WebTransportCapsuleCodec::encodeClose(7, "bye"));
                 // The capsule has already closed the session, yet the reader goes on to take the
                 // FIN; hence the two lines after "WebTransport session closed".
                 f.connect->feed({});
             },
             {{LogLevel::debug, "Received capsule: CLOSE_WEBTRANSPORT_SESSION(" + kCloseText + ")", {}},
              {LogLevel::info, "Received CLOSE capsule", {{"errorCode", "7"}, {"reason", "bye"}}},
              {LogLevel::info, "WebTransport session closed", {{"closeInfo", kCloseText}}},
              {LogLevel::debug, "CONNECT stream FIN received", {}},
              {LogLevel::trace, "Capsule reader: session already closed", {}}}},
        Case{"the peer's CLOSE capsule, then a byte",
             [](Fixture& f) {
                 f.connect->feed(WebTransportCapsuleCodec::encodeClose(7, "bye"));
                 // A FIN may follow CLOSE, but a byte may not: the 1 byte gives the warning, and
                 // the close information already taken stays.
                 f.connect->feed(Bytes{0x00});
             },
             {{LogLevel::debug, "Received capsule: CLOSE_WEBTRANSPORT_SESSION(" + kCloseText + ")", {}},
              {LogLevel::info, "Received CLOSE capsule", {{"errorCode", "7"}, {"reason", "bye"}}},
              {LogLevel::info, "WebTransport session closed", {{"closeInfo", kCloseText}}},
              {LogLevel::warning, "Data after the CLOSE capsule", {{"bytes", "1"}}},
              {LogLevel::trace, "Capsule reader: session already closed", {}}}},
        Case{"the stream's end inside a capsule",
             [](Fixture& f) {
                 const Bytes close = WebTransportCapsuleCodec::encodeClose(7, "bye");
                 // The capsule is 10 bytes: 2 of type, 1 of length, 4 of code and 3 of reason.
                 // Five of them stop in the middle of the code, and the error text counts these 5.
                 f.connect->feed(Bytes(close.begin(), close.begin() + 5));
                 f.connect->feed({});
             },
             {{LogLevel::debug, "CONNECT stream FIN received", {}},
              {LogLevel::warning,
               "Capsule decode error: Truncated capsule data: 5 bytes of a capsule before the end of the stream", {}},
              {LogLevel::info, "WebTransport session closed",
               {{"closeInfo", WebTransportSessionCloseInfo{1, "Capsule decode error"}.description()}}},
              {LogLevel::trace, "Capsule reader: session already closed", {}}}},
        Case{"the peer drains, sends an unknown capsule, then ends the stream",
             [](Fixture& f) {
                 Bytes bytes = WebTransportCapsuleCodec::encodeDrain();
                 // Both capsules arrive in one read and are handled in turn. Neither closes the
                 // session; the FIN does, without close information, hence "none".
                 bytes.insert(bytes.end(), kUnknown.begin(), kUnknown.end());
                 f.connect->feed(bytes);
                 f.connect->feed({});
             },
             {{LogLevel::debug, "Received capsule: DRAIN_WEBTRANSPORT_SESSION", {}},
              {LogLevel::info, "Received DRAIN capsule", {}},
              {LogLevel::debug, "Received capsule: UNKNOWN_CAPSULE(type=0x21, 2 bytes)", {}},
              {LogLevel::trace, "Ignoring unknown capsule type 0x21", {}},
              {LogLevel::debug, "CONNECT stream FIN received", {}},
              {LogLevel::debug, "Capsule reader: FIN received, closing session", {}},
              {LogLevel::info, "WebTransport session closed", {{"closeInfo", "none"}}}}},
        Case{"a failed read of the CONNECT stream",
             [](Fixture& f) { f.connect->fail(); },
             {{LogLevel::trace, "CONNECT stream read error (session may be closing): stream failed", {}},
              {LogLevel::info, "WebTransport session closed", {{"closeInfo", "none"}}},
              {LogLevel::trace, "Capsule reader stopped", {}}}},
        Case{"a CLOSE capsule too short to decode",
             [](Fixture& f) { f.connect->feed(Bytes{0x68, 0x43, 0x03, 0x00, 0x00, 0x00}); },
             {{LogLevel::warning,
               "Capsule decode error: CLOSE_WEBTRANSPORT_SESSION payload too short: expected at least 4 bytes, got 3",
               {}},
              {LogLevel::info, "WebTransport session closed",
               {{"closeInfo", WebTransportSessionCloseInfo{1, "Capsule decode error"}.description()}}},
              {LogLevel::trace, "Capsule reader: session already closed", {}}}},
        Case{"a local drain, then an abort",
             [](Fixture& f) {
                 // The expected lines end at the close and name no reader: its read on the fake
                 // stream is still waiting, until the test calls fail().
                 EXPECT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
                     co_await f.session->drain();
                     co_await f.session->abort(5);
                 }), "");
             },
             {{LogLevel::info, "Draining WebTransport session", {}},
              {LogLevel::info, "Aborting WebTransport session", {{"errorCode", "5"}}},
              {LogLevel::info, "WebTransport session closed",
               {{"closeInfo", WebTransportSessionCloseInfo{5, "Session aborted"}.description()}}}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace corvalis::webtransport::testing
