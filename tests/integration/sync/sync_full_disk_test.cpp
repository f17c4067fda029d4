// The built marrowdale-client-sync program with its database on a small file system that
// fills up (a tmpfs in a mount namespace of the test's own), and with a database that a
// full disk or a crash left unreadable: no run leaves a database that blocks the next, an
// unreadable one is moved aside once and said so, and the player's files stay as they were;
// a database and its log stay one unit whichever of them a player deleted or replaced, and
// the game folder or the data home on exFAT (no hard links, no permission bits) syncs too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "marrowdale/client/parallel_work.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/minecraft_client_default_writer.h"
#include "marrowdale/platform/file_operations.h"
#include "support/loopback_sync_program.h"
#include "support/sync_test_support.h"

extern char** environ;

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A process that lives in a mount namespace of its own (made by unshare) with a tmpfs of
/// `bytes` mounted at `mountPoint` there (none for 0: the namespace alone); the test
/// reaches that tmpfs through the process's root (/proc/<pid>/root) and runs programs in the
/// namespace with nsenter.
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
            // Namespaces are allowed here (unshare runs), yet none appeared: that is a fault
            // to report, not a machine without the privilege.
            failure_ = "unshare made no namespace of its own within 5 s";
            return;
        }
        if (bytes == 0) {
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
    const std::string& problem() const { return failure_.empty() ? problem_ : failure_; }
    /// Set when the namespace should have been there and was not (the test fails, never
    /// mounting anything).
    const std::string& failure() const { return failure_; }
    /// The tmpfs as this process sees it.
    fs::path here() const { return seen(mountPoint_); }
    /// Any absolute path of the namespace as this process sees it.
    fs::path seen(const fs::path& path) const {
        return fs::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
    }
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
    std::string failure_;
};

/// A real exFAT file system (mkfs.exfat on an image file, exfat-fuse on a loop device) at
/// `mountPoint` in a mount namespace of the test's own: no hard links, no ownership, no
/// permission bits of its own.
class ExFATFileSystem {
public:
    ExFATFileSystem(const fs::path& image, const fs::path& mountPoint)
        : space_(mountPoint, 0), mountPoint_(mountPoint) {
        if (!space_.problem().empty()) {
            problem_ = space_.problem();
            return;
        }
        if (::geteuid() != 0) {
            problem_ = "a loop device and a FUSE mount of a block device need root";
            return;
        }
        for (const char* tool : {kMakeFileSystem, kMountFUSE, kLoopSetup}) {
            if (!fs::exists(tool)) {
                problem_ = std::string(tool) +
                           " missing (exfatprogs, exfat-fuse: scripts/install-deps.sh)";
                return;
            }
        }
        fs::create_directories(mountPoint);
        writeFile(image, "");
        fs::resize_file(image, 96 << 20);
        if (const ProcessResult made = runProcess({kMakeFileSystem, image.string()});
            made.status != 0) {
            problem_ = "mkfs.exfat failed: " + made.err;
            return;
        }
        const ProcessResult loop = space_.inside({kLoopSetup, "--find", "--show", image.string()});
        if (loop.status != 0 || linesOf(loop.out).size() != 1) {
            problem_ = "no loop device: " + loop.err;
            return;
        }
        device_ = linesOf(loop.out)[0];
        const ProcessResult mounted = space_.inside({kMountFUSE, device_, mountPoint.string()});
        if (mounted.status != 0) {
            problem_ = "exfat-fuse could not mount: " + mounted.err;
            return;
        }
        mounted_ = true;
    }
    ~ExFATFileSystem() {
        if (mounted_) {
            space_.inside({"/usr/bin/umount", mountPoint_.string()});  // ends the FUSE process
        }
        if (!device_.empty()) {
            runProcess({kLoopSetup, "--detach", device_});
        }
    }
    ExFATFileSystem(const ExFATFileSystem&) = delete;
    ExFATFileSystem& operator=(const ExFATFileSystem&) = delete;

    const std::string& problem() const { return problem_; }
    const std::string& failure() const { return space_.failure(); }
    /// `path` as this process sees it, in the namespace.
    fs::path seen(const fs::path& path) const { return space_.seen(path); }
    ProcessResult inside(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) const {
        return space_.inside(argv, environment);
    }

private:
    static constexpr const char* kMakeFileSystem = "/usr/sbin/mkfs.exfat";
    static constexpr const char* kMountFUSE = "/usr/sbin/mount.exfat-fuse";
    static constexpr const char* kLoopSetup = "/usr/sbin/losetup";

