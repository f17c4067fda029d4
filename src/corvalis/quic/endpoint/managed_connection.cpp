#include "corvalis/quic/endpoint/managed_connection.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/quic/endpoint/managed_stream.h"
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/tls/engine/replay_protection.h"

namespace corvalis::quic {

namespace {

const Logger& managedLogger() {
    static const Logger logger = CorvalisLogging::logger("quic.connection.managed");
    return logger;
}

const CongestionControllerFactory& factoryOf(const ManagedConnection::Settings& s) {
    static const NewRenoFactory defaultFactory;
    return s.congestionControllerFactory ? *s.congestionControllerFactory : defaultFactory;
}

/// The transport error for a packet that authenticated but could not be read.
TransportError errorForUnreadablePacket(const WireError& error) {
    if (error.getIf<FrameCodecError>() || error.getIf<Varint::DecodeError>() || error.getIf<ConversionError>() ||
        error.getIf<ConnectionID::DecodeError>()) {
        return {TransportErrorCode::frameEncodingError, std::nullopt, error.description()};
    }
    return {TransportErrorCode::protocolViolation, std::nullopt, error.description()};
}

bool ackEliciting(std::span<const Frame> frames) {
    return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.isAckEliciting(); });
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
    return "idle";
}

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
      transportParameters_(settings.transportParameters),
      localAddress_(std::move(settings.localAddress)),
      remoteAddress_(std::move(settings.remoteAddress)),
      idleTimeout_(std::chrono::milliseconds(static_cast<std::int64_t>(settings.transportParameters.maxIdleTimeout)), Instant{}),
      sourceConnectionID_(settings.sourceConnectionID),
      destinationConnectionID_(settings.destinationConnectionID),
      logger_(managedLogger()) {
    receiveBuffer_.reserve(2048);
    issuedIDs_.emplace(0, sourceConnectionID_);
    congestionControllerFactory_ = settings.congestionControllerFactory;
    if (!congestionControllerFactory_) congestionControllerFactory_ = std::make_shared<NewRenoFactory>();
    if (settings.statelessResetKey) handler_.useStatelessResetKey(std::move(*settings.statelessResetKey));
}

ManagedConnection::~ManagedConnection() = default;

void ManagedConnection::signalNeedsSend() {
    if (sendSignal_ && !terminated_) sendSignal_();
}

void ManagedConnection::installInitialKeys(const ConnectionID& connectionID, QUICVersion version) {
    const bool isClient = handler_.role() == ConnectionRole::client;
    // A client may open with a version that it does not speak, to learn the server's versions
    // (RFC 9000 section 6): its Initial is protected as in version 1, and only a Version
    // Negotiation packet can come back.
    const QUICVersion keys = version.isSupported() ? version : QUICVersion::v1();
    packetProcessor_.deriveAndInstallInitialKeys(connectionID, isClient, keys);
    handler_.deriveInitialKeys(connectionID, keys);
}

// Handshake.

void ManagedConnection::start(Instant now, DatagramBatch& out) {
    if (handshakeState_ != HandshakeState::idle) throw ManagedConnectionError::invalidState("Handshake already started");
    handshakeState_ = HandshakeState::connecting;
    idleTimeout_.recordActivity(now);
    idleTimeout_ = IdleTimeoutManager(idleTimeout_.localTimeout(), now);
    installInitialKeys(initialKeysConnectionID_.value_or(originalConnectionID_), handler_.version());
    tlsProvider_->setQUICVersion(handler_.version());
    tlsProvider_->setLocalTransportParameters(TransportParameterCodec::encode(transportParameters_));
    const bool isClient = handler_.role() == ConnectionRole::client;
    runTLS([&] { return tlsProvider_->startHandshake(isClient); }, now, std::nullopt);
    generateOutboundPackets(now, out);
}

void ManagedConnection::startWith0RTT(const tls::CachedSession& session, std::optional<ByteSpan> earlyData, Instant now,
                                      DatagramBatch& initialPackets, DatagramBatch& zeroRTTPackets) {
    if (handshakeState_ != HandshakeState::idle) throw ManagedConnectionError::invalidState("Handshake already started");
    if (handler_.role() != ConnectionRole::client)
        throw tls::QUICEarlyDataError(tls::QUICEarlyDataError::Kind::earlyDataNotSupported);
    handshakeState_ = HandshakeState::connecting;
    is0RTTAttempted_ = true;
    idleTimeout_ = IdleTimeoutManager(idleTimeout_.localTimeout(), now);
    installInitialKeys(originalConnectionID_, handler_.version());
    tlsProvider_->setQUICVersion(handler_.version());
    tlsProvider_->setLocalTransportParameters(TransportParameterCodec::encode(transportParameters_));
    tlsProvider_->configureResumption(session.sessionTicketData(), earlyData.has_value());
    // 0-RTT data may use what the server allowed on the connection that gave the ticket
    // (RFC 9000 section 7.4.1); without those values nothing goes before the handshake.
    if (earlyData && session.transportParameters) {
        if (auto remembered = TransportParameterCodec::decode(*session.transportParameters))
            handler_.useRememberedTransportParameters(*remembered);
    }
    runTLS([&] { return tlsProvider_->startHandshake(true); }, now, std::nullopt);
    generateOutboundPackets(now, initialPackets);
    if (!earlyData || earlyData->empty() || localCloseError_ || terminated_) return;
    if (!handler_.streamManager().canOpenStream(true)) {
        // No remembered stream limit: the data waits for the handshake.
        pendingEarlyData_.assign(earlyData->begin(), earlyData->end());
        return;
    }
    const std::uint64_t id = handler_.openStream(true);
    earlyDataStream_ = std::make_shared<ManagedStream>(id, weak_from_this(), false);
    handler_.writeToStream(id, *earlyData);
    generateOutboundPackets(now, zeroRTTPackets);
}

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
    if (!pendingRevocationCheck_ || terminated_) return;
    pendingRevocationCheck_.reset();
    runTLS([&] { return tlsProvider_->provideRevocationStatus(status, now); }, now, std::nullopt);
    generateOutboundPackets(now, out);
}

void ManagedConnection::processTLSOutputs(const std::vector<tls::TLSOutput>& outputs, Instant now) {
    const bool isClient = handler_.role() == ConnectionRole::client;
    for (const tls::TLSOutput& output : outputs) {
        if (const auto* data = output.get<tls::HandshakeDataOutput>()) {
            handler_.queueCryptoData(data->data, data->level);
        } else if (const auto* keys = output.get<tls::KeysAvailableInfo>()) {
            packetProcessor_.installKeys(*keys, isClient, handler_.version());
            handler_.installKeys(*keys);
            // A client sends no more 0-RTT packets once it has 1-RTT keys (RFC 9001 section 4.9.3).
            if (isClient && keys->level == EncryptionLevel::application) discardLevel(EncryptionLevel::zeroRTT);
        } else if (const auto* complete = output.get<tls::HandshakeCompleteInfo>()) {
            completeHandshakeFromTLS(*complete, now);
            if (terminated_ || localCloseError_) return;
        } else if (const auto* error = output.get<tls::TLSError>()) {
            throw *error;
        } else if (const auto* check = output.get<tls::RevocationCheckRequest>()) {
            pendingRevocationCheck_ = *check;
        } else if (const auto* alert = output.get<tls::TLSAlert>()) {
            throw tls::TLSError::handshakeFailed(static_cast<std::uint8_t>(alert->alertDescription), alert->description());
        }
        // Session tickets and needMoreData: nothing to do here.
    }
    signalNeedsSend();
}

