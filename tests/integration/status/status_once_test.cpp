// The built MarrowdaleClient program (tests' built-in settings) with --once, HOME in a
// temporary folder and no display, against nginx serving a generated release. The
// program's fixed loopback server URL reaches nginx through a CONNECT proxy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "../sync/support/sync_test_support.h"
#include "../../support/process_groups.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRelease = "release_20260501_V3";

fs::path program() { return binaryDir() / "bin/MarrowdaleClient-loopback"; }
fs::path syncProgram() { return binaryDir() / "bin/marrowdale-client-sync-loopback"; }
std::string javaArchiveName() { return client::builtInSettings().javaArchiveName; }

class StatusOnceTest : public ::testing::Test {
protected:
    // The release is generated once for all the tests; each test's server serves a copy of it.
    static void SetUpTestSuite() {
        generated = new NginxReleaseServer();
        const fs::path fake = binaryDir() / "fake-runtime";
        generated->generateRelease(kRelease,
                                   {"--add", "tools/" + javaArchiveName() + "=" + (fake / javaArchiveName()).string(),
                                    "--add", "tools/neoforge-26.1.2.76-installer.jar=" +
                                                 (fake / "neoforge-26.1.2.76-installer.jar").string()});
    }
    static void TearDownTestSuite() {
        delete generated;
        generated = nullptr;
    }