    SmallFileSystem space_;  // the namespace alone
    fs::path mountPoint_;
    std::string device_;
    bool mounted_ = false;
    std::string problem_;
};

class SyncFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.generateRelease(kRelease, fakeRuntimeReleaseOptions());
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
    std::vector<std::string> environment() const { return environment(home.path()); }
    std::vector<std::string> environment(const fs::path& homeFolder) const {
        return {"HOME=" + homeFolder.string(), "SSL_CERT_FILE=" + server.caFile().string(), "XDG_DATA_HOME",
                "MARROWDALE_CLIENT_API_TOKEN", "TMPDIR=" + homeFolder.string()};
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
    ASSERT_EQ(small.failure(), "");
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
        fs::remove(seen.string() + ".closed");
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
        // Only the database itself (when made), its log and the note of its clean close may be there.
        for (const std::string& name : namesIn(small.here(), {"filler"})) {
            EXPECT_TRUE(name == "client.duckdb" || name == "client.duckdb.wal" || name == "client.duckdb.closed") << name;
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
            EXPECT_TRUE(name == "client.duckdb" || name == "client.duckdb.wal" || name == "client.duckdb.closed") << name;
        }
        expectPlayerFilesUntouched();
    }
    EXPECT_TRUE(someFailed);
    EXPECT_TRUE(someSucceeded);
}

