/*
 * Gives integration tests temporary folders, file helpers, child processes with captured output,
 * and two kinds of local server. The scripted server answers plain HTTP from a callback on its own
 * thread and records requests under a mutex, so a test can inspect them meanwhile. The nginx
 * server delegates its work to a shell script run through the process helper: a release is
 * generated into the site folder, and starting the server yields the port that its address is
 * built from. Setup failures throw, while a child that starts and then fails is reported through
 * its result.
 */
#include "sync_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "corvalis/common/crypto/digest.h"

extern char** environ;

namespace marrowdale::testing {

namespace fs = std::filesystem;

// Throws when the variable is unset, so a test run without its environment stops here with a clear
// message rather than using a wrong path.
fs::path sourceDir() {
    const char* dir = std::getenv("MARROWDALE_SOURCE_DIR");
    if (dir == nullptr) {
        throw std::runtime_error("MARROWDALE_SOURCE_DIR is not set");
    }
    return fs::path(dir);
}

fs::path binaryDir() {
    const char* dir = std::getenv("MARROWDALE_BINARY_DIR");
    if (dir == nullptr) {
        throw std::runtime_error("MARROWDALE_BINARY_DIR is not set");
    }
    return fs::path(dir);
}

fs::path releaseServerScript() { return sourceDir() / "tools/release_server/release_server.sh"; }

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "marrowdale-test-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, so the pattern holds the
    // real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::error_code ignored;
    // Quarantine or read-only folders may hold files without write permission.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream out;
    // An empty file sets the fail bit on the output stream here, which is harmless: the returned
    // string is simply empty.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string sha256OfFile(const fs::path& path) {
    corvalis::crypto::Hasher hasher(corvalis::crypto::DigestAlgorithm::sha256);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::vector<char> buffer(1 << 16);
    // The last read usually comes up short and sets the fail bit, so gcount() tells how much to
    // hash before the loop ends. A file of 100000 bytes is hashed as 65536 and then 34464; an
    // empty file adds zero bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hasher.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    corvalis::crypto::Sha256Digest digest{};
    hasher.finish(digest);
    return corvalis::crypto::toHex(digest);
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Without a final newline, end is npos and substr stops at the end of the text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         std::chrono::seconds limit, const fs::path& workingDirectory) {
    return runProcessFor(argv, environment, std::chrono::milliseconds(limit), workingDirectory);
}

// Collects both output streams until the child closes them or the limit passes, then reaps the
// child. argv needs at least one entry, and its first must be a path, because posix_spawn does not
// search PATH.
ProcessResult runProcessFor(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            std::chrono::milliseconds limit, const fs::path& workingDirectory) {
    // Environment: ours, with the given entries replacing or removing variables.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const std::string& entry : environment) {
        // Splits at the first equals sign, so "A=b=c" sets A to "b=c", while a bare "A" removes
        // the variable.
        auto eq = entry.find('=');
        if (eq == std::string::npos) {
            env.erase(entry);
        } else {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) {
        envStrings.push_back(k + "=" + v);
    }
    // These pointers refer into envStrings, which must not grow any more: reallocation would leave
    // them dangling.
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps just
    // descriptors 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!workingDirectory.empty()) {
        // Changes the folder in the child alone; the test process stays where it is.
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Puts the child in a new process group whose ID is its pid, which is what lets the timeout
    // kill its descendants in that group too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawn returns the error number instead of setting errno, so rc goes to strerror.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[8192];
    // Ends when both pipes report end of file, which needs every holder of a write end to close
    // it, including this process just above. A background process that keeps the child's output
    // open holds the loop until the limit.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        // Waits at most one second per turn, or less near the deadline: with 300 ms left it waits
        // 300 ms.
        int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so it also leads to a read; the
            // stream counts as closed when read returns 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    // poll ignores negative descriptors, and the cleanup after the loop skips
                    // them, so nothing is closed twice.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

// ---- scripted HTTP server ------------------------------------------------

ScriptedHTTPServer::ScriptedHTTPServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back, so parallel
    // tests do not collide.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens and port_ is set, so a client may connect as soon
    // as the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
    // The thread sees the flag after its current poll or request. It is joined before the socket
    // closes, so it cannot poll a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listenFd_);
}

