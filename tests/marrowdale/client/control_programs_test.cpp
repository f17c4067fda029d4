// The control channel end to end with the built programs: `marrowdale-client-sync sync`
// with a client API token and `marrowdale-client-sync watch`, against nginx (release,
// manifest, files and the WebTransport preflight over HTTPS) and the test control server
// (WebTransport on our own HTTP/3 server), both on 127.0.0.1. Each scenario checks the
// program's exact output, the DuckDB rows it wrote and what the servers recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "control_test_site.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "../../support/process_groups.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::ControlServer;

constexpr const char* kRelease = ControlTestSite::kRelease;
constexpr auto kSyncLimit = std::chrono::milliseconds(240'000);

fs::path program() { return binaryDir() / "bin/marrowdale-client-sync-loopback"; }

// A stand-in for the managed Java runtime in the data home under `home`: it answers
// `-version` as the runtime would and otherwise runs `installer`, the loader installer's
// part (its arguments: -jar JAR --install-client DIR).
void writeStandInJava(const fs::path& home, const std::string& installer) {
    const fs::path java = home / ".local/share/Marrowdale/java/temurin-25.0.3+9/bin/java";
    fs::create_directories(java.parent_path());
    writeFile(java, "#!/bin/sh\n"
                    "if [ \"$1\" = -version ]; then\n"
                    "  echo 'openjdk version \"25.0.3\" 2026-04-21 LTS' >&2\n"
                    "  exit 0\n"
                    "fi\n" + installer);
    fs::permissions(java, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

std::string summary(int entries, int downloaded, const std::string& status) {
    return "Marrowdale Tern Sync\nRelease: " + std::string(kRelease) + "\nManifest: " + std::to_string(entries) +
           " file(s)\nVerified: " + std::to_string(entries) + "\nDownloaded: " + std::to_string(downloaded) +
           "\nQuarantined: 0\nStatus: " + status + "\n";
}

/// An answer padded with spaces inside its last object to exactly `size` bytes.
ControlServer::Answer paddedAnswer(nlohmann::json document, std::size_t size) {
    std::string body = document.dump();
    body.insert(body.size() - 1, size - body.size(), ' ');
    return ControlServer::Answer{ControlServer::Answer::Kind::bytes, body};
}

std::string base64(const std::string& bytes) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

nlohmann::json emptyBatch() {
    nlohmann::json answer = okControlAnswer();
    answer["batch"] = {{"events", nlohmann::json::array()}, {"transport", "webtransport"}, {"fallback", "https"}};
    return answer;
}

class ControlProgramsTest : public ::testing::Test {
protected:
    /// One nginx for all the scenarios, one after another (each with its own control server,
    /// preflight and part of the access log); started by the first.
    static NginxReleaseServer& sharedNginx() {
        if (!nginx_) nginx_ = ControlTestSite::startSharedNginx();
        return *nginx_;
    }
    static void TearDownTestSuite() { nginx_.reset(); }

    fs::path data() const { return home.path() / ".local/share/Marrowdale"; }
    fs::path game() const { return home.path() / ".minecraft"; }

    std::vector<std::string> environment() const { return environmentWith(home.path()); }
    std::vector<std::string> environmentWith(const fs::path& homeFolder) const {
        // The network stack's own log (info and up on stderr by default) is left out, so
        // stderr holds only what the program itself writes.
        return {"HOME=" + homeFolder.string(), "SSL_CERT_FILE=" + site.caFile().string(), "XDG_DATA_HOME",
                "MARROWDALE_CLIENT_API_TOKEN", "TMPDIR=" + homeFolder.string(), "LOG_LEVEL=critical"};
    }
    std::vector<std::string> arguments(const std::string& command, const std::string& token) const {
        return {program().string(), command,         "--server-url", site.serverURL(), "--client-api-token",
                token,              "--client-id",   "client-0001",  "--allow-while-running"};
    }
    std::unique_ptr<RunningProgram> watch(const std::string& token = ControlTestSite::kToken) const {
        return std::make_unique<RunningProgram>(arguments("watch", token), environment());
    }
    std::string header() const {
        return "Marrowdale Tern Control Watcher\nServer: " + site.serverURL() + "\n";
    }
    bool recorded(const std::string& action) const {
        const auto all = site.actions();
        return std::find(all.begin(), all.end(), action) != all.end();
    }
    std::string query(const std::string& sql) const {
        return contracts::DuckDBDatabase(data() / "client.duckdb", true).queryCSV(sql, false);
    }
    std::string state(const std::string& key) const {
        return query("SELECT \"value\" FROM client_state WHERE \"key\" = '" + key + "'");
    }
    /// Stops a watcher with `number` and returns its exit status.
    static int stop(RunningProgram& watcher, int number) {
        watcher.signal(number);
        return watcher.wait(60s);
    }

    static inline std::unique_ptr<NginxReleaseServer> nginx_;
    ControlTestSite site{sharedNginx()};
    TempDir home;
};

// `sync` with a token: the release descriptor comes over WebTransport, the manifest and
// the files from nginx, then the run report, the inventory and the defaults go back over
// WebTransport in that order, each on a connection and session of its own.
TEST_F(ControlProgramsTest, SyncWithATokenPrintsSevenLinesAndUploadsItsReports) {
    ProcessResult run = runProcessFor(arguments("sync", ControlTestSite::kToken), environment(), kSyncLimit);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, summary(8, 8, "synced after 8 download(s)"));
    EXPECT_EQ(run.err, "");

    EXPECT_EQ(site.actions(), (std::vector<std::string>{"current_release", "sync_run_report", "inventory_upload",
                                                        "defaults_events_upload"}));
    const auto requests = site.control->requests();
    std::set<std::uint64_t> connections;
    for (const auto& r : requests) {
        connections.insert(r.connection);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.path, "/control");
        EXPECT_EQ(r.connectHeaders, (std::vector<std::pair<std::string, std::string>>{
                                        {"authorization", "Bearer secret-token"},
                                        {"x-marrowdale-client-id", "client-0001"}}));
        EXPECT_EQ(r.request["client_id"], "client-0001");
        EXPECT_EQ(r.request["client_api_token"], "secret-token");
    }
    EXPECT_EQ(connections.size(), 4U);
    // Each session was closed by the client with a CLOSE capsule (no error, no reason);
    // the last one may still be on its way when the program has exited.
    const auto closed = [&] {
        for (const auto& r : site.control->requests()) {
            if (r.capsules.empty()) return false;
        }
        return true;
    };
    for (int i = 0; i < 500 && !closed(); ++i) std::this_thread::sleep_for(20ms);
    for (const auto& r : site.control->requests()) {
        EXPECT_EQ(r.capsules, std::vector<std::string>{"CLOSE_WEBTRANSPORT_SESSION(CloseInfo(code=0))"});
    }
    EXPECT_EQ(requests[0].request, (nlohmann::json{{"action", "current_release"}, {"client_id", "client-0001"},
                                                   {"client_api_token", "secret-token"}}));
    const nlohmann::json& report = requests[1].request["status_report"];
    EXPECT_EQ(report["status"], "synced");
    EXPECT_EQ(report["installed_release_id"], kRelease);
    EXPECT_EQ(report["manifest_entries"], 8);
    const nlohmann::json& inventory = requests[2].request["inventory"];
    EXPECT_EQ(inventory["files"].size(), 8U);
    EXPECT_EQ(requests[3].request["defaults_events"]["defaults_ok"], true);
    // One preflight for the release, one for the reports.
    EXPECT_EQ(site.preflightRequests(), 2);

    EXPECT_EQ(query("SELECT result, target_release_id FROM sync_runs"), std::string("ok,") + kRelease + "\n");
    EXPECT_EQ(state("last_network_protocol"), "h2\n");
    EXPECT_EQ(query("SELECT count(*) FROM client_state WHERE \"key\" LIKE 'last_webtransport_%'"), "0\n");
    EXPECT_EQ(readFile(game() / "mods/alpha-mod-1.0.jar"),
              readFile(site.nginx.releaseFile(kRelease, "mods/alpha-mod-1.0.jar")));
}

// A wrong token: every CONNECT is refused with 403, the run fails with that text, and the
// failed run is still recorded (its reports could not be delivered: client_state says why).
TEST_F(ControlProgramsTest, SyncWithAWrongTokenFailsWith403) {
    ProcessResult run = runProcessFor(arguments("sync", "wrong-token"), environment(), kSyncLimit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string rejected = "WebTransport session rejected with status 403: Forbidden";
    EXPECT_EQ(run.err, "marrowdale-client-sync failed: " + rejected + "\n");
    const auto requests = site.control->requests();
    ASSERT_EQ(requests.size(), 4U);  // the release, then the three reports of the failed run
    for (const auto& r : requests) {
        EXPECT_EQ(r.status, 403);
        EXPECT_TRUE(r.request.is_null());
    }
    EXPECT_EQ(query("SELECT result, error_message FROM sync_runs"), "error," + rejected + "\n");
    EXPECT_EQ(state("last_webtransport_report_error"), rejected + "\n");
    EXPECT_EQ(state("last_webtransport_inventory_error"), rejected + "\n");
    EXPECT_EQ(state("last_webtransport_defaults_error"), rejected + "\n");
}

// No events: one preflight, one connection with fetch_events (limit 50, no after id), the
// idle pause; SIGTERM ends the pause at once and the program with status 0.
TEST_F(ControlProgramsTest, WatchWithNoEventsFetchesOnceAndStopsOnSigterm) {
    auto watcher = watch();
    // The client closes the session once it has read the answer: the signal comes after that.
    ASSERT_TRUE(watcher->waitFor(
        [&] {
            const auto requests = site.control->requests();
            return !requests.empty() && !requests[0].capsules.empty();
        },
        60s))
        << watcher->err();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0) << watcher->err();
    EXPECT_EQ(watcher->out(), header() + "control channel error: control watcher stopped\n");
    EXPECT_EQ(watcher->err(), "");
    // The signal came during the first cycle's teardown or pause, so at most a second
    // identical fetch (on a loaded machine) followed it.
    const auto requests = site.control->requests();
    ASSERT_GE(requests.size(), 1U);
    EXPECT_LE(requests.size(), 2U);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].connection, i + 1);
        EXPECT_EQ(requests[i].request, (nlohmann::json{{"action", "fetch_events"}, {"client_id", "client-0001"},
                                                       {"client_api_token", "secret-token"}, {"limit", 50}}));
    }
    EXPECT_EQ(site.preflightRequests(), static_cast<int>(requests.size()));
    EXPECT_EQ(state("last_control_network_protocol"), "h2\n");
    EXPECT_EQ(query("SELECT count(*) FROM sync_runs"), "0\n");
}

