/*
 * Takes one QUIC connection from its Initial keys to a completed or failed TLS handshake. Both
 * start methods install the Initial keys, give the TLS engine the version and local transport
 * parameters, then run its first step through runTLS. The outputs of a step become queued CRYPTO
 * data, installed keys, a pending revocation check, session tickets or completion. Failures caught
 * in runTLS meet in failHandshake, which fails the waiting coroutines before it closes the
 * connection. handshakeState_, handshakeError_, localCloseError_ and terminated_ are shared by
 * these paths and decide whether later calls act, return quietly or throw.
 */
#include "corvalis/quic/endpoint/managed_connection.h"

#include <algorithm>
#include <utility>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/quic/endpoint/managed_stream.h"
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/tls/engine/replay_protection.h"

// The managed connection: set-up, the handshake and what the TLS engine hands over.

namespace corvalis::quic {

namespace {

const Logger& managedLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.connection.managed"));
    return logger;
}

// Returns a reference, not ownership: a configured factory lives only as long as some shared_ptr
// to it, which is why the constructor also stores that pointer in the connection.
const CongestionControllerFactory& factoryOf(const ManagedConnection::Settings& s) {
    // Never destroyed: an event loop may still read it while the program ends.
    static const NewRenoFactory& defaultFactory = *new NewRenoFactory();
    return s.congestionControllerFactory ? *s.congestionControllerFactory : defaultFactory;
}

}  // namespace

