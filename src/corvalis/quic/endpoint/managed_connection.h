#pragma once
// One QUIC connection as the endpoint drives it, client or server role. The
// datagram side is sans-I/O: datagrams and `now` in, datagrams to send and
// the next deadline out. The public side (streams, datagrams, handshake
// wait, close) is coroutines on one event loop; waiters are resumed by
// posting. One thread owns a connection; nothing here locks.

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/common/logger.h"
#include "corvalis/quic/connection/idle_timeout_manager.h"
#include "corvalis/quic/connection/quic_connection_handler.h"
#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/endpoint/datagram_batch.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/quic/endpoint/pending_header_masks.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/quic/recovery/anti_amplification_limiter.h"
#include "corvalis/quic/transport/ecn.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/tls13_provider.h"

namespace corvalis::quic {

enum class HandshakeState : std::uint8_t { idle, connecting, handshakeInProgress, established, closing, closed };
const char* toString(HandshakeState state) noexcept;

/// Where a client's move to a new local address stands.
enum class MigrationState : std::uint8_t { none, probing, succeeded, failed };

class ManagedConnection final : public QUICConnectionProtocol, public std::enable_shared_from_this<ManagedConnection> {
public:
    struct Settings {
        ConnectionRole role = ConnectionRole::client;
        QUICVersion version = QUICVersion::v1();
        ConnectionID sourceConnectionID;
        ConnectionID destinationConnectionID;
        /// Server: the client's first Destination Connection ID, from which the Initial keys come.
        std::optional<ConnectionID> originalConnectionID;
        /// Server after a Retry: the Retry's Source Connection ID (the Initial keys come from it).
        std::optional<ConnectionID> initialKeysConnectionID;
        /// Client: its first Destination Connection ID's Initial packet protection, made ahead
        /// (takeSpareClientInitial); used when it is for destinationConnectionID and `version`,
        /// else the connection derives its own.
        std::optional<PreparedClientInitial> preparedInitial;
        TransportParameters transportParameters;
        std::shared_ptr<const CongestionControllerFactory> congestionControllerFactory;
        std::optional<SocketAddress> localAddress;
        SocketAddress remoteAddress;
        int maxDatagramSize = 1200;
        /// The endpoint's stateless reset key (tokens of the connection IDs this side issues).
        std::optional<Bytes> statelessResetKey;
    };

    ManagedConnection(asio::any_io_executor executor, Settings settings, std::shared_ptr<tls::TLS13Provider> tlsProvider);
    ~ManagedConnection() override;

    // The datagram side.
    /// Starts the handshake: a client's first flight, nothing for a server.
    void start(Instant now, DatagramBatch& out);
    /// Starts a resumed handshake from a cached session (client only). The Initial datagrams go to
    /// `initialPackets`. With early data (even empty) the server is asked for 0-RTT; non-empty early
    /// data is written on a new bidirectional stream (earlyDataStream()), and what the server's
    /// remembered limits let out goes in 0-RTT packets to `zeroRTTPackets`. If the server refuses
    /// 0-RTT, that data goes out again in 1-RTT packets.
    void startWith0RTT(const tls::CachedSession& session, std::optional<ByteSpan> earlyData, Instant now,
                       DatagramBatch& initialPackets, DatagramBatch& zeroRTTPackets);
    /// The stream that carries the early data given to startWith0RTT, if there was any.
    [[nodiscard]] const std::shared_ptr<QUICStreamProtocol>& earlyDataStream() const noexcept { return earlyDataStream_; }
    void processDatagram(ByteSpan datagram, ECNCodepoint ecn, Instant now, DatagramBatch& out);
    /// processDatagram without building the reply, so that a driver can take several datagrams
    /// before one round of sending: true when generateOutboundPackets should run. What must go at
    /// once (the new Initial after a Retry) is added to `out`.
    bool receiveDatagram(ByteSpan datagram, ECNCodepoint ecn, Instant now, DatagramBatch& out);
    /// receiveDatagram for a datagram from `from`: one from another address than the peer's current
    /// one goes through handleAddressChange (which builds its reply itself).
    bool receiveDatagram(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now, DatagramBatch& out);
    /// The same for a datagram from `from`: one from another address than the peer's current one
    /// goes through handleAddressChange.
    void processDatagram(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now, DatagramBatch& out);
    /// A datagram from a new peer address (RFC 9000 section 9). Only the highest-numbered packet
    /// that carries more than probing frames moves the connection: the peer's address becomes the
    /// new one, sending to it is held to three times what arrived from it, and PATH_CHALLENGEs
    /// validate it; if they go unanswered, the connection goes back to the last validated address.
    /// Returning to that address needs no new validation. A datagram that moves nothing gets only
    /// its PATH_RESPONSE (if it carried a challenge) in `out`, for the new address. True when the
    /// connection has something to send to its current address. A client discards datagrams from
    /// an unknown server address. Throws MigrationError::migrationDisabled when our transport
    /// parameters disabled active migration (the datagram is dropped).
    bool handleAddressChange(ByteSpan datagram, const SocketAddress& newAddress, ECNCodepoint ecn, Instant now,
                             DatagramBatch& out);

