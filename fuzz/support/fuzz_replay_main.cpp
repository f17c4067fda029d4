// A stand-in for libFuzzer's main, linked with a fuzz target's LLVMFuzzerTestOneInput in the
// sanitized test build: every seed file once, then a bounded number of seeded mutations of the
// seeds. No coverage feedback; the point is that the regular compiler and sanitizer build runs
// every target over its corpus and the usual hostile shapes (cuts, flipped bits, forged lengths,
// spliced inputs) without a second, clang-built copy of the libraries.
//
// usage: <target> [--runs=N] [--seconds=S] [--seed=N] [--max-len=N] [--artifact-dir=DIR]
//                 <file or folder>...
// With files only and no --runs, the files are run as they are (to replay a saved crash).
// When an input fails (sanitizer report, abort, uncaught exception, crash signal) the input is
// written to DIR/crash-input before the process dies.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define MARROWDALE_FUZZ_REPLAY_DEATH_CALLBACK 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Input = std::vector<std::uint8_t>;

// The input being run, kept where the failure handlers can reach it without allocating.
const std::uint8_t* g_current = nullptr;
std::size_t g_currentSize = 0;
char g_artifactPath[4096] = {};

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void say(const char* text) { writeAll(STDERR_FILENO, text, std::strlen(text)); }

// Async-signal-safe: open, write and close only.
void saveCurrentInput() {
    static volatile std::sig_atomic_t saved = 0;
    if (saved || g_current == nullptr) return;  // failed outside an input
    saved = 1;
    if (g_artifactPath[0] == '\0') {
        say("fuzz-replay: failing input not saved (no --artifact-dir)\n");
        return;
    }
    const int fd = ::open(g_artifactPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    writeAll(fd, g_current, g_currentSize);
    ::close(fd);
    say("fuzz-replay: failing input written to ");
    say(g_artifactPath);
    say("\n");
}

void onFatalSignal(int signal) {
    saveCurrentInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void onTerminate() {
    say("fuzz-replay: uncaught exception\n");
    saveCurrentInput();
    std::abort();
}

void installFailureHandlers() {
#ifdef MARROWDALE_FUZZ_REPLAY_DEATH_CALLBACK
    __sanitizer_set_death_callback(saveCurrentInput);
#endif
    std::set_terminate(onTerminate);
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, onFatalSignal);
}

// splitmix64: a small generator whose sequence is the same on every platform and library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// A value in [0, bound); 0 when bound is 0.
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }

private:
    std::uint64_t state_;
};

// Values that sit on the edges of length and type fields.
constexpr std::uint64_t kInteresting[] = {0,          1,          2,          0x3f,       0x40,
                                          0x7f,       0x80,       0xff,       0x100,      0x3fff,
                                          0x4000,     0x7fff,     0x8000,     0xffff,     0x10000,
                                          0x3fffffff, 0x40000000, 0x7fffffff, 0x80000000, 0xffffffff};

void putInteger(Input& data, std::size_t at, std::uint64_t value, std::size_t width, bool bigEndian) {
    for (std::size_t i = 0; i < width && at + i < data.size(); ++i) {
        const std::size_t shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
        data[at + i] = static_cast<std::uint8_t>(value >> shift);
    }
}

void mutateOnce(Input& data, const std::vector<Input>& seeds, std::size_t maxLen, Random& random) {
    switch (random.below(11)) {
    case 0:  // flip one bit
        if (!data.empty()) data[random.below(data.size())] ^= static_cast<std::uint8_t>(1u << random.below(8));
        break;
    case 1:  // one random byte
        if (!data.empty()) data[random.below(data.size())] = random.byte();
        break;
    case 2: {  // an edge value as a 1, 2, 4 or 8 byte integer, either byte order
        if (data.empty()) break;
        const std::size_t width = std::size_t{1} << random.below(4);
        putInteger(data, random.below(data.size()), kInteresting[random.below(std::size(kInteresting))], width,
                   random.below(2) == 0);
        break;
    }
    case 3: {  // nudge a byte up or down (lengths off by a few)
        if (data.empty()) break;
        const auto delta = static_cast<std::uint8_t>(1 + random.below(8));
        std::uint8_t& b = data[random.below(data.size())];
        b = static_cast<std::uint8_t>(random.below(2) == 0 ? b + delta : b - delta);
        break;
    }
    case 4: {  // insert a few random bytes
        const std::size_t count = 1 + random.below(8);
        const std::size_t at = random.below(data.size() + 1);
        Input bytes(count);
        for (auto& b : bytes) b = random.byte();
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
    }
    case 5: {  // insert a run of one byte value
        const std::size_t count = 1 + random.below(64);
        const std::size_t at = random.below(data.size() + 1);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), count, random.below(2) == 0 ? 0xff : 0x00);
        break;
    }
    case 6: {  // erase a range
        if (data.empty()) break;
        const std::size_t at = random.below(data.size());
        const std::size_t count = 1 + random.below(std::min<std::size_t>(data.size() - at, 16));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
    }
    case 7:  // cut short
        data.resize(random.below(data.size() + 1));
        break;
    case 8: {  // copy a chunk of the input over another place in it
        if (data.size() < 2) break;
        const std::size_t from = random.below(data.size());
        const std::size_t to = random.below(data.size());
        const std::size_t count = 1 + random.below(std::min(data.size() - from, data.size() - to));
        std::memmove(data.data() + to, data.data() + from, count);
        break;
    }
    case 9: {  // duplicate a chunk in place (repeated records, doubled fields)
        if (data.empty()) break;
        const std::size_t from = random.below(data.size());
        const std::size_t count = 1 + random.below(std::min<std::size_t>(data.size() - from, 32));
        const Input chunk(data.begin() + static_cast<std::ptrdiff_t>(from),
                          data.begin() + static_cast<std::ptrdiff_t>(from + count));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(from), chunk.begin(), chunk.end());
        break;
    }
    default: {  // splice: a prefix of this input, then a suffix of another seed
        if (seeds.empty()) break;
        const Input& other = seeds[random.below(seeds.size())];
        const std::size_t keep = random.below(data.size() + 1);
        const std::size_t from = random.below(other.size() + 1);
        data.resize(keep);
        data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
    }
    }
    if (data.size() > maxLen) data.resize(maxLen);
}

