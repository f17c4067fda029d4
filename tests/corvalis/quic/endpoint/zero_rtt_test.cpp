// Session resumption and 0-RTT between our client and our server on the
// in-memory link: the server issues tickets after the handshake, a second
// connection resumes from one and sends early data in 0-RTT packets, and the
// early data arrives byte-exact whether the server accepts 0-RTT, refuses it
// (RFC 9001 section 4.6.2: everything goes again in 1-RTT), loses it, or
// sees forged and replayed 0-RTT packets.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "support/in_memory_link.h"
#include "support/stream_bytes.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

// Key under which the client session cache files the ticket. It has to match the identity the
// client on the in-memory link stores under, or firstConnection() waits in vain and throws.
constexpr const char* kIdentity = "127.0.0.1:4433";

// A datagram whose packet type cannot be read counts as not 0-RTT, so the drop and inject hooks
// that use this leave it alone.
bool isZeroRTT(ByteSpan datagram) {
    const auto type = PacketProcessor::extractPacketType(datagram);
    return type && *type == PacketType::zeroRTT;
}

/// Echoes every bidirectional stream the client opens.
struct CountingEcho {
    std::string failure;
    std::size_t streams = 0;

    void attach(InMemoryLink& link) {
        link.onServer = [this, &link](ManagedConnection& server) {
            // The callback gets a plain reference. Taking a shared pointer lets the serve()
            // coroutine keep the connection alive after the callback has returned.
            auto self = server.shared_from_this();
            spawn(link, serve(self, link), &failure, nullptr);
        };
    }
    asio::awaitable<void> serve(std::shared_ptr<ManagedConnection> server, InMemoryLink& link) {
        while (auto stream = co_await server->incomingStreams().next()) {
            ++streams;
            // Each stream is echoed in its own coroutine, so a stream that is slow to finish does
            // not hold up accepting the next one. The counter therefore counts streams opened, not
            // streams completed.
            spawn(link, echo(*stream), &failure, nullptr);
        }
    }
    // The stream is taken by value on purpose: the coroutine frame then owns a reference, while
    // serve() moves on and overwrites its own pointer.
    static asio::awaitable<void> echo(std::shared_ptr<QUICStreamProtocol> stream) {
        while (true) {
            Bytes chunk = co_await stream->read();
            // An empty chunk stands for the end of the client's data. The echo then closes its own
            // side, and that is what lets readAll() on the client finish.
            if (chunk.empty()) break;
            co_await stream->write(std::move(chunk));
        }
        co_await stream->closeWrite();
    }
};

/// What both sides share across connections: the server's ticket store and 0-RTT setting, the
/// client's session cache.
struct Resumption {
    // Held by shared pointer so that successive configs from config() refer to the same store. A
    // ticket issued on the first connection can be redeemed on the second only because both
    // servers look in the same place.
    std::shared_ptr<tls::SessionTicketStore> store = std::make_shared<tls::SessionTicketStore>();
    std::shared_ptr<tls::ClientSessionCache> cache = std::make_shared<tls::ClientSessionCache>(8);
    // Null unless a test sets it. It must be set before config() is called, because config()
    // copies the pointer at that moment.
    std::shared_ptr<tls::ReplayProtection> replay;
    QUICVersion version = QUICVersion::v1();
    bool earlyDataEnabled = true;

    LinkConfig config() const {
        LinkConfig c;
        c.version = version;
        c.serverTicketStore = store;
        c.clientSessionCache = cache;
        // The setting and the guard are copied into locals and captured by value, not through
        // `this`. The returned config stays usable apart from this object, and later changes to
        // the fields do not reach it.
        const bool enabled = earlyDataEnabled;
        auto guard = replay;
        c.mutateServerTLS = [enabled, guard](tls::TLSConfiguration& t) {
            // Zero makes the server issue tickets that do not support early data. The 16384 is not
            // what the client sees: its ticket reports 0xffffffff, the one non-zero value QUIC
            // permits there.
            t.maxEarlyDataSize = enabled ? 16384 : 0;
            t.replayProtection = guard;
        };
        return c;
    }

