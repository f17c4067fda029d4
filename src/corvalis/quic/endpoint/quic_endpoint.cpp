#include "corvalis/quic/endpoint/quic_endpoint.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/crypto/random.h"
#include "corvalis/x509/revocation_checker.h"

namespace corvalis::quic {

namespace {

struct HandshakeOutcome {
    bool done = false;
    std::exception_ptr error;
};

Instant saturatingDeadline(Instant now, Duration timeout) { return saturatingAdd(now, timeout); }

std::string addressText(const SocketAddress& address) { return address.ipAddress + ":" + std::to_string(address.port); }

}  // namespace

UDPEndpoint toUDPEndpoint(const SocketAddress& address) {
    return UDPEndpoint(asio::ip::make_address(address.ipAddress), address.port);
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
      statelessResets_(configuration_.statelessResetKey ? *configuration_.statelessResetKey : crypto::randomBytes(32)),
      timer_(executor),
      logger_(CorvalisLogging::logger("quic.endpoint")) {}

QUICEndpoint::~QUICEndpoint() {
    stopNow();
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
    auto socket = makeSocket(host, port, v6);
    if (socket_) retiredSockets_.push_back(std::move(socket_));
    socket_ = std::move(socket);
    running_ = true;
    stopping_ = false;
    ecnMarking_ = true;
    if (auto address = socket_->localAddress()) localAddress_ = toSocketAddress(*address);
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
    asio::co_spawn(executor_, receiveLoop(weak_from_this(), socket), asio::detached);
    return socket;
}

asio::awaitable<void> QUICEndpoint::receiveLoop(std::weak_ptr<QUICEndpoint> weakSelf, std::shared_ptr<QUICDatagramSocket> socket) {
    for (;;) {
        auto packet = co_await socket->incomingPackets().next();
        if (!packet) break;
        auto self = weakSelf.lock();
        if (!self) break;
        self->handlePacket(*packet, socket);
        while (auto more = socket->incomingPackets().tryPop()) self->handlePacket(*more, socket);
        // One round of sending for everything that arrived together.
        self->flushPending();
    }
}

void QUICEndpoint::handlePacket(IncomingPacket& packet, const std::shared_ptr<QUICDatagramSocket>& socket) {
    if (stopping_) return;
    const SocketAddress from = toSocketAddress(packet.remoteAddress);
    DatagramBatch replies;
    arrivalSocket_ = socket.get();
    try {
        processIncomingPacket(packet.buffer, from, packet.ecnCodepoint, clock_.now(), replies);
    } catch (const std::exception& e) {
        CORVALIS_LOG(logger_, LogLevel::warning, "Error processing packet from " + addressText(from) + ": " + e.what());
    }
    arrivalSocket_ = nullptr;
    // Replies go back the way the datagram came.
    sendTo(from, replies, socket);
    settleMigrations();
}

// Connections.

std::shared_ptr<ManagedConnection> QUICEndpoint::makeConnection(ManagedConnection::Settings settings, bool isClient) {
    auto tls = createTLSProvider(isClient);
    settings.statelessResetKey = statelessResets_.staticKey();
    auto connection = std::make_shared<ManagedConnection>(executor_, std::move(settings), std::move(tls));
    std::weak_ptr<QUICEndpoint> weakSelf = weak_from_this();
    std::weak_ptr<ManagedConnection> weakConnection = connection;
    connection->setSendSignal([weakSelf, weakConnection]() {
        auto self = weakSelf.lock();
        auto c = weakConnection.lock();
        if (self && c) self->scheduleFlush(c);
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
    CORVALIS_LOG(logger_, LogLevel::debug,
                 std::string("ECN validation failed: outgoing ECT(0) marking ") + (off ? "off" : "could not be turned off"));
}

std::shared_ptr<ManagedConnection> QUICEndpoint::connect(const SocketAddress& address) {
    return connectWithVersion(address, configuration_.version);
}

std::shared_ptr<ManagedConnection> QUICEndpoint::newClientConnection(const SocketAddress& address, QUICVersion version) {
    auto scid = ConnectionID::random(8);
    auto dcid = ConnectionID::random(8);
    if (!scid || !dcid) throw std::runtime_error("Failed to generate connection IDs");
    ManagedConnection::Settings s;
    s.role = ConnectionRole::client;
    s.version = version;
    s.sourceConnectionID = *scid;
    s.destinationConnectionID = *dcid;
    s.transportParameters = transportParametersFrom(configuration_, *scid);
    s.congestionControllerFactory = configuration_.congestionControllerFactory;
    s.localAddress = localAddress_;
    s.remoteAddress = address;
    s.maxDatagramSize = configuration_.maxUDPPayloadSize;
    auto connection = makeConnection(std::move(s), true);
    clientVersions_[connection.get()] = version;
    router_.registerConnection(connection, {*scid});
    timers_.registerConnection(connection);
    return connection;
}

std::shared_ptr<ManagedConnection> QUICEndpoint::connectWithVersion(const SocketAddress& address, QUICVersion version) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    auto connection = newClientConnection(address, version);
    DatagramBatch firstFlight;
    connection->start(clock_.now(), firstFlight);
    send(connection, std::move(firstFlight));
    rearmTimer(false);
    return connection;
}

asio::awaitable<void> QUICEndpoint::handshakeOrRelease(const std::shared_ptr<ManagedConnection>& connection) {
    std::exception_ptr failure;
    try {
        co_await connection->waitForHandshake();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->shutdown();
        release(connection);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<EarlyDataConnection> QUICEndpoint::connectWith0RTT(SocketAddress address, std::optional<Bytes> earlyData,
                                                                   std::shared_ptr<tls::ClientSessionCache> sessionCache) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    auto self = shared_from_this();
    if (sessionCache) {
        if (auto session = sessionCache->retrieveForEarlyData(addressText(address)); session && session->supportsEarlyData()) {
            co_return co_await connectWithSession(std::move(address), std::move(*session), std::move(earlyData),
                                                  std::move(sessionCache));
        }
    }
    auto connection = connect(address);
    co_await handshakeOrRelease(connection);
    co_return EarlyDataConnection{connection, false};
}

asio::awaitable<EarlyDataConnection> QUICEndpoint::connectWithSession(SocketAddress address, tls::CachedSession session,
                                                                      std::optional<Bytes> earlyData,
                                                                      std::shared_ptr<tls::ClientSessionCache>) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    auto self = shared_from_this();
    auto connection = startResumedConnection(address, session, earlyData);
    co_await handshakeOrRelease(connection);
    co_return EarlyDataConnection{connection, connection->is0RTTAccepted()};
}

std::shared_ptr<ManagedConnection> QUICEndpoint::startResumedConnection(const SocketAddress& address,
                                                                        const tls::CachedSession& session,
                                                                        const std::optional<Bytes>& earlyData) {
    auto connection = newClientConnection(address, configuration_.version);
    try {
        DatagramBatch flight;
        DatagramBatch zeroRTT;
        std::optional<ByteSpan> early;
        if (earlyData) early = ByteSpan(*earlyData);
        connection->startWith0RTT(session, early, clock_.now(), flight, zeroRTT);
        // Every Initial datagram leaves before any 0-RTT one.
        for (std::size_t i = 0; i < zeroRTT.size(); ++i) flight.add() = zeroRTT[i];
        send(connection, std::move(flight));
        rearmTimer(false);
    } catch (...) {
        connection->shutdown();
        release(connection);
        throw;
    }
    return connection;
}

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
    auto connection = makeConnection(std::move(s), false);
    // Retransmitted client Initials still carry the client's original DCID.
    router_.registerConnection(connection, {*scid, info.destinationConnectionID});
    timers_.registerConnection(connection);
    DatagramBatch nothing;
    connection->start(now, nothing);
    return connection;
}

void QUICEndpoint::dispatchRevocationCheck(const std::shared_ptr<ManagedConnection>& connection) {
    const auto& request = connection->pendingRevocationCheck();
    if (!request || connection->isTerminated() || connections_.count(connection) == 0) return;
    if (!revocationChecksRunning_.insert(connection.get()).second) return;
    if (!revocationWorkers_) revocationWorkers_ = std::make_unique<asio::thread_pool>(2);
    CORVALIS_LOG(logger_, LogLevel::debug, "Revocation check started for SCID=" + connection->sourceConnectionID().description());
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
    send(connection, std::move(batch));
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
    router_.unregister(*connection);
    timers_.unregisterConnection(*connection);
    pendingConnections_.erase(connection.get());
    revocationChecksRunning_.erase(connection.get());
    clientVersions_.erase(connection.get());
    ecnFailed_.erase(connection.get());
    flushQueue_.erase(connection);
    connection->setSendSignal(nullptr);
    connection->setConnectionIDListener(nullptr);
    connections_.erase(connection);
}

void QUICEndpoint::releaseIfTerminated(const std::shared_ptr<ManagedConnection>& connection) {
    // Done: nothing more to send (our close went out, a time-out, a stateless reset), or the peer closed it.
    if (!connection->isTerminated() && connection->handshakeState() != HandshakeState::closed) return;
    connection->shutdown();
    release(connection);
}

// The datagram dispatch.

void QUICEndpoint::processIncomingPacket(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                                         DatagramBatch& replies) {
    if (VersionNegotiator::isVersionNegotiationPacket(datagram)) {
        handleVersionNegotiationPacket(datagram);
        return;
    }
    std::optional<QUICVersion> longHeaderVersion;
    if (datagram.size() >= 5 && (datagram[0] & 0x80) != 0) {
        longHeaderVersion = QUICVersion((std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                        (std::uint32_t{datagram[3]} << 8) | std::uint32_t{datagram[4]});
        if (isServer_ && !longHeaderVersion->isSupported()) {
            // RFC 9000 section 6.1: a datagram large enough to open a connection gets our versions;
            // smaller ones are dropped (section 5.2.2).
            if (datagram.size() >= minimumInitialDatagramSize && datagram.size() >= 7) {
                const std::size_t dcidLength = datagram[5];
                if (datagram.size() >= 7 + dcidLength && dcidLength <= ConnectionID::maxLength) {
                    const std::size_t scidLength = datagram[6 + dcidLength];
                    if (scidLength <= ConnectionID::maxLength && datagram.size() >= 7 + dcidLength + scidLength) {
                        const ConnectionID dcid(datagram.subspan(6, dcidLength));
                        const ConnectionID scid(datagram.subspan(7 + dcidLength, scidLength));
                        const auto versions = QUICVersion::supportedVersions();
                        replies.add() = VersionNegotiator::createVersionNegotiationPacket(scid, dcid, versions);
                    }
                }
            }
            return;
        }
    }
    auto route = router_.route(datagram, from);
    if (auto* routed = std::get_if<Router::Routed>(&route)) {
        auto connection = routed->connection;
        timers_.recordActivity(*connection);
        const auto probe = probeSockets_.find(connection);
        const bool onProbePath = arrivalSocket_ && probe != probeSockets_.end() && probe->second.get() == arrivalSocket_;
        const bool more = onProbePath ? connection->receiveOnProbePath(datagram, from, ecn, now, replies)
                                      : connection->receiveDatagram(datagram, from, ecn, now, replies);
        if (more) flushQueue_.insert(connection);
        checkECNValidation(connection);
        dispatchRevocationCheck(connection);
        if (pendingConnections_.count(connection.get()) != 0 && connection->isEstablished()) {
            pendingConnections_.erase(connection.get());
            incomingConnections_.push(connection);
        }
        releaseIfTerminated(connection);
        return;
    }
    if (auto* fresh = std::get_if<Router::NewConnection>(&route)) {
        if (!isServer_) throw QUICEndpointError::unexpectedPacket();
        if (datagram.size() < minimumInitialDatagramSize) return;  // RFC 9000 section 14.1
        auto connection = handleNewConnection(fresh->info, longHeaderVersion.value_or(configuration_.version), now);
        connection->processDatagram(datagram, ecn, now, replies);
        deliverEarlyZeroRTTDatagrams(connection, fresh->info.destinationConnectionID, from, now, replies);
        if (connection->isEstablished()) {
            incomingConnections_.push(connection);
        } else {
            pendingConnections_.insert(connection.get());
        }
        releaseIfTerminated(connection);
        return;
    }
    if (auto* missing = std::get_if<Router::NotFound>(&route)) {
        if (isServer_) {
            if (const auto type = PacketProcessor::extractPacketType(datagram); type && *type == PacketType::zeroRTT) {
                keepEarlyZeroRTTDatagram(datagram, missing->connectionID, from);
                return;
            }
        }
        if ((datagram[0] & 0x80) == 0 && handleUnroutedShortHeader(datagram, from, missing->connectionID, replies)) return;
        throw QUICEndpointError::connectionNotFound(missing->connectionID);
    }
    throw std::runtime_error(std::get<Router::Invalid>(route).error.description());
}

void QUICEndpoint::keepEarlyZeroRTTDatagram(ByteSpan datagram, const ConnectionID& dcid, const SocketAddress& from) {
    if (datagram.size() > 65527) return;
    if (earlyZeroRTT_.size() >= maxEarlyZeroRTTDatagrams) earlyZeroRTT_.pop_front();
    earlyZeroRTT_.push_back(EarlyZeroRTTDatagram{dcid, from, Bytes(datagram.begin(), datagram.end())});
}

void QUICEndpoint::deliverEarlyZeroRTTDatagrams(const std::shared_ptr<ManagedConnection>& connection,
                                                const ConnectionID& dcid, const SocketAddress& from, Instant now,
                                                DatagramBatch& replies) {
    if (earlyZeroRTT_.empty()) return;
    std::vector<Bytes> mine;
    for (auto it = earlyZeroRTT_.begin(); it != earlyZeroRTT_.end();) {
        if (it->dcid == dcid && it->from == from) {
            mine.push_back(std::move(it->bytes));
            it = earlyZeroRTT_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Bytes& datagram : mine) {
        if (connection->isTerminated()) break;
        connection->processDatagram(datagram, ECNCodepoint::notECT, now, replies);
    }
}

void QUICEndpoint::handleVersionNegotiationPacket(ByteSpan datagram) {
    if (isServer_) return;
    if (datagram.size() <= 6) return;
    const std::size_t dcidLength = datagram[5];
    if (dcidLength > ConnectionID::maxLength || datagram.size() < 6 + dcidLength) return;
    auto connection = router_.connection(ConnectionID(datagram.subspan(6, dcidLength)));
    if (!connection || connection->hasReceivedValidPacket()) return;
    auto versions = VersionNegotiator::validateAndParseVersionNegotiation(
        datagram, connection->destinationConnectionID(), connection->sourceConnectionID());
    if (!versions) return;
    // RFC 9000 section 6.2: a list that names the version we chose is discarded.
    const auto ours = clientVersions_.find(connection.get());
    if (ours != clientVersions_.end() &&
        std::find(versions->begin(), versions->end(), ours->second) != versions->end()) {
        return;
    }
    const auto supported = QUICVersion::supportedVersions();
    const auto chosen = VersionNegotiator::selectVersion(*versions, supported);
    const SocketAddress remote = connection->remoteAddress();
    CORVALIS_LOG(logger_, LogLevel::debug,
                 "UNREGISTER from handleVersionNegotiationPacket for SCID=" + connection->sourceConnectionID().description());
    connection->shutdown();
    release(connection);
    if (chosen) {
        // Start over with the version both sides speak; a dial waiting on the old connection follows it.
        auto successor = connectWithVersion(remote, *chosen);
        restarted_[connection.get()] = successor;
    }
}

bool QUICEndpoint::handleUnroutedShortHeader(ByteSpan datagram, const SocketAddress& from, const ConnectionID& dcid,
                                             DatagramBatch& replies) {
    // A stateless reset starts with random bytes where a connection ID would be: it routes nowhere,
    // and its last 16 bytes name the connection (RFC 9000 section 10.3.1).
    if (datagram.size() >= StatelessResetPacket::minimumSize) {
        const std::vector<std::shared_ptr<ManagedConnection>> held(connections_.begin(), connections_.end());
        for (const auto& connection : held) {
            if (!sameAddress(connection->currentRemoteAddress(), from)) continue;
            if (connection->processStatelessReset(datagram)) {
                CORVALIS_LOG(logger_, LogLevel::info,
                             "Stateless reset: UNREGISTER for SCID=" + connection->sourceConnectionID().description());
                release(connection);
                return true;
            }
        }
    }
    // Our answer is always shorter than what triggered it, so two endpoints that both lost state
    // cannot keep answering each other; below 22 bytes there is nothing shorter left to send
    // (RFC 9000 section 10.3.3). It never exceeds the triggering datagram, so it amplifies nothing.
    if (datagram.size() <= StatelessResetPacket::minimumSize) return false;
    const std::size_t size = std::min(datagram.size() - 1, StatelessResetPacket::maximumSize);
    auto reset = statelessResets_.createStatelessReset(dcid, size);
    if (!reset) return false;
    replies.add() = std::move(*reset);
    ++statelessResetsSent_;
    CORVALIS_LOG(logger_, LogLevel::debug,
                 "Stateless reset of " + std::to_string(size) + " bytes for unknown DCID " + dcid.description() + " from " +
                     addressText(from));
    return true;
}

// Timers.

void QUICEndpoint::processTimers(Instant now) { runTimers(now, nullptr); }

void QUICEndpoint::runTimers(Instant now, std::vector<AddressedDatagram>* collected) {
    for (auto& event : timers_.processTimers(now)) {
        auto& connection = event.connection;
        if (event.kind == Timers::Event::Kind::idleTimeout) {
            CORVALIS_LOG(logger_, LogLevel::info,
                         "Idle timeout: UNREGISTER for SCID=" + connection->sourceConnectionID().description());
            connection->shutdown();
            release(connection);
            continue;
        }
        DatagramBatch& batch = sendScratch_;
        batch.clear();
        connection->onTimerExpired(now, batch);
        // A pacing or acknowledgement deadline lets queued data go: send what is ready now.
        connection->generateOutboundPackets(now, batch);
        if (collected) {
            for (std::size_t i = 0; i < batch.size(); ++i)
                collected->push_back(AddressedDatagram{Bytes(batch[i].begin(), batch[i].end()), connection->remoteAddress()});
        } else {
            send(connection, batch);
            sendProbes(connection, now);
        }
        dispatchRevocationCheck(connection);
        releaseIfTerminated(connection);
    }
    settleMigrations();
}

void QUICEndpoint::rearmTimer(bool afterFiring) {
    // Without a socket the owner runs the timers (runOnce), on its own clock.
    std::optional<Instant> deadline = stopping_ || !socket_ ? std::nullopt : timers_.nextDeadline();
    if (deadline && afterFiring) {
        // A deadline that stays due after its timers ran is looked at again a millisecond later,
        // not in a busy loop.
        const Instant now = clock_.now();
        if (*deadline <= now) deadline = now + std::chrono::milliseconds(1);
    }
    if (deadline == armedDeadline_) return;
    // A timer already armed for an earlier instant stays: it looks again when it fires. Moving
    // it to every later deadline (idle time-outs move with each packet) costs a system call each.
    if (!stopping_ && armedDeadline_ && (!deadline || *armedDeadline_ < *deadline)) return;
    armedDeadline_ = deadline;
    if (!deadline) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*deadline);
    std::weak_ptr<QUICEndpoint> weakSelf = weak_from_this();
    const Instant armed = *deadline;
    timer_.async_wait([weakSelf, armed](const asio::error_code& error) {
        if (error) return;
        auto self = weakSelf.lock();
        if (!self || self->armedDeadline_ != armed) return;
        self->armedDeadline_.reset();
        self->processTimers(self->clock_.now());
        self->rearmTimer(true);
    });
}

// Sending.

void QUICEndpoint::send(const std::shared_ptr<ManagedConnection>& connection, const DatagramBatch& batch) {
    sendTo(connection->currentRemoteAddress(), batch, socketFor(connection));
}

std::shared_ptr<QUICDatagramSocket> QUICEndpoint::socketFor(const std::shared_ptr<ManagedConnection>& connection) const {
    if (const auto it = connectionSockets_.find(connection); it != connectionSockets_.end()) return it->second;
    return socket_;
}

void QUICEndpoint::sendTo(const SocketAddress& address, const DatagramBatch& batch,
                          const std::shared_ptr<QUICDatagramSocket>& via) {
    if (batch.empty()) return;
    if (!socket_ && !via && sendCallback_ && !stopping_) {
        for (std::size_t i = 0; i < batch.size(); ++i) sendCallback_(batch[i], address);
        return;
    }
    const std::shared_ptr<QUICDatagramSocket>& socket = via ? via : socket_;
    if (!socket || !running_) return;
    UDPEndpoint destination;
    try {
        destination = toUDPEndpoint(address);
    } catch (const std::exception& e) {
        CORVALIS_LOG(logger_, LogLevel::warning, "Failed to send outbound packets to " + addressText(address) + ": " + e.what());
        return;
    }
    std::size_t done = 0;
    if (waitingSends_ == 0) {
        outgoing_.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) outgoing_.push_back(OutgoingDatagram{ByteSpan(batch[i]), destination});
        while (done < outgoing_.size()) {
            const auto progress = socket->transport().sendNow(std::span<const OutgoingDatagram>(outgoing_).subspan(done));
            done += progress.completed;
            if (progress.wouldBlock || progress.completed == 0) break;
        }
        if (done == batch.size()) return;
    }
    auto rest = std::make_shared<DatagramBatch>();
    for (std::size_t i = done; i < batch.size(); ++i) rest->add() = batch[i];
    ++waitingSends_;
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), rest, destination, socket]() -> asio::awaitable<void> {
            try {
                co_await socket->sendBatch(*rest, destination);
            } catch (const std::exception& e) {
                CORVALIS_LOG(self->logger_, LogLevel::warning, std::string("Failed to send outbound packets: ") + e.what());
            }
            --self->waitingSends_;
        },
        asio::detached);
}

