#pragma once
// A bounded parallel loop for file work (hashing, downloads) of the client core.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace marrowdale::client {

/// The processors this process may run on (its CPU affinity where the system has one),
/// at least 1.
inline std::size_t usableProcessors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT(&set)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

/// Runs `work(i)` for i in [0, count) on up to `workers` threads (the calling thread is
/// one of them); stops handing out new items once `stop` is set. Blocks until every
/// started item is done. `work` must not throw.
template <typename Work>
void forEachParallel(std::size_t count, std::size_t workers, const std::atomic<bool>& stop, Work&& work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (;;) {
            if (stop.load()) {
                return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            work(i);
        }
    };
    const std::size_t n = std::min(workers, count);
    if (n <= 1) {
        loop();
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    for (std::size_t t = 1; t < n; ++t) {
        try {
            threads.emplace_back(loop);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running (and this one) do the rest
        }
    }
    loop();
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace marrowdale::client
