// Our WebTransportServer over real UDP on 127.0.0.1 against the raw QUIC client playing the
// peer, watching the stream credit (MAX_STREAMS) the server hands back: a session ended by
// either side, in any way, leaves its connection's registry and gives its CONNECT stream's slot
// back, so sessions opened one after another on one connection are admitted well past the
// session limit; a bidirectional stream that a session's peer resets or ends before its session
// ID is read is reset by the server and gives its slot back too, for as many streams as come.
// A stream that arrives for a session after it ended is reset and stopped as one of a session
// that is gone; a CONNECT stream whose peer breaks the capsule protocol (bytes after its CLOSE
// capsule, in the same packet or a later one; its FIN inside a capsule) ends with a reset. A
// session that closed while its CONNECT stream waits for the peer's end holds its place under
// the session limit until that stream has ended both ways, which takes at most the bound; the
// peer's CLOSE capsule is answered at once with the server's FIN, and a late FIN of the peer's
// only ends the server's reading. The streams of a closed session end with WT_SESSION_GONE.
//
// The server runs on a thread of its own (the raw client blocks while it waits for datagrams);
// what a test reads of it is read on that thread. Every loop is bounded in count and time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/common/varint.h"
#include "webtransport_udp_server_fixture.h"

namespace corvalis::webtransport {
namespace {

using namespace std::chrono_literals;
using Peer = testing::WebTransportPeer;
using testing::connectHeaders;

/// What the server's application does with each session it admits (`echo`: holds it and answers
/// each stream the peer opens on it with the stream's bytes and a FIN; `hold`: opens a stream of
/// each kind, writes a byte on each, and holds them and every stream the peer opens, unended).
enum class ServerEnd : std::uint8_t { none, close, abort, echo, hold };

/// What a `hold` application did: the IDs of the streams it opened (uni, then bidi) and how many
/// of the peer's streams it holds. Read on the server's loop.
struct Held {
    std::vector<std::uint64_t> opened;
    std::size_t taken = 0;
};

/// A WebTransportServer on 127.0.0.1 (an ephemeral port, path "/wt") with its loop on a thread of
/// its own. It announces `streamLimit` bidirectional streams and admits `maxSessions` sessions
/// per connection; its application closes or aborts each session when the peer's first capsule
/// arrives, or holds it until it ends.
class LifetimeServer {
public:
    /// `connectStreamEndTimeout`: how long a closed session waits for the peer's end of its CONNECT stream.
    LifetimeServer(std::uint64_t streamLimit, std::uint64_t maxSessions, ServerEnd end,
                   Duration connectStreamEndTimeout = WebTransportSessionLimits{}.connectStreamEndTimeout)
        : server_(configuration(streamLimit, maxSessions, connectStreamEndTimeout),
                  WebTransportServer::ServerOptions{0, {"/wt"}},
                  [end, accepted = accepted_, held = held_](std::shared_ptr<WebTransportServer> server) {
                      return admit(std::move(server), end, accepted, held);
                  }) {}

    [[nodiscard]] std::uint16_t port() const noexcept { return server_.port(); }
    [[nodiscard]] int accepted() const noexcept { return *accepted_; }
    /// What the `hold` application did so far.
    Held held() {
        return server_.onLoop([this] { return *held_; });
    }

    /// What the registry of the server's only connection counts: its open sessions, and whether
    /// it routes streams to sessions at all. Nothing while there is not exactly one connection.
    std::optional<std::pair<std::size_t, bool>> registry() {
        return server_.onLoop([this]() -> std::optional<std::pair<std::size_t, bool>> {
            const auto& server = server_.server();
            if (!server) return std::nullopt;
            const auto connections = server->httpServer()->activeConnections();
            if (connections.size() != 1) return std::nullopt;
            const auto registry = webTransportRegistry(*connections.front());
            if (!registry) return std::make_pair(std::size_t{0}, false);
            return std::make_pair(registry->activeWebTransportSessionCount(), registry->hasSessions());
        });
    }

private:
    static WebTransportConfiguration configuration(std::uint64_t streamLimit, std::uint64_t maxSessions,
                                                   Duration connectStreamEndTimeout) {
        WebTransportConfiguration configuration;
        configuration.quic = testing::serverQUICConfiguration();
        configuration.quic.initialMaxStreamsBidi = streamLimit;
        configuration.maxSessions = maxSessions;
        configuration.sessionLimits.connectStreamEndTimeout = connectStreamEndTimeout;
        return configuration;
    }