const char* toString(HandshakeState state) noexcept {
    switch (state) {
        case HandshakeState::idle: return "idle";
        case HandshakeState::connecting: return "connecting";
        case HandshakeState::handshakeInProgress: return "handshakeInProgress";
        case HandshakeState::established: return "established";
        case HandshakeState::closing: return "closing";
        case HandshakeState::closed: return "closed";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new enumerator is not handled above.
    return "idle";
}

// Without an originalConnectionID, as for a client, the destination ID stands in for it. The
// packet processor's datagram size is raised to at least 1200 bytes: 1000 becomes 1200, while 1350
// stays. The idle timer gets an empty Instant because no clock value is known yet; the start
// methods replace it.
ManagedConnection::ManagedConnection(asio::any_io_executor executor, Settings settings,
                                     std::shared_ptr<tls::TLS13Provider> tlsProvider)
    : executor_(std::move(executor)),
      handler_(settings.role, settings.version, settings.sourceConnectionID, settings.destinationConnectionID,
               settings.transportParameters, factoryOf(settings), settings.maxDatagramSize),
      packetProcessor_(static_cast<int>(settings.sourceConnectionID.length()), std::max(1200, settings.maxDatagramSize)),
      tlsProvider_(std::move(tlsProvider)),
      amplificationLimiter_(settings.role == ConnectionRole::server),
      originalConnectionID_(settings.originalConnectionID.value_or(settings.destinationConnectionID)),
      initialKeysConnectionID_(settings.initialKeysConnectionID),
      preparedInitial_(std::move(settings.preparedInitial)),
      transportParameters_(settings.transportParameters),
      localAddress_(std::move(settings.localAddress)),
      remoteAddress_(std::move(settings.remoteAddress)),
      idleTimeout_(std::chrono::milliseconds(static_cast<std::int64_t>(settings.transportParameters.maxIdleTimeout)), Instant{}),
      sourceConnectionID_(settings.sourceConnectionID),
      destinationConnectionID_(settings.destinationConnectionID),
      logger_(managedLogger()) {
    receiveBuffer_.reserve(2048);
    // The handshake's own ID holds sequence number 0 (RFC 9000 section 5.1.1), so IDs issued later
    // must take higher numbers.
    issuedIDs_.emplace(0, sourceConnectionID_);
    congestionControllerFactory_ = settings.congestionControllerFactory;
    // The member is never null after this; in the default case it owns an instance of its own,
    // separate from the static one that factoryOf gave the handler.
    if (!congestionControllerFactory_) congestionControllerFactory_ = std::make_shared<NewRenoFactory>();
    if (settings.statelessResetKey) handler_.useStatelessResetKey(std::move(*settings.statelessResetKey));
    handler_.setTLSProvider(tlsProvider_);
    // Each peer stream is held while a handle of it is (streamHandleReleased lets go): its slot
    // goes back to the peer only once the application is done with it too.
    handler_.streamManager().holdPeerStreams();
}

ManagedConnection::~ManagedConnection() = default;

// Does nothing while no signal is set, or after termination. It is not silenced by
// localCloseError_, because closeLocally relies on it to bring the driver back once the close is
// queued.
void ManagedConnection::signalNeedsSend() {
    if (sendSignal_ && !terminated_) sendSignal_();
}

// Installs the Initial keys for the given connection ID in the packet processor first, then shares
// that context with the handler. The order matters, since the handler is given the processor's
// context by reference.
void ManagedConnection::installInitialKeys(const ConnectionID& connectionID, QUICVersion version) {
    const bool isClient = handler_.role() == ConnectionRole::client;
    // A client may open with a version that it does not speak, to learn the server's versions
    // (RFC 9000 section 6): its Initial is protected as in version 1, and only a Version
    // Negotiation packet can come back.
    const QUICVersion keys = version.isSupported() ? version : QUICVersion::v1();
    // Takes the prepared protection out whether or not it fits, so it can serve one installation
    // at most; a later call derives its keys.
    std::optional<PreparedClientInitial> prepared = std::exchange(preparedInitial_, std::nullopt);
    // The comparison uses the version whose keys are wanted, not the one requested: a client
    // opening with an unsupported version can still use protection prepared for version 1. A
    // different connection ID must be refused, as Initial keys are derived from that ID.
    if (prepared && isClient && prepared->destinationConnectionID == connectionID && prepared->version == keys) {
        packetProcessor_.installContext(std::move(prepared->protection), EncryptionLevel::initial);
    } else {
        packetProcessor_.deriveAndInstallInitialKeys(connectionID, isClient, keys);
    }
    // The handler shares the packet protection's keys (each AEAD context costs kilobytes).
    handler_.installCryptoContext(EncryptionLevel::initial, *packetProcessor_.context(EncryptionLevel::initial));
}

// Handshake.

void ManagedConnection::start(Instant now, DatagramBatch& out) {
    // A start is allowed once, and the two start methods exclude each other, because both move the
    // state away from idle before doing anything else.
    if (handshakeState_ != HandshakeState::idle) throw ManagedConnectionError::invalidState("Handshake already started");
    handshakeState_ = HandshakeState::connecting;
    idleTimeout_.recordActivity(now);
    // Rebuilds the timer with the same local timeout but counted from now, since the constructor
    // had no real time to give it.
    idleTimeout_ = IdleTimeoutManager(idleTimeout_.localTimeout(), now);
    // A server after a Retry must use the Retry's Source Connection ID, because the client derives
    // new Initial keys from it. Otherwise the client's first Destination Connection ID is used:
    // with first ID A and Retry ID B, the keys come from B; without a Retry, from A.
    installInitialKeys(initialKeysConnectionID_.value_or(originalConnectionID_), handler_.version());
    tlsProvider_->setQUICVersion(handler_.version());
    // The version and the encoded parameters must be set before the engine starts, since a
    // client's first handshake message, the ClientHello, already carries the transport parameters.
    tlsProvider_->setLocalTransportParameters(TransportParameterCodec::encode(transportParameters_));
    const bool isClient = handler_.role() == ConnectionRole::client;
    if (!isClient) {
        // A ClientHello whose transport parameters break a rule is refused when it arrives, before
        // the key exchange, the certificate and the signature are spent on it.
        tlsProvider_->setPeerTransportParametersCheck([clientSCID = destinationConnectionID_](const Bytes& encoded) {
            // The expected ID was captured by value, so the check does not depend on the
            // connection object. A TransportError that reaches runTLS keeps its own code there
            // instead of being turned into a TLS alert.
            auto decoded = TransportParameterCodec::decode(encoded);
            if (!decoded)
                throw TransportError(TransportErrorCode::transportParameterError, std::nullopt, decoded.error().description());
            if (auto fault = clientTransportParameterFault(*decoded, clientSCID))
                throw TransportError(TransportErrorCode::transportParameterError, std::nullopt, *fault);
        });
    }
    // A failure does not throw out of start: runTLS records it and closes the connection, so
    // callers learn of it from the state or from waitForHandshake.
    runTLS([&] { return tlsProvider_->startHandshake(isClient); }, now, std::nullopt);
    generateOutboundPackets(now, out);
}

void ManagedConnection::startWith0RTT(const tls::CachedSession& session, std::optional<ByteSpan> earlyData, Instant now,
                                      DatagramBatch& initialPackets, DatagramBatch& zeroRTTPackets) {
    if (handshakeState_ != HandshakeState::idle) throw ManagedConnectionError::invalidState("Handshake already started");
    // Only a client can resume with early data; the check comes before any state changes, so a
    // refused server connection is still idle and can be started normally.
    if (handler_.role() != ConnectionRole::client)
        throw tls::QUICEarlyDataError(tls::QUICEarlyDataError::Kind::earlyDataNotSupported);
    handshakeState_ = HandshakeState::connecting;
    is0RTTAttempted_ = true;
    idleTimeout_ = IdleTimeoutManager(idleTimeout_.localTimeout(), now);
    installInitialKeys(originalConnectionID_, handler_.version());
    tlsProvider_->setQUICVersion(handler_.version());
    tlsProvider_->setLocalTransportParameters(TransportParameterCodec::encode(transportParameters_));
    // Presence, not length, decides whether 0-RTT is asked for: an empty span still asks for it,
    // although no stream is opened below. This must precede startHandshake, which builds the
    // ClientHello.
    tlsProvider_->configureResumption(session.sessionTicketData(), earlyData.has_value());
    // 0-RTT data may use what the server allowed on the connection that gave the ticket
    // (RFC 9000 section 7.4.1); without those values nothing goes before the handshake.
    if (earlyData && session.transportParameters) {
        // Remembered parameters that fail to decode are ignored rather than failing the
        // connection; the resumed handshake goes on without those limits.
        if (auto remembered = TransportParameterCodec::decode(*session.transportParameters))
            handler_.useRememberedTransportParameters(*remembered);
    }
    runTLS([&] { return tlsProvider_->startHandshake(true); }, now, std::nullopt);
    // The first flight is built before the early data is written, so that the ClientHello lands in
    // initialPackets and the stream data in zeroRTTPackets.
    generateOutboundPackets(now, initialPackets);
    if (!earlyData || earlyData->empty() || localCloseError_ || terminated_) return;
    if (!handler_.streamManager().canOpenStream(true)) {
        // No remembered stream limit: the data waits for the handshake.
        pendingEarlyData_.assign(earlyData->begin(), earlyData->end());
        // completeHandshakeFromTLS opens the stream and writes the kept copy once the server's
        // current parameters have been applied; until then earlyDataStream() is null.
        return;
    }
    const std::uint64_t id = handler_.openStream(true);
    // The stream holds only a weak reference to the connection, so a handle does not keep the
    // connection alive. The connection itself must already be owned by a shared_ptr, or that
    // reference is empty.
    earlyDataStream_ = std::make_shared<ManagedStream>(id, weak_from_this(), false);
    handler_.writeToStream(id, *earlyData);
    generateOutboundPackets(now, zeroRTTPackets);
}

// Calls the step inside the try, so that errors thrown by the engine and errors raised while its
// outputs are handled take the same path. A TransportError is caught first because it already has
// its QUIC code; other exceptions are mapped through a TLS alert, for instance handshake_failure
// (40) to 0x0128 under RFC 9001 section 4.8.
template <class Step>
void ManagedConnection::runTLS(Step&& step, Instant now, std::optional<std::uint64_t> frameType) {
    try {
        processTLSOutputs(step(), now);
    } catch (const TransportError& e) {
        failHandshake(std::current_exception(), e);
    } catch (const std::exception& e) {
        failHandshake(std::current_exception(), TransportError(tls::alertFor(e).quicErrorCode(), frameType, e.what()));
    }
}

void ManagedConnection::answerRevocationCheck(const x509::RevocationStatus& status, Instant now, DatagramBatch& out) {
    // An answer is dropped when no check is waiting, so a duplicate or late reply from the driver
    // does not reach the engine.
    if (!pendingRevocationCheck_ || terminated_) return;
    // Cleared before the step runs, because the step may ask for another check, which
    // processTLSOutputs stores in this same field; clearing afterwards would lose it.
    pendingRevocationCheck_.reset();
    runTLS([&] { return tlsProvider_->provideRevocationStatus(status, now); }, now, std::nullopt);
    generateOutboundPackets(now, out);
}

// Handles the outputs strictly in the order given, because keys and handshake data at different
// levels depend on it. An error or alert is thrown to runTLS, and the outputs after it are not
// handled.
void ManagedConnection::processTLSOutputs(const std::vector<tls::TLSOutput>& outputs, Instant now) {
    const bool isClient = handler_.role() == ConnectionRole::client;
    for (const tls::TLSOutput& output : outputs) {
        if (const auto* data = output.get<tls::HandshakeDataOutput>()) {
            handler_.queueCryptoData(data->data, data->level);
        } else if (const auto* keys = output.get<tls::KeysAvailableInfo>()) {
            applyHeaderMasks();  // owed under the keys these may replace
            packetProcessor_.installKeys(*keys, isClient, handler_.version());
            // Comes after installKeys, because it hands the handler a reference to the context
            // which that call created.
            handler_.installCryptoContext(keys->level, *packetProcessor_.context(keys->level));
            // A client sends no more 0-RTT packets once it has 1-RTT keys (RFC 9001 section 4.9.3).
            if (isClient && keys->level == EncryptionLevel::application) discardLevel(EncryptionLevel::zeroRTT);
            // A server has the client's parameters from its ClientHello: with them and the 1-RTT
            // keys it may write streams before the handshake completes (0.5-RTT data).
            if (!isClient && keys->level == EncryptionLevel::application) {
                // A failed check has already closed the connection and signalled the driver, so
                // the remaining outputs are abandoned.
                if (!applyPeerTransportParameters()) return;
                handler_.allowStreamDataBeforeCompletion();
            }
        } else if (const auto* complete = output.get<tls::HandshakeCompleteInfo>()) {
            completeHandshakeFromTLS(*complete, now);
            if (terminated_ || localCloseError_) return;
        } else if (const auto* error = output.get<tls::TLSError>()) {
            throw *error;
        } else if (const auto* check = output.get<tls::RevocationCheckRequest>()) {
            pendingRevocationCheck_ = *check;
        } else if (const auto* alert = output.get<tls::TLSAlert>()) {
            // An alert is raised as an error so that it goes through the same failure path in
            // runTLS as the engine's own exceptions.
            throw tls::TLSError::handshakeFailed(static_cast<std::uint8_t>(alert->alertDescription), alert->description());
        } else if (const auto* ticket = output.get<tls::NewSessionTicketInfo>()) {
            if (!isShutdown_) sessionTickets_.push(*ticket);
        }
        // needMoreData: nothing to do here.
    }
    signalNeedsSend();
}

// Returns the reason for refusal, or nothing when the parameters are acceptable. It is shared by
// the early check on the ClientHello and by checkPeerTransportParameters, so both apply the same
// rules.
std::optional<std::string> ManagedConnection::clientTransportParameterFault(const TransportParameters& p,
                                                                           const ConnectionID& clientSCID) {
    if (!p.initialSourceConnectionID || *p.initialSourceConnectionID != clientSCID)
        return "initial_source_connection_id missing or different";
    // These four may be sent only by a server (RFC 9000 section 18.2), so the presence of one is a
    // fault whatever its value.
    if (p.originalDestinationConnectionID || p.retrySourceConnectionID || p.statelessResetToken || p.preferredAddress)
        return "server-only transport parameter from a client";
    return std::nullopt;
}

// Throws a TLSError at the first broken rule, which applyPeerTransportParameters turns into
// TRANSPORT_PARAMETER_ERROR. Nothing is applied to the handler or the idle timer until the checks
// have passed.
void ManagedConnection::checkPeerTransportParameters() {
    const auto encoded = tlsProvider_->getPeerTransportParameters();
    if (!encoded) {
        CORVALIS_LOG_FROM(logger_, LogLevel::error, logSource, "No peer transport parameters received from TLS!");
        throw tls::TLSError::invalidTransportParameters("no transport parameters from the peer");
    }
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource,
                      "Received peer transport parameters: " + std::to_string(encoded->size()) + " bytes");
    auto decoded = TransportParameterCodec::decode(*encoded);
    if (!decoded) {
        CORVALIS_LOG_FROM(logger_, LogLevel::error, logSource, "Failed to decode transport parameters!");
        throw tls::TLSError::invalidTransportParameters(decoded.error().description());
    }
    const TransportParameters& p = *decoded;
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource,
                      "Decoded peer params: maxData=" + std::to_string(p.initialMaxData) +
                          ", bidiLocal=" + std::to_string(p.initialMaxStreamDataBidiLocal) +
                          ", bidiRemote=" + std::to_string(p.initialMaxStreamDataBidiRemote));
    // Packet headers carry connection IDs outside the TLS handshake, so the server repeats them in
    // its parameters to authenticate them (RFC 9000 section 7.3). If the client first sent to A, a
    // Retry came from B and the server then chose C, the parameters must name A as original, B as
    // retry source and C as initial source.
    if (handler_.role() == ConnectionRole::client) {
        if (!p.originalDestinationConnectionID || *p.originalDestinationConnectionID != originalConnectionID_)
            throw tls::TLSError::invalidTransportParameters("original_destination_connection_id missing or different");
        if (!p.initialSourceConnectionID || *p.initialSourceConnectionID != destinationConnectionID_)
            throw tls::TLSError::invalidTransportParameters("initial_source_connection_id missing or different");
        if (hasProcessedRetry_) {
            if (!p.retrySourceConnectionID || *p.retrySourceConnectionID != retrySourceConnectionID_)
                throw tls::TLSError::invalidTransportParameters("retry_source_connection_id missing or different");
        } else if (p.retrySourceConnectionID) {
            // A Retry source ID is also an error when this client processed no Retry: the two
            // sides would disagree on how the handshake went.
            throw tls::TLSError::invalidTransportParameters("retry_source_connection_id without a Retry");
        }
    } else if (auto fault = clientTransportParameterFault(p, destinationConnectionID_)) {
        throw tls::TLSError::invalidTransportParameters(*fault);
    }
    handler_.setPeerTransportParameters(p);
    idleTimeout_.setPeerTimeout(p.maxIdleTimeout);
}

