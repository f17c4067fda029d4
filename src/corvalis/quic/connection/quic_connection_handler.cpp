/*
 * Sets up a connection's engine and keeps its records of packets in step. The constructor builds
 * the managers from the local transport parameters; the peer's parameters later fill in the send
 * limits, for which a client using 0-RTT may first use remembered ones. Each sent packet goes to
 * the packet number spaces, and where it applies also to the congestion controller and the frame
 * ledger. Undoing a 0-RTT attempt or starting over after a Retry therefore has to clear both the
 * number space and the ledger, and queue the lost content again.
 */
#include "corvalis/quic/connection/quic_connection_handler.h"

#include <algorithm>
#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/stream/stream_identifier.h"

// The connection core: set-up, transport parameters and the record of packets sent and received.

namespace corvalis::quic {

namespace {

const Logger& handlerLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.connection.handler"));
    return logger;
}

}  // namespace

// The concrete type of the exception picks the error code. A TransportError comes back unchanged
// with its own frame type, so the argument is ignored for it; the other types take the frame type
// passed in. A TLS error gets its code by way of its alert, and an exception of no listed type
// becomes internalError.
TransportError transportErrorFor(const std::exception& error, std::optional<std::uint64_t> frameType) {
    if (const auto* t = dynamic_cast<const TransportError*>(&error)) return *t;
    if (const auto* q = dynamic_cast<const QUICError*>(&error))
        return {q->transportErrorCode(), frameType, q->what()};
    if (const auto* s = dynamic_cast<const StreamManagerError*>(&error))
        return {s->transportErrorCode(), frameType, s->what()};
    if (const auto* r = dynamic_cast<const RecoveryError*>(&error)) return {r->transportErrorCode(), frameType, r->what()};
    if (const auto* s = dynamic_cast<const StreamError*>(&error))
        return {s->transportErrorCode(), frameType, s->what()};
    if (const auto* c = dynamic_cast<const ConnectionIDError*>(&error))
        return {c->transportErrorCode(), frameType, c->what()};
    if (const auto* t = dynamic_cast<const tls::TLSError*>(&error))
        return {t->toAlert().quicErrorCode(), frameType, t->what()};
    return {TransportErrorCode::internalError, frameType, error.what()};
}

// Members are initialized in the order the header declares them, and this list relies on it:
// maxDatagramSize_ is raised to at least 1200 before the congestion controller and path MTU
// discovery read it, and the stream manager reads transportParameters before it is moved into
// localTransportParams_. The search maximum is never below its base, which PMTUConfiguration would
// answer by stopping the process: a size of 1200 searches up to 1452, while 1500 gives 1500 for
// both.
QUICConnectionHandler::QUICConnectionHandler(ConnectionRole role, QUICVersion version, ConnectionID sourceConnectionID,
                                             ConnectionID destinationConnectionID,
                                             TransportParameters transportParameters,
                                             const CongestionControllerFactory& congestionControllerFactory,
                                             int maxDatagramSize)
    : maxDatagramSize_(maxDatagramSize < 1200 ? 1200 : maxDatagramSize),
      connectionState_(role, version, sourceConnectionID, destinationConnectionID),
      pnSpaceManager_(std::chrono::milliseconds(static_cast<std::int64_t>(transportParameters.maxAckDelay))),
      congestionController_(congestionControllerFactory.makeCongestionController(maxDatagramSize_)),
      cryptoStreamManager_(),
      streamManager_(role == ConnectionRole::client, transportParameters.initialMaxData,
                     transportParameters.initialMaxStreamDataBidiLocal, transportParameters.initialMaxStreamDataBidiRemote,
                     transportParameters.initialMaxStreamDataUni, transportParameters.initialMaxStreamsBidi,
                     transportParameters.initialMaxStreamsUni, 0, 0, 0, 0, 0, 0, 16777216),
      localTransportParams_(std::move(transportParameters)),
      pathValidationManager_(std::chrono::seconds(3)),
      connectionIDManager_(localTransportParams_.activeConnectionIDLimit),
      statelessResetManager_(std::nullopt),
      pmtuDiscovery_(PMTUConfiguration(maxDatagramSize_, std::max(1452, maxDatagramSize_), 20, 3,
                                       std::chrono::seconds(3), std::chrono::seconds(600), std::chrono::seconds(600))),
      logger_(handlerLogger()) {}