void QUICEndpoint::scheduleFlush(const std::shared_ptr<ManagedConnection>& connection) {
    if (stopping_ || connections_.count(connection) == 0) return;
    flushQueue_.insert(connection);
    if (flushPosted_) return;
    flushPosted_ = true;
    asio::post(executor_, [weakSelf = weak_from_this()]() {
        if (auto self = weakSelf.lock()) self->flushPending();
    });
}

void QUICEndpoint::flushPending(std::vector<AddressedDatagram>* collected) {
    flushPosted_ = false;
    auto queue = std::move(flushQueue_);
    flushQueue_.clear();
    const Instant now = clock_.now();
    for (const auto& connection : queue) {
        if (connections_.count(connection) == 0) continue;
        DatagramBatch& batch = sendScratch_;
        batch.clear();
        connection->generateOutboundPackets(now, batch);
        if (collected) {
            for (std::size_t i = 0; i < batch.size(); ++i)
                collected->push_back(AddressedDatagram{Bytes(batch[i].begin(), batch[i].end()), connection->remoteAddress()});
        } else {
            send(connection, batch);
        }
        releaseIfTerminated(connection);
    }
    rearmTimer(false);
}

// Client migration.

asio::awaitable<void> QUICEndpoint::migrate(std::shared_ptr<QUICConnectionProtocol> connection) {
    auto self = shared_from_this();
    auto managed = std::dynamic_pointer_cast<ManagedConnection>(connection);
    if (!managed || connections_.count(managed) == 0 || stopping_) throw ManagedConnectionError::connectionClosed();
    managed->checkMigrationAllowed();
    const auto current = socketFor(managed);
    if (!current || !running_) throw QUICEndpointError::notRunning();
    const auto bound = current->localAddress();
    const bool v6 = bound && bound->address().is_v6();
    auto socket = makeSocket(v6 ? "::" : "0.0.0.0", 0, v6);
    const auto local = socket->localAddress();
    try {
        if (!local) throw std::runtime_error("The new socket has no local address");
        managed->startMigration(toSocketAddress(*local), clock_.now());
    } catch (...) {
        retireSocket(std::move(socket));
        throw;
    }
    probeSockets_[managed] = socket;
    sendProbes(managed, clock_.now());
    rearmTimer(false);
    co_await managed->waitForMigration();
}

