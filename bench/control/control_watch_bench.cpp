// The control watcher on loopback, with the programs' pauses (0.7 s idle, 3 s after an
// error), against the test control server and a preflight served over HTTP:
//   1. the delay from posting a sync_required event to the start of its sync, over
//      `events` events (default 20) posted at random moments of the polling cycle;
//      p50, p95 and the largest;
//   2. the CPU time of an idle `marrowdale-client-sync watch` (this build's program) over
//      `seconds` seconds (default 60), scaled to one hour: the whole run, and the steady
//      state after the first seconds (from the process's CPU-time clock, to the nanosecond;
//      its user and system split per cycle in clock ticks).
// Usage: control_watch_bench [events] [seconds] [program] [preflight server]
//   program: the `marrowdale-client-sync` to measure in 2. (this build's by default), e.g.
//   another build's copy for a before/after comparison in one run.
//   preflight server: "tls-keep-alive" (the default: HTTPS with kept connections, as the
//   server's nginx answers), "keep-alive" (plain HTTP, kept connections) or "close" (plain
//   HTTP, one connection per request).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control_server.h"
#include "engine_test_pki.h"
#include "keep_alive_server.h"
#include "marrowdale/client/control/client_control_watcher.h"
#include "sync_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using marrowdale::tools::ControlServer;

nlohmann::json okAnswer() { return {{"ok", true}, {"server_time", "2026-05-01T09:30:00Z"}}; }

/// The control server's side: events posted by the bench, handed out after the fetch's
/// after_event_id; everything else acknowledged.
struct Events {
    std::mutex mutex;
    std::condition_variable acked;
    std::vector<nlohmann::json> posted;
    std::vector<Clock::time_point> postedAt;
    std::string lastAcked;
    std::atomic<int> fetches{0};

    ControlServer::Answer answer(const nlohmann::json& request) {
        nlohmann::json answer = okAnswer();
        const std::string action = request.value("action", "");
        std::lock_guard lock(mutex);
        if (action == "fetch_events") {
            ++fetches;
            std::size_t first = 0;
            for (std::size_t i = 0; i < posted.size(); ++i) {
                if (request.value("after_event_id", "") == posted[i]["event_id"]) first = i + 1;
            }
            nlohmann::json events = nlohmann::json::array();
            for (std::size_t i = first; i < posted.size(); ++i) events.push_back(posted[i]);
            answer["batch"] = {{"events", events}, {"transport", "webtransport"}, {"fallback", "https"}};
        } else if (action == "ack_event") {
            lastAcked = request.value("event_id", "");
            acked.notify_all();
        } else {
            answer["ack"] = {{"ok", true}, {"client_id", request.value("client_id", "")}};
        }
        return ControlServer::json(answer);
    }
};

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

/// CPU time of a running process so far: all of its threads' (those that ended included), to
/// the nanosecond, from its CPU-time clock; and its user and system split, in clock ticks
/// (10 ms: over a minute of an idle watcher, a tick is a few per cent of the total), from
/// /proc/<pid>/stat.
struct ProcessTimes {
    bool valid = false;
    double cpu = 0;
    double user = 0;
    double system = 0;
    Clock::time_point at;
};

ProcessTimes processTimes(pid_t pid) {
    ProcessTimes times;
    clockid_t cpuClock{};
    timespec cpu{};
    if (::clock_getcpuclockid(pid, &cpuClock) != 0 || ::clock_gettime(cpuClock, &cpu) != 0) return times;
    times.at = Clock::now();
    times.cpu = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return times;
    char buffer[1024] = {};
    const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
    const std::string text(buffer, length);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return times;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        return times;
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    times.valid = true;
    times.user = static_cast<double>(utime) / tick;
    times.system = static_cast<double>(stime) / tick;
    return times;
}