void ManagedConnection::checkPeerTransportParameters() {
    const auto encoded = tlsProvider_->getPeerTransportParameters();
    if (!encoded) {
        CORVALIS_LOG(logger_, LogLevel::error, "No peer transport parameters received from TLS!");
        throw tls::TLSError::invalidTransportParameters("no transport parameters from the peer");
    }
    auto decoded = TransportParameterCodec::decode(*encoded);
    if (!decoded) {
        CORVALIS_LOG(logger_, LogLevel::error, "Failed to decode transport parameters!");
        throw tls::TLSError::invalidTransportParameters(decoded.error().description());
    }
    const TransportParameters& p = *decoded;
    if (handler_.role() == ConnectionRole::client) {
        if (!p.originalDestinationConnectionID || *p.originalDestinationConnectionID != originalConnectionID_)
            throw tls::TLSError::invalidTransportParameters("original_destination_connection_id missing or different");
        if (!p.initialSourceConnectionID || *p.initialSourceConnectionID != destinationConnectionID_)
            throw tls::TLSError::invalidTransportParameters("initial_source_connection_id missing or different");
        if (hasProcessedRetry_) {
            if (!p.retrySourceConnectionID || *p.retrySourceConnectionID != retrySourceConnectionID_)
                throw tls::TLSError::invalidTransportParameters("retry_source_connection_id missing or different");
        } else if (p.retrySourceConnectionID) {
            throw tls::TLSError::invalidTransportParameters("retry_source_connection_id without a Retry");
        }
    } else {
        if (!p.initialSourceConnectionID || *p.initialSourceConnectionID != destinationConnectionID_)
            throw tls::TLSError::invalidTransportParameters("initial_source_connection_id missing or different");
        if (p.originalDestinationConnectionID || p.retrySourceConnectionID || p.statelessResetToken || p.preferredAddress)
            throw tls::TLSError::invalidTransportParameters("server-only transport parameter from a client");
    }
    handler_.setPeerTransportParameters(p);
    idleTimeout_.setPeerTimeout(p.maxIdleTimeout);
}

void ManagedConnection::completeHandshakeFromTLS(const tls::HandshakeCompleteInfo& info, Instant now) {
    negotiatedALPN_ = info.alpn;
    try {
        checkPeerTransportParameters();
    } catch (const tls::TLSError& e) {
        failHandshake(std::current_exception(), TransportError(TransportErrorCode::transportParameterError, std::nullopt, e.message()));
        return;
    }
    amplificationLimiter_.confirmHandshake();
    handler_.markHandshakeComplete();
    CORVALIS_LOG(logger_, LogLevel::debug, "TLS handshake complete - enabling 1-RTT data transmission");
    tlsComplete_ = true;
    if (handler_.role() == ConnectionRole::server) {
        handler_.queueFrame(HandshakeDoneFrame{}, EncryptionLevel::application);
        CORVALIS_LOG(logger_, LogLevel::debug, "Server queued HANDSHAKE_DONE frame");
        try {
            if (auto ticket = tlsProvider_->issueQUICSessionTicket())
                handler_.queueCryptoData(*ticket, EncryptionLevel::application);
        } catch (const std::exception& e) {
            CORVALIS_LOG(logger_, LogLevel::warning, std::string("No session ticket issued: ") + e.what());
        }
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
        is0RTTAccepted_ = tlsProvider_->is0RTTAttempted() && tlsProvider_->is0RTTAccepted();
        if (tlsProvider_->is0RTTAttempted() && !is0RTTAccepted_) {
            CORVALIS_LOG(logger_, LogLevel::debug, "The server refused 0-RTT: early data goes again in 1-RTT packets");
            handler_.onZeroRTTRejected();
            packetProcessor_.discardContext(EncryptionLevel::zeroRTT);
        }
        if (!pendingEarlyData_.empty() && handler_.streamManager().canOpenStream(true)) {
            const std::uint64_t id = handler_.openStream(true);
            earlyDataStream_ = std::make_shared<ManagedStream>(id, weak_from_this(), false);
            handler_.writeToStream(id, pendingEarlyData_);
            pendingEarlyData_.clear();
        }
    }
    resumeHandshakeWaiters(nullptr);
}

void ManagedConnection::completeHandshakeFromDone() {
    if (handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed)
        handshakeState_ = HandshakeState::established;
    discardLevel(EncryptionLevel::initial);
    discardLevel(EncryptionLevel::handshake);
    handler_.markHandshakeComplete();
    handler_.markHandshakeConfirmed();
    tlsProvider_->confirmHandshake();
    resumeHandshakeWaiters(nullptr);
}

void ManagedConnection::discardLevel(EncryptionLevel level) {
    if (handler_.isLevelDiscarded(level)) return;
    packetProcessor_.discardContext(level);
    handler_.discardLevel(level);
}

void ManagedConnection::resumeHandshakeWaiters(std::exception_ptr error) {
    auto waiters = std::move(handshakeWaiters_);
    handshakeWaiters_.clear();
    for (auto& resume : waiters) resume(error, Unit{});
}

void ManagedConnection::failHandshake(std::exception_ptr error, const TransportError& closeError) {
    if (!handshakeError_ && handshakeState_ != HandshakeState::established) handshakeError_ = error;
    if (handshakeError_) resumeHandshakeWaiters(handshakeError_);
    closeLocally(closeError);
}

void ManagedConnection::closeLocally(const TransportError& error) {
    if (localCloseError_ || terminated_) return;
    if (logger_.isEnabled(LogLevel::warning)) {
        logger_.log(LogLevel::warning, "Closing with transport error " + std::to_string(error.code()) + ": " + error.reason());
    }
    localCloseError_ = error;
    handler_.closeWithError(error);
    handshakeState_ = HandshakeState::closing;
    shutdown();
    signalNeedsSend();
}

asio::awaitable<void> ManagedConnection::waitForHandshake() {
    if (handshakeError_) std::rethrow_exception(handshakeError_);
    if (handshakeState_ == HandshakeState::closing || handshakeState_ == HandshakeState::closed)
        throw ManagedConnectionError::connectionClosed();
    if (handshakeState_ == HandshakeState::established) co_return;
    co_await suspendUntil<Unit>([this](Resumer<Unit> resume) { handshakeWaiters_.push_back(std::move(resume)); });
}

// Receive path.

namespace {

std::string hostAndPort(const SocketAddress& address) { return address.ipAddress + ":" + std::to_string(address.port); }

}  // namespace

bool ManagedConnection::receiveDatagram(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                                        DatagramBatch& out) {
    if (sameAddress(from, currentRemoteAddress())) return receiveDatagram(datagram, ecn, now, out);
    return handleAddressChange(datagram, from, ecn, now, out);
}

void ManagedConnection::processDatagram(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                                        DatagramBatch& out) {
    if (sameAddress(from, currentRemoteAddress())) {
        processDatagram(datagram, ecn, now, out);
        return;
    }
    // `out` goes to `from`: what is owed to the current address waits for the next generation.
    handleAddressChange(datagram, from, ecn, now, out);
}

namespace {

AntiAmplificationLimiter validatedLimiter() {
    AntiAmplificationLimiter limiter(true);
    limiter.validateAddress();
    return limiter;
}

bool sameHost(const SocketAddress& a, const SocketAddress& b) { return a.ipAddress == b.ipAddress; }

/// Frames that only probe a path (RFC 9000 section 9.1).
bool isProbingFrame(const Frame& frame) {
    return frame.is<PathChallengeFrame>() || frame.is<PathResponseFrame>() || frame.is<NewConnectionIDFrame>() ||
           frame.is<PaddingFrame>();
}

}  // namespace

