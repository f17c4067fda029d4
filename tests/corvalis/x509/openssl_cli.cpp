/*
 * Starts child processes with posix_spawnp and supports them with scratch folders and byte and
 * text conversion. A foreground run feeds the child through one pipe and drains two others in a
 * poll loop until both outputs close or the deadline passes, then reaps the child; the openssl
 * wrapper turns a non-zero exit code into an exception. A background run sends its output to a log
 * file instead and lasts until stop(), which the destructor also calls. Failures to start a
 * program surface as std::runtime_error.
 */
#include "openssl_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvalis::x509::testing {

namespace {

// The result borrows the characters of argv, so argv must outlive it and stay unchanged until the
// spawn returns. The closing null pointer is how the exec family finds the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the raw pipe ends out of the child. The copies made by dup2 below do not
    // carry that flag, so the child still gets them as descriptors 0, 1 and 2.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = -1;
    auto args = argvOf(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends. While it held a write end of an output
    // pipe, read would never report end of file and the loop below would run to the deadline.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // A child may exit without reading its input. With SIGPIPE ignored, write then fails with an
    // error that the loop handles, instead of ending the test process; the setting applies to the
    // whole process.
    signal(SIGPIPE, SIG_IGN);
    ProcessResult result;
    std::size_t written = 0;
    int inFd = inPipe[1];
    // Closing at once gives a child that reads standard input an immediate end of file.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // After the kill, control still reaches the closes and waitpid below, so no zombie is
            // left, and the result keeps the output gathered so far.
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // Each wait lasts at most one second, or less near the deadline. An interrupted poll goes
        // back to the top, where the time left is computed again.
        if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), 1000))) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A failed write means the input can't be delivered, so it is dropped without an
                // error. Closing after the last byte is what tells the child that its input has
                // ended.
                if (w < 0 || written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            // A hang-up also sets revents, so the read returns 0 here once the child's end is
            // closed and the buffered data is used up.
            if (r <= 0) {
                if (fds[i].fd == outPipe[0]) outOpen = false;
                else errOpen = false;
            } else if (fds[i].fd == outPipe[0]) {
                result.out.append(buf, static_cast<std::size_t>(r));
            } else {
                result.err.append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1, which openssl() treats as
    // a failure.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string openssl(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv, input);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("openssl failed: " + cmd + "\n" + r.err);
    }
    return r.out;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1, since it copies that descriptor so both streams share
    // one log and one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = argvOf(argv);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Asks politely first, polling 50 times at 20 ms, about one second, before SIGKILL. Setting pid_
// to -1 makes a repeated call, such as the destructor's, do nothing.
void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalis-x509-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error, which matters
    // in a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const std::string& path) {
    const auto bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two lowercase digits per byte with no separator: {0x0a, 0xff} gives "0aff".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// Characters that are not hex digits are skipped, so "0A:ff" gives {0x0a, 0xff}. A last digit
// without a partner is dropped: "abc" gives {0xab}.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace corvalis::x509::testing
