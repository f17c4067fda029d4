/*
 * Checks that a file lock excludes other processes as well as other holders in the same process,
 * that waiting for it can be stopped, and that a failure to open it is reported. The process test
 * uses pipes to fix the order of steps and a shared log to prove it. Each test has its own
 * temporary folder, so locks do not meet across tests.
 */
#include "marrowdale/platform/file_lock.h"

#include "marrowdale/platform/platform_error.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marrowdale::platform {
namespace {

using namespace std::chrono_literals;

// Writes straight to the descriptor in append mode. No buffer is left behind when the child ends
// with _exit, and lines stand in the order they were written. If the open fails nothing is
// written, which shows up when the log is compared.
void appendLine(const std::filesystem::path& log, const char* line) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        [[maybe_unused]] auto written = ::write(fd, line, std::char_traits<char>::length(line));
        ::close(fd);
    }
}

/// Waits (at most 2 s) until some process is blocked waiting for a lock on file. Linux lists
/// such waiters in /proc/locks ("->" lines naming the file's inode); elsewhere it waits 200 ms.
void waitUntilSomeoneWaitsForLock(const std::filesystem::path& file) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0 || !std::ifstream("/proc/locks").good()) {
        std::this_thread::sleep_for(200ms);
        return;
    }
    // The inode is the last part of a colon-separated field and is followed by a space. With both
    // ends included, inode 42 gives ":42 " and matches neither 142 nor 420.
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    // 400 rounds of 5 ms make the 2 s. Running out of rounds is not reported to the caller.
    for (int i = 0; i < 400; ++i) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

TEST(FileLockTest, SecondProcessWaitsUntilTheFirstReleases) {
    testing::TempFolder folder;
    const auto lockFile = folder.path() / "sync.lock";
    const auto log = folder.path() / "order.log";
    // One pipe for each direction: on locked the child tells that it holds the lock, on proceed
    // the parent tells it to let go.
    int locked[2];
    int proceed[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(proceed), 0);

    // Forks before the waiter thread is started.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes the pipe ends it does not use. If it kept the write end of proceed, its
    // read would not end when the parent goes away. It leaves through _exit so that it does not
    // run on into the rest of the tests.
    if (child == 0) {
        ::close(locked[0]);
        ::close(proceed[1]);
        auto lock = FileLock::acquire(lockFile);
        char byte = 'L';
        if (::write(locked[1], &byte, 1) != 1) {
            ::_exit(2);
        }
        // Hold the lock until the parent says so (or it goes away).
        [[maybe_unused]] auto ignored = ::read(proceed[0], &byte, 1);
        // Logged while the lock is still held; after the release the parent's line could come
        // first.
        appendLine(log, "child releases\n");
        lock.release();
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(proceed[0]);
    char byte = 0;
    // Blocks until the child has the lock. If the child dies early, the read returns 0, because
    // the parent has closed its own write end.
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);

    EXPECT_FALSE(FileLock::tryAcquire(lockFile).has_value());

    std::thread waiter([&] {
        auto lock = FileLock::acquire(lockFile);
        // Written under the lock, so this line can only follow the child's.
        appendLine(log, "parent acquired\n");
    });
    waitUntilSomeoneWaitsForLock(lockFile); // the waiter blocks in flock
    // Just one byte is sent, which is enough to end the child's read.
    ASSERT_EQ(::write(proceed[1], "go", 1), 1);
    waiter.join();

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(locked[0]);
    ::close(proceed[1]);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "child releases\nparent acquired\n");
    // The waiter's lock ended with its thread, so the file is free again.
    EXPECT_TRUE(FileLock::tryAcquire(lockFile).has_value());
}

TEST(FileLockTest, ExcludesOtherHoldersInTheSameProcessUntilReleased) {
    testing::TempFolder folder;
    const auto lockFile = folder.path() / "sync.lock";
    auto first = FileLock::acquire(lockFile);
    EXPECT_TRUE(first.held());
    // A second attempt in the same process is refused as well; the lock belongs to its holder, not
    // to the process.
    EXPECT_FALSE(FileLock::tryAcquire(lockFile).has_value());
    FileLock moved = std::move(first);
    // A move hands the lock over without a gap: the source no longer holds it, yet the file stays
    // locked.
    EXPECT_FALSE(first.held());
    EXPECT_FALSE(FileLock::tryAcquire(lockFile).has_value());
    moved.release();
    auto second = FileLock::tryAcquire(lockFile);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->held());
}

// A wait that can be stopped: it ends with the lock when the holder lets go, with nothing
// when a stop comes first (also one requested before the wait began), and a stop that can
// never come waits like acquire().
TEST(FileLockTest, AWaitEndsWithTheLockOrWithAStop) {
    enum class Then { holderLetsGo, stopRequested, stoppedBefore, noStopPossible };
    struct Case {
        const char* name;
        Then then;
        bool locked;
    };
    const Case cases[] = {
        {"the holder lets go", Then::holderLetsGo, true},
        {"a stop while another holds it", Then::stopRequested, false},
        {"a stop requested before the wait", Then::stoppedBefore, false},
        {"no stop possible", Then::noStopPossible, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const auto lockFile = folder.path() / "sync.lock";
        std::optional<FileLock> holder = FileLock::acquire(lockFile);
        std::stop_source stop;
        if (c.then == Then::stoppedBefore) stop.request_stop();
        // A default-constructed token has no stop source behind it, so a stop can never arrive.
        const std::stop_token token = c.then == Then::noStopPossible ? std::stop_token() : stop.get_token();
        auto waiter = std::async(std::launch::async, [&] { return FileLock::acquireUnlessStopped(lockFile, token); });
        // With the stop already requested the wait may end at once, so there is nothing to
        // observe.
        if (c.then != Then::stoppedBefore) {
            EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "it waits while the lock is held";
        }
        if (c.then == Then::stopRequested) {
            stop.request_stop();
        } else {
            // Also frees the lock in the stoppedBefore case, where the earlier stop must still win
            // and give no lock.
            holder.reset();
        }
        // Bounded, so a wait that does not end becomes a failed check instead of a hang.
        const bool ended = waiter.wait_for(5s) == std::future_status::ready;
        holder.reset();  // (a wait the stop did not end ends now)
        EXPECT_TRUE(ended);
        const std::optional<FileLock> lock = waiter.get();
        EXPECT_EQ(lock.has_value(), c.locked);
        // The waiter's lock is still alive in this scope, so a new attempt succeeds exactly when
        // the wait ended without one.
        EXPECT_EQ(FileLock::tryAcquire(lockFile).has_value(), !c.locked) << "held by the waiter alone";
    }
}

TEST(FileLockTest, UnopenableLockFileThrows) {
    testing::TempFolder folder;
    // The parent folder does not exist and acquire() does not create it, so opening fails.
    const auto lockFile = folder.path() / "missing" / "sync.lock";
    try {
        FileLock::acquire(lockFile);
        FAIL() << "expected a lock failure";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), PlatformErrorCode::fileLockFailed);
        EXPECT_EQ(std::string(error.what()),
                  "could not lock file: " + lockFile.string() + ": No such file or directory");
    }
}

} // namespace
} // namespace marrowdale::platform
