#pragma once
// One UDP socket on an Asio event loop: bind with the configured options,
// send single datagrams and batches, and receive every datagram with its
// sender and the ECN bits of its IP header.
//
// Receiving is a readiness handler that drains the socket with recvmmsg into
// a bounded queue that keeps the newest datagrams; where the kernel coalesces
// a run of equal-sized datagrams (UDP_GRO), they are split apart again. Sending is sendmmsg: one
// system call per batch, with runs of equal-sized datagrams to the same
// address handed to the kernel as one UDP_SEGMENT (GSO) buffer where the
// kernel takes it. A datagram that would block waits for the socket to be
// writable; a datagram the network refuses is counted and skipped.
//
// Every operation runs on the event loop's thread (the one that runs the
// executor given at construction); nothing here locks.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/quic/transport/datagram_buffer.h"
#include "corvalis/quic/transport/datagram_queue.h"
#include "corvalis/quic/transport/ecn.h"
#include "corvalis/quic/transport/udp_configuration.h"
#include "corvalis/quic/transport/udp_error.h"
#include "corvalis/quic/transport/udp_transport.h"

namespace corvalis::quic {

/// What the transport did, counted since it was made.
struct UDPTransportCounters {
    std::uint64_t receiveSystemCalls = 0;
    std::uint64_t receivedDatagrams = 0;
    /// Received datagrams dropped: the queue was full (the oldest went), or they were truncated.
    std::uint64_t droppedDatagrams = 0;
    std::uint64_t sendSystemCalls = 0;
    std::uint64_t sentDatagrams = 0;
    /// Datagrams of batches that the kernel refused (skipped, not reported).
    std::uint64_t failedDatagrams = 0;
    /// Messages handed to the kernel as one segmentation-offload buffer.
    std::uint64_t segmentedMessages = 0;
};

class UDPDatagramTransport final : public MulticastCapable {
public:
    enum class Status : std::uint8_t { initial, starting, started, stopping, stopped };

    /// The most datagrams one recvmmsg call takes; the most segments one GSO buffer carries.
    static constexpr std::size_t receiveBatchSize = 64;
    static constexpr std::size_t maxSegmentsPerMessage = 64;

    UDPDatagramTransport(asio::any_io_executor executor, UDPConfiguration configuration,
                         const Clock& clock = SystemClock::instance());
    ~UDPDatagramTransport() override;
    UDPDatagramTransport(const UDPDatagramTransport&) = delete;
    UDPDatagramTransport& operator=(const UDPDatagramTransport&) = delete;

    /// Binds the socket with its options and starts receiving. Fails with
    /// alreadyStarted unless the transport is new (a stopped transport never
    /// starts again) and with bindFailed when the address is no IP literal or
    /// the bind fails; then the transport stays new and may be started again.
    void start() override;
    /// Closes the socket and finishes the incoming queue (a reader gets what
    /// waits, then the end). Nothing to do unless started.
    void stop() override;
    /// Fixes the started socket's peer (connect(2)): only that peer's datagrams arrive, and the
    /// system reports on the socket when the network refuses the peer (an ICMP port or host
    /// unreachable), which goes to the refusal handler. notStarted; sendFailed with the system's
    /// reason when there is no route to the peer; bindFailed when a port the system chose cannot
    /// be bound again by its number (which keeps it through a disconnect).
    void connectTo(const UDPEndpoint& peer);
    /// Lets the socket reach (and hear from) every peer again, as before connectTo(), from the
    /// same port; the refusal handler is no longer run. Nothing to do when no peer is fixed.
    void disconnect() noexcept;
    /// The peer fixed by connectTo(), if any.
    [[nodiscard]] const std::optional<UDPEndpoint>& connectedPeer() const noexcept { return connectedPeer_; }
    /// Runs `handler`, posted to the event loop, once the system reported that the network
    /// refuses the connected peer (ECONNREFUSED, EHOSTUNREACH, ENETUNREACH from a receive or a
    /// send); at most once per socket.
    void setRefusalHandler(std::function<void(std::error_code)> handler) { refusalHandler_ = std::move(handler); }

    [[nodiscard]] Status status() const noexcept { return status_; }
    [[nodiscard]] const UDPConfiguration& configuration() const noexcept { return configuration_; }
    /// The bound address while started.
    [[nodiscard]] std::optional<UDPEndpoint> localAddress() const override;
    /// The socket's descriptor while started, else -1.
    [[nodiscard]] int nativeHandle() noexcept;

    /// Sets an int-valued socket option while started; false when refused or not started.
    bool setSocketOption(int level, int name, int value);
    /// Reads an int-valued socket option while started.
    [[nodiscard]] std::optional<int> socketOption(int level, int name);

    /// Received datagrams, the newest `streamBufferSize` of them, for one reader.
    DatagramQueue<IncomingDatagram>& incomingDatagrams() noexcept override { return incoming_; }
    /// Hands every received datagram to `sink` instead of the queue (nullptr: the queue again).
    void setReceiveSink(std::function<void(IncomingDatagram&&)> sink) { sink_ = std::move(sink); }
    /// Runs `handler` after each round of datagrams one wake-up takes from the socket (one
    /// recvmmsg), once they are delivered, so their reader needs no wake-up of its own. The
    /// handler may stop or destroy the transport.
    void setReceiveRoundHandler(std::function<void()> handler) {
        roundHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
    }

