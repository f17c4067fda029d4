#pragma once
// The UDP socket as the QUIC endpoint sees it: one transport on the
// endpoint's event loop, the QUIC socket options applied once it is bound,
// and every received datagram as an IncomingPacket with its sender, arrival
// time and ECN codepoint. The newest 100 packets wait for the reader.
// Every operation runs on the event loop's thread.

#include <asio.hpp>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/quic/transport/datagram_queue.h"
#include "corvalis/quic/transport/ecn.h"
#include "corvalis/quic/transport/platform_socket_options.h"
#include "corvalis/quic/transport/quic_socket.h"
#include "corvalis/quic/transport/udp_datagram_transport.h"

namespace corvalis::quic {

class QUICDatagramSocket final : public QUICSocket {
public:
    static constexpr std::size_t incomingCapacity = 100;

    QUICDatagramSocket(asio::any_io_executor executor, UDPConfiguration configuration,
                       std::optional<PlatformSocketOptions> platformOptions, const Clock& clock = SystemClock::instance());

    /// Binds (the transport's errors pass through unchanged), then sets every
    /// option of the list in order; an option the system refuses is skipped.
    void start() override;
    /// Stops the transport and ends the packet queue: the reader gets what
    /// waits, then the end.
    void stop() override;

    [[nodiscard]] std::optional<UDPEndpoint> localAddress() const override { return transport_.localAddress(); }
    [[nodiscard]] const std::optional<PlatformSocketOptions>& platformOptions() const noexcept { return platformOptions_; }
    /// The options of the list that the system accepted, in order.
    [[nodiscard]] const std::vector<SocketOptionDescriptor>& appliedOptions() const noexcept { return appliedOptions_; }
    DatagramQueue<IncomingPacket>& incomingPackets() noexcept override { return incoming_; }
    /// Runs `handler` on the event loop right after the socket took a round of packets, with them
    /// waiting in incomingPackets(): a reader that takes them there needs no wake-up per round.
    /// The handler may stop the socket or let it go.
    void setPacketHandler(std::function<void()> handler) { transport_.setReceiveRoundHandler(std::move(handler)); }
    UDPDatagramTransport& transport() noexcept { return transport_; }

    asio::awaitable<void> send(ByteSpan datagram, UDPEndpoint destination) override {
        co_await transport_.send(datagram, destination);
    }

    asio::awaitable<void> sendBatch(std::span<const ByteSpan> datagrams, UDPEndpoint destination) override {
        co_await sendBatch<std::span<const ByteSpan>>(datagrams, destination);
    }

    /// Every datagram to one address, in order; an empty batch returns at once,
    /// started or not. `Batch` has size() and operator[] giving bytes; it must
    /// stay alive until the send completes.
    template <class Batch>
    asio::awaitable<void> sendBatch(const Batch& datagrams, UDPEndpoint destination) {
        if (datagrams.size() == 0) co_return;
        std::vector<OutgoingDatagram> outgoing;
        outgoing.reserve(datagrams.size());
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            outgoing.push_back(OutgoingDatagram{ByteSpan(datagrams[i]), destination});
        }
        co_await transport_.sendBatch(outgoing);
    }

private:
    void deliver(IncomingDatagram&& datagram);

    UDPDatagramTransport transport_;
    std::optional<PlatformSocketOptions> platformOptions_;
    std::vector<SocketOptionDescriptor> appliedOptions_;
    DatagramQueue<IncomingPacket> incoming_{incomingCapacity};
};

}  // namespace corvalis::quic
