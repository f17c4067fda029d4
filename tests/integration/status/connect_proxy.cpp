/*
 * Runs a small HTTP CONNECT proxy on a loopback port for tests. An accept thread starts one thread
 * per client, which reads the request head, connects to the loopback port held in target_ whatever
 * host the request names, and relays bytes both ways. While target_ is zero, clients get a 502
 * answer. Waits for input last at most 100 ms, so the threads notice stop_ soon and the destructor
 * can join them.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace marrowdale::testing {

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; otherwise SIGPIPE could end the test process.
bool sendAll(int fd, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("proxy listen failed");
    }
    // The bind used port 0, so the kernel chose a free port; it is read back before the thread
    // starts.
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
    // The accept thread is joined first, so no tunnel can be added while the others are joined.
    // Holding the mutex during those joins cannot deadlock, because tunnel() never takes it.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    std::lock_guard lock(mutex_);
    for (auto& t : tunnels_) {
        t.join();
    }
}

void ConnectProxy::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // The lambda owns the client socket and closes it however tunnel() returns. Finished
        // threads stay in the list until the destructor joins them.
        tunnels_.emplace_back([this, client] {
            tunnel(client);
            ::close(client);
        });
    }
}

void ConnectProxy::tunnel(int client) {
    // One limit of 60 seconds covers both the request head and the relay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (stop_ || std::chrono::steady_clock::now() > deadline || head.size() > 65536) {
            return;
        }
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // Read once, so the check for zero and the connect use the same value.
    const std::uint16_t target = target_;
    int upstream = -1;
    if (head.rfind("CONNECT ", 0) == 0 && target != 0) {
        upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            upstream = -1;
        }
    }
    if (upstream < 0) {
        const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, refused.data(), refused.size());
        return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!sendAll(client, ok.data(), ok.size())) {
        ::close(upstream);
        return;
    }
    // Bytes that followed the request head belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty() && !sendAll(upstream, early.data(), early.size())) {
        ::close(upstream);
        return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // Data from one side goes to the other, index 1 - i. End of stream or an error on
            // either side ends both directions.
            done = got <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(got));
        }
        if (done) {
            break;
        }
    }
    ::close(upstream);
}

}  // namespace marrowdale::testing
