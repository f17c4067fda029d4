// The stream handle, the session's state machine and capsule reader, and the
// session registry's routing, against scripted QUIC doubles: byte tables of
// what goes on the wire and the result of every state and input.
#include <gtest/gtest.h>

#include "corvalis/webtransport/session/webtransport_session_registry.h"
#include "support/fake_session_host.h"

namespace corvalis::webtransport::testing {
namespace {

// Tests stream handles, the peer-stream queue, sessions and the registry one layer at a time, on
// fakes that record writes and the codes of resets and stops. SessionFixture makes one session on
// a fake CONNECT stream, and RegistryFixture a registry that makes sessions for the IDs a test
// asks for. Fed bytes reach a session when its io_context is polled, through settle() or runOn(),
// so a test feeds, lets the context run, then looks at the state and the recorded calls. Both
// fixtures fail their CONNECT streams on destruction to end the capsule readers. An application's
// code is expected on the wire as kBase plus that code.
constexpr std::uint64_t kBase = 0x52E4A40D;
constexpr std::uint64_t kSessionGone = 0x170d7b68;  // WT_SESSION_GONE

Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// Stream handle.

TEST(WebTransportStreamTest, InitialDataIsHandedOutFirstThenReadsReachTheQUICStream) {
    asio::io_context io;
    auto quic = std::make_shared<FakeStream>(4, false);
    quic->feed(bytes({0xEE}));
    WebTransportStream stream(quic, 0, WebTransportStreamDirection::bidirectional, false, std::nullopt,
                              bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    WebTransportStream copy = stream;  // copies share the buffer
    std::vector<Bytes> reads;
    ASSERT_EQ(runOn(io, [&]() -> asio::awaitable<void> {
        reads.push_back(co_await stream.read(4));
        reads.push_back(co_await copy.read(4));
        // Two bytes are left of ten after two reads of 4, one on each handle. A larger limit gives
        // just these two; the read is not filled up from the QUIC stream, whose count of reads is
        // still 0.
        reads.push_back(co_await stream.read(100));
        EXPECT_EQ(quic->reads, 0);
        reads.push_back(co_await copy.read());
    }), "");
    EXPECT_EQ(reads, (std::vector<Bytes>{bytes({0, 1, 2, 3}), bytes({4, 5, 6, 7}), bytes({8, 9}), bytes({0xEE})}));
    EXPECT_EQ(quic->reads, 1);
}

// The queue of the peer's streams.

TEST(BoundedQueueTest, AFinishedQueueLetsGoOfWhatItHolds) {
    asio::io_context io;
    // With room for one, the first value is queued and the second has to wait in push().
    BoundedQueue<std::shared_ptr<int>> queue(1);
    auto queued = std::make_shared<int>(1);
    auto waiting = std::make_shared<int>(2);
    // Weak references do not keep the values alive, so they tell whether the queue has let go of
    // them once both are moved in.
    const std::weak_ptr<int> queuedRef = queued;
    const std::weak_ptr<int> waitingRef = waiting;
    ASSERT_TRUE(queue.tryPush(std::move(queued)));
    std::optional<bool> pushed;
    const auto producer = corvalis::testing::spawnTask(io, [&]() -> asio::awaitable<void> {
        pushed = co_await queue.push(std::move(waiting));
    });
    // Runs the producer up to the point where it waits for room; until then it has not reached
    // push().
    io.poll();
    io.restart();
    ASSERT_EQ(queue.waitingProducers(), 1u);
    // finish() must release both the queued and the waiting value at once: the checks below come
    // before the context runs again.
    queue.finish();
    EXPECT_TRUE(queuedRef.expired()) << "a queued value outlived the queue's end";
    EXPECT_TRUE(waitingRef.expired()) << "a waiting producer's value outlived the queue's end";
    EXPECT_EQ(queue.size(), 0u);
    // Starts with a value, so that the empty result can only come from next().
    std::optional<std::shared_ptr<int>> next = std::make_shared<int>(3);
    ASSERT_EQ(runOn(io, [&]() -> asio::awaitable<void> { next = co_await queue.next(); }), "");
    EXPECT_FALSE(next.has_value());
    EXPECT_TRUE(producer->done);
    EXPECT_EQ(pushed, std::optional<bool>(false));
}

TEST(WebTransportStreamTest, DefaultPrioritiesCodesAndText) {
    asio::io_context io;
    auto bidiQUIC = std::make_shared<FakeStream>(4, false);
    auto uniQUIC = std::make_shared<FakeStream>(6, true);
    WebTransportStream bidi(bidiQUIC, 0, WebTransportStreamDirection::bidirectional, true);
    WebTransportStream uni(uniQUIC, 8, WebTransportStreamDirection::unidirectional, false);
    // Without an explicit priority the direction decides: urgency 3 and incremental for
    // bidirectional, urgency 4 and not incremental for unidirectional.
    EXPECT_EQ(bidi.priority(), quic::StreamPriority(3, true));
    EXPECT_EQ(uni.priority(), quic::StreamPriority(4, false));
    EXPECT_EQ(bidi.description(), "WebTransportStream(id=4, session=0, bidirectional, local, StreamPriority(u=3, i=true))");
    EXPECT_EQ(uni.description(), "WebTransportStream(id=6, session=8, unidirectional, remote, StreamPriority(u=4, i=false))");
    ASSERT_EQ(runOn(io, [&]() -> asio::awaitable<void> {
        co_await bidi.reset(7);
        co_await uni.stopReading(0xFFFFFFFFu);
    }), "");
    EXPECT_EQ(bidiQUIC->resetCode, kBase + 7);
    // The sum, 0x152E4A40C, needs more than 32 bits, so the mapping has to be done in 64.
    EXPECT_EQ(uniQUIC->stopSendingCode, kBase + 0xFFFFFFFFull);
}

TEST(WebTransportStreamTest, HeadersGoOutAsOneWrite) {
    struct Case {
        bool uni;
        std::uint64_t sessionID;
        Bytes wire;
    };
    // Numbers are QUIC varints: below 64 they take one byte, from 64 up to 16383 two bytes with
    // the top bits 01. So 0x54 is written 40 54 and session 64 is written 40 40, while session 4
    // is a single 04. The bidirectional form has just the session ID.
    const std::vector<Case> cases{{true, 0, bytes({0x40, 0x54, 0x00})},
                                  {true, 4, bytes({0x40, 0x54, 0x04})},
                                  {false, 0, bytes({0x00})},
                                  {false, 64, bytes({0x40, 0x40})}};
    for (const auto& c : cases) {
        asio::io_context io;
        FakeStream stream(0, c.uni);
        ASSERT_EQ(runOn(io, [&]() -> asio::awaitable<void> {
            if (c.uni)
                co_await WebTransportStreamFraming::writeUnidirectionalHeader(stream, c.sessionID);
            else
                co_await WebTransportStreamFraming::writeBidirectionalHeader(stream, c.sessionID);
        }), "");
        ASSERT_EQ(stream.writes.size(), 1u);
        EXPECT_EQ(stream.writes[0], c.wire) << c.sessionID;
    }
}

// Session.

struct SessionFixture {
    // Members are initialised in the order they are declared, not as listed here, so io, host and
    // connect exist before the session is made from them.
    explicit SessionFixture(std::uint64_t id = 0, WebTransportSession::Role role = WebTransportSession::Role::client)
        : connect(std::make_shared<FakeStream>(id, false)),
          session(WebTransportSession::make(io.get_executor(), connect, host, role)) {}
    ~SessionFixture() {
        connect->fail();  // the capsule reader ends, as it does when a QUIC connection goes away
        // The reader sees the failure when it next runs, so the context is polled here while the
        // session and its stream still exist.
        settle();
    }
    void settle() {
        for (int i = 0; i < 100; ++i) io.poll();
        io.restart();
    }
    asio::io_context io;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeStream> connect;
    std::shared_ptr<WebTransportSession> session;
};

TEST(WebTransportSessionTest, StartTwiceFailsAndNothingHappensBeforeStart) {
    SessionFixture f;
    const WebTransportSessionCloseInfo info{1, "x"};
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        // Before start() neither call does anything: no bytes, no state change, no error.
        co_await f.session->close(info);
        co_await f.session->drain();
    }), "");
    EXPECT_TRUE(f.connect->writes.empty());
    EXPECT_EQ(f.session->state(), WebTransportSessionState::connecting());
    f.session->start();
    try {
        // start() needs the connecting state. The first call has already moved the session to
        // established without the context running, and the error names that state.
        f.session->start();
        FAIL() << "second start";
    } catch (const WebTransportError& e) {
        EXPECT_EQ(std::string(e.what()), "WebTransport internal error: Cannot start session in state established");
    }
}

