#include "marrowdale/contracts/duckdb_trial_open.h"

#include "marrowdale/contracts/duckdb_instance.h"
#include "marrowdale/contracts/duckdb_new_file.h"
#include "marrowdale/contracts/duckdb_test_switches.h"
#include "marrowdale/contracts/sha256_hasher.h"
#include "marrowdale/platform/platform_error.h"
#include "marrowdale/platform/process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace marrowdale::contracts::duckdb_detail {

namespace {

// The environment of a trial child: the file to open, and the process that waits for it.
constexpr const char* kTrialFile = "MARROWDALE_DUCKDB_TRIAL_OPEN";
constexpr const char* kTrialParent = "MARROWDALE_DUCKDB_TRIAL_PARENT";
// (For tests of what happens around a trial, the test variants take a stand-in for the
// child's open and a shorter limit: see duckdb_test_switches.h.)

constexpr std::chrono::milliseconds kTrialLimitDefault{120'000};

// How the trial child ends: opened, or its open failed with DuckDB's text on its output.
constexpr int kOpened = 0;
constexpr int kOpenFailed = 3;
constexpr std::string_view kOpenFailedPrefix = "duckdb open failed: ";

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes this process's id to `file` and waits for "<file>.release"; whether it says "abort".
bool holdUntilReleased(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, std::to_string(::getpid()) + "\n");
        ::close(fd);
    }
    const std::string release = file + ".release";
    for (int waited = 0; waited < 6000; ++waited) {
        const int released = ::open(release.c_str(), O_RDONLY | O_CLOEXEC);
        if (released >= 0) {
            char text[5] = {};
            const ssize_t got = ::read(released, text, sizeof(text));
            ::close(released);
            return got == 5 && std::string_view(text, 5) == "abort";
        }
        const timespec pause{0, 10'000'000};
        (void)::nanosleep(&pause, nullptr);
    }
    return false;
}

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
        using StandIn = test_switches::TrialStandIn;
        const StandIn standIn = test_switches::trialStandIn();
        if (standIn.action == StandIn::Action::abort ||
            (standIn.action == StandIn::Action::hold && holdUntilReleased(standIn.file))) {
            std::abort();
        }
        try {
            const bool opened = openHandle(path, false) != nullptr;
            if (opened && standIn.action == StandIn::Action::holdOpen && holdUntilReleased(standIn.file)) {
                std::abort();
            }
            ::_exit(opened ? kOpened : 1);
        } catch (const std::exception& failure) {
            std::string_view text = failure.what();
            if (text.starts_with(kOpenFailedPrefix)) {
                text.remove_prefix(kOpenFailedPrefix.size());
            }
            writeAll(STDOUT_FILENO, text);
            ::_exit(kOpenFailed);
        }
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

std::string signalText(int signal) {
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + " (" + (name != nullptr ? name : "unknown") + ")";
}

std::chrono::milliseconds trialLimit() {
    return test_switches::trialLimit().value_or(kTrialLimitDefault);
}

const timespec& changed(const struct stat& file) {
#if defined(__APPLE__)
    return file.st_mtimespec;
#else
    return file.st_mtim;
#endif
}

std::string noteOf(const std::string& path) {
    return path + ".closed";
}

// The state of the pair a clean close leaves: the database's and the log's identity, size
// and time of change. Empty when there is no log to note.
std::string stateOf(const std::string& path, std::pair<struct stat, struct stat>* files = nullptr) {
    struct stat database {};
    struct stat log {};
    if (::stat(fileNamedBy(path).c_str(), &database) != 0 || !S_ISREG(database.st_mode) ||
        ::stat((path + ".wal").c_str(), &log) != 0 || !S_ISREG(log.st_mode) || log.st_size == 0) {
        return {};
    }
    std::string state;
    for (const struct stat* file : {&database, &log}) {
        for (const std::uintmax_t value :
             {static_cast<std::uintmax_t>(file->st_dev), static_cast<std::uintmax_t>(file->st_ino),
              static_cast<std::uintmax_t>(file->st_size), static_cast<std::uintmax_t>(changed(*file).tv_sec),
              static_cast<std::uintmax_t>(changed(*file).tv_nsec)}) {
            state += std::to_string(value) + " ";
        }
    }
    state += "\n";
    if (files != nullptr) {
        *files = {database, log};
    }
    return state;
}

// What a note vouches for: the pair's state (stateOf) and the bytes of both files, as the
// SHA-256 of each, read once. Damage in place (a bad disk block) changes the bytes and
// keeps every time. Empty when there is no log, a file cannot be read, or the pair changed
// while it was read.
std::string bytesOf(const std::string& path, const std::string& state) {
    std::pair<struct stat, struct stat> files;
    if (state.empty() || stateOf(path, &files) != state) {
        return {};
    }
    std::string bytes = state;
    try {
        for (const auto& [name, file] : {std::pair{fileNamedBy(path), &files.first}, std::pair{path + ".wal", &files.second}}) {
            bytes += "sha256 " + SHA256Hasher::hashFile(name, static_cast<std::uint64_t>(file->st_dev),
                                                        static_cast<std::uint64_t>(file->st_ino)) + "\n";
        }
    } catch (const std::exception&) {
        return {};
    }
    return stateOf(path) == state ? bytes : std::string();
}

