// Reassembly of 16 MiB delivered in 1-byte, reversed and reordered fragments,
// and the simulated throughput of the stream and recovery stacks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "corvalis/quic/stream/data_buffer.h"
#include "corvalis/quic/stream/support/lossy_link_simulation.h"
#include "support/allocation_counter.h"

using namespace corvalis::quic;

namespace {

constexpr std::uint64_t kStreamBytes = 16ull << 20;

const std::vector<std::uint8_t>& source() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kStreamBytes);
    std::mt19937 rng(1);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  }();
  return data;
}

struct Fragment {
  std::uint64_t offset;
  std::uint32_t length;
};

void reassemble(benchmark::State& state, const std::vector<Fragment>& fragments) {
  const auto& data = source();
  for (auto _ : state) {
    DataBuffer buffer(kStreamBytes);
    for (const Fragment& f : fragments) {
      buffer.insert(f.offset, std::span<const std::uint8_t>(data.data() + f.offset, f.length),
                    f.offset + f.length == kStreamBytes);
    }
    auto out = buffer.readAllContiguous();
    if (!out || out->size() != kStreamBytes || !std::equal(out->begin(), out->end(), data.begin())) {
      state.SkipWithError("reassembled bytes differ");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  state.counters["fragments"] = static_cast<double>(fragments.size());
}

void BM_ReassembleOneByteInOrder(benchmark::State& state) {
  std::vector<Fragment> f(kStreamBytes);
  for (std::uint64_t i = 0; i < kStreamBytes; ++i) f[i] = {i, 1};
  reassemble(state, f);
}

void BM_ReassembleOneByteReversed(benchmark::State& state) {
  std::vector<Fragment> f(kStreamBytes);
  for (std::uint64_t i = 0; i < kStreamBytes; ++i) f[i] = {kStreamBytes - 1 - i, 1};
  reassemble(state, f);
}

// Fragments of 1 to 1500 bytes in random order within each run of 512 of them: reordering as
// heavy as a network gives. (A shuffle of the whole 16 MiB would leave far more separate ranges
// than the buffer keeps for one stream, and be refused.)
void BM_ReassembleRandomFragments(benchmark::State& state) {
  constexpr std::size_t kReorderWindow = 512;
  std::mt19937 rng(7);
  std::vector<Fragment> f;
  for (std::uint64_t o = 0; o < kStreamBytes;) {
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(1 + rng() % 1500, kStreamBytes - o));
    f.push_back({o, len});
    o += len;
  }
  for (std::size_t begin = 0; begin < f.size(); begin += kReorderWindow) {
    const std::size_t end = std::min(f.size(), begin + kReorderWindow);
    std::shuffle(f.begin() + static_cast<std::ptrdiff_t>(begin), f.begin() + static_cast<std::ptrdiff_t>(end), rng);
  }
  reassemble(state, f);
}

// Application bytes delivered (both ways, byte-exact) per CPU second by two
// stream managers with their recovery stacks over the simulated path.
void BM_SimulatedTransfer(benchmark::State& state) {
  sim::SimulationConfig config;
  config.lossRate = static_cast<double>(state.range(0)) / 100.0;
  config.bytesPerStreamEachWay = 256 * 1024;
  config.connectionWindow = 1 << 20;
  config.streamWindow = 256 * 1024;
  std::uint64_t seed = 1;
  std::uint64_t delivered = 0;
  std::uint64_t packets = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    config.seed = seed++;
    const std::uint64_t before = corvalis::test_support::allocationCount();
    const sim::SimulationResult r = sim::runLossyLinkSimulation(config);
    allocations += corvalis::test_support::allocationCount() - before;
    packets += r.packetsSent;
    if (!r.completed || !r.byteExact) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    delivered += r.bytesDelivered;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["allocs_per_packet"] =
      packets == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(packets);
}

}  // namespace

BENCHMARK(BM_ReassembleOneByteInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReassembleOneByteReversed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReassembleRandomFragments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimulatedTransfer)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