void QUICEndpoint::sendProbes(const std::shared_ptr<ManagedConnection>& connection, Instant now) {
    const auto it = probeSockets_.find(connection);
    if (it == probeSockets_.end()) return;
    DatagramBatch probes;
    connection->generateProbePackets(now, probes);
    sendTo(connection->currentRemoteAddress(), probes, it->second);
}

bool QUICEndpoint::socketInUse(const std::shared_ptr<QUICDatagramSocket>& socket) const {
    if (socket == socket_) return true;
    for (const auto* sockets : {&connectionSockets_, &probeSockets_}) {
        for (const auto& [connection, s] : *sockets)
            if (s == socket) return true;
    }
    return false;
}

void QUICEndpoint::settleMigrations() {
    for (auto it = probeSockets_.begin(); it != probeSockets_.end();) {
        const auto connection = it->first;
        const MigrationState state = connection->migrationState();
        if (state == MigrationState::probing) {
            ++it;
            continue;
        }
        auto socket = std::move(it->second);
        it = probeSockets_.erase(it);
        if (state != MigrationState::succeeded) {
            retireSocket(std::move(socket));
            continue;
        }
        const auto previous = socketFor(connection);
        connectionSockets_[connection] = socket;
        if (previous == socket_) {
            // The endpoint's own socket follows when no other connection sends from it.
            const bool shared = std::any_of(connections_.begin(), connections_.end(), [&](const auto& other) {
                return other != connection && connectionSockets_.count(other) == 0;
            });
            if (!shared) {
                socket_ = socket;
                connectionSockets_.erase(connection);
                if (auto address = socket_->localAddress()) localAddress_ = toSocketAddress(*address);
            }
        }
        if (previous && !socketInUse(previous)) {
            // Datagrams the server sent before it saw the move still arrive there for a while.
            const Duration quiet = std::max<Duration>(3 * connection->handler().ptoPeriod(), std::chrono::milliseconds(50));
            retireSocketWhenQuiet(previous, quiet);
        }
    }
}