// Can be called repeatedly: a server gets here when its 1-RTT keys arrive and again at completion,
// and the second call returns at once. The flag is set only after success, so it also tells
// canWriteStreams that the peer's limits are known.
bool ManagedConnection::applyPeerTransportParameters() {
    if (peerParametersApplied_) return true;
    try {
        checkPeerTransportParameters();
    } catch (const tls::TLSError& e) {
        failHandshake(std::current_exception(), TransportError(TransportErrorCode::transportParameterError, std::nullopt, e.message()));
        return false;
    }
    peerParametersApplied_ = true;
    return true;
}

// An established connection may write, and so may a server during the handshake once it has both
// the client's parameters, which set the stream limits, and 1-RTT keys to protect the data. A
// local close or termination overrides both cases.
bool ManagedConnection::canWriteStreams() const {
    if (terminated_ || localCloseError_) return false;
    if (handshakeState_ == HandshakeState::established) return true;
    const bool inHandshake = handshakeState_ == HandshakeState::connecting || handshakeState_ == HandshakeState::handshakeInProgress;
    return inHandshake && handler_.role() == ConnectionRole::server && peerParametersApplied_ &&
           packetProcessor_.hasApplicationKeys();
}

void ManagedConnection::completeHandshakeFromTLS(const tls::HandshakeCompleteInfo& info, Instant now) {
    negotiatedALPN_ = info.alpn;
    // Nothing below may run with unchecked parameters; on failure the connection is already
    // closing and must not become established.
    if (!applyPeerTransportParameters()) return;
    amplificationLimiter_.confirmHandshake();
    handler_.markHandshakeComplete();
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "TLS handshake complete - enabling 1-RTT data transmission");
    tlsComplete_ = true;
    if (handler_.role() == ConnectionRole::server) {
        handler_.queueFrame(HandshakeDoneFrame{}, EncryptionLevel::application);
        CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Server queued HANDSHAKE_DONE frame");
        // A ticket only helps a later connection, so a failure to issue one is logged and the
        // handshake still completes.
        try {
            if (auto ticket = tlsProvider_->issueQUICSessionTicket())
                handler_.queueCryptoData(*ticket, EncryptionLevel::application);
        } catch (const std::exception& e) {
            CORVALIS_LOG_FROM(logger_, LogLevel::warning, logSource, std::string("No session ticket issued: ") + e.what());
        }
        // Packets still held here waited for 0-RTT keys; after completion they are given up, which
        // frees their memory.
        bufferedZeroRTT_.clear();
        // The server's handshake is confirmed at completion (RFC 9001 section 4.1.2).
        handler_.markHandshakeConfirmed();
        discardLevel(EncryptionLevel::handshake);
        topUpIssuedConnectionIDs(now);
    }
    handshakeState_ = HandshakeState::established;
    if (handler_.role() == ConnectionRole::server) {
        is0RTTAccepted_ = tlsProvider_->is0RTTAccepted();
    } else {
        // A client counts 0-RTT as accepted only if the engine really attempted it, which can
        // differ from is0RTTAttempted_, set by every startWith0RTT call.
        is0RTTAccepted_ = tlsProvider_->is0RTTAttempted() && tlsProvider_->is0RTTAccepted();
        if (tlsProvider_->is0RTTAttempted() && !is0RTTAccepted_) {
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "The server refused 0-RTT: early data goes again in 1-RTT packets");
            handler_.onZeroRTTRejected();
            packetProcessor_.discardContext(EncryptionLevel::zeroRTT);
        }
        // Sends the data that startWith0RTT held back, now under the limits the server gave in
        // this handshake.
        if (!pendingEarlyData_.empty() && handler_.streamManager().canOpenStream(true)) {
            const std::uint64_t id = handler_.openStream(true);
            earlyDataStream_ = std::make_shared<ManagedStream>(id, weak_from_this(), false);
            handler_.writeToStream(id, pendingEarlyData_);
            pendingEarlyData_.clear();
        }
    }
    // Waiters are resumed last, after the state, the ALPN and the 0-RTT outcome have been set, so
    // that they see the final values.
    resumeHandshakeWaiters(nullptr);
}

