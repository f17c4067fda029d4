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
#include <thread>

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

TEST(ProcessTest, TimeOutAlsoKillsWhatTheChildStarted) {
    testing::TempFolder folder;
    const auto marker = folder.path() / "late";
    const auto pidFile = folder.path() / "grandchild";
    // The grandchild would write the marker after 2 s unless it is killed
    // together with its parent.
    auto result = runProcess("/bin/sh",
                             {"-c", "(sleep 2; echo late > '" + marker.string() + "') & echo $! > '" +
                                        pidFile.string() + "'; wait"},
                             {.timeLimit = 200ms});
    EXPECT_EQ(result.termination, ProcessTermination::timedOut);
    // Wait until the grandchild is gone: at once when it was killed, after writing the marker
    // when it was not. Without its process id, wait out its 2 s.
    pid_t grandchild = 0;
    std::ifstream(pidFile) >> grandchild;
    if (grandchild > 0) {
        for (int i = 0; i < 500 && processIsRunning(grandchild); ++i) std::this_thread::sleep_for(10ms);
    } else {
        std::this_thread::sleep_for(2500ms);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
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
