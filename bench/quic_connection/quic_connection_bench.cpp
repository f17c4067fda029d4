// Bulk transfer through two whole QUIC connections of ours (client and
// server, AES-128-GCM, real TLS handshake) over the in-memory link: MB per
// CPU second, and heap allocations per packet on the send path and on the
// receive path once the transfer is under way (after its first quarter, when
// the windows have stopped growing). Beside them, the allocations of the
// event loop's handlers (the reading and writing coroutines) per read.
#include <benchmark/benchmark.h>

#include <optional>

#include "corvalis/quic/endpoint/support/in_memory_link.h"
#include "support/allocation_counter.h"

using namespace corvalis;
using namespace corvalis::quic;
using namespace corvalis::quic::testing;

namespace {

/// One uni stream of `bytes` from client to server; the server drains it.
void transfer(benchmark::State& state, double lossRate) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    const Bytes chunk(64 * 1024, 0x5a);
    std::uint64_t packets = 0, sendAllocations = 0, receiveAllocations = 0, loopAllocations = 0, reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LinkConfig config;
        config.lossRate = lossRate;
        config.seed = 7;
        config.initialMaxData = 64 << 20;
        config.initialMaxStreamData = 16 << 20;
        config.describeTimerEnds = false;
        InMemoryLink link(config);
        std::size_t received = 0;
        std::uint64_t readCount = 0;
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
                    ++readCount;
                }
            }, &failure, nullptr);
        };
        link.start();
        bool established = false;
        spawn(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }, &failure, &established);
        link.runUntil([&] { return established; });
        std::shared_ptr<QUICStreamProtocol> stream;
        bool opened = false;
        spawn(link, [&]() -> asio::awaitable<void> { stream = co_await link.client->openUniStream(); }, &failure, &opened);
        link.runUntil([&] { return opened; });
        link.allocationCounter = [] { return test_support::allocationCount(); };
        // The steady state starts once a quarter of the bytes went through.
        std::optional<LinkStats> warm;
        std::uint64_t readsWarm = 0;
        const auto steady = [&] {
            if (!warm && received >= bytes / 4) {
                warm = link.stats;
                readsWarm = readCount;
            }
        };
        state.ResumeTiming();
        bool written = false;
        spawn(link, [&]() -> asio::awaitable<void> {
            for (std::size_t at = 0; at < bytes; at += chunk.size()) co_await stream->write(chunk);
            co_await stream->closeWrite();
        }, &failure, &written);
        if (!link.runUntil([&] {
                steady();
                return written && received == bytes;
            })) {
            state.SkipWithError(("transfer failed: " + link.stats.failure + " " + failure).c_str());
            break;
        }
        state.PauseTiming();
        packets += link.stats.datagrams[0] + link.stats.datagrams[1] - warm->datagrams[0] - warm->datagrams[1];
        sendAllocations += link.stats.sendAllocations - warm->sendAllocations;
        receiveAllocations += link.stats.receiveAllocations - warm->receiveAllocations;
        loopAllocations += link.stats.loopAllocations - warm->loopAllocations;
        reads += readCount - readsWarm;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    const double p = packets == 0 ? 1.0 : static_cast<double>(packets);
    state.counters["send_allocs_per_packet"] = static_cast<double>(sendAllocations) / p;
    state.counters["receive_allocs_per_packet"] = static_cast<double>(receiveAllocations) / p;
    state.counters["loop_allocs_per_read"] = static_cast<double>(loopAllocations) / static_cast<double>(std::max<std::uint64_t>(1, reads));
    state.counters["packets_per_read"] = static_cast<double>(packets) / static_cast<double>(std::max<std::uint64_t>(1, reads));
    state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_ConnectionBulkTransfer(benchmark::State& state) { transfer(state, 0.0); }
void BM_ConnectionBulkTransferLoss1Percent(benchmark::State& state) { transfer(state, 0.01); }

}  // namespace

BENCHMARK(BM_ConnectionBulkTransfer)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionBulkTransferLoss1Percent)->Arg(16)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
