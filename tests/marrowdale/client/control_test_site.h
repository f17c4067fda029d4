#pragma once
// The servers of the control-channel scenarios with the real programs: nginx serving a
// generated release and the WebTransport preflight over HTTPS on 127.0.0.1, and the test
// control server (our own HTTP/3 + WebTransport) with nginx's certificate, scripted per
// test. Also a program started in the background whose output is collected while it runs.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_server.h"
#include "../../integration/sync/support/sync_test_support.h"

namespace marrowdale::testing {

/// A program started with an argument vector (no shell) in its own process group, with
/// environment entries replacing ("K=V") or removing ("K") ours; stdout and stderr are
/// drained by a thread while it runs. The destructor kills it if it still runs.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;
    /// Polls `done` every 20 ms until it holds or `limit` has passed; false on the limit.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const;
    void signal(int number) const;
    /// Waits for the exit; SIGKILL after `limit`. The exit status, or 128 + the signal.
    int wait(std::chrono::milliseconds limit);
    /// The resources the program used (valid after wait()).
    [[nodiscard]] const rusage& usage() const { return usage_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    rusage usage_{};
    int outFd_ = -1;
    int errFd_ = -1;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread reader_;
};

/// A control event as the server sends it.
nlohmann::json controlEvent(const std::string& id, const std::string& type, const std::string& title);

/// `{"ok":true,"server_time":...}`.
nlohmann::json okControlAnswer();

class ControlTestSite {
public:
    static constexpr const char* kRelease = "release_20260501_V3";
    static constexpr const char* kToken = "secret-token";

    /// Generates the release (with the stand-in Java runtime and NeoForge installer),
    /// starts nginx, starts the control server with nginx's certificate and writes a
    /// ready preflight that pins the control server's key.
    ControlTestSite();
    /// The same on `shared`, an nginx of several sites one after another (see
    /// startSharedNginx): its release made anew if a site before changed it, its access log
    /// counted from here on. It keeps running when this site ends.
    explicit ControlTestSite(NginxReleaseServer& shared);
    ~ControlTestSite();

    /// An nginx for sites one after another, serving the generated release, started.
    static std::unique_ptr<NginxReleaseServer> startSharedNginx();

    /// Moves the control server to another loopback address ("::1"): a new server there,
    /// recording afresh, and the standard preflight sending clients to it.
    void moveControlServerTo(const std::string& host);
    /// Rewrites the preflight document: the standard one with `changes` merged over it
    /// (a null value removes the key).
    void writePreflight(const nlohmann::json& changes = nlohmann::json::object());
    /// Writes the preflight file with these exact bytes.
    void writePreflightBytes(const std::string& bytes);
    /// Adds events to the server's list: fetch_events hands out those after the request's
    /// after_event_id (all of them when it has none).
    void postEvents(const nlohmann::json& events);
    /// The next request of this action gets this answer instead of the standard one.
    void answerNext(const std::string& action, tools::ControlServer::Answer answer);

    /// One entry per control request: the action, " <event_id>" for ack_event, " after
    /// <id>" for a fetch that continues after an event.
    [[nodiscard]] std::vector<std::string> actions() const;
    /// How often nginx served the preflight (its access log).
    [[nodiscard]] int preflightRequests() const;

    [[nodiscard]] std::string serverURL() const { return nginx.baseURL(); }
    [[nodiscard]] std::filesystem::path caFile() const { return nginx.caFile(); }
    /// The current-release document of the generated release.
    [[nodiscard]] nlohmann::json descriptor() const;

private:
    std::unique_ptr<NginxReleaseServer> ownNginx_;  // none on a shared nginx

public:
    NginxReleaseServer& nginx;
    std::unique_ptr<tools::ControlServer> control;

    /// Called with each request before it is answered (on the server's thread).
    void setOnRequest(std::function<void(const nlohmann::json&)> observer);

private:
    tools::ControlServer::Answer answer(const nlohmann::json& request);
    void startControlServer(const std::string& host);

    /// Where this site's part of nginx's access log begins.
    std::streamoff accessLogStart_ = 0;
    mutable std::mutex mutex_;
    nlohmann::json events_ = nlohmann::json::array();
    std::map<std::string, std::deque<tools::ControlServer::Answer>> overrides_;
    std::function<void(const nlohmann::json&)> onRequest_;
};

}  // namespace marrowdale::testing