/// The preflight's HTTP server, of the kind the bench is asked for.
class PreflightServer {
public:
    PreflightServer(const std::string& kind, const std::string& body, const std::filesystem::path& pkiFolder) {
        using marrowdale::testing::KeepAliveServer;
        using marrowdale::testing::ScriptedHTTPServer;
        if (kind == "close") {
            closing_ = std::make_unique<ScriptedHTTPServer>(
                [body](const ScriptedHTTPServer::Request&) { return ScriptedHTTPServer::Response{200, body}; });
            return;
        }
        if (kind != "keep-alive" && kind != "tls-keep-alive") {
            throw std::invalid_argument("unknown preflight server: " + kind);
        }
        std::filesystem::path tls;
        if (kind == "tls-keep-alive") {
            ::setenv("MARROWDALE_SOURCE_DIR", MARROWDALE_SOURCE_TREE, 0);  // where the PKI script is
            marrowdale::testing::runProcess(
                {"/bin/bash", marrowdale::testing::releaseServerScript().string(), "pki", pkiFolder.string()});
            tls = pkiFolder;
            caFile_ = (pkiFolder / "ca.pem").string();
        }
        keeping_ = std::make_unique<KeepAliveServer>(
            [body](const KeepAliveServer::Request&, KeepAliveServer::Connection& connection) {
                return connection.respond(200, body);
            },
            tls);
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return closing_ ? closing_->url(path) : keeping_->url(path);
    }
    /// "<connections> connections for <requests> requests" of a keeping server, or empty.
    [[nodiscard]] std::string connectionUse() const {
        return keeping_ ? std::to_string(keeping_->connections()) + " connections for " +
                              std::to_string(keeping_->requests()) + " requests"
                        : std::string();
    }
    /// The CA file a client must trust (SSL_CERT_FILE), or empty.
    [[nodiscard]] const std::string& caFile() const { return caFile_; }

private:
    std::unique_ptr<marrowdale::testing::ScriptedHTTPServer> closing_;
    std::unique_ptr<marrowdale::testing::KeepAliveServer> keeping_;
    std::string caFile_;
};

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::stoi(argv[1])) : 20;
    const int seconds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 60;
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    Events events;
    ControlServer control("bench-token", pki.serverCert, pki.serverKey,
                          [&events](const nlohmann::json& request) { return events.answer(request); });
    const nlohmann::json preflight = control.preflight();
    const std::string preflightKind = argc > 4 ? argv[4] : "tls-keep-alive";
    marrowdale::testing::TempDir home;
    const PreflightServer http(preflightKind, preflight.dump(), home.path() / "pki");
    if (!http.caFile().empty()) {
        ::setenv("SSL_CERT_FILE", http.caFile().c_str(), 1);
    }

    // 1. Event to sync.
    marrowdale::client::ClientSyncConfiguration configuration;
    configuration.serverURL = http.url("/");
    configuration.databaseURL = home.path() / "client.duckdb";
    configuration.clientID = "bench-client-0001";
    configuration.clientAPIToken = "bench-token";
    std::vector<double> delays;
    std::mutex delayMutex;
    marrowdale::client::ClientControlWatcher watcher(
        configuration, 25, 700'000'000ULL, 3'000'000'000ULL, nullptr,
        [&](const marrowdale::client::ClientSyncConfiguration&) {
            const auto now = Clock::now();
            {
                std::lock_guard lock(events.mutex);
                const auto posted = events.postedAt.back();
                std::lock_guard delayLock(delayMutex);
                delays.push_back(std::chrono::duration<double, std::milli>(now - posted).count());
            }
            marrowdale::client::ClientSyncResult result;
            result.message = "bench sync";
            return result;
        });
    std::stop_source stop;
    std::thread running([&] {
        try {
            (void)watcher.run(std::nullopt, nullptr, stop.get_token());
        } catch (const std::exception&) {
        }
    });
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase(0, 1'000);
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        const std::string id = "event-" + std::to_string(i + 1);
        std::unique_lock lock(events.mutex);
        events.posted.push_back({{"event_id", id},
                                 {"event_type", "sync_required"},
                                 {"created_at", "2026-05-01T09:30:00Z"},
                                 {"priority", "normal"},
                                 {"title", "bench"},
                                 {"message", "m"},
                                 {"payload", nlohmann::json::object()}});
        events.postedAt.push_back(Clock::now());
        if (!events.acked.wait_for(lock, std::chrono::seconds(60), [&] { return events.lastAcked == id; })) {
            std::fprintf(stderr, "event %s was not acknowledged within 60 s\n", id.c_str());
            break;
        }
    }
    stop.request_stop();
    running.join();
    if (!delays.empty()) {
        std::printf("event to sync start (%zu sync_required events, idle pause 0.7 s): p50 %.0f ms  p95 %.0f ms  "
                    "max %.0f ms\n",
                    delays.size(), percentile(delays, 0.5), percentile(delays, 0.95),
                    *std::max_element(delays.begin(), delays.end()));
    }

    // 2. An idle watcher: the program, its CPU time from wait4.
    // It starts with no event id of its own, so the events of part 1 would each start a sync
    // in what is meant to be idle time: the server has nothing pending for it.
    {
        std::lock_guard lock(events.mutex);
        events.posted.clear();
        events.postedAt.clear();
    }
    const std::string program = argc > 3 ? argv[3] : MARROWDALE_SYNC_PROGRAM;
    std::vector<std::string> args = {program,        "watch",       "--server-url",      http.url("/"),
                                     "--client-id",  "bench-client-0001", "--client-api-token", "bench-token",
                                     "--marrowdale-home", (home.path() / "watch").string(),
                                     "--minecraft-dir", (home.path() / "game").string()};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home.path().string(), "LOG_LEVEL=critical", "PATH=/usr/bin:/bin"};
    if (!http.caFile().empty()) {
        env.push_back("SSL_CERT_FILE=" + http.caFile());
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int fetchesBefore = events.fetches.load();
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The first cycles pay for the start (libraries, the database made): the steady figure
    // is taken from /proc between the end of the warm-up and the end of the run.
    const int warmUp = std::min(5, seconds / 4);
    std::this_thread::sleep_for(std::chrono::seconds(warmUp));
    const ProcessTimes atWarm = processTimes(pid);
    const int fetchesAtWarm = events.fetches.load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds - warmUp));
    const ProcessTimes atEnd = processTimes(pid);
    const int fetchesAtEnd = events.fetches.load();
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const int cycles = events.fetches.load() - fetchesBefore;
    const double cpu = cpuSeconds(usage);
    std::printf("idle watcher (marrowdale-client-sync watch, preflight server %s, %d s, %d cycles, start included): "
                "CPU %.2f s = %.0f s per hour (%.1f ms per cycle); exit status %d\n",
                preflightKind.c_str(), seconds, cycles, cpu, cpu * 3600.0 / seconds, cycles > 0 ? 1000.0 * cpu / cycles : 0.0,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    const int steadyCycles = fetchesAtEnd - fetchesAtWarm;
    const double steadySeconds = std::chrono::duration<double>(atEnd.at - atWarm.at).count();
    const double steadyCPU = atEnd.cpu - atWarm.cpu;
    const double user = atEnd.user - atWarm.user;
    const double system = atEnd.system - atWarm.system;
    if (atWarm.valid && atEnd.valid && steadySeconds > 0) {
        std::printf("idle watcher after its first %d s (%.0f s, %d cycles): CPU %.3f s = %.1f s per hour (%.2f ms per "
                    "cycle; in 10 ms ticks user %.1f, system %.1f)\n",
                    warmUp, steadySeconds, steadyCycles, steadyCPU, steadyCPU * 3600.0 / steadySeconds,
                    steadyCycles > 0 ? 1000.0 * steadyCPU / steadyCycles : 0.0,
                    steadyCycles > 0 ? 1000.0 * user / steadyCycles : 0.0,
                    steadyCycles > 0 ? 1000.0 * system / steadyCycles : 0.0);
    }
    if (const std::string use = http.connectionUse(); !use.empty()) {
        std::printf("preflight server (%s), both parts: %s\n", preflightKind.c_str(), use.c_str());
    }
    return 0;
}
