#pragma once
// What a datagram transport offers, whatever carries the datagrams: a start and stop lifecycle,
// single and batched sends, and the received datagrams with their senders and ECN bits.
// UDPDatagramTransport is the socket behind it; a test may put a double in its place.
//
// Code on the packet path holds the concrete transport (a final class, so its calls are direct);
// these interfaces are for code that must not care which transport it has.

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/quic/transport/datagram_buffer.h"
#include "corvalis/quic/transport/datagram_queue.h"
#include "corvalis/quic/transport/ecn.h"

namespace corvalis::quic {

using UDPEndpoint = asio::ip::udp::endpoint;

/// One received datagram.
struct IncomingDatagram {
    DatagramBuffer buffer;
    UDPEndpoint remoteAddress;
    /// The ECN bits of the IP header; nothing when the datagram came without them
    /// (ECN reception off).
    std::optional<ECNCodepoint> ecnState;
    /// When the event loop took the datagram from the socket.
    Instant receivedAt;

    /// A copy of the payload.
    [[nodiscard]] Bytes data() const { return buffer.toBytes(); }
};

/// One datagram to send: a view of its payload (which must stay alive until
/// the send completes) and its destination.
struct OutgoingDatagram {
    ByteSpan payload;
    UDPEndpoint destination;
};

class UDPTransport {
public:
    virtual ~UDPTransport() = default;

    /// The bound address while started.
    [[nodiscard]] virtual std::optional<UDPEndpoint> localAddress() const = 0;
    /// Received datagrams, for one reader; the queue ends once the transport stops.
    virtual DatagramQueue<IncomingDatagram>& incomingDatagrams() noexcept = 0;
    /// One datagram. Fails with UDPError (notStarted, datagramTooLarge, sendFailed).
    virtual asio::awaitable<void> send(ByteSpan payload, UDPEndpoint destination) = 0;
    /// Every datagram in order; nothing is sent when one of them is too large.
    virtual asio::awaitable<void> sendBatch(std::span<const OutgoingDatagram> datagrams) = 0;
    /// Starts once: a second start, or a start after stop, fails with alreadyStarted.
    virtual void start() = 0;
    /// Ends the transport; never fails.
    virtual void stop() = 0;

protected:
    UDPTransport() = default;
    UDPTransport(const UDPTransport&) = default;
    UDPTransport& operator=(const UDPTransport&) = default;
};

/// A transport that can also join and leave multicast groups and send to one.
class MulticastCapable : public UDPTransport {
public:
    /// Joins on the named interface, or the transport's default one when none is named.
    virtual void joinMulticastGroup(const std::string& group, const std::optional<std::string>& interfaceName) = 0;
    virtual void leaveMulticastGroup(const std::string& group, const std::optional<std::string>& interfaceName) = 0;
    /// One datagram to the group and port.
    virtual asio::awaitable<void> sendMulticast(ByteSpan payload, const std::string& group, std::uint16_t port) = 0;
};

}  // namespace corvalis::quic
