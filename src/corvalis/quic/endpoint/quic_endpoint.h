#pragma once
// The one object a caller creates to use QUIC: it owns the configuration,
// the connection router, the timer manager, the UDP socket and every
// connection it makes or accepts. Everything runs on one Asio event loop
// (the executor given at creation): the socket's readiness handler feeds
// received datagrams to their connections, one timer is armed at the
// earliest deadline of all connections, and each connection's send signal
// schedules a flush of what it queued. Nothing here locks.

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/common/clock.h"
#include "corvalis/common/logger.h"
#include "corvalis/quic/endpoint/async_support.h"
#include "corvalis/quic/endpoint/connection_router.h"
#include "corvalis/quic/endpoint/managed_connection.h"
#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/quic/endpoint/retry_token.h"
#include "corvalis/quic/endpoint/timer_manager.h"
#include "corvalis/quic/endpoint/version_negotiation.h"
#include "corvalis/quic/transport/quic_datagram_socket.h"
#include "corvalis/x509/revocation.h"

namespace corvalis::quic {

/// Prints as its case name (with the connection ID for connectionNotFound).
class QUICEndpointError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        connectionNotFound,
        serverCannotConnect,
        unexpectedPacket,
        alreadyRunning,
        notRunning,
        handshakeTimeout,
        peerUnreachable,
    };
    static QUICEndpointError connectionNotFound(const ConnectionID& id) {
        return {Kind::connectionNotFound, "connectionNotFound(" + id.description() + ")", id};
    }
    static QUICEndpointError serverCannotConnect() { return {Kind::serverCannotConnect, "serverCannotConnect"}; }
    static QUICEndpointError unexpectedPacket() { return {Kind::unexpectedPacket, "unexpectedPacket"}; }
    static QUICEndpointError alreadyRunning() { return {Kind::alreadyRunning, "alreadyRunning"}; }
    static QUICEndpointError notRunning() { return {Kind::notRunning, "notRunning"}; }
    static QUICEndpointError handshakeTimeout() { return {Kind::handshakeTimeout, "handshakeTimeout"}; }
    /// The network refused the peer's address during the handshake (an ICMP port or host
    /// unreachable on the dialling socket), with the system's reason.
    static QUICEndpointError peerUnreachable(const std::string& reason) {
        return {Kind::peerUnreachable, "peerUnreachable(" + reason + ")"};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::optional<ConnectionID>& connectionID() const noexcept { return connectionID_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    QUICEndpointError(Kind kind, std::string text, std::optional<ConnectionID> id = std::nullopt)
        : kind_(kind), text_(std::move(text)), connectionID_(std::move(id)) {}
    Kind kind_;
    std::string text_;
    std::optional<ConnectionID> connectionID_;
};

/// One datagram with the address it came from or goes to (the socketless operations).
struct AddressedDatagram {
    Bytes data;
    SocketAddress address;
};

/// A resumed client connection and whether the server took its early data.
struct EarlyDataConnection {
    std::shared_ptr<QUICConnectionProtocol> connection;
    bool earlyDataAccepted = false;
};

class QUICEndpoint : public std::enable_shared_from_this<QUICEndpoint> {
public:
    using Router = ConnectionRouter<ManagedConnection>;
    using Timers = TimerManager<ManagedConnection>;
    using IncomingConnections = AsyncQueue<std::shared_ptr<QUICConnectionProtocol>>;

    /// Received datagrams that open no connection: the server ignores client Initials below this size.
    static constexpr std::size_t minimumInitialDatagramSize = 1200;
    /// Server: 0-RTT datagrams that arrived before the Initial that opens their connection are
    /// kept, the newest this many, for that connection.
    static constexpr std::size_t maxEarlyZeroRTTDatagrams = 16;

    static std::shared_ptr<QUICEndpoint> create(asio::any_io_executor executor, QUICConfiguration configuration,
                                                bool isServer = false, const Clock& clock = SystemClock::instance());
    ~QUICEndpoint();
    QUICEndpoint(const QUICEndpoint&) = delete;
    QUICEndpoint& operator=(const QUICEndpoint&) = delete;

    // Client.
    /// Opens a UDP socket (IPv6 for an IPv6 address, else IPv4) connected to
    /// `address`, makes one client connection and waits until its handshake
    /// completes, at most `timeout`; a refusal of the address by the network
    /// (ICMP unreachable) ends the wait at once with peerUnreachable. On any
    /// failure the connection is shut down and released and the socket
    /// stopped. serverCannotConnect, the configuration's ValidationError, the
    /// socket's UDPError, tlsProviderNotConfigured, handshakeTimeout,
    /// peerUnreachable, or the handshake's own error.
    asio::awaitable<std::shared_ptr<QUICConnectionProtocol>> dial(SocketAddress address, Duration timeout);
    /// One more client connection on a running endpoint (the handshake is not awaited).
    std::shared_ptr<ManagedConnection> connect(const SocketAddress& address);
    /// Moves a client connection to a new UDP socket (same address family, a new port): the new
    /// path is probed with PATH_CHALLENGEs while everything else stays on the old one; on the
    /// PATH_RESPONSE the connection sends from the new socket with a new connection ID of the
    /// server's, and the old socket is stopped once nothing more arrives on it (bounded). Throws
    /// ManagedConnectionError (connectionClosed, invalidState), MigrationError (migrationDisabled,
    /// noActiveConnectionID, pathValidationFailed("timeout"): the connection stays on its old
    /// socket) or the socket's UDPError.
    asio::awaitable<void> migrate(std::shared_ptr<QUICConnectionProtocol> connection);
    /// The socket a connection sends from (the endpoint's own unless it moved to another).
    [[nodiscard]] std::shared_ptr<QUICDatagramSocket> socketFor(const std::shared_ptr<ManagedConnection>& connection) const;
    /// A connection resumed from the cache's session for "ip:port" of `address` that allows early
    /// data, sending `earlyData` in 0-RTT; without such a session a plain connection, and the early
    /// data is not sent. The session is taken out of the cache as it is found, under every key that
    /// holds its ticket (a ticket and its early data go out on one connection only, RFC 8446
    /// appendix C.4); it goes back, where its freshness places it, only when the connection
    /// failed before any datagram of its ClientHello was handed over to the socket. Returns once
    /// the handshake is complete. The endpoint must be running.
    asio::awaitable<EarlyDataConnection> connectWith0RTT(SocketAddress address, std::optional<Bytes> earlyData,
                                                         std::shared_ptr<tls::ClientSessionCache> sessionCache);
    /// A connection resumed from `session`; early data (when given) goes in 0-RTT packets, after
    /// every Initial datagram, on the connection's earlyDataStream(). Its ticket leaves
    /// `sessionCache` under every key that holds it, and goes back, as connectWith0RTT takes and
    /// gives it back. Returns once the handshake is complete; a failed handshake shuts the
    /// connection down and releases it.
    asio::awaitable<EarlyDataConnection> connectWithSession(SocketAddress address, tls::CachedSession session,
                                                            std::optional<Bytes> earlyData,
                                                            std::shared_ptr<tls::ClientSessionCache> sessionCache);

    // Server.
    /// A server endpoint without a socket, its local address set to `address`: it is driven
    /// through runOnce() and sends through the send callback.
    static std::shared_ptr<QUICEndpoint> listen(asio::any_io_executor executor, const SocketAddress& address,
                                                QUICConfiguration configuration, const Clock& clock = SystemClock::instance());
    /// Binds host:port and starts receiving; accepted connections arrive on incomingConnections()
    /// once their handshake is complete.
    void serve(const std::string& host, std::uint16_t port);
    /// Serves on a socket its caller made: started here unless it already is (its error passes on
    /// and the endpoint stays stopped); alreadyRunning while the endpoint serves.
    void serve(std::shared_ptr<QUICDatagramSocket> socket);
    /// A new server endpoint serving `socket` (as serve(socket)).
    static std::shared_ptr<QUICEndpoint> serve(asio::any_io_executor executor, std::shared_ptr<QUICDatagramSocket> socket,
                                               QUICConfiguration configuration, const Clock& clock = SystemClock::instance());
    IncomingConnections& incomingConnections() noexcept { return incomingConnections_; }

    /// Closes every open connection (CONNECTION_CLOSE, no error), sends what
    /// that produced, stops the socket and ends every task; accepted-connection
    /// readers get the end. Nothing to do when not running.
    asio::awaitable<void> stop();
    /// The same without sending anything: every connection is shut down and released at once.
    void stopNow();
    /// Closes every connection in the router (CONNECTION_CLOSE, no error), each once. The closes
    /// go out with each connection's next flush, which also releases it; the socket stays open.
    asio::awaitable<void> closeAll();

    // Without a socket.
    /// Where datagrams go while the endpoint has no socket (first flights, flushes, timers);
    /// without a callback they are dropped.
    using SendCallback = std::function<void(ByteSpan datagram, const SocketAddress& to)>;
    /// One datagram to `to` at once: through the socket, else the send callback, else nowhere.
    /// UDPError::invalidAddress (naming the address) when `to` is not an IP address;
    /// UDPError::sendFailed with the system's reason when the socket refuses it.
    void send(ByteSpan datagram, const SocketAddress& to);
    /// The local address reported by localAddress() (the socket's, once one is open).
    void setLocalAddress(std::optional<SocketAddress> address) { localAddress_ = std::move(address); }
    void setSendCallback(SendCallback callback) { sendCallback_ = std::move(callback); }
    /// One step of an endpoint without a socket: each received datagram (with its sender) goes to
    /// processIncomingPacket() in order, one that fails is logged and skipped; then the due timers
    /// run. Returns the replies (to each datagram's sender) and the timers' datagrams (to each
    /// connection's peer), in that order; sends nothing itself.
    std::vector<AddressedDatagram> runOnce(const std::vector<AddressedDatagram>& incoming);

    // The datagram dispatch and the timers (public for socketless use and tests).
    /// Hands one received datagram to its connection (or opens a server
    /// connection); `replies` gets what goes back to the sender. Throws
    /// QUICEndpointError (connectionNotFound, unexpectedPacket), the
    /// header's WireError as std::runtime_error, or the connection's error.
    void processIncomingPacket(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                               DatagramBatch& replies);
    /// Handles every due timer; the datagrams go out through the socket (or the send callback).
    void processTimers(Instant now);
    [[nodiscard]] std::optional<Instant> nextTimerDeadline() const { return timers_.nextDeadline(); }

    [[nodiscard]] std::optional<SocketAddress> localAddress() const { return localAddress_; }
    [[nodiscard]] bool isServer() const noexcept { return isServer_; }
    [[nodiscard]] bool isRunning() const noexcept { return running_; }
    [[nodiscard]] std::size_t connectionCount() const { return router_.connectionCount(); }
    /// Connections held (open, closing or awaiting release).
    [[nodiscard]] std::size_t heldConnectionCount() const noexcept { return connections_.size(); }
    [[nodiscard]] std::shared_ptr<ManagedConnection> connection(const ConnectionID& id) const { return router_.connection(id); }
    [[nodiscard]] const Router& router() const noexcept { return router_; }
    [[nodiscard]] const Timers& timerManager() const noexcept { return timers_; }
    [[nodiscard]] QUICDatagramSocket* socket() noexcept { return socket_.get(); }
    /// Packets in one read round that make it a bulk receiver's: its due ACK leaves at once.
    static constexpr std::size_t bulkRound = 16;
    /// Whether datagrams still leave marked ECT(0) (ECN on in the socket configuration and not failed).
    [[nodiscard]] bool isMarkingECN() const { return socketMarksECN(); }
    [[nodiscard]] const QUICConfiguration& configuration() const noexcept { return configuration_; }
    /// Stateless resets sent for datagrams that belonged to no connection.
    [[nodiscard]] std::uint64_t statelessResetsSent() const noexcept { return statelessResetsSent_; }
    /// Stopped sockets not yet freed (something still holds them, or they stopped in this turn).
    [[nodiscard]] std::size_t retiredSocketCount() const noexcept { return retiredSockets_.size(); }
    /// Connections that Version Negotiation started again and whose waiter has not taken them yet.
    [[nodiscard]] std::size_t pendingRestartCount() const noexcept { return restarted_.size(); }

private:
    /// The source identifiers of the endpoint's log records: set-up, dial and serve; the moving of
    /// datagrams (receive, send, timers).
    static constexpr std::string_view logSource = "QUIC/QUICEndpoint";
    static constexpr std::string_view ioLogSource = "QUIC/QUICEndpoint+IOLoop";

    QUICEndpoint(asio::any_io_executor executor, QUICConfiguration configuration, bool isServer, const Clock& clock);

    std::shared_ptr<tls::TLS13Provider> createTLSProvider(bool isClient) const;
    /// The same for a resumed connection: the session's ticket and early-data limit do not change
    /// the choice (the engine takes the session itself).
    std::shared_ptr<tls::TLS13Provider> createTLSProvider(bool isClient, std::optional<ByteSpan> sessionTicket,
                                                          std::optional<std::uint32_t> maxEarlyDataSize) const;
    void openSocket(const std::string& host, std::uint16_t port, bool v6);
    /// The network refused the dialling socket's peer: every connection still in its handshake
    /// fails with peerUnreachable.
    void abandonUnreachable(const std::error_code& reason);
    /// The started socket becomes the endpoint's: running, its local address known.
    void useSocket(std::shared_ptr<QUICDatagramSocket> socket);
    /// A started socket bound to host:port, with its receive loop running.
    std::shared_ptr<QUICDatagramSocket> makeSocket(const std::string& host, std::uint16_t port, bool v6);
    /// Moves connections whose path probe ended onto their new socket (or drops the probe socket).
    void settleMigrations();
    [[nodiscard]] bool socketInUse(const std::shared_ptr<QUICDatagramSocket>& socket) const;
    /// Stops a socket. It is kept at least until the loop's next turn (a caller may still be inside
    /// its receive round), and freed once nothing but this endpoint holds it.
    void retireSocket(std::shared_ptr<QUICDatagramSocket> socket);
    /// Frees the retired sockets that nothing else holds any more.
    void pruneRetiredSockets();
    /// Stops a socket that no connection sends from any more, once nothing arrived on it for
    /// `quietPeriod` (at most a few periods).
    void retireSocketWhenQuiet(std::shared_ptr<QUICDatagramSocket> socket, Duration quietPeriod);
    void sendProbes(const std::shared_ptr<ManagedConnection>& connection, Instant now);
    std::shared_ptr<ManagedConnection> makeConnection(ManagedConnection::Settings settings,
                                                      std::shared_ptr<tls::TLS13Provider> tls);
    std::shared_ptr<ManagedConnection> connectWithVersion(const SocketAddress& address, QUICVersion version);
    /// A client connection with fresh IDs, registered with the router and the timers, not started.
    std::shared_ptr<ManagedConnection> newClientConnection(const SocketAddress& address, QUICVersion version,
                                                           const tls::CachedSession* session = nullptr);
    /// Waits for the handshake, by `deadline` when one is given (then handshakeTimeout), following
    /// a connection that Version Negotiation started again; returns the connection that completed
    /// it. A connection whose handshake fails is shut down and released.
    asio::awaitable<std::shared_ptr<ManagedConnection>> awaitHandshake(std::shared_ptr<ManagedConnection> connection,
                                                                        std::optional<Instant> deadline);
    /// A client connection resumed from `session`, its first flight sent; `helloDatagramsHandedOver`
    /// counts the datagrams of its ClientHello handed over (also when this throws after some).
    std::shared_ptr<ManagedConnection> startResumedConnection(const SocketAddress& address, const tls::CachedSession& session,
                                                              const std::optional<Bytes>& earlyData,
                                                              std::size_t& helloDatagramsHandedOver);
    /// A connection for a client's first Initial; after a Retry, `originalDCID` is the
    /// Destination Connection ID of the client's first Initial, taken from the token.
    std::shared_ptr<ManagedConnection> handleNewConnection(const IncomingConnectionInfo& info, QUICVersion version,
                                                           Instant now,
                                                           const std::optional<ConnectionID>& originalDCID = std::nullopt);
    /// Whether an Initial for no known connection may start one. Beyond the Retry threshold an
    /// Initial without a token gets a Retry (in `replies`); a token that fails validation, or the
    /// cap on connections in their handshake, drops it. In each of these cases nothing is kept.
    /// On admission: the client's original Destination Connection ID when a token proved it.
    std::optional<std::optional<ConnectionID>> admitNewConnection(ByteSpan datagram, const IncomingConnectionInfo& info,
                                                                  QUICVersion version, Instant now, DatagramBatch& replies);
    void handleVersionNegotiationPacket(ByteSpan datagram);
    void keepEarlyZeroRTTDatagram(ByteSpan datagram, const ConnectionID& dcid, const SocketAddress& from);
    void deliverEarlyZeroRTTDatagrams(const std::shared_ptr<ManagedConnection>& connection, const ConnectionID& dcid,
                                      const SocketAddress& from, Instant now, DatagramBatch& replies);
    /// A short-header datagram that routes nowhere: a reset for one of our connections closes it;
    /// otherwise it may be answered with a stateless reset. False when neither happened.
    bool handleUnroutedShortHeader(ByteSpan datagram, const SocketAddress& from, const ConnectionID& dcid,
                                   DatagramBatch& replies);
    [[nodiscard]] bool socketMarksECN() const;
    /// Turns the socket's ECT(0) marking off once no connection still validates it.
    void checkECNValidation(const std::shared_ptr<ManagedConnection>& connection);
    void release(const std::shared_ptr<ManagedConnection>& connection);
    /// A connection that closed with a CONNECTION_CLOSE (sent or received) leaves its connection IDs
    /// behind for three probe timeouts: the peer's packets still in flight are dropped quietly instead
    /// of each being answered with a stateless reset (RFC 9000 section 10.2).
    void rememberClosedConnectionIDs(const ManagedConnection& connection, Instant now);
    [[nodiscard]] bool isRecentlyClosed(const ConnectionID& id, Instant now);
    /// A server connection leaves its handshake (done, failed or timed out). Once a flood of
    /// half-open connections has drained, the heap they freed goes back to the system.
    void leaveHalfOpen(ManagedConnection* connection);
    void releaseIfTerminated(const std::shared_ptr<ManagedConnection>& connection);
    std::exception_ptr send(const std::shared_ptr<ManagedConnection>& connection, const DatagramBatch& batch,
                            std::size_t* handedOver = nullptr);
    /// Hands the datagrams to the socket at once; what the socket cannot take now is copied and
    /// waits for it to drain.
    /// The error of the first datagram the socket refused, or of an address it cannot send to;
    /// nothing when all went (or wait for the socket to drain). `handedOver`, when given, is
    /// raised by every datagram handed over: taken by the socket, left waiting for it to drain, or
    /// taken by the send callback (counted as each call returns, so also when a later one throws).
    std::exception_ptr sendTo(const SocketAddress& address, const DatagramBatch& batch,
                              const std::shared_ptr<QUICDatagramSocket>& via = nullptr,
                              std::size_t* handedOver = nullptr);
    /// A failed send of the flush or the timers, logged with the error and the address.
    void logSendFailure(const std::exception_ptr& error, const SocketAddress& address);
    void scheduleFlush(const std::shared_ptr<ManagedConnection>& connection);
    /// Sends what a connection waiting for the round of sending has queued, now.
    void flushNow(const std::shared_ptr<ManagedConnection>& connection);
    /// Builds what a connection has queued into `batch` and sends it (or adds it to `collected`).
    void sendQueued(const std::shared_ptr<ManagedConnection>& connection, Instant now, DatagramBatch& batch,
                    std::vector<AddressedDatagram>* collected);
    /// Posts one round of sending for the connections waiting for it, unless one is posted.
    void postFlush();
    /// The posted round: while the handlers run before it keep writing to the connections (readers
    /// and writers it woke, tasks they started), it waits behind their next ones, at most
    /// maxFlushDeferrals times, so that what they write leaves in the same packets as the ACKs.
    void flushAtEndOfTurn();
    /// The connections waiting for the round of sending are there for acknowledgements alone: no
    /// send was asked for, and since the last ACK they sent, nothing they received asked for one.
    [[nodiscard]] bool onlyAcknowledgementsWait() const;
    /// A connection's acknowledgement of application data is due at once.
    [[nodiscard]] bool ackDueNow() const;
    /// Hands a half-open server connection over before its handshake completes when it may
    /// write streams and the half-open count is within earlyHandOverLimit.
    void handOverEarly(const std::shared_ptr<ManagedConnection>& connection);
    /// One round of sending for the connections waiting for it; `collected`, when given, receives
    /// the datagrams instead of the socket.
    void flushPending(std::vector<AddressedDatagram>* collected = nullptr);
    void rearmTimer(bool afterFiring);
    /// Handles the socket's packets as each round of them arrives, then sends once for them.
    void receiveFrom(const std::shared_ptr<QUICDatagramSocket>& socket);
    void handleWaitingPackets(const std::shared_ptr<QUICDatagramSocket>& socket);
    void handlePacket(IncomingPacket& packet, const std::shared_ptr<QUICDatagramSocket>& socket);
    /// The sender of a datagram as a SocketAddress: the last one is kept, so a stream of
    /// datagrams from one peer turns its address into text once.
    const SocketAddress& senderAddress(const UDPEndpoint& endpoint);
    /// Starts the revocation check the connection's TLS engine waits for (once) on a worker
    /// thread; its answer comes back on the loop (answerRevocationCheck).
    void dispatchRevocationCheck(const std::shared_ptr<ManagedConnection>& connection);
    void answerRevocationCheck(const std::shared_ptr<ManagedConnection>& connection, const x509::RevocationStatus& status);
    /// The timers' work; `collected`, when given, receives the datagrams instead of the socket.
    void runTimers(Instant now, std::vector<AddressedDatagram>* collected);

    asio::any_io_executor executor_;
    QUICConfiguration configuration_;
    bool isServer_;
    const Clock& clock_;
    Router router_;
    Timers timers_;
    std::shared_ptr<QUICDatagramSocket> socket_;
    /// Stopped sockets not yet freed: each is kept until the loop's next turn and then for as long as
    /// something else (a send waiting for it to drain) still holds it.
    std::vector<std::shared_ptr<QUICDatagramSocket>> retiredSockets_;
    /// A prune of the retired sockets is posted.
    bool prunePosted_ = false;
    /// The destructor's flush: what the socket does not take at once is dropped, never queued.
    bool lastFlush_ = false;
    /// Client connections that moved to a socket of their own, and the sockets of paths being probed.
    std::map<std::shared_ptr<ManagedConnection>, std::shared_ptr<QUICDatagramSocket>> connectionSockets_;
    std::map<std::shared_ptr<ManagedConnection>, std::shared_ptr<QUICDatagramSocket>> probeSockets_;
    /// Sockets no connection sends from, still read until they are quiet.
    std::set<std::shared_ptr<QUICDatagramSocket>> drainingSockets_;
    /// The socket the datagram being processed arrived on.
    const QUICDatagramSocket* arrivalSocket_ = nullptr;
    std::optional<std::pair<UDPEndpoint, SocketAddress>> lastSender_;
    std::optional<SocketAddress> localAddress_;
    bool running_ = false;
    bool stopping_ = false;
    std::set<std::shared_ptr<ManagedConnection>> connections_;
    /// Server connections whose handshake has not completed (half-open).
    std::set<ManagedConnection*> pendingConnections_;
    /// Half-open connections already handed to incomingConnections() (earlyHandOverLimit).
    std::set<ManagedConnection*> handedOverEarly_;
    /// The most connections in their handshake at once since memory was last given back.
    std::size_t halfOpenPeak_ = 0;
    /// Memory was given back while a flood drained; it is again once the last of it is gone.
    bool floodDraining_ = false;
    RetryTokenMinter retryTokens_;
    std::map<const ManagedConnection*, QUICVersion> clientVersions_;
    /// Connections whose ECN validation failed, and whether the socket still marks ECT(0).
    std::set<const ManagedConnection*> ecnFailed_;
    bool ecnMarking_ = true;
    /// The handshake waits in progress (awaitHandshake): the connection each follows now, with the
    /// wait's serial number. The waiter holds the connection, so its address names it while the
    /// entry lives.
    std::map<const ManagedConnection*, std::uint64_t> handshakeWaits_;
    std::uint64_t handshakeWaitSerial_ = 0;
    /// The successor of a connection that a Version Negotiation packet replaced, by the serial of
    /// the wait that follows it; taken by that wait, or dropped when the wait ends without it.
    std::map<std::uint64_t, std::shared_ptr<ManagedConnection>> restarted_;
    std::set<std::shared_ptr<ManagedConnection>> flushQueue_;
    bool flushPosted_ = false;
    /// Sends asked for (scheduleFlush), counted; the posted round looks whether more came.
    std::uint64_t flushRequests_ = 0;
    std::uint64_t flushRequestsSeen_ = 0;
    /// A send was asked for (scheduleFlush) since the last round of sending.
    bool flushAsked_ = false;
    int flushDeferrals_ = 0;
    static constexpr int maxFlushDeferrals = 8;
    static constexpr int minFlushDeferrals = 3;
    IncomingConnections incomingConnections_;
    /// Makes the stateless resets (tokens from the endpoint's key).
    StatelessResetManager statelessResets_;
    std::uint64_t statelessResetsSent_ = 0;
    asio::basic_waitable_timer<ContinuousClock> timer_;
    std::optional<Instant> armedDeadline_;
    DatagramBatch replies_;
    /// Reused for every round of sending, so that building datagrams allocates nothing once warm.
    DatagramBatch sendScratch_;
    std::vector<OutgoingDatagram> outgoing_;
    /// Sends waiting for the socket to drain; while any does, later datagrams queue behind it.
    std::size_t waitingSends_ = 0;
    struct EarlyZeroRTTDatagram {
        ConnectionID dcid;
        SocketAddress from;
        Bytes bytes;
    };
    std::deque<EarlyZeroRTTDatagram> earlyZeroRTT_;
    /// Connection IDs of connections in their closing or draining period, oldest first, with the
    /// instant the period ends; at most `maxClosedConnectionIDs` of them.
    struct ClosedConnectionID {
        ConnectionID id;
        Instant until;
    };
    std::deque<ClosedConnectionID> closedConnectionIDs_;
    static constexpr std::size_t maxClosedConnectionIDs = 4096;
    SendCallback sendCallback_;
    /// Revocation checks block on the network: they run here, never on the loop thread.
    std::unique_ptr<asio::thread_pool> revocationWorkers_;
    std::set<const ManagedConnection*> revocationChecksRunning_;
    Logger logger_;
};

/// The UDP-facing form of an address, and back.
UDPEndpoint toUDPEndpoint(const SocketAddress& address);
SocketAddress toSocketAddress(const UDPEndpoint& endpoint);

}  // namespace corvalis::quic
