#include "corvalis/quic/endpoint/quic_endpoint.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/crypto/random.h"
#include "corvalis/quic/transport/platform_memory.h"
#include "corvalis/x509/revocation_checker.h"

// The QUIC endpoint: set-up, sockets, the connection table and stopping.

namespace corvalis::quic {

UDPEndpoint toUDPEndpoint(const SocketAddress& address) {
    asio::error_code error;
    const auto ip = asio::ip::make_address(address.ipAddress, error);
    if (error) throw UDPError::invalidAddress(address.description());
    return UDPEndpoint(ip, address.port);
}

SocketAddress toSocketAddress(const UDPEndpoint& endpoint) {
    return SocketAddress{endpoint.address().to_string(), endpoint.port()};
}

std::shared_ptr<QUICEndpoint> QUICEndpoint::create(asio::any_io_executor executor, QUICConfiguration configuration,
                                                   bool isServer, const Clock& clock) {
    return std::shared_ptr<QUICEndpoint>(new QUICEndpoint(std::move(executor), std::move(configuration), isServer, clock));
}

QUICEndpoint::QUICEndpoint(asio::any_io_executor executor, QUICConfiguration configuration, bool isServer, const Clock& clock)
    : executor_(executor),
      configuration_(std::move(configuration)),
      isServer_(isServer),
      clock_(clock),
      router_(isServer, 8),
      timers_(configuration_.maxIdleTimeout, clock),
      retryTokens_(configuration_.retryTokenLifetime),
      statelessResets_(configuration_.statelessResetKey ? *configuration_.statelessResetKey : crypto::randomBytes(32)),
      timer_(executor),
      logger_(CorvalisLogging::logger("quic.endpoint")) {}

QUICEndpoint::~QUICEndpoint() {
    // What waits for the round of sending still leaves: an owner may let its endpoint go right
    // after a last write (a session that closes releases its own endpoint a turn later). Only what
    // the socket takes now: nothing here may wait or fail, and what a full socket refuses is
    // dropped (the peer's loss recovery asks for it again, or its idle timeout ends the connection).
    lastFlush_ = true;
    if (!stopping_) {
        std::vector<std::shared_ptr<ManagedConnection>> queued;
        try {
            queued.assign(flushQueue_.begin(), flushQueue_.end());
        } catch (...) {
        }
        for (const auto& connection : queued) {
            try {
                flushNow(connection);
            } catch (...) {
            }
        }
    }
    try {
        stopNow();
    } catch (...) {
    }
    // A check still running ends within its own time limit; its answer finds no endpoint.
    if (revocationWorkers_) revocationWorkers_->join();
}

std::shared_ptr<tls::TLS13Provider> QUICEndpoint::createTLSProvider(bool isClient) const {
    if (configuration_.securityMode && configuration_.securityMode->tlsProviderFactory) {
        return configuration_.securityMode->tlsProviderFactory();
    }
    if (configuration_.tlsProviderFactory) return configuration_.tlsProviderFactory(isClient);
    if (logger_.isEnabled(LogLevel::error)) {
        const LogMetadata metadata{{"isClient", isClient ? "true" : "false"}};
        logger_.log(LogLevel::error, "TLS provider not configured. Set securityMode or tlsProviderFactory before connecting.",
                    "QUIC/QUICEndpoint", "createTLSProvider", __LINE__, &metadata);
    }
    throw QUICSecurityError::tlsProviderNotConfigured();
}

void QUICEndpoint::openSocket(const std::string& host, std::uint16_t port, bool v6) {
    useSocket(makeSocket(host, port, v6));
}

void QUICEndpoint::useSocket(std::shared_ptr<QUICDatagramSocket> socket) {
    if (socket_ && socket_ != socket) retireSocket(std::move(socket_));
    socket_ = std::move(socket);
    running_ = true;
    stopping_ = false;
    ecnMarking_ = true;
    if (auto address = socket_->localAddress()) localAddress_ = toSocketAddress(*address);
    // An endpoint that was stopped and runs again delivers its new connections.
    if (incomingConnections_.isFinished()) incomingConnections_ = IncomingConnections();
}

std::shared_ptr<QUICDatagramSocket> QUICEndpoint::makeSocket(const std::string& host, std::uint16_t port, bool v6) {
    const SocketConfiguration& s = configuration_.socketConfiguration;
    UDPConfiguration udp(BindAddress::specific(host, port), false, false, s.receiveBufferSize.value_or(65536),
                         s.sendBufferSize.value_or(65536), s.maxDatagramSize, std::nullopt, 100, s.enableECN);
    auto options = PlatformSocketOptions::forQUIC(v6 ? PlatformSocketOptions::AddressFamily::ipv6
                                                     : PlatformSocketOptions::AddressFamily::ipv4,
                                                  s.enableECN, s.enableDF, 2);
    auto socket = std::make_shared<QUICDatagramSocket>(executor_, std::move(udp), std::move(options), clock_);
    socket->start();
    receiveFrom(socket);
    return socket;
}

// Connections.

std::shared_ptr<tls::TLS13Provider> QUICEndpoint::createTLSProvider(bool isClient, std::optional<ByteSpan>,
                                                                    std::optional<std::uint32_t>) const {
    return createTLSProvider(isClient);
}

std::shared_ptr<ManagedConnection> QUICEndpoint::makeConnection(ManagedConnection::Settings settings,
                                                                std::shared_ptr<tls::TLS13Provider> tls) {
    settings.statelessResetKey = statelessResets_.staticKey();
    auto connection = std::make_shared<ManagedConnection>(executor_, std::move(settings), std::move(tls));
    std::weak_ptr<QUICEndpoint> weakSelf = weak_from_this();
    std::weak_ptr<ManagedConnection> weakConnection = connection;
    connection->setSendSignal([weakSelf, weakConnection]() {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        if (self && c) self->scheduleFlush(c);
    });
    connection->setFlushSignal([weakSelf, weakConnection]() {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        if (self && c) self->flushNow(c);
    });
    // The connection's further IDs route here until the peer retires them or the connection goes.
    connection->setConnectionIDListener([weakSelf, weakConnection](const ConnectionID& id, bool active) {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        if (!self || !c) return;
        if (active) {
            if (self->connections_.count(c) != 0) self->router_.addConnectionID(id, c);
        } else {
            self->router_.retireConnectionID(id, *c);
        }
    });
    connections_.insert(connection);
    // The socket marks every datagram ECT(0) when ECN is on: the connection counts and validates.
    if (socketMarksECN()) connection->enableECN();
    // With don't-fragment set, datagrams larger than the path are dropped, not split: probing is safe.
    if (socket_ && socket_->platformOptions() && socket_->platformOptions()->dfEnabled) connection->enablePMTUD();
    return connection;
}

bool QUICEndpoint::socketMarksECN() const {
    return ecnMarking_ && socket_ && socket_->platformOptions() && socket_->platformOptions()->ecnEnabled;
}

void QUICEndpoint::checkECNValidation(const std::shared_ptr<ManagedConnection>& connection) {
    if (!ecnMarking_ || connection->ecnValidationState() != ECNValidationState::failed) return;
    if (!ecnFailed_.insert(connection.get()).second) return;
    // The marks are the socket's: they stop once no connection on it still validates them
    // (RFC 9000 section 13.4.2).
    for (const auto& other : connections_) {
        if (other->isECNEnabled()) return;
    }
    ecnMarking_ = false;
    if (!socket_ || !socket_->platformOptions()) return;
    const bool v6 = socket_->platformOptions()->addressFamily == PlatformSocketOptions::AddressFamily::ipv6;
    const bool off = v6 ? socket_->transport().setSocketOption(PlatformSocketConstants::ipv6ECNLevel,
                                                               PlatformSocketConstants::ipv6TClass, 0)
                        : socket_->transport().setSocketOption(PlatformSocketConstants::ipv4ECNLevel,
                                                               PlatformSocketConstants::ipv4TOS, 0);
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource,
                 std::string("ECN validation failed: outgoing ECT(0) marking ") + (off ? "off" : "could not be turned off"));
}

