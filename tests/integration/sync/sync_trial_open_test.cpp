// The built marrowdale-client-sync program and the trial open of its database: a run that
// ended cleanly leaves no trial for the next, unless the pair's bytes changed since (damage
// in place that keeps the files' times); a trial that a signal, a time limit, a stop or
// another process's lock ends never lets the run open the pair itself, and no run ends by a
// crash signal; a database that is a symbolic link is tried and set aside as the file it
// names. A stand-in for the trial child's open (it aborts, or waits to be told) stands for a
// pair whose replay aborts DuckDB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "marrowdale/client/settings/built_in_settings.h"
#include "support/loopback_sync_program.h"
#include "support/sync_test_support.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStandIn = "MARROWDALE_DUCKDB_TRIAL_STAND_IN=";

class SyncTrialOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.generateRelease(kRelease, fakeRuntimeReleaseOptions());
        server.start();
    }

    fs::path data() const { return home.path() / ".local/share/Marrowdale"; }
    fs::path database() const { return data() / "client.duckdb"; }

    ProcessResult sync(std::vector<std::string> extra = {}, const std::vector<std::string>& flags = {}) const {
        std::vector<std::string> environment = {"HOME=" + home.path().string(), "SSL_CERT_FILE=" + server.caFile().string(),
                                                "XDG_DATA_HOME", "MARROWDALE_CLIENT_API_TOKEN",
                                                "MARROWDALE_DUCKDB_TRIAL_STAND_IN", "MARROWDALE_DUCKDB_TRIAL_LIMIT_MS",
                                                "MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS",
                                                "TMPDIR=" + home.path().string()};
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<std::string> command = {loopbackSyncProgram().string(), "sync", "--server-url", server.baseURL(),
                                            "--allow-while-running", "--db", database().string()};
        command.insert(command.end(), flags.begin(), flags.end());
        return runProcess(command, environment, std::chrono::seconds(120));
    }

    /// The pair put back from a copy, as a player restoring it would: not the pair a clean
    /// close left, so the next open tries it first.
    void putBackFromACopy() const {
        // (A linked database: the file the link names.)
        const fs::path named = fs::is_symlink(fs::symlink_status(database())) ? fs::read_symlink(database()) : database();
        for (const fs::path& file : {named, fs::path(database().string() + ".wal")}) {
            ASSERT_TRUE(fs::exists(file)) << file;
            const std::string bytes = readFile(file);
            fs::remove(file);
            writeFile(file, bytes);
        }
    }

    NginxReleaseServer server;
    TempDir home;
};

std::vector<std::string> warningsOf(const std::string& out) {
    std::vector<std::string> warnings;
    for (const std::string& line : linesOf(out)) {
        if (line.rfind("Warning: ", 0) == 0) {
            warnings.push_back(line);
        }
    }
    return warnings;
}

