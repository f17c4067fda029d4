// Our HTTP/3 server on its own QUIC endpoint over real UDP on 127.0.0.1, against the raw QUIC
// client once the handshake is done: a client that sends PINGs and never acknowledges the
// server's ACK-only packets leaves a bounded number of their records on the server; NEW_TOKEN
// from a client closes the connection with PROTOCOL_VIOLATION; PRIORITY_UPDATE naming an ID
// that no request of the connection can have closes it with H3_ID_ERROR, and updates for
// every stream the client may still open are kept within their bound; requests the client stops
// and then ends with a FIN end their handlers (the body read fails rather than waits), and
// however the client abandons its requests, no more handlers run at once than the stream limit
// the server announced; a client holding a gap open on a stream the server reads by itself, a
// byte past the gap and a byte at the read position a round, makes the receive buffers move no
// more than a small multiple of what it sent, also when it places the bytes where a window the
// server kept for the stream's next burst would fit.
//
// The server runs on a thread of its own (the raw client blocks while it waits for
// datagrams); what a test reads of it is read on that thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "corvalis/http3/server/http3_server.h"
#include "corvalis/quic/endpoint/managed_connection.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/recovery/loss_detector.h"
#include "raw_quic_client.h"
#include "spawned_task.h"
#include "udp_loop.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;
using corvalis::testing::OpenedPacket;
using corvalis::testing::RawQUICClient;

/// Answers every request with 200 "ok".
asio::awaitable<void> answerOK(HTTP3RequestContext context) {
    Bytes body{'o', 'k'};  // named: g++ 12 mishandles braced lists in co_await expressions
    co_await context.respond(200, HeaderList{}, std::move(body));
}

/// HTTP3Server listening on 127.0.0.1 (an ephemeral port) with its loop on a thread of its own.
class ServerThread {
public:
    explicit ServerThread(HTTP3RequestHandler handler = answerOK, quic::QUICConfiguration quic = configuration(true))
        : work_(asio::make_work_guard(io_)) {
        server_ = HTTP3Server::create(HTTP3Settings{}, 8);
        server_->onRequest(std::move(handler));
        listening_ = corvalis::testing::spawnTask(io_, server_->listen("127.0.0.1", 0, std::move(quic)));
        thread_ = std::thread([this] {
            io_.run();
            finished_ = true;
        });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (port_ == 0 && std::chrono::steady_clock::now() < end) {
            port_ = onLoop([this]() -> std::uint16_t {
                const auto& endpoint = server_->quicEndpoint();
                return endpoint && endpoint->localAddress() ? endpoint->localAddress()->port : 0;
            });
            if (port_ == 0) std::this_thread::sleep_for(10ms);
        }
    }

