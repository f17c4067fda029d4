// A stream's send buffer over the in-memory link: a producer that writes a large body holds at
// most the bound (plus one slice of a write) in it, the bytes arrive exactly, and a write that
// waits for room ends with an error as soon as the stream is reset or stopped, or the connection
// closes. Also the sizes of the datagrams that carry a large body: full ones while the congestion
// window is large, smaller ones filling the room of a small window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "support/in_memory_link.h"
#include "support/stream_bytes.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t pieceSize = 64 * 1024;
constexpr std::uint64_t bound = ManagedConnection::maxBufferedStreamBytes;

Bytes request() { return Bytes(1, 1); }

/// A server that answers the first bidirectional stream with `pieces` pieces of a pattern, each
/// written as the producer of an HTTP response body would, recording how much the stream's send
/// buffer held after each write and how the producer ended.
struct ProducingLink {
    InMemoryLink link;
    std::size_t pieces;
    std::size_t size;
    std::shared_ptr<ManagedConnection> server;
    std::shared_ptr<QUICStreamProtocol> serverStream;
    std::size_t written = 0;
    std::uint64_t peakBuffered = 0;
    bool producerDone = false;
    std::string producerFailure;

    explicit ProducingLink(std::size_t pieces, LinkConfig config = {}, std::size_t size = pieceSize)
        : link(std::move(config)), pieces(pieces), size(size) {
        link.onServer = [this](ManagedConnection& connection) {
            server = connection.shared_from_this();
            spawn(link, [this]() -> asio::awaitable<void> {
                auto stream = co_await server->incomingStreams().next();
                if (!stream) co_return;
                serverStream = *stream;
                const std::uint64_t id = serverStream->id();
                for (; written < this->pieces; ++written) {
                    co_await serverStream->write(piece(written));
                    const auto held = server->handler().streamManager().bufferedSendBytes(id);
                    peakBuffered = std::max(peakBuffered, held.value_or(0));
                }
                co_await serverStream->closeWrite();
            }, &producerFailure, &producerDone);
        };
        link.start();
    }

    Bytes piece(std::size_t index) const { return pattern(size, static_cast<std::uint8_t>(index)); }
    Bytes body() const {
        Bytes all;
        for (std::size_t i = 0; i < pieces; ++i) {
            const Bytes p = piece(i);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
};

/// A client sends the request and reads the whole body as it arrives; the producer ends well and
/// the body arrives exactly.
void expectTheBodyArrives(ProducingLink& p) {
    Bytes got;
    const std::string failure = runToEnd(p.link, [&]() -> asio::awaitable<void> {
        co_await p.link.client->waitForHandshake();
        auto stream = co_await p.link.client->openStream();
        co_await stream->write(request());
        got = co_await readAll(stream);
    });
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(p.link.runUntil([&] { return p.producerDone; }));
    EXPECT_EQ(p.producerFailure, "");
    EXPECT_TRUE(got == p.body()) << "got " << got.size() << " bytes of " << p.pieces * p.size;
}

TEST(ManagedSendBufferTest, ALargeBodyHoldsAtMostTheBoundInTheSendBufferAndArrivesExactly) {
    // Three times the bound, read by a client as it arrives.
    ProducingLink p(3 * bound / pieceSize);
    expectTheBodyArrives(p);
    EXPECT_GT(p.peakBuffered, 0u);
    EXPECT_LE(p.peakBuffered, bound + pieceSize);
}

// However large the producer's writes, the send buffer holds at most the bound plus one slice: a
// write is taken in slices, and one that finds the buffer full waits for room before its next.
TEST(ManagedSendBufferTest, LargeWritesAreTakenInSlices) {
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        ProducingLink p(3 * bound / size + 1, {}, size);
        expectTheBodyArrives(p);
        EXPECT_LE(p.peakBuffered, bound + pieceSize);
    }
}

/// Ways a producer's wait for room ends: what the test does once the producer waits, and the
/// error the waiting write must end with.
struct WaitEnd {
    const char* name;
    std::function<asio::awaitable<void>(ProducingLink&, QUICStreamProtocol& clientStream)> act;
    const char* error;
};

TEST(ManagedSendBufferTest, AWaitingWriteEndsWithAnErrorWhenTheStreamOrConnectionEnds) {
    const WaitEnd ends[] = {
        {"the peer stops the stream",
         [](ProducingLink&, QUICStreamProtocol& clientStream) { return clientStream.stopSending(9); },
         // Our RESET_STREAM answers the STOP_SENDING at once: the write fails with the peer's code.
         "ManagedStreamError.streamReset(9)"},
        {"the producer's side resets the stream",
         [](ProducingLink& p, QUICStreamProtocol&) { return p.serverStream->reset(4); },
         "ManagedStreamError.streamClosed"},
        {"the peer closes the connection",
         [](ProducingLink& p, QUICStreamProtocol&) { return p.link.client->close(0x100, "bye"); },
         "ManagedConnectionError.connectionClosed"},
        {"the producer's side closes the connection",
         [](ProducingLink& p, QUICStreamProtocol&) { return p.server->close(std::nullopt); },
         "ManagedConnectionError.connectionClosed"},
    };
    for (const WaitEnd& end : ends) {
        SCOPED_TRACE(end.name);
        // Far more than the bound and the client's stream window together: a client that never
        // reads makes the producer wait.
        ProducingLink p(1000);
        std::shared_ptr<QUICStreamProtocol> clientStream;
        ASSERT_EQ(runToEnd(p.link, [&]() -> asio::awaitable<void> {
            co_await p.link.client->waitForHandshake();
            clientStream = co_await p.link.client->openStream();
            co_await clientStream->write(request());
        }), "");
        ASSERT_TRUE(p.link.runUntil([&] {
            return p.serverStream && p.server->mustWaitToWrite(p.serverStream->id());
        }, 30s)) << p.link.stats.failure;
        // What the client's window lets through is acknowledged; then nothing drains the buffer
        // while the client does not read, and the producer stays put.
        ASSERT_FALSE(p.link.runUntil([&] { return p.producerDone; }, 2s));
        const std::size_t writtenBeforeWait = p.written;
        EXPECT_TRUE(p.server->mustWaitToWrite(p.serverStream->id()));
        EXPECT_LT(writtenBeforeWait, 1000u);
        ASSERT_FALSE(p.link.runUntil([&] { return p.producerDone; }, 2s));
        EXPECT_EQ(p.written, writtenBeforeWait);

        const Instant acted = p.link.now();
        ASSERT_EQ(runToEnd(p.link, [&]() -> asio::awaitable<void> { co_await end.act(p, *clientStream); }), "");
        ASSERT_TRUE(p.link.runUntil([&] { return p.producerDone; }, 1s)) << "the waiting write did not end";
        EXPECT_LE(p.link.now() - acted, Duration(200ms));
        EXPECT_NE(p.producerFailure.find(end.error), std::string::npos) << p.producerFailure;
        EXPECT_EQ(p.written, writtenBeforeWait);
    }
}

/// How one body was sent: the size of each server datagram (ACK-only ones are below 100 bytes)
/// and whether the congestion window held fewer than 16 datagrams when it left.
struct SentDatagram {
    std::size_t size;
    bool smallWindow;
};

/// Datagrams with less than a full packet of body bytes: room of at least 256 bytes filled, and
/// below the 1200 bytes of the smallest full datagram (path-MTU probes are 1200 or more).
std::size_t partialDatagrams(const std::vector<SentDatagram>& sent, bool smallWindow) {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const SentDatagram& d) {
        return d.smallWindow == smallWindow && d.size >= 256 && d.size < 1200;
    }));
}

