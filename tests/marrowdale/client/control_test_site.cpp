/*
 * Provides two test helpers: a child process with captured output, and a site made of nginx plus a
 * control server. The child's stdout and stderr travel through pipes to a reader thread, which
 * fills strings under a mutex for callers to read. The site publishes a preflight document, built
 * from the running control server, as a file under nginx's root. Control requests come back into
 * the site object, which answers from scripted replies first and otherwise from its event list and
 * the release descriptor on disk. Start the control server before writing the preflight.
 */
#include "control_test_site.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "marrowdale/client/settings/built_in_settings.h"

extern char** environ;

namespace marrowdale::testing {

namespace fs = std::filesystem;

// Starts from the parent's environment and applies the given entries on top: "A=b=c" sets A to
// "b=c" because only the first equals sign splits, "A=" sets A to empty, and a bare "A" removes
// it.
RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& entry : environment) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            env.erase(entry);
        } else {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete, since growing that vector could move
    // the strings they point into.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; an inherited
    // write end would hold back end of file. The dup2 copies on 1 and 2 do not carry the flag, so
    // the child keeps those.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads its own process group, with an id equal to pid_, so kill(-pid_) also reaches
    // its children. The empty signal mask stops it inheriting signals the parent has blocked.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns the error
    // number rather than setting errno.
    const int rc = ::posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // Runs until both pipes reach end of file, which is possible only because the parent has
    // closed its own write ends. Draining both together keeps the child from blocking on a full
    // pipe.
    reader_ = std::thread([this] {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        int open = 2;
        char buffer[8192];
        while (open > 0) {
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2; ++i) {
                // A closed pipe with nothing left may report only POLLHUP; the read must still
                // happen then, to return 0 and mark the end.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    std::lock_guard lock(mutex_);
                    (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // poll ignores negative descriptors, so this drops the finished pipe from the
                    // loop. The descriptor itself stays open until the destructor.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    });
}

// A negative status_ means the child has not been reaped, so its whole group is killed first. The
// reader must be joined before the descriptors it polls are closed.
RunningProgram::~RunningProgram() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        (void)wait(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// Returns a copy, because the reader may still be appending. The text can be partial until wait()
// has joined the reader.
std::string RunningProgram::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string RunningProgram::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// Tests the condition before the deadline, so a condition that already holds succeeds even with a
// zero limit. mutex_ is not held here, so done may call out() and err().
bool RunningProgram::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Signals the program alone, not its group, and does nothing once a status is stored, because the
// pid may then belong to another process.
void RunningProgram::signal(int number) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, number);
}

// Polls for exit every 20 ms and stores the result, so later calls return it at once. Past the
// limit it kills the group and reaps the child with a blocking wait. If wait4 fails for a reason
// other than an interruption, status_ is returned unchanged.
int RunningProgram::wait(std::chrono::milliseconds limit) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    while (true) {
        const pid_t got = ::wait4(pid_, &raw, WNOHANG, &usage_);
        if (got == pid_) break;
        if (got < 0 && errno != EINTR) return status_;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid_, SIGKILL);
            ::wait4(pid_, &raw, 0, &usage_);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Death by signal maps to 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The output pipes close with the program (and any children it left behind).
    if (reader_.joinable()) reader_.join();
    return status_;
}

nlohmann::json controlEvent(const std::string& id, const std::string& type, const std::string& title) {
    // Each inner pair starts with a string, so nlohmann::json builds an object here rather than an
    // array of arrays.
    return {{"event_id", id},          {"event_type", type}, {"created_at", "2026-05-01T09:30:00Z"},
            {"priority", "normal"},    {"title", title},     {"message", "m"},
            {"payload", nlohmann::json::object()}};
}

nlohmann::json okControlAnswer() { return {{"ok", true}, {"server_time", "2026-05-01T09:30:00Z"}}; }

namespace {

void generateStandardRelease(NginxReleaseServer& nginx) {
    const fs::path fake = binaryDir() / "fake-runtime";
    // The archive name comes from the client's built-in settings, so the release carries the file
    // under the name the client is configured with.
    const std::string java = client::builtInSettings().javaArchiveName;
    nginx.generateRelease(ControlTestSite::kRelease,
                          {"--add", "tools/" + java + "=" + (fake / java).string(), "--add",
                           "tools/neoforge-26.1.2.76-installer.jar=" +
                               (fake / "neoforge-26.1.2.76-installer.jar").string()});
}

}  // namespace

// nginx refers to the object ownNginx_ holds, so ownNginx_ must be declared before it in the
// class.
ControlTestSite::ControlTestSite() : ownNginx_(startSharedNginx()), nginx(*ownNginx_) {
    startControlServer("127.0.0.1");
    writePreflight();
}

ControlTestSite::ControlTestSite(NginxReleaseServer& shared) : nginx(shared) {
    // A shared server may still hold another release, so the standard one is generated only when
    // the descriptor names something else.
    if (descriptor().value("release_id", "") != kRelease) generateStandardRelease(nginx);
    {
        // Opening at the end makes tellg() the current log size; preflightRequests() starts there
        // and so skips requests made before this site existed.
        std::ifstream log(nginx.caFile().parent_path() / "access.log", std::ios::binary | std::ios::ate);
        if (log) accessLogStart_ = log.tellg();
    }
    startControlServer("127.0.0.1");
    writePreflight();
}

std::unique_ptr<NginxReleaseServer> ControlTestSite::startSharedNginx() {
    auto nginx = std::make_unique<NginxReleaseServer>();
    generateStandardRelease(*nginx);
    nginx->start();
    return nginx;
}

void ControlTestSite::startControlServer(const std::string& host) {
    const fs::path pki = nginx.caFile().parent_path();
    // The old server is destroyed before its replacement is built. Events and scripted answers
    // live in the site and survive the change, while actions() then reads from the new server.
    control.reset();
    control = std::make_unique<tools::ControlServer>(
        kToken, (pki / "server.pem").string(), (pki / "server.key").string(),
        [this](const nlohmann::json& request) { return answer(request); }, tools::ControlServer::Options{.host = host});
}

// The preflight is rewritten because its content comes from the control server that has just been
// replaced.
void ControlTestSite::moveControlServerTo(const std::string& host) {
    startControlServer(host);
    writePreflight();
}

// The control server goes first because its handler uses this object's members. A shared nginx is
// left running for its owner.
ControlTestSite::~ControlTestSite() {
    control.reset();
    if (ownNginx_) ownNginx_->stop();
}

// Applies changes as a JSON merge patch: nested objects merge, and a null value removes its key.
void ControlTestSite::writePreflight(const nlohmann::json& changes) {
    nlohmann::json preflight = control->preflight();
    preflight.merge_patch(changes);
    writePreflightBytes(preflight.dump());
}

void ControlTestSite::writePreflightBytes(const std::string& bytes) {
    // Written aside and renamed, so nginx never serves half a document.
    const fs::path target = nginx.siteRoot() / "api/v1/transport/webtransport/preflight";
    fs::create_directories(target.parent_path());
    writeFile(target.string() + ".new", bytes);
    fs::rename(target.string() + ".new", target);
}

void ControlTestSite::postEvents(const nlohmann::json& events) {
    std::lock_guard lock(mutex_);
    for (const auto& event : events) events_.push_back(event);
}

// Answers queue up per action and each serves one request, oldest first; when the queue is empty
// the standard answer returns.
void ControlTestSite::answerNext(const std::string& action, tools::ControlServer::Answer answer) {
    std::lock_guard lock(mutex_);
    overrides_[action].push_back(std::move(answer));
}

void ControlTestSite::setOnRequest(std::function<void(const nlohmann::json&)> observer) {
    std::lock_guard lock(mutex_);
    onRequest_ = std::move(observer);
}

nlohmann::json ControlTestSite::descriptor() const {
    return nlohmann::json::parse(readFile(nginx.siteRoot() / "downloads/current-release.json"));
}

tools::ControlServer::Answer ControlTestSite::answer(const nlohmann::json& request) {
    const std::string action = request.value("action", "");
    std::function<void(const nlohmann::json&)> observer;
    nlohmann::json events = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        observer = onRequest_;
        auto it = overrides_.find(action);
        if (it != overrides_.end() && !it->second.empty()) {
            tools::ControlServer::Answer scripted = std::move(it->second.front());
            it->second.pop_front();
            if (observer) observer(request);
            return scripted;
        }
        if (action == "fetch_events") {
            // The events after the one asked for; all of them without one (or for an id
            // this server never handed out).
            std::size_t first = 0;
            if (request.contains("after_event_id")) {
                for (std::size_t i = 0; i < events_.size(); ++i) {
                    // With events e1, e2, e3 and a request after e2, the match at index 1 sets
                    // first to 2 and only e3 is sent. After e3, first is 3 and the batch is empty.
                    if (events_[i]["event_id"] == request["after_event_id"]) first = i + 1;
                }
            }
            for (std::size_t i = first; i < events_.size(); ++i) events.push_back(events_[i]);
        }
    }
    // The batch was picked above, so an event posted from now on waits for a later fetch_events.
    if (observer) observer(request);
    nlohmann::json answer = okControlAnswer();
    if (action == "fetch_events") {
        answer["batch"] = {{"events", events}, {"transport", "webtransport"}, {"fallback", "https"}};
    } else if (action == "current_release") {
        // Read from disk for each request, so the answer follows whatever release the site
        // currently holds.
        answer["current_release"] = descriptor();
    } else if (action != "ack_event") {
        answer["ack"] = {{"ok", true}, {"client_id", request.value("client_id", "")}};
    }
    return tools::ControlServer::json(answer);
}

// Describes each request as text, such as "ack_event e1" or "fetch_events after e1". An entry
// whose request is not a JSON object shows its status instead, as in "(CONNECT 403)".
std::vector<std::string> ControlTestSite::actions() const {
    std::vector<std::string> out;
    for (const auto& r : control->requests()) {
        if (!r.request.is_object()) {
            out.push_back("(CONNECT " + std::to_string(r.status) + ")");
            continue;
        }
        std::string entry = r.request.value("action", "?");
        if (r.request.contains("event_id")) entry += " " + r.request["event_id"].get<std::string>();
        if (r.request.contains("after_event_id")) entry += " after " + r.request["after_event_id"].get<std::string>();
        out.push_back(entry);
    }
    return out;
}

int ControlTestSite::preflightRequests() const {
    std::ifstream log(nginx.caFile().parent_path() / "access.log", std::ios::binary);
    log.seekg(accessLogStart_);
    int count = 0;
    std::string line;
    while (std::getline(log, line)) {
        // The opening quote and the trailing space restrict the match to GET requests for exactly
        // this path, without a query string.
        if (line.find("\"GET /api/v1/transport/webtransport/preflight ") != std::string::npos) ++count;
    }
    return count;
}

}  // namespace marrowdale::testing