    ~ServerThread() {
        auto stopping = onLoop([this] { return corvalis::testing::spawnTask(io_, server_->stop(1s)); });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end && !onLoop([&] { return stopping->done && listening_->done; }))
            std::this_thread::sleep_for(10ms);
        work_.reset();
        // What is still queued runs out (bounded) before the loop goes.
        const auto drained = std::chrono::steady_clock::now() + 5s;
        while (!finished_ && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(10ms);
        if (!finished_) {
            // Something the stop left behind (a task waiting on a timer, a connection still held).
            ADD_FAILURE() << "the server's loop still had work 5 s after the server stopped";
            io_.stop();
        }
        thread_.join();
    }

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    /// `f()` run on the server's loop; its result.
    template <class F>
    auto onLoop(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        if (result.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the server's loop is stuck");
        return result.get();
    }

    /// Holds the server's loop (a task of it waits) until release() or the end of the hold: what
    /// arrives meanwhile is read in one round once it goes on.
    class Hold {
    public:
        explicit Hold(ServerThread& server) {
            auto held = std::make_shared<std::promise<void>>();
            auto started = held->get_future();
            asio::post(server.io_, [held, released = released_.get_future().share()] {
                held->set_value();
                released.wait();
            });
            started.wait();
        }
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void release() {
            if (!released) released_.set_value();
            released = true;
        }

    private:
        std::promise<void> released_;
        bool released = false;
    };

    /// The server endpoint's connection with the given connection ID (read on the loop).
    [[nodiscard]] std::shared_ptr<quic::ManagedConnection> quicConnection(const quic::ConnectionID& id) {
        return onLoop([&]() -> std::shared_ptr<quic::ManagedConnection> {
            const auto& endpoint = server_->quicEndpoint();
            return endpoint ? endpoint->connection(id) : nullptr;
        });
    }
    [[nodiscard]] std::size_t activeConnectionCount() {
        return onLoop([this] { return server_->activeConnectionCount(); });
    }

    /// The QUIC connection under the server's only HTTP/3 connection (read on the loop).
    [[nodiscard]] std::shared_ptr<quic::ManagedConnection> onlyConnection() const {
        const auto connections = server_->activeConnections();
        if (connections.size() != 1) return nullptr;
        return std::dynamic_pointer_cast<quic::ManagedConnection>(connections.front()->quicConnection());
    }
    [[nodiscard]] std::shared_ptr<HTTP3Connection> onlyHTTP3Connection() const {
        const auto connections = server_->activeConnections();
        return connections.size() == 1 ? connections.front() : nullptr;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<HTTP3Server> server_;
    std::shared_ptr<corvalis::testing::SpawnedTask> listening_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::uint16_t port_ = 0;
};

/// The client's control stream (ID 2): its type, SETTINGS, then `frames`.
Bytes controlStream(const std::vector<HTTP3Frame>& frames) {
    Bytes out{0x00};
    HTTP3FrameCodec::encode(HTTP3Frame::settings(HTTP3Settings{}), out);
    for (const HTTP3Frame& f : frames) HTTP3FrameCodec::encode(f, out);
    return out;
}

/// Sends `data` on a client stream in one 1-RTT packet.
void sendOnStream(RawQUICClient& client, std::uint64_t streamID, std::uint64_t offset, const Bytes& data) {
    const quic::Frame frame(quic::StreamFrame{streamID, offset, ByteView(data), false, true});
    client.sendApplication(std::span<const quic::Frame>(&frame, 1));
}

/// Reads until the server's CONNECTION_CLOSE arrives (bounded).
std::optional<quic::ConnectionCloseFrame> awaitClose(RawQUICClient& client) {
    for (int round = 0; round < 20; ++round) {
        const auto packets = client.receiveOpened(200ms, 1s);
        if (auto close = corvalis::testing::findConnectionClose(packets)) return close->second;
    }
    return std::nullopt;
}

TEST(HTTP3ServerAfterHandshakeUDPTest, UnacknowledgedAckOnlyPacketsLeaveABoundedNumberOfRecords) {
    ServerThread server;
    ASSERT_NE(server.port(), 0);
    RawQUICClient client(server.port());
    ASSERT_TRUE(client.completeHandshake());
    // PINGs in packets of their own, two at a time once the answer to the two before has come:
    // the server acknowledges each pair at once with an ACK-only packet, which this client never
    // acknowledges (it acknowledges nothing at all).
    const quic::Frame ping{quic::PingFrame{}};
    std::size_t received = 0;
    constexpr int pairs = 1500;
    for (int i = 0; i < pairs; ++i) {
        client.sendApplication(std::span<const quic::Frame>(&ping, 1));
        client.sendApplication(std::span<const quic::Frame>(&ping, 1));
        if (client.receive(200ms)) ++received;
    }
    // Enough ACK-only packets went out to pass the bound several times over.
    EXPECT_GT(received, 4 * quic::LossDetector::maxAckOnlyRecords);
    const auto held = server.onLoop([&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
        auto connection = server.onlyConnection();
        if (!connection) return std::nullopt;
        const auto* detector = connection->handler().pnSpaceManager().lossDetector(quic::EncryptionLevel::application);
        return std::make_pair(detector->outstandingPackets().size(), detector->ackOnlyOutstanding());
    });
    ASSERT_TRUE(held.has_value()) << "the server closed the connection";
    EXPECT_LE(held->second, quic::LossDetector::maxAckOnlyRecords);
    // The rest are the server's own ack-eliciting packets (stream data, probes), never acknowledged.
    EXPECT_LE(held->first, quic::LossDetector::maxAckOnlyRecords + 64);
}

TEST(HTTP3ServerAfterHandshakeUDPTest, NewTokenFromAClientClosesTheConnectionWithProtocolViolation) {
    std::weak_ptr<quic::ManagedConnection> serverSide;
    {
        ServerThread server;
        ASSERT_NE(server.port(), 0);
        RawQUICClient client(server.port());
        ASSERT_TRUE(client.awaitServerFlight());
        serverSide = server.quicConnection(client.serverConnectionID());
        ASSERT_FALSE(serverSide.expired());
        {
            // The Finished and the NEW_TOKEN reach the server's loop in one round: the connection
            // is handed to the HTTP/3 server complete and closed before its HTTP/3 layer starts.
            ServerThread::Hold hold(server);
            client.sendFinished();
            const Bytes token(16, 0x5a);
            const quic::Frame frame{quic::NewTokenFrame{ByteView(token)}};
            client.sendApplication(std::span<const quic::Frame>(&frame, 1));
        }
        const auto close = awaitClose(client);
        ASSERT_TRUE(close.has_value());
        EXPECT_FALSE(close->isApplicationError);
        EXPECT_EQ(close->errorCode, quic::rawValue(quic::TransportErrorCode::protocolViolation));
        EXPECT_EQ(close->frameType, std::optional<std::uint64_t>(quic::rawValue(quic::FrameType::newToken)));
        // The HTTP/3 server lets the closed connection go without being stopped.
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (server.activeConnectionCount() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server.activeConnectionCount(), 0U) << "the HTTP/3 server still handles the closed connection";
    }
    // Nothing of the stopped server holds the connection any more.
    EXPECT_TRUE(serverSide.expired()) << "the stopped server still holds the closed connection";
}

TEST(HTTP3ServerAfterHandshakeUDPTest, PriorityUpdatesForIDsNoRequestCanHaveCloseTheConnection) {
    const quic::StreamPriority p(1, true);
    const std::uint64_t limit = configuration(true).initialMaxStreamsBidi;  // what the server announces
    struct Case {
        const char* name;
        HTTP3Frame update;
    };
    const Case cases[] = {
        {"server-initiated bidirectional", HTTP3Frame::priorityUpdateRequest(1, p)},
        {"client-initiated unidirectional", HTTP3Frame::priorityUpdateRequest(2, p)},
        {"beyond the stream limit", HTTP3Frame::priorityUpdateRequest(4 * limit, p)},
        {"far beyond the stream limit", HTTP3Frame::priorityUpdateRequest(4 * 1'000'000, p)},
        {"a push never promised", HTTP3Frame::priorityUpdatePush(0, p)},
    };
    ServerThread server;
    ASSERT_NE(server.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawQUICClient client(server.port());
        ASSERT_TRUE(client.completeHandshake());
        sendOnStream(client, 2, 0, controlStream({c.update}));
        const auto close = awaitClose(client);
        ASSERT_TRUE(close.has_value());
        EXPECT_TRUE(close->isApplicationError);
        EXPECT_EQ(close->errorCode, wireValue(HTTP3ErrorCode::idError));
    }
}

TEST(HTTP3ServerAfterHandshakeUDPTest, UpdatesForEveryStreamNotOpenedYetStayWithinTheirBound) {
    ServerThread server;
    ASSERT_NE(server.port(), 0);
    RawQUICClient client(server.port());
    ASSERT_TRUE(client.completeHandshake());
    const std::uint64_t limit = configuration(true).initialMaxStreamsBidi;  // what the server announces
    sendOnStream(client, 2, 0, controlStream({}));
    std::uint64_t offset = controlStream({}).size();
    // Ten rounds over every request stream the client may open, a few updates per packet.
    for (int round = 0; round < 10; ++round) {
        for (std::uint64_t i = 0; i < limit; i += 8) {
            Bytes updates;
            for (std::uint64_t k = i; k < std::min(limit, i + 8); ++k)
                HTTP3FrameCodec::encode(HTTP3Frame::priorityUpdateRequest(4 * k, quic::StreamPriority(round % 8, true)),
                                        updates);
            sendOnStream(client, 2, offset, updates);
            offset += updates.size();
        }
        (void)client.receiveOpened(1ms, 20ms);
    }
    (void)client.receiveOpened(100ms, 2s);
    const auto kept = server.onLoop([&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
        auto connection = server.onlyHTTP3Connection();
        if (!connection || connection->isClosed()) return std::nullopt;
        const auto& priorities = connection->streamPriorities();
        return std::make_pair(priorities.allPendingPriorityUpdates().size(), priorities.allStreamPriorities().size());
    });
    ASSERT_TRUE(kept.has_value()) << "the server closed the connection";
    EXPECT_LE(kept->first, std::min<std::size_t>(limit, HTTP3StreamPriorities::maxPendingPriorityUpdates));
    EXPECT_LE(kept->second, std::min<std::size_t>(limit, HTTP3StreamPriorities::maxPendingPriorityUpdates));
}

/// Where the server stands on one stream of a connection: the highest offset received, whether
/// bytes wait to be read, and the bytes the connection's receive buffers moved so far.
struct ReceiveProgress {
    std::uint64_t received = 0;
    bool unread = false;
    std::uint64_t moved = 0;
};

std::optional<ReceiveProgress> receiveProgress(ServerThread& server, const quic::ManagedConnection& connection,
                                              std::uint64_t streamID) {
    return server.onLoop([&]() -> std::optional<ReceiveProgress> {
        if (connection.isTerminated() || connection.hasExchangedClose()) return std::nullopt;
        const auto& streams = connection.handler().streamManager();
        const auto state = streams.streamState(streamID);  // none before the stream's first bytes
        return ReceiveProgress{state ? state->recvOffset : 0, streams.hasDataToRead(streamID),
                               streams.receiveBytesMoved()};
    });
}

/// Waits (at most 10 s) until the server received `streamID` up to `end` and read all it could.
std::optional<ReceiveProgress> awaitReceived(ServerThread& server, const quic::ManagedConnection& connection,
                                            std::uint64_t streamID, std::uint64_t end) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto progress = receiveProgress(server, connection, streamID);
        if (progress && progress->received >= end && !progress->unread) return progress;
        if (!progress || std::chrono::steady_clock::now() > deadline) return progress;
        std::this_thread::sleep_for(1ms);
    }
}