TEST_F(SyncFullDiskTest, TheDatabaseAndItsLogStayOneUnitWhateverWasDoneToThemAndOnEveryFileSystem) {
    enum class Where { here, gameOnExFAT, dataOnExFAT };
    enum class Change { none, deleteDatabase, deleteLog, logOfAnotherDatabase, garbage, cutShort };
    struct Row {
        const char* name;
        Where where;
        Change change;
        bool databaseAside;  // the database moved aside (with its log, when it had one)
        bool logAside;       // the log moved aside
    };
    // The rows on exFAT come last: where it cannot be mounted the test stops there.
    const Row rows[] = {
        {"the database deleted with its log left", Where::here, Change::deleteDatabase, false,
         true},
        {"the log deleted", Where::here, Change::deleteLog, false, false},
        {"a log from another database", Where::here, Change::logOfAnotherDatabase, false, true},
        {"garbage beside its log", Where::here, Change::garbage, true, true},
        {"cut short beside its log", Where::here, Change::cutShort, true, true},
        {"the game folder on exFAT with the player's servers.dat", Where::gameOnExFAT, Change::none,
         false, false},
        {"the data home and the database on exFAT, the database deleted with its log left",
         Where::dataOnExFAT, Change::deleteDatabase, false, true},
    };
    const std::vector<std::uint8_t> serversBytes =
        contracts::MinecraftClientDefaultWriter::singleServerFile("Friends",
                                                                  "friends.example:25565");
    const std::string playersServers(serversBytes.begin(), serversBytes.end());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir place;  // this row's game folder and data home
        const fs::path game = place.path() / "game";
        const fs::path data = place.path() / "data";
        const fs::path database = data / "client.duckdb";
        std::optional<ExFATFileSystem> exFAT;
        if (row.where != Where::here) {
            exFAT.emplace(place.path() / "exfat.img",
                          row.where == Where::gameOnExFAT ? game : data);
            ASSERT_EQ(exFAT->failure(), "");
            if (!exFAT->problem().empty()) {
                GTEST_SKIP() << "no exFAT file system in a mount namespace of our own here ("
                             << exFAT->problem() << "); the rows on other file systems ran";
            }
        }
        // Paths as this test sees them (through the namespace where there is one).
        const auto seen = [&](const fs::path& path) { return exFAT ? exFAT->seen(path) : path; };
        const auto sync = [&](const fs::path& db) {
            std::vector<std::string> argv = command(db);
            argv.insert(argv.end(),
                        {"--minecraft-dir", game.string(), "--marrowdale-home", data.string()});
            return exFAT ? exFAT->inside(argv, environment())
                         : runProcess(argv, environment(), std::chrono::seconds(300));
        };
        const std::map<fs::path, std::string> players = {
            {game / "saves/World/level.dat", std::string("\x0a\x00\x00 the world", 13)},
            {game / "config/player.toml", "mine = true\n"}};
        for (const auto& [path, content] : players) {
            writeFile(seen(path), content);
        }
        writeFile(seen(game / "servers.dat"), playersServers);
        fs::create_directories(seen(data));

        const ProcessResult first = sync(database);
        ASSERT_EQ(first.status, 0) << first.err;
        const fs::path log = database.string() + ".wal";
        if (row.change == Change::logOfAnotherDatabase) {
            // The first run's record folded into the file, and the log another database left.
            contracts::DuckDBDatabase(seen(database), false).execute("CHECKPOINT;");
            const ProcessResult other = sync(data / "other.duckdb");
            ASSERT_EQ(other.status, 0) << other.err;
            ASSERT_TRUE(fs::exists(seen(data / "other.duckdb.wal")));
            fs::copy_file(seen(data / "other.duckdb.wal"), seen(log),
                          fs::copy_options::overwrite_existing);
            fs::remove(seen(data / "other.duckdb"));
            fs::remove(seen(data / "other.duckdb.wal"));
        }
        if (row.databaseAside || row.logAside) {
            ASSERT_TRUE(fs::exists(seen(log))) << "a run leaves its log beside the database";
        }
        const std::string whole = readFile(seen(database));
        switch (row.change) {
            case Change::none:
                break;
            case Change::deleteDatabase:
                fs::remove(seen(database));
                break;
            case Change::deleteLog:
                fs::remove(seen(log));
                break;
            case Change::logOfAnotherDatabase:
                break;
            case Change::garbage: {
                std::string garbage(whole.size(), '\0');
                for (std::size_t i = 0; i < garbage.size(); ++i) {
                    garbage[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
                }
                writeFile(seen(database), garbage);
                break;
            }
            case Change::cutShort:
                // Cut where the opening reads (the headers, the first block).
                ASSERT_GT(whole.size(), 12288u + 4096u);
                writeFile(seen(database), whole.substr(0, 12288 + 4096));
                break;
        }
        // What must lie aside afterwards, byte for byte.
        std::multiset<std::string> expectedAside;
        if (row.databaseAside) {
            expectedAside.insert(readFile(seen(database)));
        }
        if (row.logAside) {
            expectedAside.insert(readFile(seen(log)));
        }

        // The next two runs succeed; the first says once what it moved aside.
        const ProcessResult next = sync(database);
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(next.out.rfind(summaryOf(0), 0), 0u) << next.out;
        std::vector<std::string> warnings;
        for (const std::string& line : linesOf(next.out)) {
            if (line.rfind("Warning: ", 0) == 0) {
                warnings.push_back(line);
            }
        }
        EXPECT_EQ(linesOf(next.out).size(), 7 + warnings.size()) << next.out;
        const ProcessResult again = sync(database);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, summaryOf(0));
        EXPECT_EQ(lastRun(seen(database)), "ok," + std::string(kRelease) + "\n");

        // Nothing deleted: what went aside lies beside the database, each named by a warning.
        std::multiset<std::string> aside;
        for (const std::string& name : namesIn(seen(data))) {
            if (name.rfind("client.duckdb.unreadable-", 0) != 0) {
                continue;
            }
            const std::string base =
                name.ends_with(".wal") ? name.substr(0, name.size() - 4) : name;
            EXPECT_EQ(base.size(), std::string("client.duckdb.unreadable-yyyyMMdd-HHmmss").size())
                << name;
            aside.insert(readFile(seen(data / name)));
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                    [&](const std::string& line) {
                                        return line.find((data / base).string()) !=
                                               std::string::npos;
                                    }))
                << name << " is named by no warning in\n"
                << next.out;
        }
        EXPECT_EQ(aside, expectedAside) << ::testing::PrintToString(namesIn(seen(data)));
        EXPECT_EQ(warnings.empty(), expectedAside.empty()) << next.out;
        EXPECT_EQ(contracts::DuckDBDatabase(seen(database), true)
                      .queryScalar("SELECT count(*) FROM sync_events WHERE level = 'warning'"),
                  std::to_string(warnings.size()));
        if (row.change == Change::logOfAnotherDatabase) {
            // The history the file held stays: the first run, and the two after the change.
            EXPECT_EQ(contracts::DuckDBDatabase(seen(database), true)
                          .queryScalar("SELECT count(*) FROM sync_runs"),
                      "3");
        }

        // The player's files: untouched, and servers.dat kept in its backup.
        for (const auto& [path, content] : players) {
            EXPECT_EQ(readFile(seen(path)), content) << path;
        }
        const std::string servers = readFile(seen(game / "servers.dat"));
        EXPECT_NE(servers.find("friends.example:25565"), std::string::npos);
        std::vector<std::string> backups;
        for (const std::string& name : namesIn(seen(game))) {
            if (name.rfind("servers.dat.marrowdale-backup-", 0) == 0) {
                backups.push_back(name);
            }
        }
        ASSERT_EQ(backups.size(), 1u) << ::testing::PrintToString(namesIn(seen(game)));
        EXPECT_EQ(readFile(seen(game / backups[0])), playersServers);
    }
}