// A watcher whose first write (the state it records) waits for a trial open of the database
// (a pair a process may have left while it held it; the trial's stand-in holds on for a
// minute): one SIGINT ends the trial and the program at once, and nothing is moved.
TEST_F(ControlProgramsTest, OneSigintEndsAWatcherWhoseFirstWriteWaitsForATrialOpen) {
    const fs::path database = data() / "client.duckdb";
    fs::create_directories(data());
    contracts::DuckDBDatabase(database, false).withSession([](contracts::DuckDBSession& session) {
        session.leaveLogForNextOpen();
        session.execute("CREATE TABLE left_behind (n INTEGER); INSERT INTO left_behind VALUES (1);");
    });
    for (const fs::path& file : {database, fs::path(database.string() + ".wal")}) {
        ASSERT_TRUE(fs::exists(file)) << file;
        const std::string bytes = readFile(file);
        fs::remove(file);
        writeFile(file, bytes);  // put back from a copy: tried first
    }
    const fs::path held = home.path() / "held";
    std::vector<std::string> environment = this->environment();
    environment.push_back("MARROWDALE_DUCKDB_TRIAL_STAND_IN=hold:" + held.string());
    RunningProgram watcher(arguments("watch", ControlTestSite::kToken), environment);
    ASSERT_TRUE(watcher.waitFor(
        [&] {
            std::ifstream in(held);
            int pid = 0;
            return static_cast<bool>(in >> pid) && pid > 0;
        },
        60s))
        << watcher.out() << watcher.err();
    const auto signalled = std::chrono::steady_clock::now();
    watcher.signal(SIGINT);
    const int status = watcher.wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::ofstream(held.string() + ".release") << "go";
    EXPECT_EQ(status, 0) << "ended " << took.count() << " ms after SIGINT\n" << watcher.err();
    std::cout << "the watcher ended " << took.count() << " ms after SIGINT\n";
    EXPECT_EQ(watcher.out(), header() + "control channel error: control watcher stopped\n");
    EXPECT_EQ(watcher.err(), "");
    for (const auto& entry : fs::directory_iterator(data())) {
        EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos) << entry.path();
    }
}