TEST(WebTransportSessionTest, AbortBeforeStartClosesWithTheCodeAndResetsTheConnectStream) {
    SessionFixture f;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.session->abort(5); }), "");
    EXPECT_EQ(f.session->state(), WebTransportSessionState::closed({5, "Session aborted"}));
    EXPECT_FALSE(f.session->closeInfo().has_value());
    EXPECT_EQ(f.connect->resetCode, kBase + 5);
    EXPECT_TRUE(f.session->isClosed());
    EXPECT_FALSE(f.session->isEstablished());
    EXPECT_FALSE(f.session->isDraining());
}

TEST(WebTransportSessionTest, CloseWritesTheCapsuleAndFinOnceAndDrainWritesFiveBytes) {
    SessionFixture f;
    f.session->start();
    const WebTransportSessionCloseInfo info{0, "abc"};
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        co_await f.session->drain();
        co_await f.session->drain();
        co_await f.session->close(info);
        co_await f.session->close(info);
    }), "");
    // DRAIN is a four-byte type and length 0, five bytes. CLOSE is a two-byte type, length 7, the
    // four-byte code 0 and the three letters of the reason. The repeated drain and close add
    // nothing.
    EXPECT_EQ(f.connect->written(), bytes({0x80, 0x00, 0x78, 0xAE, 0x00, 0x68, 0x43, 0x07, 0x00, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
    EXPECT_TRUE(f.connect->fin);
    EXPECT_EQ(f.session->closeInfo(), info);
}

TEST(WebTransportSessionTest, AFailedCloseWriteStillClosesTheSession) {
    SessionFixture f;
    f.session->start();
    // close() takes the write's failure itself: runOn reports no error, and the state has the
    // caller's code and reason.
    f.connect->failWrites = true;
    const WebTransportSessionCloseInfo info{2, "gone"};
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.session->close(info); }), "");
    EXPECT_EQ(f.session->state(), WebTransportSessionState::closed(info));
}

