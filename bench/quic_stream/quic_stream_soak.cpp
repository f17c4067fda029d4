// Soak run of the lossy-link simulation: many seeds of a long transfer each,
// every one byte-exact. Not part of CI.
//
//   quic_stream_soak [seeds=500] [megabytes=20] [threads=3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "corvalis/quic/stream/support/lossy_link_simulation.h"

using namespace corvalis::quic::sim;

// Worker threads draw seeds from one shared counter, run a simulation for each and add to shared
// atomic totals, which are read once every worker has been joined. The exit status is 1 when any
// seed failed, so a calling script can tell.
int main(int argc, char** argv) {
  const std::uint64_t seeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 3;
  const double lossRates[] = {0.0, 0.01, 0.05, 0.20};

  std::atomic<std::uint64_t> next{1};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex printMutex;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (true) {
        // The atomic increment hands each seed to one thread only. Seeds run from 1 to `seeds`
        // inclusive, and a thread stops on drawing the first number past the end.
        const std::uint64_t seed = next++;
        if (seed > seeds) return;
        SimulationConfig config;
        config.seed = seed;
        // Four consecutive seeds cover all four rates: seed 1 runs at 0.01, seed 3 at 0.20 and
        // seed 4 at 0.0.
        config.lossRate = lossRates[seed % 4];
        // The megabytes are a total for the whole simulation, split over both directions of every
        // stream.
        config.bytesPerStreamEachWay = megabytes * 1024 * 1024 / (2 * config.streamCount);
        config.connectionWindow = 1 << 20;
        config.streamWindow = 256 * 1024;
        config.timeLimit = std::chrono::hours(2);
        const SimulationResult r = runLossyLinkSimulation(config);
        bytes += r.bytesDelivered;
        if (!r.completed || !r.byteExact) {
          ++failures;
          std::lock_guard lock(printMutex);
          std::printf("seed %llu loss %.2f FAILED: %s\n", static_cast<unsigned long long>(seed), config.lossRate,
                      r.failure.c_str());
        }
      }
    });
  }
  // The workers hold references to main's locals, so they must end before those are read or
  // destroyed.
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu seeds x %llu MB: %llu failed, %.1f GB delivered byte-exact in %.1f s wall on %u threads\n",
              static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(megabytes),
              static_cast<unsigned long long>(failures.load()), static_cast<double>(bytes.load()) / 1e9, seconds,
              threads);
  return failures.load() == 0 ? 0 : 1;
}