// A control server on the IPv6 loopback, named by the session URL in brackets: the watcher
// reaches it, with the bracketed address as the CONNECT's authority, and handles its event.
TEST_F(ControlProgramsTest, WatchReachesAControlServerOnTheIPv6Loopback) {
    site.moveControlServerTo("::1");
    const std::string authority = "[::1]:" + std::to_string(site.control->port());
    ASSERT_EQ(site.control->preflight()["session_url"], "https://" + authority + "/control");
    site.postEvents(nlohmann::json::array({controlEvent("e1", "server_message", "Over IPv6")}));
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("fetch_events after e1"); }, 60s))
        << watcher->out() << watcher->err();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0) << watcher->err();
    EXPECT_EQ(watcher->out(), header() +
                                  "control event server_message: Over IPv6\n"
                                  "control channel error: control watcher stopped\n");
    EXPECT_EQ(watcher->err(), "");
    const auto actions = site.actions();
    ASSERT_GE(actions.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 3),
              (std::vector<std::string>{"fetch_events", "ack_event e1", "fetch_events after e1"}));
    for (const auto& r : site.control->requests()) {
        EXPECT_EQ(r.authority, authority);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(state("last_control_event_id"), "e1\n");
}

// Three events, the second asking for a sync: three lines, one sync that takes its
// release over WebTransport and reports back in order, three acknowledgements, and the
// next fetch continues after the last event. SIGINT stops it.
TEST_F(ControlProgramsTest, WatchHandlesThreeEventsRunsOneSyncAndStopsOnSigint) {
    site.postEvents({controlEvent("e1", "server_message", "Maintenance tonight"),
                     controlEvent("e2", "sync_required", "New release"),
                     controlEvent("e3", "health_update", "All good")});
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("fetch_events after e3"); }, kSyncLimit))
        << watcher->out() << watcher->err();
    EXPECT_EQ(stop(*watcher, SIGINT), 0) << watcher->err();
    EXPECT_EQ(watcher->out(), header() +
                                  "control event server_message: Maintenance tonight\n"
                                  "control event sync_required: New release\n"
                                  "sync finished for e2: synced after 8 download(s)\n"
                                  "control event health_update: All good\n"
                                  "control channel error: control watcher stopped\n");
    EXPECT_EQ(watcher->err(), "");

    auto actions = site.actions();
    ASSERT_GE(actions.size(), 9U);
    const std::vector<std::string> expected = {"fetch_events",     "ack_event e1",    "current_release",
                                               "sync_run_report",  "inventory_upload", "defaults_events_upload",
                                               "ack_event e2",     "ack_event e3",     "fetch_events after e3"};
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 9), expected);
    for (std::size_t i = 9; i < actions.size(); ++i) EXPECT_EQ(actions[i], "fetch_events after e3");
    const auto requests = site.control->requests();
    std::set<std::uint64_t> connections;
    for (const auto& r : requests) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), requests.size());  // one connection per request
    EXPECT_FALSE(requests[0].request.contains("after_event_id"));
    EXPECT_EQ(requests[0].request["limit"], 50);
    EXPECT_EQ(requests[8].request["limit"], 50);
    EXPECT_EQ(requests[1].request["received_at"].get<std::string>().size(), 20U);  // yyyy-mm-ddThh:mm:ssZ
    EXPECT_EQ(requests[3].request["status_report"]["status"], "synced");
    // A fresh preflight for every fetch and every acknowledgement, one for the sync's
    // release and one for its reports.
    const auto fetches = static_cast<int>(std::count_if(actions.begin(), actions.end(), [](const std::string& a) {
        return a.starts_with("fetch_events");
    }));
    EXPECT_EQ(site.preflightRequests(), fetches + 3 + 2);

    EXPECT_EQ(state("last_control_event_id"), "e3\n");
    EXPECT_EQ(state("last_control_event_type"), "health_update\n");
    EXPECT_EQ(state("last_control_sync_trigger"), "sync_required\n");
    EXPECT_EQ(state("last_control_network_protocol"), "h2\n");
    EXPECT_EQ(query("SELECT result, target_release_id FROM sync_runs"), std::string("ok,") + kRelease + "\n");
}