void QUICEndpoint::dispatchRevocationCheck(const std::shared_ptr<ManagedConnection>& connection) {
    const auto& request = connection->pendingRevocationCheck();
    if (!request || connection->isTerminated() || connections_.count(connection) == 0) return;
    if (!revocationChecksRunning_.insert(connection.get()).second) return;
    if (!revocationWorkers_) revocationWorkers_ = std::make_unique<asio::thread_pool>(2);
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Revocation check started for SCID=" + connection->sourceConnectionID().description());
    asio::post(*revocationWorkers_, [request = *request, weakSelf = weak_from_this(),
                                     weakConnection = std::weak_ptr<ManagedConnection>(connection), executor = executor_]() {
        x509::RevocationStatus status;
        try {
            status = request.run();
        } catch (const std::exception&) {
            // The check itself failed where its mode does not allow that: no answer counts as good.
            status = x509::RevocationStatus::unknown();
        }
        asio::post(executor, [weakSelf, weakConnection, status = std::move(status)]() {
            auto self = weakSelf.lock();
            auto connection = weakConnection.lock();
            if (self && connection) self->answerRevocationCheck(connection, status);
        });
    });
}

void QUICEndpoint::answerRevocationCheck(const std::shared_ptr<ManagedConnection>& connection,
                                         const x509::RevocationStatus& status) {
    revocationChecksRunning_.erase(connection.get());
    if (connections_.count(connection) == 0) return;
    DatagramBatch batch;
    connection->answerRevocationCheck(status, clock_.now(), batch);
    logSendFailure(send(connection, batch), connection->currentRemoteAddress());
    dispatchRevocationCheck(connection);
    releaseIfTerminated(connection);
    rearmTimer(false);
}