    void SetUp() override {
        fs::copy(generated->siteRoot(), server.siteRoot(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        server.start();
        proxy.setTarget(static_cast<std::uint16_t>(std::stoi(server.baseURL().substr(18))));
    }

    fs::path game() const { return home.path() / ".minecraft"; }
    fs::path data() const { return home.path() / ".local/share/Marrowdale"; }

    // The programs' environment, with `homeFolder` as the player's home (the test's own by default).
    std::vector<std::string> environment(const fs::path& homeFolder) const {
        const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
        return {"HOME=" + homeFolder.string(), "SSL_CERT_FILE=" + server.caFile().string(),
                "https_proxy=" + proxyURL, "HTTPS_PROXY=" + proxyURL, "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY",
                "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "MARROWDALE_CLIENT_API_TOKEN",
                "TMPDIR=" + homeFolder.string()};
    }
    std::vector<std::string> environment() const { return environment(home.path()); }

    ProcessResult once(std::chrono::seconds limit = std::chrono::seconds(120)) {
        return runProcess({program().string(), "--once"}, environment(), limit);
    }
    ProcessResult once(const fs::path& homeFolder, std::chrono::seconds limit) {
        return runProcess({program().string(), "--once"}, environment(homeFolder), limit);
    }

    ProcessResult syncRun(std::chrono::seconds limit) { return syncRun(home.path(), limit); }
    ProcessResult syncRun(const fs::path& homeFolder, std::chrono::seconds limit) {
        return runProcess({syncProgram().string(), "sync", "--server-url", server.baseURL(), "--allow-while-running"},
                          environment(homeFolder), limit);
    }

    void sync() {
        // Other tests on this machine start stand-ins for the game; this sync is only set-up.
        ProcessResult run = runProcess({syncProgram().string(), "sync", "--server-url", server.baseURL(),
                                        "--allow-while-running"},
                                       environment());
        ASSERT_EQ(run.status, 0) << run.err;
    }

    std::string query(const std::string& sql) {
        return contracts::DuckDBDatabase(data() / "client.duckdb", true).queryCSV(sql, false);
    }

    static inline NginxReleaseServer* generated = nullptr;
    NginxReleaseServer server;
    ConnectProxy proxy;
    TempDir home;
};

/// "nginx=connected latency_ms=" and a number.
bool connectedLine(const std::string& line) {
    const std::string head = "nginx=connected latency_ms=";
    if (line.rfind(head, 0) != 0 || line.size() == head.size()) {
        return false;
    }
    return line.find_first_not_of("0123456789", head.size()) == std::string::npos;
}
const std::string kNoWebTransport = "webtransport=cannot_connect latency_ms=n/a";

TEST_F(StatusOnceTest, BeforeAndAfterASyncThenAMissingFileThenTheServerStopped) {
    // Before any sync.
    ProcessResult before = once();
    ASSERT_EQ(before.status, 0) << before.err;
    auto out = linesOf(before.out);
    ASSERT_EQ(out.size(), 6u) << before.out;
    EXPECT_EQ(out[0], "state=update_available");
    EXPECT_EQ(out[1], std::string("server_release=") + kRelease);
    EXPECT_EQ(out[2], "client_release=not_installed");
    EXPECT_EQ(out[3], "defaults_ok=false");
    EXPECT_TRUE(connectedLine(out[4])) << out[4];
    EXPECT_EQ(out[5], kNoWebTransport) << "nginx serves no preflight";
    EXPECT_EQ(query("SELECT result, target_release_id, from_release_id IS NULL, error_message IS NULL FROM sync_runs"),
              std::string("update_available,") + kRelease + ",true,true\n");

    // After a sync.
    sync();
    ProcessResult after = once();
    ASSERT_EQ(after.status, 0) << after.err;
    out = linesOf(after.out);
    ASSERT_EQ(out.size(), 6u) << after.out;
    EXPECT_EQ(out[0], "state=synced");
    EXPECT_EQ(out[1], std::string("server_release=") + kRelease);
    EXPECT_EQ(out[2], std::string("client_release=") + kRelease);
    EXPECT_EQ(out[3], "defaults_ok=true");
    EXPECT_TRUE(connectedLine(out[4])) << out[4];
    EXPECT_EQ(out[5], kNoWebTransport);
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'sync_state'"), "synced\n");
    EXPECT_EQ(query("SELECT state, latency_ms IS NOT NULL FROM endpoint_status WHERE endpoint = 'nginx' "
                    "ORDER BY checked_at DESC LIMIT 1"),
              "connected,true\n");

    // One managed file deleted.
    fs::remove(game() / "mods/alpha-mod-1.0.jar");
    ProcessResult missing = once();
    ASSERT_EQ(missing.status, 0) << missing.err;
    out = linesOf(missing.out);
    ASSERT_EQ(out.size(), 7u) << missing.out;
    EXPECT_EQ(out[0], "state=repair_needed");
    EXPECT_EQ(out[2], std::string("client_release=") + kRelease);
    EXPECT_EQ(out[6], "error=1 managed file(s) are missing or corrupt; run Sync Now to repair.");
    EXPECT_EQ(query("SELECT result, error_message FROM sync_runs WHERE result = 'repair_needed'"),
              "repair_needed,1 managed file(s) are missing or corrupt; run Sync Now to repair.\n");

    // The server stopped.
    server.stop();
    ProcessResult offline = once();
    ASSERT_EQ(offline.status, 0) << offline.err;
    out = linesOf(offline.out);
    ASSERT_EQ(out.size(), 7u) << offline.out;
    EXPECT_EQ(out[0], "state=offline");
    EXPECT_EQ(out[1], "server_release=offline");
    EXPECT_EQ(out[2], std::string("client_release=") + kRelease);
    EXPECT_EQ(out[4], "nginx=cannot_connect latency_ms=n/a");
    EXPECT_EQ(out[5], kNoWebTransport);
    EXPECT_EQ(out[6].rfind("error=", 0), 0u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs WHERE result = 'offline' AND target_release_id IS NULL"), "1\n");
    EXPECT_EQ(query("SELECT state, latency_ms IS NULL FROM endpoint_status WHERE endpoint = 'nginx' "
                    "ORDER BY checked_at DESC LIMIT 1"),
              "cannot_connect,true\n");
}

// An unreadable database that the check's record moves aside: the check says so on
// standard error (its lines on standard output stay as they are), once; the next check has
// nothing to say.
TEST_F(StatusOnceTest, ADatabaseTheCheckMovesAsideIsToldOnStandardError) {
    fs::create_directories(data());
    writeFile(data() / "client.duckdb", std::string(40000, 'g'));
    const auto warningLines = [](const std::string& err) {
        std::vector<std::string> found;
        for (const std::string& line : linesOf(err)) {
            if (line.starts_with("Warning: ")) {
                found.push_back(line);
            }
        }
        return found;
    };
    ProcessResult run = once();
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = linesOf(run.out);
    ASSERT_EQ(out.size(), 6u) << run.out;
    EXPECT_EQ(out[0], "state=update_available");
    const std::vector<std::string> told = warningLines(run.err);
    ASSERT_EQ(told.size(), 1u) << run.err;
    const std::string movedTo = (data() / "client.duckdb").string() + ".unreadable-";
    EXPECT_TRUE(told[0].starts_with("Warning: the local database could not be read and was moved aside to " + movedTo))
        << told[0];
    const std::string aside = told[0].substr(told[0].find(movedTo), told[0].find("; a new one was made") - told[0].find(movedTo));
    EXPECT_EQ(readFile(aside), std::string(40000, 'g')) << aside;

    ProcessResult next = once();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(warningLines(next.err), std::vector<std::string>{}) << next.err;
    EXPECT_EQ(linesOf(next.out).size(), 6u) << next.out;
}

TEST_F(StatusOnceTest, BlockedDatabasePathIsReportedAndExitsZero) {
    // A folder where the database file belongs.
    fs::create_directories(data() / "client.duckdb");
    ProcessResult run = once();
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = linesOf(run.out);
    ASSERT_GE(out.size(), 7u) << run.out;
    EXPECT_EQ(out[0], "state=repair_needed") << "an update-available check whose record failed";
    EXPECT_EQ(out[1], std::string("server_release=") + kRelease);
    EXPECT_EQ(out[6].rfind("error=local DuckDB write failed: ", 0), 0u) << out[6];

    server.stop();
    ProcessResult offline = once();
    ASSERT_EQ(offline.status, 0);
    out = linesOf(offline.out);
    ASSERT_GE(out.size(), 7u) << offline.out;
    EXPECT_EQ(out[0], "state=offline");
    EXPECT_EQ(out[6].rfind("error=local DuckDB write failed: ", 0), 0u) << out[6];
}

/// Whether a process of group `group` still runs (a zombie no longer does).
bool groupHasLiveProcesses(pid_t group) { return !test_support::liveProcessesOfGroup(group).empty(); }

// A termination signal while the check runs `java -version` (a stand-in managed runtime
// that starts a process in its group which would write a marker once a writer opens a
// FIFO it waits on): the program ends by the signal as before, and the child's whole
// process group with it, so that nothing is left to wait on the FIFO.
TEST_F(StatusOnceTest, ATerminationSignalEndsTheChecksChildProcessesToo) {
    const fs::path java = data() / "java/temurin-25.0.3+9/bin/java";
    fs::create_directories(java.parent_path());
    std::vector<fs::path> markers;
    std::vector<fs::path> fifos;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        const fs::path marker = home.path() / ("late-" + std::to_string(signal));
        const fs::path group = home.path() / ("group-" + std::to_string(signal));
        const fs::path parent = home.path() / ("parent-" + std::to_string(signal));
        const fs::path fifo = home.path() / ("go-" + std::to_string(signal));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        markers.push_back(marker);
        fifos.push_back(fifo);
        writeFile(java, "#!/bin/sh\n"
                        "(cat '" + fifo.string() + "' > /dev/null; echo late > '" + marker.string() + "') &\n"
                        "echo $$ > '" + group.string() + "'\n"
                        "echo $PPID > '" + parent.string() + "'\n"
                        "wait\n");
        fs::permissions(java, static_cast<fs::perms>(0755), fs::perm_options::replace);
        auto check = std::async(std::launch::async, [&] { return once(std::chrono::seconds(60)); });
        pid_t program = 0;
        pid_t childGroup = 0;
        for (int i = 0; i < 3000 && (program <= 0 || childGroup <= 0); ++i) {
            std::ifstream(parent) >> program;
            std::ifstream(group) >> childGroup;
            if (program <= 0 || childGroup <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GT(program, 0);
        ASSERT_GT(childGroup, 0);
        ::kill(program, signal);
        const ProcessResult run = check.get();
        EXPECT_EQ(run.status, 128 + signal) << run.err;
        bool live = groupHasLiveProcesses(childGroup);
        for (int i = 0; i < 100 && live; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a SIGKILL takes effect at the next scheduling
            live = groupHasLiveProcesses(childGroup);
        }
        EXPECT_FALSE(live) << "a process of java's group is left";
    }
    // Nothing waits on the FIFOs (a writer's open finds no reader), and no marker was written.
    for (const fs::path& fifo : fifos) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const int error = errno;
        EXPECT_EQ(writer, -1) << fifo << ": a process of java's group still waits on it";
        if (writer >= 0) {
            ::close(writer);
        } else {
            EXPECT_EQ(error, ENXIO) << fifo;
        }
    }
    for (const fs::path& marker : markers) EXPECT_FALSE(fs::exists(marker)) << marker;
}

// A FIFO at any file the client reads besides its managed files: the status check and a
// sync each end within their time limit (a read would wait for a writer for good), the
// sync either going on without the client's own marker or failing with a clear error that
// names a settings file it left alone, and once the FIFO is gone a sync succeeds. The
// release is synced once; each row runs in a copy of that home of its own, two rows at a
// time.
TEST_F(StatusOnceTest, AFIFOAtAFileTheClientReadsEndsEveryRun) {
    struct Case {
        const char* file;
        bool syncFails;  // a settings file of the player's; else one of the sync's markers
    };
    const Case cases[] = {
        {".marrowdale/installed-release.txt", false},
        {".marrowdale/client-sync-manifest.tsv", false},
        {"options.txt", true},
        {"optionsshaders.txt", true},
        {"servers.dat", true},
        {"config/iris.properties", true},
        {"launcher_profiles.json", true},
        {"config/physicsmod/physics_client_config.json", true},
        {"config/neoforge-client.toml", true},
    };
    constexpr std::size_t kRows = std::size(cases);
    const std::chrono::seconds limit(60);
    sync();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // What one row saw.
    struct Row {
        TempDir home;
        fs::path fifo;
        bool made = false;
        ProcessResult check;
        ProcessResult run;
        bool fifoAfterRun = false;
        bool regularAfterRun = false;
        ProcessResult after;
    };
    std::vector<std::unique_ptr<Row>> rows;
    for (const Case& c : cases) {
        auto row = std::make_unique<Row>();
        fs::copy(home.path(), row->home.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        row->fifo = row->home.path() / ".minecraft" / c.file;
        fs::remove(row->fifo);
        row->made = ::mkfifo(row->fifo.c_str(), 0644) == 0;
        rows.push_back(std::move(row));
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < kRows; i = next++) {
            Row& row = *rows[i];
            if (!row.made) continue;
            row.check = once(row.home.path(), limit);
            row.run = syncRun(row.home.path(), limit);
            std::error_code ignored;
            row.fifoAfterRun = fs::is_fifo(fs::symlink_status(row.fifo, ignored));
            row.regularAfterRun = fs::is_regular_file(fs::symlink_status(row.fifo, ignored));
            if (row.fifoAfterRun) {
                fs::remove(row.fifo, ignored);
            }
            row.after = syncRun(row.home.path(), limit);
        }
    };
    {
        auto other = std::async(std::launch::async, work);
        work();
        other.get();
    }

    for (std::size_t i = 0; i < kRows; ++i) {
        const Case& c = cases[i];
        const Row& row = *rows[i];
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(row.made);
        const fs::path& fifo = row.fifo;

        const ProcessResult& check = row.check;
        EXPECT_FALSE(check.timedOut) << "the status check waits on the FIFO";
        EXPECT_EQ(check.status, 0) << check.err;
        const std::vector<std::string> shown = linesOf(check.out);
        const bool marker = std::string(c.file) == ".marrowdale/installed-release.txt";
        EXPECT_TRUE(shown.size() > 2 && shown[2] == (marker ? std::string("client_release=not_installed")
                                                            : std::string("client_release=") + kRelease))
            << check.out;

        const ProcessResult& run = row.run;
        EXPECT_FALSE(run.timedOut) << "the sync waits on the FIFO";
        if (c.syncFails) {
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find("cannot read settings file " + fifo.string() +
                                   ": not a regular file (the file was left unchanged)"),
                      std::string::npos)
                << run.err;
            EXPECT_TRUE(row.fifoAfterRun);
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(row.regularAfterRun) << "the marker is written anew";
        }

        const ProcessResult& after = row.after;
        EXPECT_FALSE(after.timedOut);
        EXPECT_EQ(after.status, 0) << after.err;
    }
}

}  // namespace
}  // namespace marrowdale::testing