void runOne(const Input& input) {
    // An exact-size heap copy, so a read one past the end is a sanitizer report.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    g_current = copy.get();
    g_currentSize = input.size();
    (void)LLVMFuzzerTestOneInput(copy.get(), input.size());
    g_current = nullptr;
    g_currentSize = 0;
}

Input readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool parseNumber(std::string_view arg, std::string_view name, std::uint64_t& out) {
    if (arg.substr(0, name.size()) != name) return false;
    const std::string value(arg.substr(name.size()));
    char* end = nullptr;
    out = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') {
        std::fprintf(stderr, "fuzz-replay: bad number in %s\n", std::string(arg).c_str());
        std::exit(2);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 0;
    std::uint64_t seconds = 10;
    std::uint64_t seed = 1;
    std::uint64_t maxLen = 0;
    bool runsGiven = false;
    std::string artifactDir;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (parseNumber(arg, "--runs=", runs)) {
            runsGiven = true;
        } else if (parseNumber(arg, "--seconds=", seconds) || parseNumber(arg, "--seed=", seed) ||
                   parseNumber(arg, "--max-len=", maxLen)) {
        } else if (arg.substr(0, 15) == "--artifact-dir=") {
            artifactDir = std::string(arg.substr(15));
        } else if (arg.substr(0, 2) == "--") {
            std::fprintf(stderr, "fuzz-replay: unknown option %s\n", argv[i]);
            return 2;
        } else {
            paths.emplace_back(arg);
        }
    }
    if (paths.empty()) {
        std::fprintf(stderr,
                     "usage: %s [--runs=N] [--seconds=S] [--seed=N] [--max-len=N] [--artifact-dir=DIR] "
                     "<file or folder>...\n",
                     argv[0]);
        return 2;
    }

    // Seeds in a fixed order, so that a seed number names the same run everywhere.
    std::vector<std::filesystem::path> files;
    bool anyFolder = false;
    for (const auto& path : paths) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            anyFolder = true;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else if (std::filesystem::is_regular_file(path, error)) {
            files.push_back(path);
        } else {
            std::fprintf(stderr, "fuzz-replay: no such file or folder: %s\n", path.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (!runsGiven) runs = anyFolder ? 4000 : 0;

    if (!artifactDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(artifactDir, error);
        const std::string path = artifactDir + "/crash-input";
        if (path.size() < sizeof g_artifactPath) std::memcpy(g_artifactPath, path.c_str(), path.size() + 1);
    }
    installFailureHandlers();
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<Input> seeds;
    std::size_t largest = 0;
    for (const auto& file : files) {
        seeds.push_back(readFile(file));
        largest = std::max(largest, seeds.back().size());
    }
    if (maxLen == 0) maxLen = std::max<std::size_t>(4096, largest);

    const auto start = std::chrono::steady_clock::now();
    runOne(Input{});
    for (const auto& input : seeds) runOne(input);

    Random random(seed);
    Input current;
    std::uint64_t done = 0;
    const auto deadline = start + std::chrono::seconds(seconds);
    for (; done < runs; ++done) {
        if ((done & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
        // Mostly fresh from a seed; sometimes keep stacking changes on the last mutant.
        if (current.empty() || random.below(4) != 0) {
            current = seeds.empty() ? Input{} : seeds[random.below(seeds.size())];
        }
        const std::size_t steps = 1 + random.below(4);
        for (std::size_t s = 0; s < steps; ++s) mutateOnce(current, seeds, maxLen, random);
        runOne(current);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("fuzz-replay: %zu seed inputs and %llu of %llu mutations (seed %llu) in %.1f s%s\n", seeds.size(),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(seed), elapsed, done < runs ? ", stopped at the time limit" : "");
    return 0;
}