    // Moving a client to a new local address (RFC 9000 sections 8.2 and 9.2).
    /// Throws what startMigration would throw, without starting anything.
    void checkMigrationAllowed() const;
    /// Starts probing the path from `newLocalAddress` (a new socket) to the server: PATH_CHALLENGEs
    /// in datagrams of 1200 bytes carrying an unused connection ID of the server's, repeated with
    /// the probe timer, until a PATH_RESPONSE validates the path; then the connection moves there
    /// (new local address, that connection ID, the old one retired, congestion state and RTT from
    /// their initial values unless only the port changed, path MTU discovery from its base). Until
    /// then everything else stays on the current path. Gives up after max(3 s, 3 PTO): the
    /// connection stays where it is. Throws ManagedConnectionError (connectionClosed; invalidState
    /// for a server, before the handshake is confirmed, or while another move is probed),
    /// MigrationError::migrationDisabled when the server announced disable_active_migration, and
    /// MigrationError::noActiveConnectionID when the server gave no spare connection ID.
    void startMigration(const SocketAddress& newLocalAddress, Instant now);
    /// The datagrams to send from the probed local address now (challenges and responses).
    void generateProbePackets(Instant now, DatagramBatch& out);
    /// A datagram that arrived on the socket being probed; `out` gets what goes back from there.
    /// True when the connection has something to send on its current path.
    bool receiveOnProbePath(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                            DatagramBatch& out);
    [[nodiscard]] MigrationState migrationState() const noexcept { return migrationState_; }
    /// The local address being probed, while a move is probed.
    [[nodiscard]] std::optional<SocketAddress> probingLocalAddress() const;
    /// Completes when the move being probed succeeds; fails with
    /// MigrationError::pathValidationFailed("timeout") when it is given up, and with
    /// connectionClosed when the connection ends first.
    asio::awaitable<void> waitForMigration();
    /// How long a path validation may take: max(3 s, 3 PTO) (RFC 9000 section 8.2.4).
    [[nodiscard]] Duration pathValidationTimeout() const;
    /// Where datagrams go now: the address the connection was made for, or the one it moved to.
    [[nodiscard]] const SocketAddress& currentRemoteAddress() const noexcept {
        return currentRemoteAddress_ ? *currentRemoteAddress_ : remoteAddress_;
    }
    /// False while the path to a new peer address waits for its PATH_RESPONSE.
    [[nodiscard]] bool isPathValidated() const noexcept { return pathValidated_; }
    void generateOutboundPackets(Instant now, DatagramBatch& out);
    void onTimerExpired(Instant now, DatagramBatch& out);
    [[nodiscard]] std::optional<Instant> nextTimerDeadline(Instant now) const;
    /// Told whenever the connection has queued something to send outside the datagram calls.
    void setSendSignal(std::function<void()> signal) { sendSignal_ = std::move(signal); }
    /// Told when what the connection has queued must leave at once: before its close, which
    /// sends nothing but CONNECTION_CLOSE after it.
    void setFlushSignal(std::function<void()> signal) { flushSignal_ = std::move(signal); }
    /// Starts a key update of this side (RFC 9001 section 6); false when one may not start yet.
    bool initiateKeyUpdate(Instant now);
    /// The revocation check the TLS engine asked for, if one waits for its answer. It blocks on the
    /// network: the driver runs it away from the connection's thread and answers with
    /// answerRevocationCheck on it.
    [[nodiscard]] const std::optional<tls::RevocationCheckRequest>& pendingRevocationCheck() const noexcept {
        return pendingRevocationCheck_;
    }
    void answerRevocationCheck(const x509::RevocationStatus& status, Instant now, DatagramBatch& out);
    /// A datagram that ends in one of the peer's stateless reset tokens ends the connection at once
    /// (RFC 9000 section 10.3.1); true when it did.
    bool processStatelessReset(ByteSpan datagram);
    // Connection IDs beyond the handshake's (RFC 9000 section 5.1).
    /// Moves to the next unused connection ID the peer gave us: every packet built from now on
    /// carries it, and the ID used before is retired (RETIRE_CONNECTION_ID goes with the next
    /// flush, which this signals). False, changing nothing, when no spare ID is held or the
    /// connection is closing.
    bool useNextPeerConnectionID();
    /// The peer connection ID useNextPeerConnectionID() would move to (sequence number and ID),
    /// without moving: a path probe may carry it before the connection moves.
    [[nodiscard]] std::optional<ConnectionIDManager::PeerConnectionID> nextPeerConnectionID() const {
        return handler_.nextPeerConnectionID();
    }
    /// useNextPeerConnectionID() for one held ID by its sequence number (such as the one a probe
    /// carried); false, changing nothing, when it is no longer held (the peer retired it) or in use.
    bool usePeerConnectionID(std::uint64_t sequenceNumber);
    /// Unused peer connection IDs held.
    [[nodiscard]] std::size_t sparePeerConnectionIDCount() const { return handler_.sparePeerConnectionIDCount(); }
    /// The sequence number of the peer ID that packets carry (0: the handshake's).
    [[nodiscard]] std::uint64_t activePeerConnectionIDSequence() const noexcept {
        return handler_.activePeerConnectionIDSequence();
    }
    /// Told of every connection ID of ours that starts (true) or stops (false) naming this
    /// connection, so that the endpoint routes packets sent to it here. The handshake's own ID is
    /// reported only when it stops.
    void setConnectionIDListener(std::function<void(const ConnectionID&, bool)> listener) {
        connectionIDListener_ = std::move(listener);
    }
    /// Told of every connection ID the peer announces (NEW_CONNECTION_ID); nothing clears it.
    void setNewConnectionIDCallback(std::function<void(const ConnectionID&)> callback) {
        newConnectionIDCallback_ = std::move(callback);
    }
    /// Our connection IDs the peer may use now, by sequence number (0: the handshake's).
    [[nodiscard]] const std::map<std::uint64_t, ConnectionID>& issuedConnectionIDs() const noexcept { return issuedIDs_; }
    /// The most connection IDs of ours the peer holds at once (its own limit may be lower).
    static constexpr std::size_t maxIssuedConnectionIDs = 4;
    /// True once the connection has nothing more to do (closed, drained or timed out).
    [[nodiscard]] bool isTerminated() const noexcept { return terminated_; }
    /// True once a CONNECTION_CLOSE went out or came in: the connection is closing or draining.
    [[nodiscard]] bool hasExchangedClose() const noexcept { return closeSent_ || peerCloseFrame_.has_value(); }

