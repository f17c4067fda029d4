// A stream's send buffer over the in-memory link: a producer that writes a large body holds at
// most the bound (plus one slice of a write) in it, the bytes arrive exactly, and a write that
// waits for room ends with an error as soon as the stream is reset or stopped, or the connection
// closes.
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
         // Our RESET_STREAM answers the STOP_SENDING at once: the write finds the stream reset.
         "stream operation write not allowed in state reset"},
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

}  // namespace
}  // namespace corvalis::quic::testing