// Takes the note of a clean close beside `path`, if any: whether it was there, taken by this
// process (no other open takes it too) and still describes the pair as it is, bytes and all.
// A note without the bytes' digests (an older program's) describes no pair.
bool takeCleanCloseNote(const std::string& path) {
    const std::string note = noteOf(path);
    const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    char text[1024];
    ssize_t got = 0;
    do {
        got = ::read(fd, text, sizeof(text));
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    const bool taken = ::unlink(note.c_str()) == 0;
    if (!taken || got <= 0) {
        return false;
    }
    const std::string_view noted(text, static_cast<std::size_t>(got));
    const std::string state = stateOf(path);
    // (The digests are computed only for a pair whose identity, size and times still match.)
    return !state.empty() && noted.starts_with(state) && noted == bytesOf(path, state);
}

// The pairs whose trial in this process proved nothing (timed out, ended otherwise): by
// path, the pair's state, the failure and until when it stands. An open of the same pair
// meanwhile (a run's record after its preparation) fails at once with that failure instead
// of waiting as long again; a later one (a watcher's next cycle) tries again. Used under
// the process lock only.
struct UnclearTrial {
    std::string state;
    std::string failure;
    std::chrono::steady_clock::time_point until;
};
std::map<std::string, UnclearTrial>& unclearTrials() {
    static auto* pairs = new std::map<std::string, UnclearTrial>();  // never destroyed, like the instance
    return *pairs;
}

} // namespace

std::optional<std::string> openFirstInATrial(const std::string& path, std::stop_token stop) {
    const bool closedCleanly = takeCleanCloseNote(path);
    struct stat log {};
    if (::stat((path + ".wal").c_str(), &log) != 0 || log.st_size == 0) {
        return std::nullopt;  // nothing to replay: the open reads what the last checkpoint wrote
    }
    const std::string file = fileNamedBy(path);
    struct stat database {};
    if (::stat(file.c_str(), &database) != 0 || !S_ISREG(database.st_mode) || closedCleanly) {
        return std::nullopt;  // (a log without its database: moved aside before the open)
    }
    const std::pair<dev_t, ino_t> tried{database.st_dev, database.st_ino};
    const std::string program = ownProgram();
    const std::string cannot = "duckdb open failed: could not open " + path + " and replay its log first in a trial process: ";
    const std::string state = stateOf(path);
    const std::chrono::milliseconds limit = trialLimit();
    if (const auto found = unclearTrials().find(path); found != unclearTrials().end() && found->second.state == state &&
                                                       std::chrono::steady_clock::now() < found->second.until) {
        fail(found->second.failure);
    }
    const auto unclear = [&](const std::string& why) {
        unclearTrials()[path] = {state, cannot + why, std::chrono::steady_clock::now() + limit};
        return cannot + why;
    };
    if (program.empty()) {
        fail(cannot + "this program's own file is unknown");
    }
    platform::ProcessOptions options;
    options.timeLimit = limit;
    options.stop = stop;
    options.outputLimit = 4096;
    options.environment = {std::string(kTrialFile) + "=" + path,
                           std::string(kTrialParent) + "=" + std::to_string(::getpid())};
    platform::ProcessResult result;
    try {
        const TrialUnderLock underLock;  // (a call that waits for the process lock meanwhile takes its own stop)
        result = platform::runProcess(program, {}, options);
    } catch (const platform::PlatformError& error) {
        fail(cannot + error.what());
    }
    switch (result.termination) {
        case platform::ProcessTermination::exited:
            if (result.exitStatus == kOpened) {
                return std::nullopt;
            }
            if (result.exitStatus == kOpenFailed && !result.output.empty()) {
                return result.output;
            }
            fail(unclear("it ended with status " + std::to_string(result.exitStatus)));
        case platform::ProcessTermination::signalled:
            if (isCrashSignal(result.exitStatus)) {
                setAsideDamaged(path,
                                "duckdb open failed: opening " + path + " and replaying its log ended a process by " +
                                    signalText(result.exitStatus),
                                tried);
                return std::nullopt;
            }
            fail(unclear("it was ended by " + signalText(result.exitStatus)));
        case platform::ProcessTermination::timedOut:
            fail(unclear("it took longer than " +
                 (options.timeLimit.count() % 1000 == 0 ? std::to_string(options.timeLimit.count() / 1000) + " s"
                                                        : std::to_string(options.timeLimit.count()) + " ms") +
                 " and was ended"));
        case platform::ProcessTermination::stopped:
            break;
    }
    throw DuckDBOpenStopped("duckdb open stopped: opening " + path + " was stopped while a trial process replayed its log");
}

CleanClose::CleanClose(const std::string& path) : path(path), state(path.empty() ? std::string() : stateOf(path)) {}

void CleanClose::note() const {
    // Nothing when there is no log left, the pair changed meanwhile (another process holds
    // it) or its bytes could not be read.
    const std::string bytes = bytesOf(path, state);
    if (bytes.empty()) {
        return;
    }
    // (A note cut short by a kill describes no pair: the next open makes a trial.)
    const int fd = ::open(noteOf(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        writeAll(fd, bytes);
        ::close(fd);
    }
}

} // namespace marrowdale::contracts::duckdb_detail