/// Waits (bounded) for a stand-in's process id in `file`; 0 when `run` ends first.
pid_t standInProcess(const fs::path& file, const std::future<ProcessResult>* run = nullptr) {
    for (int round = 0; round < 6000; ++round) {
        const bool ended = run != nullptr && run->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
        }
        if (ended) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t end = line.rfind(')');
    std::istringstream rest(end == std::string::npos ? "" : line.substr(end + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

/// Whether `pid` is gone (bounded wait): a process that ended and was reaped.
bool gone(pid_t pid) {
    for (int round = 0; round < 500; ++round) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool endedBySignal(const ProcessResult& result) { return result.status > 128; }

/// Whether `pid` took `signal`, sent to its process (bounded wait): it is no longer among the
/// process's pending signals. A signal sent before the one sent earlier was taken merges with it.
bool taken(pid_t pid, int signal) {
    for (int round = 0; round < 60'000; ++round) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line) && line.rfind("ShdPnd:", 0) != 0) {
        }
        if (line.empty()) {
            return false;  // gone
        }
        if ((std::stoull(line.substr(7), nullptr, 16) & (1ULL << (signal - 1))) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A run that ended cleanly leaves its log beside the database and nothing that needs a
// trial: the next run, whose trial would abort, opens the pair itself. The pair put back
// from a copy is tried first, and its trial's abort sets it aside, said once.
TEST_F(SyncTrialOpenTest, ARunThatEndedCleanlyLeavesNoTrialForTheNext) {
    const ProcessResult good = sync();
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_TRUE(fs::exists(database().string() + ".wal"));
    const ProcessResult clean = sync({std::string(kStandIn) + "abort"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(warningsOf(clean.out), std::vector<std::string>{}) << "a trial ran after a clean run";

    putBackFromACopy();
    const ProcessResult tried = sync({std::string(kStandIn) + "abort"});
    EXPECT_EQ(tried.status, 0) << tried.err;
    const std::vector<std::string> warnings = warningsOf(tried.out);
    ASSERT_EQ(warnings.size(), 1u) << tried.out;
    EXPECT_NE(warnings[0].find("ended a process by signal " + std::to_string(SIGABRT)), std::string::npos) << warnings[0];
    const ProcessResult after = sync();
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(warningsOf(after.out), std::vector<std::string>{});
}

// After a clean run, damage in place that keeps the files' times, as a bad disk block or
// bit rot leaves it: 64 bytes of noise in a 16 KiB block of the database whose noise makes
// DuckDB's replay of the log abort (the first and the last such block), the same under a
// note an older program left (identity and times only), and noise in the log. No run ends
// by a signal: the damaged file is set aside (the database with its log), said once, and
// the runs after it succeed.
TEST_F(SyncTrialOpenTest, DamageInPlaceThatKeepsTheTimesIsTriedBeforeTheRunOpensThePair) {
    std::vector<std::string> options = fakeRuntimeReleaseOptions();
    options.insert(options.end(), {"--bulk", "300", "1"});  // a database of a few dozen blocks
    server.generateRelease(kRelease, options);
    const fs::path log = database().string() + ".wal";
    constexpr std::size_t kHeaders = 3 * 4096;
    constexpr std::size_t kBlock = 16 * 1024;
    const auto noise = [](std::string bytes, std::size_t at) {
        for (std::size_t i = at; i < at + 64; ++i) {
            bytes[i] = static_cast<char>(~bytes[i] ^ static_cast<char>(i * 37));
        }
        return bytes;
    };
    // How the open of the pair, as it is now with `damage` done to one of its files, ends in
    // a process of its own (the program's own trial open), tried on a copy: its status.
    const auto openEnds = [&](const std::function<void(std::string& database, std::string& log)>& damage) {
        const fs::path copy = home.path() / "copy" / "client.duckdb";
        fs::create_directories(copy.parent_path());
        std::string databaseBytes = readFile(database());
        std::string logBytes = readFile(log);
        damage(databaseBytes, logBytes);
        fs::remove(copy.string() + ".wal");
        writeFile(copy, databaseBytes);
        writeFile(copy.string() + ".wal", logBytes);
        return runProcess({loopbackSyncProgram().string()}, {"MARROWDALE_DUCKDB_TRIAL_OPEN=" + copy.string(),
                                                             "MARROWDALE_DUCKDB_TRIAL_PARENT=" + std::to_string(::getpid())})
            .status;
    };
    const auto abortingBlocks = [&] {
        std::vector<std::size_t> blocks;
        for (std::size_t block = 0; kHeaders + (block + 1) * kBlock <= fs::file_size(database()); ++block) {
            const std::size_t at = kHeaders + block * kBlock + 4096;
            if (openEnds([&](std::string& bytes, std::string&) { bytes = noise(bytes, at); }) == 128 + SIGABRT) {
                blocks.push_back(block);
            }
        }
        return blocks;
    };
    // From the log's middle on, the first place whose noise makes its replay fail (noise that
    // lands where DuckDB reads a torn end instead goes unseen by any open, tried or not).
    const auto failingLogPlace = [&]() -> std::optional<std::size_t> {
        for (std::size_t at = fs::file_size(log) / 2; at + 64 <= fs::file_size(log); at += 64) {
            const int status = openEnds([&](std::string&, std::string& bytes) { bytes = noise(bytes, at); });
            if (status != 0 && status < 128) {
                return at;
            }
        }
        return std::nullopt;
    };
    const auto asideNames = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(data())) {
            if (entry.path().filename().string().rfind("client.duckdb.unreadable-", 0) == 0) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    };
    enum class Damage { firstAbortingBlock, lastAbortingBlock, olderNote, log };
    const std::vector<std::pair<std::string, Damage>> rows = {
        {"noise in the first block whose noise aborts the replay", Damage::firstAbortingBlock},
        {"noise in the last such block", Damage::lastAbortingBlock},
        {"noise in the first such block under an older program's note", Damage::olderNote},
        {"noise in the log", Damage::log},
    };
    ASSERT_EQ(sync().status, 0);
    for (const auto& [name, damage] : rows) {
        SCOPED_TRACE(name);
        const ProcessResult clean = sync();
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_TRUE(fs::exists(log)) << "a run leaves its log beside the database";
        const fs::path file = damage == Damage::log ? log : database();
        std::size_t at = 0;
        if (damage == Damage::log) {
            const std::optional<std::size_t> place = failingLogPlace();
            ASSERT_TRUE(place.has_value()) << "no noise in the log's second half makes its replay fail";
            at = *place;
        } else {
            const std::vector<std::size_t> blocks = abortingBlocks();
            ASSERT_FALSE(blocks.empty()) << "no block's noise aborts the replay of this pair";
            at = kHeaders + (damage == Damage::lastAbortingBlock ? blocks.back() : blocks.front()) * kBlock + 4096;
        }
        if (damage == Damage::olderNote) {
            // What the note held before it vouched for the bytes: each file's device, inode,
            // size and time of change.
            std::string older;
            for (const fs::path& each : {database(), log}) {
                struct stat info {};
                ASSERT_EQ(::stat(each.c_str(), &info), 0);
                for (const auto value : {std::uintmax_t(info.st_dev), std::uintmax_t(info.st_ino), std::uintmax_t(info.st_size),
                                         std::uintmax_t(info.st_mtim.tv_sec), std::uintmax_t(info.st_mtim.tv_nsec)}) {
                    older += std::to_string(value) + " ";
                }
            }
            writeFile(database().string() + ".closed", older + "\n");
        }
        // The noise written in place, in the same file, and its times put back.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const std::string damaged = noise(readFile(file), at);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, damaged.data() + at, 64, static_cast<off_t>(at)), 64);
        ::close(fd);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        const std::set<std::string> asideBefore = asideNames();

        std::vector<ProcessResult> runs;
        for (int run = 0; run < 3; ++run) {
            runs.push_back(sync());
            EXPECT_FALSE(endedBySignal(runs.back())) << "run " << run << ": " << runs.back().err;
            EXPECT_EQ(runs.back().status, 0) << "run " << run << ": " << runs.back().err;
        }
        std::vector<std::string> aside;
        for (const std::string& each : asideNames()) {
            if (!asideBefore.contains(each)) {
                aside.push_back(each);
            }
        }
        const std::vector<std::string> warnings = warningsOf(runs[0].out);
        EXPECT_EQ(warningsOf(runs[1].out), std::vector<std::string>{});
        // The damaged file aside, its damage as it was: the database with its log, or the log.
        EXPECT_EQ(warnings.size(), 1u) << runs[0].out;
        EXPECT_EQ(aside.size(), damage == Damage::log ? 1u : 2u) << ::testing::PrintToString(aside);
        if (warnings.size() != 1 || aside.empty()) {
            continue;
        }
        EXPECT_EQ(aside[0].ends_with(".wal"), damage == Damage::log) << aside[0];
        if (aside.size() == 2) {
            EXPECT_EQ(aside[1], aside[0] + ".wal");
        }
        EXPECT_EQ(readFile(data() / aside[0]).substr(at, 64), damaged.substr(at, 64));
        EXPECT_NE(warnings[0].find((data() / aside[0]).string()), std::string::npos) << warnings[0];
    }
}

// While the trial runs (held by its stand-in): SIGINT to the run's process group at moments
// across it, the trial child ended by SIGINT or SIGTERM, its time limit, or another process
// holding the file. No run ends by a signal: each ends stopped, or failed with a text, and
// the next run succeeds.
TEST_F(SyncTrialOpenTest, ATrialEndedAnyWayButACleanOpenNeverLetsTheRunOpenThePair) {
    const ProcessResult first = sync();
    ASSERT_EQ(first.status, 0) << first.err;
    enum class End { interruptGroup, signalChild, timeLimit, otherProcessLock };
    struct Row {
        std::string name;
        End end;
        int value;  // milliseconds after the trial began, or the signal
        std::string said;
    };
    const std::vector<Row> rows = {
        {"SIGINT to the group as the trial begins", End::interruptGroup, 0, "sync stopped"},
        {"SIGINT to the group 30 ms into the trial", End::interruptGroup, 30, "sync stopped"},
        {"SIGINT to the group 120 ms into the trial", End::interruptGroup, 120, "sync stopped"},
        {"SIGINT to the group 400 ms into the trial", End::interruptGroup, 400, "sync stopped"},
        {"the trial child ended by SIGINT", End::signalChild, SIGINT, "trial process: it was ended by signal 2"},
        {"the trial child ended by SIGTERM", End::signalChild, SIGTERM, "trial process: it was ended by signal 15"},
        {"the trial's time limit", End::timeLimit, 0, "trial process: it took longer than 700 ms"},
        {"another process holds the file", End::otherProcessLock, 0, "lock"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        putBackFromACopy();
        const fs::path held = home.path() / ("held-" + std::to_string(++number));
        std::vector<std::string> extra = {std::string(kStandIn) + (row.end == End::otherProcessLock ? "hold-open:" : "hold:") +
                                          held.string()};
        if (row.end == End::timeLimit) {
            extra.push_back("MARROWDALE_DUCKDB_TRIAL_LIMIT_MS=700");
        }
        std::future<ProcessResult> running = std::async(std::launch::async, [&] { return sync(extra); });
        const pid_t child = standInProcess(held);
        ASSERT_GT(child, 0);
        const pid_t program = parentOf(child);
        ProcessResult result;
        switch (row.end) {
            case End::interruptGroup:
                std::this_thread::sleep_for(std::chrono::milliseconds(row.value));
                ASSERT_GT(program, 1);
                ::kill(-program, SIGINT);  // as a terminal's Ctrl-C: the program's own group
                break;
            case End::signalChild:
                ::kill(child, row.value);
                break;
            case End::timeLimit:
                break;
            case End::otherProcessLock: {
                // This run's trial child holds the file open: a second run (with a data home of
                // its own, so not waiting for this run's lock) meets the lock in its own trial,
                // which its stand-in holds until the test has seen it: a run that opened the pair
                // itself would meet the same lock with the same text, but start no trial. The
                // holder never hands the file over, so the second run waits for that only
                // briefly (its retries still run) instead of the seconds a player's run gives it.
                const fs::path otherHeld = home.path() / ("other-held-" + std::to_string(number));
                std::future<ProcessResult> otherRunning = std::async(std::launch::async, [&] {
                    return sync({"XDG_DATA_HOME=" + (home.path() / "other").string(),
                                 "MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS=300", std::string(kStandIn) + "hold:" + otherHeld.string()},
                                {"--skip-java-repair"});
                });
                const pid_t otherChild = standInProcess(otherHeld, &otherRunning);
                const pid_t otherProgram = otherChild > 0 ? parentOf(otherChild) : 0;
                std::ofstream(otherHeld.string() + ".release") << "go";
                const ProcessResult other = otherRunning.get();
                std::ofstream(held.string() + ".release") << "go";
                EXPECT_GT(otherChild, 0) << "the second run met the lock without a trial: " << other.err;
                EXPECT_TRUE(otherProgram > 1 && otherProgram != program) << "not the second run's trial: " << otherProgram;
                EXPECT_FALSE(endedBySignal(other)) << other.status;
                EXPECT_EQ(other.status, 1) << other.out;
                EXPECT_NE(other.err.find(row.said), std::string::npos) << other.err;
                break;
            }
        }
        result = running.get();
        EXPECT_TRUE(gone(child)) << "the trial child outlived its run";
        EXPECT_FALSE(endedBySignal(result)) << result.status << "\n" << result.err;
        if (row.end != End::otherProcessLock) {
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_NE(result.err.find(row.said), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
        }
        const ProcessResult next = sync();
        EXPECT_EQ(next.status, 0) << next.err;
    }
}

// client.duckdb is a symbolic link to a file in another folder: the trial tries the file
// it names; its abort sets that file aside beside itself; the link stays a link to a new
// file, and the runs after succeed.
TEST_F(SyncTrialOpenTest, ALinkedDatabaseIsTriedAndSetAsideAsTheFileItNames) {
    const ProcessResult first = sync();
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path drive = home.path() / "drive";
    fs::create_directories(drive);
    const fs::path real = drive / "kept.duckdb";
    fs::rename(database(), real);
    fs::create_symlink(real, database());
    putBackFromACopy();

    std::vector<ProcessResult> runs;
    runs.push_back(sync({std::string(kStandIn) + "abort"}));
    runs.push_back(sync());
    runs.push_back(sync());
    for (std::size_t run = 0; run < runs.size(); ++run) {
        EXPECT_FALSE(endedBySignal(runs[run])) << "run " << run << ": " << runs[run].err;
        EXPECT_EQ(runs[run].status, 0) << "run " << run << ": " << runs[run].err;
    }
    const std::vector<std::string> warnings = warningsOf(runs[0].out);
    ASSERT_EQ(warnings.size(), 1u) << runs[0].out;
    EXPECT_EQ(warningsOf(runs[1].out), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(database())));
    EXPECT_EQ(fs::read_symlink(database()), real);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(drive)) {
        if (entry.path().filename().string().rfind("kept.duckdb.unreadable-", 0) == 0) {
            aside.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(warnings[0].find(aside[0]), std::string::npos) << warnings[0];
}

// A run ended by a second signal after its database went aside and before its log
// followed: the next run moves the log beside the database and tells of the database's
// move; nothing is said to be found without its database. (The program takes its signals
// on one thread: the second is sent once that thread has taken the first, or the two merge.)
TEST_F(SyncTrialOpenTest, ARunEndedBetweenTheMovesOfThePairLeavesTheMoveToTheNextRun) {
    const ProcessResult first = sync();
    ASSERT_EQ(first.status, 0) << first.err;
    putBackFromACopy();
    const fs::path paused = home.path() / "paused";
    std::future<ProcessResult> running = std::async(std::launch::async, [&] {
        return sync({std::string(kStandIn) + "abort", "MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES=" + paused.string()});
    });
    const pid_t program = standInProcess(paused);
    ASSERT_GT(program, 1);
    ::kill(-program, SIGINT);
    ASSERT_TRUE(taken(program, SIGINT));
    ::kill(-program, SIGINT);  // the second, once the first was taken: the program ends at once
    const ProcessResult ended = running.get();
    EXPECT_EQ(ended.status, 128 + SIGINT) << ended.err;
    ASSERT_FALSE(fs::exists(database()));
    ASSERT_TRUE(fs::exists(database().string() + ".wal"));

    const ProcessResult next = sync();
    ASSERT_EQ(next.status, 0) << next.err;
    const std::vector<std::string> warnings = warningsOf(next.out);
    ASSERT_EQ(warnings.size(), 1u) << next.out;
    EXPECT_NE(warnings[0].find("ended a process by signal " + std::to_string(SIGABRT)), std::string::npos) << warnings[0];
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(data())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("client.duckdb.unreadable-", 0) == 0) {
            aside.push_back(name);
        }
    }
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), 2u) << ::testing::PrintToString(aside);
    EXPECT_EQ(aside[1], aside[0] + ".wal");
    EXPECT_NE(warnings[0].find((data() / aside[0]).string()), std::string::npos) << warnings[0];
    const ProcessResult again = sync();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(warningsOf(again.out), std::vector<std::string>{});
}

}  // namespace
}  // namespace marrowdale::testing