TEST(HTTP3ServerAfterHandshakeUDPTest, BytesWaitingPastAHeldGapAreNotMovedForEveryPacket) {
    // On a stream the server reads by itself, the client holds a gap with bytes waiting past it
    // and lets the server read a burst up to the gap at once (the window is then larger than what
    // it still holds). Then rounds: one byte at the end of what waits and one byte at the read
    // position, so the server reads a byte a round, the gap never closes and what waits never
    // shrinks. What the receive buffers move stays within a small multiple of what arrived,
    // however the rounds are packed.
    struct Case {
        const char* name;
        std::uint64_t streamID;
        Bytes opening;  // the stream's type (and SETTINGS on the control stream)
        Bytes unit;     // what the rest of the stream repeats (a whole instruction or frame)
        int roundsPerPacket;
    };
    const Bytes control = controlStream({});
    const Bytes setCapacityZero{0x20};           // QPACK: set dynamic table capacity 0
    const Bytes emptyReservedFrame{0x21, 0x00};  // a reserved frame type, no payload
    const Case cases[] = {
        {"QPACK encoder stream, 1 round per packet", 6, Bytes{0x02}, setCapacityZero, 1},
        {"QPACK encoder stream, 50 rounds per packet", 6, Bytes{0x02}, setCapacityZero, 50},
        {"control stream, 1 round per packet", 2, control, emptyReservedFrame, 1},
        {"control stream, 50 rounds per packet", 2, control, emptyReservedFrame, 50},
    };
    constexpr std::uint64_t burst = 192 * 1024;  // read at once before the rounds
    constexpr std::uint64_t gap = 24 * 1024;
    constexpr std::uint64_t waiting = 64 * 1024;
    constexpr int rounds = 1000;
    constexpr std::uint64_t chunk = 1024;
    constexpr std::uint64_t bound = 3;  // bytes moved per byte received
    ServerThread server;
    ASSERT_NE(server.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawQUICClient client(server.port());
        ASSERT_TRUE(client.completeHandshake());
        const auto connection = server.quicConnection(client.serverConnectionID());
        ASSERT_NE(connection, nullptr);
        std::uint64_t sent = 0;
        if (c.streamID != 2) {
            sendOnStream(client, 2, 0, control);
            sent += control.size();
        }
        sendOnStream(client, c.streamID, 0, c.opening);
        sent += c.opening.size();
        const std::uint64_t start = c.opening.size();
        const auto byteAt = [&](std::uint64_t offset) { return c.unit[(offset - start) % c.unit.size()]; };
        // Bytes from `from` to `to` in packets, paced so that no datagram is dropped on the way.
        const auto sendRange = [&](std::uint64_t from, std::uint64_t to) {
            for (int packet = 1; from < to; ++packet) {
                Bytes bytes(std::min(chunk, to - from));
                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byteAt(from + i);
                sendOnStream(client, c.streamID, from, bytes);
                from += bytes.size();
                sent += bytes.size();
                if (packet % 32 == 0 && !awaitReceived(server, *connection, c.streamID, from)) return false;
            }
            return true;
        };
        // What waits past the gap, then the burst but its first byte, then that byte.
        std::uint64_t end = start + burst + gap + waiting;
        ASSERT_TRUE(sendRange(start + burst + gap, end)) << "the server closed the connection";
        ASSERT_TRUE(sendRange(start + 1, start + burst)) << "the server closed the connection";
        ASSERT_TRUE(sendRange(start, start + 1)) << "the server closed the connection";
        const auto before = awaitReceived(server, *connection, c.streamID, end);
        ASSERT_TRUE(before && before->received == end && !before->unread);
        // The rounds.
        std::uint64_t readPosition = start + burst;
        for (int round = 0; round < rounds;) {
            Bytes bytes;
            std::vector<std::uint64_t> offsets;
            for (int i = 0; i < c.roundsPerPacket && round < rounds; ++i, ++round) {
                offsets.push_back(end);
                bytes.push_back(byteAt(end++));
                offsets.push_back(readPosition);
                bytes.push_back(byteAt(readPosition++));
            }
            std::vector<quic::Frame> frames;
            for (std::size_t i = 0; i < offsets.size(); ++i)
                frames.emplace_back(quic::StreamFrame{c.streamID, offsets[i], ByteView(bytes.data() + i, 1), false, true});
            client.sendApplication(frames);
            sent += bytes.size();
            if (round % 100 == 0) {
                ASSERT_TRUE(awaitReceived(server, *connection, c.streamID, end)) << "the server closed the connection";
            }
        }
        const auto after = awaitReceived(server, *connection, c.streamID, end);
        ASSERT_TRUE(after.has_value()) << "the server closed the connection";
        ASSERT_EQ(after->received, end);
        EXPECT_FALSE(after->unread) << "the server stopped reading";
        EXPECT_LE(after->moved, bound * sent) << sent << " bytes received; " << before->moved
                                              << " moved before the rounds";
    }
}