void ManagedConnection::completeHandshake() {
    // A HANDSHAKE_DONE can still arrive while the connection is closing; it must not turn that
    // state back to established.
    if (handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed)
        handshakeState_ = HandshakeState::established;
    discardLevel(EncryptionLevel::initial);
    discardLevel(EncryptionLevel::handshake);
    handler_.markHandshakeComplete();
    handler_.markHandshakeConfirmed();
    tlsProvider_->confirmHandshake();
    resumeHandshakeWaiters(nullptr);
}

// Drops the keys of one level from the packet processor and then from the handler. Header masks
// still owed are applied first, as they need the old keys; a level already discarded is left
// alone, so repeated calls do nothing.
void ManagedConnection::discardLevel(EncryptionLevel level) {
    if (handler_.isLevelDiscarded(level)) return;
    applyHeaderMasks();  // owed under keys that go now
    packetProcessor_.discardContext(level);
    handler_.discardLevel(level);
}

void ManagedConnection::resumeHandshakeWaiters(std::exception_ptr error) {
    // The list is taken out before any waiter is called, so the loop does not depend on the
    // member; a null error means success. The clear gives the moved-from vector a known empty
    // state.
    auto waiters = std::move(handshakeWaiters_);
    handshakeWaiters_.clear();
    for (auto& [id, resume] : waiters) resume(error, Unit{});
}

