#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 (ephemeral port) that tunnels every CONNECT to one
// loopback port of the test's choosing, whatever host and port the client asked for.
// The programs with the tests' built-in settings name a fixed loopback server URL; with
// https_proxy pointing here, their requests reach the release server the test started.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace marrowdale::testing {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    /// Where tunnels go; 0 answers every CONNECT with 502.
    void setTarget(std::uint16_t port) { target_ = port; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    void serve();
    void tunnel(int client);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> target_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> tunnels_;
};

}  // namespace marrowdale::testing
