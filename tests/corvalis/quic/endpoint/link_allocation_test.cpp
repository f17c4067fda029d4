// Two whole connections in steady state over the in-memory link: taking in
// datagrams, generating packets and running timers allocate nothing, and a
// read that waited costs the reader one allocation (the bytes it returns),
// nothing for the wake-up. Counted by the process-wide allocation counter.
#include <gtest/gtest.h>

#include <optional>

#include "support/allocation_counter.h"
#include "support/in_memory_link.h"

namespace corvalis::quic::testing {
namespace {

struct SteadyState {
    std::uint64_t datagrams = 0;
    std::uint64_t dropped = 0;
    std::uint64_t sendAllocations = 0;
    std::uint64_t receiveAllocations = 0;
    std::uint64_t loopAllocations = 0;
    std::uint64_t reads = 0;
    std::uint64_t receiveBytesMoved = 0;  // by the server's receive buffers
};

/// One uni stream of `bytes` from client to server, written at once; counts from the moment half
/// of it has been read (the windows and buffers have reached their sizes by then).
SteadyState transfer(double lossRate, std::size_t bytes) {
    LinkConfig config;
    config.lossRate = lossRate;
    config.seed = 11;
    // Windows small enough that the bursts they let out (and so the buffers sized by them)
    // stop growing early.
    config.initialMaxData = 256 << 10;
    config.initialMaxStreamData = 64 << 10;
    InMemoryLink link(config);
    std::size_t received = 0;
    std::uint64_t reads = 0;
    bool drained = false;
    std::string failure;
    link.onServer = [&](ManagedConnection& server) {
        auto self = server.shared_from_this();
        spawn(link, [&, self]() -> asio::awaitable<void> {
            auto stream = co_await self->incomingStreams().next();
            if (!stream) co_return;
            for (;;) {
                Bytes b = co_await (*stream)->read();
                if (b.empty()) break;
                received += b.size();
                ++reads;
            }
        }, &failure, &drained);
    };
    link.start();
    bool established = false;
    spawn(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }, &failure, &established);
    EXPECT_TRUE(link.runUntil([&] { return established; })) << link.stats.failure;
    bool written = false;
    spawn(link, [&]() -> asio::awaitable<void> {
        auto stream = co_await link.client->openUniStream();
        co_await stream->write(Bytes(bytes, 0x3c));
        co_await stream->closeWrite();
    }, &failure, &written);
    link.allocationCounter = [] { return test_support::allocationCount(); };
    std::optional<LinkStats> warm;
    std::uint64_t readsWarm = 0;
    std::uint64_t movedWarm = 0;
    const auto moved = [&] { return link.server ? link.server->handler().streamManager().receiveBytesMoved() : 0; };
    const bool done = link.runUntil([&] {
        if (!warm && received >= bytes / 2) {
            warm = link.stats;
            readsWarm = reads;
            movedWarm = moved();
        }
        return written && drained;
    });
    EXPECT_TRUE(done) << link.stats.failure << " " << failure;
    EXPECT_EQ(received, bytes) << failure;
    SteadyState s;
    if (!warm) return s;
    s.datagrams = link.stats.datagrams[0] + link.stats.datagrams[1] - warm->datagrams[0] - warm->datagrams[1];
    s.dropped = link.stats.dropped[0] + link.stats.dropped[1] - warm->dropped[0] - warm->dropped[1];
    s.sendAllocations = link.stats.sendAllocations - warm->sendAllocations;
    s.receiveAllocations = link.stats.receiveAllocations - warm->receiveAllocations;
    s.loopAllocations = link.stats.loopAllocations - warm->loopAllocations;
    s.reads = reads - readsWarm;
    s.receiveBytesMoved = moved() - movedWarm;
    return s;
}

TEST(LinkAllocations, SteadyTransferAllocatesOnlyWhatReadsReturn) {
    const SteadyState s = transfer(0.0, 8 << 20);
    EXPECT_GT(s.datagrams, 3000u);
    // Nothing per packet; a reused buffer may still grow for a new largest burst once or twice.
    EXPECT_LE(s.sendAllocations + s.receiveAllocations, 4u);
    // One for the bytes each read returns; the end of the stream and of the reading coroutine
    // cost a few once.
    EXPECT_GE(s.loopAllocations, s.reads);
    EXPECT_LE(s.loopAllocations, s.reads + 4);
}

TEST(LinkAllocations, LossyTransferAllocatesOnlyForLossesFoundByTheTimer) {
    const SteadyState s = transfer(0.01, 8 << 20);
    EXPECT_GT(s.dropped, 10u);
    // Not per packet, nor per lost packet: the received-range lists grow to a new largest a few
    // times, and a loss after the stream was read empty takes the stream's own window of its last
    // burst back (lent), so the window does not regrow from a small one after each gap.
    EXPECT_LE(s.receiveAllocations, 6u) << s.dropped << " dropped";
    // Bytes waiting past a gap stay where they landed while it is repaired (reads free room in the
    // window without moving them): what the receive buffers move per lost packet is at most a
    // quarter of the stream's 64 KiB window, for the window resized as the gap opens and closes.
    EXPECT_LE(s.receiveBytesMoved, 16384 * s.dropped) << s.dropped << " dropped";
    // Lost packets found by the loss timer are handed over in a list of their own; nothing else
    // on the send path allocates.
    EXPECT_LE(s.sendAllocations, 2 * s.dropped + 4);
    EXPECT_GE(s.loopAllocations, s.reads);
    EXPECT_LE(s.loopAllocations, s.reads + 4);
}

}  // namespace
}  // namespace corvalis::quic::testing