/// What the session has done to the CONNECT stream once it has read a case's bytes: nothing yet
/// (it waits for more), ended its side with a FIN, or reset it and stopped the peer's side.
struct ConnectEnding {
    bool fin = false;
    std::optional<std::uint64_t> reset;
    std::optional<std::uint64_t> stop;
};

std::ostream& operator<<(std::ostream& out, const ConnectEnding& e) {
    out << "fin=" << e.fin;
    if (e.reset) out << " reset=0x" << std::hex << *e.reset << std::dec;
    if (e.stop) out << " stop=0x" << std::hex << *e.stop << std::dec;
    return out;
}

// One script for the reader: the reads it gets in order, then the state, the number of queued
// capsule events and the ending expected once it has run.
struct ReadCase {
    const char* name;
    std::vector<Bytes> reads;  // an empty entry is the end of the stream
    bool failAtEnd;
    WebTransportSessionState expected;
    std::size_t events;
    ConnectEnding ending;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class WebTransportSessionReaderTest : public ::testing::TestWithParam<ReadCase> {};

// The client's session (the fixture's role) reads its CONNECT stream as the server's does.
TEST_P(WebTransportSessionReaderTest, CapsulesFromTheConnectStream) {
    const ReadCase& c = GetParam();
    SessionFixture f;
    f.session->start();
    // Entries are fed one by one and stay separate reads. That matters for bytes behind a CLOSE,
    // which end differently in the same read than in a later one.
    for (const auto& r : c.reads) f.connect->feed(r);
    if (c.failAtEnd) f.connect->fail();
    f.settle();
    EXPECT_EQ(f.session->state(), c.expected) << c.name;
    EXPECT_EQ(f.session->capsuleEvents().size(), c.events) << c.name;
    EXPECT_TRUE(f.connect->writes.empty()) << c.name;  // nothing is sent back
    const ConnectEnding ending{f.connect->fin, f.connect->resetCode, f.connect->stopSendingCode};
    EXPECT_TRUE(ending.fin == c.ending.fin && ending.reset == c.ending.reset && ending.stop == c.ending.stop)
        << c.name << ": " << ending << ", expected " << c.ending;
}

// Ten bytes: 2 of type, 1 of length, 4 of code, 3 of reason. A cut after 3 leaves the header
// alone, and a cut after 5 falls inside the code.
const Bytes kClose7 = WebTransportCapsuleCodec::encodeClose(7, "bye");
const Bytes kDrain = WebTransportCapsuleCodec::encodeDrain();
constexpr std::uint64_t kMessageError = 0x10E;  // H3_MESSAGE_ERROR
const ConnectEnding kWaits{};
const ConnectEnding kFin{true, std::nullopt, std::nullopt};
// A malformed capsule stream ends both directions with the same code: this side's by a reset, the
// peer's by a stop.
const ConnectEnding kMalformed{false, kMessageError, kMessageError};
// The FIN that answered the peer's CLOSE capsule, taken back by the reset as bytes follow it.
const ConnectEnding kAnsweredThenMalformed{true, kMessageError, kMessageError};
const WebTransportSessionState kDecodeError = WebTransportSessionState::closed({1, "Capsule decode error"});

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The capsule above the limit gives its length as 82 00 00 00, which is 33554432, and is refused
// on the header with no payload sent. A drain followed by a cut capsule still counts one event,
// because the drain was complete before the error. With a byte behind CLOSE in the same read no
// FIN is recorded beside the reset; when the byte comes in a later read, the FIN has gone out
// already.
INSTANTIATE_TEST_SUITE_P(
    Table, WebTransportSessionReaderTest,
    ::testing::Values(
        // The peer's CLOSE capsule is answered at once with this side's FIN; only the peer's FIN
        // may follow, and the session waits for it.
        ReadCase{"close split over two reads", {Bytes(kClose7.begin(), kClose7.begin() + 3), Bytes(kClose7.begin() + 3, kClose7.end())},
                 false, WebTransportSessionState::closed({7, "bye"}), 1, kFin},
        ReadCase{"drain then close in one read", {joined({kDrain, kClose7})},
                 false, WebTransportSessionState::closed({7, "bye"}), 2, kFin},
        ReadCase{"half a close", {Bytes(kClose7.begin(), kClose7.begin() + 3)}, false,
                 WebTransportSessionState::established(), 0, kWaits},
        ReadCase{"close, then the end of the stream", {kClose7, Bytes{}}, false,
                 WebTransportSessionState::closed({7, "bye"}), 1, kFin},
        ReadCase{"drain", {kDrain}, false, WebTransportSessionState::draining(), 1, kWaits},
        ReadCase{"drain twice", {kDrain, kDrain}, false, WebTransportSessionState::draining(), 2, kWaits},
        ReadCase{"unknown capsule", {bytes({0x21, 0x02, 0xAA, 0xBB})}, false,
                 WebTransportSessionState::established(), 1, kWaits},
        ReadCase{"end of stream", {Bytes{}}, false, WebTransportSessionState::closed(), 0, kFin},
        ReadCase{"read failure", {}, true, WebTransportSessionState::closed(), 0, {false, kSessionGone, std::nullopt}},
        ReadCase{"close payload of 3 bytes", {bytes({0x68, 0x43, 0x03, 0x00, 0x00, 0x00})}, false, kDecodeError, 0,
                 kMalformed},
        ReadCase{"capsule above the limit", {bytes({0x21, 0x82, 0x00, 0x00, 0x00})}, false, kDecodeError, 0,
                 kMalformed},
        // Bytes after the peer's CLOSE capsule, in the same read or a later one.
        ReadCase{"close and a byte in one read", {joined({kClose7, bytes({0x00})})}, false,
                 WebTransportSessionState::closed({7, "bye"}), 1, kMalformed},
        ReadCase{"close, then a byte in a later read", {kClose7, bytes({0x00})}, false,
                 WebTransportSessionState::closed({7, "bye"}), 1, kAnsweredThenMalformed},
        ReadCase{"close, then a drain in a later read", {kClose7, kDrain}, false,
                 WebTransportSessionState::closed({7, "bye"}), 1, kAnsweredThenMalformed},
        // The end of the stream inside a capsule.
        ReadCase{"half a close, then the end of the stream",
                 {Bytes(kClose7.begin(), kClose7.begin() + 5), Bytes{}}, false, kDecodeError, 0, kMalformed},
        ReadCase{"a drain and a capsule's first byte, then the end of the stream",
                 {joined({kDrain, bytes({0x68})}), Bytes{}}, false, kDecodeError, 1, kMalformed},
        ReadCase{"a close's header alone, then the end of the stream", {bytes({0x68, 0x43, 0x07}), Bytes{}}, false,
                 kDecodeError, 0, kMalformed}));

TEST(WebTransportSessionTest, ALateCloseCapsuleReplacesCloseInfoButNotTheState) {
    SessionFixture f;
    f.session->start();
    const WebTransportSessionCloseInfo local{1, "local"};
    f.settle();  // the reader waits for its first read
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.session->close(local); }), "");
    f.connect->feed(kClose7);
    f.settle();
    // The closed state keeps the local code 1 and its reason. closeInfo alone takes over the
    // peer's 7 and "bye" from the capsule read afterwards.
    EXPECT_EQ(f.session->state(), WebTransportSessionState::closed(local));
    EXPECT_EQ(f.session->closeInfo(), (WebTransportSessionCloseInfo{7, "bye"}));
}

