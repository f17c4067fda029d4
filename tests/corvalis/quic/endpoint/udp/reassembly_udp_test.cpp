// Our server over real UDP on loopback against a raw client that completes its handshake and
// then sends STREAM frames that leave gaps it never fills. The server announces what h3-serve
// does (64 MiB of connection credit, 16 MiB per stream, 100 streams of each kind). Four one-byte
// frames just below the stream limits cost the server a block each, not the spans below them,
// on every connection; one-byte fragments past the range bound close the connection with
// INTERNAL_ERROR, and what it held goes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corvalis/quic/endpoint/managed_connection.h"
#include "raw_quic_client.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using corvalis::testing::RawQUICClient;

constexpr std::uint64_t kServerStreamCredit = 16 << 20;

/// Our server on its own thread, keeping every connection it accepts.
struct ReassemblyServer {
    asio::io_context io;
    std::shared_ptr<QUICEndpoint> endpoint;
    std::vector<std::shared_ptr<ManagedConnection>> connections;  // touched on the loop's thread only
    std::thread thread;
    std::uint16_t port = 0;

    explicit ReassemblyServer(std::uint64_t connectionCredit = 64 << 20, std::uint64_t streamCredit = kServerStreamCredit) {
        QUICConfiguration c = udp_testing::serverConfiguration();
        c.initialMaxData = connectionCredit;
        c.initialMaxStreamDataBidiRemote = streamCredit;
        c.initialMaxStreamDataUni = streamCredit;
        c.initialMaxStreamsBidi = 100;
        c.initialMaxStreamsUni = 100;
        endpoint = QUICEndpoint::create(io.get_executor(), c, true);
        endpoint->serve("127.0.0.1", 0);
        port = endpoint->localAddress()->port;
        asio::co_spawn(io, accept(), asio::detached);
        thread = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run_for(60s);
        });
    }
    asio::awaitable<void> accept() {
        while (auto connection = co_await endpoint->incomingConnections().next())
            connections.push_back(std::dynamic_pointer_cast<ManagedConnection>(*connection));
    }
    ~ReassemblyServer() {
        asio::post(io, [this] { endpoint->stopNow(); });
        std::this_thread::sleep_for(50ms);
        io.stop();
        thread.join();
    }

    /// `f()` run on the loop's thread; its result.
    template <class F>
    auto onLoop(F f) -> decltype(f()) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(io, [task] { (*task)(); });
        if (result.wait_for(5s) != std::future_status::ready) throw std::runtime_error("the server's loop did not answer");
        return result.get();
    }

    struct Held {
        std::size_t connections = 0;
        std::uint64_t outOfOrderMemory = 0;
    };
    /// What the server's connections hold for data past their gaps.
    Held held() {
        return onLoop([this] {
            Held h;
            h.connections = connections.size();
            for (const auto& c : connections) h.outOfOrderMemory += c->handler().streamManager().outOfOrderMemory();
            return h;
        });
    }
};

const Bytes kOneByte(1, 0x42);

/// STREAM frames of `length` bytes (one or two) at (stream, offset), as many to a packet as fit
/// comfortably.
void sendFragments(RawQUICClient& raw, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& fragments,
                   std::size_t length = 1) {
    static const Bytes kTwoBytes(2, 0x42);
    const ByteView bytes = length == 2 ? ByteView(kTwoBytes) : ByteView(kOneByte);
    std::vector<Frame> frames;
    for (const auto& [stream, offset] : fragments) {
        frames.push_back(StreamFrame{stream, offset, bytes, false, true});
        if (frames.size() == 60) {
            raw.sendApplication(frames);
            frames.clear();
        }
    }
    if (!frames.empty()) raw.sendApplication(frames);
}

TEST(ReassemblyUDPTest, SparseBytesJustBelowTheStreamLimitsHoldBlocksOnEveryConnection) {
    ReassemblyServer server;
    std::vector<std::unique_ptr<RawQUICClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawQUICClient>(server.port));
        RawQUICClient& raw = *clients.back();
        ASSERT_TRUE(raw.completeHandshake()) << "client " << i;
        // Four streams, one byte each just below the stream's credit; the gap below is never filled.
        sendFragments(raw, {{0, kServerStreamCredit - 1}, {4, kServerStreamCredit - 1}, {8, kServerStreamCredit - 1},
                            {12, kServerStreamCredit - 1}});
        const auto answer = raw.receiveOpened(200ms, 2s);
        EXPECT_FALSE(corvalis::testing::findConnectionClose(answer).has_value()) << "client " << i;
    }
    const auto held = server.held();
    EXPECT_EQ(held.connections, 10u);
    // Ten connections, four bytes each: forty blocks, where the spans below them are 640 MiB.
    EXPECT_LE(held.outOfOrderMemory, 40 * (DataBuffer::kBlockSize + DataBuffer::kBlockOverhead + DataBuffer::kRangeOverhead));
    EXPECT_GT(held.outOfOrderMemory, 0u);
}

