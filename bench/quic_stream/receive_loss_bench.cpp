// One stream's receive buffer under loss, as a server sees it: 50,000
// packets of 1,200 bytes, each lost with a chance and its repair arriving a
// number of packets later, the stream read after every packet (the server
// reads its own streams as bytes arrive). In the rows whose repairs are lost
// again, each repair is itself lost with the same chance and sent again the
// same number of packets later, as often as it takes, so a gap is held for
// several repair delays. Beside the same bytes in order (rate 0). Reports the
// CPU per transfer, the bytes the buffer moved inside its memory per byte
// received (besides the one copy in and the one copy out every byte costs),
// and the allocations per transfer.
//
// Arguments: loss in tenths of a percent, repair delay in packets, and 1
// when repairs are lost again.
// Compare builds side by side with receive_loss_bench.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "corvalis/quic/stream/data_buffer.h"
#include "support/allocation_counter.h"

using namespace corvalis::quic;

namespace {

constexpr std::size_t kPackets = 50000;
constexpr std::size_t kPacket = 1200;
// A server connection's out-of-order budget (twice its 10 MB connection
// window) and a stream's buffer limit.
constexpr std::uint64_t kBudget = 20'000'000;
constexpr std::uint64_t kStreamLimit = 16 << 20;

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPacket + 256);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

std::span<const std::uint8_t> packetBytes(std::uint64_t offset) {
  return std::span<const std::uint8_t>(payload()).subspan(static_cast<std::size_t>(offset % 256), kPacket);
}

// The order packets arrive in: each lost with the chance, sent again after
// `delay` more packets (when `repairsLost`, each repair lost again with the
// same chance, and sent again after `delay` more). Also says how many
// packets and repairs were lost.
std::vector<std::uint32_t> arrivals(std::uint32_t lossPerMille, std::uint32_t delay, bool repairsLost,
                                    std::uint64_t& lost) {
  std::mt19937 rng(lossPerMille * 7919 + delay);
  std::vector<std::uint32_t> order;
  order.reserve(kPackets);
  std::deque<std::pair<std::size_t, std::uint32_t>> repairs;  // (due once this packet was sent, packet)
  lost = 0;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    if (rng() % 1000 < lossPerMille) {
      repairs.emplace_back(i + delay, i);
      ++lost;
    } else {
      order.push_back(i);
    }
    while (!repairs.empty() && repairs.front().first <= i) {
      const std::uint32_t packet = repairs.front().second;
      repairs.pop_front();
      if (repairsLost && rng() % 1000 < lossPerMille) {
        repairs.emplace_back(i + delay, packet);
        ++lost;
      } else {
        order.push_back(packet);
      }
    }
  }
  for (const auto& r : repairs) order.push_back(r.second);
  return order;
}

void BM_ReceiveUnderLoss(benchmark::State& state) {
  const auto lossPerMille = static_cast<std::uint32_t>(state.range(0));
  const auto delay = static_cast<std::uint32_t>(state.range(1));
  const bool repairsLost = state.range(2) != 0;
  std::uint64_t lost = 0;
  const std::vector<std::uint32_t> order = arrivals(lossPerMille, delay, repairsLost, lost);
  std::uint64_t moved = 0;
  std::uint64_t received = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    auto budget = std::make_shared<ReassemblyBudget>(kBudget);
    DataBuffer buffer(kStreamLimit, budget);
    std::uint64_t readTo = 0;
    std::uint64_t reads = 0;
    const std::uint64_t allocationsBefore = corvalis::test_support::allocationCount();
    for (const std::uint32_t packet : order) {
      const std::uint64_t offset = static_cast<std::uint64_t>(packet) * kPacket;
      buffer.insert(offset, packetBytes(offset), packet + 1 == kPackets);
      if (auto bytes = buffer.readAllContiguous()) {
        readTo += bytes->size();
        ++reads;
        benchmark::DoNotOptimize(bytes->data());
      }
    }
    const std::uint64_t allocationsAfter = corvalis::test_support::allocationCount();
    if (readTo != kPackets * kPacket || !buffer.isComplete()) {
      state.SkipWithError("the stream did not read back whole");
      return;
    }
    // Every read returns its bytes in an allocation of their own; the rest are the buffer's.
    allocations += allocationsAfter - allocationsBefore - reads;
    moved += budget->bytesMoved();
    received += kPackets * kPacket;
  }
  const double transfers = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(received));
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["moved_per_byte"] = received == 0 ? 0.0 : static_cast<double>(moved) / static_cast<double>(received);
  state.counters["moved_per_loss"] =
      lost == 0 || transfers == 0 ? 0.0 : static_cast<double>(moved) / transfers / static_cast<double>(lost);
  state.counters["allocs"] = transfers == 0 ? 0.0 : static_cast<double>(allocations) / transfers;
}

}  // namespace

BENCHMARK(BM_ReceiveUnderLoss)
    ->ArgNames({"loss", "delay", "lost_again"})
    ->Args({0, 0, 0})
    ->Args({10, 200, 0})
    ->Args({10, 2000, 0})
    ->Args({20, 200, 0})
    ->Args({20, 2000, 0})
    ->Args({100, 200, 0})
    ->Args({100, 2000, 0})
    ->Args({20, 200, 1})
    ->Args({20, 2000, 1})
    ->Args({100, 200, 1})
    ->Args({100, 2000, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