// A sync event while the database could not be read: the watcher moved the file aside at
// its first write and says where the file went at once, in a line of its own; the sync,
// which fails (the server has no release for it), does not say it again, and the failed
// run's record logs it.
TEST_F(ControlProgramsTest, ASyncThatFailsOverAnUnreadableDatabaseSaysWhereTheDatabaseWent) {
    const std::string garbage(40000, 'g');
    writeFile(data() / "client.duckdb", garbage);
    site.postEvents(nlohmann::json::array({controlEvent("e1", "sync_required", "New release")}));
    site.answerNext("current_release",
                    ControlServer::json({{"ok", false}, {"server_time", "t"}, {"error", "release store busy"}}));
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("fetch_events after e1"); }, kSyncLimit))
        << watcher->out() << watcher->err();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0) << watcher->err();
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(data())) {
        if (entry.path().filename().string().starts_with("client.duckdb.unreadable-")) {
            aside.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(aside.size(), 1U) << watcher->out();
    EXPECT_EQ(readFile(aside[0]), garbage);
    const std::vector<std::string> lines = linesOf(watcher->out());
    ASSERT_EQ(lines.size(), 6U) << watcher->out();
    EXPECT_TRUE(lines[2].starts_with("warning: the local database could not be read and was moved aside to " +
                                     aside[0] + "; a new one was made (duckdb open failed: "))
        << lines[2];
    EXPECT_EQ(lines[3], "control event sync_required: New release");
    EXPECT_EQ(lines[4], "sync failed for e1: release store busy");
    EXPECT_EQ(lines[5], "control channel error: control watcher stopped");
    EXPECT_EQ(watcher->err(), "");
    EXPECT_EQ(query("SELECT level, position('" + aside[0] + "' IN message) > 0 FROM sync_events ORDER BY level"),
              "error,false\nwarning,true\n");
}

// A program ends while its exchange loop is at work of its own: the spare key shares and
// Initial of the next handshake, which the loop makes once it has gone quiet for a span. Here
// the span is set short and the refill made again every span (a test setting of the stack),
// so that the loop derives keys whenever the program ends, at a moment that differs from run
// to run. Every run ends cleanly: nothing runs on the loop once the program has begun to end
// (under the sanitizers, no report of a use of what the end tore down).
TEST_F(ControlProgramsTest, AWatcherEndsCleanlyWhateverItsExchangeLoopIsDoing) {
    constexpr int kRuns = 24;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> environment = this->environment();
        environment.push_back("CORVALIS_SPARE_KEY_QUIET_SPAN_US=" + std::to_string(200 + 100 * run));
        RunningProgram watcher(arguments("watch", "wrong-token"), environment);
        // Stopped as soon as the cycle's error shows, in the pause after it.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (watcher.out().find("control channel error: ") == std::string::npos &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(stop(watcher, SIGTERM), 0) << watcher.err();
        EXPECT_EQ(watcher.out(),
                  header() + "control channel error: WebTransport session rejected with status 403: Forbidden\n");
        EXPECT_EQ(watcher.err(), "");
    }
    EXPECT_EQ(site.control->requests().size(), static_cast<std::size_t>(kRuns));
}

// SIGINT while the first of three sync events is being synced (sent by the control server
// as the sync asks for its release): the sync under way stops before its downloads, and
// the program ends without acknowledging that event or starting the other two, so the
// server hands all three out again next time.
TEST_F(ControlProgramsTest, SigintDuringABatchOfSyncEventsStopsTheSyncUnderWay) {
    site.postEvents({controlEvent("e1", "sync_required", "New release"),
                     controlEvent("e2", "release_available", "Another release"),
                     controlEvent("e3", "client_sync_requested", "Sync please")});
    std::promise<RunningProgram*> started;
    std::shared_future<RunningProgram*> program = started.get_future().share();
    std::atomic<bool> signalled{false};
    site.setOnRequest([&](const nlohmann::json& request) {
        if (request.value("action", "") == "current_release" && !signalled.load() &&
            program.wait_for(60s) == std::future_status::ready) {
            program.get()->signal(SIGINT);
            signalled.store(true);
        }
    });
    auto watcher = watch();
    started.set_value(watcher.get());
    const bool sent = watcher->waitFor([&] { return signalled.load(); }, kSyncLimit);
    const int status = watcher->wait(kSyncLimit);
    site.setOnRequest(nullptr);
    ASSERT_TRUE(sent) << watcher->out() << watcher->err();
    EXPECT_EQ(status, 0) << watcher->err();
    EXPECT_EQ(watcher->out(), header() +
                                  "control event sync_required: New release\n"
                                  "sync failed for e1: sync stopped\n");
    EXPECT_EQ(watcher->err(), "");
    EXPECT_EQ(site.actions(), (std::vector<std::string>{"fetch_events", "current_release"}));
    EXPECT_EQ(query("SELECT result, error_message FROM sync_runs"), "error,sync stopped\n");
    EXPECT_EQ(state("last_control_event_id"), "e1\n");
}