// A peer that knows the piece size places its bytes where each costs the most: one byte at the
// last offset of every piece, two bytes across every piece boundary, one byte at the first offset
// of every piece but the first, over the whole connection credit (four streams of a quarter each).
// Every piece is charged to the connection's budget with its bookkeeping, the sum stays within
// the budget (twice the credit), and the connection stays open; closed, it holds nothing.
TEST(ReassemblyUDPTest, BytesPlacedOnThePieceBoundariesAcrossTheWholeCreditStayWithinTheBudget) {
    constexpr std::uint64_t kCredit = 4 << 20;
    constexpr std::uint64_t kStreamCredit = kCredit / 4;
    constexpr std::uint64_t kPiece = DataBuffer::kBlockSize;
    constexpr std::uint64_t kPiecesPerStream = kStreamCredit / kPiece;
    struct Row {
        const char* name;
        std::uint64_t firstOffset;  // of the frame in piece k: k * kPiece + firstOffset
        std::size_t length;
        std::uint64_t pieces;  // per stream
    };
    const Row rows[] = {
        {"one byte at the last offset of every piece", kPiece - 1, 1, kPiecesPerStream},
        {"two bytes across every piece boundary", kPiece - 1, 2, kPiecesPerStream},
        {"one byte at the first offset of every piece but the first", kPiece, 1, kPiecesPerStream - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReassemblyServer server(kCredit, kStreamCredit);
        RawQUICClient raw(server.port);
        ASSERT_TRUE(raw.completeHandshake());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> fragments;
        for (std::uint64_t stream : {0u, 4u, 8u, 12u}) {
            for (std::uint64_t k = 0; k < kPiecesPerStream; ++k) {
                const std::uint64_t offset = k * kPiece + row.firstOffset;
                if (offset + row.length <= kStreamCredit) fragments.emplace_back(stream, offset);
            }
        }
        sendFragments(raw, fragments, row.length);
        const auto answer = raw.receiveOpened(300ms, 5s);
        EXPECT_FALSE(corvalis::testing::findConnectionClose(answer).has_value());
        const auto held = server.held();
        ASSERT_EQ(held.connections, 1u);
        const std::uint64_t pieces = 4 * row.pieces;
        const std::uint64_t ranges = fragments.size();
        // Each piece that holds a byte past the gap is charged in full, never less.
        EXPECT_GE(held.outOfOrderMemory, pieces * kPiece);
        EXPECT_LE(held.outOfOrderMemory,
                  pieces * (kPiece + DataBuffer::kBlockOverhead) + ranges * DataBuffer::kRangeOverhead);
        EXPECT_LE(held.outOfOrderMemory, 2 * kCredit);
        // The peer closes: what the connection held past its gaps goes with it.
        raw.sendApplication({ConnectionCloseFrame(0, std::nullopt, "", true)});
        std::uint64_t left = held.outOfOrderMemory;
        for (int round = 0; round < 200 && left != 0; ++round) {
            std::this_thread::sleep_for(10ms);
            left = server.held().outOfOrderMemory;
        }
        EXPECT_EQ(left, 0u);
    }
}

TEST(ReassemblyUDPTest, FragmentsPastTheRangeBoundCloseTheConnectionWithInternalError) {
    ReassemblyServer server;
    RawQUICClient raw(server.port);
    ASSERT_TRUE(raw.completeHandshake());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fragments;
    for (std::uint64_t i = 0; i <= DataBuffer::kMaxRanges; ++i) fragments.emplace_back(0, 1 + 2 * i);
    sendFragments(raw, fragments);
    const auto answer = raw.receiveOpened(300ms, 5s);
    const auto close = corvalis::testing::findConnectionClose(answer);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first, EncryptionLevel::application);
    EXPECT_EQ(close->second.errorCode, 0x01u);  // INTERNAL_ERROR
    EXPECT_FALSE(close->second.isApplicationError);
    // Closed: what the stream held past its gap went with it.
    const auto held = server.held();
    EXPECT_EQ(held.connections, 1u);
    EXPECT_EQ(held.outOfOrderMemory, 0u);
}

}  // namespace
}  // namespace corvalis::quic