void QUICConnectionHandler::markHandshakeComplete() {
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Marking handshake complete");
    handshakeComplete_ = true;
    // Only a connection still handshaking moves on; one that has reached another status, such as
    // closing, is not turned back to established.
    if (connectionState_.status == ConnectionStatus::handshaking) connectionState_.status = ConnectionStatus::established;
}

void QUICConnectionHandler::markHandshakeConfirmed() {
    handshakeConfirmed_ = true;
    pnSpaceManager_.setHandshakeConfirmed(true);
}

void QUICConnectionHandler::setPeerTransportParameters(const TransportParameters& parameters) {
    peerTransportParams_ = parameters;
    pnSpaceManager_.setPeerMaxAckDelay(std::chrono::milliseconds(static_cast<std::int64_t>(parameters.maxAckDelay)));
    pnSpaceManager_.setPeerAckDelayExponent(parameters.ackDelayExponent);
    // The initial limits are applied as if the peer had sent MAX_DATA and MAX_STREAMS frames, so
    // they take the same path as later increases.
    streamManager_.handleMaxData(MaxDataFrame{parameters.initialMaxData});
    streamManager_.handleMaxStreams(MaxStreamsFrame{parameters.initialMaxStreamsBidi, true});
    streamManager_.handleMaxStreams(MaxStreamsFrame{parameters.initialMaxStreamsUni, false});
    streamManager_.updatePeerStreamDataLimits(parameters.initialMaxStreamDataBidiLocal,
                                              parameters.initialMaxStreamDataBidiRemote,
                                              parameters.initialMaxStreamDataUni);
    // The token belongs to the handshake's connection ID (sequence 0), so it is not registered
    // once that ID is retired. A token that is not 16 bytes long is ignored.
    if (parameters.statelessResetToken && parameters.statelessResetToken->size() == 16 && !peerHandshakeIDRetired_) {
        handshakePeerResetToken_ = StatelessResetToken::make(*parameters.statelessResetToken);
        statelessResetManager_.registerReceivedToken(*handshakePeerResetToken_);
    }
}

void QUICConnectionHandler::useRememberedTransportParameters(const TransportParameters& parameters) {
    // Only the limits a client may carry over into 0-RTT (RFC 9000 section 7.4.1); the rest comes
    // with the server's own parameters at the end of the handshake.
    streamManager_.handleMaxData(MaxDataFrame{parameters.initialMaxData});
    // peerTransportParams_ stays unset here, so remembered values are not mistaken for the ones
    // the server announces on this connection.
    streamManager_.handleMaxStreams(MaxStreamsFrame{parameters.initialMaxStreamsBidi, true});
    streamManager_.handleMaxStreams(MaxStreamsFrame{parameters.initialMaxStreamsUni, false});
    streamManager_.updatePeerStreamDataLimits(parameters.initialMaxStreamDataBidiLocal,
                                              parameters.initialMaxStreamDataBidiRemote,
                                              parameters.initialMaxStreamDataUni);
}

void QUICConnectionHandler::onZeroRTTRejected() {
    // The server never read them: the 0-RTT packets leave the books without a congestion signal,
    // and everything they carried is queued again for 1-RTT packets (RFC 9001 section 4.6.2,
    // RFC 9002 section 6.4).
    for (const SentPacket& p : pnSpaceManager_.discardLevel(EncryptionLevel::zeroRTT)) {
        // The ledger has an entry only for ack-eliciting packets, so a packet without one has
        // nothing to send again. The records must be taken before the level is dropped from the
        // ledger below.
        if (auto records = ledger_.take(EncryptionLevel::zeroRTT, p.id)) {
            for (const SentFrameRecord& r : *records) requeueLost(r);
        }
    }
    ledger_.discardLevel(EncryptionLevel::zeroRTT);
    if (!discarded_[idx(EncryptionLevel::zeroRTT)]) discardLevel(EncryptionLevel::zeroRTT);
    // The remembered limits no longer hold: only what the server announced now does.
    if (peerTransportParams_) {
        // This needs setPeerTransportParameters() to have run: without stored parameters the
        // remembered limits stay in force.
        const TransportParameters& p = *peerTransportParams_;
        streamManager_.resetPeerLimits(p.initialMaxData, p.initialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiRemote,
                                       p.initialMaxStreamDataUni, p.initialMaxStreamsBidi, p.initialMaxStreamsUni);
    }
}

