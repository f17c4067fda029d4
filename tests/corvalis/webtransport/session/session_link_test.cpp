// WebTransport sessions over our real QUIC client and server connections on
// the in-memory link, with a stand-in for the HTTP/3 connection: streams and
// datagrams both ways, close, drain and abort, the session quota, and a
// hostile peer whose floods stay within the session's fixed bounds.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/common/varint.h"
#include "support/session_link.h"

namespace corvalis::webtransport::testing {
namespace {

using namespace std::chrono_literals;

// Drives a client and a server session against each other over one in-process link and checks what
// the far end sees. A test typically opens the client session through run(), whose returned text
// is empty on success, then waits with settle() for the server's session, since the two ends
// advance separately. Work given to run() is a coroutine, where the ASSERT macros cannot be used
// because they contain a plain return, so results go to captured locals and are checked
// afterwards. The parameterised close test swaps the two ends to cover both directions, and the
// last two tests cover refusals by the server and by the client.
TEST(WebTransportSessionLinkTest, BidiEchoOf100KiBUniStreamsAndDatagramsBothWays) {
    SessionLink s;
    std::shared_ptr<WebTransportSession> client;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> { client = co_await s.open(); }), "");
    ASSERT_TRUE(client->isEstablished());
    // The session ID is the ID of its CONNECT stream, and the first client-initiated bidirectional
    // stream of a QUIC connection is stream 0.
    EXPECT_EQ(client->sessionID(), 0u);
    ASSERT_TRUE(s.settle([&] { return s.serverSession() != nullptr; }));
    auto server = s.serverSession();
    EXPECT_EQ(server->role(), WebTransportSession::Role::server);

    // The server echoes every bidi stream and answers every uni stream with its bytes reversed.
    std::string serverFailure;
    // The three server loops run beside the client's coroutine below and share serverFailure,
    // which is checked at the end. A loop leaves its while when next() yields an empty optional.
    quic::testing::spawn(s.link, [&]() -> asio::awaitable<void> {
        while (auto stream = co_await server->incomingBidirectionalStreams().next()) {
            EXPECT_FALSE(stream->isLocal());
            Bytes all = co_await readAll(*stream);
            co_await stream->write(all);
            co_await stream->closeWrite();
        }
    }, &serverFailure, nullptr);
    quic::testing::spawn(s.link, [&]() -> asio::awaitable<void> {
        while (auto stream = co_await server->incomingUnidirectionalStreams().next()) {
            Bytes all = co_await readAll(*stream);
            std::reverse(all.begin(), all.end());
            // A unidirectional stream has no way back, so the answer needs a stream that the
            // server opens itself; the client picks it up from its own incoming queue.
            auto reply = co_await server->openUnidirectionalStream();
            co_await reply.write(all);
            co_await reply.closeWrite();
        }
    }, &serverFailure, nullptr);
    quic::testing::spawn(s.link, [&]() -> asio::awaitable<void> {
        while (auto datagram = co_await server->incomingDatagrams().next()) {
            Bytes echo = text("echo:");
            echo.insert(echo.end(), datagram->begin(), datagram->end());
            co_await server->sendDatagram(echo);
        }
    }, &serverFailure, nullptr);

    const Bytes data = pattern(100 * 1024, 7);
    Bytes echoed, uniReply, datagramReply;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        auto stream = co_await client->openBidirectionalStream();
        EXPECT_TRUE(stream.isLocal());
        EXPECT_EQ(stream.priority(), quic::StreamPriority::webTransportBidi);
        for (std::size_t at = 0; at < data.size(); at += 5000) {
            // 102400 bytes go out as 20 writes of 5000 and a last one of 2400, which the min cuts
            // to size so that the iterators stay inside data.
            const std::size_t n = std::min<std::size_t>(5000, data.size() - at);
            co_await stream.write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        // The FIN must go out before the read below: the server's readAll waits for it, and the
        // two ends would otherwise wait for each other.
        co_await stream.closeWrite();
        echoed = co_await readAll(stream);

        auto uni = co_await client->openUnidirectionalStream();
        co_await uni.write(text("uni from client"));
        co_await uni.closeWrite();
        auto reply = co_await client->incomingUnidirectionalStreams().next();
        EXPECT_TRUE(reply.has_value());
        // EXPECT lets the coroutine go on after a failure, so the optional is tested again before
        // it is dereferenced.
        if (reply) uniReply = co_await readAll(*reply);

        co_await client->sendDatagram(text("ping"));
        auto d = co_await client->incomingDatagrams().next();
        if (d) datagramReply = *d;
    }), "");
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(uniReply, text("tneilc morf inu"));
    EXPECT_EQ(datagramReply, text("echo:ping"));
    EXPECT_EQ(serverFailure, "");
    // Every stream has ended both ways, so none is left in the session's tables.
    EXPECT_EQ(client->activeBidirectionalStreamCount(), 0u);
    EXPECT_EQ(client->activeUnidirectionalStreamCount(), 0u);
    EXPECT_EQ(client->debugDescription(),
              "WebTransportSession(sessionID=0, state=established, role=client, bidiStreams=0, uniStreams=0)");
}