    static asio::awaitable<void> admit(std::shared_ptr<WebTransportServer> server, ServerEnd end,
                                       std::shared_ptr<std::atomic<int>> accepted, std::shared_ptr<Held> held) {
        auto executor = co_await asio::this_coro::executor;
        while (auto session = co_await server->incomingSessions().next()) {
            ++*accepted;
            if (end == ServerEnd::hold)
                asio::co_spawn(executor, holdSession(std::move(*session), held), asio::detached);
            else
                asio::co_spawn(executor, runSession(std::move(*session), end), asio::detached);
        }
    }

    /// Takes the peer's streams of one kind and holds them until the session ends.
    static asio::awaitable<void> holdIncoming(std::shared_ptr<WebTransportSession> session, bool uni,
                                              std::shared_ptr<Held> held) {
        std::vector<WebTransportStream> streams;
        auto& queue = uni ? session->incomingUnidirectionalStreams() : session->incomingBidirectionalStreams();
        while (auto stream = co_await queue.next()) {
            streams.push_back(std::move(*stream));
            ++held->taken;
        }
    }

    static asio::awaitable<void> holdSession(std::shared_ptr<WebTransportSession> session, std::shared_ptr<Held> held) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, holdIncoming(session, true, held), asio::detached);
        asio::co_spawn(executor, holdIncoming(session, false, held), asio::detached);
        std::vector<WebTransportStream> mine;
        mine.push_back(co_await session->openUnidirectionalStream());
        mine.push_back(co_await session->openBidirectionalStream());
        for (auto& stream : mine) {
            Bytes one(1, 0x01);
            co_await stream.write(std::move(one));
            held->opened.push_back(stream.id());
        }
        // Held until the session ends (its queues finish then).
        while (co_await session->capsuleEvents().next()) {
        }
    }

    static asio::awaitable<void> runSession(std::shared_ptr<WebTransportSession> session, ServerEnd end) {
        // The peer's first capsule asks for the end: by then the answer to its CONNECT has reached
        // it (a reset sent with the answer unsent would drop it).
        const bool ends = end == ServerEnd::close || end == ServerEnd::abort;
        if (ends && !co_await session->capsuleEvents().next()) co_return;
        if (end == ServerEnd::close) {
            const WebTransportSessionCloseInfo info{7, "server bye"};
            co_await session->close(info);
        } else if (end == ServerEnd::abort) {
            co_await session->abort(3);
        } else {
            // Held until it ends (its queues finish then).
            auto executor = co_await asio::this_coro::executor;
            while (auto stream = co_await session->incomingBidirectionalStreams().next()) {
                if (end == ServerEnd::echo) asio::co_spawn(executor, echo(std::move(*stream)), asio::detached);
            }
        }
    }

    static asio::awaitable<void> echo(WebTransportStream stream) {
        try {
            Bytes all;
            for (int reads = 0; reads < 64; ++reads) {
                Bytes chunk = co_await stream.read();
                if (chunk.empty()) break;
                all.insert(all.end(), chunk.begin(), chunk.end());
            }
            co_await stream.write(std::move(all));
            co_await stream.closeWrite();
        } catch (const std::exception&) {
            // The peer gave up on the stream; nothing to answer.
        }
    }

    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
    testing::WebTransportServerThread server_;
};

/// Opens a session on the client's bidirectional stream `id`; the status of the server's answer.
std::optional<std::int64_t> openSession(Peer& peer, std::uint64_t id, const Bytes& headers) {
    peer.send(quic::Frame(quic::StreamFrame{id, 0, ByteView(headers), false}));
    peer.exchangeUntil([&] { return peer.status(id).has_value() || peer.wasReset(id); });
    return peer.status(id);
}

constexpr std::uint64_t kBidiStreamLimit = 2;  // a session and one more stream
constexpr std::uint64_t kMaxSessions = 2;

/// How a session ends, and what the peer does for it.
enum class SessionEnd : std::uint8_t { peerCapsule, peerFin, serverClose, serverAbort, peerReset };

struct SessionEndCase {
    const char* name;
    SessionEnd end;
    ServerEnd server;
};

