#include "corvalis/quic/transport/udp_datagram_transport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace corvalis::quic {

namespace {

#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif
#if defined(__linux__) && !defined(UDP_GRO)
constexpr int UDP_GRO = 104;
#endif

#if defined(__APPLE__)
constexpr const char* loopbackInterfaceName = "lo0";
#else
constexpr const char* loopbackInterfaceName = "lo";
#endif

// The largest UDP payload one (segmented) message may carry.
constexpr std::size_t maxMessagePayload = 65507;
// A bound on the payload of one coalesced receive: a UDP length field's worth (over IPv6 a UDP
// payload may reach 65527 bytes).
constexpr std::size_t largestCoalescedPayload = 65535;

bool setIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Sets a socket buffer (SO_RCVBUF, SO_SNDBUF) to at least `size` bytes, never below what the
// system already gives a new socket: 64 KiB asked of Linux becomes 128 KiB, less than its usual
// 208 KiB default, and a bulk receiver would then drop datagrams its peer has to send again.
bool raiseBufferOption(int fd, int name, std::int64_t size) {
#if defined(__linux__)
    // Linux doubles the size asked for and reports the doubled figure.
    const std::int64_t reported = 2 * size;
#else
    const std::int64_t reported = size;
#endif
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, name, &current, &length) == 0 && current >= reported) return true;
    return setIntOption(fd, SOL_SOCKET, name, static_cast<int>(size));
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Errors with which a kernel or device refuses segmentation offload.
bool isSegmentationRefusal(int error) {
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

struct UDPDatagramTransport::ReceiveSlots {
    static constexpr std::size_t controlSize = 64;
    std::array<mmsghdr, receiveBatchSize> messages{};
    std::array<iovec, receiveBatchSize> iov{};
    std::array<sockaddr_storage, receiveBatchSize> names{};
    struct alignas(cmsghdr) Control {
        std::array<unsigned char, controlSize> bytes{};
    };
    std::array<Control, receiveBatchSize> control{};
    std::array<DatagramBuffer, receiveBatchSize> buffers;
    // Slots offered to the kernel per call: a few at first (each holds a buffer of the full
    // receive size), doubled whenever a call fills them all, up to receiveBatchSize. An
    // endpoint that makes one exchange never allocates the whole batch.
    std::size_t active = 4;
    // The size the buffers were allocated at.
    std::size_t bufferCapacity = 0;
};

namespace {

// The receive slots (with their buffers) and the send scratch of the last socket closed wait
// here for the next socket. A program that opens a socket per exchange (a control request every
// cycle) would otherwise free them at every close and make them again: the allocator hands the
// freed top of the thread's heap back to the system (a madvise and a TLB flush on every core),
// the next socket faults the same pages in again, and the new scratch is zeroed once more.
template <class T>
class SpareOne {
public:
    std::unique_ptr<T> take() {
        std::lock_guard lock(mutex_);
        return std::move(kept_);
    }
    void give(std::unique_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (!kept_) kept_ = std::move(value);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<T> kept_;
};

template <class T>
SpareOne<T>& spare() {
    // Never destroyed: a transport may close after static destruction began.
    static auto* kept = new SpareOne<T>;
    return *kept;
}

// Receive buffers that a kept set of slots holds on to; the rest are freed.
constexpr std::size_t keptReceiveBuffers = 8;

// A received datagram up to this share of the receive size is copied out of its slot's buffer.
constexpr std::size_t copiedDatagramShare = 8;

}  // namespace

// Filled afresh by every sendNow call (which never suspends), so sends share it.
struct UDPDatagramTransport::SendScratch {
    static constexpr std::size_t maxMessages = 64;
    struct Message {
        std::size_t first;
        std::size_t count;
    };
    struct alignas(cmsghdr) Control {
        std::array<unsigned char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
    };
    std::array<Message, maxMessages> plan;
    std::array<mmsghdr, maxMessages> messages;
    std::array<Control, maxMessages> control;
    std::array<iovec, maxMessages * maxSegmentsPerMessage> iov;
};

asio::ip::address_v4 defaultMulticastInterfaceAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr) return asio::ip::address_v4::any();
    asio::ip::address_v4 result = asio::ip::address_v4::any();
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;
        if (std::strcmp(entry->ifa_name, loopbackInterfaceName) == 0 || (entry->ifa_flags & IFF_UP) == 0) continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        result = asio::ip::address_v4(ntohl(address.sin_addr.s_addr));
        break;
    }
    ::freeifaddrs(list);
    return result;
}