bool ManagedConnection::handleAddressChange(ByteSpan datagram, const SocketAddress& newAddress, ECNCodepoint ecn,
                                            Instant now, DatagramBatch& out) {
    if (terminated_) return false;
    // A client talks only to the server address it dialled: anything else is discarded (RFC 9000 section 9).
    if (handler_.role() == ConnectionRole::client) return false;
    // Before the handshake is confirmed a peer may not move (RFC 9000 section 9): such datagrams are dropped.
    if (!handler_.isHandshakeConfirmed()) return false;
    if (transportParameters_.disableActiveMigration) throw MigrationError::migrationDisabled();
    // Until the new path is validated, at most three times what arrived on it goes back (RFC 9000
    // section 9.3.1); a datagram that does not authenticate moves nothing.
    AntiAmplificationLimiter previousLimiter = amplificationLimiter_;
    amplificationLimiter_ = AntiAmplificationLimiter(true);
    const bool more = receiveDatagram(datagram, ecn, now, out);
    if (!lastDatagramAuthenticated_ || terminated_) {
        amplificationLimiter_ = previousLimiter;
        return more && !terminated_;
    }
    if (!lastDatagramMayMigrate_) {
        // A probe from a new path, or an old or reordered packet (a copy an attacker forwarded
        // from elsewhere looks the same): the connection stays where it is (RFC 9000 section 9.3).
        // A challenge is answered on the path it came on, within three times what came from there.
        amplificationLimiter_ = previousLimiter;
        if (auto response = handler_.takePendingPathResponse()) {
            // Towards another address with the peer's next spare ID, the one the connection takes
            // if the peer moves there, so that the two paths cannot be linked (RFC 9000 section 9.5).
            const auto spare = nextPeerConnectionID();
            const Frame frame = PathResponseFrame{*response};
            sendPathPacket(std::span<const Frame>(&frame, 1), spare ? spare->connectionID : destinationConnectionID_,
                           std::min<std::size_t>(1200, 3 * datagram.size()), now, out);
        }
        return more;
    }
    CORVALIS_LOG(logger_, LogLevel::info,
                 "Peer address changed from " + hostAndPort(currentRemoteAddress()) + " to " + hostAndPort(newAddress) +
                     " for SCID=" + sourceConnectionID_.description());
    const bool returning = sameAddress(newAddress, lastValidatedRemoteAddress());
    currentRemoteAddress_ = newAddress;
    if (peerAddressValidation_) {
        abandonPathValidation(peerAddressValidation_->path, "abandoned");
        peerAddressValidation_.reset();
    }
    // Another connection ID towards the new address, so that the two paths cannot be linked
    // (RFC 9000 section 9.5); without a spare one the old ID stays.
    useNextPeerConnectionID();
    if (returning) {
        // Back on the address validated last (after a spurious move): no new validation, and
        // sending is not limited (RFC 9000 section 9.3).
        pathValidated_ = true;
        amplificationLimiter_ = validatedLimiter();
    } else {
        pathValidated_ = false;
        NetworkPath path{localAddress_ ? hostAndPort(*localAddress_) : std::string(), hostAndPort(newAddress)};
        peerAddressValidation_ = startPathValidationRun(path, now);
        peerAddressValidation_->challengeDue = false;
        handler_.queueFrame(handler_.initiatePathValidation(path, now), EncryptionLevel::application);
    }
    generateOutboundPackets(now, out);
    return false;
}

// Path validation and client migration.

Duration ManagedConnection::pathValidationTimeout() const {
    // Three probe periods, as RFC 9000 section 8.2.4 recommends, but never less than the 3 s that
    // a new path with the initial RTT would get.
    return std::max<Duration>(handler_.pathValidationManager().validationTimeout(), 3 * handler_.ptoPeriod());
}

ManagedConnection::PathValidationRun ManagedConnection::startPathValidationRun(NetworkPath path, Instant now) const {
    PathValidationRun run;
    run.path = std::move(path);
    run.deadline = now + pathValidationTimeout();
    run.challengeInterval = std::max<Duration>(handler_.ptoPeriod(), std::chrono::milliseconds(1));
    run.nextChallengeAt = now + run.challengeInterval;
    run.challengeDue = true;
    return run;
}

void ManagedConnection::abandonPathValidation(const NetworkPath& path, const char* reason) {
    handler_.pathValidationManager().abandonValidation(path, reason);
}

std::optional<Instant> ManagedConnection::nextPathValidationDeadline() const {
    std::optional<Instant> best;
    const auto consider = [&best](Instant t) {
        if (!best || t < *best) best = t;
    };
    if (peerAddressValidation_) {
        consider(peerAddressValidation_->deadline);
        consider(peerAddressValidation_->nextChallengeAt);
    }
    if (pathProbe_) {
        consider(pathProbe_->run.deadline);
        // A challenge already due waits for generateProbePackets, not for the timer.
        if (!pathProbe_->run.challengeDue) consider(pathProbe_->run.nextChallengeAt);
    }
    return best;
}

void ManagedConnection::checkPathValidations(Instant now) {
    if (peerAddressValidation_) {
        PathValidationRun& run = *peerAddressValidation_;
        if (now >= run.deadline) {
            // Nobody at the new address answered: back to the last validated one (RFC 9000 section 9.3.2).
            abandonPathValidation(run.path, "timeout");
            CORVALIS_LOG(logger_, LogLevel::info,
                         "Validation of " + run.path.remoteAddress + " failed (timeout): back to " +
                             hostAndPort(lastValidatedRemoteAddress()) + " for SCID=" + sourceConnectionID_.description());
            peerAddressValidation_.reset();
            currentRemoteAddress_ = lastValidatedRemoteAddress();
            pathValidated_ = true;
            amplificationLimiter_ = validatedLimiter();
        } else if (now >= run.nextChallengeAt) {
            // One lost challenge or response must not fail the validation: another one, less often each time.
            handler_.queueFrame(handler_.initiatePathValidation(run.path, now), EncryptionLevel::application);
            run.challengeSent(now);
        }
    }
    if (pathProbe_) {
        PathValidationRun& run = pathProbe_->run;
        if (now >= run.deadline) {
            failMigration("timeout");
        } else if (now >= run.nextChallengeAt) {
            run.challengeDue = true;
        }
    }
}

void ManagedConnection::onPathValidated(const NetworkPath& path, Instant now) {
    if (peerAddressValidation_ && path == peerAddressValidation_->path) {
        CORVALIS_LOG(logger_, LogLevel::info, "Path to " + path.remoteAddress + " validated");
        const SocketAddress previous = lastValidatedRemoteAddress();
        peerAddressValidation_.reset();
        pathValidated_ = true;
        amplificationLimiter_.validateAddress();
        // A new peer address starts from initial congestion state and RTT unless only its port
        // changed (RFC 9000 section 9.4); path MTU discovery starts again in any case.
        if (!sameHost(previous, currentRemoteAddress())) handler_.resetRecoveryForNewPath(*congestionControllerFactory_);
        handler_.resetPathMTUForPathChange();
        packetProcessor_.setMaxDatagramSize(handler_.maxDatagramSize());
        lastValidatedRemoteAddress_ = currentRemoteAddress();
    }
    if (pathProbe_ && path == pathProbe_->run.path) completeMigration(now);
}

void ManagedConnection::checkMigrationAllowed() const {
    if (isShutdown_ || terminated_ || handshakeState_ == HandshakeState::closing || handshakeState_ == HandshakeState::closed)
        throw ManagedConnectionError::connectionClosed();
    if (handler_.role() != ConnectionRole::client) throw ManagedConnectionError::invalidState("Only a client moves to a new local address");
    // No move before the handshake is confirmed (RFC 9000 section 9).
    if (!handler_.isHandshakeConfirmed()) throw ManagedConnectionError::invalidState("Handshake not confirmed");
    if (pathProbe_) throw ManagedConnectionError::invalidState("A move to another local address is being probed");
    const auto& peer = handler_.peerTransportParameters();
    if (peer && peer->disableActiveMigration) throw MigrationError::migrationDisabled();
    // Every local address uses its own connection ID (RFC 9000 section 9.5).
    if (!nextPeerConnectionID())
        throw MigrationError::noActiveConnectionID();
}