void QUICEndpoint::release(const std::shared_ptr<ManagedConnection>& connection) {
    for (auto* sockets : {&connectionSockets_, &probeSockets_}) {
        if (auto it = sockets->find(connection); it != sockets->end()) {
            auto socket = std::move(it->second);
            sockets->erase(it);
            if (!socketInUse(socket)) {
                drainingSockets_.erase(socket);
                retireSocket(std::move(socket));
            }
        }
    }
    if (connection->hasExchangedClose()) rememberClosedConnectionIDs(*connection, clock_.now());
    router_.unregister(*connection);
    timers_.unregister(*connection);
    leaveHalfOpen(connection.get());
    revocationChecksRunning_.erase(connection.get());
    clientVersions_.erase(connection.get());
    ecnFailed_.erase(connection.get());
    flushQueue_.erase(connection);
    connection->setSendSignal(nullptr);
    connection->setFlushSignal(nullptr);
    connection->setConnectionIDListener(nullptr);
    connections_.erase(connection);
}

void QUICEndpoint::rememberClosedConnectionIDs(const ManagedConnection& connection, Instant now) {
    const Instant until = now + 3 * connection.handler().ptoPeriod();
    for (const ConnectionID& id : router_.registeredConnectionIDs(connection)) {
        if (closedConnectionIDs_.size() >= maxClosedConnectionIDs) closedConnectionIDs_.pop_front();
        closedConnectionIDs_.push_back(ClosedConnectionID{id, until});
    }
}

bool QUICEndpoint::isRecentlyClosed(const ConnectionID& id, Instant now) {
    while (!closedConnectionIDs_.empty() && closedConnectionIDs_.front().until <= now) closedConnectionIDs_.pop_front();
    return std::any_of(closedConnectionIDs_.begin(), closedConnectionIDs_.end(),
                       [&](const ClosedConnectionID& closed) { return closed.until > now && closed.id == id; });
}

void QUICEndpoint::leaveHalfOpen(ManagedConnection* connection) {
    // A flood: this many connections in their handshake at once.
    constexpr std::size_t floodSize = 64;
    handedOverEarly_.erase(connection);
    if (pendingConnections_.erase(connection) == 0) return;
    // As a flood drains (each time three quarters of what was left are gone, and when the last is),
    // the memory its connections freed goes back to the system instead of staying with the
    // allocator for reuse.
    const std::size_t left = pendingConnections_.size();
    if (left > halfOpenPeak_ / 4) return;
    if (halfOpenPeak_ < floodSize && !(floodDraining_ && left == 0)) return;
    floodDraining_ = left > 0;
    halfOpenPeak_ = left;
    // Posted: the connections released in this round (a batch of time-outs) are freed first.
    asio::post(executor_, [] { returnFreeMemoryToSystem(); });
}

void QUICEndpoint::releaseIfTerminated(const std::shared_ptr<ManagedConnection>& connection) {
    // Done: nothing more to send (our close went out, a time-out, a stateless reset), or the peer closed it.
    if (!connection->isTerminated() && connection->handshakeState() != HandshakeState::closed) return;
    connection->shutdown();
    release(connection);
}

// Stopping.

asio::awaitable<void> QUICEndpoint::closeAll() {
    auto self = shared_from_this();
    for (const auto& connection : router_.allConnections()) {
        co_await connection->close();
    }
}

asio::awaitable<void> QUICEndpoint::stop() {
    auto self = shared_from_this();
    if (!running_ && connections_.empty()) co_return;
    const std::vector<std::shared_ptr<ManagedConnection>> open(connections_.begin(), connections_.end());
    for (const auto& connection : open) {
        if (connection->isTerminated() || connection->handshakeState() == HandshakeState::closed) continue;
        try {
            // A connection its owner closed a moment ago may not have sent its CONNECTION_CLOSE yet.
            if (connection->handshakeState() != HandshakeState::closing) co_await connection->close();
            DatagramBatch batch;
            connection->generateOutboundPackets(clock_.now(), batch);
            if (auto socket = socketFor(connection); socket && running_ && !batch.empty()) {
                const UDPEndpoint destination = toUDPEndpoint(connection->currentRemoteAddress());
                co_await socket->sendBatch(batch, destination);
            }
        } catch (const std::exception& e) {
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, std::string("Closing a connection at stop failed: ") + e.what());
        }
    }
    stopNow();
}

void QUICEndpoint::stopNow() {
    stopping_ = true;
    const std::vector<std::shared_ptr<ManagedConnection>> held(connections_.begin(), connections_.end());
    for (const auto& connection : held) {
        connection->shutdown();
        release(connection);
    }
    restarted_.clear();
    flushQueue_.clear();
    pendingConnections_.clear();
    handedOverEarly_.clear();
    incomingConnections_.finish();
    armedDeadline_.reset();
    timer_.cancel();
    for (auto* sockets : {&connectionSockets_, &probeSockets_}) {
        for (auto& [connection, socket] : *sockets) retireSocket(socket);
        sockets->clear();
    }
    for (const auto& socket : drainingSockets_) retireSocket(socket);
    drainingSockets_.clear();
    if (socket_) retireSocket(std::move(socket_));
    running_ = false;
}

}  // namespace corvalis::quic