    // State.
    [[nodiscard]] HandshakeState handshakeState() const noexcept { return handshakeState_; }
    [[nodiscard]] ConnectionRole role() const noexcept { return handler_.role(); }
    [[nodiscard]] const ConnectionID& sourceConnectionID() const noexcept { return sourceConnectionID_; }
    [[nodiscard]] const ConnectionID& destinationConnectionID() const noexcept { return destinationConnectionID_; }
    [[nodiscard]] const ConnectionID& originalConnectionID() const noexcept { return originalConnectionID_; }
    [[nodiscard]] const std::optional<std::string>& negotiatedALPN() const noexcept { return negotiatedALPN_; }
    [[nodiscard]] bool hasReceivedValidPacket() const noexcept { return hasReceivedValidPacket_; }
    [[nodiscard]] bool hasProcessedRetry() const noexcept { return hasProcessedRetry_; }
    [[nodiscard]] bool isAmplificationBlocked() const { return amplificationLimiter_.isBlocked(); }
    [[nodiscard]] bool isAddressValidated() const { return amplificationLimiter_.isAddressValidated(); }
    [[nodiscard]] QUICConnectionHandler& handler() noexcept { return handler_; }
    [[nodiscard]] const QUICConnectionHandler& handler() const noexcept { return handler_; }
    [[nodiscard]] PacketProcessor& packetProcessor() noexcept { return packetProcessor_; }
    [[nodiscard]] std::uint8_t keyPhase() const { return packetProcessor_.keyPhase(); }
    [[nodiscard]] std::uint64_t keyUpdateCount() const { return packetProcessor_.keyUpdateCount(); }
    // ECN (RFC 9000 section 13.4): the socket marks what this connection sends while it is enabled.
    void enableECN() { handler_.ecnManager().enableECN(); }
    void disableECN() { handler_.ecnManager().disableECN(); }
    [[nodiscard]] bool isECNEnabled() const noexcept { return handler_.ecnManager().isEnabled(); }
    [[nodiscard]] ECNValidationState ecnValidationState() const noexcept { return handler_.ecnManager().validationState(); }
    [[nodiscard]] bool isECNValidated() const noexcept { return handler_.ecnManager().isValidated(); }
    // Path MTU discovery (RFC 8899): on when the socket sets don't-fragment.
    void enablePMTUD() { handler_.pmtuDiscovery().enable(); }
    void disablePMTUD() { handler_.pmtuDiscovery().disable(); }
    /// The largest datagram this connection sends now.
    [[nodiscard]] int currentPathMTU() const noexcept { return packetProcessor_.maxDatagramSize(); }
    [[nodiscard]] PMTUState pmtuState() const noexcept { return handler_.pmtuDiscovery().state(); }
    /// The path changed: discovery starts again from the base size, which is also the size of
    /// every datagram sent until a probe confirms a larger one.
    void resetPMTUDForPathChange() {
        handler_.resetPathMTUForPathChange();
        packetProcessor_.setMaxDatagramSize(handler_.maxDatagramSize());
    }
    [[nodiscard]] std::string pmtuDiagnostics() const { return handler_.pmtuDiscovery().diagnosticSummary(); }
    /// Path MTU changes recorded so far.
    [[nodiscard]] std::size_t pmtuHistoryCount() const noexcept { return handler_.pmtuDiscovery().mtuHistory().size(); }
    /// The next probe the discovery wants, if one is due (the packet is built by the flush).
    std::optional<PMTUDiscoveryManager::ProbeRequest> generatePMTUProbe(Instant now) {
        return handler_.pmtuDiscovery().generateProbe(now);
    }
    /// The error that closed the connection locally, if one did (the code went to the peer).
    [[nodiscard]] const std::optional<TransportError>& localCloseError() const noexcept { return localCloseError_; }
    /// The peer's CONNECTION_CLOSE, if one arrived.
    [[nodiscard]] const std::optional<ConnectionCloseFrame>& peerCloseFrame() const noexcept { return peerCloseFrame_; }

