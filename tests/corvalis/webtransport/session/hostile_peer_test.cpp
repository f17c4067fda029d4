// A hostile server against our client over the in-memory link: a flood of
// unknown capsules, one capsule announcing 2^40 bytes, 10^5 datagrams to a
// session nobody reads and endless bidirectional streams. First against a
// client session alone, then against our whole WebTransportClient (HTTP/3
// connection, registry, session) with the server's application writing raw
// bytes on its CONNECT stream and raw QUIC streams and datagrams. The
// client's holdings stay within fixed bounds, the process's heap stays under
// a fixed cap while many times that passes through, and every operation ends
// with a defined result.
#include <gtest/gtest.h>

#include <optional>

#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/stream/stream_manager.h"
#include "support/client_server_link.h"
#include "support/session_link.h"

#if defined(__SANITIZE_ADDRESS__)
#define WT_HEAP_COUNTER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WT_HEAP_COUNTER 1
#endif
#endif
#ifdef WT_HEAP_COUNTER
// The sanitizer allocator's count of bytes in use (its header is not shipped with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvalis::webtransport::testing {
namespace {

/// The process's heap in use (the sanitizer allocator's count), where the build has one.
std::optional<std::size_t> heapInUse() {
#ifdef WT_HEAP_COUNTER
    return __sanitizer_get_current_allocated_bytes();
#else
    return std::nullopt;
#endif
}

/// The highest heap use above a baseline, sampled as often as it is asked.
struct HeapWatch {
    void rebase() {
        base = heapInUse();
        peak = base;
    }
    bool sample() {
        if (auto now = heapInUse(); now && peak && *now > *peak) peak = now;
        return true;
    }
    [[nodiscard]] std::size_t growth() const { return base && peak ? *peak - *base : 0; }
    std::optional<std::size_t> base, peak;
};

/// What the client may hold beyond its steady state under any of the floods below: its queues
/// (64 capsule events, 256 datagrams, 64 streams) and the QUIC connections' buffers.
constexpr std::size_t kHeapCap = 8u << 20;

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

// Against our whole client.

struct HostileServer : WTFixture {
    HostileServer() {
        std::tie(client, server) = open();
        EXPECT_TRUE(client && server);
    }
    bool settleWatching(const std::function<bool()>& condition) {
        return settle([&] { return heap.sample() && condition(); });
    }
    std::shared_ptr<WebTransportSession> client, server;  // our client's session, the server's end of it
    HeapWatch heap;
};

TEST(WebTransportHostileServerTest, AMillionUnknownCapsulesPassWhileTheClientStaysUnderItsCap) {
    HostileServer h;
    ASSERT_TRUE(h.client && h.server);
    constexpr std::size_t total = 1'000'000;
    constexpr std::size_t perWrite = 20'000;
    constexpr std::size_t payload = 16;
    // Unknown capsule type 0x21 with a 16-byte payload: 18 bytes each, 18 MB in all.
    Bytes chunk;
    for (std::size_t i = 0; i < perWrite; ++i) {
        chunk.insert(chunk.end(), {0x21, static_cast<std::uint8_t>(payload)});
        chunk.insert(chunk.end(), payload, static_cast<std::uint8_t>(i));
    }
    auto& events = h.client->capsuleEvents();
    for (std::size_t sent = 0; sent < total; sent += perWrite) {
        ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.server->connectStream()->write(chunk); }), "");
        const std::size_t expected = sent + perWrite;
        ASSERT_TRUE(h.settleWatching([&] { return events.size() + events.droppedCount() == expected; })) << sent;
        ASSERT_LE(events.size(), h.client->limits().maxPendingCapsuleEvents);
        if (sent == 0) h.heap.rebase();  // the queues are full from here on
    }
    EXPECT_TRUE(h.client->isEstablished());
    EXPECT_EQ(events.size(), h.client->limits().maxPendingCapsuleEvents);
    EXPECT_LT(h.heap.growth(), kHeapCap) << "while " << total * (payload + 2) << " bytes of capsules passed";
    // The newest capsules are the ones kept.
    std::optional<WebTransportCapsule> last;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        while (events.size() > 0) last = co_await events.next();
    }), "");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, WebTransportCapsule::unknown(0x21, Bytes(payload, static_cast<std::uint8_t>(perWrite - 1))));
    // The session still works: the peer's CLOSE arrives after the flood.
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        co_await h.server->connectStream()->write(WebTransportCapsuleCodec::encodeClose(9, "flood over"));
    }), "");
    ASSERT_TRUE(h.settle([&] { return h.client->isClosed(); }));
    EXPECT_EQ(h.client->closeInfo(), (WebTransportSessionCloseInfo{9, "flood over"}));
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.WTFixture::client->close(); }), "");
}

