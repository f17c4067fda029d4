#pragma once
// The UDP socket as the QUIC endpoint sees it: packets in, each with its sender, arrival time and
// ECN codepoint, and datagrams out, one at a time or as a batch to one address.
// QUICDatagramSocket is the real one; a test may put a double in its place.
//
// The endpoint's packet path holds QUICDatagramSocket itself (a final class, so its calls are
// direct); this interface is for code that must not care which socket it has.

#include <asio.hpp>
#include <optional>
#include <span>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/quic/transport/datagram_buffer.h"
#include "corvalis/quic/transport/datagram_queue.h"
#include "corvalis/quic/transport/ecn.h"
#include "corvalis/quic/transport/udp_transport.h"

namespace corvalis::quic {

struct IncomingPacket {
    DatagramBuffer buffer;
    UDPEndpoint remoteAddress;
    /// When the event loop took the datagram from the socket (never decreases).
    Instant receivedAt;
    /// notECT also when the datagram came without ECN bits.
    ECNCodepoint ecnCodepoint = ECNCodepoint::notECT;

    [[nodiscard]] Bytes data() const { return buffer.toBytes(); }
};

class QUICSocket {
public:
    virtual ~QUICSocket() = default;

    /// The bound address while started.
    [[nodiscard]] virtual std::optional<UDPEndpoint> localAddress() const = 0;
    /// One datagram. Fails with UDPError (notStarted before start and after stop,
    /// datagramTooLarge, sendFailed).
    virtual asio::awaitable<void> send(ByteSpan datagram, UDPEndpoint destination) = 0;
    /// Every datagram to one address, in order; an empty batch returns at once, started or not.
    /// The payloads must stay alive until the send completes.
    virtual asio::awaitable<void> sendBatch(std::span<const ByteSpan> datagrams, UDPEndpoint destination) = 0;
    /// Received packets, for one reader; the queue ends once the socket stops (after what waits).
    virtual DatagramQueue<IncomingPacket>& incomingPackets() noexcept = 0;
    /// Starts once; a failure leaves nothing started.
    virtual void start() = 0;
    /// Ends the socket; never fails.
    virtual void stop() = 0;

protected:
    QUICSocket() = default;
    QUICSocket(const QUICSocket&) = default;
    QUICSocket& operator=(const QUICSocket&) = default;
};

}  // namespace corvalis::quic