    // QUICConnectionProtocol.
    [[nodiscard]] const std::optional<SocketAddress>& localAddress() const override { return localAddress_; }
    [[nodiscard]] const SocketAddress& remoteAddress() const override { return remoteAddress_; }
    [[nodiscard]] bool isEstablished() const override { return handshakeState_ == HandshakeState::established; }
    [[nodiscard]] bool canWriteStreams() const override;
    /// Client: the server accepted the early data; server: this connection accepted 0-RTT.
    [[nodiscard]] bool is0RTTAccepted() const override { return is0RTTAccepted_; }
    [[nodiscard]] std::optional<std::uint64_t> peerStreamLimit(bool bidirectional) const override {
        return handler_.streamManager().peerStreamLimit(bidirectional);
    }
    [[nodiscard]] bool is0RTTAttempted() const noexcept { return is0RTTAttempted_; }
    asio::awaitable<void> waitForHandshake() override;
    asio::awaitable<std::shared_ptr<QUICStreamProtocol>> openStream() override;
    asio::awaitable<std::shared_ptr<QUICStreamProtocol>> openUniStream() override;
    IncomingStreams& incomingStreams() override { return incomingStreams_; }
    asio::awaitable<void> sendDatagram(Bytes data) override;
    IncomingDatagrams& incomingDatagrams() override { return incomingDatagrams_; }
    asio::awaitable<void> close(std::optional<std::uint64_t> error = std::nullopt) override;
    asio::awaitable<void> close(std::uint64_t applicationError, std::string reason) override;

    /// Ends every consumer-facing queue and fails every waiter with connectionClosed.
    void shutdown();
    /// The network refused the path to the peer before the handshake completed: the handshake's
    /// waiters fail with `error` and the connection shuts down without sending anything more.
    /// An established connection is left as it is.
    void abandonHandshake(std::exception_ptr error);