void ManagedConnection::startMigration(const SocketAddress& newLocalAddress, Instant now) {
    checkMigrationAllowed();
    const auto peer = nextPeerConnectionID();
    PathProbe probe;
    probe.localAddress = newLocalAddress;
    probe.run = startPathValidationRun(NetworkPath{hostAndPort(newLocalAddress), hostAndPort(currentRemoteAddress())}, now);
    probe.run.nextChallengeAt = now;
    probe.destinationConnectionID = peer->connectionID;
    probe.destinationSequence = peer->sequenceNumber;
    CORVALIS_LOG(logger_, LogLevel::info,
                 "Probing the path from " + probe.run.path.localAddress + " to " + probe.run.path.remoteAddress +
                     " with DCID " + peer->connectionID.description() + " for SCID=" + sourceConnectionID_.description());
    pathProbe_ = std::move(probe);
    migrationState_ = MigrationState::probing;
    migrationFailure_ = nullptr;
}

std::optional<SocketAddress> ManagedConnection::probingLocalAddress() const {
    if (!pathProbe_) return std::nullopt;
    return pathProbe_->localAddress;
}

void ManagedConnection::generateProbePackets(Instant now, DatagramBatch& out) {
    if (!pathProbe_ || terminated_ || !packetProcessor_.hasApplicationKeys()) return;
    PathProbe& probe = *pathProbe_;
    std::array<Frame, 2> frames;
    std::size_t count = 0;
    if (probe.responseDue) {
        frames[count++] = PathResponseFrame{*probe.responseDue};
        probe.responseDue.reset();
    }
    if (probe.run.challengeDue) {
        frames[count++] = handler_.initiatePathValidation(probe.run.path, now);
        probe.run.challengeSent(now);
    }
    if (count == 0) return;
    // Datagrams that probe a path are at least 1200 bytes (RFC 9000 section 8.2.1).
    sendPathPacket(std::span<const Frame>(frames.data(), count), probe.destinationConnectionID, 1200, now, out);
}

bool ManagedConnection::receiveOnProbePath(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                                           DatagramBatch& out) {
    // Only the server's address counts, on any socket (RFC 9000 section 9).
    if (!sameAddress(from, currentRemoteAddress())) return false;
    const bool more = receiveDatagram(datagram, ecn, now, out);
    if (pathProbe_) {
        // A challenge that came on the probed path is answered there (RFC 9000 section 8.2.2).
        if (auto response = handler_.takePendingPathResponse()) {
            pathProbe_->responseDue = response;
            generateProbePackets(now, out);
        }
    }
    return more;
}

void ManagedConnection::sendPathPacket(std::span<const Frame> frames, const ConnectionID& dcid, std::size_t padTo,
                                       Instant now, DatagramBatch& out) {
    std::vector<Frame> all(frames.begin(), frames.end());
    std::size_t used = 0;
    for (const Frame& f : all) used += FrameSize::frame(f);
    const std::size_t overhead = 1 + dcid.length() + 4 + PacketConstants::aeadTagSize;
    if (overhead + used < padTo) all.emplace_back(PaddingFrame{padTo - overhead - used});
    const std::uint64_t pn = handler_.getNextPacketNumber(EncryptionLevel::application);
    Bytes& buffer = out.add();
    if (!packetProcessor_.encryptShortHeaderPacket(all, dcid, pn, std::nullopt, buffer)) {
        out.dropLast();
        return;
    }
    // Not retransmitted (a new challenge goes instead) and no congestion signal when lost.
    handler_.recordSentPacket(
        SentPacket(pn, EncryptionLevel::application, now, false, false, static_cast<std::int64_t>(buffer.size())), all);
}

void ManagedConnection::completeMigration(Instant) {
    PathProbe probe = std::move(*pathProbe_);
    pathProbe_.reset();
    const std::optional<SocketAddress> previous = localAddress_;
    CORVALIS_LOG(logger_, LogLevel::info,
                 "Path from " + probe.run.path.localAddress + " validated: moving there for SCID=" +
                     sourceConnectionID_.description());
    localAddress_ = probe.localAddress;
    // The new path keeps the ID the probes carried; the old one is retired (RFC 9000 section 9.5).
    // Should the server have retired the probed ID meanwhile, another spare one goes instead.
    if (!usePeerConnectionID(probe.destinationSequence)) useNextPeerConnectionID();
    // Congestion state and RTT start again on a new path unless only the port changed (RFC 9000
    // section 9.4, RFC 9002 section 9.4); path MTU discovery starts again from its base.
    if (!previous || !sameHost(*previous, probe.localAddress)) handler_.resetRecoveryForNewPath(*congestionControllerFactory_);
    handler_.resetPathMTUForPathChange();
    packetProcessor_.setMaxDatagramSize(handler_.maxDatagramSize());
    // A response still owed to the server goes out on the path that is now the current one.
    if (probe.responseDue) handler_.queueFrame(PathResponseFrame{*probe.responseDue}, EncryptionLevel::application);
    migrationState_ = MigrationState::succeeded;
    resumeMigrationWaiters(nullptr);
    signalNeedsSend();
}

void ManagedConnection::failMigration(const std::string& reason) {
    if (!pathProbe_) return;
    abandonPathValidation(pathProbe_->run.path, reason.c_str());
    CORVALIS_LOG(logger_, LogLevel::info,
                 "Path from " + pathProbe_->run.path.localAddress + " not validated (" + reason +
                     "): staying on the current path for SCID=" + sourceConnectionID_.description());
    pathProbe_.reset();
    migrationState_ = MigrationState::failed;
    migrationFailure_ = std::make_exception_ptr(MigrationError::pathValidationFailed(reason));
    resumeMigrationWaiters(migrationFailure_);
}

void ManagedConnection::resumeMigrationWaiters(std::exception_ptr error) {
    auto waiters = std::move(migrationWaiters_);
    migrationWaiters_.clear();
    for (auto& resume : waiters) resume(error, Unit{});
}

asio::awaitable<void> ManagedConnection::waitForMigration() {
    if (migrationState_ == MigrationState::succeeded) co_return;
    if (migrationState_ == MigrationState::failed && migrationFailure_) std::rethrow_exception(migrationFailure_);
    if (isShutdown_ || terminated_) throw ManagedConnectionError::connectionClosed();
    if (migrationState_ != MigrationState::probing) throw ManagedConnectionError::invalidState("No move to another local address started");
    co_await suspendUntil<Unit>([this](Resumer<Unit> resume) { migrationWaiters_.push_back(std::move(resume)); });
}

void ManagedConnection::processDatagram(ByteSpan datagram, ECNCodepoint ecn, Instant now, DatagramBatch& out) {
    if (receiveDatagram(datagram, ecn, now, out)) generateOutboundPackets(now, out);
}