void ManagedConnection::failHandshake(std::exception_ptr error, const TransportError& closeError) {
    // Keeps the first cause only, and none once established: a TLS failure after the handshake
    // closes the connection but is not reported as a handshake error.
    if (!handshakeError_ && handshakeState_ != HandshakeState::established) handshakeError_ = error;
    // Must come before closeLocally, whose shutdown fails the remaining waiters with
    // connectionClosed and would hide the real cause.
    if (handshakeError_) resumeHandshakeWaiters(handshakeError_);
    closeLocally(closeError);
}

// Ends an unfinished handshake through shutdown alone, without closeLocally, so no transport error
// is recorded or handed to the handler for the peer.
void ManagedConnection::abandonHandshake(std::exception_ptr error) {
    if (handshakeState_ == HandshakeState::established) return;
    if (!handshakeError_) handshakeError_ = std::move(error);
    resumeHandshakeWaiters(handshakeError_);
    shutdown();
}

void ManagedConnection::closeLocally(const TransportError& error) {
    // The first local error wins; later failures, including ones met during the shutdown below,
    // change nothing.
    if (localCloseError_ || terminated_) return;
    if (logger_.isEnabled(LogLevel::warning)) {
        logger_.log(LogLevel::warning, "Closing with transport error " + std::to_string(error.code()) + ": " + error.reason(), logSource, __func__, __LINE__);
    }
    localCloseError_ = error;
    handler_.closeWithError(error);
    handshakeState_ = HandshakeState::closing;
    shutdown();
    // Signals last, when the error is with the handler and the state is settled, so the driver
    // finds the close ready to send.
    signalNeedsSend();
}