TEST(HTTP3ServerAfterHandshakeUDPTest, ATightWindowAndAKeptOneAreNotSwappedOnEveryPacket) {
    // A client that computes the window sizes, on a stream the server reads by itself: a burst past
    // a one-byte gap and then the gap's byte, read at once (the burst's window is kept for the
    // stream's next burst); bytes waiting past a gap; one byte at the read position, read (a window
    // larger than twice what it spans shrinks to a tight one). Then rounds, one packet each, read
    // before the next goes: one byte at the far end and one at the read position. The far end
    // starts at the tight window's end or up to twice as far from the read position. A window taken
    // back from the kept ones must leave the room a fresh one would, or every packet swaps the large
    // window and the tight one and moves everything past the gap twice. What the receive buffers
    // move in the rounds stays within a small multiple of what arrived (and one move of the window).
    struct Case {
        const char* name;
        std::uint64_t streamID;
        Bytes opening;  // the stream's type (and SETTINGS on the control stream)
        Bytes unit;     // what the rest of the stream repeats (a whole instruction or frame)
    };
    const Bytes control = controlStream({});
    const Case cases[] = {
        {"QPACK encoder stream", 6, Bytes{0x02}, Bytes{0x20}},  // QPACK: set dynamic table capacity 0
        {"control stream", 2, control, Bytes{0x21, 0x00}},     // a reserved frame type, no payload
    };
    // Within the stream's credit; the gap at most a third of what waits, so that a byte at the
    // tight window's end is near enough to join the window.
    constexpr std::uint64_t burst = 384 * 1024;
    constexpr std::uint64_t gap = 24 * 1024;
    constexpr std::uint64_t waiting = 96 * 1024;
    constexpr int rounds = 32;
    constexpr std::uint64_t chunk = 1024;
    constexpr std::uint64_t bound = 3;  // bytes moved per byte received in the rounds
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own: a connection for each start of the far end, all within its limit.
        ServerThread server;
        ASSERT_NE(server.port(), 0);
        // The far end's start, from the read position, as a share of the tight window's room: at its
        // end and a few bytes around it, then further out.
        struct Distance {
            std::int64_t bytes;  // past the room
            int quarters;        // and this many quarters of the room
        };
        const Distance distances[] = {{-1, 0}, {0, 0}, {1, 0}, {5, 0}, {0, 1}, {0, 2}, {0, 4}};
        for (const Distance& distance : distances) {
            RawQUICClient client(server.port());
            ASSERT_TRUE(client.completeHandshake());
            const auto connection = server.quicConnection(client.serverConnectionID());
            ASSERT_NE(connection, nullptr);
            if (c.streamID != 2) sendOnStream(client, 2, 0, control);
            sendOnStream(client, c.streamID, 0, c.opening);
            const std::uint64_t start = c.opening.size();
            const auto byteAt = [&](std::uint64_t offset) { return c.unit[(offset - start) % c.unit.size()]; };
            // Bytes from `from` to `to` in packets, paced so that no datagram is dropped on the way.
            const auto sendRange = [&](std::uint64_t from, std::uint64_t to) {
                for (int packet = 1; from < to; ++packet) {
                    Bytes bytes(std::min(chunk, to - from));
                    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byteAt(from + i);
                    sendOnStream(client, c.streamID, from, bytes);
                    from += bytes.size();
                    if ((packet % 32 == 0 || from == to) && !awaitReceived(server, *connection, c.streamID, from))
                        return false;
                }
                return true;
            };
            std::uint64_t readPosition = start + burst;
            const std::uint64_t waitingEnd = readPosition + gap + waiting;
            ASSERT_TRUE(sendRange(start + 1, readPosition) && sendRange(start, start + 1))
                << "the server closed the connection";
            ASSERT_TRUE(sendRange(readPosition + gap, waitingEnd)) << "the server closed the connection";
            ASSERT_TRUE(sendRange(readPosition, readPosition + 1)) << "the server closed the connection";
            ++readPosition;
            const auto windowEnd = server.onLoop([&] {
                return connection->handler().streamManager().receiveWindowEnd(c.streamID);
            });
            ASSERT_TRUE(windowEnd.has_value());
            ASSERT_GE(*windowEnd, waitingEnd);
            const std::uint64_t room = *windowEnd - readPosition;
            std::uint64_t far = readPosition + room + static_cast<std::uint64_t>(distance.bytes) +
                                static_cast<std::uint64_t>(distance.quarters) * room / 4;
            SCOPED_TRACE(::testing::Message() << "the far end starts " << far - readPosition
                                              << " past the read position, the window's room " << room);
            const auto before = awaitReceived(server, *connection, c.streamID, waitingEnd);
            ASSERT_TRUE(before.has_value()) << "the server closed the connection";
            for (int round = 0; round < rounds; ++round) {
                const Bytes bytes{byteAt(far), byteAt(readPosition)};
                const std::vector<quic::Frame> frames{
                    quic::StreamFrame{c.streamID, far, ByteView(bytes.data(), 1), false, true},
                    quic::StreamFrame{c.streamID, readPosition, ByteView(bytes.data() + 1, 1), false, true}};
                client.sendApplication(frames);
                ++far;
                ++readPosition;
                // Read before the next round goes: both bytes in, nothing left to read.
                const auto progress = awaitReceived(server, *connection, c.streamID, far);
                ASSERT_TRUE(progress.has_value()) << "the server closed the connection";
            }
            const auto after = receiveProgress(server, *connection, c.streamID);
            ASSERT_TRUE(after.has_value()) << "the server closed the connection";
            EXPECT_FALSE(after->unread) << "the server stopped reading";
            EXPECT_LE(after->moved - before->moved, bound * 2 * rounds + room);
        }
    }
}