TEST_F(SyncFullDiskTest, ADamagedDatabaseBlockWhereverItLiesSetsTheDatabaseAsideWithItsLogAndNeverBlocksARun) {
    // A release of many files: the database spans many blocks, and the log the last run left
    // beside it holds that run's record.
    constexpr int kFiles = 1500;
    std::vector<std::string> options = fakeRuntimeReleaseOptions();
    options.insert(options.end(), {"--bulk", std::to_string(kFiles), "1"});
    server.generateRelease(kRelease, options);
    for (int run = 0; run < 4; ++run) {
        const ProcessResult good = runProcess(command(data() / "client.duckdb"), environment(), std::chrono::seconds(300));
        ASSERT_EQ(good.status, 0) << good.err;
    }
    const fs::path goodLogPath = data() / "client.duckdb.wal";
    ASSERT_TRUE(fs::exists(goodLogPath)) << "a run leaves its log beside the database";
    const std::string goodDatabase = readFile(data() / "client.duckdb");
    const std::string goodLog = readFile(goodLogPath);
    // A DuckDB file: a main header and two database headers of 4 KiB each, then its blocks.
    constexpr std::size_t kHeaders = 3 * 4096;
    constexpr std::size_t kBlock = 16 * 1024;
    ASSERT_GT(goodDatabase.size(), kHeaders + 8 * kBlock);
    const std::size_t blocks = (goodDatabase.size() - kHeaders) / kBlock;

    // The rows run side by side in a few lanes, one row after another in each. A lane works
    // in a copy of the home the good runs left (the installed game folder and the data home,
    // files copied with their times, never synced again), so each row starts where a player
    // with that database stands. The copies are made side by side too, and a lane that is
    // free takes the next row, so no lane waits while another still has several to go.
    const std::size_t lanes = std::min<std::size_t>(blocks, std::clamp<std::size_t>(client::usableProcessors(), 2, 4));
    std::vector<std::unique_ptr<TempDir>> homes;
    {
        std::vector<ProcessResult> copies(lanes);
        std::vector<std::thread> copying;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            homes.push_back(std::make_unique<TempDir>());
            copying.emplace_back([&, lane, to = homes.back()->path()] {
                copies[lane] = runProcess({"/bin/cp", "-a", (home.path() / ".").string(), to.string()});
            });
        }
        for (std::thread& copy : copying) {
            copy.join();
        }
        for (const ProcessResult& copied : copies) {
            ASSERT_EQ(copied.status, 0) << copied.err;
        }
    }
    struct Tally {
        std::size_t rowsSetAside = 0;
        std::size_t rowsFailed = 0;
        std::map<std::string, std::size_t> setAsideWhen;
        std::size_t setAsideUntouched = 0;  // byte for byte as it was damaged
    };
    std::vector<Tally> tallies(lanes);
    const auto row = [&](const fs::path& laneHome, std::size_t block, Tally& tally) {
        SCOPED_TRACE("64 bytes of noise in block " + std::to_string(block) + " of " + std::to_string(blocks));
        const fs::path data = laneHome / ".local/share/Marrowdale";
        const fs::path database = data / "client.duckdb";
        const fs::path log = database.string() + ".wal";
        const auto sync = [&] {
            return runProcess(command(database), environment(laneHome), std::chrono::seconds(300));
        };
        for (const std::string& name : namesIn(data, {"client.duckdb", "client.duckdb.wal"})) {
            if (name.rfind("client.duckdb", 0) == 0) {
                fs::remove(data / name);
            }
        }
        // A torn write: 64 bytes of noise inside the block, after its checksum.
        std::string damaged = goodDatabase;
        const std::size_t at = kHeaders + block * kBlock + 4096;
        for (std::size_t i = at; i < at + 64; ++i) {
            damaged[i] = static_cast<char>(~damaged[i] ^ static_cast<char>(i * 37));
        }
        writeFile(database, damaged);
        writeFile(log, goodLog);

        // The next two runs succeed (none ends by a signal); the first says once what it moved.
        const ProcessResult next = sync();
        if (next.status != 0) {
            ADD_FAILURE() << "the first run after the damage ended with " << next.status << ": " << next.err;
            ++tally.rowsFailed;
            return;
        }
        std::vector<std::string> warnings;
        for (const std::string& line : linesOf(next.out)) {
            if (line.rfind("Warning: ", 0) == 0) {
                warnings.push_back(line);
            }
        }
        const ProcessResult again = sync();
        if (again.status != 0) {
            ADD_FAILURE() << "the second run after the damage ended with " << again.status << ": " << again.err;
            ++tally.rowsFailed;
            return;
        }
        EXPECT_EQ(again.out.find("Warning: "), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("\nStatus: all synced, no downloads required\n"), std::string::npos) << again.out;

        // A database moved aside lies beside the new one byte for byte as it was damaged, with
        // its log; a log is never moved aside alone (it was whole).
        std::vector<std::string> aside;
        for (const std::string& name : namesIn(data)) {
            if (name.rfind("client.duckdb.unreadable-", 0) == 0) {
                aside.push_back(name);
            }
        }
        EXPECT_EQ(warnings.size(), aside.empty() ? 0u : 1u) << next.out;
        if (aside.empty()) {
            return;
        }
        ++tally.rowsSetAside;
        ASSERT_GE(aside.size(), 1u);
        ASSERT_LE(aside.size(), 2u) << ::testing::PrintToString(aside);
        const std::string asideDatabase = readFile(data / aside[0]);
        // Nothing of the damage is lost: the damaged block lies aside as it was. A
        // checkpoint that did not need the block may have written the file before a later
        // statement met the damage (folding the log into it, or failing on the block midway
        // and leaving the log): its own writes go to blocks no one used, never to a used one.
        EXPECT_EQ(asideDatabase.substr(at, 64), damaged.substr(at, 64)) << aside[0] << " lost the damaged block";
        if (aside.size() == 2) {
            EXPECT_EQ(aside[1], aside[0] + ".wal");
            EXPECT_EQ(readFile(data / aside[1]) == goodLog, true) << aside[1] << " is not the log as it was";
        }
        if (asideDatabase == damaged) {
            ++tally.setAsideUntouched;
        } else {
            ++tally.setAsideWhen[aside.size() == 2 ? "(a checkpoint failed on it first)" : "(the log folded first)"];
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find((data / aside[0]).string()), std::string::npos) << warnings[0];
        const std::string& warning = warnings[0];
        ++tally.setAsideWhen[warning.find("ended a process by signal") != std::string::npos ? "opening ended a trial process"
                             : warning.find("Failure while replaying WAL") != std::string::npos ? "replaying the log"
                             : warning.find("duckdb open failed: ") != std::string::npos        ? "opening"
                                                                                                : "a statement"];
        // The new database holds the two runs since.
        EXPECT_EQ(contracts::DuckDBDatabase(database, true).queryCSV("SELECT result FROM sync_runs", false), "ok\nok\n");
    };
    {
        std::atomic<std::size_t> nextBlock{0};
        std::vector<std::thread> running;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            running.emplace_back([&, lane] {
                for (std::size_t block = nextBlock++; block < blocks; block = nextBlock++) {
                    try {
                        row(homes[lane]->path(), block, tallies[lane]);
                    } catch (const std::exception& error) {  // as the test body would report it
                        ADD_FAILURE() << "block " << block << ": " << error.what();
                        ++tallies[lane].rowsFailed;
                    }
                }
            });
        }
        for (std::thread& lane : running) {
            lane.join();
        }
    }
    Tally all;
    for (const Tally& tally : tallies) {
        all.rowsSetAside += tally.rowsSetAside;
        all.rowsFailed += tally.rowsFailed;
        all.setAsideUntouched += tally.setAsideUntouched;
        for (const auto& [when, rows] : tally.setAsideWhen) {
            all.setAsideWhen[when] += rows;
        }
    }
    EXPECT_EQ(all.rowsFailed, 0u) << "of " << blocks << " rows";
    // The damage showed in many rows (a block that no run reads again harms no run).
    EXPECT_GE(all.rowsSetAside, blocks / 4);
    std::string found;
    for (const auto& [when, rows] : all.setAsideWhen) {
        found += ", " + std::to_string(rows) + " when " + when;
    }
    std::cout << blocks << " blocks damaged one at a time (" << lanes << " side by side): set aside in "
              << all.rowsSetAside << " rows (" << all.setAsideUntouched << " byte for byte as damaged)" << found << "\n";
    expectPlayerFilesUntouched();
    for (const auto& laneHome : homes) {
        for (const auto& [path, content] : playerFiles()) {
            EXPECT_EQ(readFile(laneHome->path() / path.lexically_relative(home.path())), content) << laneHome->path();
        }
    }
}

}  // namespace
}  // namespace marrowdale::testing