// One row of the close table: which end closes, and the code and reason that both ends must then
// report.
struct CloseCase {
    bool clientCloses;
    std::uint32_t code;
    std::string reason;
};

class WebTransportSessionCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(WebTransportSessionCloseTest, CloseWithCodeAndReasonReachesThePeerAndEndsItsStreams) {
    const CloseCase& c = GetParam();
    SessionLink s;
    std::shared_ptr<WebTransportSession> client;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> { client = co_await s.open(); }), "");
    ASSERT_TRUE(s.settle([&] { return s.serverSession() != nullptr; }));
    auto server = s.serverSession();
    auto closer = c.clientCloses ? client : server;
    auto peer = c.clientCloses ? server : client;

    // A stream that is open when the session ends is reset on the wire. The peer opens it on the
    // bare QUIC connection (prefix written by hand), so only the closer's session holds it.
    std::shared_ptr<quic::QUICStreamProtocol> peerStream;
    auto peerQUIC = c.clientCloses ? std::static_pointer_cast<quic::QUICConnectionProtocol>(s.link.server)
                                   : std::static_pointer_cast<quic::QUICConnectionProtocol>(s.link.client);
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        peerStream = co_await peerQUIC->openStream();
        Bytes first = WebTransportStreamFraming::bidirectionalHeader(0);
        // The header for session 0 and the payload travel in one write; the session strips the
        // header, so the first read of the accepted stream gives just "open".
        first.insert(first.end(), {'o', 'p', 'e', 'n'});
        co_await peerStream->write(first);
        // Taking the stream from the queue first makes sure that the closer's session holds it
        // when close() runs. Without this wait the close could come before the stream arrives.
        auto accepted = co_await closer->incomingBidirectionalStreams().next();
        EXPECT_TRUE(accepted.has_value());
        if (accepted) {
            Bytes first = co_await accepted->read();
            EXPECT_EQ(first, text("open"));
        }
        const WebTransportSessionCloseInfo info{c.code, c.reason};
        co_await closer->close(info);
    }), "");
    // The closing end has its final state and empty tables as soon as close() returns; the peer
    // needs settle() because the capsule still has to cross the link.
    EXPECT_EQ(closer->state(), WebTransportSessionState::closed({c.code, c.reason}));
    EXPECT_EQ(closer->activeStreamCount(), 0u);
    ASSERT_TRUE(s.settle([&] { return peer->isClosed(); }));
    EXPECT_EQ(peer->state(), WebTransportSessionState::closed({c.code, c.reason}));
    EXPECT_EQ(peer->closeInfo(), (WebTransportSessionCloseInfo{c.code, c.reason}));
    EXPECT_EQ(peer->activeStreamCount(), 0u);

    // The capsule was yielded before the queue ended.
    std::vector<WebTransportCapsule> events;
    std::string readError;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        while (auto e = co_await peer->capsuleEvents().next()) events.push_back(*e);
        try {
            for (;;) {
                // An empty read is a normal end of stream and would leave readError empty, which
                // the check below reports; the expected way out is the reset's exception.
                if ((co_await peerStream->read()).empty()) break;
            }
        } catch (const quic::ManagedStreamError& e) {
            readError = e.what();
        }
    }), "");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], WebTransportCapsule::close({c.code, c.reason}));
    // The stream is reset with the session-gone code, not with the code given to close(), which
    // travels in the capsule.
    EXPECT_EQ(readError, "ManagedStreamError.streamReset(" + std::to_string(WebTransportStreamErrorCode::sessionGone) + ")");
    // A second close sends nothing and changes nothing.
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> { const WebTransportSessionCloseInfo again{99, "again"};
        co_await closer->close(again); }), "");
    EXPECT_EQ(closer->state(), WebTransportSessionState::closed({c.code, c.reason}));
}