/// The HEADERS frame of a POST to https://localhost/upload.
Bytes postHeaders() {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/upload"}};
    return HTTP3FrameCodec::encode(HTTP3Frame::headers(qpack::QPACKEncoder().encode(fields)));
}

/// The request handlers of a test server: how many started, run now and ran at most at once; a
/// handler that waits for `released` goes on once it is set.
struct HandlerCount {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<bool> released{false};
};

/// Counts one handler from its start to its end, however it ends.
class Running {
public:
    explicit Running(HandlerCount& count) : count_(count) {
        ++count_.started;
        const int now = ++count_.running;
        int most = count_.most.load();
        while (now > most && !count_.most.compare_exchange_weak(most, now)) {
        }
    }
    ~Running() { --count_.running; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    HandlerCount& count_;
};

/// Waits (polling, at most 20 s) until the test sets `released`.
asio::awaitable<void> waitForRelease(const HandlerCount& count) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!count.released && std::chrono::steady_clock::now() < end) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

/// What the server has told the raw client so far: its limit on the client's bidirectional
/// streams, and the streams it reset or asked to stop.
struct ServerSignals {
    std::uint64_t streamLimit = 0;
    std::set<std::uint64_t> reset;
    std::set<std::uint64_t> stopped;

    void take(const std::vector<OpenedPacket>& packets) {
        for (const OpenedPacket& packet : packets) {
            for (const quic::Frame& frame : packet.frames) {
                if (const auto* limit = frame.getIf<quic::MaxStreamsFrame>(); limit && limit->isBidirectional)
                    streamLimit = std::max(streamLimit, limit->maxStreams);
                if (const auto* r = frame.getIf<quic::ResetStreamFrame>()) reset.insert(r->streamID);
                if (const auto* stop = frame.getIf<quic::StopSendingFrame>()) stopped.insert(stop->streamID);
            }
        }
    }
    /// One exchange: what arrives within `limit` (until quiet), then an ACK of all of it.
    void exchange(RawQUICClient& client, std::chrono::milliseconds limit = 100ms) {
        take(client.receiveOpened(5ms, limit));
        client.sendApplication({client.applicationAck()});
    }
};