/// Three times as many sessions as may be open at once, one after another on one connection,
/// each ended as the case says before the next opens; with two streams announced, every session
/// after the second needs the slot of one before it handed back.
void runSessionsEndedOneAfterAnother(const SessionEndCase& c) {
    const Bytes headers = connectHeaders();
    const Bytes capsule = WebTransportCapsuleCodec::encodeClose(5, "peer done");
    const Bytes unknownCapsule = {0x21, 0x02, 0xAA, 0xBB};  // asks the server's application to end the session
    const std::uint64_t afterRequest = headers.size() + unknownCapsule.size();
    constexpr std::uint64_t sessions = 3 * kMaxSessions;
    LifetimeServer server(kBidiStreamLimit, kMaxSessions, c.server);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(peer.bidiLimit(), kBidiStreamLimit);
    for (std::uint64_t i = 0; i < sessions; ++i) {
        const std::uint64_t id = 4 * i;
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > i; }))
            << "no slot for session " << i + 1 << ": MAX_STREAMS stayed at " << peer.bidiLimit();
        ASSERT_EQ(openSession(peer, id, headers), std::optional<std::int64_t>(200)) << "session " << i + 1;
        switch (c.end) {
            case SessionEnd::peerCapsule:
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(capsule), true}));
                break;
            case SessionEnd::peerFin:
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(), true}));
                break;
            case SessionEnd::serverClose:
                // The server's CLOSE capsule and FIN come; the peer closes its side in turn.
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(unknownCapsule), false}));
                ASSERT_TRUE(peer.exchangeUntil([&] { return peer.finished(id); })) << "session " << i + 1;
                peer.send(quic::Frame(quic::StreamFrame{id, afterRequest, ByteView(), true}));
                break;
            case SessionEnd::serverAbort:
                // The server resets the CONNECT stream and asks the peer to stop; it does.
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(unknownCapsule), false}));
                ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(id); })) << "session " << i + 1;
                peer.send(quic::Frame(
                    quic::ResetStreamFrame{id, WebTransportStreamErrorCode::toHTTP3ErrorCode(0), afterRequest}));
                break;
            case SessionEnd::peerReset:
                peer.send(quic::Frame(
                    quic::ResetStreamFrame{id, WebTransportStreamErrorCode::toHTTP3ErrorCode(0), headers.size()}));
                break;
        }
        // The ended session no longer counts, and no stream is taken for one of its.
        std::optional<std::pair<std::size_t, bool>> registry;
        const bool left = peer.exchangeUntil([&] {
            registry = server.registry();
            return registry && registry->first == 0 && !registry->second;
        });
        ASSERT_TRUE(left) << "after session " << i + 1 << " ended the server counts "
                          << (registry ? std::to_string(registry->first) : "no connection") << " open session(s)";
    }
    // The last session's slot comes back too.
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > sessions; }))
        << "MAX_STREAMS stayed at " << peer.bidiLimit();
    EXPECT_EQ(server.accepted(), static_cast<int>(sessions));
}

TEST(WebTransportSessionLifetimeTest, SessionsEndedOneAfterAnotherLeaveTheRegistryAndGiveTheirSlotBack) {
    const SessionEndCase cases[] = {
        {"the peer's CLOSE_WEBTRANSPORT_SESSION capsule (with its FIN)", SessionEnd::peerCapsule, ServerEnd::none},
        {"the peer's FIN on the CONNECT stream", SessionEnd::peerFin, ServerEnd::none},
        {"the server's close(), answered with the peer's FIN", SessionEnd::serverClose, ServerEnd::close},
        {"the server's abort(), answered with the peer's RESET_STREAM", SessionEnd::serverAbort, ServerEnd::abort},
        {"the peer's RESET_STREAM of the CONNECT stream", SessionEnd::peerReset, ServerEnd::none},
    };
    for (const SessionEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        runSessionsEndedOneAfterAnother(c);
    }
}

/// How the peer abandons a bidirectional stream before its first byte.
enum class StreamEnd : std::uint8_t { finOnly, resetOnly };

/// The frame that opens and at once ends the client's bidirectional stream `id`, as the case says.
quic::Frame abandonedStream(std::uint64_t id, StreamEnd end) {
    if (end == StreamEnd::finOnly) return quic::Frame(quic::StreamFrame{id, 0, ByteView(), true});
    return quic::Frame(quic::ResetStreamFrame{id, http3::wireValue(http3::HTTP3ErrorCode::requestCancelled), 0});
}