// A peer's stream stays in the session's tables until both its directions are over, or until the
// application lets go of its last handle; what the application left open is then ended.
TEST(WebTransportSessionTest, APeerStreamLeavesTheTablesOnceBothDirectionsAreOver) {
    enum class Step { readEnd, readFails, closeWrite, writeFails, reset, stopReading };
    enum class Dropped { nothingMore, reset, stopped };
    // kept tells whether the session still has the stream after the steps, while the handle is
    // held; dropped tells which direction is ended when the handle then goes.
    struct Case {
        const char* name;
        bool uni;
        std::vector<Step> steps;
        bool kept;
        Dropped dropped;  // what letting go of the handle ends
    };
    // A direction is over after its FIN, a failure, a local reset or a stop. Stopping the reading
    // leaves sending open, so the stream is kept and dropping the handle resets it; a reset alone
    // takes the stream out of the tables at once.
    const std::vector<Case> cases = {
        {"end read, sending open", false, {Step::readEnd}, true, Dropped::reset},
        {"end sent, reading open", false, {Step::closeWrite}, true, Dropped::stopped},
        {"end read and end sent", false, {Step::readEnd, Step::closeWrite}, false, Dropped::nothingMore},
        {"peer reset seen, end sent", false, {Step::readFails, Step::closeWrite}, false, Dropped::nothingMore},
        {"stopped by the peer, end read", false, {Step::writeFails, Step::readEnd}, false, Dropped::nothingMore},
        {"reset", false, {Step::reset}, false, Dropped::nothingMore},
        {"reading stopped, sending open", false, {Step::stopReading}, true, Dropped::reset},
        {"reading stopped, end sent", false, {Step::stopReading, Step::closeWrite}, false, Dropped::nothingMore},
        {"unidirectional, end read", true, {Step::readEnd}, false, Dropped::nothingMore},
        {"unidirectional, reading open", true, {}, true, Dropped::stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f(8);
        f.session->start();
        // The low two bits of a QUIC stream ID give the opener and the direction: 1 is the
        // server's first bidirectional stream and 3 its first unidirectional one, so both come
        // from the peer of this client session.
        auto quicStream = std::make_shared<FakeStream>(c.uni ? 3 : 1, c.uni);
        std::string failures;
        std::optional<WebTransportStream> held;
        // Named: g++ 12 mishandles braced lists in co_await expressions.
        const Bytes none;
        const Bytes one = bytes({1});
        ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
            if (c.uni)
                co_await f.session->deliverIncomingUnidirectionalStream(quicStream, none);
            else
                co_await f.session->deliverIncomingBidirectionalStream(quicStream, none);
            auto& queue = c.uni ? f.session->incomingUnidirectionalStreams() : f.session->incomingBidirectionalStreams();
            auto stream = co_await queue.next();
            if (!stream) co_return;
            for (Step step : c.steps) {
                // The try is inside the loop because the steps that fail a read or a write are
                // expected to throw, and the steps after them must still run.
                try {
                    switch (step) {
                        case Step::readEnd: quicStream->feed({}); (void)co_await stream->read(); break;
                        case Step::readFails: quicStream->fail(); (void)co_await stream->read(); break;
                        case Step::closeWrite: co_await stream->closeWrite(); break;
                        case Step::writeFails:
                            quicStream->failWrites = true;
                            co_await stream->write(one);
                            break;
                        case Step::reset: co_await stream->reset(0); break;
                        case Step::stopReading: co_await stream->stopReading(0); break;
                    }
                } catch (const std::exception& e) {
                    failures += e.what();
                }
            }
            // Moved out of the coroutine so that the handle is still alive during the first
            // checks; when it dies, the session ends what is open.
            held = std::move(stream);
        }), "");
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(f.session->activeStreamCount(), c.kept ? 1u : 0u);
        // The priority entry comes and goes with the table entry.
        EXPECT_EQ(f.host->priorities.hasPriority(quicStream->id()), c.kept);
        // The application lets go: the stream leaves the tables, and what was left open is ended.
        const auto resetBefore = quicStream->resetCode;
        const auto stopBefore = quicStream->stopSendingCode;
        held.reset();
        f.settle();
        EXPECT_EQ(f.session->activeStreamCount(), 0u);
        EXPECT_FALSE(f.host->priorities.hasPriority(quicStream->id()));
        switch (c.dropped) {
            case Dropped::nothingMore:
                EXPECT_EQ(quicStream->resetCode, resetBefore);
                EXPECT_EQ(quicStream->stopSendingCode, stopBefore);
                break;
            case Dropped::reset:
                EXPECT_FALSE(resetBefore.has_value());
                // Dropping the handle ends the open direction with application code 0, which is
                // plain kBase on the wire, not with the session-gone code.
                EXPECT_EQ(quicStream->resetCode, kBase);
                break;
            case Dropped::stopped:
                EXPECT_FALSE(stopBefore.has_value());
                EXPECT_EQ(quicStream->stopSendingCode, kBase);
                // Sending was already closed, or the stream is the peer's unidirectional one, so
                // there is nothing to reset.
                EXPECT_FALSE(quicStream->resetCode.has_value());
                break;
        }
    }
}

