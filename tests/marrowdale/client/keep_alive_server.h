#pragma once
// A test HTTP/1.1 server on 127.0.0.1 that keeps connections open (optionally over TLS
// with a certificate of the test CA), lets a handler write each answer itself (slow,
// endless or redirecting bodies), and counts connections and resumed TLS sessions.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marrowdale::testing {

class KeepAliveServer {
public:
    struct Request {
        std::string method;
        std::string path;
    };

    /// One accepted connection, as the handler sees it.
    class Connection {
    public:
        virtual ~Connection() = default;
        /// False when the peer is gone or the server stops.
        virtual bool write(std::string_view bytes) = 0;
        [[nodiscard]] virtual bool stopping() const = 0;
        /// Writes a whole answer with Content-Length (and Location when given).
        bool respond(int status, std::string_view body, const std::string& location = {});
    };

    /// Answers one request; returns false to close the connection afterwards.
    using Handler = std::function<bool(const Request&, Connection&)>;

    /// `tlsFolder`: a folder with server.pem and server.key (release_server.sh pki), or
    /// empty for plain HTTP.
    KeepAliveServer(Handler handler, const std::filesystem::path& tlsFolder = {});
    ~KeepAliveServer();
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:port" or "https://127.0.0.1:port", followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] int connections() const { return connections_.load(); }
    [[nodiscard]] int resumedSessions() const { return resumed_.load(); }
    [[nodiscard]] int requests() const { return requests_.load(); }

private:
    struct TLS;
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    std::unique_ptr<TLS> tls_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> resumed_{0};
    std::atomic<int> requests_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace marrowdale::testing