// A stop while a sync downloads: the release's slow- file comes at 4 KiB/s (minutes for
// its 1 MiB). One SIGINT ends the program within seconds, status 0, the event not
// acknowledged and the run's staging folder gone. So does one SIGINT while the control
// server holds back its answer to the sync's current-release request (the exchange's
// deadline is 40 s). A second signal right behind the first ends the program at once, by
// that signal, while the first winds the run up. The next `sync` succeeds and leaves
// nothing in staging.
TEST_F(ControlProgramsTest, StopDuringASyncDownloadEndsTheWatcherAndASecondSignalAtOnce) {
    const fs::path fake = binaryDir() / "fake-runtime";
    const std::string java = client::builtInSettings().javaArchiveName;
    const std::vector<std::string> standardFiles = {
        "--add", "tools/" + java + "=" + (fake / java).string(), "--add",
        "tools/neoforge-26.1.2.76-installer.jar=" + (fake / "neoforge-26.1.2.76-installer.jar").string()};
    const fs::path slow = home.path() / "slow-download.jar";
    writeFile(slow, std::string(std::size_t{1} << 20, 's'));
    std::vector<std::string> withSlowFile = standardFiles;
    withSlowFile.insert(withSlowFile.end(), {"--add", "mods/slow-download.jar=" + slow.string()});
    site.nginx.generateRelease("release_20260502_V4", withSlowFile);
    site.postEvents(nlohmann::json::array({controlEvent("e1", "sync_required", "New release")}));

    const auto stagingItems = [&] {
        std::vector<fs::path> items;
        std::error_code ec;
        for (fs::directory_iterator it(data() / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with("sync-")) items.push_back(it->path());
        }
        return items;
    };
    // Every other file of the release staged, and the slow one's download file beside them.
    const auto downloadingTheSlowFile = [&] {
        int staged = 0;
        int partial = 0;
        for (const fs::path& folder : stagingItems()) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                ++(it->path().filename().string().starts_with(".marrowdale-download-") ? partial : staged);
            }
        }
        return staged == 8 && partial == 1;
    };

    struct Case {
        const char* name;
        bool holdRelease;  // the server holds the release answer back while the signals come
        std::vector<int> signals;
        int status;
        const char* lastLine;
    };
    const Case cases[] = {
        {"one SIGINT during the download", false, {SIGINT}, 0, "sync failed for e1: sync stopped\n"},
        {"one SIGINT while the server holds the release back", true, {SIGINT}, 0,
         "sync failed for e1: sync stopped\n"},
        // (Two different signals, so that the second is not merged into the first while pending.)
        {"SIGTERM right behind a SIGINT", true, {SIGINT, SIGTERM}, 128 + SIGTERM, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Hold {
            std::promise<void> release;
            std::shared_future<void> released{release.get_future().share()};
            std::atomic<bool> holding{false};
        };
        auto hold = std::make_shared<Hold>();
        if (c.holdRelease) {
            site.setOnRequest([hold](const nlohmann::json& request) {
                if (request.value("action", "") == "current_release") {
                    hold->holding.store(true);
                    (void)hold->released.wait_for(60s);
                }
            });
        }
        auto watcher = watch();
        bool ready = false;
        // (A sync that ends by itself ends the wait too.)
        (void)watcher->waitFor(
            [&] {
                ready = c.holdRelease ? hold->holding.load() : downloadingTheSlowFile();
                return ready || watcher->out().find("sync ") != std::string::npos;
            },
            kSyncLimit);
        const auto signalled = std::chrono::steady_clock::now();
        for (const int number : c.signals) watcher->signal(number);
        // A hang guard, not a measure: an unstopped download of the slow file takes minutes,
        // an unstopped request for the release 40 s.
        const int status = watcher->wait(5s);
        std::cerr << c.name << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - signalled).count()
                  << " ms after the signal\n";
        hold->release.set_value();
        site.setOnRequest(nullptr);
        ASSERT_TRUE(ready) << watcher->out() << watcher->err();
        EXPECT_EQ(status, c.status) << watcher->err();
        const std::string started = header() + "control event sync_required: New release\n";
        if (c.lastLine != nullptr) {
            EXPECT_EQ(watcher->out(), started + c.lastLine);
        } else {
            // Ended by the second signal wherever the first had got to.
            EXPECT_TRUE(watcher->out() == started || watcher->out() == started + "sync failed for e1: sync stopped\n")
                << watcher->out();
        }
        EXPECT_EQ(watcher->err(), "");
        const auto actions = site.actions();
        EXPECT_EQ(std::count(actions.begin(), actions.end(), "ack_event e1"), 0);
        if (c.status == 0) {
            EXPECT_TRUE(stagingItems().empty());
        }
    }

    site.nginx.generateRelease(kRelease, standardFiles);
    ProcessResult next = runProcessFor(arguments("sync", ControlTestSite::kToken), environment(), kSyncLimit);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, summary(8, 8, "synced after 8 download(s)"));
    EXPECT_TRUE(stagingItems().empty());
    EXPECT_FALSE(fs::exists(game() / "mods/slow-download.jar"));
}