TEST(WebTransportSessionTest, StreamsDatagramsAndPrioritiesByState) {
    SessionFixture f(8);
    f.session->start();
    std::optional<WebTransportStream> bidi, uni;
    const Bytes payload = bytes({1, 2, 3});
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        bidi = co_await f.session->openBidirectionalStream(quic::StreamPriority(1, false));
        uni = co_await f.session->openUnidirectionalStream();
        co_await f.session->sendDatagram(payload);
        co_await f.session->setStreamPriority(quic::StreamPriority(6, true), bidi->id());
    }), "");
    // A reference, so the count checked at the end includes streams opened later.
    auto& opened = f.host->connection->opened;
    ASSERT_EQ(opened.size(), 2u);
    // Session 8 fits one varint byte; the unidirectional header puts the type 40 54 in front of
    // it.
    EXPECT_EQ(opened[0]->writes, std::vector<Bytes>{bytes({0x08})});
    EXPECT_EQ(opened[1]->writes, std::vector<Bytes>{bytes({0x40, 0x54, 0x08})});
    // A datagram leads with the quarter stream ID, 8 / 4 = 2, ahead of the payload.
    EXPECT_EQ(f.host->connection->datagrams, std::vector<Bytes>{bytes({0x02, 1, 2, 3})});
    EXPECT_EQ(f.host->priorityUpdates.size(), 1u);  // client role sends PRIORITY_UPDATE
    EXPECT_EQ(f.session->streamPriority(bidi->id()), quic::StreamPriority(6, true));
    EXPECT_EQ(bidi->priority(), quic::StreamPriority(1, false));  // the handle keeps its own
    EXPECT_EQ(f.session->priorityOrderedStreams().size(), 2u);
    std::string unknown;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        try {
            co_await f.session->setStreamPriority(quic::StreamPriority(0, false), 1234);
        } catch (const WebTransportError& e) {
            unknown = e.what();
        }
    }), "");
    EXPECT_EQ(unknown, WebTransportError::unknownStream(1234).what());

    // Closing resets and stops the session's streams on the wire as gone and empties the tables.
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.session->abort(0); }), "");
    f.settle();
    // The streams get the session-gone code although abort was given 0, which would map to kBase.
    EXPECT_EQ(opened[0]->resetCode, kSessionGone);
    EXPECT_EQ(opened[0]->stopSendingCode, kSessionGone);  // bidirectional: both ways
    EXPECT_EQ(opened[1]->resetCode, kSessionGone);
    EXPECT_EQ(opened[1]->stopSendingCode, std::nullopt);  // this side's unidirectional stream
    EXPECT_EQ(f.session->activeStreamCount(), 0u);
    EXPECT_EQ(f.host->priorities.activeResponseStreamCount(), 0u);
    std::vector<std::string> errors;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        try {
            co_await f.session->openUnidirectionalStream();
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
        try {
            co_await f.session->sendDatagram(payload);
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
    }), "");
    EXPECT_EQ(errors, (std::vector<std::string>(2, WebTransportError::sessionNotEstablished().what())));
    // The refusal comes before a QUIC stream is opened, so the count is still 2.
    EXPECT_EQ(opened.size(), 2u);
}

