/*
 * Runs an HTTP server on a loopback port: one thread accepts, and each accepted socket gets a
 * worker thread that collects request heads and passes them to the handler. The handler answers
 * through a connection object, so the request loop is the same for plain and TLS sockets. A shared
 * stop flag ends the work: the accept, read and plain write loops wait in short polls and look at
 * it in between, which lets the destructor join the threads.
 */
#include "keep_alive_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace marrowdale::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLimit = std::chrono::seconds(20);  // a silent connection is dropped

/// Waits up to 50 ms for the socket to become readable.
bool readable(int fd) {
    // A time-out or an error counts as not readable. A hang-up counts as ready, so the read that
    // follows sees the end of the stream.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
}

}  // namespace

// Defined here so that the header needs no OpenSSL. SSL_CTX_free accepts null.
struct KeepAliveServer::TLS {
    SSL_CTX* context = nullptr;
    ~TLS() { SSL_CTX_free(context); }
};

// Content-Length tells the client where the body ends, so the connection can stay open for the
// next request.
bool KeepAliveServer::Connection::respond(int status, std::string_view body, const std::string& location) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n";
    if (!location.empty()) {
        head += "Location: " + location + "\r\n";
    }
    head += "\r\n";
    return write(head) && write(body);
}

// The accept thread starts last, once the TLS context, socket and port are set, because the
// threads read them without a lock.
KeepAliveServer::KeepAliveServer(Handler handler, const std::filesystem::path& tlsFolder)
    : handler_(std::move(handler)) {
    if (!tlsFolder.empty()) {
        tls_ = std::make_unique<TLS>();
        tls_->context = SSL_CTX_new(TLS_server_method());
        if (tls_->context == nullptr ||
            SSL_CTX_use_certificate_chain_file(tls_->context, (tlsFolder / "server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->context, (tlsFolder / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test TLS server: cannot load the certificate");
        }
        SSL_CTX_set_session_id_context(tls_->context, reinterpret_cast<const unsigned char*>("keepalive"), 9);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("test server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, so no worker can be added after the list is taken.
KeepAliveServer::~KeepAliveServer() {
    stop_ = true;
    acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ::close(listenFd_);
}

std::string KeepAliveServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void KeepAliveServer::acceptLoop() {
    while (!stop_) {
        if (!readable(listenFd_)) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Counted before the TLS handshake, so a connection whose handshake fails counts too.
        ++connections_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

namespace {

class PlainConnection : public KeepAliveServer::Connection {
public:
    PlainConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (stop_) {
                return false;
            }
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end
            // the test process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool stopping() const override { return stop_; }
    /// Up to `size` bytes; 0 when nothing arrived yet, -1 when the peer is gone.
    virtual ssize_t read(char* buffer, size_t size) {
        if (!readable(fd_)) {
            return 0;
        }
        // A closed peer makes recv return 0, which here already means "nothing yet", so it becomes
        // -1.
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        return n > 0 ? n : -1;
    }

protected:
    int fd_;
    const std::atomic<bool>& stop_;
};

class TLSConnection : public PlainConnection {
public:
    TLSConnection(int fd, const std::atomic<bool>& stop, SSL* ssl) : PlainConnection(fd, stop), ssl_(ssl) {}
    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (stop_) {
                return false;
            }
            // No poll here: the send time-out set in serve bounds the wait, and running into it
            // returns false.
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    ssize_t read(char* buffer, size_t size) override {
        // Decrypted bytes may wait inside OpenSSL while the socket is silent: a 10000-byte record
        // read into 4096 bytes leaves 5904 that poll cannot see.
        if (SSL_pending(ssl_) == 0 && !readable(fd_)) {
            return 0;
        }
        const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        if (n > 0) {
            return n;
        }
        const int error = SSL_get_error(ssl_, n);
        return error == SSL_ERROR_WANT_READ ? 0 : -1;
    }

private:
    SSL* ssl_;
};

}  // namespace

void KeepAliveServer::serve(int fd) {
    // Declared before the connection, which borrows the raw pointer, and so destroyed after it.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    std::unique_ptr<PlainConnection> connection;
    if (tls_) {
        ssl.reset(SSL_new(tls_->context));
        SSL_set_fd(ssl.get(), fd);
        // Blocking handshake with a receive time-out so that it cannot hang.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (SSL_accept(ssl.get()) != 1) {
            return;
        }
        if (SSL_session_reused(ssl.get()) != 0) {
            ++resumed_;
        }
        connection = std::make_unique<TLSConnection>(fd, stop_, ssl.get());
    } else {
        connection = std::make_unique<PlainConnection>(fd, stop_);
    }
    std::string data;
    char buffer[4096];
    auto lastActivity = Clock::now();
    while (!stop_ && Clock::now() - lastActivity < kIdleLimit) {
        if (!data.empty() && (data[0] < 'A' || data[0] > 'Z')) {
            return;  // not HTTP (a TLS handshake on a plain port, say)
        }
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Bounds a head that never ends.
            if (data.size() > (1 << 16)) {
                return;
            }
            const ssize_t n = connection->read(buffer, sizeof buffer);
            if (n < 0) {
                return;
            }
            // An empty read does not renew the activity time, so a silent client reaches the idle
            // limit.
            if (n > 0) {
                data.append(buffer, static_cast<size_t>(n));
                lastActivity = Clock::now();
            }
            continue;
        }
        Request request;
        const std::string line = data.substr(0, data.find("\r\n"));
        const size_t space = line.find(' ');
        request.method = line.substr(0, space);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters
        // from 4: "/a".
        request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        // Only the head and its blank line go; bytes after it stay as the start of the next
        // request.
        data.erase(0, end + 4);
        ++requests_;
        if (!handler_(request, *connection)) {
            // Leaves the loop instead of returning, so the TLS shutdown below still runs.
            break;
        }
        // Time spent in the handler does not count as idle.
        lastActivity = Clock::now();
    }
    if (ssl) {
        SSL_shutdown(ssl.get());
    }
}

}  // namespace marrowdale::testing