/// With a session on one of the two streams announced, streams abandoned as `end` says, one
/// after another: every stream after the first needs the slot of the one before.
void runStreamsEndedBeforeTheirSessionID(StreamEnd end) {
    constexpr std::uint64_t streams = 6;
    LifetimeServer server(kBidiStreamLimit, kMaxSessions, ServerEnd::none);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, connectHeaders()), std::optional<std::int64_t>(200));
    for (std::uint64_t k = 1; k <= streams; ++k) {
        const std::uint64_t id = 4 * k;
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > k; }))
            << "no slot for stream " << id << ": MAX_STREAMS stayed at " << peer.bidiLimit();
        peer.send(abandonedStream(id, end));
        // Ended on the server's side as an incomplete request.
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(id); })) << "stream " << id << " was not reset";
        EXPECT_EQ(peer.resetCode(id), http3::wireValue(http3::HTTP3ErrorCode::requestIncomplete));
    }
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > streams; }))
        << "MAX_STREAMS stayed at " << peer.bidiLimit();
    // The session lives on through all of it.
    const auto registry = server.registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->first, 1U);
}

TEST(WebTransportSessionLifetimeTest, StreamsEndedBeforeTheirSessionIDIsReadAreResetAndGiveTheirSlotBack) {
    struct Case {
        const char* name;
        StreamEnd end;
    };
    const Case cases[] = {
        {"a bidirectional stream carrying only a FIN", StreamEnd::finOnly},
        {"a bidirectional stream reset before its first byte", StreamEnd::resetOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runStreamsEndedBeforeTheirSessionID(c.end);
    }
}

TEST(WebTransportSessionLifetimeTest, ThreeHundredFinOnlyStreamsWithASessionOpenAllGetCredit) {
    constexpr std::uint64_t announced = 100;
    constexpr std::uint64_t wanted = 300;
    LifetimeServer server(announced, kMaxSessions, ServerEnd::none);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, connectHeaders()), std::optional<std::int64_t>(200));
    // Stream k (ID 4k) may be opened while the limit exceeds k; each round opens what the limit
    // allows, 16 streams to a packet, and answers what comes.
    std::uint64_t opened = 0;
    for (int round = 0, idle = 0; round < 400 && idle < 20 && opened < wanted; ++round) {
        std::vector<quic::Frame> frames;
        std::uint64_t added = 0;
        while (opened < wanted && opened + 1 < peer.bidiLimit()) {
            frames.push_back(abandonedStream(4 * (opened + 1), StreamEnd::finOnly));
            ++opened;
            ++added;
            if (frames.size() == 16) {
                peer.send(frames);
                frames.clear();
            }
        }
        if (!frames.empty()) peer.send(frames);
        peer.exchange(50ms);
        idle = added == 0 ? idle + 1 : 0;
    }
    EXPECT_EQ(opened, wanted) << "the streams stalled: MAX_STREAMS stayed at " << peer.bidiLimit();
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > wanted + 1; }))
        << "MAX_STREAMS stayed at " << peer.bidiLimit();
    const auto registry = server.registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->first, 1U);
}