std::string ScriptedHTTPServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Compares the whole request target, so a query string counts as part of the path.
int ScriptedHTTPServer::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_) {
        n += r.path == path ? 1 : 0;
    }
    return n;
}

std::vector<ScriptedHTTPServer::Request> ScriptedHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHTTPServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms timeout is what lets the loop notice stop_ when no client connects.
        // Connections are served one after another, so a slow handler delays the next client.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        handle(fd);
        ::close(fd);
    }
}

void ScriptedHTTPServer::handle(int fd) {
    std::string data;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t headerEnd = std::string::npos;
    // The blank line may arrive split over several reads, so the whole buffer is searched each
    // time. Ten seconds or more than 1 MiB without it ends the connection unanswered.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || data.size() > (1 << 20)) {
            return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    Request request;
    std::istringstream head(data.substr(0, headerEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.path;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
            // Names are stored in lower case, so handlers must look them up that way. The cast to
            // unsigned char is needed because tolower is undefined for negative values.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.erase(value.begin());
        }
        request.headers[name] = value;
    }
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = std::stoul(it->second);
    }
    // Reading the head may already have taken in part of the body. With a content-length of 10 and
    // 4 bytes here, the loop fetches the remaining 6.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length && std::chrono::steady_clock::now() < deadline) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        request.body.append(buffer, static_cast<size_t>(got));
    }
    {
        // Recorded before the handler runs, so a count taken inside it includes the current
        // request. The lock ends with this block, so the handler can call requestCount() or
        // requests() without deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    Response response = handler_(request);
    // The client sees the connection close without a single response byte, yet the request has
    // been counted.
    if (response.dropConnection) {
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\nContent-Length: " +
                      std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
    size_t sent = 0;
    while (sent < out.size()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

// ---- nginx ----------------------------------------------------------------

NginxReleaseServer::NginxReleaseServer() = default;

NginxReleaseServer::~NginxReleaseServer() { stop(); }

void NginxReleaseServer::generateRelease(const std::string& releaseID, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/bin/bash", releaseServerScript().string(), "release", site_.path().string(),
                                     releaseID};
    // The options follow the release ID, in the order the caller gave them.
    argv.insert(argv.end(), options.begin(), options.end());
    ProcessResult r = runProcess(argv);
    if (r.status != 0) {
        throw std::runtime_error("release generation failed: " + r.err);
    }
}

void NginxReleaseServer::start() {
    if (running_) {
        return;
    }
    ProcessResult r = runProcess(
        {"/bin/bash", releaseServerScript().string(), "start", server_.path().string(), site_.path().string()});
    if (r.status != 0) {
        throw std::runtime_error("nginx start failed: " + r.err + r.out);
    }
    // The script must print the port first on standard output; stoi stops at the newline, so
    // "44321\n" gives 44321.
    port_ = static_cast<std::uint16_t>(std::stoi(r.out));
    running_ = true;
}

// Does nothing unless the server is running, so a test may call it and the destructor may call it
// again. The script's result is ignored.
void NginxReleaseServer::stop() {
    if (!running_) {
        return;
    }
    runProcess({"/bin/bash", releaseServerScript().string(), "stop", server_.path().string()});
    running_ = false;
}

// Meaningful after start(), which sets the port.
std::string NginxReleaseServer::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

fs::path NginxReleaseServer::caFile() const { return server_.path() / "ca.pem"; }

// sectionAndName must be relative, because joining an absolute path would discard everything
// before it.
fs::path NginxReleaseServer::releaseFile(const std::string& releaseID, const std::string& sectionAndName) const {
    return site_.path() / "downloads/releases" / releaseID / "client-files" / sectionAndName;
}

}  // namespace marrowdale::testing