TEST(ManagedSendBufferTest, ALargeWindowSendsFullDatagramsWhileASmallOneFillsItsRoom) {
    struct Case {
        const char* name;
        double lossRate;
        // Every so many datagrams one is lost: each loss halves the window, which then is no longer
        // a whole number of datagrams, and between losses it grows back.
        std::size_t dropEvery;
    };
    for (const Case& c : {Case{"clean but for one loss in 800", 0.0, 800}, Case{"10 % loss", 0.1, 0}}) {
        SCOPED_TRACE(c.name);
        ProducingLink* self = nullptr;
        std::vector<SentDatagram> sent;
        LinkConfig config;
        config.flushOnSignalOnly = true;
        config.lossRate = c.lossRate;
        config.seed = 7;
        config.drop = [&](Direction direction, std::size_t index, ByteSpan bytes) {
            if (direction != Direction::toClient) return false;
            if (self && self->server) sent.push_back({bytes.size(), self->server->handler().hasSmallCongestionWindow()});
            return c.dropEvery != 0 && index % c.dropEvery == c.dropEvery - 1;
        };
        ProducingLink p(128, config);
        self = &p;
        expectTheBodyArrives(p);
        const std::size_t largeWindowSent = static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [](const SentDatagram& d) { return !d.smallWindow; }));
        if (c.lossRate == 0.0) {
            ASSERT_GT(largeWindowSent, 1000u);
            // A few may be short for reasons of their own (the body's end, the peer's flow-control
            // limit); filling the window's room would make one every round trip or so.
            EXPECT_LE(partialDatagrams(sent, false), 3u);
        } else {
            // Each packet of a small window counts: the room left goes out in a smaller one.
            EXPECT_GT(partialDatagrams(sent, true), 10u);
        }
    }
}

// A shared write hands the whole body to the stream at once, uncopied: the stream holds the
// writer's keep-alive while it sends from the writer's bytes, and lets go once the client has
// acknowledged all of them.
TEST(ManagedSendBufferTest, ASharedBodyIsSentFromTheWritersBytesAndReleasedOnceAcknowledged) {
    InMemoryLink link(LinkConfig{});
    const Bytes expected = pattern(3 * bound + 12345, 7);
    auto body = std::make_shared<const Bytes>(expected);
    const std::weak_ptr<const Bytes> held = body;
    std::uint64_t bufferedAfterWrite = 0;
    bool producerDone = false;
    std::string producerFailure;
    link.onServer = [&](ManagedConnection& connection) {
        auto server = connection.shared_from_this();
        spawn(link, [&, server]() -> asio::awaitable<void> {
            auto stream = co_await server->incomingStreams().next();
            if (!stream) co_return;
            auto lent = std::move(body);  // from here on only the stream holds the bytes
            const ByteSpan bytes(*lent);
            co_await (*stream)->writeShared(bytes, std::move(lent));
            bufferedAfterWrite = server->handler().streamManager().bufferedSendBytes((*stream)->id()).value_or(0);
            co_await (*stream)->closeWrite();
        }, &producerFailure, &producerDone);
    };
    link.start();
    Bytes got;
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> {
        co_await link.client->waitForHandshake();
        auto stream = co_await link.client->openStream();
        co_await stream->write(request());
        got = co_await readAll(stream);
    }), "");
    ASSERT_TRUE(link.runUntil([&] { return producerDone; }));
    EXPECT_EQ(producerFailure, "");
    EXPECT_EQ(bufferedAfterWrite, expected.size());
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size();
    EXPECT_TRUE(link.runUntil([&] { return held.expired(); }, 2s)) << "the stream still holds the body";
}

}  // namespace
}  // namespace corvalis::quic::testing