    /// A full handshake that leaves a ticket in the cache.
    tls::CachedSession firstConnection() {
        InMemoryLink link(config());
        link.start();
        // Both conditions are needed, because the ticket is sent after the handshake. Stopping at
        // isEstablished() alone could leave the cache still empty.
        const bool got = link.runUntil([&] {
            return link.client->isEstablished() && cache->retrieve(kIdentity).has_value();
        });
        EXPECT_TRUE(got) << link.stats.failure;
        auto session = cache->retrieve(kIdentity);
        // A fatal gtest assertion cannot be used in a function that returns a value, so an
        // exception ends the test here instead of letting it go on with no session.
        if (!session) throw std::runtime_error("no ticket arrived");
        return *session;
    }
};

// What resume() saw, copied out so that tests can check it after the link is gone. The keys-left
// and closed-with-error flags start at true, the value the tests reject, so an outcome that was
// never filled in would not pass.
struct ResumeOutcome {
    Bytes echoed;
    bool clientAccepted = false;
    bool serverAccepted = false;
    std::size_t zeroRTTDatagrams = 0;
    // Streams the server saw. A value of 1 after a refusal shows that the data went again on the
    // same stream and not on a second one.
    std::size_t streams = 0;
    std::string failure;
    bool clientZeroRTTKeysLeft = true;
    bool serverZeroRTTKeysLeft = true;
    bool serverClosedWithError = true;
    /// The client never saw a loss (still in slow start).
    bool clientNoLoss = false;
};

/// A second connection that resumes `session` with `early` as early data; the client reads the
/// echo of its early-data stream.
ResumeOutcome resume(LinkConfig config, const tls::CachedSession& session, const Bytes& early) {
    // The config is this function's own copy, so a caller can build one config and still use it
    // unchanged afterwards.
    config.resumeSession = session;
    config.earlyData = early;
    InMemoryLink link(std::move(config));
    // Recording has to be on before start(), since the 0-RTT datagrams counted below leave in the
    // client's first flight.
    link.record = true;
    CountingEcho echo;
    // Attached before start() so that the callback is in place when the server connection appears.
    echo.attach(link);
    link.start();
    ResumeOutcome out;
    bool done = false;
    spawn(link, [&]() -> asio::awaitable<void> {
        // The wait covers both outcomes: after the handshake the client knows whether 0-RTT was
        // accepted, and the early-data stream is expected to exist either way.
        co_await link.client->waitForHandshake();
        auto stream = link.client->earlyDataStream();
        if (!stream) throw std::runtime_error("no early-data stream");
        // The early data itself was handed over through the config, so this adds nothing but the
        // end of the stream. Without it the server's echo loop would go on waiting for more and
        // readAll() would not return.
        co_await stream->closeWrite();
        out.echoed = co_await readAll(stream);
    }, &out.failure, &done);
    const bool finished = link.runUntil([&] { return done; });
    EXPECT_TRUE(finished) << link.stats.failure;
    // Let the last acknowledgements and 1-RTT packets settle the keys.
    link.runUntil([&] { return false; }, 200ms);
    for (const Bytes& d : link.recorded[static_cast<std::size_t>(Direction::toServer)]) out.zeroRTTDatagrams += isZeroRTT(d) ? 1 : 0;
    out.clientAccepted = link.client->is0RTTAccepted();
    // The server pointer may be null if no server connection came up. The checks on it then give
    // false instead of dereferencing null.
    out.serverAccepted = link.server && link.server->is0RTTAccepted();
    out.streams = echo.streams;
    // Server-side errors are joined to the client's, so a test that compares `failure` with the
    // empty string covers both ends.
    if (!echo.failure.empty()) out.failure += " server: " + echo.failure;
    out.clientZeroRTTKeysLeft = link.client->packetProcessor().hasKeys(EncryptionLevel::zeroRTT);
    out.serverZeroRTTKeysLeft = link.server && link.server->packetProcessor().hasKeys(EncryptionLevel::zeroRTT);
    out.serverClosedWithError = link.server && link.server->localCloseError().has_value();
    out.clientNoLoss = link.client->handler().congestionState().kind == CongestionState::Kind::slowStart;
    return out;
}