    // Stream operations of ManagedStream.
    void writeToStream(std::uint64_t streamID, ByteSpan data, std::shared_ptr<const void> keepAlive = nullptr);
    /// Whether a write to the stream must wait: its send buffer holds maxBufferedStreamBytes or
    /// more while the stream still takes writes. False once the connection is shut down or the
    /// stream was reset or stopped (the write then fails).
    [[nodiscard]] bool mustWaitToWrite(std::uint64_t streamID) const;
    /// Waits until mustWaitToWrite(streamID) turns false: acknowledgements drained the stream's send
    /// buffer below the bound, the stream was reset or stopped, or the connection shut down (then
    /// it throws connectionClosed).
    asio::awaitable<void> waitToWrite(std::uint64_t streamID);
    void finishStream(std::uint64_t streamID);
    asio::awaitable<Bytes> readFromStream(std::uint64_t streamID);
    /// What a read of the stream gets without waiting: its readable bytes, an empty Bytes at its
    /// end, or nothing yet. Throws the peer's reset of the stream, streamClosed once this side
    /// stopped or reset its receiving, and the connection's close unless `closed` is given: then
    /// it sets *closed and returns nothing.
    std::optional<Bytes> tryReadFromStream(std::uint64_t streamID, bool* closed = nullptr);
    /// Waits until the stream has something for a read (bytes, its end) or the connection closed
    /// (the read that follows shows it); throws the peer's reset when one comes first,
    /// streamClosed when this side stops or resets the stream meanwhile, and invalidState when a
    /// read already waits.
    asio::awaitable<void> waitForStream(std::uint64_t streamID);
    void resetStream(std::uint64_t streamID, std::uint64_t errorCode);
    void stopSendingStream(std::uint64_t streamID, std::uint64_t errorCode);
    /// A stream's handle came and went: the peer's reset of a stream is kept for its reads only
    /// while a handle of the stream is held. A peer's stream counts as closed, and its slot goes
    /// back to the peer, only once its last handle is gone (and the transport is done with it).
    void streamHandleOpened(std::uint64_t streamID);
    void streamHandleReleased(std::uint64_t streamID);

    /// The session tickets the TLS engine handed over (a client's, for resuming later), in order.
    AsyncQueue<tls::NewSessionTicketInfo>& sessionTickets() noexcept { return sessionTickets_; }
    /// Hands one DATAGRAM payload to incomingDatagrams(), as the receive path does (dropped once
    /// the connection is shut down).
    void notifyDatagramReceived(Bytes payload);
    /// One packet (not a coalesced datagram) through the receive path; `out` gets the reply. A
    /// packet that cannot be opened is not skipped: its WireError's text is thrown as
    /// std::runtime_error.
    void processIncomingPacket(ByteSpan packet, ECNCodepoint ecn, Instant now, DatagramBatch& out);

    // Path validation by hand (RFC 9000 section 8.2), for a driver of its own.
    /// Answers a peer's PATH_CHALLENGE: a PATH_RESPONSE with the same data goes out with the next
    /// flush. Returns nothing (the response is queued, not handed back).
    std::optional<Bytes> handlePathChallenge(const PathChallengeData& data);
    /// A PATH_RESPONSE: true when it answers a challenge of ours, whose path is then validated.
    bool handlePathResponse(const PathChallengeData& data, Instant now);
    /// The peer's disable_active_migration, from elsewhere than its transport parameters.
    void setPeerDisableActiveMigration(bool disabled) noexcept { peerDisableActiveMigration_ = disabled; }
    /// The data of the challenges sent, and of the peer's challenges answered, since the last call
    /// (the newest maxPendingPathData of each).
    std::vector<Bytes> getPendingPathChallenges();
    std::vector<Bytes> getPendingPathResponses();
    /// A connection never changes its version in place: always throws
    /// QUICVersionError::versionNegotiationReceived naming `version` (the endpoint starts a new
    /// connection after Version Negotiation).
    [[noreturn]] void retryWithVersion(QUICVersion version);
    /// The TLS engine of the connection.
    [[nodiscard]] const std::shared_ptr<tls::TLS13Provider>& underlyingTLSProvider() const noexcept { return tlsProvider_; }

