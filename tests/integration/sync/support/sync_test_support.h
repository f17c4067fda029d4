#pragma once
// Helpers of the sync tests: temporary folders, child processes with a time limit,
// a scripted HTTP server of our own, and the nginx release server of tools/.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marrowdale::testing {

std::filesystem::path sourceDir();   // MARROWDALE_SOURCE_DIR
std::filesystem::path binaryDir();   // MARROWDALE_BINARY_DIR

/// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int status = -1;          // exit status, or 128 + signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

/// Runs argv (no shell) with extra environment entries ("K=V"; "K=" with no "=" removes K),
/// drains both pipes, kills the child after `limit`.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                         std::chrono::seconds limit = std::chrono::seconds(120),
                         const std::filesystem::path& workingDirectory = {});

/// The same with a limit in milliseconds: the child is killed (SIGKILL) when it runs longer.
ProcessResult runProcessFor(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            std::chrono::milliseconds limit, const std::filesystem::path& workingDirectory = {});

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string sha256OfFile(const std::filesystem::path& path);
/// The lines of a text without their line feeds.
std::vector<std::string> linesOf(const std::string& text);

/// Plain HTTP/1.1 server on 127.0.0.1 with an ephemeral port; answers each request
/// through a handler and closes the connection.
class ScriptedHTTPServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };
    struct Response {
        int status = 200;
        std::string body;
        bool dropConnection = false;  // close without answering
    };
    using Handler = std::function<Response(const Request&)>;

    explicit ScriptedHTTPServer(Handler handler);
    ~ScriptedHTTPServer();
    ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
    ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;  // http://127.0.0.1:port + path
    int requestCount(const std::string& path) const;
    std::vector<Request> requests() const;

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

/// nginx serving a folder over HTTPS on 127.0.0.1 (tools/release_server/release_server.sh).
class NginxReleaseServer {
public:
    NginxReleaseServer();  // own temporary folders for the site and the server
    ~NginxReleaseServer();
    NginxReleaseServer(const NginxReleaseServer&) = delete;
    NginxReleaseServer& operator=(const NginxReleaseServer&) = delete;

    /// Generates a release into the site (see release_server.sh release).
    void generateRelease(const std::string& releaseID, const std::vector<std::string>& options = {});
    void start();
    void stop();

    std::string baseURL() const;  // https://127.0.0.1:port/
    std::filesystem::path caFile() const;
    const std::filesystem::path& siteRoot() const { return site_.path(); }
    std::filesystem::path releaseFile(const std::string& releaseID, const std::string& sectionAndName) const;

private:
    TempDir site_;
    TempDir server_;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

std::filesystem::path releaseServerScript();

}  // namespace marrowdale::testing
