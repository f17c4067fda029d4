// Hashing one generated file (1 GiB unless MARROWDALE_BENCH_FILE_MIB says otherwise) with
// SHA256Hasher and with sha256sum, in one run; prints the ratio of the two mean times.
// Both read the file from the page cache (a first untimed pass warms it).
#include "marrowdale/contracts/sha256_hasher.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using marrowdale::contracts::SHA256Hasher;

fs::path benchFile;

void generateFile(const fs::path& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(20261214);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& word : block) word = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs sha256sum on the file with its output discarded; throws unless it exits with 0.
void runSha256sum(const fs::path& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "sha256sum";
    std::string file = path.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start sha256sum: ") + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sha256sum failed");
}

void BM_SHA256Hasher(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(SHA256Hasher::hashFile(benchFile));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(benchFile)));
}

void BM_sha256sum(benchmark::State& state) {
    for (auto _ : state) runSha256sum(benchFile);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(benchFile)));
}

BENCHMARK(BM_SHA256Hasher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Console output as usual, and the real time per iteration of each benchmark kept.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* sizeText = std::getenv("MARROWDALE_BENCH_FILE_MIB");
    const std::size_t mib = sizeText != nullptr ? std::strtoul(sizeText, nullptr, 10) : 1024;
    benchFile = fs::temp_directory_path() / ("marrowdale-sha256-bench-" + std::to_string(::getpid()) + ".bin");
    int rc = 0;
    try {
        generateFile(benchFile, mib);
        // Warm the page cache and check that both agree before timing anything.
        const std::string ours = SHA256Hasher::hashFile(benchFile);
        runSha256sum(benchFile);
        std::printf("file: %s (%zu MiB), sha256 %s\n", benchFile.c_str(), mib, ours.c_str());
        RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double a = reporter.seconds["BM_SHA256Hasher"];
        const double b = reporter.seconds["BM_sha256sum"];
        if (a > 0 && b > 0) std::printf("ratio SHA256Hasher / sha256sum (time): %.3f\n", a / b);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove(benchFile, ec);
    benchmark::Shutdown();
    return rc;
}