    /// The most received DATAGRAM payloads kept unread; the oldest are dropped beyond it.
    static constexpr std::size_t maxPendingDatagrams = 256;
    /// Session tickets kept unread; the oldest are dropped beyond it.
    static constexpr std::size_t maxPendingSessionTickets = 16;
    /// Path challenge and response data kept untaken, each list.
    static constexpr std::size_t maxPendingPathData = 16;
    /// Server: 0-RTT packets kept while their keys are not there yet (the ClientHello is late).
    static constexpr std::size_t maxBufferedZeroRTTPackets = 8;
    /// The most bytes a stream's send buffer holds (unsent, and sent but unacknowledged) before a
    /// write to it waits: several round trips of a fast path's window, so that waiting writers
    /// never starve the sender, while serving a large body costs this much memory, not its size.
    static constexpr std::uint64_t maxBufferedStreamBytes = 4 * 1024 * 1024;
    /// The least congestion-window room worth a 1-RTT packet smaller than a full datagram.
    static constexpr std::size_t minimumPartialDatagram = 256;
    /// The least payload worth a packet coalesced after others in one datagram.
    static constexpr std::size_t minimumCoalescedPayload = 64;

private:
    /// The source identifiers of the connection's log records: the connection itself, and its
    /// close and shutdown.
    static constexpr std::string_view logSource = "QUIC/ManagedConnection";
    static constexpr std::string_view protocolLogSource = "QUIC/ManagedConnection+Protocol";

    struct StreamWaiter {
        std::uint64_t streamID;
        Waiter waiter;
    };

    void installInitialKeys(const ConnectionID& connectionID, QUICVersion version);
    void processTLSOutputs(const std::vector<tls::TLSOutput>& outputs, Instant now);
    /// Runs one step of the TLS engine; its failure closes the connection with CRYPTO_ERROR.
    template <class Step>
    void runTLS(Step&& step, Instant now, std::optional<std::uint64_t> frameType);
    void completeHandshakeFromTLS(const tls::HandshakeCompleteInfo& info, Instant now);
    /// A HANDSHAKE_DONE arrived (client): the handshake is confirmed, Initial and Handshake keys go.
    void completeHandshake();
    void checkPeerTransportParameters();
    /// Checks and applies the peer's transport parameters once; false when they failed the check
    /// (the handshake then fails with TRANSPORT_PARAMETER_ERROR).
    bool applyPeerTransportParameters();
    /// What makes a client's transport parameters unacceptable to a server, if anything:
    /// `clientSCID` is the Source Connection ID of the client's Initial packets.
    static std::optional<std::string> clientTransportParameterFault(const TransportParameters& p,
                                                                    const ConnectionID& clientSCID);
    void processRetryPacket(ByteSpan datagram, Instant now, DatagramBatch& out);
    void processPacket(const ParsedPacket& packet, ECNCodepoint ecn, Instant now);
    void processFrameResult(FrameProcessingResult& result, Instant now);
    /// Issues connection IDs (NEW_CONNECTION_ID) until the peer holds as many as both limits allow.
    void topUpIssuedConnectionIDs(Instant now);
    /// The peer retired some of our IDs: they stop routing here and are replaced.
    void onConnectionIDsRetired(const std::vector<std::uint64_t>& sequenceNumbers, Instant now);
    void deliverToReader(std::uint64_t streamID);
    /// This side abandoned the stream's receiving: a read waiting on it fails with streamClosed.
    void endStreamReader(std::uint64_t streamID);
    /// Resumes the writers that need not wait any more.
    void resumeWriters();
    /// Where a reader of this stream is, or would go, in the table sorted by stream ID.
    std::vector<StreamWaiter>::iterator streamReaderSlot(std::uint64_t streamID);
    std::vector<StreamWaiter>::iterator findStreamReader(std::uint64_t streamID);
    void failHandshake(std::exception_ptr error, const TransportError& closeError);
    void closeLocally(const TransportError& error);
    /// Builds the packets of a level into `out`; with `flushBeforeClose`, only packets of what was
    /// written before a close, while the congestion window has room.
    void buildMTUPackets(EncryptionLevel level, Instant now, DatagramBatch& out, bool flushBeforeClose = false);
    /// Seals one packet of `frames` at `level` with the level's next packet number into `out`, a
    /// datagram of its own or, with `join`, after the packets of the last datagram; counts it
    /// against the anti-amplification limit and records it as sent; false (nothing added) when it
    /// could not be built. `padInitial`: an Initial packet alone in its datagram, padded to 1200
    /// bytes. A 1-RTT packet's header mask waits for the end of the round (generateOutboundPackets),
    /// so only a round calls this.
    bool encryptAndFlush(std::span<const Frame> frames, EncryptionLevel level, Instant now, DatagramBatch& out,
                         bool join = false, bool padInitial = true);
    /// Whether another Initial or Handshake packet goes out after one at `level` in this round.
    [[nodiscard]] bool longHeaderPacketFollows(EncryptionLevel level) const;
    /// Ends the datagram that long-header packets were coalesced into: one that carries an Initial
    /// packet and is still short of 1200 bytes gets a packet of PADDING.
    void closeOpenDatagram(Instant now, DatagramBatch& out);
    /// Masks the headers of the 1-RTT packets built since the last call (all at once). Before the
    /// 1-RTT keys change, so that no mask is owed under keys that are gone.
    void applyHeaderMasks() noexcept;
    void logHeaderMaskFailure() noexcept;
    /// One round of generateOutboundPackets.
    void generateRound(Instant now, DatagramBatch& out);
    /// The long header of a packet at `level` (Initial with the Retry token, 0-RTT, Handshake), or
    /// nothing for a 1-RTT packet, whose short header the packet processor writes.
    std::optional<LongHeader> buildPacketHeader(EncryptionLevel level, std::uint64_t packetNumber) const;
    /// Whether a datagram of `size` bytes may leave under the anti-amplification limit; its bytes
    /// then count as sent.
    bool applyAmplificationLimit(std::size_t size);
    /// A PATH_CHALLENGE for `path`; its data is kept for getPendingPathChallenges().
    Frame challengePath(const NetworkPath& path, Instant now);
    /// A path-MTU probe when one is due: PING and PADDING filling a 1-RTT packet of the probe size.
    void sendPMTUProbe(Instant now, DatagramBatch& out);
    void discardLevel(EncryptionLevel level);
    void resumeHandshakeWaiters(std::exception_ptr error);
    /// A path validation in progress: challenges go out again, ever less often, until the deadline.
    struct PathValidationRun {
        NetworkPath path;
        Instant deadline;
        Instant nextChallengeAt;
        Duration challengeInterval{};
        bool challengeDue = true;
        /// A challenge went out: the next one waits twice as long as this one did.
        void challengeSent(Instant now) {
            challengeDue = false;
            nextChallengeAt = now + challengeInterval;
            challengeInterval *= 2;
        }
    };
    PathValidationRun startPathValidationRun(NetworkPath path, Instant now) const;
    /// The validation of a path failed or moved on: no response to its challenges counts any more.
    void abandonPathValidation(const NetworkPath& path, const char* reason);
    /// Time-outs and repeated challenges of the path validations in progress.
    void checkPathValidations(Instant now);
    std::optional<Instant> nextPathValidationDeadline() const;
    void onPathValidated(const NetworkPath& path, Instant now);
    void completeMigration(Instant now);
    void failMigration(const std::string& reason);
    void resumeMigrationWaiters(std::exception_ptr error);
    /// A 1-RTT packet of its own (not retransmitted, no congestion signal): path frames padded to
    /// `padTo` bytes when that is larger than what they need.
    void sendPathPacket(std::span<const Frame> frames, const ConnectionID& dcid, std::size_t padTo, Instant now,
                        DatagramBatch& out);
    /// The address the connection returns to when the validation of a new peer address fails.
    [[nodiscard]] const SocketAddress& lastValidatedRemoteAddress() const noexcept {
        return lastValidatedRemoteAddress_ ? *lastValidatedRemoteAddress_ : remoteAddress_;
    }
    void signalNeedsSend();
    /// Server: a 0-RTT packet that cannot be opened yet is kept (bounded) for when its keys come.
    bool bufferEarlyZeroRTTPacket(ByteSpan packet);
    void replayBufferedZeroRTTPackets(ECNCodepoint ecn, Instant now);