/// A stream the peer opens for a session: on the bidirectional stream `id`, the session ID and
/// `payload`; on a unidirectional one, the stream type first.
Bytes sessionStreamBytes(bool uni, std::uint64_t sessionID, const Bytes& payload) {
    Bytes bytes;
    if (uni) bytes = {0x40, 0x54};  // the stream type 0x54 as a two-byte varint
    Varint(sessionID).encode(bytes);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

struct LateStreamCase {
    const char* name;
    std::uint64_t endedSession;  // opened, then ended by the peer's FIN
    std::uint64_t namedSession;  // the session the late stream names
    bool uni;
};

/// With session 0 open throughout and the two bidirectional streams announced, the client's
/// streams before the case's session are abandoned one after another (each gives its slot back);
/// the case's session is opened and ended by the peer's FIN, then a stream naming the case's
/// session arrives, its bytes without a FIN (opened before the session ended). A stream of the
/// ended session is reset and stopped as one of a session that is gone, and once the peer
/// answers, its slot comes back; one naming a session that never existed is read as a request
/// (ended by its FIN as an incomplete one). Session 0 answers a stream afterwards either way.
void runLateStream(const LateStreamCase& c) {
    const Bytes headers = connectHeaders();
    // After the prefix: one byte of data, or, read as a request, the length of an empty frame.
    const Bytes payload = {0x00};
    LifetimeServer server(kBidiStreamLimit, 4, ServerEnd::echo);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, headers), std::optional<std::int64_t>(200));
    std::uint64_t closed = 0;  // client bidirectional streams ended both ways
    for (std::uint64_t id = 4; id < c.endedSession; id += 4) {
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > id / 4; })) << "no slot for stream " << id;
        peer.send(quic::Frame(quic::StreamFrame{id, 0, ByteView(), true}));
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(id); })) << "stream " << id << " was not reset";
        ++closed;
    }
    const std::uint64_t ended = c.endedSession;
    ASSERT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > ended / 4; })) << "no slot for session " << ended;
    ASSERT_EQ(openSession(peer, ended, headers), std::optional<std::int64_t>(200));
    peer.send(quic::Frame(quic::StreamFrame{ended, headers.size(), ByteView(), true}));
    ++closed;
    std::optional<std::pair<std::size_t, bool>> registry;
    ASSERT_TRUE(peer.exchangeUntil([&] {
        registry = server.registry();
        return registry && registry->first == 1 && peer.bidiLimit() >= kBidiStreamLimit + closed;
    })) << "session " << ended << " did not end, or its slot did not come back";

    const std::uint64_t late = c.uni ? 6 : ended + 4;  // the client's uni stream 2 is its control stream
    const Bytes bytes = sessionStreamBytes(c.uni, c.namedSession, payload);
    peer.send(quic::Frame(quic::StreamFrame{late, 0, ByteView(bytes), false}));
    const bool gone = c.namedSession == ended;
    if (gone) {
        ASSERT_TRUE(peer.exchangeUntil([&] { return (c.uni || peer.wasReset(late)) && peer.stopCode(late); }))
            << "late stream " << late << " was not ended";
        if (!c.uni) {
            EXPECT_EQ(peer.resetCode(late), WebTransportStreamErrorCode::sessionGone);
        }
        EXPECT_EQ(peer.stopCode(late), WebTransportStreamErrorCode::sessionGone);
        // The peer answers the STOP_SENDING.
        peer.send(quic::Frame(quic::ResetStreamFrame{late, WebTransportStreamErrorCode::sessionGone, bytes.size()}));
    } else {
        peer.exchange();
        EXPECT_FALSE(peer.wasReset(late)) << "a stream naming no session was refused before its end";
        EXPECT_FALSE(peer.stopCode(late).has_value());
        peer.send(quic::Frame(quic::StreamFrame{late, bytes.size(), ByteView(), true}));
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(late); })) << "late stream " << late << " was not ended";
        EXPECT_EQ(peer.resetCode(late), http3::wireValue(http3::HTTP3ErrorCode::requestIncomplete));
    }
    if (!c.uni) {
        ++closed;
        EXPECT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() >= kBidiStreamLimit + closed; }))
            << "the late stream's slot did not come back: MAX_STREAMS stayed at " << peer.bidiLimit();
    }

    // Session 0 still answers, on the next stream the limit allows.
    const std::uint64_t next = c.uni ? ended + 4 : ended + 8;
    ASSERT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > next / 4; })) << "no slot for stream " << next;
    const Bytes question = sessionStreamBytes(false, 0, {0x70, 0x69, 0x6E, 0x67});
    peer.send(quic::Frame(quic::StreamFrame{next, 0, ByteView(question), true}));
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.finished(next); })) << "session 0 did not answer";
    EXPECT_EQ(peer.received(next), Bytes({0x70, 0x69, 0x6E, 0x67}));
    registry = server.registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->first, 1U);
    EXPECT_FALSE(peer.closed());
}

TEST(WebTransportSessionLifetimeTest, LateStreamsOfAnEndedSessionAreResetAsGoneAndGiveTheirSlotBack) {
    const LateStreamCase cases[] = {
        {"a bidirectional stream of ended session 4", 4, 4, false},
        {"a bidirectional stream of ended session 8", 8, 8, false},
        {"a bidirectional stream of ended session 12", 12, 12, false},
        {"a bidirectional stream of ended session 64", 64, 64, false},
        {"a unidirectional stream of ended session 8", 8, 8, true},
        {"a bidirectional stream naming session 100, which never existed", 8, 100, false},
    };
    for (const LateStreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        runLateStream(c);
    }
}

/// How a session with streams of every kind open ends.
enum class GoneBy : std::uint8_t { peerCapsule, peerReset, peerFin };

