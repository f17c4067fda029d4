// The built marrowdale-client-sync program with its database on a small file system that
// fills up (a tmpfs in a mount namespace of the test's own), and with a database that a
// full disk or a crash left unreadable: no run leaves a database that blocks the next, an
// unreadable one is moved aside once and said so, and the player's files stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/file_operations.h"
#include "support/loopback_sync_program.h"
#include "support/sync_test_support.h"

extern char** environ;

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A process that lives in a mount namespace of its own (made by unshare) with a tmpfs of
/// `bytes` mounted at `mountPoint` there; the test reaches that tmpfs through the
/// process's root (/proc/<pid>/root) and runs programs in the namespace with nsenter.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& mountPoint, std::size_t bytes) : mountPoint_(mountPoint) {
        // As root a mount namespace alone; else with a user namespace that maps us to root.
        const bool root = ::geteuid() == 0;
        std::vector<std::string> argv = {"/usr/bin/unshare", root ? "--mount" : "--map-root-user", "--mount",
                                         "--propagation", "private", "/bin/sleep", "900"};
        if (root) {
            argv.erase(argv.begin() + 2);
        }
        enterFlags_ = root ? std::vector<std::string>{"--mount"}
                           : std::vector<std::string>{"--user", "--mount", "--preserve-credentials"};
        if (!fs::exists(argv[0]) || !fs::exists("/usr/bin/nsenter")) {
            problem_ = "unshare or nsenter missing";
            return;
        }
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            problem_ = "unshare could not start";
            return;
        }
        // Wait (bounded) until the process is in a mount namespace other than ours. Until
        // then nsenter would enter ours, and a mount there (as root) would cover a folder of
        // this machine: a wait that gives up ends here.
        const std::string ours = fs::read_symlink("/proc/self/ns/mnt").string();
        bool entered = false;
        for (int round = 0; round < 200; ++round) {
            std::error_code ec;
            const fs::path theirs = fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/mnt", ec);
            if (!ec && theirs.string() != ours &&
                fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).filename() == "sleep") {
                entered = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                problem_ = "unshare failed (no namespaces here)";
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        if (!entered) {
            problem_ = "unshare made no namespace of its own within 5 s";
            return;
        }
        const ProcessResult mounted =
            inside({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes), "tmpfs", mountPoint_.string()});
        if (mounted.status != 0) {
            problem_ = "mount failed: " + mounted.err;
        }
    }
    ~SmallFileSystem() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    /// Why the file system is not there; empty when it is.
    const std::string& problem() const { return problem_; }
    /// The tmpfs as this process sees it.
    fs::path here() const { return fs::path("/proc/" + std::to_string(pid_) + "/root") / mountPoint_.relative_path(); }
    /// Runs argv inside the namespace.
    ProcessResult inside(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> command = {"/usr/bin/nsenter", "--target", std::to_string(pid_)};
        command.insert(command.end(), enterFlags_.begin(), enterFlags_.end());
        command.push_back("--");
        command.insert(command.end(), argv.begin(), argv.end());
        return runProcess(command, environment, std::chrono::seconds(300));
    }

private:
    fs::path mountPoint_;
    pid_t pid_ = -1;
    std::vector<std::string> enterFlags_;
    std::string problem_;
};

class SyncFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path fake = binaryDir() / "fake-runtime";
        server.generateRelease(kRelease, {"--add", "tools/" + javaArchiveName() + "=" + (fake / javaArchiveName()).string(),
                                          "--add", "tools/neoforge-26.1.2.76-installer.jar=" +
                                                       (fake / "neoforge-26.1.2.76-installer.jar").string()});
        server.start();
        for (const auto& [path, content] : playerFiles()) {
            writeFile(path, content);
        }
    }

    fs::path game() const { return home.path() / ".minecraft"; }
    fs::path data() const { return home.path() / ".local/share/Marrowdale"; }

    /// Files of the player that no sync may change (outside the managed folders).
    std::map<fs::path, std::string> playerFiles() const {
        return {{game() / "saves/World/level.dat", std::string("\x0a\x00\x00 the world", 13)},
                {game() / "screenshots/first.png", "a screenshot"},
                {game() / "config/player.toml", "mine = true\n"}};
    }
    void expectPlayerFilesUntouched() const {
        for (const auto& [path, content] : playerFiles()) {
            EXPECT_EQ(readFile(path), content) << path;
        }
    }

    std::vector<std::string> command(const fs::path& database) const {
        return {loopbackSyncProgram().string(), "sync",         "--server-url", server.baseURL(), "--allow-while-running",
                "--db",             database.string()};
    }
    std::vector<std::string> environment() const {
        return {"HOME=" + home.path().string(), "SSL_CERT_FILE=" + server.caFile().string(), "XDG_DATA_HOME",
                "MARROWDALE_CLIENT_API_TOKEN", "TMPDIR=" + home.path().string()};
    }

    NginxReleaseServer server;
    TempDir home;
};