bool ManagedConnection::receiveDatagram(ByteSpan datagram, ECNCodepoint ecn, Instant now, DatagramBatch& out) {
    lastDatagramAuthenticated_ = false;
    lastDatagramMayMigrate_ = false;
    if (terminated_) return false;
    amplificationLimiter_.recordBytesReceived(datagram.size());
    if (RetryIntegrityTag::isRetryPacket(datagram)) {
        processRetryPacket(datagram, now, out);
        return false;
    }
    receiveBuffer_.assign(datagram.begin(), datagram.end());
    if (auto r = CoalescedPacketParser::parse(receiveBuffer_, packetProcessor_.dcidLengthValue(), packetInfos_); !r) {
        CORVALIS_LOG(logger_, LogLevel::warning, "Failed to parse coalesced datagram: " + r.error().description());
        processStatelessReset(datagram);
        return false;
    }
    bool processed = false;
    for (const auto& info : packetInfos_) {
        if (terminated_ || localCloseError_) break;
        MutableByteSpan packet(receiveBuffer_.data() + info.offset, info.data.size());
        if (bufferEarlyZeroRTTPacket(packet)) continue;
        auto r = packetProcessor_.decryptPacket(packet, now, parsed_);
        if (!r) {
            if (packetProcessor_.lastPacketAuthenticated()) {
                closeLocally(errorForUnreadablePacket(r.error()));
                break;
            }
            CORVALIS_LOG(logger_, LogLevel::trace,
                         "Skipping coalesced packet at offset " + std::to_string(info.offset) + ": " + r.error().description());
            continue;
        }
        processed = true;
        try {
            processPacket(parsed_, ecn, now);
        } catch (const TransportError& e) {
            closeLocally(e);
        }
    }
    if (!bufferedZeroRTT_.empty() && packetProcessor_.hasKeys(EncryptionLevel::zeroRTT)) replayBufferedZeroRTTPackets(ecn, now);
    if (processed) {
        lastDatagramAuthenticated_ = true;
        hasReceivedValidPacket_ = true;
        idleTimeout_.recordActivity(now);
    } else if (processStatelessReset(datagram)) {
        return false;
    }
    return true;
}

bool ManagedConnection::processStatelessReset(ByteSpan datagram) {
    if (terminated_ || !handler_.isStatelessReset(datagram)) return false;
    // The peer lost its state: the connection is gone at once, nothing more is sent (RFC 9000 section 10.3).
    CORVALIS_LOG(logger_, LogLevel::info, "Stateless reset received for SCID=" + sourceConnectionID_.description());
    terminated_ = true;
    handshakeState_ = HandshakeState::closed;
    shutdown();
    return true;
}

void ManagedConnection::processPacket(const ParsedPacket& packet, ECNCodepoint ecn, Instant now) {
    const EncryptionLevel level = packet.encryptionLevel;
    const bool isClient = handler_.role() == ConnectionRole::client;
    if (level == EncryptionLevel::initial && isClient) {
        if (const LongHeader* header = packet.header.longHeader()) {
            if (!hasReceivedValidPacket_ && !handler_.isHandshakeComplete()) {
                if (header->sourceConnectionID != destinationConnectionID_) {
                    if (logger_.isEnabled(LogLevel::debug)) {
                        logger_.log(LogLevel::debug, "Client updating DCID from " + destinationConnectionID_.description() +
                                                         " to server's SCID " + header->sourceConnectionID.description());
                    }
                    destinationConnectionID_ = header->sourceConnectionID;
                    handler_.updateDestinationConnectionID(destinationConnectionID_);
                }
            } else if (header->sourceConnectionID != destinationConnectionID_) {
                return;  // a later Initial with another source ID is not this server's (RFC 9000 section 7.2)
            }
        }
    }
    if (level == EncryptionLevel::handshake) amplificationLimiter_.validateAddress();
    const bool eliciting = ackEliciting(packet.frames);
    if (!handler_.recordReceivedPacket(packet.packetNumber, level, eliciting, now)) return;  // a duplicate
    if (level == EncryptionLevel::application) {
        // Only the highest-numbered packet with a non-probing frame may move the peer (RFC 9000 section 9.3).
        const bool highest = !largestApplicationPacket_ || packet.packetNumber > *largestApplicationPacket_;
        if (highest) {
            largestApplicationPacket_ = packet.packetNumber;
            if (!std::all_of(packet.frames.begin(), packet.frames.end(), isProbingFrame)) lastDatagramMayMigrate_ = true;
        }
    }
    // Every packet of the datagram counts its IP header's mark; duplicates do not (RFC 9000 section 13.4).
    handler_.ecnManager().recordIncoming(ecn, level);
    if (const ShortHeader* shortHeader = packet.header.shortHeader()) {
        // A packet may not retire the ID it was sent to (RFC 9000 section 19.16).
        for (const Frame& f : packet.frames) {
            const auto* retire = f.getIf<RetireConnectionIDFrame>();
            if (!retire) continue;
            const auto issued = issuedIDs_.find(retire->sequenceNumber);
            if (issued != issuedIDs_.end() && issued->second == shortHeader->destinationConnectionID) {
                throw TransportError(TransportErrorCode::protocolViolation, rawValue(FrameType::retireConnectionID),
                                     "RETIRE_CONNECTION_ID of the connection ID its packet was sent to");
            }
        }
    }
    FrameProcessingResult& result = frameResult_;
    handler_.processFrames(packet.frames, level, now, result);
    // The peer's Retire Prior To may have moved us to another of its IDs.
    if (level == EncryptionLevel::application && handler_.destinationConnectionID() != destinationConnectionID_)
        destinationConnectionID_ = handler_.destinationConnectionID();
    if (level == EncryptionLevel::application) {
        for (const Frame& f : packet.frames)
            if (const auto* ack = f.getIf<AckFrame>()) packetProcessor_.onApplicationPacketAcknowledged(ack->largestAcknowledged);
    }
    // A server drops its Initial keys once the client's Handshake packet has arrived (RFC 9001 section 4.9.1).
    if (level == EncryptionLevel::handshake && !isClient) discardLevel(EncryptionLevel::initial);
    // ... and its 0-RTT keys with the first 1-RTT packet: the client sends no 0-RTT after it (section 4.9.3).
    if (level == EncryptionLevel::application && !isClient && packetProcessor_.hasKeys(EncryptionLevel::zeroRTT)) {
        discardLevel(EncryptionLevel::zeroRTT);
        bufferedZeroRTT_.clear();
    }
    processFrameResult(result, now);
}

void ManagedConnection::processFrameResult(FrameProcessingResult& result, Instant now) {
    for (auto& [level, bytes] : result.cryptoData) {
        runTLS([&] { return tlsProvider_->processHandshakeData(bytes, level, now); }, now, rawValue(FrameType::crypto));
        if (localCloseError_) return;
    }
    for (std::uint64_t id : result.newStreams) {
        const bool uni = (id & 0x02) != 0;
        incomingStreams_.push(std::make_shared<ManagedStream>(id, weak_from_this(), uni));
    }
    for (const auto& [id, code] : result.resetStreams) {
        peerResetCodes_[id] = code;
        deliverToReader(id);
    }
    for (const auto& entry : result.streamData) deliverToReader(entry.first);
    for (Bytes& payload : result.datagramsReceived) incomingDatagrams_.push(std::move(payload));
    if (result.handshakeComplete) {
        completeHandshakeFromDone();
        topUpIssuedConnectionIDs(now);
    }
    if (!result.retiredConnectionIDs.empty()) onConnectionIDsRetired(result.retiredConnectionIDs, now);
    if (result.connectionClosed) {
        peerCloseFrame_ = result.closeFrame;
        handshakeState_ = HandshakeState::closed;
        terminated_ = true;
        CORVALIS_LOG(logger_, LogLevel::info,
                     "shutdown() triggered by CONNECTION_CLOSE frame for SCID=" + sourceConnectionID_.description());
        shutdown();
    }
    if (result.pathValidated) onPathValidated(*result.pathValidated, now);
    if (handler_.maxDatagramSize() > packetProcessor_.maxDatagramSize()) {
        CORVALIS_LOG(logger_, LogLevel::info,
                     "DPLPMTUD: path MTU confirmed at " + std::to_string(handler_.maxDatagramSize()) + " bytes (was " +
                         std::to_string(packetProcessor_.maxDatagramSize()) + ")");
        packetProcessor_.setMaxDatagramSize(handler_.maxDatagramSize());
    }
    if (result.discoveredPLPMTU) {
        CORVALIS_LOG(logger_, LogLevel::info,
                     "DPLPMTUD: path MTU confirmed at " + std::to_string(*result.discoveredPLPMTU) + " bytes (was " +
                         std::to_string(handler_.maxDatagramSize()) + ")");
    }
}