    /// One datagram; completes once the kernel took it. notStarted,
    /// datagramTooLarge (nothing sent), sendFailed (the transport stays started).
    asio::awaitable<void> send(ByteSpan payload, UDPEndpoint destination) override;
    /// Every datagram in order, with as few system calls as the kernel allows.
    /// notStarted; datagramTooLarge for the first oversized payload, before
    /// anything is sent. Datagrams the kernel refuses are counted and skipped.
    asio::awaitable<void> sendBatch(std::span<const OutgoingDatagram> datagrams) override;

    /// What one non-waiting pass over a batch did.
    struct SendProgress {
        /// Datagrams done (handed to the kernel or refused by it) from the front of the batch.
        std::size_t completed = 0;
        /// The socket's buffer is full: the rest must wait until it is writable.
        bool wouldBlock = false;
        /// The error of the first datagram the kernel refused, if one was.
        std::error_code firstError;
    };
    /// One sendmmsg pass without waiting; the sizes must have been checked.
    SendProgress sendNow(std::span<const OutgoingDatagram> datagrams);

    [[nodiscard]] const UDPTransportCounters& counters() const noexcept { return counters_; }
    /// Whether the transport holds its receive slots and their buffers (from start() until it stops).
    [[nodiscard]] bool holdsReceiveBuffers() const noexcept { return slots_ != nullptr; }
    /// False once the kernel refused segmentation offload on this socket.
    [[nodiscard]] bool isSegmentationOffloadEnabled() const noexcept { return gsoEnabled_; }
    /// True while the kernel may hand a run of equal-sized datagrams over as one buffer, which
    /// the transport splits again before delivery.
    [[nodiscard]] bool isReceiveOffloadEnabled() const noexcept { return groEnabled_; }

    // Multicast (the interface name defaults to the configuration's networkInterface).
    /// notStarted; multicastError "Interface not found: <name>" or
    /// "Failed to join group <group>: <cause>".
    void joinMulticastGroup(const std::string& group,
                            const std::optional<std::string>& interfaceName = std::nullopt) override;
    /// As join, worded "Failed to leave group <group>: <cause>".
    void leaveMulticastGroup(const std::string& group,
                             const std::optional<std::string>& interfaceName = std::nullopt) override;
    /// One datagram to the group and port (the address is built first: a group
    /// that is no IP literal fails with the address parser's error).
    asio::awaitable<void> sendMulticast(ByteSpan payload, const std::string& group, std::uint16_t port) override;
    [[nodiscard]] const std::set<std::string>& joinedGroups() const noexcept { return joinedGroups_; }

private:
    struct ReceiveSlots;
    struct SendScratch;

    /// Hands the receive slots and the send scratch to the next transport (or frees them).
    void releaseBuffers();
    void checkStarted() const;
    /// Binds the port the system chose by its number, once, so that disconnect() keeps it.
    /// bindFailed when it cannot be bound again.
    void keepPort();
    void checkSize(std::size_t size) const;
    void armReceive();
    void drainSocket();
    void deliver(IncomingDatagram&& datagram);
    /// Runs the round handler, if one is set; false once that ended the transport's life.
    bool endRound();
    /// Hands a receive or send error to the refusal handler when it means the connected peer is
    /// unreachable; true when it did.
    bool reportRefusal(int error);
    void changeMembership(bool join, const std::string& group, const std::optional<std::string>& interfaceName);
    unsigned interfaceIndex(const std::string& name);
    asio::awaitable<void> waitWritable();

    asio::any_io_executor executor_;
    UDPConfiguration configuration_;
    const Clock& clock_;
    std::optional<asio::ip::udp::socket> socket_;
    Status status_ = Status::initial;
    DatagramQueue<IncomingDatagram> incoming_;
    std::function<void(IncomingDatagram&&)> sink_;
    std::shared_ptr<std::function<void()>> roundHandler_;
    std::unique_ptr<ReceiveSlots> slots_;
    std::unique_ptr<SendScratch> sendScratch_;
    UDPTransportCounters counters_;
    bool gsoEnabled_ = true;
    /// The kernel hands runs of equal-sized datagrams over as one buffer (Linux UDP_GRO).
    bool groEnabled_ = false;
    std::set<std::string> joinedGroups_;
    std::map<std::string, unsigned> deviceCache_;
    std::optional<UDPEndpoint> connectedPeer_;
    std::function<void(std::error_code)> refusalHandler_;
    bool refusalReported_ = false;
    /// The socket's port stays through a disconnect (keepPort()).
    bool portKept_ = false;
    /// Handlers still queued on the loop check this before touching the transport.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// The address of the first interface that is up, has an IPv4 address and is
/// not the loopback interface; 0.0.0.0 when there is none.
asio::ip::address_v4 defaultMulticastInterfaceAddress();

}  // namespace corvalis::quic