TEST(HTTP3ServerAfterHandshakeUDPTest, RequestsStoppedAndThenFinishedEndTheirHandlers) {
    auto count = std::make_shared<HandlerCount>();
    // Each handler answers (which fails: the client asked the server to stop sending), then reads
    // the request body, which can never come whole: it must fail rather than wait for ever.
    ServerThread server([count](HTTP3RequestContext context) -> asio::awaitable<void> {
        Running running(*count);
        co_await answerOK(context);
        (void)co_await context.body().data(1 << 20);
    });
    ASSERT_NE(server.port(), 0);
    RawQUICClient client(server.port());
    ASSERT_TRUE(client.completeHandshake());
    const Bytes headers = postHeaders();
    ServerSignals signals;
    constexpr std::uint64_t requests = 24;
    for (std::uint64_t i = 0; i < requests; ++i) {
        const std::uint64_t id = 4 * i;
        // The head of a POST (no FIN) and STOP_SENDING in one packet.
        client.sendApplication({quic::Frame(quic::StreamFrame{id, 0, ByteView(headers), false}),
                                quic::Frame(quic::StopSendingFrame{id, wireValue(HTTP3ErrorCode::requestCancelled)})});
        // The server answers the stop with RESET_STREAM, and asks to stop in turn once its
        // answer failed; the client acknowledges both...
        for (int round = 0; round < 50 && !(signals.reset.count(id) && signals.stopped.count(id)); ++round)
            signals.exchange(client);
        ASSERT_TRUE(signals.reset.count(id) && signals.stopped.count(id)) << "stream " << id;
        // ... and ends the stream with a FIN instead of a RESET_STREAM.
        client.sendApplication({quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(), true})});
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while ((count->started != static_cast<int>(requests) || count->running != 0) && std::chrono::steady_clock::now() < end)
        signals.exchange(client, 20ms);
    EXPECT_EQ(count->started, static_cast<int>(requests));
    EXPECT_EQ(count->running, 0) << "handlers still wait for the bodies of stopped requests";
}

