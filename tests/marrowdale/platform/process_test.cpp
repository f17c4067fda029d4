#include "marrowdale/platform/process.h"

#include "marrowdale/platform/platform_error.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>
#include <string>
#include <stop_token>
#include <thread>

#include <sys/resource.h>
#include <sys/types.h>

namespace marrowdale::platform {
namespace {

using namespace std::chrono_literals;

/// Whether the process exists and has not exited (an exited child of another parent may
/// linger as a zombie until it is reaped).
bool processIsRunning(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

TEST(ProcessTest, ReportsExitCodes) {
    for (int code : {0, 1, 3, 255}) {
        auto result = runProcess("/bin/sh", {"-c", "exit " + std::to_string(code)});
        EXPECT_EQ(result.termination, ProcessTermination::exited);
        EXPECT_EQ(result.exitStatus, code);
        EXPECT_EQ(result.succeeded(), code == 0);
    }
}

TEST(ProcessTest, ReportsDeathBySignal) {
    auto result = runProcess("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_EQ(result.termination, ProcessTermination::signalled);
    EXPECT_EQ(result.exitStatus, SIGTERM);
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessTest, JoinsStandardOutputAndErrorInWriteOrder) {
    auto result = runProcess("/bin/sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2; exit 2"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.output, "one\ntwo\nthree\nfour\n");
}

TEST(ProcessTest, PassesArgumentsUnchangedWithoutAShell) {
    auto result = runProcess("/usr/bin/printf", {"[%s]", "a b", "$HOME", "*", "'\""});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "[a b][$HOME][*]['\"]");
}

TEST(ProcessTest, FindsProgramsWithoutASlashInPath) {
    auto result = runProcess("printf", {"found"});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "found");
}

TEST(ProcessTest, DrainsLargeOutputWhileTheChildRuns) {
    // Far more than a pipe buffer: the child would block forever if the
    // output were only read after it exits.
    auto result = runProcess("/usr/bin/head", {"-c", "4194304", "/dev/zero"},
                             {.timeLimit = 60s, .outputLimit = std::size_t{8} << 20});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), 4194304u);
    EXPECT_FALSE(result.outputTruncated);
}

// A child that prints far more than the limit leaves exactly the end of its output, as
// long as the limit, and says the rest was dropped; output within the limit is whole.
TEST(ProcessTest, KeepsABoundedTailOfTheOutput) {
    const auto numbers = [](int last) {
        std::string text;
        for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
        return text;
    };
    struct Case {
        int last;                                 // seq 1 <last>
        std::optional<std::size_t> limit;         // the default (64 KiB) when absent
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {1'000'000, std::nullopt, std::size_t{64} << 10},  // 6.9 MB printed
        {1'000'000, 100, 100},
        {1'000, std::nullopt, 3'893},  // within the limit: everything
        {1'000, 3'893, 3'893},         // exactly the limit
    };
    for (const Case& c : cases) {
        ProcessOptions options{.timeLimit = 60s};
        if (c.limit) options.outputLimit = *c.limit;
        const auto result = runProcess("/usr/bin/seq", {"1", std::to_string(c.last)}, options);
        ASSERT_TRUE(result.succeeded());
        const std::string all = numbers(c.last);
        EXPECT_EQ(result.output.size(), c.kept) << c.last;
        EXPECT_EQ(result.output, all.substr(all.size() - std::min(c.kept, all.size()))) << c.last;
        EXPECT_EQ(result.outputTruncated, c.kept < all.size()) << c.last;
    }
}

TEST(ProcessTest, GivesTheChildNoStandardInput) {
    auto result = runProcess("/bin/cat", {}, {.timeLimit = 30s});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "");
}

TEST(ProcessTest, KillsAChildThatOutrunsItsTimeLimit) {
    auto result = runProcess("/bin/sh", {"-c", "echo started; exec sleep 30"}, {.timeLimit = 300ms});
    EXPECT_EQ(result.termination, ProcessTermination::timedOut);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, "started\n");
}

/// A shell script for `sh -c` that starts a process in its group which writes `marker`
/// after 2 s unless it is killed, writes that process's id to `pidFile`, and then waits for
/// it when `wait` (else exits at once, leaving it behind).
std::string leavesALateWriter(const std::filesystem::path& marker, const std::filesystem::path& pidFile, bool wait) {
    return "(sleep 2; echo late > '" + marker.string() + "') & echo $! > '" + pidFile.string() + "'" +
           (wait ? "; wait" : "");
}

/// The process id written to `pidFile`, waiting up to 10 s for it to appear; 0 without one.
pid_t pidFrom(const std::filesystem::path& pidFile) {
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid <= 0; ++i) {
        std::ifstream(pidFile) >> pid;
        if (pid <= 0) std::this_thread::sleep_for(10ms);
    }
    return pid;
}

/// Waits until what leavesALateWriter started is gone: at once when it was killed, after
/// writing the marker when it was not. Without its process id, waits out its 2 s.
void waitForTheLateWriter(const std::filesystem::path& pidFile) {
    pid_t writer = 0;
    std::ifstream(pidFile) >> writer;
    if (writer > 0) {
        for (int i = 0; i < 500 && processIsRunning(writer); ++i) std::this_thread::sleep_for(10ms);
    } else {
        std::this_thread::sleep_for(2500ms);
    }
}