void ManagedConnection::topUpIssuedConnectionIDs(Instant now) {
    // A zero-length ID cannot be accompanied by others (RFC 9000 section 5.1.1).
    if (terminated_ || localCloseError_ || sourceConnectionID_.isEmpty() || !handler_.isHandshakeConfirmed()) return;
    if (handshakeState_ == HandshakeState::closing || handshakeState_ == HandshakeState::closed) return;
    const auto& peer = handler_.peerTransportParameters();
    const std::uint64_t peerLimit = peer ? peer->activeConnectionIDLimit : 2;
    const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(peerLimit, maxIssuedConnectionIDs));
    bool issued = false;
    while (issuedIDs_.size() < target) {
        const NewConnectionIDFrame frame =
            handler_.issueNewConnectionID(static_cast<int>(sourceConnectionID_.length()), now);
        issuedIDs_.emplace(frame.sequenceNumber, frame.connectionID);
        if (connectionIDListener_) connectionIDListener_(frame.connectionID, true);
        handler_.queueFrame(frame, EncryptionLevel::application);
        issued = true;
        if (logger_.isEnabled(LogLevel::debug)) {
            logger_.log(LogLevel::debug, "Issued connection ID " + frame.connectionID.description() + " (sequence " +
                                             std::to_string(frame.sequenceNumber) + ") for SCID=" +
                                             sourceConnectionID_.description());
        }
    }
    if (issued) signalNeedsSend();
}

void ManagedConnection::onConnectionIDsRetired(const std::vector<std::uint64_t>& sequenceNumbers, Instant now) {
    bool retired = false;
    for (const std::uint64_t sequenceNumber : sequenceNumbers) {
        const auto it = issuedIDs_.find(sequenceNumber);
        if (it == issuedIDs_.end()) continue;  // retired before: nothing to replace
        const ConnectionID id = it->second;
        issuedIDs_.erase(it);
        if (connectionIDListener_) connectionIDListener_(id, false);
        retired = true;
    }
    if (retired) topUpIssuedConnectionIDs(now);
}

bool ManagedConnection::useNextPeerConnectionID() {
    const auto next = handler_.nextPeerConnectionID();
    return next && usePeerConnectionID(next->sequenceNumber);
}

bool ManagedConnection::usePeerConnectionID(std::uint64_t sequenceNumber) {
    if (terminated_ || localCloseError_ || handshakeState_ == HandshakeState::closing ||
        handshakeState_ == HandshakeState::closed || !handler_.isHandshakeConfirmed()) {
        return false;
    }
    if (!handler_.usePeerConnectionID(sequenceNumber)) return false;
    const ConnectionID previous = destinationConnectionID_;
    destinationConnectionID_ = handler_.destinationConnectionID();
    if (logger_.isEnabled(LogLevel::debug)) {
        logger_.log(LogLevel::debug, "Moved from peer connection ID " + previous.description() + " to " +
                                         destinationConnectionID_.description() + " (sequence " +
                                         std::to_string(handler_.activePeerConnectionIDSequence()) + ") for SCID=" +
                                         sourceConnectionID_.description());
    }
    signalNeedsSend();
    return true;
}

bool ManagedConnection::bufferEarlyZeroRTTPacket(ByteSpan packet) {
    if (handler_.role() != ConnectionRole::server || tlsComplete_ || packetProcessor_.hasKeys(EncryptionLevel::zeroRTT) ||
        handler_.isLevelDiscarded(EncryptionLevel::zeroRTT) || !packetProcessor_.hasKeys(EncryptionLevel::initial)) {
        return false;
    }
    const auto type = PacketProcessor::extractPacketType(packet);
    if (!type || *type != PacketType::zeroRTT) return false;
    // Until the ClientHello is read it is unknown whether 0-RTT is accepted: keep a few.
    if (bufferedZeroRTT_.size() < maxBufferedZeroRTTPackets) bufferedZeroRTT_.emplace_back(packet.begin(), packet.end());
    return true;
}

void ManagedConnection::replayBufferedZeroRTTPackets(ECNCodepoint ecn, Instant now) {
    auto packets = std::move(bufferedZeroRTT_);
    bufferedZeroRTT_.clear();
    for (Bytes& bytes : packets) {
        if (terminated_ || localCloseError_) return;
        auto r = packetProcessor_.decryptPacket(MutableByteSpan(bytes.data(), bytes.size()), now, parsed_);
        if (!r) {
            if (packetProcessor_.lastPacketAuthenticated()) {
                closeLocally(errorForUnreadablePacket(r.error()));
                return;
            }
            continue;  // forged or damaged: dropped like any packet that does not open
        }
        try {
            processPacket(parsed_, ecn, now);
        } catch (const TransportError& e) {
            closeLocally(e);
        }
    }
}

void ManagedConnection::processRetryPacket(ByteSpan datagram, Instant now, DatagramBatch& out) {
    if (handler_.role() != ConnectionRole::client || hasProcessedRetry_ || hasReceivedValidPacket_) return;
    auto parsed = RetryIntegrityTag::parseRetryPacket(datagram);
    if (!parsed || parsed->retryToken.empty()) return;
    auto verified = RetryIntegrityTag::verify(parsed->integrityTag, originalConnectionID_,
                                              RetryIntegrityTag::retryPacketWithoutTag(datagram), parsed->version);
    if (!verified || !*verified) {
        CORVALIS_LOG(logger_, LogLevel::debug, "Ignoring a Retry whose integrity tag does not verify");
        return;
    }
    hasProcessedRetry_ = true;
    retryToken_ = parsed->retryToken;
    destinationConnectionID_ = parsed->sourceCID;
    retrySourceConnectionID_ = parsed->sourceCID;
    packetProcessor_.discardContext(EncryptionLevel::initial);
    installInitialKeys(parsed->sourceCID, parsed->version);
    handler_.updateDestinationConnectionID(parsed->sourceCID);
    handler_.requeueInitialAfterRetry();
    generateOutboundPackets(now, out);
}

void ManagedConnection::deliverToReader(std::uint64_t streamID) {
    const auto it = findStreamReader(streamID);
    if (it == streamReaders_.end()) return;
    std::exception_ptr error;
    if (const auto reset = peerResetCodes_.find(streamID); reset != peerResetCodes_.end()) {
        error = std::make_exception_ptr(ManagedStreamError::streamReset(reset->second));
    } else if (!handler_.streamManager().hasDataToRead(streamID) && handler_.streamManager().hasStream(streamID) &&
               !handler_.isStreamReceiveComplete(streamID)) {
        return;
    }
    // The reader takes what has arrived by the time it runs (maybe more than this packet brought).
    Waiter waiter = std::move(it->waiter);
    streamReaders_.erase(it);
    waiter.resume(error);
}

std::vector<ManagedConnection::StreamReader>::iterator ManagedConnection::streamReaderSlot(std::uint64_t streamID) {
    return std::lower_bound(streamReaders_.begin(), streamReaders_.end(), streamID,
                            [](const StreamReader& r, std::uint64_t id) { return r.streamID < id; });
}

std::vector<ManagedConnection::StreamReader>::iterator ManagedConnection::findStreamReader(std::uint64_t streamID) {
    const auto it = streamReaderSlot(streamID);
    return it != streamReaders_.end() && it->streamID == streamID ? it : streamReaders_.end();
}

// Packet generation.

