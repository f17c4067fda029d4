#include "corvalis/quic/endpoint/quic_endpoint.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/crypto/random.h"
#include "corvalis/common/data_reader.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/x509/revocation_checker.h"

// The QUIC endpoint as a server: new connections and serving a socket.

namespace corvalis::quic {

namespace {

/// The token of the Initial packet that starts the datagram; empty when it has none or the header
/// is cut short.
ByteSpan initialToken(ByteSpan datagram) {
    DataReader reader(datagram);
    if (!reader.readByte() || !reader.readUInt32()) return {};
    for (int i = 0; i < 2; ++i) {
        auto length = reader.readByte();
        if (!length || !reader.readBytes(*length)) return {};
    }
    auto length = reader.readVarintValue();
    if (!length || *length > datagram.size()) return {};
    return reader.readBytes(static_cast<std::size_t>(*length)).value_or(ByteSpan{});
}

}  // namespace

std::optional<std::optional<ConnectionID>> QUICEndpoint::admitNewConnection(ByteSpan datagram, const IncomingConnectionInfo& info,
                                                                            QUICVersion version, Instant now,
                                                                            DatagramBatch& replies) {
    const std::size_t halfOpen = pendingConnections_.size();
    if (const ByteSpan token = initialToken(datagram); !token.empty()) {
        // Only this endpoint's Retry tokens are accepted (it issues no NEW_TOKEN): one that is
        // forged, altered, stale or from another address is dropped, and nothing is kept.
        auto original = retryTokens_.validate(token, info.remoteAddress, info.destinationConnectionID, now);
        if (!original) {
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource,
                              "Initial with an invalid token dropped from " + info.remoteAddress.description());
            return std::nullopt;
        }
        if (halfOpen >= configuration_.maxHalfOpenConnections) return std::nullopt;
        return std::optional<ConnectionID>(*original);
    }
    if (halfOpen >= configuration_.retryThreshold) {
        // The client proves its address before it costs a connection (RFC 9000 section 8.1.2).
        auto retrySCID = ConnectionID::random(8);
        if (!retrySCID) return std::nullopt;
        const Bytes token = retryTokens_.mint(info.remoteAddress, info.destinationConnectionID, *retrySCID, now);
        if (auto retry = RetryIntegrityTag::createRetryPacket(info.destinationConnectionID, info.sourceConnectionID, *retrySCID,
                                                              token, version))
            replies.add() = std::move(*retry);
        return std::nullopt;
    }
    if (halfOpen >= configuration_.maxHalfOpenConnections) return std::nullopt;
    return std::optional<ConnectionID>();
}

std::shared_ptr<ManagedConnection> QUICEndpoint::handleNewConnection(const IncomingConnectionInfo& info, QUICVersion version,
                                                                     Instant now, const std::optional<ConnectionID>& originalDCID) {
    auto scid = ConnectionID::random(8);
    if (!scid) throw std::runtime_error("Failed to generate connection ID");
    ManagedConnection::Settings s;
    s.role = ConnectionRole::server;
    s.version = version;
    s.sourceConnectionID = *scid;
    s.destinationConnectionID = info.sourceConnectionID;
    s.originalConnectionID = info.destinationConnectionID;
    s.transportParameters = transportParametersFrom(configuration_, *scid, originalDCID.value_or(info.destinationConnectionID));
    // After a Retry the client checks both connection IDs (RFC 9000 section 7.3).
    if (originalDCID) s.transportParameters.retrySourceConnectionID = info.destinationConnectionID;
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
    receiveFrom(socket);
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