UDPDatagramTransport::UDPDatagramTransport(asio::any_io_executor executor, UDPConfiguration configuration,
                                           const Clock& clock)
    : executor_(std::move(executor)),
      configuration_(std::move(configuration)),
      clock_(clock),
      incoming_(static_cast<std::size_t>(configuration_.streamBufferSize)) {}

UDPDatagramTransport::~UDPDatagramTransport() {
    alive_.reset();
    if (socket_) {
        asio::error_code ignored;
        socket_->close(ignored);
    }
    releaseBuffers();
}

void UDPDatagramTransport::releaseBuffers() {
    if (slots_) {
        for (std::size_t i = keptReceiveBuffers; i < receiveBatchSize; ++i) slots_->buffers[i] = DatagramBuffer();
        slots_->active = std::min(slots_->active, keptReceiveBuffers);
        spare<ReceiveSlots>().give(std::move(slots_));
    }
    if (sendScratch_) spare<SendScratch>().give(std::move(sendScratch_));
}

void UDPDatagramTransport::start() {
    if (status_ != Status::initial) throw UDPError::alreadyStarted();
    status_ = Status::starting;
    try {
        const asio::ip::address address = asio::ip::make_address(configuration_.bindAddress.host());
        const UDPEndpoint endpoint(address, static_cast<std::uint16_t>(configuration_.bindAddress.port()));
        asio::ip::udp::socket socket(executor_);
        socket.open(endpoint.protocol());
        socket.non_blocking(true);
        const int fd = socket.native_handle();
        const bool v6 = address.is_v6();
        auto require = [&](bool ok, const char* what) {
            if (!ok) throw UDPError::bindFailed(std::string(what) + ": " + errnoText(errno));
        };
        // Options whose wanted value is the kernel's default for a new socket (address reuse off,
        // multicast loop-back on) are left as they are: a socket per exchange pays each call.
        if (configuration_.reuseAddress) require(setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1), "SO_REUSEADDR");
        require(raiseBufferOption(fd, SO_RCVBUF, configuration_.receiveBufferSize), "SO_RCVBUF");
        require(raiseBufferOption(fd, SO_SNDBUF, configuration_.sendBufferSize), "SO_SNDBUF");
#if defined(__linux__)
        // Receive offload: a run of equal-sized datagrams from one sender (a peer's segmented
        // send, over loopback or through a NIC that coalesces) arrives as one buffer, split
        // again below. Only where a read's buffer holds the largest such run; a kernel
        // without it refuses and every datagram arrives on its own.
        groEnabled_ = configuration_.receiveBufferSize >= std::int64_t{largestCoalescedPayload} &&
                      setIntOption(fd, IPPROTO_UDP, UDP_GRO, 1);
#endif
        if (configuration_.enableECN) {
            if (v6) {
                require(setIntOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1), "IPV6_RECVTCLASS");
                // IPv4 peers reach a dual-stack socket as mapped addresses; their TOS comes this way.
                (void)setIntOption(fd, IPPROTO_IP, IP_RECVTOS, 1);
            } else {
                require(setIntOption(fd, IPPROTO_IP, IP_RECVTOS, 1), "IP_RECVTOS");
            }
        }
        if (configuration_.reusePort) require(setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1), "SO_REUSEPORT");
        if (v6) {
            require(setIntOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255), "IPV6_MULTICAST_HOPS");
        } else {
            require(setIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255), "IP_MULTICAST_TTL");
        }
        asio::error_code error;
        socket.bind(endpoint, error);
        if (error) throw UDPError::bindFailed(error.message());
        if (!v6 && configuration_.reusePort) {
            // Multicast sends leave through the first real interface; a failure here is not fatal.
            in_addr interfaceAddress{};
            interfaceAddress.s_addr = htonl(defaultMulticastInterfaceAddress().to_uint());
            (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
        }
        socket_.emplace(std::move(socket));
    } catch (const UDPError&) {
        status_ = Status::initial;
        throw;
    } catch (const std::exception& e) {
        status_ = Status::initial;
        throw UDPError::bindFailed(e.what());
    }
    if (!slots_) slots_ = spare<ReceiveSlots>().take();
    if (!slots_) slots_ = std::make_unique<ReceiveSlots>();
    if (const auto capacity = static_cast<std::size_t>(configuration_.receiveBufferSize); slots_->bufferCapacity != capacity) {
        for (DatagramBuffer& buffer : slots_->buffers) buffer = DatagramBuffer();
        slots_->bufferCapacity = capacity;
    }
    status_ = Status::started;
    armReceive();
}