bool ManagedConnection::sealPacket(EncryptionLevel level, std::span<const Frame> frames, std::uint64_t packetNumber,
                                   Instant, Bytes& out) {
    Result<void, WireError> r;
    if (level == EncryptionLevel::application) {
        r = packetProcessor_.encryptShortHeaderPacket(frames, destinationConnectionID_, packetNumber, std::nullopt, out);
    } else {
        const PacketType type = level == EncryptionLevel::initial     ? PacketType::initial
                                : level == EncryptionLevel::handshake ? PacketType::handshake
                                                                      : PacketType::zeroRTT;
        std::optional<ByteView> token;
        if (level == EncryptionLevel::initial && !retryToken_.empty()) token = ByteView(retryToken_);
        LongHeader header(type, handler_.version(), destinationConnectionID_, sourceConnectionID_, token, std::nullopt,
                          std::nullopt, packetNumber, 4);
        r = packetProcessor_.encryptLongHeaderPacket(frames, header, packetNumber, level == EncryptionLevel::initial, out);
    }
    if (!r) {
        CORVALIS_LOG(logger_, LogLevel::warning,
                     std::string("Packet at ") + levelName(level) + " not built: " + r.error().description());
        return false;
    }
    return true;
}

void ManagedConnection::buildPackets(EncryptionLevel level, Instant now, DatagramBatch& out, bool flushBeforeClose) {
    const std::size_t maxDatagram = static_cast<std::size_t>(packetProcessor_.maxDatagramSize());
    for (int n = 0; n < 1024; ++n) {
        const std::size_t tokenLength = level == EncryptionLevel::initial ? retryToken_.size() : 0;
        const std::size_t overhead = MTUFramePacker::packetOverhead(level, destinationConnectionID_.length(),
                                                                    sourceConnectionID_.length(), tokenLength);
        std::size_t maxPayload = MTUFramePacker::maxPayload(level, maxDatagram, destinationConnectionID_.length(),
                                                            sourceConnectionID_.length(), tokenLength);
        // Until the peer's address is validated, a server sends at most three times what it
        // received; what does not fit stays queued and unrecorded.
        const std::uint64_t room = amplificationLimiter_.availableSendWindow();
        const std::size_t smallest = level == EncryptionLevel::initial ? 1200 : overhead + 32;
        if (room < smallest) return;
        if (room < maxDatagram) maxPayload = std::min<std::size_t>(maxPayload, static_cast<std::size_t>(room) - overhead);
        const bool mayElicit = handler_.probeOwed(level) || handler_.canSendPacket(maxDatagram, now);
        if (flushBeforeClose) {
            // The last flight carries what was written before the close as far as the congestion
            // window allows (the pacer is not waited for: nothing is sent after this flight).
            if (!handler_.hasDataToFlushBeforeClose() ||
                handler_.availableWindow() < static_cast<std::int64_t>(maxDatagram))
                return;
        }
        std::vector<Frame>& frames = flushBeforeClose ? handler_.nextFlushFrames(maxPayload, now)
                                                       : handler_.nextPacketFrames(level, maxPayload, mayElicit, now);
        if (frames.empty() || (flushBeforeClose && !ackEliciting(frames))) return;
        if (level == EncryptionLevel::application && maxDatagram >= 1200 && room >= 1200 &&
            std::any_of(frames.begin(), frames.end(),
                        [](const Frame& f) { return f.is<PathChallengeFrame>() || f.is<PathResponseFrame>(); })) {
            // A datagram that probes a path is at least 1200 bytes (RFC 9000 section 8.2.1).
            std::size_t used = 0;
            for (const Frame& f : frames) used += FrameSize::frame(f);
            const std::size_t target = 1200 - overhead;
            if (used < target) frames.emplace_back(PaddingFrame{target - used});
        }
        const std::uint64_t pn = handler_.getNextPacketNumber(level);
        Bytes& buffer = out.add();
        if (!sealPacket(level, frames, pn, now, buffer)) {
            out.dropLast();
            return;
        }
        amplificationLimiter_.recordBytesSent(buffer.size());
        const bool eliciting = ackEliciting(frames);
        const bool padded = level == EncryptionLevel::initial ||
                            std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.is<PaddingFrame>(); });
        const bool isClose = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.is<ConnectionCloseFrame>(); });
        handler_.recordSentPacket(SentPacket(pn, level, now, eliciting, eliciting || padded, static_cast<std::int64_t>(buffer.size())),
                                  frames);
        if (eliciting) idleTimeout_.recordActivity(now);
        if (level == EncryptionLevel::handshake && handler_.role() == ConnectionRole::client && !sentHandshakePacket_) {
            // A client drops its Initial keys once it sends its first Handshake packet (RFC 9001 section 4.9.1).
            sentHandshakePacket_ = true;
            discardLevel(EncryptionLevel::initial);
        }
        if (isClose) {
            closeSent_ = true;
            return;
        }
        if (!eliciting) return;  // one ACK-only packet per level is enough
    }
}

void ManagedConnection::generateOutboundPackets(Instant now, DatagramBatch& out) {
    if (terminated_ || handshakeState_ == HandshakeState::idle) return;
    if (packetProcessor_.keyUpdateDue(now)) packetProcessor_.initiateKeyUpdate(now);
    if (localCloseError_ || handshakeState_ == HandshakeState::closing) {
        if (closeSent_) return;
        // Stream data and FINs written just before the close go out first, in the same flight.
        if (!localCloseError_ && packetProcessor_.hasApplicationKeys()) buildPackets(EncryptionLevel::application, now, out, true);
        for (EncryptionLevel level : {EncryptionLevel::application, EncryptionLevel::handshake, EncryptionLevel::initial}) {
            const bool keys = level == EncryptionLevel::application ? packetProcessor_.hasApplicationKeys()
                                                                    : packetProcessor_.hasKeys(level);
            if (!keys) continue;
            buildPackets(level, now, out);
            if (closeSent_) break;
        }
        closeSent_ = true;
        terminated_ = true;
        return;
    }
    for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::handshake, EncryptionLevel::zeroRTT,
                                  EncryptionLevel::application}) {
        const bool keys = level == EncryptionLevel::application ? packetProcessor_.hasApplicationKeys()
                          : level == EncryptionLevel::zeroRTT
                              ? handler_.role() == ConnectionRole::client && packetProcessor_.hasKeys(level)
                              : packetProcessor_.hasKeys(level);
        if (keys) buildPackets(level, now, out);
    }
    if (packetProcessor_.hasApplicationKeys()) sendPMTUProbe(now, out);
    handler_.endSendRound(now);
}

void ManagedConnection::sendPMTUProbe(Instant now, DatagramBatch& out) {
    if (handler_.maxDatagramSize() > packetProcessor_.maxDatagramSize()) packetProcessor_.setMaxDatagramSize(handler_.maxDatagramSize());
    auto probe = handler_.nextPMTUProbe(now);
    if (!probe) return;
    // Never larger than the peer said it accepts (RFC 9000 section 18.2).
    const auto* peer = handler_.peerTransportParameters() ? &*handler_.peerTransportParameters() : nullptr;
    const std::size_t size = static_cast<std::size_t>(probe->packetSize);
    if (peer && peer->maxUDPPayloadSize < size) {
        handler_.pmtuDiscovery().disable();
        return;
    }
    const std::size_t overhead = 1 + destinationConnectionID_.length() + 4 + PacketConstants::aeadTagSize;
    const std::array<Frame, 2> frames = {Frame(PingFrame{}), Frame(PaddingFrame{size - overhead - 1})};
    const std::uint64_t pn = handler_.getNextPacketNumber(EncryptionLevel::application);
    Bytes& buffer = out.add();
    if (!packetProcessor_.encryptShortHeaderPacket(frames, destinationConnectionID_, pn, size, buffer) ||
        buffer.size() != size) {
        out.dropLast();
        handler_.pmtuDiscovery().disable();
        return;
    }
    handler_.recordSentPacket(SentPacket(pn, EncryptionLevel::application, now, true, true, static_cast<std::int64_t>(size)),
                              frames);
    handler_.onPMTUProbeSent(pn, probe->challengeData);
    idleTimeout_.recordActivity(now);
}