void QUICEndpoint::retireSocket(std::shared_ptr<QUICDatagramSocket> socket) {
    socket->stop();
    retiredSockets_.push_back(std::move(socket));
}

void QUICEndpoint::retireSocketWhenQuiet(std::shared_ptr<QUICDatagramSocket> socket, Duration quietPeriod) {
    drainingSockets_.insert(socket);
    asio::co_spawn(
        executor_,
        [weakSelf = weak_from_this(), socket, quietPeriod, executor = executor_]() -> asio::awaitable<void> {
            asio::basic_waitable_timer<ContinuousClock> timer(executor);
            std::uint64_t seen = socket->transport().counters().receivedDatagrams;
            for (int round = 0; round < 8; ++round) {
                timer.expires_after(quietPeriod);
                asio::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                const std::uint64_t now = socket->transport().counters().receivedDatagrams;
                if (now == seen) break;
                seen = now;
            }
            auto self = weakSelf.lock();
            if (!self || self->drainingSockets_.erase(socket) == 0) co_return;
            self->retireSocket(socket);
        },
        asio::detached);
}

// Client dial.

asio::awaitable<std::shared_ptr<QUICConnectionProtocol>> QUICEndpoint::dial(SocketAddress address, Duration timeout) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    configuration_.validate();
    if (running_) throw QUICEndpointError::alreadyRunning();
    const bool v6 = address.ipAddress.find(':') != std::string::npos;
    openSocket(v6 ? "::" : "0.0.0.0", 0, v6);
    auto self = shared_from_this();
    std::shared_ptr<ManagedConnection> connection;
    std::exception_ptr failure;
    try {
        connection = connect(address);
        const Instant deadline = saturatingDeadline(clock_.now(), timeout);
        for (;;) {
            auto outcome = std::make_shared<HandshakeOutcome>();
            auto timer = std::make_shared<asio::basic_waitable_timer<ContinuousClock>>(executor_);
            timer->expires_at(deadline);
            asio::co_spawn(
                executor_,
                [connection, outcome, timer]() -> asio::awaitable<void> {
                    try {
                        co_await connection->waitForHandshake();
                    } catch (...) {
                        outcome->error = std::current_exception();
                    }
                    outcome->done = true;
                    timer->cancel();
                },
                asio::detached);
            asio::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (!outcome->done) {
                failure = std::make_exception_ptr(QUICEndpointError::handshakeTimeout());
                break;
            }
            if (!outcome->error) break;
            if (auto next = restarted_.find(connection.get()); next != restarted_.end()) {
                connection = next->second;
                restarted_.erase(next);
                continue;
            }
            failure = outcome->error;
            break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (connection) {
            connection->shutdown();
            release(connection);
        }
        stopNow();
        std::rethrow_exception(failure);
    }
    co_return connection;
}