void UDPDatagramTransport::stop() {
    if (status_ != Status::started) return;
    status_ = Status::stopping;
    asio::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
    joinedGroups_.clear();
    deviceCache_.clear();
    status_ = Status::stopped;
    incoming_.finish();
    // A stopped transport never receives or sends again: its buffers go to the next socket (or
    // are freed) now, not when whoever still holds the transport lets it go. A receive round in
    // progress looks at the status before it touches them again.
    releaseBuffers();
}

void UDPDatagramTransport::connectTo(const UDPEndpoint& peer) {
    checkStarted();
    keepPort();
    asio::error_code error;
    socket_->connect(peer, error);
    if (error) throw UDPError::sendFailed(error.message());
    connectedPeer_ = peer;
}

void UDPDatagramTransport::keepPort() {
#if defined(__linux__)
    // Linux lets go of a port the system chose (a bind to port 0) when the socket is
    // disconnected again (disconnect()): the next send would leave from a new port, and the
    // socket's connections with it. A port bound by its number stays. So the chosen port is
    // bound again by its number: connect(2) to AF_UNSPEC lets it go first (the socket hears
    // nothing for that moment, before any connection uses it).
    if (portKept_ || configuration_.bindAddress.port() != 0) return;
    asio::error_code error;
    const UDPEndpoint local = socket_->local_endpoint(error);
    if (error) throw UDPError::bindFailed(error.message());
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(socket_->native_handle(), &unspecified, sizeof unspecified);
    if (::bind(socket_->native_handle(), local.data(), static_cast<socklen_t>(local.size())) != 0) {
        throw UDPError::bindFailed("port " + std::to_string(local.port()) + ": " + errnoText(errno));
    }
#endif
    portKept_ = true;
}

void UDPDatagramTransport::disconnect() noexcept {
    if (!connectedPeer_) return;
    connectedPeer_.reset();
    refusalHandler_ = nullptr;
    if (status_ != Status::started || !socket_) return;
    // connect(2) to AF_UNSPEC dissolves the association (some systems report an error and
    // dissolve it all the same).
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(socket_->native_handle(), &unspecified, sizeof unspecified);
}

bool UDPDatagramTransport::reportRefusal(int error) {
    if (!connectedPeer_ || (error != ECONNREFUSED && error != EHOSTUNREACH && error != ENETUNREACH)) return false;
    if (refusalReported_ || !refusalHandler_) return true;
    refusalReported_ = true;
    // Posted: the handler may stop the socket, and a send or a receive round is still running here.
    asio::post(executor_, [handler = refusalHandler_, code = std::error_code(error, std::generic_category())] {
        handler(code);
    });
    return true;
}