using test_support::liveProcessesOfGroup;

// A stop while the loader installer runs: a stand-in managed runtime whose `java` answers
// -version like the real one and, as the installer, starts a process in its group that
// would write a marker after 6 s, then waits for it. Whether `watch` (for a sync event) or
// `sync` runs it: one SIGINT or SIGHUP ends the program within 5 s (`watch` with status 0
// and the event not acknowledged, `sync` as a stopped run), a second SIGINT or a SIGQUIT
// at once; no process of the installer's group is left, and no marker appears later.
TEST_F(ControlProgramsTest, AStopDuringTheLoaderInstallerEndsItWithItsProcessGroup) {
    site.postEvents(nlohmann::json::array({controlEvent("e1", "sync_required", "New release")}));
    struct Case {
        const char* name;
        const char* command;
        int signal;
        int signals;  // a second one follows the first after 50 ms
        int status;
        const char* out;  // after the watcher's header
        const char* err;
    };
    const Case cases[] = {
        {"watch, one SIGINT", "watch", SIGINT, 1, 0,
         "control event sync_required: New release\nsync failed for e1: sync stopped\n", ""},
        {"watch, two SIGINTs", "watch", SIGINT, 2, 128 + SIGINT, "control event sync_required: New release\n", ""},
        {"watch, one SIGHUP", "watch", SIGHUP, 1, 0,
         "control event sync_required: New release\nsync failed for e1: sync stopped\n", ""},
        {"sync, one SIGINT", "sync", SIGINT, 1, 1, "", "marrowdale-client-sync failed: sync stopped\n"},
        {"sync, one SIGHUP", "sync", SIGHUP, 1, 1, "", "marrowdale-client-sync failed: sync stopped\n"},
        {"sync, two SIGINTs", "sync", SIGINT, 2, 128 + SIGINT, "", ""},
        {"sync, SIGQUIT", "sync", SIGQUIT, 1, 128 + SIGQUIT, "", ""},
    };
    constexpr auto kInstallerTakes = 6s;
    struct Started {
        fs::path marker;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Started> installers;
    std::vector<std::unique_ptr<TempDir>> homes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir& rowHome = *homes.emplace_back(std::make_unique<TempDir>());
        const fs::path marker = rowHome.path() / "installer-finished";
        const fs::path groupFile = rowHome.path() / "installer-group";
        writeStandInJava(rowHome.path(), "(sleep 6; echo late > '" + marker.string() + "') &\n"
                                         "echo $$ > '" + groupFile.string() + "'\n"
                                         "wait\n");

        std::vector<std::string> argv = arguments(c.command, ControlTestSite::kToken);
        RunningProgram program(argv, environmentWith(rowHome.path()));
        pid_t group = 0;
        ASSERT_TRUE(program.waitFor(
            [&] {
                std::ifstream(groupFile) >> group;
                return group > 0 || program.out().find("sync ") != std::string::npos || !program.err().empty();
            },
            kSyncLimit))
            << program.out() << program.err();
        ASSERT_GT(group, 0) << program.out() << program.err();
        installers.push_back({marker, std::chrono::steady_clock::now()});

        program.signal(c.signal);
        auto last = std::chrono::steady_clock::now();
        if (c.signals == 2) {
            std::this_thread::sleep_for(50ms);
            program.signal(c.signal);
            last = std::chrono::steady_clock::now();
        }
        // The installer would take 6 s: a hang guard well beyond that.
        const int status = program.wait(30s);
        const auto took = std::chrono::steady_clock::now() - last;
        EXPECT_EQ(status, c.status) << program.err();
        EXPECT_LT(took, c.signals == 2 || c.signal == SIGQUIT ? 1s : 5s);
        EXPECT_EQ(program.out(), (c.command == std::string("watch") ? header() : "") + c.out);
        EXPECT_EQ(program.err(), c.err);
        std::vector<pid_t> left = liveProcessesOfGroup(group);
        for (int i = 0; i < 100 && !left.empty(); ++i) {
            std::this_thread::sleep_for(20ms);  // a SIGKILL takes effect at the next scheduling
            left = liveProcessesOfGroup(group);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the installer's group left";
        for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
    const auto actions = site.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "ack_event e1"), 0);
    // Until the last installer would have finished: no marker.
    if (!installers.empty()) {
        std::this_thread::sleep_until(installers.back().at + kInstallerTakes + 500ms);
    }
    for (const Started& installer : installers) {
        EXPECT_FALSE(fs::exists(installer.marker)) << installer.marker;
    }
}