// Server.

void QUICEndpoint::serve(const std::string& host, std::uint16_t port) {
    configuration_.validate();
    if (running_) throw QUICEndpointError::alreadyRunning();
    openSocket(host, port, host.find(':') != std::string::npos);
}

std::shared_ptr<QUICEndpoint> QUICEndpoint::listen(asio::any_io_executor executor, const SocketAddress& address,
                                                   QUICConfiguration configuration, const Clock& clock) {
    auto endpoint = create(std::move(executor), std::move(configuration), true, clock);
    endpoint->localAddress_ = address;
    return endpoint;
}

// Without a socket.

std::vector<AddressedDatagram> QUICEndpoint::runOnce(const std::vector<AddressedDatagram>& incoming) {
    std::vector<AddressedDatagram> result;
    const Instant now = clock_.now();
    for (const AddressedDatagram& datagram : incoming) {
        DatagramBatch replies;
        try {
            processIncomingPacket(datagram.data, datagram.address, ECNCodepoint::notECT, now, replies);
        } catch (const std::exception& e) {
            CORVALIS_LOG(logger_, LogLevel::warning, std::string("Error processing packet: ") + e.what());
        }
        for (std::size_t i = 0; i < replies.size(); ++i)
            result.push_back(AddressedDatagram{Bytes(replies[i].begin(), replies[i].end()), datagram.address});
    }
    // One round of sending for what the datagrams asked for, then the due timers.
    flushPending(&result);
    runTimers(now, &result);
    return result;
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
            CORVALIS_LOG(logger_, LogLevel::debug, std::string("Closing a connection at stop failed: ") + e.what());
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
