#include "corvalis/quic/endpoint/quic_endpoint.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/crypto/random.h"
#include "corvalis/x509/revocation_checker.h"

// The QUIC endpoint as a client: connections, 0-RTT, dial and migration.

namespace corvalis::quic {

namespace {

struct HandshakeOutcome {
    bool done = false;
    std::exception_ptr error;
};

Instant saturatingDeadline(Instant now, Duration timeout) { return saturatingAdd(now, timeout); }

/// Starts a connection whose ClientHello offers a ticket taken out of `cache` as `taken`. The
/// ticket is shown once a datagram carrying the ClientHello was handed over to the socket (or
/// the send callback), and is used up from then on, whatever fails after. A start that failed
/// before showed it to no one: it goes back where it was. `start` counts, in its argument, the
/// ClientHello's datagrams it handed over.
template <typename Start>
std::shared_ptr<ManagedConnection> startOffering(Start&& start, tls::ClientSessionCache* cache,
                                                 const std::vector<tls::TakenSession>& taken) {
    std::size_t helloDatagramsHandedOver = 0;
    try {
        return start(helloDatagramsHandedOver);
    } catch (...) {
        if (helloDatagramsHandedOver == 0 && cache) cache->putBack(taken);
        throw;
    }
}

}  // namespace

std::shared_ptr<ManagedConnection> QUICEndpoint::connect(const SocketAddress& address) {
    return connectWithVersion(address, configuration_.version);
}

std::shared_ptr<ManagedConnection> QUICEndpoint::newClientConnection(const SocketAddress& address, QUICVersion version,
                                                                     const tls::CachedSession* session) {
    // A socket a dial fixed to its peer hears no other: a connection to another peer on this
    // endpoint (a resumption elsewhere) needs it open to every peer again.
    if (socket_) {
        UDPDatagramTransport& transport = socket_->transport();
        if (const auto& peer = transport.connectedPeer()) {
            bool samePeer = false;
            try {
                samePeer = *peer == toUDPEndpoint(address);
            } catch (const std::exception&) {
                // Not an address: the send reports it, as on any socket.
            }
            if (!samePeer) transport.disconnect();
        }
    }
    // The thread's spare first Destination Connection ID, with its Initial keys made ahead.
    std::optional<PreparedClientInitial> prepared = version.isSupported() ? takeSpareClientInitial(version) : std::nullopt;
    auto scid = ConnectionID::random(8);
    auto dcid = prepared ? std::optional<ConnectionID>(prepared->destinationConnectionID) : ConnectionID::random(8);
    if (!scid || !dcid) throw std::runtime_error("Failed to generate connection IDs");
    ManagedConnection::Settings s;
    s.role = ConnectionRole::client;
    s.version = version;
    s.sourceConnectionID = *scid;
    s.destinationConnectionID = *dcid;
    s.preparedInitial = std::move(prepared);
    s.transportParameters = transportParametersFrom(configuration_, *scid);
    s.congestionControllerFactory = configuration_.congestionControllerFactory;
    s.localAddress = localAddress_;
    s.remoteAddress = address;
    s.maxDatagramSize = configuration_.maxUDPPayloadSize;
    auto tls = session ? createTLSProvider(true, ByteSpan(session->ticket.ticket), session->maxEarlyDataSize())
                       : createTLSProvider(true);
    auto connection = makeConnection(std::move(s), std::move(tls));
    clientVersions_[connection.get()] = version;
    router_.register_(connection, {*scid});
    timers_.register_(connection);
    return connection;
}

std::shared_ptr<ManagedConnection> QUICEndpoint::connectWithVersion(const SocketAddress& address, QUICVersion version) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    auto connection = newClientConnection(address, version);
    try {
        DatagramBatch firstFlight;
        connection->start(clock_.now(), firstFlight);
        // A first flight that cannot leave (no route, no IP address) fails the connection at once.
        if (auto error = send(connection, firstFlight)) std::rethrow_exception(error);
    } catch (...) {
        connection->shutdown();
        release(connection);
        throw;
    }
    rearmTimer(false);
    return connection;
}