// A `sync` that ends while the loader installer runs, after the installer has written the
// loader's version file and library folder: stopped (SIGINT) or killed (SIGKILL), with a
// stand-in installer that then waits. What the cut installer left proves nothing: the next
// `sync` runs the installer again.
TEST_F(ControlProgramsTest, ALoaderInstallerCutShortRunsAgainOnTheNextSync) {
    for (const int number : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(number));
        const TempDir rowHome;
        const fs::path runs = rowHome.path() / "installer-runs";
        const fs::path hold = rowHome.path() / "hold";
        const fs::path groupFile = rowHome.path() / "installer-group";
        // As the installer: both proofs first, then a wait while `hold` is there.
        writeStandInJava(rowHome.path(),
                         "echo run >> '" + runs.string() + "'\n"
                         "mkdir -p \"$4/versions/neoforge-26.1.2.76\" \"$4/libraries/net/neoforged/neoforge/26.1.2.76\"\n"
                         "echo '{}' > \"$4/versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json\"\n"
                         "if [ -e '" + hold.string() + "' ]; then\n"
                         "  echo $$ > '" + groupFile.string() + "'\n"
                         "  exec sleep 60\n"
                         "fi\n");
        writeFile(hold, "");
        const auto runCount = [&] {
            const std::string text = fs::exists(runs) ? readFile(runs) : "";
            return std::count(text.begin(), text.end(), '\n');
        };

        {
            RunningProgram cut(arguments("sync", ControlTestSite::kToken), environmentWith(rowHome.path()));
            pid_t group = 0;
            ASSERT_TRUE(cut.waitFor(
                [&] {
                    std::ifstream(groupFile) >> group;
                    return group > 0 || !cut.err().empty();
                },
                kSyncLimit))
                << cut.out() << cut.err();
            ASSERT_GT(group, 0) << cut.out() << cut.err();
            cut.signal(number);
            (void)cut.wait(30s);  // a hang guard
            if (number == SIGINT) {
                EXPECT_EQ(cut.err(), "marrowdale-client-sync failed: sync stopped\n");
            }
            ::kill(-group, SIGKILL);  // (a killed program could not end it)
        }
        EXPECT_EQ(runCount(), 1);
        fs::remove(hold);

        ProcessResult next =
            runProcessFor(arguments("sync", ControlTestSite::kToken), environmentWith(rowHome.path()), kSyncLimit);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(runCount(), 2) << "the installer runs again";
    }
}

// An acknowledgement the server turns down fails the cycle after that event: the next
// fetch continues after it, and the event is not handled again.
TEST_F(ControlProgramsTest, WatchWithARejectedAcknowledgement) {
    site.postEvents({controlEvent("e1", "server_message", "First"), controlEvent("e2", "health_update", "Second"),
                     controlEvent("e3", "server_restart_notice", "Third")});
    site.answerNext("ack_event", ControlServer::json(okControlAnswer()));
    site.answerNext("ack_event", ControlServer::json({{"ok", false}, {"server_time", "t"}, {"error", "event store busy"}}));
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("fetch_events after e3"); }, 60s)) << watcher->out();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    EXPECT_EQ(watcher->out(), header() +
                                  "control event server_message: First\n"
                                  "control event health_update: Second\n"
                                  "control channel error: event store busy\n"
                                  "control event server_restart_notice: Third\n"
                                  "control channel error: control watcher stopped\n");
    // The second fetch asks after e2, so e3 comes again and e1 and e2 do not.
    const auto actions = site.actions();
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 6),
              (std::vector<std::string>{"fetch_events", "ack_event e1", "ack_event e2", "fetch_events after e2",
                                        "ack_event e3", "fetch_events after e3"}));
    EXPECT_EQ(state("last_control_event_id"), "e3\n");
}

// A preflight that is not ready: the cycle fails with its reason (or the standard text)
// and no QUIC connection is made.
TEST_F(ControlProgramsTest, WatchWithAPreflightThatIsNotReady) {
    for (const auto& [changes, line] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"ready", false}, {"unsupported_reason", "control service paused"}}, "control service paused"},
             {{{"ready", false}}, "WebTransport preflight is not ready"}}) {
        site.writePreflight(changes);
        const int before = site.preflightRequests();
        auto watcher = watch();
        ASSERT_TRUE(watcher->waitFor([&] { return watcher->out().find("control channel error: ") != std::string::npos; },
                                     60s));
        EXPECT_EQ(stop(*watcher, SIGTERM), 0);
        EXPECT_EQ(watcher->out(), header() + "control channel error: " + line + "\n") << "stopped in the error pause";
        EXPECT_EQ(site.preflightRequests(), before + 1);
    }
    EXPECT_TRUE(site.control->requests().empty());
}

// A wrong token: the CONNECT is refused with 403 and the cycle fails with that text.
TEST_F(ControlProgramsTest, WatchWithAWrongToken) {
    auto watcher = watch("wrong-token");
    ASSERT_TRUE(watcher->waitFor([&] { return watcher->out().find("control channel error: ") != std::string::npos; }, 60s));
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    EXPECT_EQ(watcher->out(),
              header() + "control channel error: WebTransport session rejected with status 403: Forbidden\n");
    const auto requests = site.control->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].status, 403);
    EXPECT_EQ(requests[0].connectHeaders[0].second, "Bearer wrong-token");
    EXPECT_TRUE(requests[0].request.is_null());
}

