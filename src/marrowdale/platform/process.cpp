#include "marrowdale/platform/process.h"

#include "marrowdale/platform/platform_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marrowdale::platform {

namespace {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

void makeCloseOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The end of a child's output: at most `limit` bytes once taken. Between reads it holds up
// to twice that, so dropping the front costs one move per `limit` bytes read, not one per read.
class OutputTail {
public:
    explicit OutputTail(std::size_t limit) : limit_(limit) {}

    void append(const char* data, std::size_t size) {
        text_.append(data, size);
        if (text_.size() > 2 * limit_) keepLast();
    }

    /// Moves the output into `result`.
    void takeInto(ProcessResult& result) {
        keepLast();
        result.output = std::move(text_);
        result.outputTruncated = dropped_;
    }

private:
    void keepLast() {
        if (text_.size() > limit_) {
            text_.erase(0, text_.size() - limit_);
            dropped_ = true;
        }
    }

    std::size_t limit_;
    std::string text_;
    bool dropped_ = false;
};

enum class ReadState { data, endOfFile, empty };

ReadState readChunk(int fd, OutputTail& output) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
            return ReadState::data;
        }
        if (n == 0) {
            return ReadState::endOfFile;
        }
        if (errno != EINTR) {
            return ReadState::empty; // EAGAIN on a non-blocking drain, or a read error
        }
    }
}

ProcessResult resultFromStatus(int status, OutputTail& output) {
    ProcessResult result;
    output.takeInto(result);
    if (WIFEXITED(status)) {
        result.termination = ProcessTermination::exited;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termination = ProcessTermination::signalled;
        result.exitStatus = WTERMSIG(status);
    }
    return result;
}

// Waits for the child; returns false when the wait failed.
bool waitBlocking(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// The process groups of the children started here that have not been reaped: a slot holds
// 0 when free, -1 while its child is being started, else the child's process id, which is
// also its group's. Lock-free, so that a signal handler can read it.
constexpr std::size_t kChildSlots = 64;
std::atomic<pid_t> liveChildGroups[kChildSlots];
std::atomic<bool> childrenRefused{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// One slot of liveChildGroups for one child, from before it starts until it is reaped.
class ChildGroupSlot {
public:
    explicit ChildGroupSlot(const std::string& program) {
        for (std::atomic<pid_t>& slot : liveChildGroups) {
            pid_t free = 0;
            if (slot.compare_exchange_strong(free, -1)) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ == nullptr) {
            throw PlatformError(PlatformErrorCode::processStartFailed,
                                program + ": too many child processes at once");
        }
        if (childrenRefused.load()) {
            release();
            throw PlatformError(PlatformErrorCode::processStartFailed, program + ": the program is ending");
        }
    }
    ~ChildGroupSlot() { release(); }
    ChildGroupSlot(const ChildGroupSlot&) = delete;
    ChildGroupSlot& operator=(const ChildGroupSlot&) = delete;

    void hold(pid_t pid) {
        slot_->store(pid);
        // A kill of every group that has already passed this slot (it waits only briefly for
        // a child being started) must not miss this one.
        if (childrenRefused.load()) {
            ::kill(-pid, SIGKILL);
        }
    }
    void release() {
        if (slot_ != nullptr) {
            slot_->store(0);
            slot_ = nullptr;
        }
    }

private:
    std::atomic<pid_t>* slot_ = nullptr;
};

// Waits until the child has exited without reaping it: while it is a zombie neither its
// process id nor its group's can be given to another process, so its group can still be
// killed. Returns false when the wait failed.
bool waitForExitKeepingTheId(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Whether the child has exited (not reaped yet); -1 when the look failed, with errno set.
int hasExited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return -1;
    }
    return info.si_pid == pid ? 1 : 0;
}

} // namespace

void killChildProcessGroups() noexcept {
    childrenRefused.store(true);
    for (std::atomic<pid_t>& slot : liveChildGroups) {
        pid_t group = slot.load();
        // A child being started gets its id within microseconds; a start interrupted by the
        // very signal this kill answers never does, so the wait is bounded.
        for (int waited = 0; group == -1 && waited < 100; ++waited) {
            const timespec pause{0, 1'000'000};
            (void)::nanosleep(&pause, nullptr);
            group = slot.load();
        }
        if (group > 0) {
            (void)::kill(-group, SIGKILL);
        }
    }
}

namespace {

void killChildrenThenEnd(int signal) {
    const int savedErrno = errno;
    killChildProcessGroups();
    // The default action is taken once this handler returns and the signal is unblocked.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)::sigaction(signal, &standard, nullptr);
    (void)::raise(signal);
    errno = savedErrno;
}

} // namespace

void killChildProcessGroupsOnTerminationSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = killChildrenThenEnd;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        (void)::sigaction(signal, &handler, nullptr);
    }
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    if (options.stop.stop_requested()) {
        ProcessResult result;
        result.termination = ProcessTermination::stopped;
        result.exitStatus = -1;
        return result;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        throw PlatformError(PlatformErrorCode::processStartFailed, describeErrno(program, errno));
    }
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    makeCloseOnExec(readEnd.get());
    makeCloseOnExec(writeEnd.get());

    SpawnAttributes spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDERR_FILENO);
    std::string workingDirectory;
    if (options.workingDirectory) {
        workingDirectory = options.workingDirectory->string();
        posix_spawn_file_actions_addchdir_np(&spawn.actions, workingDirectory.c_str());
    }
    // Own process group, so that whatever the child started can be killed with it;
    // default signal handling and an empty mask in the child.
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigdefault(&spawn.attr, &allSignals);
    posix_spawnattr_setsigmask(&spawn.attr, &noSignals);
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setflags(&spawn.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argvStorage;
    argvStorage.reserve(arguments.size() + 1);
    argvStorage.push_back(program);
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argvStorage.size() + 1);
    for (auto& argument : argvStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    std::vector<char*> environment;
    if (!options.environment.empty()) {
        const auto replaced = [&](const char* entry) {
            const std::string_view text(entry);
            for (const std::string& added : options.environment) {
                const std::size_t equals = added.find('=');
                if (equals != std::string::npos && text.size() > equals && text.compare(0, equals + 1, added, 0, equals + 1) == 0) {
                    return true;
                }
            }
            return false;
        };
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (!replaced(*entry)) {
                environmentStorage.emplace_back(*entry);
            }
        }
        environmentStorage.insert(environmentStorage.end(), options.environment.begin(), options.environment.end());
        for (std::string& entry : environmentStorage) {
            environment.push_back(entry.data());
        }
        environment.push_back(nullptr);
    }
    char** const childEnvironment = environment.empty() ? environ : environment.data();

    ChildGroupSlot slot(program);
    pid_t pid = 0;
    const bool searchPath = program.find('/') == std::string::npos;
    int rc = searchPath
                 ? ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), childEnvironment)
                 : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), childEnvironment);
    if (rc != 0) {
        throw PlatformError(PlatformErrorCode::processStartFailed, describeErrno(program, rc));
    }
    slot.hold(pid);
    writeEnd.reset();
    // Ends the child's group and reaps the child: kills the whole group first when `kill`,
    // else only what the child left behind once it has exited. The slot is given up before
    // the reap, while the zombie still keeps the group's id from being reused.
    const auto endGroupAndReap = [&](bool kill, int& status) {
        if (kill) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        const bool exited = waitForExitKeepingTheId(pid);
        if (exited) {
            ::kill(-pid, SIGKILL);
        }
        slot.release();
        return waitBlocking(pid, status);
    };
    // Whatever ends this call early (a failed wait, a failed allocation) still stops and
    // reaps the child: no zombie, no orphan still running.
    struct ChildGuard {
        decltype(endGroupAndReap)& end;
        bool reaped = false;
        ~ChildGuard() {
            if (!reaped) {
                int ignored = 0;
                (void)end(true, ignored);
            }
        }
    } child{endGroupAndReap};

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeLimit;
    OutputTail output(options.outputLimit);
    int status = 0;
    bool pipeOpen = true;

    auto failWaiting = [&](int errnum) {
        if (errnum == ECHILD) {
            child.reaped = true;  // nothing left to wait for: never signal a pid that may be reused
            slot.release();
        }
        throw PlatformError(PlatformErrorCode::processWaitFailed, describeErrno(program, errnum));
    };
    auto killAndReap = [&](ProcessTermination termination) {
        int ignored = 0;
        child.reaped = true;
        (void)endGroupAndReap(true, ignored);
        ProcessResult result;
        result.termination = termination;
        result.exitStatus = -1;
        output.takeInto(result);
        return result;
    };
    // The child has exited: its group's leftovers go, then its status.
    auto finish = [&]() {
        child.reaped = true;
        if (!endGroupAndReap(false, status)) {
            failWaiting(errno);
        }
        if (pipeOpen) {
            // What is still buffered (something it started may have held the pipe open).
            int flags = ::fcntl(readEnd.get(), F_GETFL);
            ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
            while (readChunk(readEnd.get(), output) == ReadState::data) {
            }
        }
        return resultFromStatus(status, output);
    };

    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return killAndReap(ProcessTermination::timedOut);
        }
        if (options.stop.stop_requested()) {
            return killAndReap(ProcessTermination::stopped);
        }
        if (!pipeOpen) {
            // Output is complete; wait for the exit status, still bounded.
            const int exited = hasExited(pid);
            if (exited == 1) {
                return finish();
            }
            if (exited < 0 && errno != EINTR) {
                failWaiting(errno);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{readEnd.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(remaining + 1, 100)));
        if (ready < 0 && errno != EINTR) {
            failWaiting(errno);
        }
        if (ready > 0) {
            pipeOpen = readChunk(readEnd.get(), output) == ReadState::data;
            continue;
        }
        // No output for a while: the child may have exited while something it
        // started still holds the pipe open.
        const int exited = hasExited(pid);
        if (exited == 1) {
            return finish();
        }
        if (exited < 0 && errno != EINTR) {
            failWaiting(errno);
        }
    }
}

} // namespace marrowdale::platform