TEST(WebTransportSessionTest, AFailedDatagramSendNamesTheSession) {
    SessionFixture f(256);
    f.session->start();
    f.host->connection->failDatagrams = true;
    const Bytes payload = bytes({1});
    std::string error;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        try {
            co_await f.session->sendDatagram(payload);
        } catch (const WebTransportError& e) {
            EXPECT_EQ(e.kind(), WebTransportError::Kind::datagramError);
            error = e.what();
        }
    }), "");
    EXPECT_NE(error.find("Failed to send datagram for session 256"), std::string::npos) << error;
    // The number passed is the quarter stream ID: 256 / 4 = 64, the first value that needs a
    // two-byte varint, 40 40.
    EXPECT_EQ(WebTransportSession::frameDatagram(bytes({9}), 64), bytes({0x40, 0x40, 9}));
}

TEST(WebTransportSessionTest, PeerStreamsAfterClosingAreEndedAsGone) {
    SessionFixture f;
    f.session->start();
    auto lateBidi = std::make_shared<FakeStream>(1, false);
    auto lateUni = std::make_shared<FakeStream>(3, true);
    const Bytes none;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        co_await f.session->abort(0);
        co_await f.session->deliverIncomingBidirectionalStream(lateBidi, none);
        co_await f.session->deliverIncomingUnidirectionalStream(lateUni, none);
    }), "");
    EXPECT_EQ(lateBidi->resetCode, kSessionGone);
    EXPECT_EQ(lateBidi->stopSendingCode, kSessionGone);
    // The peer's unidirectional stream has no sending side here, so a stop is the whole ending.
    EXPECT_EQ(lateUni->resetCode, std::nullopt);
    EXPECT_EQ(lateUni->stopSendingCode, kSessionGone);
    EXPECT_EQ(f.session->activeStreamCount(), 0u);
    f.session->deliverDatagram(bytes({1}));
    EXPECT_EQ(f.session->incomingDatagrams().size(), 0u);
}