std::optional<UDPEndpoint> UDPDatagramTransport::localAddress() const {
    if (status_ != Status::started || !socket_) return std::nullopt;
    asio::error_code error;
    UDPEndpoint endpoint = socket_->local_endpoint(error);
    if (error) return std::nullopt;
    return endpoint;
}

int UDPDatagramTransport::nativeHandle() noexcept {
    return status_ == Status::started && socket_ ? socket_->native_handle() : -1;
}

bool UDPDatagramTransport::setSocketOption(int level, int name, int value) {
    const int fd = nativeHandle();
    return fd >= 0 && setIntOption(fd, level, name, value);
}

std::optional<int> UDPDatagramTransport::socketOption(int level, int name) {
    const int fd = nativeHandle();
    if (fd < 0) return std::nullopt;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) return std::nullopt;
    if (length == 1) value &= 0xFF;  // single-byte options
    return value;
}

void UDPDatagramTransport::checkStarted() const {
    if (status_ != Status::started || !socket_) throw UDPError::notStarted();
}

void UDPDatagramTransport::checkSize(std::size_t size) const {
    if (size > static_cast<std::size_t>(configuration_.maxDatagramSize)) {
        throw UDPError::datagramTooLarge(static_cast<std::int64_t>(size), configuration_.maxDatagramSize);
    }
}

// Receiving.

void UDPDatagramTransport::armReceive() {
    std::weak_ptr<bool> alive = alive_;
    socket_->async_wait(asio::socket_base::wait_read, [this, alive](const asio::error_code& error) {
        if (alive.expired() || error || status_ != Status::started) return;
        drainSocket();
        if (!alive.expired() && status_ == Status::started && socket_) armReceive();
    });
}

