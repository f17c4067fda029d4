// h3-serve (the Release server binary) under a flood of handshake-starting Initials on loopback:
// a raw client sends valid ClientHello Initials, each to a new Destination Connection ID, at a
// fixed rate, and never goes further. It prints
//   - the server's resident memory before, right after and (optionally) some time after the flood,
//     and its growth per thousand flood Initials;
//   - the share of flood Initials answered with a Retry;
//   - the time of a legitimate 10 MB fetch (h3-fetch) idle and during the flood, and their ratio.
// With --answer-retry the flooder echoes every Retry's token (a client that owns its address but
// never finishes the handshake): the connections it makes are half-open, and the memory they hold
// per connection is printed as bytes per half-open connection.
//
// Usage: handshake_flood_bench [--rate N (250/s)] [--seconds S (12)] [--size-mb M (10)]
//                              [--settle S (0: seconds to wait after the flood before a last RSS)]
//                              [--answer-retry] [--serve PATH] [--fetch PATH (other h3-serve / h3-fetch
//                              binaries, e.g. an older build to compare with)]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_pki.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"

namespace {

using namespace corvalis;
using namespace corvalis::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using tls::testing::EnginePKI;

/// VmRSS of a process in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid) {
    const auto kib = processStatusKiB(pid, "VmRSS");
    return kib ? static_cast<long>(*kib) : -1;
}

/// Seconds one h3-fetch of the file took; nothing when it failed.
std::string fetchBinary = H3_FETCH_PATH;

std::optional<double> timedFetch(const fs::path& work, std::uint16_t port, std::uintmax_t expectedBytes) {
    const fs::path out = work / "fetched.bin";
    fs::remove(out);
    const auto start = SteadyClock::now();
    PeerProcess fetch({fetchBinary, "--cacert", EnginePKI::shared().caCert,
                       "https://localhost:" + std::to_string(port) + "/file.bin", out.string()},
                      work / "fetch.log");
    const auto status = fetch.wait(120s);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::error_code ec;
    if (status != std::optional<int>(0) || fs::file_size(out, ec) != expectedBytes) {
        std::fprintf(stderr, "fetch failed: %s\n", fetch.output().c_str());
        return std::nullopt;
    }
    return seconds;
}

struct FloodResult {
    std::size_t initials = 0;
    std::size_t retries = 0;
    std::size_t tokenInitials = 0;  // Initials that echoed a Retry token
};

}  // namespace