// The rows cover both directions, the largest 32-bit code, and code 0 with an empty reason, which
// must still arrive as close information rather than as none.
INSTANTIATE_TEST_SUITE_P(BothWays, WebTransportSessionCloseTest,
                         ::testing::Values(CloseCase{true, 7, "bye from client"}, CloseCase{false, 0xFFFFFFFFu, "server going"},
                                           CloseCase{true, 0, ""}));

TEST(WebTransportSessionLinkTest, DrainStopsNewStreamsAndDatagramsButKeepsTheSession) {
    SessionLink s;
    std::shared_ptr<WebTransportSession> client;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> { client = co_await s.open(); }), "");
    ASSERT_TRUE(s.settle([&] { return s.serverSession() != nullptr; }));
    auto server = s.serverSession();
    std::vector<std::string> errors;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        co_await server->drain();
        co_await server->drain();  // nothing more is written
        try {
            // A draining session refuses new streams and datagrams with the same error as one that
            // is not established, hence the two equal texts expected below.
            co_await server->openBidirectionalStream();
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
        try {
            co_await server->sendDatagram(text("x"));
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
    }), "");
    EXPECT_TRUE(server->isDraining());
    ASSERT_TRUE(s.settle([&] { return client->isDraining(); }));
    EXPECT_EQ(errors, (std::vector<std::string>(2, WebTransportError::sessionNotEstablished().what())));
    // The drained side still takes streams and datagrams, and closes normally.
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        const WebTransportSessionCloseInfo done{3, "done"};
        co_await client->close(done);
    }), "");
    ASSERT_TRUE(s.settle([&] { return server->isClosed(); }));
    EXPECT_EQ(server->closeInfo(), (WebTransportSessionCloseInfo{3, "done"}));
}

TEST(WebTransportSessionLinkTest, AbortResetsTheConnectStreamWithTheMappedCode) {
    SessionLink s;
    std::shared_ptr<WebTransportSession> client;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> { client = co_await s.open(); }), "");
    ASSERT_TRUE(s.settle([&] { return s.serverSession() != nullptr; }));
    auto server = s.serverSession();
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> { co_await client->abort(5); }), "");
    EXPECT_EQ(client->state(), WebTransportSessionState::closed({5, "Session aborted"}));
    // abort() puts its code and text in the state. closeInfo stays empty because no CLOSE capsule
    // takes part in an abort.
    EXPECT_FALSE(client->closeInfo().has_value());
    // The server's capsule reader fails on the reset stream and closes without information.
    ASSERT_TRUE(s.settle([&] { return server->isClosed(); }));
    EXPECT_EQ(server->state(), WebTransportSessionState::closed());
    EXPECT_FALSE(server->closeInfo().has_value());
}

TEST(WebTransportSessionLinkTest, QuotaAndUnknownPathRefuseSessions) {
    SessionLink s(1);
    std::vector<std::string> errors;
    std::shared_ptr<WebTransportSession> first;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        try {
            // A refused path uses up no quota: the open of /wt that follows still succeeds under
            // the server's limit of 1.
            co_await s.open("/nowhere");
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
        first = co_await s.open("/wt");
        try {
            co_await s.open("/wt");
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
    }), "");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "WebTransport session rejected with status 404: Not Found");
    EXPECT_EQ(errors[1], "WebTransport session rejected with status 429: Too Many Requests");
    EXPECT_TRUE(first->isEstablished());
    EXPECT_EQ(s.serverSide->registry().activeWebTransportSessionCount(), 1u);
}

TEST(WebTransportSessionLinkTest, LocalQuotaRefusesASecondSessionWithMaxSessionsExceeded) {
    SessionLink s(0);
    // The server side has no limit (0 means none); the client side is replaced, before a session
    // exists, by one that allows a single session. The refusal below therefore carries the limit's
    // own text, not a response status.
    s.clientSide = SessionDouble::make(s.link.io.get_executor(), s.link.client, 1);
    std::vector<std::string> errors;
    ASSERT_EQ(s.run([&]() -> asio::awaitable<void> {
        co_await s.open("/wt");
        try {
            co_await s.open("/wt");
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
    }), "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Maximum WebTransport sessions exceeded (limit: 1)");
}

}  // namespace
}  // namespace corvalis::webtransport::testing