void ManagedConnection::onTimerExpired(Instant now, DatagramBatch& out) {
    if (terminated_) return;
    if (idleTimeout_.checkTimeout(now)) {
        CORVALIS_LOG(logger_, LogLevel::debug, "Idle time-out for SCID=" + sourceConnectionID_.description());
        terminated_ = true;
        handshakeState_ = HandshakeState::closed;
        shutdown();
        return;
    }
    if (const auto tlsTimeout = tlsProvider_->nextTimeout(); !tlsComplete_ && tlsTimeout && *tlsTimeout <= now) {
        pendingRevocationCheck_.reset();
        runTLS([&] { return tlsProvider_->handleTimeout(now); }, now, std::nullopt);
    }
    checkPathValidations(now);
    handler_.onTimerExpired(now);
    generateOutboundPackets(now, out);
}

std::optional<Instant> ManagedConnection::nextTimerDeadline(Instant now) const {
    if (terminated_) return std::nullopt;
    std::optional<Instant> best = idleTimeout_.nextDeadline();
    if (!tlsComplete_) {
        // The TLS engine's own deadline (a revocation check) matters only while it handshakes.
        if (const auto tlsTimeout = tlsProvider_->nextTimeout(); tlsTimeout && (!best || *tlsTimeout < *best)) best = tlsTimeout;
    }
    if (auto t = nextPathValidationDeadline(); t && (!best || *t < *best)) best = t;
    // A server that may not send yet waits for the client's next datagram.
    const bool blocked = amplificationLimiter_.availableSendWindow() < 1200;
    if (!blocked) {
        if (auto t = handler_.nextTimerDeadline(now); t && (!best || *t < *best)) best = t;
    }
    return best;
}

bool ManagedConnection::initiateKeyUpdate(Instant now) {
    const bool started = packetProcessor_.initiateKeyUpdate(now);
    if (started) signalNeedsSend();
    return started;
}

// The public surface.

asio::awaitable<std::shared_ptr<QUICStreamProtocol>> ManagedConnection::openStream() {
    const std::uint64_t id = handler_.openStream(true);
    co_return std::make_shared<ManagedStream>(id, weak_from_this(), false);
}

asio::awaitable<std::shared_ptr<QUICStreamProtocol>> ManagedConnection::openUniStream() {
    const std::uint64_t id = handler_.openStream(false);
    co_return std::make_shared<ManagedStream>(id, weak_from_this(), true);
}

asio::awaitable<void> ManagedConnection::sendDatagram(Bytes data) {
    if (handshakeState_ != HandshakeState::established) throw QUICDatagramError::connectionNotReady();
    // DATAGRAM frames go only to a peer that announced them, and only as large as it allows.
    const auto max = handler_.maxDatagramPayload();
    if (!max) throw QUICDatagramError::datagramsNotSupported();
    if (data.size() > *max)
        throw QUICDatagramError::datagramTooLarge(static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(*max));
    handler_.sendDatagram(data);
    signalNeedsSend();
    co_return;
}

asio::awaitable<void> ManagedConnection::close(std::optional<std::uint64_t> error) {
    CORVALIS_LOG(logger_, LogLevel::debug,
                 "close(error: " + (error ? "Optional(" + std::to_string(*error) + ")" : std::string("nil")) +
                     ") called for SCID=" + sourceConnectionID_.description());
    if (!terminated_ && handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed) {
        handler_.close(error ? std::optional<ConnectionCloseError>(ConnectionCloseError(*error)) : std::nullopt, false);
        handshakeState_ = HandshakeState::closing;
    }
    shutdown();
    signalNeedsSend();
    co_return;
}

asio::awaitable<void> ManagedConnection::close(std::uint64_t applicationError, std::string reason) {
    CORVALIS_LOG(logger_, LogLevel::info,
                 "close(applicationError: " + std::to_string(applicationError) + ", reason: " + reason +
                     ") called for SCID=" + sourceConnectionID_.description());
    if (!terminated_ && handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed) {
        handler_.close(ConnectionCloseError(applicationError, std::move(reason)), true);
        handshakeState_ = HandshakeState::closing;
    }
    shutdown();
    signalNeedsSend();
    co_return;
}

void ManagedConnection::shutdown() {
    CORVALIS_LOG(logger_, LogLevel::debug, "shutdown() called for SCID=" + sourceConnectionID_.description());
    resumeHandshakeWaiters(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
    resumeMigrationWaiters(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
    if (isShutdown_) return;
    isShutdown_ = true;
    incomingStreams_.finish();
    incomingDatagrams_.finish();
    auto readers = std::move(streamReaders_);
    streamReaders_.clear();
    for (StreamReader& reader : readers) reader.waiter.resume(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
}

// Stream operations.

void ManagedConnection::writeToStream(std::uint64_t streamID, ByteSpan data) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    handler_.writeToStream(streamID, data);
    signalNeedsSend();
}

void ManagedConnection::finishStream(std::uint64_t streamID) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    handler_.finishStream(streamID);
    signalNeedsSend();
}

std::optional<Bytes> ManagedConnection::tryReadFromStream(std::uint64_t streamID) {
    if (isShutdown_) {
        // What arrived before the close is still read, up to the FIN; then the close shows.
        if (auto bytes = handler_.readFromStream(streamID); bytes && !bytes->empty()) return std::move(*bytes);
        if (!peerResetCodes_.count(streamID) &&
            (finishedStreams_.count(streamID) || !handler_.streamManager().hasStream(streamID) ||
             handler_.isStreamReceiveComplete(streamID))) {
            finishedStreams_.insert(streamID);
            return Bytes{};
        }
        throw ManagedConnectionError::connectionClosed();
    }
    if (const auto reset = peerResetCodes_.find(streamID); reset != peerResetCodes_.end())
        throw ManagedStreamError::streamReset(reset->second);
    if (auto bytes = handler_.readFromStream(streamID); bytes && !bytes->empty()) {
        signalNeedsSend();  // reading may have renewed flow-control credit
        return std::move(*bytes);
    }
    if (finishedStreams_.count(streamID) || !handler_.streamManager().hasStream(streamID) ||
        handler_.isStreamReceiveComplete(streamID)) {
        finishedStreams_.insert(streamID);
        return Bytes{};
    }
    return std::nullopt;
}

asio::awaitable<void> ManagedConnection::waitForStream(std::uint64_t streamID) {
    if (findStreamReader(streamID) != streamReaders_.end())
        throw ManagedConnectionError::invalidState("Concurrent read on stream " + std::to_string(streamID));
    return suspendInWaiter([this, streamID](Waiter::Handler handler) {
        streamReaders_.insert(streamReaderSlot(streamID), StreamReader{streamID, Waiter()})->waiter.hold(std::move(handler));
    });
}

asio::awaitable<Bytes> ManagedConnection::readFromStream(std::uint64_t streamID) {
    for (;;) {
        if (auto bytes = tryReadFromStream(streamID)) co_return std::move(*bytes);
        co_await waitForStream(streamID);
    }
}

void ManagedConnection::resetStream(std::uint64_t streamID, std::uint64_t errorCode) {
    handler_.resetStream(streamID, errorCode);
    signalNeedsSend();
}

void ManagedConnection::stopSendingStream(std::uint64_t streamID, std::uint64_t errorCode) {
    handler_.stopSending(streamID, errorCode);
    signalNeedsSend();
}

}  // namespace corvalis::quic