void UDPDatagramTransport::drainSocket() {
    // A bounded number of rounds per wake-up keeps the loop fair to the
    // other work on it; what is left wakes the handler again at once.
    constexpr int maxRounds = 16;
    ReceiveSlots& s = *slots_;
    const std::size_t capacity = static_cast<std::size_t>(configuration_.receiveBufferSize);
    for (int round = 0; round < maxRounds && status_ == Status::started; ++round) {
        const std::size_t slots = s.active;
        for (std::size_t i = 0; i < slots; ++i) {
            if (!s.buffers[i].isAllocated()) s.buffers[i] = DatagramBuffer::allocate(capacity);
            s.iov[i] = iovec{s.buffers[i].data(), capacity};
            msghdr& header = s.messages[i].msg_hdr;
            header = msghdr{};
            header.msg_name = &s.names[i];
            header.msg_namelen = sizeof(sockaddr_storage);
            header.msg_iov = &s.iov[i];
            header.msg_iovlen = 1;
            header.msg_control = s.control[i].bytes.data();
            header.msg_controllen = ReceiveSlots::controlSize;
            s.messages[i].msg_len = 0;
        }
        const int count = ::recvmmsg(socket_->native_handle(), s.messages.data(), static_cast<unsigned>(slots),
                                     MSG_DONTWAIT, nullptr);
        ++counters_.receiveSystemCalls;
        if (count < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            // A refusal of the connected peer is reported; reading goes on (the call consumed it).
            if (reportRefusal(error)) continue;
            return;  // EAGAIN: drained. Other errors (a queued ICMP report) are consumed by the call.
        }
        const Instant now = clock_.now();
        // A round hands its reader at most receiveBatchSize datagrams, coalesced buffers split
        // or not: past that the round handler runs first, so a reader's bounded queue keeps up.
        std::size_t delivered = 0;
        auto makeRoom = [&]() -> bool {
            if (delivered < receiveBatchSize) return true;
            delivered = 0;
            return endRound() && status_ == Status::started;
        };
        for (int i = 0; i < count && status_ == Status::started; ++i) {
            msghdr& header = s.messages[static_cast<std::size_t>(i)].msg_hdr;
            if ((header.msg_flags & MSG_TRUNC) != 0) {
                ++counters_.droppedDatagrams;
                continue;
            }
            std::optional<ECNCodepoint> ecn;
            // The size of each datagram in a coalesced buffer (the last may be shorter); 0: one datagram.
            std::size_t segmentSize = 0;
            if (configuration_.enableECN || groEnabled_) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
#if defined(__linux__)
                    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof size);
                        if (size > 0) segmentSize = static_cast<std::size_t>(size);
                        continue;
                    }
#endif
                    if (!configuration_.enableECN) continue;
                    if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS) &&
                        c->cmsg_len >= CMSG_LEN(1)) {
                        ecn = static_cast<ECNCodepoint>(*CMSG_DATA(c) & 0x03);
                    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS &&
                               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int trafficClass = 0;
                        std::memcpy(&trafficClass, CMSG_DATA(c), sizeof trafficClass);
                        ecn = static_cast<ECNCodepoint>(trafficClass & 0x03);
                    }
                }
            }
            IncomingDatagram datagram;
            const std::size_t nameLength =
                std::min<std::size_t>(header.msg_namelen, datagram.remoteAddress.capacity());
            std::memcpy(datagram.remoteAddress.data(), &s.names[static_cast<std::size_t>(i)], nameLength);
            datagram.remoteAddress.resize(nameLength);
            DatagramBuffer& slot = s.buffers[static_cast<std::size_t>(i)];
            const std::size_t length = s.messages[static_cast<std::size_t>(i)].msg_len;
            datagram.ecnState = ecn;
            datagram.receivedAt = now;
            if (segmentSize != 0 && segmentSize < length) {
                // Coalesced: every datagram leaves in a buffer of its own, in the order sent.
                for (std::size_t offset = 0; offset < length && status_ == Status::started; offset += segmentSize) {
                    if (!makeRoom()) return;
                    IncomingDatagram part;
                    part.remoteAddress = datagram.remoteAddress;
                    part.buffer = DatagramBuffer::copyOf(
                        ByteSpan(slot.data() + offset, std::min(segmentSize, length - offset)));
                    part.ecnState = ecn;
                    part.receivedAt = now;
                    ++counters_.receivedDatagrams;
                    ++delivered;
                    deliver(std::move(part));
                }
                continue;
            }
            if (!makeRoom()) return;
            if (length <= capacity / copiedDatagramShare) {
                // A datagram of a usual size leaves in a buffer of its own size and the slot keeps
                // its full-size buffer for the next call. Handing the slot's buffer over instead
                // costs a full-size allocation per datagram, and shrinking it frees a remainder
                // large enough for the allocator to merge every cached small block at each free.
                datagram.buffer = DatagramBuffer::copyOf(ByteSpan(slot.data(), length));
            } else {
                datagram.buffer = std::move(slot);
                datagram.buffer.shrinkTo(length);
            }
            ++counters_.receivedDatagrams;
            ++delivered;
            deliver(std::move(datagram));
        }
        if (count > 0 && !endRound()) return;
        if (status_ != Status::started || static_cast<std::size_t>(count) < slots) return;
        s.active = std::min(receiveBatchSize, 2 * slots);
    }
}

bool UDPDatagramTransport::endRound() {
    if (!roundHandler_) return true;
    // The handler may end the transport: what it runs is kept alive, and nothing here is
    // touched again once the transport is gone.
    const std::weak_ptr<bool> alive = alive_;
    const std::shared_ptr<std::function<void()>> handler = roundHandler_;
    (*handler)();
    return !alive.expired();
}

void UDPDatagramTransport::deliver(IncomingDatagram&& datagram) {
    if (sink_) {
        sink_(std::move(datagram));
        return;
    }
    const std::uint64_t droppedBefore = incoming_.droppedCount();
    incoming_.push(std::move(datagram));
    counters_.droppedDatagrams += incoming_.droppedCount() - droppedBefore;
}

// Sending.