// (g++ 12 mishandles braced and initializer-list temporaries inside co_await
// expressions: the tests name their values.)

// Registry.

struct RegistryFixture {
    // Without an argument the limit is one session; 0 and an empty optional both mean no limit.
    RegistryFixture(std::optional<std::uint64_t> limit = 1)
        : registry(std::make_shared<WebTransportSessionRegistry>(io.get_executor(), host, limit)) {}
    ~RegistryFixture() {
        for (auto& s : streams) s->fail();  // the capsule readers end
        host->connection->incomingDatagrams().finish();  // and the datagram router, as on a QUIC shutdown
        // Runs the readers and the router to their end while the members still exist. No restart
        // is needed, since nothing runs on the context afterwards.
        for (int i = 0; i < 100; ++i) io.poll();
    }
    std::shared_ptr<FakeStream> stream(std::uint64_t id) {
        streams.push_back(std::make_shared<FakeStream>(id, false));
        return streams.back();
    }
    // Registers a server-role session on a new CONNECT stream with this ID; a failure to create it
    // is reported here, and the result is then null.
    std::shared_ptr<WebTransportSession> add(std::uint64_t id) {
        std::shared_ptr<WebTransportSession> s;
        auto connect = stream(id);
        EXPECT_EQ(runOn(io, [&]() -> asio::awaitable<void> {
            s = co_await registry->createWebTransportSession(connect, WebTransportSession::Role::server);
        }), "");
        return s;
    }
    std::vector<std::shared_ptr<FakeStream>> streams;
    asio::io_context io;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<WebTransportSessionRegistry> registry;
};

TEST(WebTransportSessionRegistryTest, StatusAndQuota) {
    RegistryFixture f(1);
    struct StatusCase {
        std::int64_t status;
        std::string error;
    };
    // The rows run in order against one registry with room for one session. Just outside the 2xx
    // range, 199 and 300 are refused by status; 200 takes the one place; 299 passes the status
    // check and then meets the limit.
    const std::vector<StatusCase> cases{{199, "WebTransport session rejected with status 199: Unknown"},
                                        {300, "WebTransport session rejected with status 300: " + std::string(http3::statusText(300))},
                                        {403, "WebTransport session rejected with status 403: Forbidden"},
                                        {418, "WebTransport session rejected with status 418: Unknown"},
                                        {200, ""},
                                        {299, "Maximum WebTransport sessions exceeded (limit: 1)"}};
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        http3::HTTP3ResponseHead head;
        head.status = c.status;
        auto connect = f.stream(id);
        std::string error;
        ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
            try {
                co_await f.registry->createClientWebTransportSession(connect, head);
            } catch (const WebTransportError& e) {
                error = e.what();
            }
        }), "");
        // Client-initiated bidirectional stream IDs go up in steps of 4, so a new row is a new
        // session rather than a replacement.
        id += 4;
        EXPECT_EQ(error, c.error) << c.status;
    }
    EXPECT_EQ(f.registry->activeWebTransportSessionCount(), 1u);
}

TEST(WebTransportSessionRegistryTest, NoLimitRegistersAnyNumberAndReplacementKeepsTheCount) {
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
        RegistryFixture f(limit);
        for (std::uint64_t id = 0; id < 40; id += 4) f.add(id);
        EXPECT_EQ(f.registry->activeWebTransportSessionCount(), 10u);
        // IDs 0, 4 and so on up to 36 gave ten sessions. ID 0 is in use, so the new session takes
        // the old one's place and the count stays 10.
        f.add(0);
        EXPECT_EQ(f.registry->activeWebTransportSessionCount(), 10u);
    }
}