/// The names in `folder` other than the ones given, sorted.
std::vector<std::string> namesIn(const fs::path& folder, const std::set<std::string>& except = {}) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (except.count(name) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string lastRun(const fs::path& database) {
    return contracts::DuckDBDatabase(database, true)
        .queryCSV("SELECT result, target_release_id FROM sync_runs ORDER BY started_at DESC, finished_at DESC LIMIT 1",
                  false);
}

std::string summaryOf(int downloaded) {
    return "Marrowdale Tern Sync\nRelease: " + std::string(kRelease) + "\nManifest: 8 file(s)\nVerified: 8\nDownloaded: " +
           std::to_string(downloaded) + "\nQuarantined: 0\nStatus: " +
           (downloaded > 0 ? "synced after " + std::to_string(downloaded) + " download(s)"
                           : std::string("all synced, no downloads required")) +
           "\n";
}

TEST_F(SyncFullDiskTest, ADiskThatFillsWhileTheDatabaseIsMadeLeavesNothingThatBlocksTheNextRun) {
    const fs::path mountPoint = home.path() / "small";
    fs::create_directories(mountPoint);
    constexpr std::size_t kSize = 4 << 20;
    SmallFileSystem small(mountPoint, kSize);
    if (!small.problem().empty()) {
        GTEST_SKIP() << "no tmpfs in a mount namespace of our own here: " << small.problem();
    }
    const fs::path database = mountPoint / "client.duckdb";  // as the program sees it
    const fs::path seen = small.here() / "client.duckdb";    // as this test sees it
    ASSERT_EQ(namesIn(small.here()), std::vector<std::string>{});

    // The first run installs the release (on the roomy disk) with the database on the small one.
    ProcessResult first = small.inside(command(database), environment());
    ASSERT_EQ(first.status, 0) << first.err;
    // The database and the log its record left beside it.
    std::error_code noLog;
    const std::uintmax_t logSize = fs::file_size(seen.string() + ".wal", noLog);
    const std::uintmax_t needed = fs::file_size(seen) + (noLog ? 0 : logSize);
    ASSERT_GT(needed, 0u);
    expectPlayerFilesUntouched();

    // Free space stepped from none to more than a new database takes: every run either
    // succeeds or fails for want of room, and leaves either no database or a readable one,
    // nothing half made under another name, and nothing moved aside.
    bool someFailed = false;
    bool someSucceeded = false;
    for (std::uintmax_t free = 0; free <= needed + (256 << 10); free += 48 << 10) {
        SCOPED_TRACE("free " + std::to_string(free) + " of " + std::to_string(needed) + " bytes a database takes");
        fs::remove(seen);
        fs::remove(seen.string() + ".wal");
        ASSERT_EQ(namesIn(small.here()), std::vector<std::string>{});
        {
            // A tmpfs counts whole pages: the filler leaves `free` bytes (rounded down).
            const std::uintmax_t filler = kSize - free;
            std::string bytes(filler, 'f');
            writeFile(small.here() / "filler", bytes);
        }
        ProcessResult run = small.inside(command(database), environment());
        if (run.status == 0) {
            someSucceeded = true;
            EXPECT_EQ(run.out, summaryOf(0));
        } else {
            someFailed = true;
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
        }
        // Only the database itself (when made) and its log may be there.
        for (const std::string& name : namesIn(small.here(), {"filler"})) {
            EXPECT_TRUE(name == "client.duckdb" || name == "client.duckdb.wal") << name;
        }
        if (fs::exists(seen)) {
            EXPECT_NO_THROW(lastRun(seen)) << "an unreadable database was left";
        }

        // Room again: the run succeeds, and has nothing to move aside.
        fs::remove(small.here() / "filler");
        ProcessResult again = small.inside(command(database), environment());
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, summaryOf(0));
        EXPECT_EQ(lastRun(seen), "ok," + std::string(kRelease) + "\n");
        for (const std::string& name : namesIn(small.here())) {
            EXPECT_TRUE(name == "client.duckdb" || name == "client.duckdb.wal") << name;
        }
        expectPlayerFilesUntouched();
    }
    EXPECT_TRUE(someFailed);
    EXPECT_TRUE(someSucceeded);
}