UDPDatagramTransport::SendProgress UDPDatagramTransport::sendNow(std::span<const OutgoingDatagram> datagrams) {
    SendProgress progress;
    if (datagrams.empty()) return progress;
    if (!socket_) {
        progress.completed = datagrams.size();
        progress.firstError = std::make_error_code(std::errc::not_connected);
        counters_.failedDatagrams += datagrams.size();
        return progress;
    }
    if (!sendScratch_) sendScratch_ = spare<SendScratch>().take();
    if (!sendScratch_) sendScratch_ = std::make_unique<SendScratch>();
    constexpr std::size_t maxMessages = SendScratch::maxMessages;
    auto& plan = sendScratch_->plan;
    auto& messages = sendScratch_->messages;
    auto& control = sendScratch_->control;
    auto& iov = sendScratch_->iov;

    std::size_t next = 0;
    std::size_t messageCount = 0;
    std::size_t iovUsed = 0;
    while (next < datagrams.size() && messageCount < maxMessages) {
        const OutgoingDatagram& head = datagrams[next];
        const std::size_t segment = head.payload.size();
        std::size_t count = 1;
        std::size_t total = segment;
        if (gsoEnabled_ && segment > 0) {
            // A run of datagrams to one address, all the size of the first but the last, which may be shorter.
            while (next + count < datagrams.size() && count < maxSegmentsPerMessage) {
                const OutgoingDatagram& candidate = datagrams[next + count];
                const std::size_t size = candidate.payload.size();
                if (size == 0 || size > segment || total + size > maxMessagePayload ||
                    !(candidate.destination == head.destination)) {
                    break;
                }
                total += size;
                ++count;
                if (size < segment) break;
            }
        }
        plan[messageCount] = SendScratch::Message{next, count};
        messages[messageCount] = mmsghdr{};
        msghdr& header = messages[messageCount].msg_hdr;
        // A connected socket sends to its peer without naming it.
        if (!connectedPeer_ || !(head.destination == *connectedPeer_)) {
            header.msg_name = const_cast<sockaddr*>(head.destination.data());
            header.msg_namelen = static_cast<socklen_t>(head.destination.size());
        }
        header.msg_iov = &iov[iovUsed];
        header.msg_iovlen = count;
        for (std::size_t k = 0; k < count; ++k) {
            const ByteSpan payload = datagrams[next + k].payload;
            iov[iovUsed++] = iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
        }
        if (count > 1) {
            control[messageCount].bytes.fill(0);
            header.msg_control = control[messageCount].bytes.data();
            header.msg_controllen = control[messageCount].bytes.size();
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segmentSize = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
        }
        next += count;
        ++messageCount;
    }

    const int sent = ::sendmmsg(socket_->native_handle(), messages.data(), static_cast<unsigned>(messageCount), MSG_DONTWAIT);
    ++counters_.sendSystemCalls;
    if (sent > 0) {
        for (int m = 0; m < sent; ++m) {
            progress.completed += plan[static_cast<std::size_t>(m)].count;
            if (plan[static_cast<std::size_t>(m)].count > 1) ++counters_.segmentedMessages;
        }
        counters_.sentDatagrams += progress.completed;
        return progress;  // a message that failed after the first is reported by the next call
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        progress.wouldBlock = true;
        return progress;
    }
    if (error == EINTR) return progress;
    if (plan[0].count > 1 && isSegmentationRefusal(error)) {
        gsoEnabled_ = false;  // the caller tries again, one datagram per message
        return progress;
    }
    (void)reportRefusal(error);
    progress.completed = plan[0].count;
    progress.firstError = std::error_code(error, std::generic_category());
    counters_.failedDatagrams += plan[0].count;
    return progress;
}