asio::awaitable<std::shared_ptr<ManagedConnection>> QUICEndpoint::awaitHandshake(std::shared_ptr<ManagedConnection> connection,
                                                                                  std::optional<Instant> deadline) {
    std::exception_ptr failure;
    const std::uint64_t wait = ++handshakeWaitSerial_;
    handshakeWaits_[connection.get()] = wait;
    // The wait is over: its entries go, and a successor it did not take (a time-out came first)
    // is given up with it.
    auto endWait = [this, wait](const ManagedConnection* followed) {
        if (const auto it = handshakeWaits_.find(followed); it != handshakeWaits_.end() && it->second == wait)
            handshakeWaits_.erase(it);
        if (const auto it = restarted_.find(wait); it != restarted_.end()) {
            auto abandoned = std::move(it->second);
            restarted_.erase(it);
            abandoned->shutdown();
            release(abandoned);
        }
    };
    for (;;) {
        auto outcome = std::make_shared<HandshakeOutcome>();
        if (deadline) {
            auto timer = std::make_shared<asio::basic_waitable_timer<ContinuousClock>>(executor_);
            timer->expires_at(*deadline);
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
        } else {
            try {
                co_await connection->waitForHandshake();
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
        }
        if (!outcome->done) {
            failure = std::make_exception_ptr(QUICEndpointError::handshakeTimeout());
            break;
        }
        if (!outcome->error) {
            endWait(connection.get());
            co_return connection;
        }
        // Version Negotiation started the connection again with another version: wait for that one.
        if (auto next = restarted_.find(wait); next != restarted_.end()) {
            auto successor = std::move(next->second);
            restarted_.erase(next);
            endWait(connection.get());
            connection = std::move(successor);
            handshakeWaits_[connection.get()] = wait;
            continue;
        }
        failure = outcome->error;
        break;
    }
    endWait(connection.get());
    connection->shutdown();
    release(connection);
    std::rethrow_exception(failure);
}

asio::awaitable<EarlyDataConnection> QUICEndpoint::connectWith0RTT(SocketAddress address, std::optional<Bytes> earlyData,
                                                                   std::shared_ptr<tls::ClientSessionCache> sessionCache) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    auto self = shared_from_this();
    if (sessionCache) {
        // Taken out in the same step as it is found, under every key it is kept under: a second
        // call at the same time, one after this handshake failed, or one that looks the server up
        // by another name, finds it gone.
        std::vector<tls::TakenSession> taken;
        if (auto session = sessionCache->takeForEarlyData(address.description(), &taken)) {
            const auto start = [&](std::size_t& handedOver) {
                return startResumedConnection(address, *session, earlyData, handedOver);
            };
            auto connection = startOffering(start, sessionCache.get(), taken);
            connection = co_await awaitHandshake(std::move(connection), std::nullopt);
            co_return EarlyDataConnection{connection, connection->is0RTTAccepted()};
        }
    }
    auto connection = co_await awaitHandshake(connect(address), std::nullopt);
    co_return EarlyDataConnection{connection, false};
}

asio::awaitable<EarlyDataConnection> QUICEndpoint::connectWithSession(SocketAddress address, tls::CachedSession session,
                                                                      std::optional<Bytes> earlyData,
                                                                      std::shared_ptr<tls::ClientSessionCache> sessionCache) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    auto self = shared_from_this();
    // The ticket leaves the cache before it is offered, under every key it is kept under, so
    // that nothing there offers it again.
    std::vector<tls::TakenSession> taken;
    if (sessionCache) taken = sessionCache->takeTicket(session.ticket.ticket);
    auto connection = startOffering(
        [&](std::size_t& handedOver) { return startResumedConnection(address, session, earlyData, handedOver); },
        sessionCache.get(), taken);
    connection = co_await awaitHandshake(std::move(connection), std::nullopt);
    co_return EarlyDataConnection{connection, connection->is0RTTAccepted()};
}