    asio::any_io_executor executor_;
    QUICConnectionHandler handler_;
    PacketProcessor packetProcessor_;
    std::shared_ptr<tls::TLS13Provider> tlsProvider_;
    AntiAmplificationLimiter amplificationLimiter_;
    ConnectionID originalConnectionID_;
    std::optional<ConnectionID> initialKeysConnectionID_;
    /// Used once, by the first installation of Initial keys, when it is for the same ID and version.
    std::optional<PreparedClientInitial> preparedInitial_;
    TransportParameters transportParameters_;
    std::optional<SocketAddress> localAddress_;
    SocketAddress remoteAddress_;
    std::optional<SocketAddress> currentRemoteAddress_;
    /// The validation of the peer's new address while it runs.
    std::optional<PathValidationRun> peerAddressValidation_;
    std::optional<SocketAddress> lastValidatedRemoteAddress_;
    bool pathValidated_ = true;
    bool lastDatagramAuthenticated_ = false;
    /// The last datagram held a new highest-numbered 1-RTT packet with a non-probing frame.
    bool lastDatagramMayMigrate_ = false;
    std::optional<std::uint64_t> largestApplicationPacket_;
    std::shared_ptr<const CongestionControllerFactory> congestionControllerFactory_;
    /// A client's move to a new local address while it is probed.
    struct PathProbe {
        SocketAddress localAddress;
        PathValidationRun run;
        ConnectionID destinationConnectionID;
        std::uint64_t destinationSequence = 0;
        std::optional<PathChallengeData> responseDue;
    };
    std::optional<PathProbe> pathProbe_;
    MigrationState migrationState_ = MigrationState::none;
    std::exception_ptr migrationFailure_;
    std::vector<Resumer<Unit>> migrationWaiters_;
    IdleTimeoutManager idleTimeout_;