// The parameter is the version number as it appears on the wire.
class ZeroRTTVersions : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ZeroRTTVersions, ServerIssuesTicketsAndAcceptsEarlyDataEchoedByteExact) {
    // One byte is the smallest early data that makes a stream, 3000 bytes need more than one
    // datagram, and 40000 bytes spread over many.
    for (const std::size_t size : {std::size_t{1}, std::size_t{3000}, std::size_t{40000}}) {
        SCOPED_TRACE("early data of " + std::to_string(size) + " bytes");
        Resumption r;
        r.version = QUICVersion(GetParam());
        const tls::CachedSession session = r.firstConnection();
        ASSERT_FALSE(session.ticket.ticket.empty());
        // Our server allows 0-RTT with the QUIC limit (RFC 9001 section 4.6.1) and hands over its
        // transport parameters with the ticket.
        EXPECT_EQ(session.maxEarlyDataSize(), 0xffffffffu);
        ASSERT_TRUE(session.transportParameters.has_value());
        const Bytes early = pattern(size, 3);
        const ResumeOutcome out = resume(r.config(), session, early);
        EXPECT_EQ(out.failure, "");
        // Comparing inside EXPECT_TRUE and printing the two sizes keeps a failure readable.
        // EXPECT_EQ would print the contents of both buffers.
        EXPECT_TRUE(out.echoed == early) << "echoed " << out.echoed.size() << " of " << early.size() << " bytes";
        EXPECT_TRUE(out.clientAccepted);
        EXPECT_TRUE(out.serverAccepted);
        EXPECT_GE(out.zeroRTTDatagrams, 1u);
        EXPECT_EQ(out.streams, 1u);
        // 0-RTT keys are gone on both sides once 1-RTT runs (RFC 9001 section 4.9.3).
        EXPECT_FALSE(out.clientZeroRTTKeysLeft);
        EXPECT_FALSE(out.serverZeroRTTKeysLeft);
        EXPECT_FALSE(out.serverClosedWithError);
        EXPECT_TRUE(out.clientNoLoss);
    }
}

// QUIC version 1 and version 2 (RFC 9369). Version 2 numbers the long-header packet types
// differently, with 0-RTT as type 2 instead of 1, so the second run also exercises the
// version-dependent type lookup in isZeroRTT().
INSTANTIATE_TEST_SUITE_P(V1AndV2, ZeroRTTVersions, ::testing::Values(0x00000001u, 0x6b3343cfu));