// An empty token is refused before any request, and the program fails.
TEST_F(ControlProgramsTest, WatchWithAnEmptyTokenFailsBeforeAnyRequest) {
    ProcessResult run = runProcessFor(arguments("watch", ""), environment(), 60s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, header());
    EXPECT_EQ(run.err, "marrowdale-client-sync failed: client API token is required for the control channel\n");
    EXPECT_EQ(site.preflightRequests(), 0);
    EXPECT_TRUE(site.control->requests().empty());
}

// The size limits: a control answer of exactly 524,288 bytes is read, one of 524,289 is
// refused; a preflight document over the HTTP client's 1 MiB body limit is refused.
TEST_F(ControlProgramsTest, WatchAtTheResponseSizeLimits) {
    nlohmann::json withEvent = emptyBatch();
    withEvent["batch"]["events"] = {controlEvent("e1", "server_message", "Half a megabyte")};
    site.answerNext("fetch_events", paddedAnswer(emptyBatch(), 524'289));
    site.answerNext("fetch_events", paddedAnswer(withEvent, 524'288));
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("ack_event e1"); }, 120s)) << watcher->out();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("fetch_events after e1"); }, 60s)) << watcher->out();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    EXPECT_EQ(watcher->out(), header() +
                                  "control channel error: WebTransport control response exceeded maximum size\n"
                                  "control event server_message: Half a megabyte\n"
                                  "control channel error: control watcher stopped\n");

    std::string big = R"({"ready":true,"padding":")";
    big += std::string((1U << 20) + 1 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), (1U << 20) + 1);
    site.writePreflightBytes(big);
    const std::size_t before = site.control->requests().size();
    watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return watcher->out().find("control channel error: ") != std::string::npos; }, 60s));
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    EXPECT_EQ(watcher->out(), header() + "control channel error: response from " + site.serverURL() +
                                  "api/v1/transport/webtransport/preflight is larger than 1048576 bytes\n");
    EXPECT_EQ(site.control->requests().size(), before);
}

// An answer that never comes: the request ends at its 40 s deadline with an error that
// names the action, and the watcher goes on with its next cycle.
TEST_F(ControlProgramsTest, WatchWhenTheAnswerNeverComes) {
    site.answerNext("fetch_events", ControlServer::Answer{ControlServer::Answer::Kind::never, ""});
    auto watcher = watch();
    // (A session counts once it is open; its request, once it has arrived. A stop ends the
    // request under way, so the signal waits for the second request itself.)
    ASSERT_TRUE(watcher->waitFor(
        [&] {
            const auto actions = site.actions();
            return std::count(actions.begin(), actions.end(), "fetch_events") >= 2;
        },
        120s))
        << watcher->out();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    EXPECT_EQ(watcher->out(), header() +
                                  "control channel error: WebTransport fetch_events request timed out after 40 s\n"
                                  "control channel error: control watcher stopped\n");
    EXPECT_EQ(site.actions()[0], "fetch_events");
    EXPECT_EQ(site.actions()[1], "fetch_events");
}

// The two trust paths: the preflight's X9.63 key pinned (every scenario above), or, with
// no key in the preflight, the system roots (SSL_CERT_FILE: the test CA) and the session
// URL's host name. A key that is not the server's fails the handshake, and one that is no
// curve point is refused: no CONNECT arrives.
TEST_F(ControlProgramsTest, WatchTrustsThePinnedKeyOrTheSystemRoots) {
    const std::string url = "https://localhost:" + std::to_string(site.control->port()) + "/control";
    site.writePreflight({{"session_url", url}, {"server_public_key_x963_base64", nullptr}});
    auto watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return recorded("fetch_events"); }, 60s)) << watcher->out();
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    EXPECT_EQ(watcher->out(), header() + "control channel error: control watcher stopped\n");

    const std::size_t before = site.control->requests().size();

    // A key that is no point of the curve cannot be pinned: the request fails before any
    // packet is sent.
    site.writePreflight({{"server_public_key_x963_base64",
                          "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}});
    watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return watcher->out().find("control channel error: ") != std::string::npos; }, 60s));
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    auto lines = linesOf(watcher->out());
    ASSERT_EQ(lines.size(), 3U) << watcher->out();
    EXPECT_TRUE(lines[2].starts_with("control channel error: invalid EC public key: ")) << lines[2];
    EXPECT_EQ(site.control->requests().size(), before);

    // A well-formed key of another party (the test CA's): the handshake fails, no CONNECT.
    const fs::path der = home.path() / "other.der";
    ASSERT_EQ(runProcess({"/usr/bin/openssl", "ec", "-in", (site.caFile().parent_path() / "ca.key").string(), "-pubout",
                          "-outform", "DER", "-out", der.string()})
                  .status,
              0);
    const std::string spki = readFile(der);
    ASSERT_GE(spki.size(), 65U);
    site.writePreflight({{"server_public_key_x963_base64", base64(spki.substr(spki.size() - 65))}});
    watcher = watch();
    ASSERT_TRUE(watcher->waitFor([&] { return watcher->out().find("control channel error: ") != std::string::npos; }, 60s));
    EXPECT_EQ(stop(*watcher, SIGTERM), 0);
    lines = linesOf(watcher->out());
    ASSERT_EQ(lines.size(), 3U) << watcher->out();
    EXPECT_EQ(lines[2], "control channel error: signatureVerificationFailed");
    EXPECT_EQ(site.control->requests().size(), before);
}

}  // namespace
}  // namespace marrowdale::testing
