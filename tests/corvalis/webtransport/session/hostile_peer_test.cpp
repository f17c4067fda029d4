// A hostile server against our client session over the in-memory link: a
// flood of unknown capsules, one capsule announcing 2^40 bytes, 10^5
// datagrams to a session nobody reads and endless bidirectional streams.
// The session's holdings stay within fixed bounds and every operation ends
// with a defined result.
#include <gtest/gtest.h>

#include "corvalis/quic/stream/stream_manager.h"
#include "support/session_link.h"

namespace corvalis::webtransport::testing {
namespace {

struct HostileLink : SessionLink {
    HostileLink() {
        EXPECT_EQ(run([&]() -> asio::awaitable<void> { client = co_await open(); }), "");
        EXPECT_TRUE(settle([&] { return serverSession() != nullptr; }));
        connectStream = serverSession()->connectStream();
    }
    std::shared_ptr<WebTransportSession> client;
    std::shared_ptr<quic::QUICStreamProtocol> connectStream;  // the server's end, written raw
};

TEST(WebTransportHostilePeerTest, AMillionUnknownCapsulesKeepTheCapsuleEventsBounded) {
    HostileLink h;
    constexpr std::size_t total = 1'000'000;
    constexpr std::size_t perWrite = 20'000;
    // Unknown capsule type 0x21 with an empty payload: two bytes each.
    Bytes chunk;
    for (std::size_t i = 0; i < perWrite; ++i) chunk.insert(chunk.end(), {0x21, 0x00});
    for (std::size_t sent = 0; sent < total; sent += perWrite) {
        ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.connectStream->write(chunk); }), "");
        const std::size_t expected = sent + perWrite;
        ASSERT_TRUE(h.settle([&] {
            auto& events = h.client->capsuleEvents();
            return events.size() + events.droppedCount() == expected;
        })) << "after " << sent;
        ASSERT_LE(h.client->capsuleEvents().size(), h.client->limits().maxPendingCapsuleEvents);
    }
    EXPECT_TRUE(h.client->isEstablished());
    EXPECT_EQ(h.client->capsuleEvents().size(), h.client->limits().maxPendingCapsuleEvents);
    // The session still works: the peer's CLOSE arrives after the flood.
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        co_await h.connectStream->write(WebTransportCapsuleCodec::encodeClose(9, "flood over"));
    }), "");
    ASSERT_TRUE(h.settle([&] { return h.client->isClosed(); }));
    EXPECT_EQ(h.client->closeInfo(), (WebTransportSessionCloseInfo{9, "flood over"}));
}

TEST(WebTransportHostilePeerTest, ACapsuleAnnouncingTwoToTheFortyBytesClosesTheSessionAtOnce) {
    HostileLink h;
    // Type 0x21, length 2^40 in the eight-byte varint form, then a few payload bytes.
    const Bytes header{0x21, 0xC0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.connectStream->write(header); }), "");
    ASSERT_TRUE(h.settle([&] { return h.client->isClosed(); }));
    EXPECT_EQ(h.client->state(), WebTransportSessionState::closed({WebTransportErrorCode::protocolViolation,
                                                                   "Capsule decode error"}));
    EXPECT_FALSE(h.client->closeInfo().has_value());
    std::string error;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        try {
            co_await h.client->openBidirectionalStream();
        } catch (const WebTransportError& e) {
            error = e.what();
        }
    }), "");
    EXPECT_EQ(error, WebTransportError::sessionNotEstablished().what());
}

TEST(WebTransportHostilePeerTest, DatagramsToASessionNobodyReadsDropTheOldest) {
    HostileLink h;
    constexpr std::size_t total = 100'000;
    constexpr std::size_t perBatch = 500;
    std::size_t sent = 0;
    for (std::size_t batch = 0; batch < total / perBatch; ++batch) {
        ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < perBatch; ++i, ++sent) {
                Bytes d = WebTransportSession::frameDatagram(text("payload"), 0);
                d.push_back(static_cast<std::uint8_t>(sent));
                co_await h.link.server->sendDatagram(std::move(d));
            }
        }), "");
        h.settle([&] {
            auto& q = h.client->incomingDatagrams();
            return q.size() + q.droppedCount() == sent;
        });
        ASSERT_LE(h.client->incomingDatagrams().size(), h.client->limits().maxPendingDatagrams);
    }
    auto& q = h.client->incomingDatagrams();
    EXPECT_EQ(q.size(), h.client->limits().maxPendingDatagrams);
    // The QUIC connection keeps at most 256 unread datagrams of its own, so of each burst of 500
    // that arrives at once the oldest are dropped there already.
    EXPECT_GE(q.size() + q.droppedCount(), total / 5) << "the link carried too few datagrams to mean anything";
    // The newest are kept: the last one queued is the last one sent.
    std::optional<Bytes> last;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        while (q.size() > 0) last = co_await q.next();
    }), "");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->back(), static_cast<std::uint8_t>(sent - 1));
}

TEST(WebTransportHostilePeerTest, EndlessBidiStreamsAreHeldBackByTheStreamLimit) {
    HostileLink h;
    std::size_t opened = 0;
    std::string refusal;
    // The peer opens streams until QUIC refuses; nobody on our side accepts them.
    for (int round = 0; round < 50 && refusal.empty(); ++round) {
        ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
                try {
                    auto stream = co_await h.link.server->openStream();
                    Bytes first = WebTransportStreamFraming::bidirectionalHeader(0);
                    first.push_back('x');
                    co_await stream->write(first);
                    ++opened;
                } catch (const quic::StreamManagerError& e) {
                    refusal = e.what();
                    co_return;
                }
            }
        }), "");
        h.settle([&] { return h.client->activeBidirectionalStreamCount() == opened; });
    }
    EXPECT_FALSE(refusal.empty()) << "the peer was never held back";
    auto& queue = h.client->incomingBidirectionalStreams();
    EXPECT_EQ(queue.size(), h.client->limits().maxPendingIncomingStreams);
    EXPECT_EQ(queue.size() + queue.waitingProducers(), opened);
    EXPECT_LE(opened, 100u);  // the client's initial bidi stream limit, less the CONNECT stream's peer
    // Accepting one stream lets a waiting one in; its initial byte is there.
    Bytes first;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        auto stream = co_await queue.next();
        if (stream) first = co_await stream->read();
    }), "");
    EXPECT_EQ(first, text("x"));
    EXPECT_EQ(queue.size(), h.client->limits().maxPendingIncomingStreams);
    // Closing the session ends the queue and refuses what waits.
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.client->abort(1); }), "");
    EXPECT_EQ(queue.waitingProducers(), 0u);
    EXPECT_EQ(h.client->activeStreamCount(), 0u);
}

}  // namespace
}  // namespace corvalis::webtransport::testing