// However the child ends (it exits, its time runs out, a stop comes), whatever it started in
// its process group ends with it: nothing it left behind goes on writing.
TEST(ProcessTest, TheChildsProcessGroupEndsWithTheChild) {
    enum class End { exits, timeLimit, stop };
    struct Case {
        const char* name;
        End end;
        ProcessTermination termination;
    };
    const Case cases[] = {
        {"the child exits and leaves a process behind", End::exits, ProcessTermination::exited},
        {"the time limit", End::timeLimit, ProcessTermination::timedOut},
        {"a stop", End::stop, ProcessTermination::stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const auto marker = folder.path() / "late";
        const auto pidFile = folder.path() / "writer";
        std::stop_source stopper;
        // The stop comes once the writer has started.
        std::jthread stopping;
        if (c.end == End::stop) {
            stopping = std::jthread([&] {
                if (pidFrom(pidFile) > 0) stopper.request_stop();
            });
        }
        ProcessOptions options{.timeLimit = c.end == End::timeLimit ? 200ms : 30s, .stop = stopper.get_token()};
        const auto began = std::chrono::steady_clock::now();
        const auto result =
            runProcess("/bin/sh", {"-c", leavesALateWriter(marker, pidFile, c.end != End::exits)}, options);
        const auto took = std::chrono::steady_clock::now() - began;
        stopping = {};
        EXPECT_EQ(result.termination, c.termination);
        EXPECT_EQ(result.exitStatus, c.end == End::exits ? 0 : -1);
        EXPECT_LT(took, 1500ms);
        waitForTheLateWriter(pidFile);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(ProcessTest, AStopRequestedBeforehandStartsNothing) {
    testing::TempFolder folder;
    std::stop_source stopper;
    stopper.request_stop();
    const auto result = runProcess("/bin/sh", {"-c", "echo ran > '" + (folder.path() / "ran").string() + "'"},
                                   {.stop = stopper.get_token()});
    EXPECT_EQ(result.termination, ProcessTermination::stopped);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "ran"));
}

// A program that ends without returning through runProcess's callers (a second signal, a
// forced exit) takes its running children's process groups with it, and starts no child
// after that: killChildProcessGroups() called directly, and the handlers that call it on a
// termination signal.
TEST(ProcessTest, ChildrenEndWithAProgramThatEndsAbruptly) {
    struct Case {
        const char* name;
        int signal;  // 0: killChildProcessGroups() and _exit(0)
    };
    const Case cases[] = {{"killChildProcessGroups", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                          {"SIGINT", SIGINT},            {"SIGQUIT", SIGQUIT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const auto marker = folder.path() / "late";
        const auto pidFile = folder.path() / "writer";
        const auto program = [&] {
            if (c.signal != 0) killChildProcessGroupsOnTerminationSignals();
            std::thread running([&] {
                try {
                    (void)runProcess("/bin/sh", {"-c", leavesALateWriter(marker, pidFile, true)}, {.timeLimit = 30s});
                } catch (const PlatformError&) {
                }
            });
            if (pidFrom(pidFile) <= 0) std::_Exit(2);
            if (c.signal != 0) {
                const rlimit noCoreFile{0, 0};
                (void)::setrlimit(RLIMIT_CORE, &noCoreFile);  // SIGQUIT's default would write one
                ::raise(c.signal);
                std::_Exit(3);  // not reached: the signal ends the program
            }
            killChildProcessGroups();
            running.join();
            try {
                (void)runProcess("/bin/true", {});
                std::_Exit(4);  // a child started after the kill
            } catch (const PlatformError& error) {
                std::_Exit(error.code() == PlatformErrorCode::processStartFailed ? 0 : 5);
            }
        };
        if (c.signal == 0) {
            EXPECT_EXIT(program(), ::testing::ExitedWithCode(0), "");
        } else {
            EXPECT_EXIT(program(), ::testing::KilledBySignal(c.signal), "");
        }
        waitForTheLateWriter(pidFile);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(ProcessTest, ReturnsWhenTheChildExitsWhileABackgroundProcessHoldsThePipe) {
    auto result = runProcess("/bin/sh", {"-c", "sleep 20 & echo parent done"}, {.timeLimit = 15s});
    EXPECT_EQ(result.termination, ProcessTermination::exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "parent done\n");
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
    testing::TempFolder folder;
    auto result = runProcess("/bin/pwd", {}, {.workingDirectory = folder.path()});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, std::filesystem::canonical(folder.path()).string() + "\n");
}

TEST(ProcessTest, MissingProgramThrowsStartFailure) {
    for (const std::string program : {"/nonexistent/marrowdale-no-such-program", "marrowdale-no-such-program"}) {
        try {
            runProcess(program, {"x"});
            FAIL() << "expected a start failure for " << program;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), PlatformErrorCode::processStartFailed);
            EXPECT_EQ(std::string(error.what()),
                      "could not start process: " + program + ": No such file or directory");
        }
    }
}

} // namespace
} // namespace marrowdale::platform