TEST(HTTP3ServerAfterHandshakeUDPTest, NoMoreHandlersRunAtOnceThanTheAnnouncedStreamLimit) {
    // How the client ends its side of each request stream: with the head, or once the server's
    // RESET_STREAM (its answer to the stop) came.
    enum class End : std::uint8_t { finWithHeaders, finAfterReset, resetAfterReset };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"HEADERS with FIN and STOP_SENDING", End::finWithHeaders},
        {"HEADERS and STOP_SENDING, then FIN", End::finAfterReset},
        {"HEADERS and STOP_SENDING, then RESET_STREAM", End::resetAfterReset},
    };
    constexpr std::uint64_t limit = 8;
    const Bytes headers = postHeaders();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto count = std::make_shared<HandlerCount>();
        quic::QUICConfiguration quic = configuration(true);
        quic.initialMaxStreamsBidi = limit;
        // Each handler holds its request until the test lets it go.
        ServerThread server(
            [count](HTTP3RequestContext context) -> asio::awaitable<void> {
                Running running(*count);
                co_await waitForRelease(*count);
                co_await answerOK(context);
            },
            quic);
        ASSERT_NE(server.port(), 0);
        RawQUICClient client(server.port());
        ASSERT_TRUE(client.completeHandshake());
        ServerSignals signals;
        signals.streamLimit = client.serverTransportParameters().initialMaxStreamsBidi;
        ASSERT_EQ(signals.streamLimit, limit);
        std::uint64_t opened = 0;
        std::set<std::uint64_t> finished;
        // Opens every stream the limit allows, abandoned as the case says, and answers what comes.
        const auto round = [&] {
            std::uint64_t added = 0;
            for (; opened < signals.streamLimit && added < 4 * limit; ++opened, ++added) {
                const std::uint64_t id = 4 * opened;
                client.sendApplication(
                    {quic::Frame(quic::StreamFrame{id, 0, ByteView(headers), c.end == End::finWithHeaders}),
                     quic::Frame(quic::StopSendingFrame{id, wireValue(HTTP3ErrorCode::requestCancelled)})});
            }
            signals.exchange(client, 50ms);
            if (c.end == End::finWithHeaders) return added;
            for (std::uint64_t id : signals.reset) {
                if (!finished.insert(id).second) continue;
                if (c.end == End::finAfterReset)
                    client.sendApplication({quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(), true})});
                else
                    client.sendApplication({quic::Frame(
                        quic::ResetStreamFrame{id, wireValue(HTTP3ErrorCode::requestCancelled), headers.size()})});
            }
            return added;
        };
        // While every handler is held: the client gets no stream beyond the limit (bounded: at most
        // four times the limit are opened, and five rounds without a new stream end it).
        for (int rounds = 0, idle = 0; rounds < 100 && idle < 5 && opened < 4 * limit; ++rounds)
            idle = round() == 0 ? idle + 1 : 0;
        const auto settled = std::chrono::steady_clock::now() + 2s;
        while (count->started != static_cast<int>(std::min(opened, limit)) && std::chrono::steady_clock::now() < settled)
            signals.exchange(client, 20ms);
        EXPECT_LE(count->most, static_cast<int>(limit)) << opened << " streams opened";
        EXPECT_EQ(opened, limit);
        // Once the handlers are let go, the slots come back and the client opens more.
        count->released = true;
        for (int rounds = 0; rounds < 200 && opened < 3 * limit; ++rounds) (void)round();
        EXPECT_GE(opened, 3 * limit) << "the slots of finished requests did not come back";
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (count->running != 0 && std::chrono::steady_clock::now() < end) signals.exchange(client, 20ms);
        EXPECT_EQ(count->running, 0);
    }
}

}  // namespace
}  // namespace corvalis::http3