TEST(WebTransportSessionRegistryTest, UniStreamsAreRoutedByTheirSessionID) {
    RegistryFixture f(0);
    auto session = f.add(4);
    struct UniCase {
        Bytes first;
        bool delivered;
        Bytes initial;
    };
    // Rows in order: session 4 with one payload byte; session 4 with none yet, delivered with an
    // empty buffer; 0x40, the first half of a two-byte varint, so no ID can be read; session 8,
    // which is not registered.
    const std::vector<UniCase> cases{{bytes({0x04, 0x61}), true, bytes({0x61})},
                                     {bytes({0x04}), true, {}},
                                     {bytes({0x40}), false, {}},
                                     {bytes({0x08, 0x61}), false, {}}};
    std::uint64_t nextID = 3;
    std::vector<WebTransportStream> taken;  // the application keeps what it took
    for (const auto& c : cases) {
        auto stream = std::make_shared<FakeStream>(nextID, true);
        nextID += 4;
        ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
            co_await f.registry->routeWebTransportUniStream(stream, c.first);
        }), "");
        if (c.delivered) {
            EXPECT_FALSE(stream->stopSendingCode.has_value());
            std::optional<WebTransportStream> got;
            ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
                got = co_await session->incomingUnidirectionalStreams().next();
            }), "");
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->bufferedCount(), c.initial.size());
            taken.push_back(std::move(*got));
        } else {
            EXPECT_EQ(stream->stopSendingCode, kBase);
        }
    }
    // No bytes after the type: one read, then routed.
    auto late = std::make_shared<FakeStream>(nextID, true);
    // Here the session ID arrives with the first read: 04 is the ID and 62 63 are payload.
    late->feed(bytes({0x04, 0x62, 0x63}));
    const Bytes none;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.registry->routeWebTransportUniStream(late, none); }), "");
    EXPECT_EQ(late->reads, 1);
    // Two delivered rows, whose handles are kept in taken, and the late stream, still in the
    // queue. Without taken the first two would have left the table when their handles died.
    EXPECT_EQ(session->activeUnidirectionalStreamCount(), 3u);
}

TEST(WebTransportSessionRegistryTest, DatagramsAreRoutedByQuarterStreamID) {
    RegistryFixture f(0);
    auto session = f.add(4);
    // Quarter stream ID 1 is stream 4. Of the five, the first gives AA BB and the second an empty
    // payload, which still counts as a datagram. The cut varint, the empty input and the ID 2,
    // meaning stream 8, are dropped.
    f.registry->routeDatagram(bytes({0x01, 0xAA, 0xBB}));
    f.registry->routeDatagram(bytes({0x01}));
    f.registry->routeDatagram(bytes({0x40}));
    f.registry->routeDatagram(Bytes{});
    f.registry->routeDatagram(bytes({0x02, 0xAA}));
    std::vector<Bytes> got;
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        while (session->incomingDatagrams().size() > 0) got.push_back(*co_await session->incomingDatagrams().next());
    }), "");
    EXPECT_EQ(got, (std::vector<Bytes>{bytes({0xAA, 0xBB}), Bytes{}}));
    // Through the QUIC connection's datagrams too.
    f.host->connection->incomingDatagrams().push(bytes({0x01, 0xCC}));
    // The registry's router runs on this context and has to get its turn before the datagram shows
    // up in the session.
    for (int i = 0; i < 50; ++i) f.io.poll();
    f.io.restart();
    EXPECT_EQ(session->incomingDatagrams().size(), 1u);
}

TEST(WebTransportSessionRegistryTest, ConnectionClosingAbortsEverySessionAndEndsTheSessionStream) {
    RegistryFixture f(0);
    auto a = f.add(0);
    auto b = f.add(4);
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> { co_await f.registry->connectionClosing(); }), "");
    // Closing the connection aborts with code 0, so the state has the abort text and not a peer's
    // reason.
    EXPECT_EQ(a->state(), WebTransportSessionState::closed({0, "Session aborted"}));
    EXPECT_EQ(b->state(), WebTransportSessionState::closed({0, "Session aborted"}));
    EXPECT_EQ(f.registry->activeWebTransportSessionCount(), 0u);
    std::size_t seen = 0;
    // The loop comes to an end because closing finishes the queue; the two sessions added earlier
    // are still handed out before that.
    ASSERT_EQ(runOn(f.io, [&]() -> asio::awaitable<void> {
        while (co_await f.registry->incomingWebTransportSessions().next()) ++seen;
    }), "");
    EXPECT_EQ(seen, 2u);
    EXPECT_FALSE(f.registry->ownsSession(0));
    EXPECT_EQ(f.registry->unregisterWebTransportSession(0), nullptr);
}

}  // namespace
}  // namespace corvalis::webtransport::testing