TEST_F(SyncFullDiskTest, ADatabaseCutShortOrFilledWithGarbageIsMovedAsideOnceAndTheSyncGoesOn) {
    const fs::path database = data() / "client.duckdb";
    ProcessResult first = runProcess(command(database), environment(), std::chrono::seconds(300));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string whole = readFile(database);
    ASSERT_GT(whole.size(), 12288u + 4096u);  // three headers, then blocks
    const fs::path log = database.string() + ".wal";
    const std::string logBytes = fs::exists(log) ? readFile(log) : "its log\n";
    std::string garbage(whole.size(), '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    struct Case {
        const char* name;
        std::string content;
        bool withLog = false;
    };
    // Cut where the opening reads (the headers, the first block); a file cut after what its
    // opening reads is a database, read as far as it goes.
    const std::string cutShort = whole.substr(0, std::min<std::size_t>(whole.size(), 12288 + 4096));
    for (const Case& c : {Case{"cut short", cutShort}, Case{"cut short beside its log", cutShort, true},
                          Case{"cut in its header", whole.substr(0, 3000)}, Case{"empty", ""},
                          Case{"garbage", garbage, true}}) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : namesIn(data())) {
            if (name.rfind("client.duckdb", 0) == 0) {
                fs::remove(data() / name);
            }
        }
        writeFile(database, c.content);
        if (c.withLog) {
            writeFile(log, logBytes);
        }

        ProcessResult run = runProcess(command(database), environment(), std::chrono::seconds(300));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> aside = [&] {
            std::vector<std::string> found;
            for (const std::string& name : namesIn(data())) {
                if (name.rfind("client.duckdb.unreadable-", 0) == 0) {
                    found.push_back(name);
                }
            }
            return found;
        }();
        ASSERT_EQ(aside.size(), c.withLog ? 2u : 1u) << run.out << ::testing::PrintToString(namesIn(data()));
        EXPECT_EQ(aside[0].size(), std::string("client.duckdb.unreadable-yyyyMMdd-HHmmss").size()) << aside[0];
        EXPECT_EQ(readFile(data() / aside[0]), c.content);
        if (c.withLog) {
            EXPECT_EQ(aside[1], aside[0] + ".wal");
            EXPECT_EQ(readFile(data() / aside[1]), logBytes);
        }
        const std::string head = summaryOf(0) + "Warning: the local database could not be read and was moved aside to " +
                                 (data() / aside[0]).string() + "; a new one was made (duckdb open failed: ";
        EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
        EXPECT_EQ(linesOf(run.out).size(), 8u) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(lastRun(database), "ok," + std::string(kRelease) + "\n");
        EXPECT_EQ(contracts::DuckDBDatabase(database, true)
                      .queryCSV("SELECT count(*), min(position('" + (data() / aside[0]).string() +
                                    "' IN message)) > 0 FROM sync_events WHERE level = 'warning'",
                                false),
                  "1,true\n");

        // Said once: the next run has nothing to say.
        ProcessResult next = runProcess(command(database), environment(), std::chrono::seconds(300));
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.out, summaryOf(0));
        EXPECT_EQ(contracts::DuckDBDatabase(database, true)
                      .queryScalar("SELECT count(*) FROM sync_events WHERE level = 'warning'"),
                  "1");
        expectPlayerFilesUntouched();
    }
}

}  // namespace
}  // namespace marrowdale::testing