void QUICConnectionHandler::updateDestinationConnectionID(const ConnectionID& id) {
    if (connectionState_.destinationConnectionIDs.empty())
        connectionState_.destinationConnectionIDs.push_back(id);
    else
        connectionState_.destinationConnectionIDs.front() = id;
}

Bytes QUICConnectionHandler::getCryptoDataForRetry(EncryptionLevel level) const {
    return cryptoStreamManager_.getDataForRetry(level);
}

void QUICConnectionHandler::requeueInitialAfterRetry() {
    // The removed packets are not walked for their frames, as a refused 0-RTT attempt does,
    // because the CRYPTO stream requeues its bytes as a whole.
    pnSpaceManager_.discardLevel(EncryptionLevel::initial);
    ledger_.discardLevel(EncryptionLevel::initial);
    // Nothing sent before the Retry was acknowledged: all of it goes out again, from offset 0.
    cryptoStreamManager_.requeueUnacknowledged(EncryptionLevel::initial);
}

bool QUICConnectionHandler::recordReceivedPacket(std::uint64_t packetNumber, EncryptionLevel level, bool isAckEliciting,
                                                 Instant receiveTime) {
    // 0-RTT and 1-RTT packets share one number space: if number 5 arrived as 0-RTT, a 1-RTT packet
    // numbered 5 is a duplicate and leaves the largest received number alone.
    const EncryptionLevel space = packetNumberSpace(level);
    if (!pnSpaceManager_.onPacketReceived(packetNumber, space, isAckEliciting, receiveTime)) return false;
    connectionState_.updateLargestReceived(packetNumber, space);
    return true;
}

void QUICConnectionHandler::recordSentPacket(const SentPacket& packet, std::span<const Frame> frames) {
    SentPacket recorded = packet;
    // 0-RTT packets keep their level inside the application space: a refused 0-RTT attempt takes
    // exactly them out again.
    if (packet.encryptionLevel != EncryptionLevel::zeroRTT) recorded.encryptionLevel = packetNumberSpace(packet.encryptionLevel);
    for (const Frame& f : frames) {
        // Once this packet is acknowledged, the ranges its ACK covered need not be repeated.
        if (const auto* ack = f.getIf<AckFrame>()) recorded.carriedAckLargest = ack->largestAcknowledged;
    }
    pnSpaceManager_.onPacketSent(recorded);
    if (recorded.inFlight) {
        // These bytes count towards pmtuSearchEarlyBytes: ten packets of 1200 bytes reach its
        // 12,000. 0-RTT packets kept their own level above and add nothing.
        if (recorded.encryptionLevel == EncryptionLevel::application) applicationBytesSent_ += static_cast<std::uint64_t>(recorded.sentBytes);
        congestionController_->onPacketSent(recorded.sentBytes, recorded.timeSent);
        // Any packet in flight, at whatever level, uses up the one packet allowed beyond the
        // window after a loss.
        recoveryPacketAllowed_ = false;
    }
    if (recorded.ackEliciting) {
        lastAckElicitingSent_ = recorded.timeSent;
        // The ledger is keyed by the level the packet was sent at, so onZeroRTTRejected() can find
        // 0-RTT records by level and packet number.
        ledger_.onPacketSent(packet.encryptionLevel, packet.id, frames);
        // Probes are owed per number space, so a 0-RTT packet also pays off one owed to the
        // application space. With two owed, two ack-eliciting packets clear the debt and a third
        // leaves it at zero.
        int& owed = probesOwed_[idx(packetNumberSpace(recorded.encryptionLevel))];
        if (owed > 0) --owed;
    }
}

}  // namespace corvalis::quic
