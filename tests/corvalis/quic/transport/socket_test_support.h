#pragma once
// Bounded event-loop helpers and a plain sender socket for the loopback tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "corvalis/quic/transport/udp_datagram_transport.h"

namespace corvalis::quic::testing {

/// Runs the loop until `done` holds, at most `limit` of real time.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

/// Runs a coroutine to its end on the loop (bounded); rethrows what it threw.
template <class Awaitable>
void runCoroutine(asio::io_context& io, Awaitable awaitable) {
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e) {
        finished = true;
        failure = e;
    });
    if (!runUntil(io, [&] { return finished; })) throw std::runtime_error("coroutine did not finish in time");
    if (failure) std::rethrow_exception(failure);
}

/// A plain UDP socket bound to a loopback address, for sending with a chosen TOS / traffic class.
class PlainSender {
public:
    explicit PlainSender(bool v6 = false) : v6_(v6) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~PlainSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainSender(const PlainSender&) = delete;
    PlainSender& operator=(const PlainSender&) = delete;

    bool setTrafficClass(int value) {
        return v6_ ? ::setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) == 0
                   : ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0;
    }
    bool sendTo(ByteSpan payload, const UDPEndpoint& to) {
        return ::sendto(fd_, payload.data(), payload.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
               static_cast<ssize_t>(payload.size());
    }
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
    bool v6_;
};

inline UDPConfiguration loopbackConfiguration(bool enableECN = true, std::int64_t streamBufferSize = 100,
                                              std::string host = "127.0.0.1", std::int64_t maxDatagramSize = 65507) {
    return UDPConfiguration(BindAddress::specific(std::move(host), 0), true, false, 1 << 20, 1 << 20, maxDatagramSize,
                            std::nullopt, streamBufferSize, enableECN);
}

}  // namespace corvalis::quic::testing
