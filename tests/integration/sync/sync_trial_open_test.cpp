// The built marrowdale-client-sync program and the trial open of its database: a run that
// ended cleanly leaves no trial for the next; a trial that a signal, a time limit, a stop or
// another process's lock ends never lets the run open the pair itself, and no run ends by a
// crash signal; a database that is a symbolic link is tried and set aside as the file it
// names. A stand-in for the trial child's open (it aborts, or waits to be told) stands for a
// pair whose replay aborts DuckDB.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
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

/// Waits (bounded) for a stand-in's process id in `file`.
pid_t standInProcess(const fs::path& file) {
    for (int round = 0; round < 6000; ++round) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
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
                // its own, so not waiting for this run's lock) meets the lock in its own trial.
                // The holder never hands the file over, so the second run waits for that only
                // briefly (its retries still run) instead of the seconds a player's run gives it.
                const ProcessResult other =
                    sync({"XDG_DATA_HOME=" + (home.path() / "other").string(), "MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS=300"},
                         {"--skip-java-repair"});
                std::ofstream(held.string() + ".release") << "go";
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