/// A session whose server holds a stream of each kind it opened and of each kind the peer opened,
/// none ended, then ends as the case says: each of those streams is ended on the wire with
/// WT_SESSION_GONE in every direction still open - the server's sending by RESET_STREAM, the
/// peer's by STOP_SENDING, a bidirectional stream both ways.
void runGoneSessionStreams(GoneBy by) {
    const Bytes headers = connectHeaders();
    LifetimeServer server(8, 1, ServerEnd::hold);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, headers), std::optional<std::int64_t>(200));
    constexpr std::uint64_t peerBidi = 4, peerUni = 6;  // the client's uni stream 2 is its control stream
    const Bytes bidiBytes = sessionStreamBytes(false, 0, {0x61});
    const Bytes uniBytes = sessionStreamBytes(true, 0, {0x62});
    const std::vector<quic::Frame> opening = {quic::Frame(quic::StreamFrame{peerBidi, 0, ByteView(bidiBytes), false}),
                                              quic::Frame(quic::StreamFrame{peerUni, 0, ByteView(uniBytes), false})};
    peer.send(opening);
    Held held;
    ASSERT_TRUE(peer.exchangeUntil([&] {
        held = server.held();
        return held.taken == 2 && held.opened.size() == 2 && !peer.received(held.opened[0]).empty() &&
               !peer.received(held.opened[1]).empty();
    })) << "the server holds " << held.taken << " of the peer's streams and opened " << held.opened.size();
    const std::uint64_t serverUni = held.opened[0], serverBidi = held.opened[1];
    switch (by) {
        case GoneBy::peerCapsule: {
            const Bytes close = WebTransportCapsuleCodec::encodeClose(5, "peer done");
            peer.send(quic::Frame(quic::StreamFrame{0, headers.size(), ByteView(close), true}));
            break;
        }
        case GoneBy::peerReset:
            peer.send(quic::Frame(
                quic::ResetStreamFrame{0, WebTransportStreamErrorCode::toHTTP3ErrorCode(0), headers.size()}));
            break;
        case GoneBy::peerFin:
            peer.send(quic::Frame(quic::StreamFrame{0, headers.size(), ByteView(), true}));
            break;
    }
    struct Expected {
        const char* stream;
        std::uint64_t id;
        bool reset;
        bool stopped;
    };
    const Expected expected[] = {
        {"the server's unidirectional stream", serverUni, true, false},
        {"the peer's unidirectional stream", peerUni, false, true},
        {"the server's bidirectional stream", serverBidi, true, true},
        {"the peer's bidirectional stream", peerBidi, true, true},
    };
    const auto allEnded = [&] {
        for (const Expected& e : expected)
            if ((e.reset && !peer.wasReset(e.id)) || (e.stopped && !peer.stopCode(e.id))) return false;
        return true;
    };
    EXPECT_TRUE(peer.exchangeUntil(allEnded)) << "not every stream of the session was ended";
    peer.exchange();
    const std::uint64_t gone = WebTransportStreamErrorCode::sessionGone;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.stream);
        EXPECT_EQ(peer.resetCode(e.id), e.reset ? std::optional<std::uint64_t>(gone) : std::nullopt);
        EXPECT_EQ(peer.stopCode(e.id), e.stopped ? std::optional<std::uint64_t>(gone) : std::nullopt);
    }
    EXPECT_FALSE(peer.closed());
}