TEST(WebTransportHostileServerTest, ACapsuleAnnouncingTwoToTheFortyBytesEndsTheSessionAndItsOperations) {
    HostileServer h;
    ASSERT_TRUE(h.client && h.server);
    h.heap.rebase();
    // Type 0x21, length 2^40 in the eight-byte varint form, then the first bytes of that payload.
    Bytes flood{0x21, 0xC0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    flood.insert(flood.end(), 60'000, 0xAB);
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.server->connectStream()->write(flood); }), "");
    ASSERT_TRUE(h.settleWatching([&] { return h.client->isClosed(); }));
    EXPECT_EQ(h.client->state(), WebTransportSessionState::closed({WebTransportErrorCode::protocolViolation,
                                                                   "Capsule decode error"}));
    EXPECT_FALSE(h.client->closeInfo().has_value());
    std::vector<std::string> errors;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0) co_await h.client->openBidirectionalStream();
                if (op == 1) co_await h.client->openUnidirectionalStream();
                if (op == 2) co_await h.client->sendDatagram(text("after"));
            } catch (const WebTransportError& e) {
                errors.push_back(e.what());
            }
        }
        co_await h.WTFixture::client->close();
    }), "");
    const std::string refused = WebTransportError::sessionNotEstablished().what();
    EXPECT_EQ(errors, (std::vector<std::string>{refused, refused, refused}));
    EXPECT_TRUE(h.WTFixture::client->isClosed());
    EXPECT_LT(h.heap.growth(), kHeapCap);
}

TEST(WebTransportHostileServerTest, DatagramsToASessionNobodyReadsKeepTheNewestUnderTheCap) {
    HostileServer h;
    ASSERT_TRUE(h.client && h.server);
    constexpr std::size_t total = 100'000;
    constexpr std::size_t perBatch = 500;
    auto& q = h.client->incomingDatagrams();
    std::size_t sent = 0;
    for (std::size_t batch = 0; batch < total / perBatch; ++batch) {
        ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < perBatch; ++i, ++sent) {
                Bytes d = WebTransportSession::frameDatagram(Bytes(100, 0x5A), 0);
                d.push_back(static_cast<std::uint8_t>(sent));
                co_await h.link.server->sendDatagram(std::move(d));
            }
        }), "");
        // Datagrams the QUIC connection itself drops never reach the session: the wait may run out.
        h.settleWatching([&] { return q.size() + q.droppedCount() == sent; });
        ASSERT_LE(q.size(), h.client->limits().maxPendingDatagrams);
        if (batch == 0) h.heap.rebase();
    }
    EXPECT_EQ(q.size(), h.client->limits().maxPendingDatagrams);
    EXPECT_GE(q.size() + q.droppedCount(), total / 5) << "the link carried too few datagrams to mean anything";
    EXPECT_LT(h.heap.growth(), kHeapCap);
    std::optional<Bytes> last;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        while (q.size() > 0) last = co_await q.next();
        co_await h.WTFixture::client->close();
    }), "");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->back(), static_cast<std::uint8_t>(sent - 1));
}

TEST(WebTransportHostileServerTest, EndlessBidiStreamsAreHeldBackAndResetWhenTheSessionEnds) {
    HostileServer h;
    ASSERT_TRUE(h.client && h.server);
    h.heap.rebase();
    std::vector<std::shared_ptr<quic::QUICStreamProtocol>> streams;
    std::string refusal;
    // The server opens streams for the session until QUIC refuses; nobody on our side accepts them.
    for (int round = 0; round < 50 && refusal.empty(); ++round) {
        ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
                try {
                    auto stream = co_await h.link.server->openStream();
                    Bytes first = WebTransportStreamFraming::bidirectionalHeader(h.server->sessionID());
                    first.insert(first.end(), 1000, 'x');
                    co_await stream->write(first);
                    streams.push_back(stream);
                } catch (const quic::StreamManagerError& e) {
                    refusal = e.what();
                    co_return;
                }
            }
        }), "");
        h.settleWatching([&] { return h.client->activeBidirectionalStreamCount() == streams.size(); });
    }
    EXPECT_FALSE(refusal.empty()) << "the server was never held back";
    auto& queue = h.client->incomingBidirectionalStreams();
    EXPECT_EQ(queue.size(), h.client->limits().maxPendingIncomingStreams);
    EXPECT_EQ(queue.size() + queue.waitingProducers(), streams.size());
    EXPECT_LE(streams.size(), 100u);  // the client's initial limit on the server's bidi streams
    EXPECT_LT(h.heap.growth(), kHeapCap);
    // The session's end refuses what waits and resets every stream it held as gone.
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> { co_await h.client->abort(1); }), "");
    EXPECT_EQ(queue.waitingProducers(), 0u);
    EXPECT_EQ(h.client->activeStreamCount(), 0u);
    std::optional<std::uint64_t> resetCode;
    ASSERT_EQ(h.run([&]() -> asio::awaitable<void> {
        try {
            for (int i = 0; i < 100; ++i)
                if ((co_await streams.back()->read()).empty()) break;
        } catch (const quic::ManagedStreamError& e) {
            resetCode = e.errorCode();
        }
        co_await h.WTFixture::client->close();
    }), "");
    EXPECT_EQ(resetCode, std::optional<std::uint64_t>(WebTransportStreamErrorCode::sessionGone));
}

}  // namespace
}  // namespace corvalis::webtransport::testing