int main(int argc, char** argv) {
    double rate = 250;
    double seconds = 12;
    int sizeMB = 10;
    int settle = 0;
    bool answerRetry = false;
    std::string serveBinary = H3_SERVE_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
        if (a == "--rate") rate = std::stod(next());
        else if (a == "--seconds") seconds = std::stod(next());
        else if (a == "--size-mb") sizeMB = std::stoi(next());
        else if (a == "--settle") settle = std::stoi(next());
        else if (a == "--answer-retry") answerRetry = true;
        else if (a == "--serve") serveBinary = next();
        else if (a == "--fetch") fetchBinary = next();
        else {
            std::fprintf(stderr, "usage: handshake_flood_bench [--rate N] [--seconds S] [--size-mb M] [--settle S] [--answer-retry] [--serve PATH] [--fetch PATH]\n");
            return 2;
        }
    }
    const fs::path work = fs::temp_directory_path() / ("handshake-flood-" + std::to_string(::getpid()));
    fs::create_directories(work / "root");
    const std::uintmax_t fileBytes = static_cast<std::uintmax_t>(sizeMB) * 1000 * 1000;
    {
        std::mt19937_64 random(7);
        std::ofstream file(work / "root" / "file.bin", std::ios::binary);
        std::vector<std::uint64_t> chunk(8192);
        for (std::uintmax_t written = 0; written < fileBytes; written += chunk.size() * 8) {
            for (auto& v : chunk) v = random();
            const auto n = std::min<std::uintmax_t>(chunk.size() * 8, fileBytes - written);
            file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        }
    }
    PeerProcess serve({serveBinary, "--cert", EnginePKI::shared().serverCert, "--key", EnginePKI::shared().serverKey,
                       "--root", (work / "root").string()},
                      work / "serve.log", {"LOG_LEVEL=error"});
    const std::uint16_t port = waitForListeningPort(serve, 30s);
    if (port == 0) {
        std::fprintf(stderr, "h3-serve did not start (exit status %d): %s\n", serve.exitStatus().value_or(-1),
                     serve.output().c_str());
        return 1;
    }

    // Idle: the fetch twice (the first warms the server), the better time counts.
    (void)timedFetch(work, port, fileBytes);
    const auto idle = timedFetch(work, port, fileBytes);
    std::this_thread::sleep_for(500ms);
    const long before = residentKiB(serve.pid());

    // The flood, on a thread of its own; the fetch starts once a sixth of it has passed.
    FloodResult flood;
    std::thread flooder([&] {
        RawQUICClient raw(port);
        const Bytes hello = raw.clientHello();
        const auto total = static_cast<std::size_t>(rate * seconds);
        const auto start = SteadyClock::now();
        for (std::size_t i = 0; i < total; ++i) {
            const auto due = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(i / rate));
            // Read what came back while waiting for the next send.
            while (true) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyClock::now());
                auto datagram = raw.receive(std::max(left, 0ms));
                if (!datagram) break;
                if (!quic::RetryIntegrityTag::isRetryPacket(*datagram)) continue;
                ++flood.retries;
                if (!answerRetry) continue;
                auto parsed = quic::RetryIntegrityTag::parseRetryPacket(*datagram);
                if (!parsed) continue;
                // Echo the token to the connection ID the Retry names (the tag is not checked: the
                // flooder does not keep the original DCID of every Initial).
                raw.useDestinationConnectionID(parsed->sourceCID);
                raw.send(raw.cryptoInitial(hello, parsed->retryToken));
                ++flood.tokenInitials;
            }
            raw.newDestinationConnectionID();
            raw.send(raw.cryptoInitial(hello));
            ++flood.initials;
        }
        for (auto datagram = raw.receive(500ms); datagram; datagram = raw.receive(500ms))
            if (quic::RetryIntegrityTag::isRetryPacket(*datagram)) ++flood.retries;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 6));
    const auto underFlood = timedFetch(work, port, fileBytes);
    flooder.join();
    const long after = residentKiB(serve.pid());
    long settled = -1;
    if (settle > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        settled = residentKiB(serve.pid());
    }

    std::printf("flood: %zu handshake-starting Initials at %.0f/s over %.1f s%s\n", flood.initials, rate, seconds,
                answerRetry ? ", every Retry answered with its token" : "");
    std::printf("server RSS: before %ld KiB, after %ld KiB, growth %+ld KiB (%.1f KiB per thousand Initials)\n", before,
                after, after - before, (after - before) * 1000.0 / static_cast<double>(std::max<std::size_t>(flood.initials, 1)));
    if (settled >= 0) std::printf("server RSS %d s after the flood: %ld KiB (%+ld KiB against before)\n", settle, settled, settled - before);
    std::printf("Initials answered with Retry: %zu of %zu (%.1f %%)\n", flood.retries, flood.initials,
                100.0 * static_cast<double>(flood.retries) / static_cast<double>(std::max<std::size_t>(flood.initials, 1)));
    if (answerRetry) {
        std::printf("token Initials sent: %zu; server bytes per half-open connection at most %.0f\n", flood.tokenInitials,
                    (after - before) * 1024.0 / static_cast<double>(std::max<std::size_t>(flood.tokenInitials, 1)));
    } else if (flood.retries == 0) {
        std::printf("every Initial made a half-open connection: %.0f server bytes each\n",
                    (after - before) * 1024.0 / static_cast<double>(std::max<std::size_t>(flood.initials, 1)));
    }
    if (idle && underFlood) {
        std::printf("10 MB fetch: idle %.3f s, during the flood %.3f s (%.2fx)\n", *idle, *underFlood, *underFlood / *idle);
    } else {
        std::printf("10 MB fetch: idle %s, during the flood %s\n", idle ? std::to_string(*idle).c_str() : "failed",
                    underFlood ? std::to_string(*underFlood).c_str() : "failed");
    }
    serve.terminate();
    (void)serve.wait(5s);
    fs::remove_all(work);
    return 0;
}
