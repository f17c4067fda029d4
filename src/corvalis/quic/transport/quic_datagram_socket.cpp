/*
 * Adapts the general UDP transport to the QUIC socket interface: the sink installed at start turns
 * each received datagram into a packet and queues it for the single reader.
 */
#include "corvalis/quic/transport/quic_datagram_socket.h"

namespace corvalis::quic {

QUICDatagramSocket::QUICDatagramSocket(asio::any_io_executor executor, UDPConfiguration configuration,
                                       std::optional<PlatformSocketOptions> platformOptions, const Clock& clock)
    : transport_(std::move(executor), std::move(configuration), clock), platformOptions_(std::move(platformOptions)) {}

void QUICDatagramSocket::start() {
    transport_.start();
    if (platformOptions_) {
        for (const SocketOptionDescriptor& option : platformOptions_->options) {
            if (transport_.setSocketOption(option.level, option.name, option.value)) appliedOptions_.push_back(option);
        }
    }
    // Installing the sink last loses nothing: receiving runs from the event loop, which cannot run
    // before start() returns.
    transport_.setReceiveSink([this](IncomingDatagram&& datagram) { deliver(std::move(datagram)); });
}

void QUICDatagramSocket::stop() {
    transport_.stop();
    // Runs even when the transport never started, so a waiting reader still sees the end.
    incoming_.finish();
}

void QUICDatagramSocket::deliver(IncomingDatagram&& datagram) {
    incoming_.push(IncomingPacket{std::move(datagram.buffer), datagram.remoteAddress, datagram.receivedAt,
                                  datagram.ecnState.value_or(ECNCodepoint::notECT)});
}

}  // namespace corvalis::quic