asio::awaitable<void> ManagedConnection::waitForHandshake() {
    // Checked before the state, because a failed handshake also leaves the state at closing, and
    // the caller should get the original error rather than connectionClosed.
    if (handshakeError_) std::rethrow_exception(handshakeError_);
    if (handshakeState_ == HandshakeState::closing || handshakeState_ == HandshakeState::closed)
        throw ManagedConnectionError::connectionClosed();
    if (handshakeState_ == HandshakeState::established) co_return;
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    // A cancellation requested before this point would not trigger the slot handler installed
    // below, so it is checked here; otherwise the wait could go on despite the request.
    if (cancellation.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    const std::uint64_t id = ++handshakeWaiterSerial_;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Unit)>(
        [this, id](auto handler) {
            // The slot is read before the handler is moved from on the next line.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            Resumer<Unit> resume([shared](std::exception_ptr error, Unit value) {
                // The completion is posted to the handler's executor, so a waiting coroutine does
                // not run inside the connection code that resumes it.
                postCompletion(asio::get_associated_executor(*shared), [shared, error, value]() mutable { (*shared)(error, value); });
            });
            if (slot.is_connected()) {
                // A cancelled wait leaves the list and fails with the cancellation; one already
                // resumed (by the handshake or the shutdown) is not touched.
                slot.assign([weakSelf = weak_from_this(), id](asio::cancellation_type) {
                    // The cancellation handler holds only a weak reference, as it may fire after
                    // the connection is gone; the waiter is found by its number because positions
                    // in the list shift.
                    auto self = weakSelf.lock();
                    if (!self) return;
                    auto& waiters = self->handshakeWaiters_;
                    const auto it = std::find_if(waiters.begin(), waiters.end(), [id](const auto& w) { return w.first == id; });
                    if (it == waiters.end()) return;
                    Resumer<Unit> cancelled = std::move(it->second);
                    // Removed from the list before it is resumed, so the handshake's end or a
                    // shutdown cannot complete the same handler a second time.
                    waiters.erase(it);
                    cancelled(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), Unit{});
                });
            }
            handshakeWaiters_.emplace_back(id, std::move(resume));
        },
        asio::use_awaitable);
}

}  // namespace corvalis::quic