asio::awaitable<void> UDPDatagramTransport::waitWritable() {
    asio::error_code ignored;
    co_await socket_->async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> UDPDatagramTransport::send(ByteSpan payload, UDPEndpoint destination) {
    checkStarted();
    checkSize(payload.size());
    const OutgoingDatagram datagram{payload, destination};
    std::weak_ptr<bool> alive = alive_;
    for (;;) {
        const SendProgress progress = sendNow(std::span<const OutgoingDatagram>(&datagram, 1));
        if (progress.firstError) throw UDPError::sendFailed(progress.firstError.message());
        if (progress.completed == 1) co_return;
        if (progress.wouldBlock) {
            co_await waitWritable();
            if (alive.expired() || status_ != Status::started) throw UDPError::notStarted();
        }
    }
}

asio::awaitable<void> UDPDatagramTransport::sendBatch(std::span<const OutgoingDatagram> datagrams) {
    checkStarted();
    for (const OutgoingDatagram& d : datagrams) checkSize(d.payload.size());
    std::weak_ptr<bool> alive = alive_;
    std::size_t done = 0;
    while (done < datagrams.size()) {
        const SendProgress progress = sendNow(datagrams.subspan(done));
        done += progress.completed;
        if (progress.wouldBlock) {
            co_await waitWritable();
            // Stopped while waiting: what is left is not sent.
            if (alive.expired() || status_ != Status::started) co_return;
        }
    }
}

// Multicast.

unsigned UDPDatagramTransport::interfaceIndex(const std::string& name) {
    if (auto it = deviceCache_.find(name); it != deviceCache_.end()) return it->second;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) throw UDPError::multicastError("Cannot list network interfaces: " + errnoText(errno));
    unsigned index = 0;
    for (struct if_nameindex* entry = list; entry->if_index != 0 || entry->if_name != nullptr; ++entry) {
        if (entry->if_name != nullptr && name == entry->if_name) {
            index = entry->if_index;
            break;
        }
    }
    ::if_freenameindex(list);
    if (index == 0) throw UDPError::multicastError("Interface not found: " + name);
    deviceCache_.emplace(name, index);
    return index;
}

void UDPDatagramTransport::changeMembership(bool join, const std::string& group,
                                            const std::optional<std::string>& interfaceName) {
    checkStarted();
    const std::string failure = std::string(join ? "Failed to join group " : "Failed to leave group ") + group + ": ";
    asio::ip::address address;
    try {
        address = asio::ip::make_address(group);
    } catch (const std::exception& e) {
        throw UDPError::multicastError(failure + e.what());
    }
    const std::optional<std::string>& name = interfaceName ? interfaceName : configuration_.networkInterface;
    const unsigned index = name ? interfaceIndex(*name) : 0;
    const int fd = socket_->native_handle();
    int rc = 0;
    if (address.is_v4()) {
        ip_mreqn request{};
        request.imr_multiaddr.s_addr = htonl(address.to_v4().to_uint());
        request.imr_address.s_addr = htonl(INADDR_ANY);
        request.imr_ifindex = static_cast<int>(index);
        rc = ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request);
    } else {
        ipv6_mreq request{};
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&request.ipv6mr_multiaddr, bytes.data(), bytes.size());
        request.ipv6mr_interface = index;
        rc = ::setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request);
    }
    if (rc != 0) throw UDPError::multicastError(failure + errnoText(errno));
    if (join) {
        joinedGroups_.insert(group);
    } else {
        joinedGroups_.erase(group);
    }
}

void UDPDatagramTransport::joinMulticastGroup(const std::string& group, const std::optional<std::string>& interfaceName) {
    changeMembership(true, group, interfaceName);
}

void UDPDatagramTransport::leaveMulticastGroup(const std::string& group, const std::optional<std::string>& interfaceName) {
    changeMembership(false, group, interfaceName);
}

asio::awaitable<void> UDPDatagramTransport::sendMulticast(ByteSpan payload, const std::string& group, std::uint16_t port) {
    const UDPEndpoint destination(asio::ip::make_address(group), port);
    co_await send(payload, destination);
}

}  // namespace corvalis::quic