    HandshakeState handshakeState_ = HandshakeState::idle;
    ConnectionID sourceConnectionID_;
    ConnectionID destinationConnectionID_;
    std::optional<std::string> negotiatedALPN_;
    bool is0RTTAccepted_ = false;
    bool is0RTTAttempted_ = false;
    std::shared_ptr<QUICStreamProtocol> earlyDataStream_;
    std::vector<Bytes> bufferedZeroRTT_;
    Bytes pendingEarlyData_;
    bool hasReceivedValidPacket_ = false;
    bool hasProcessedRetry_ = false;
    Bytes retryToken_;
    std::optional<ConnectionID> retrySourceConnectionID_;
    bool tlsComplete_ = false;
    /// The peer's transport parameters were checked and applied (a server: from the ClientHello,
    /// before its handshake completes).
    bool peerParametersApplied_ = false;
    bool sentHandshakePacket_ = false;
    bool closeSent_ = false;
    bool terminated_ = false;
    bool isShutdown_ = false;
    std::optional<TransportError> localCloseError_;
    std::optional<ConnectionCloseFrame> peerCloseFrame_;
    std::exception_ptr handshakeError_;
    /// Tasks waiting for the handshake, each under its own number (a cancelled one leaves by it).
    std::vector<std::pair<std::uint64_t, Resumer<Unit>>> handshakeWaiters_;
    std::uint64_t handshakeWaiterSerial_ = 0;
    AsyncQueue<tls::NewSessionTicketInfo> sessionTickets_{maxPendingSessionTickets};
    /// The challenges sent and the peer's challenges answered, until a caller takes them.
    std::deque<Bytes> pendingPathChallenges_;
    std::deque<Bytes> pendingPathResponses_;
    bool peerDisableActiveMigration_ = false;
    /// Reads waiting for their stream, in stream ID order.
    std::vector<StreamWaiter> streamReaders_;
    /// Writes waiting for room in their stream's send buffer.
    std::vector<StreamWaiter> streamWriters_;
    std::map<std::uint64_t, std::uint64_t> peerResetCodes_;
    /// The peer's STOP_SENDING codes, for writes on those streams (also once the stream is gone).
    std::map<std::uint64_t, std::uint64_t> peerStopCodes_;
    /// The streams whose receiving this side stopped (or reset) while a handle held them: a read
    /// fails, also once the transport has released the stream. Kept until the last handle goes.
    std::set<std::uint64_t> receiveStopped_;
    /// The streams whose handles are held (once per handle).
    std::multiset<std::uint64_t> streamHandles_;
    IncomingStreams incomingStreams_;
    IncomingDatagrams incomingDatagrams_{maxPendingDatagrams};
    std::function<void()> sendSignal_;
    std::function<void()> flushSignal_;
    std::optional<tls::RevocationCheckRequest> pendingRevocationCheck_;
    std::function<void(const ConnectionID&, bool)> connectionIDListener_;
    std::function<void(const ConnectionID&)> newConnectionIDCallback_;
    std::map<std::uint64_t, ConnectionID> issuedIDs_;

    /// The last datagram of the batch being built while further Initial and Handshake packets may
    /// join it (RFC 9000 section 12.2); one with an Initial packet is padded to 1200 bytes by its
    /// last packet.
    struct OpenDatagram {
        bool open = false;
        bool carriesInitial = false;
        EncryptionLevel lastLevel = EncryptionLevel::initial;
        std::size_t index = 0;
    };
    OpenDatagram openDatagram_;
    /// The header masks this round's 1-RTT packets still owe; applied before the round returns.
    PendingHeaderMasks pendingHeaderMasks_;

    Bytes receiveBuffer_;
    std::vector<CoalescedPacketParser::PacketInfo> packetInfos_;
    ParsedPacket parsed_;
    FrameProcessingResult frameResult_;
    Logger logger_;
};

}  // namespace corvalis::quic
