#include "marrowdale/contracts/duckdb_trial_open.h"

#include "marrowdale/contracts/duckdb_instance.h"
#include "marrowdale/contracts/duckdb_new_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace marrowdale::contracts::duckdb_detail {

namespace {

// The environment of a trial child: the file to open, and the process that waits for it.
constexpr const char* kTrialFile = "MARROWDALE_DUCKDB_TRIAL_OPEN";
constexpr const char* kTrialParent = "MARROWDALE_DUCKDB_TRIAL_PARENT";

// In the trial child, before main: the open, and nothing else; ends the process. Nothing
// is closed (closing would checkpoint the log into the file).
struct TrialChild {
    TrialChild() {
        const char* path = std::getenv(kTrialFile);
        const char* parent = std::getenv(kTrialParent);
        if (path == nullptr || parent == nullptr) {
            return;
        }
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the process that waits for it
#endif
        if (std::to_string(::getppid()) != parent) {
            ::_exit(1);
        }
        bool opened = false;
        try {
            opened = openHandle(path, false) != nullptr;
        } catch (const std::exception&) {
        }
        ::_exit(opened ? 0 : 1);
    }
};
const TrialChild trialChild;

std::string ownProgram() {
#if defined(__APPLE__)
    char path[PATH_MAX];
    std::uint32_t size = sizeof(path);
    return _NSGetExecutablePath(path, &size) == 0 ? std::string(path) : std::string();
#else
    return "/proc/self/exe";
#endif
}

bool isCrashSignal(int signal) {
    return signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// Starts the trial child; -1 when it cannot.
pid_t startTrialChild(const std::string& path) {
    const std::string program = ownProgram();
    if (program.empty()) {
        return -1;
    }
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(std::string(kTrialFile) + "=") && !text.starts_with(std::string(kTrialParent) + "=")) {
            entries.emplace_back(text);
        }
    }
    entries.push_back(std::string(kTrialFile) + "=" + path);
    entries.push_back(std::string(kTrialParent) + "=" + std::to_string(::getpid()));
    std::vector<char*> environment;
    for (std::string& entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    std::string name = program;
    char* arguments[] = {name.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // What an abort prints is not the program's output.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    // The program's own handlers and masks are not the child's: a terminal's Ctrl-C, or an
    // abort, ends it plainly.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT}) {
        sigaddset(&defaults, signal);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), &actions, &attributes, arguments, environment.data()) != 0) {
        child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

} // namespace

int crashSignalOfTrialOpen(const std::string& path, int limitSeconds) {
    const pid_t child = startTrialChild(path);
    if (child < 0) {
        return 0;  // not tried: the open here is made as ever
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    auto pause = std::chrono::microseconds(500);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            return 0;  // (reaped elsewhere)
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return 0;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    return WIFSIGNALED(status) && isCrashSignal(WTERMSIG(status)) ? WTERMSIG(status) : 0;
}

bool setAsideIfOpeningCrashes(const std::string& path) {
    struct stat log {};
    if (::lstat((path + ".wal").c_str(), &log) != 0 || log.st_size == 0) {
        return false;  // nothing to replay: the open reads what the last checkpoint wrote
    }
    struct stat database {};
    if (::lstat(path.c_str(), &database) != 0 || !S_ISREG(database.st_mode)) {
        return false;
    }
    const int signal = crashSignalOfTrialOpen(path);
    if (signal == 0) {
        return false;
    }
    const char* name = ::strsignal(signal);
    return setAsideDamaged(path, "duckdb open failed: opening " + path +
                                     " and replaying its log ended a process by signal " + std::to_string(signal) +
                                     " (" + (name != nullptr ? name : "unknown") + ")");
}

} // namespace marrowdale::contracts::duckdb_detail