std::shared_ptr<ManagedConnection> QUICEndpoint::startResumedConnection(const SocketAddress& address,
                                                                        const tls::CachedSession& session,
                                                                        const std::optional<Bytes>& earlyData,
                                                                        std::size_t& helloDatagramsHandedOver) {
    auto connection = newClientConnection(address, configuration_.version, &session);
    try {
        DatagramBatch flight;
        DatagramBatch zeroRTT;
        std::optional<ByteSpan> early;
        if (earlyData) early = ByteSpan(*earlyData);
        connection->startWith0RTT(session, early, clock_.now(), flight, zeroRTT);
        // Every Initial datagram (the ClientHello's) leaves before any 0-RTT one, and on its own:
        // what of it was handed over tells whether the ticket was shown. The 0-RTT datagrams
        // follow only when every Initial one went.
        std::exception_ptr error = send(connection, flight, &helloDatagramsHandedOver);
        if (!error) error = send(connection, zeroRTT);
        if (error) std::rethrow_exception(error);
        rearmTimer(false);
    } catch (...) {
        connection->shutdown();
        release(connection);
        throw;
    }
    return connection;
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
    logSendFailure(sendTo(connection->currentRemoteAddress(), probes, it->second), connection->currentRemoteAddress());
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
    pruneRetiredSockets();
    retiredSockets_.push_back(std::move(socket));
    // The one retired now may be the socket whose round is running: it is looked at again in the
    // loop's next turn. The destructor posts nothing: its sockets go with it.
    if (prunePosted_ || lastFlush_) return;
    prunePosted_ = true;
    asio::post(executor_, [weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) {
            self->prunePosted_ = false;
            self->pruneRetiredSockets();
        }
    });
}

void QUICEndpoint::pruneRetiredSockets() {
    // A socket still held elsewhere (a send waiting for it to drain) stays until that lets go.
    std::erase_if(retiredSockets_, [](const std::shared_ptr<QUICDatagramSocket>& socket) { return socket.use_count() == 1; });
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

void QUICEndpoint::abandonUnreachable(const std::error_code& reason) {
    if (stopping_) return;
    const std::vector<std::shared_ptr<ManagedConnection>> held(connections_.begin(), connections_.end());
    for (const auto& connection : held) {
        if (!connection->isEstablished())
            connection->abandonHandshake(std::make_exception_ptr(QUICEndpointError::peerUnreachable(reason.message())));
    }
}

asio::awaitable<std::shared_ptr<QUICConnectionProtocol>> QUICEndpoint::dial(SocketAddress address, Duration timeout) {
    if (isServer_) throw QUICEndpointError::serverCannotConnect();
    configuration_.validate();
    if (running_) throw QUICEndpointError::alreadyRunning();
    const bool v6 = address.ipAddress.find(':') != std::string::npos;
    openSocket(v6 ? "::" : "0.0.0.0", 0, v6);
    auto self = shared_from_this();
    std::shared_ptr<ManagedConnection> connection;
    try {
        // A socket of its own for this peer: the system tells it when nothing listens there.
        UDPDatagramTransport& transport = socket_->transport();
        transport.connectTo(toUDPEndpoint(address));
        transport.setRefusalHandler([weakSelf = weak_from_this()](std::error_code reason) {
            if (auto endpoint = weakSelf.lock()) endpoint->abandonUnreachable(reason);
        });
    } catch (...) {
        stopNow();
        throw;
    }
    try {
        const Instant deadline = saturatingDeadline(clock_.now(), timeout);
        connection = co_await awaitHandshake(connect(address), deadline);
    } catch (...) {
        // The connection is shut down and released already; the socket goes too.
        stopNow();
        throw;
    }
    co_return connection;
}

}  // namespace corvalis::quic
