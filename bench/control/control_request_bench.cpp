// Times one control request on loopback, end to end, over `count` requests in a row
// (default 200), and the CPU time of the process per request. Prints p50, p95 and mean.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "control_server.h"
#include "engine_test_pki.h"
#include "marrowdale/client/control/client_control_channel.h"

namespace {

// Adds the user and system time of all threads of the process since it started, so one reading
// means little alone: main subtracts two.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // At least 1, so the sample vector is never empty and the divisions by count hold.
    const int count = argc > 1 ? std::max(1, std::stoi(argv[1])) : 200;
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    // Each request gets the same fixed answer with an empty batch, so the figures hold no work on
    // events.
    marrowdale::tools::ControlServer server("token", pki.serverCert, pki.serverKey, [](const nlohmann::json&) {
        return marrowdale::tools::ControlServer::json(
            {{"ok", true},
             {"server_time", "2026-05-01T09:30:00Z"},
             {"batch", {{"events", nlohmann::json::array()}, {"transport", "webtransport"}, {"fallback", "https"}}}});
    });
    marrowdale::contracts::WebTransportPreflightPayload preflight;
    preflight.ready = true;
    preflight.sessionURL = server.sessionURL();
    preflight.serverPublicKeyX963Base64 = server.publicKeyBase64();
    auto services = marrowdale::client::defaultControlServices();

    std::vector<double> milliseconds;
    // Read after the server and the services are built, which keeps their setup out of the CPU
    // figure.
    const double cpuBefore = cpuSeconds();
    for (int i = 0; i < count; ++i) {
        // Started before channel() is called, so a sample covers getting the channel as well as
        // the fetch.
        const auto start = std::chrono::steady_clock::now();
        (void)services->channel(preflight, "bench-client-0001", "token")->fetchEvents(std::nullopt, 50);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpu = cpuSeconds() - cpuBefore;
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    // Truncates q * size to an index: with 200 samples p50 is sorted[100] and p95 sorted[190]. The
    // cap keeps a q of 1 inside the vector.
    const auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))]; };
    double sum = 0;
    for (double v : sorted) sum += v;
    std::printf("control request (fetch_events, loopback, %d in a row): p50 %.1f ms  p95 %.1f ms  mean %.1f ms\n",
                count, at(0.5), at(0.95), sum / count);
    // The 150 is a constant, not a measurement: a p50 of 162.0 ms prints as 12.0. It must follow
    // the pause if that changes.
    std::printf("  of which the designed pause before the endpoint stops: 150 ms each; the work apart from it: "
                "p50 %.1f ms  p95 %.1f ms\n",
                at(0.5) - 150.0, at(0.95) - 150.0);
    std::printf("  CPU (client and server in this process): %.1f ms per request\n", 1000.0 * cpu / count);
    return 0;
}
