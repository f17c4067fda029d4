#include "marrowdale/platform/process.h"

#include "marrowdale/platform/platform_error.h"

#include <cerrno>
#include <csignal>
#include <cstring>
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

} // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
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
    // Own process group, so a time-out can kill whatever the child started;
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

    pid_t pid = 0;
    const bool searchPath = program.find('/') == std::string::npos;
    int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ)
                        : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
    if (rc != 0) {
        throw PlatformError(PlatformErrorCode::processStartFailed, describeErrno(program, rc));
    }
    writeEnd.reset();
    // Whatever ends this call early (a failed wait, a failed allocation) still stops and
    // reaps the child: no zombie, no orphan still running.
    struct ChildGuard {
        pid_t pid;
        bool reaped = false;
        ~ChildGuard() {
            if (!reaped) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                int ignored = 0;
                waitBlocking(pid, ignored);
            }
        }
    } child{pid};

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeLimit;
    OutputTail output(options.outputLimit);
    int status = 0;
    bool pipeOpen = true;

    auto failWaiting = [&](int errnum) {
        if (errnum == ECHILD) {
            child.reaped = true;  // nothing left to wait for: never signal a pid that may be reused
        }
        throw PlatformError(PlatformErrorCode::processWaitFailed, describeErrno(program, errnum));
    };
    auto killAndReap = [&]() {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int ignored = 0;
        waitBlocking(pid, ignored);
        child.reaped = true;
        ProcessResult result;
        result.termination = ProcessTermination::timedOut;
        result.exitStatus = -1;
        output.takeInto(result);
        return result;
    };

    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return killAndReap();
        }
        if (!pipeOpen) {
            // Output is complete; wait for the exit status, still bounded.
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                child.reaped = true;
                return resultFromStatus(status, output);
            }
            if (done < 0 && errno != EINTR) {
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
        // started still holds the pipe open. Take what is buffered and finish.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            child.reaped = true;
            int flags = ::fcntl(readEnd.get(), F_GETFL);
            ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
            while (readChunk(readEnd.get(), output) == ReadState::data) {
            }
            return resultFromStatus(status, output);
        }
        if (done < 0 && errno != EINTR) {
            failWaiting(errno);
        }
    }
}

} // namespace marrowdale::platform