TEST(WebTransportSessionLifetimeTest, TheStreamsOfAClosedSessionAreResetAndStoppedWithSessionGone) {
    struct Case {
        const char* name;
        GoneBy by;
    };
    const Case cases[] = {
        {"the peer's CLOSE_WEBTRANSPORT_SESSION capsule", GoneBy::peerCapsule},
        {"the peer's RESET_STREAM of the CONNECT stream", GoneBy::peerReset},
        {"the peer's FIN on the CONNECT stream", GoneBy::peerFin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runGoneSessionStreams(c.by);
    }
}

/// How the peer breaks the capsule protocol on its CONNECT stream: what it sends there, one
/// packet after another, and whether the last one carries its FIN.
struct BrokenCapsuleCase {
    const char* name;
    std::vector<Bytes> packets;
    bool fin;
    /// The first packet holds the peer's CLOSE_WEBTRANSPORT_SESSION capsule: the next goes only
    /// once the server has read it and closed the session.
    bool closesFirst;
};

/// A session whose peer sends what the case says: the server ends the CONNECT stream with a
/// reset carrying H3_MESSAGE_ERROR (a stream error, not a clean close) and, while the peer's
/// side is still open, a STOP_SENDING with the same code; the session leaves the registry, and
/// the stream's slot comes back once the peer has ended its side. A CLOSE capsule read whole
/// is answered at once with the server's FIN; bytes after it then end the peer's side with
/// STOP_SENDING carrying H3_MESSAGE_ERROR (the FIN is taken back by a reset with that code
/// only while the transport still can: here the peer has acknowledged it).
void runBrokenCapsules(const BrokenCapsuleCase& c) {
    const Bytes headers = connectHeaders();
    LifetimeServer server(kBidiStreamLimit, kMaxSessions, ServerEnd::echo);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, headers), std::optional<std::int64_t>(200));
    const auto sessionLeft = [&] {
        const auto registry = server.registry();
        return registry && registry->first == 0;
    };
    // Closed: nothing is routed to it any more (it may still count while its CONNECT stream waits).
    const auto sessionClosed = [&] {
        const auto registry = server.registry();
        return registry && !registry->second;
    };
    std::uint64_t offset = headers.size();
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        const bool last = i + 1 == c.packets.size();
        peer.send(quic::Frame(quic::StreamFrame{0, offset, ByteView(c.packets[i]), last && c.fin}));
        offset += c.packets[i].size();
        if (last) break;
        if (i == 0 && c.closesFirst) {
            ASSERT_TRUE(peer.exchangeUntil(sessionClosed)) << "the CLOSE capsule did not end the session";
            EXPECT_TRUE(peer.exchangeUntil([&] { return peer.finished(0); })) << "the CLOSE capsule was not answered";
            EXPECT_FALSE(peer.wasReset(0) || peer.stopCode(0)) << "the CONNECT stream ended before the peer's";
        } else {
            peer.exchange();
        }
    }
    const std::uint64_t messageError = http3::wireValue(http3::HTTP3ErrorCode::messageError);
    if (c.closesFirst) {
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.stopCode(0).has_value(); }));
        EXPECT_TRUE(!peer.resetCode(0) || *peer.resetCode(0) == messageError) << *peer.resetCode(0);
    } else {
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(0) || peer.finished(0); }))
            << "the CONNECT stream was not ended";
        EXPECT_FALSE(peer.finished(0)) << "the CONNECT stream ended with a clean FIN";
        EXPECT_EQ(peer.resetCode(0), messageError);
    }
    if (!c.fin) {
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.stopCode(0).has_value(); }));
        EXPECT_EQ(peer.stopCode(0), messageError);
    } else {
        // The peer's side is over: a STOP_SENDING has nothing left to stop, and none may carry
        // another code.
        peer.exchange();
        EXPECT_TRUE(!peer.stopCode(0) || *peer.stopCode(0) == messageError) << *peer.stopCode(0);
    }
    EXPECT_TRUE(peer.exchangeUntil(sessionLeft)) << "the session stayed open";
    if (!c.fin) peer.send(quic::Frame(quic::ResetStreamFrame{0, messageError, offset}));
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.bidiLimit() > kBidiStreamLimit; }))
        << "MAX_STREAMS stayed at " << peer.bidiLimit();
    EXPECT_FALSE(peer.closed());
}

TEST(WebTransportSessionLifetimeTest, CapsulesThatBreakTheProtocolResetTheConnectStreamWithMessageError) {
    const Bytes close = WebTransportCapsuleCodec::encodeClose(5, "peer done");
    const Bytes unknown = {0x21, 0x02, 0xAA, 0xBB};
    Bytes afterClose = close;
    afterClose.insert(afterClose.end(), unknown.begin(), unknown.end());
    const Bytes halfClose(close.begin(), close.begin() + 5);  // its header and three bytes of its code
    const BrokenCapsuleCase cases[] = {
        // CLOSE_WEBTRANSPORT_SESSION (0x2843) two bytes long: too short for its error code.
        {"a malformed CLOSE_WEBTRANSPORT_SESSION capsule", {{0x68, 0x43, 0x02, 0xAA, 0xBB}}, false, false},
        // A capsule of an unknown type declaring 100000 bytes, past the 64 KiB limit.
        {"a capsule larger than the limit", {{0x21, 0x80, 0x01, 0x86, 0xA0, 0x00}}, false, false},
        {"a capsule after the CLOSE_WEBTRANSPORT_SESSION capsule", {afterClose}, false, false},
        {"the CLOSE_WEBTRANSPORT_SESSION capsule, then a byte in the next packet", {close, {0x00}}, false, true},
        {"the CLOSE_WEBTRANSPORT_SESSION capsule, then a capsule in the next packet", {close, unknown}, false, true},
        {"half a CLOSE_WEBTRANSPORT_SESSION capsule and the FIN", {halfClose}, true, false},
        {"half a CLOSE_WEBTRANSPORT_SESSION capsule, then the FIN in the next packet", {halfClose, {}}, true, false},
        {"a whole capsule and the first byte of the next, then the FIN", {unknown, {0x21}, {}}, true, false},
    };
    for (const BrokenCapsuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        runBrokenCapsules(c);
    }
}

