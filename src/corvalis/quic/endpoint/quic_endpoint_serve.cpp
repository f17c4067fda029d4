#include "corvalis/quic/endpoint/quic_endpoint.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/crypto/random.h"
#include "corvalis/x509/revocation_checker.h"

// The QUIC endpoint as a server: new connections and serving a socket.

namespace corvalis::quic {

std::shared_ptr<ManagedConnection> QUICEndpoint::handleNewConnection(const IncomingConnectionInfo& info, QUICVersion version,
                                                                     Instant now) {
    auto scid = ConnectionID::random(8);
    if (!scid) throw std::runtime_error("Failed to generate connection ID");
    ManagedConnection::Settings s;
    s.role = ConnectionRole::server;
    s.version = version;
    s.sourceConnectionID = *scid;
    s.destinationConnectionID = info.sourceConnectionID;
    s.originalConnectionID = info.destinationConnectionID;
    s.transportParameters = transportParametersFrom(configuration_, *scid, info.destinationConnectionID);
    // The client may end the connection at once when we answer with a reset after losing it.
    const StatelessResetToken token = StatelessResetToken::generate(*statelessResets_.staticKey(), *scid);
    s.transportParameters.statelessResetToken = Bytes(token.data.begin(), token.data.end());
    s.congestionControllerFactory = configuration_.congestionControllerFactory;
    s.localAddress = localAddress_;
    s.remoteAddress = info.remoteAddress;
    s.maxDatagramSize = configuration_.maxUDPPayloadSize;
    auto connection = makeConnection(std::move(s), createTLSProvider(false));
    // Retransmitted client Initials still carry the client's original DCID.
    router_.register_(connection, {*scid, info.destinationConnectionID});
    timers_.register_(connection);
    DatagramBatch nothing;
    connection->start(now, nothing);
    return connection;
}

// Server.

void QUICEndpoint::serve(const std::string& host, std::uint16_t port) {
    configuration_.validate();
    if (running_) throw QUICEndpointError::alreadyRunning();
    openSocket(host, port, host.find(':') != std::string::npos);
}

void QUICEndpoint::serve(std::shared_ptr<QUICDatagramSocket> socket) {
    if (running_) throw QUICEndpointError::alreadyRunning();
    if (socket->transport().nativeHandle() < 0) socket->start();
    asio::co_spawn(executor_, receiveLoop(weak_from_this(), socket), asio::detached);
    useSocket(std::move(socket));
}

std::shared_ptr<QUICEndpoint> QUICEndpoint::serve(asio::any_io_executor executor, std::shared_ptr<QUICDatagramSocket> socket,
                                                  QUICConfiguration configuration, const Clock& clock) {
    auto endpoint = create(std::move(executor), std::move(configuration), true, clock);
    endpoint->configuration_.validate();
    endpoint->serve(std::move(socket));
    return endpoint;
}

std::shared_ptr<QUICEndpoint> QUICEndpoint::listen(asio::any_io_executor executor, const SocketAddress& address,
                                                   QUICConfiguration configuration, const Clock& clock) {
    auto endpoint = create(std::move(executor), std::move(configuration), true, clock);
    endpoint->localAddress_ = address;
    return endpoint;
}

}  // namespace corvalis::quic