TEST(ZeroRTT, RefusedEarlyDataGoesAgainInOneRTTByteExact) {
    struct Case {
        const char* name;
        std::function<void(Resumption&, LinkConfig&)> prepare;
    };
    // The reduced limits have to stay below the defaults that the ticket remembers. If a default
    // were lowered to 50 streams or 9,000,000 bytes, nothing would have shrunk, 0-RTT would be
    // accepted and the case would fail.
    const std::vector<Case> cases = {
        {"the ticket is unknown to the server (full handshake)",
         [](Resumption&, LinkConfig& c) { c.serverTicketStore = std::make_shared<tls::SessionTicketStore>(); }},
        {"the server's stream limit shrank since the ticket (RFC 9000 section 7.4.1)",
         [](Resumption&, LinkConfig& c) { c.mutateServerParameters = [](TransportParameters& p) { p.initialMaxStreamsBidi = 50; }; }},
        {"the server's connection data limit shrank",
         [](Resumption&, LinkConfig& c) { c.mutateServerParameters = [](TransportParameters& p) { p.initialMaxData = 9'000'000; }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resumption r;
        const tls::CachedSession session = r.firstConnection();
        LinkConfig second = r.config();
        // Applied after the first connection and to the second config alone, so the ticket still
        // carries the old limits and the old store while the new server runs with the changed
        // ones.
        c.prepare(r, second);
        const Bytes early = pattern(5000, 9);
        const ResumeOutcome out = resume(second, session, early);
        EXPECT_EQ(out.failure, "");
        EXPECT_TRUE(out.echoed == early) << "echoed " << out.echoed.size() << " of " << early.size() << " bytes";
        EXPECT_GE(out.zeroRTTDatagrams, 1u);  // sent, and never read by the server
        EXPECT_FALSE(out.clientAccepted);
        EXPECT_FALSE(out.serverAccepted);
        EXPECT_EQ(out.streams, 1u);
        EXPECT_FALSE(out.clientZeroRTTKeysLeft);
        EXPECT_FALSE(out.serverClosedWithError);
        // The refused 0-RTT packets were taken back at once, not left to time out as losses.
        EXPECT_TRUE(out.clientNoLoss);
    }
}

// After a refusal the server's new, smaller limits hold (RFC 9000 section 7.4.1), not the
// remembered ones: while the server reads nothing, the client sends no more than the server's
// connection limit on ten streams; once it reads, every stream is echoed byte for byte.
TEST(ZeroRTT, AfterARefusalTheServersSmallerLimitsHold) {
    Resumption r;
    const tls::CachedSession session = r.firstConnection();
    LinkConfig second = r.config();
    // Ten streams of 100,000 bytes make 1,000,000 bytes against a connection limit of 30,000. The
    // 60,000 per stream is larger than that, so the connection limit is the one that binds, and 20
    // streams leave room for the ten used.
    second.mutateServerParameters = [](TransportParameters& p) {
        p.initialMaxData = 30'000;
        p.initialMaxStreamDataBidiLocal = 60'000;
        p.initialMaxStreamDataBidiRemote = 60'000;
        p.initialMaxStreamsBidi = 20;
    };
    const Bytes early = pattern(100'000, 29);
    second.resumeSession = session;
    second.earlyData = early;
    InMemoryLink link(std::move(second));
    link.start();
    // `sent` and `streams` run in parallel: index 0 is the early-data stream and 1 to 9 are opened
    // after the handshake. The final comparison relies on this order.
    std::vector<Bytes> sent;
    std::vector<std::shared_ptr<QUICStreamProtocol>> streams;
    std::string failure;
    bool written = false;
    spawn(link, [&]() -> asio::awaitable<void> {
        co_await link.client->waitForHandshake();
        streams.push_back(link.client->earlyDataStream());
        sent.push_back(early);
        for (int i = 1; i < 10; ++i) {
            streams.push_back(co_await link.client->openStream());
            // The second argument differs per stream (41 to 49), so bytes delivered to the wrong
            // stream would show up in the comparison.
            sent.push_back(pattern(100'000, static_cast<std::uint8_t>(40 + i)));
            co_await streams.back()->write(sent.back());
        }
        for (auto& stream : streams) co_await stream->closeWrite();
        written = true;
    }, &failure, nullptr);
    // Nothing reads on the server yet, so this relies on write() and closeWrite() finishing
    // without waiting for flow-control credit.
    ASSERT_TRUE(link.runUntil([&] { return written; })) << link.stats.failure;
    // Gives a client that overruns its credit time to be caught: a server that receives more than
    // it allowed closes with an error, which ends the wait early. In the good case neither
    // condition comes true and the full 3s pass.
    link.runUntil([&] { return link.server->localCloseError().has_value() || link.client->isTerminated(); }, 3s);
    // The streamed message is evaluated only when the check fails, that is when an error is
    // present, so the dereference does not touch an empty optional.
    EXPECT_EQ(link.server->localCloseError(), std::nullopt) << link.server->localCloseError()->reason();
    EXPECT_FALSE(link.server->is0RTTAccepted());

    CountingEcho echo;
    // serve() is started directly instead of through attach(), because the server connection
    // already exists and its onServer moment has passed. The streams opened so far are waiting in
    // incomingStreams().
    spawn(link, echo.serve(link.server, link), &echo.failure, nullptr);
    // Sized in advance because the coroutines below write by index as they finish, in whatever
    // order that is.
    std::vector<Bytes> echoed(streams.size());
    std::size_t finished = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        // `i` is captured by value, since the coroutine is still running when the loop has moved
        // on. The other captures are locals that outlast the wait below.
        spawn(link, [&, i]() -> asio::awaitable<void> {
            echoed[i] = co_await readAll(streams[i]);
            ++finished;
        }, &failure, nullptr);
    }
    // Also stops on a failure, so that a reader that threw is reported at once and not as a
    // timeout.
    ASSERT_TRUE(link.runUntil([&] { return finished == streams.size() || !failure.empty(); })) << link.stats.failure;
    EXPECT_EQ(failure, "");
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(echoed[i] == sent[i]) << "stream " << i;
}

TEST(ZeroRTT, ASecondUseOfTheTicketIsRefusedByTheReplayWindow) {
    Resumption r;
    // Set before any config() call, so the first connection and both resumptions share one guard.
    // The second resumption is refused because that shared object has already seen the ticket
    // used.
    r.replay = std::make_shared<tls::ReplayProtection>(std::chrono::hours(1), 1000);
    const tls::CachedSession session = r.firstConnection();
    const Bytes early = pattern(2000, 5);
    const ResumeOutcome first = resume(r.config(), session, early);
    EXPECT_TRUE(first.serverAccepted);
    EXPECT_TRUE(first.echoed == early);
    // The same ticket again (a replayed ClientHello looks the same): no 0-RTT, data still whole.
    const ResumeOutcome again = resume(r.config(), session, early);
    EXPECT_EQ(again.failure, "");
    EXPECT_FALSE(again.serverAccepted);
    EXPECT_FALSE(again.clientAccepted);
    EXPECT_TRUE(again.echoed == early);
    EXPECT_EQ(again.streams, 1u);
}

TEST(ZeroRTT, LostForgedAndReplayedZeroRTTPacketsLeaveTheDataWhole) {
    struct Case {
        const char* name;
        std::function<void(LinkConfig&)> prepare;
    };
    const std::vector<Case> cases = {
        {"every 0-RTT datagram lost",
         [](LinkConfig& c) { c.drop = [](Direction d, std::size_t, ByteSpan b) { return d == Direction::toServer && isZeroRTT(b); }; }},
        {"a forged copy (bad tag) before each 0-RTT datagram",
         [](LinkConfig& c) {
             c.inject = [](Direction d, std::size_t, const Bytes& b, std::vector<Bytes>& extra) {
                 if (d != Direction::toServer || !isZeroRTT(b)) return;
                 Bytes forged = b;
                 // The last byte lies in the packet's authentication tag. The header stays intact,
                 // so the forgery reaches the right connection and fails only when it is opened.
                 forged.back() ^= 0x41;
                 extra.push_back(std::move(forged));
             };
         }},
        {"every 0-RTT datagram replayed twice",
         [](LinkConfig& c) {
             c.inject = [](Direction d, std::size_t, const Bytes& b, std::vector<Bytes>& extra) {
                 if (d != Direction::toServer || !isZeroRTT(b)) return;
                 // With the original this makes three identical deliveries. The server has to
                 // discard the repeats by packet number, and the echo must still hold the data
                 // once.
                 extra.push_back(b);
                 extra.push_back(b);
             };
         }},
        {"the server asks for a Retry first (the 0-RTT packets before it are lost)",
         [](LinkConfig& c) { c.retry = true; }},
        {"a 0-RTT datagram with a forged huge length",
         [](LinkConfig& c) {
             c.inject = [](Direction d, std::size_t, const Bytes& b, std::vector<Bytes>& extra) {
                 if (d != Direction::toServer || !isZeroRTT(b)) return;
                 Bytes forged = b;
                 // Offset of the Length field in a 0-RTT long header: one type byte, four version
                 // bytes, the destination ID length at 5, that ID, the source ID length, then that
                 // ID. With two 8-byte IDs this is 6 + 8 + 1 + 8 = 23. 0-RTT packets carry no
                 // token, so Length follows directly.
                 const std::size_t lengthAt = 6 + forged[5] + 1 + forged[6 + forged[5]];
                 if (lengthAt + 1 < forged.size()) {
                     // 0x7f 0xff is a two-byte variable-length integer: the top bits 01 give the
                     // size and the other 14 bits the value 16383, far more than the datagram
                     // holds.
                     forged[lengthAt] = 0x7f;
                     forged[lengthAt + 1] = 0xff;
                 }
                 extra.push_back(std::move(forged));
                 // A copy cut in half as well, whose own unchanged Length now points past the end
                 // of the datagram.
                 extra.push_back(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2)));
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resumption r;
        const tls::CachedSession session = r.firstConnection();
        LinkConfig second = r.config();
        c.prepare(second);
        const Bytes early = pattern(4000, 11);
        const ResumeOutcome out = resume(second, session, early);
        EXPECT_EQ(out.failure, "");
        EXPECT_TRUE(out.echoed == early) << "echoed " << out.echoed.size() << " of " << early.size() << " bytes";
        // Acceptance is settled in the TLS handshake, not by the arrival of 0-RTT packets. It
        // therefore holds even when all of them are dropped, and the lost data is sent again in
        // 1-RTT packets.
        EXPECT_TRUE(out.clientAccepted);
        EXPECT_EQ(out.streams, 1u);
        EXPECT_FALSE(out.serverClosedWithError);
    }
}

TEST(ZeroRTT, StartRulesAndEmptyEarlyData) {
    Resumption r;
    const tls::CachedSession session = r.firstConnection();

    // Empty early data asks for 0-RTT but sends no 0-RTT packet.
    LinkConfig c = r.config();
    // This link is never started. It supplies a client connection, a clock and an executor, and
    // the test calls the client directly.
    InMemoryLink link(c);
    DatagramBatch initial;
    DatagramBatch zeroRTT;
    link.client->startWith0RTT(session, ByteSpan(), link.now(), initial, zeroRTT);
    EXPECT_GE(initial.size(), 1u);
    EXPECT_EQ(zeroRTT.size(), 0u);
    EXPECT_TRUE(link.client->is0RTTAttempted());
    EXPECT_EQ(link.client->earlyDataStream(), nullptr);
    // A connection starts once.
    try {
        // Here the early data is nullopt instead of an empty span. The start must be refused
        // before that difference matters.
        link.client->startWith0RTT(session, std::nullopt, link.now(), initial, zeroRTT);
        ADD_FAILURE() << "a second start went through";
    } catch (const ManagedConnectionError& e) {
        // The exact text is compared, so rewording this error means changing the test too.
        EXPECT_EQ(e.detail(), "Handshake already started");
    }
    try {
        link.client->start(link.now(), initial);
        ADD_FAILURE() << "start after startWith0RTT went through";
    } catch (const ManagedConnectionError& e) {
        EXPECT_EQ(e.detail(), "Handshake already started");
    }

    // A server connection cannot start with 0-RTT.
    ManagedConnection::Settings s;
    s.role = ConnectionRole::server;
    s.sourceConnectionID = *ConnectionID::random(8);
    s.destinationConnectionID = *ConnectionID::random(8);
    s.remoteAddress = SocketAddress{"127.0.0.1", 1};
    auto server = std::make_shared<ManagedConnection>(link.io.get_executor(), s,
                                                      std::make_shared<tls::TLS13Handler>(serverTLSConfiguration()));
    try {
        server->startWith0RTT(session, ByteSpan(), link.now(), initial, zeroRTT);
        ADD_FAILURE() << "a server started with 0-RTT";
    } catch (const tls::QUICEarlyDataError& e) {
        EXPECT_EQ(e.kind(), tls::QUICEarlyDataError::Kind::earlyDataNotSupported);
    }
    // The refusal must come before any state changes: the connection is still idle after the
    // throw.
    EXPECT_EQ(server->handshakeState(), HandshakeState::idle);
}

TEST(ZeroRTT, ATicketWithoutEarlyDataResumesAndSendsTheDataInOneRTT) {
    Resumption r;
    // Must be set before firstConnection(), because the early-data limit is written into the
    // ticket when it is issued.
    r.earlyDataEnabled = false;
    const tls::CachedSession session = r.firstConnection();
    EXPECT_FALSE(session.supportsEarlyData());
    const Bytes early = pattern(3000, 13);
    // resume() still finds an early-data stream here, or it would report a failure. Only the
    // packets differ: the same bytes wait for 1-RTT keys.
    const ResumeOutcome out = resume(r.config(), session, early);
    EXPECT_EQ(out.failure, "");
    EXPECT_TRUE(out.echoed == early);
    EXPECT_EQ(out.zeroRTTDatagrams, 0u);
    EXPECT_FALSE(out.clientAccepted);
}

// 0-RTT datagrams that overtake their Initial (RFC 9000 section 5.2.2 lets a server keep a few):
// the server endpoint keeps them and hands them to the connection that the Initial opens. Forged
// ones and ones for other connections do not disturb it.
TEST(ZeroRTT, AServerEndpointKeepsZeroRTTDatagramsThatArriveBeforeTheirInitial) {
    Resumption r;
    const tls::CachedSession session = r.firstConnection();
    InMemoryLink link(r.config());
    const Bytes early = pattern(3000, 17);
    DatagramBatch initial;
    DatagramBatch zeroRTT;
    // The client serves as a packet source. Its two batches are kept apart so that the test can
    // deliver the 0-RTT datagrams first.
    link.client->startWith0RTT(session, ByteSpan(early), link.now(), initial, zeroRTT);
    ASSERT_GE(zeroRTT.size(), 2u);

    QUICConfiguration configuration;
    configuration.alpn = {"h3"};
    // The endpoint uses the same ticket store as the first connection. With another store the
    // ticket would be unknown and the early data could not be opened.
    configuration.tlsProviderFactory = ticketIssuingServerTLS(r.store, 16384);
    auto server = QUICEndpoint::create(link.io.get_executor(), configuration, true);
    const SocketAddress from{"127.0.0.1", 50000};
    DatagramBatch replies;
    // Noise first: forged copies, truncated ones, and 0-RTT datagrams for connections that never come.
    for (std::size_t i = 0; i < zeroRTT.size(); ++i) {
        Bytes forged = zeroRTT[i];
        // The third byte from the end is inside the 16-byte tag, so the connection ID is untouched
        // and the forgery is kept beside the real packets. Forged, truncated and real copies offer
        // up to three datagrams for each original, and the real ones must still fit.
        forged[forged.size() - 3] ^= 0x20;
        server->processIncomingPacket(forged, from, ECNCodepoint::notECT, link.now(), replies);
        server->processIncomingPacket(ByteSpan(zeroRTT[i]).first(20), from, ECNCodepoint::notECT, link.now(), replies);
    }
    for (std::size_t i = 0; i < zeroRTT.size(); ++i)
        server->processIncomingPacket(zeroRTT[i], from, ECNCodepoint::notECT, link.now(), replies);
    // 0-RTT alone neither opens a connection nor draws a reply. That is left to the Initial.
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_EQ(replies.size(), 0u);
    for (std::size_t i = 0; i < initial.size(); ++i)
        server->processIncomingPacket(initial[i], from, ECNCodepoint::notECT, link.now(), replies);
    // Looked up by the destination ID the client chose for its first Initial, the same ID that
    // ties the kept 0-RTT datagrams to this connection.
    auto connection = server->connection(link.client->originalConnectionID());
    ASSERT_NE(connection, nullptr);
    EXPECT_GE(replies.size(), 1u);
    // The early data is there, whole, before the handshake has finished.
    EXPECT_FALSE(connection->isEstablished());
    // Stream 0 is the first bidirectional stream a client opens, and here it carries the early
    // data.
    const auto received = connection->handler().readFromStream(0);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == early) << received->size() << " of " << early.size() << " bytes";
    EXPECT_EQ(connection->localCloseError(), std::nullopt);
    server->stopNow();
}

// A server connection that gets 0-RTT packets before it could read the ClientHello keeps a few and
// opens them once the keys come; beyond the bound they are dropped (and later sent again).
TEST(ZeroRTT, AServerConnectionKeepsZeroRTTPacketsThatCameBeforeItsKeys) {
    for (const std::size_t extra : {std::size_t{0}, ManagedConnection::maxBufferedZeroRTTPackets}) {
        SCOPED_TRACE(std::to_string(extra) + " forged 0-RTT packets first");
        Resumption r;
        const tls::CachedSession session = r.firstConnection();
        InMemoryLink link(r.config());
        const Bytes early = pattern(2500, 23);
        DatagramBatch initial;
        DatagramBatch zeroRTT;
        link.client->startWith0RTT(session, ByteSpan(early), link.now(), initial, zeroRTT);
        // Exactly one is required, because the code below parses and delivers initial[0] alone.
        ASSERT_EQ(initial.size(), 1u);
        ASSERT_GE(zeroRTT.size(), 2u);
        const auto header = PacketProcessor::extractHeaderInfo(initial[0], 0);
        ASSERT_TRUE(header && header->scid);

        QUICConfiguration q;
        q.maxIdleTimeout = std::chrono::seconds(60);
        ManagedConnection::Settings s;
        s.role = ConnectionRole::server;
        s.sourceConnectionID = *ConnectionID::random(8);
        // The IDs are wired as for a real incoming connection: the server sends to the client's
        // source ID. The client's first destination ID is kept as the original one, because
        // Initial keys derive from it and the server's transport parameters must repeat it.
        s.destinationConnectionID = *header->scid;
        s.originalConnectionID = header->dcid;
        s.transportParameters = transportParametersFrom(q, s.sourceConnectionID, header->dcid);
        s.remoteAddress = SocketAddress{"127.0.0.1", 50000};
        auto server = std::make_shared<ManagedConnection>(link.io.get_executor(), s,
                                                          ticketIssuingServerTLS(r.store, 16384)(false));
        DatagramBatch out;
        server->start(link.now(), out);
        for (std::size_t i = 0; i < extra; ++i) {
            // Before the keys exist a forgery cannot be told from a real packet, so each takes a
            // place in the buffer. With `extra` at the bound, no place is left for the real ones.
            Bytes forged = zeroRTT[0];
            forged.back() ^= 0x10;
            server->processDatagram(forged, ECNCodepoint::notECT, link.now(), out);
        }
        for (std::size_t i = 0; i < zeroRTT.size(); ++i) server->processDatagram(zeroRTT[i], ECNCodepoint::notECT, link.now(), out);
        // Still no stream: the packets are held unopened until the ClientHello in the Initial
        // yields the 0-RTT keys.
        EXPECT_FALSE(server->handler().streamManager().hasStream(0));
        server->processDatagram(initial[0], ECNCodepoint::notECT, link.now(), out);
        EXPECT_EQ(server->localCloseError(), std::nullopt);
        const auto received = server->handler().readFromStream(0);
        if (extra == 0) {
            ASSERT_TRUE(received.has_value());
            EXPECT_TRUE(*received == early) << received->size() << " of " << early.size() << " bytes";
        } else {
            // The bound was taken by forgeries: the real packets were dropped, nothing read.
            EXPECT_FALSE(received.has_value() && !received->empty());
        }
        server->shutdown();
    }
}

// A flood of 0-RTT datagrams for unknown connections keeps only the newest few: the one that
// belongs to the Initial arriving last is still delivered when it is among them.
TEST(ZeroRTT, TheServerEndpointKeepsABoundedNumberOfEarlyZeroRTTDatagrams) {
    Resumption r;
    const tls::CachedSession session = r.firstConnection();
    InMemoryLink link(r.config());
    const Bytes early = pattern(500, 19);
    DatagramBatch initial;
    DatagramBatch zeroRTT;
    link.client->startWith0RTT(session, ByteSpan(early), link.now(), initial, zeroRTT);
    // With 500 bytes there is a single 0-RTT datagram, so whether the early data survives depends
    // on that one being kept.
    ASSERT_EQ(zeroRTT.size(), 1u);
    QUICConfiguration configuration;
    configuration.tlsProviderFactory = ticketIssuingServerTLS(r.store, 16384);
    for (const bool flooded : {false, true}) {
        SCOPED_TRACE(flooded ? "ours pushed out by a flood" : "ours among the newest");
        auto server = QUICEndpoint::create(link.io.get_executor(), configuration, true);
        const SocketAddress from{"127.0.0.1", 50000};
        DatagramBatch replies;
        server->processIncomingPacket(zeroRTT[0], from, ECNCodepoint::notECT, link.now(), replies);
        // Ours arrives first and is the oldest. Bound minus one others fill the store exactly and
        // ours stays. The 5000 of the flood must remain above the bound for ours to be pushed out.
        const std::size_t others = flooded ? 5000 : QUICEndpoint::maxEarlyZeroRTTDatagrams - 1;
        for (std::size_t i = 0; i < others; ++i) {
            Bytes other = zeroRTT[0];
            // Byte 5 holds the ID length, so 6 and 7 are the first two ID bytes. i + 1 runs from 1
            // to at most 5000, so the two masks are never both zero and no pair repeats: i = 255
            // gives 0x00 and 0x01, i = 4999 gives 0x88 and 0x13.
            other[6] ^= static_cast<std::uint8_t>(i + 1);  // another destination connection ID
            other[7] ^= static_cast<std::uint8_t>((i + 1) >> 8);
            server->processIncomingPacket(other, from, ECNCodepoint::notECT, link.now(), replies);
        }
        for (std::size_t i = 0; i < initial.size(); ++i)
            server->processIncomingPacket(initial[i], from, ECNCodepoint::notECT, link.now(), replies);
        auto connection = server->connection(link.client->originalConnectionID());
        ASSERT_NE(connection, nullptr);
        const auto received = connection->handler().readFromStream(0);
        if (flooded) {
            // Either no value or an empty one is accepted, since both mean that no early data
            // reached the stream.
            EXPECT_FALSE(received.has_value() && !received->empty());
        } else {
            ASSERT_TRUE(received.has_value());
            EXPECT_TRUE(*received == early);
        }
        server->stopNow();
    }
}

}  // namespace
}  // namespace corvalis::quic::testing