/// How a session closes with its CONNECT stream left waiting for the peer, who never ends its side.
struct UnendedConnectStreamCase {
    const char* name;
    ServerEnd server;
    /// What the peer sends on the CONNECT stream after its request, without a FIN.
    Bytes capsule;
    /// What comes from the server before the peer goes silent: its FIN always (the answer to the
    /// peer's CLOSE capsule, or the end of its own), and its CLOSE capsule when it closes.
    bool serverCloses;
};

/// With a limit of one session and a bound of 10 s: a session closes as the case says, the
/// server's FIN comes at once, and the peer never ends its side of the CONNECT stream. While the
/// server waits, the session holds the only place: a second CONNECT is refused with 429 (checked
/// well inside the bound, however slowly this machine answers). At the bound's end (waited for,
/// as the event it is) the server stops reading with WT_SESSION_GONE, its FIN left in place (a
/// late FIN is no malformed message: no H3_MESSAGE_ERROR, no reset), and the place is free
/// again: a third CONNECT is admitted.
void runUnendedConnectStream(const UnendedConnectStreamCase& c) {
    const Bytes headers = connectHeaders();
    LifetimeServer server(4, 1, c.server, std::chrono::seconds(10));
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, headers), std::optional<std::int64_t>(200));
    peer.send(quic::Frame(quic::StreamFrame{0, headers.size(), ByteView(c.capsule), false}));
    ASSERT_TRUE(peer.exchangeUntil([&] { return peer.finished(0); })) << "the server's FIN did not come";
    std::optional<std::pair<std::size_t, bool>> registry;
    ASSERT_TRUE(peer.exchangeUntil([&] {
        registry = server.registry();
        return registry && !registry->second;
    })) << "the session did not close";
    EXPECT_FALSE(peer.wasReset(0) || peer.stopCode(0)) << "the CONNECT stream ended before the bound";

    EXPECT_EQ(openSession(peer, 4, headers), std::optional<std::int64_t>(429))
        << "a CONNECT was admitted while the closed session's CONNECT stream waited for the peer";

    // The bound's end: at most 10 s away; an exchange lasts at least 100 ms while nothing comes.
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.stopCode(0).has_value(); }, 600))
        << "the wait for the peer's end of the CONNECT stream did not end";
    peer.exchange();
    EXPECT_EQ(peer.stopCode(0), std::optional<std::uint64_t>(WebTransportStreamErrorCode::sessionGone));
    EXPECT_FALSE(peer.wasReset(0)) << "the server's FIN was taken back with " << *peer.resetCode(0);
    EXPECT_TRUE(peer.finished(0));
    // The server's CLOSE capsule, when it closed, came whole before its FIN.
    const Bytes serverClose = WebTransportCapsuleCodec::encodeClose(7, "server bye");
    const Bytes sent = peer.received(0);
    const bool closeLast = sent.size() >= serverClose.size() &&
                           std::equal(serverClose.begin(), serverClose.end(),
                                      sent.end() - static_cast<std::ptrdiff_t>(serverClose.size()));
    EXPECT_EQ(closeLast, c.serverCloses);
    EXPECT_TRUE(peer.exchangeUntil([&] {
        registry = server.registry();
        return registry && registry->first == 0;
    })) << "the session still counts: " << (registry ? std::to_string(registry->first) : "no connection");

    EXPECT_EQ(openSession(peer, 8, headers), std::optional<std::int64_t>(200))
        << "the place of the session whose CONNECT stream ended was not free";
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_FALSE(peer.closed());
}

TEST(WebTransportSessionLifetimeTest, AClosedSessionWaitingForThePeersEndHoldsItsPlaceUntilTheBound) {
    const Bytes close = WebTransportCapsuleCodec::encodeClose(5, "peer done");
    const Bytes unknown = {0x21, 0x02, 0xAA, 0xBB};  // asks the server's application to close
    const UnendedConnectStreamCase cases[] = {
        {"the peer's CLOSE_WEBTRANSPORT_SESSION capsule, answered by the server's FIN, never followed by the peer's",
         ServerEnd::none, close, false},
        {"the server's close(), never answered by the peer", ServerEnd::close, unknown, true},
    };
    for (const UnendedConnectStreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        runUnendedConnectStream(c);
    }
}

}  // namespace
}  // namespace corvalis::webtransport
