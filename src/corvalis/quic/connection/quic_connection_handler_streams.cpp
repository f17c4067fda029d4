#include "corvalis/quic/connection/quic_connection_handler.h"

#include <algorithm>
#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/stream/stream_identifier.h"

// The connection core's stream, datagram, path and connection ID operations.

namespace corvalis::quic {

// Streams and datagrams.

std::uint64_t QUICConnectionHandler::openStream(bool bidirectional) {
    return streamManager_.openStream(bidirectional, StreamPriority::defaultPriority);
}

void QUICConnectionHandler::writeToStream(std::uint64_t streamID, ByteSpan data, std::shared_ptr<const void> keepAlive) {
    streamManager_.write(streamID, data, std::move(keepAlive));
}

void QUICConnectionHandler::finishStream(std::uint64_t streamID) { streamManager_.finish(streamID); }

std::optional<Bytes> QUICConnectionHandler::readFromStream(std::uint64_t streamID) { return streamManager_.read(streamID); }

void QUICConnectionHandler::resetStream(std::uint64_t streamID, std::uint64_t errorCode) {
    if (!streamManager_.hasStream(streamID)) return;
    const StreamIdentifier id(streamID);
    const bool canSend = id.isBidirectional() || id.isLocal(connectionState_.role == ConnectionRole::client);
    const bool canReceive = id.isBidirectional() || !id.isLocal(connectionState_.role == ConnectionRole::client);
    if (canSend) streamManager_.resetStream(streamID, errorCode);
    if (canReceive) streamManager_.stopSending(streamID, errorCode);
}

void QUICConnectionHandler::stopSending(std::uint64_t streamID, std::uint64_t errorCode) {
    if (!streamManager_.hasStream(streamID)) return;
    const StreamIdentifier id(streamID);
    if (id.isUnidirectional() && id.isLocal(connectionState_.role == ConnectionRole::client)) return;
    streamManager_.stopSending(streamID, errorCode);
}

bool QUICConnectionHandler::isRemoteStream(std::uint64_t streamID) const {
    const std::uint64_t localBit = connectionState_.role == ConnectionRole::client ? 0 : 1;
    return (streamID & 1) != localBit;
}

std::optional<std::size_t> QUICConnectionHandler::maxDatagramPayload() const {
    if (!peerTransportParams_ || !peerTransportParams_->maxDatagramFrameSize || *peerTransportParams_->maxDatagramFrameSize == 0)
        return std::nullopt;
    const std::uint64_t frameLimit = *peerTransportParams_->maxDatagramFrameSize;
    // The frame must also fit one 1-RTT packet.
    const std::size_t packetRoom = static_cast<std::size_t>(maxDatagramSize_) - 1 - destinationConnectionID().length() - 4 -
                                   PacketConstants::aeadTagSize;
    const std::size_t frameRoom = static_cast<std::size_t>(std::min<std::uint64_t>(frameLimit, packetRoom));
    // Type byte and a length field of up to 2 bytes.
    return frameRoom > 3 ? frameRoom - 3 : 0;
}

void QUICConnectionHandler::sendDatagram(ByteSpan data) {
    if (connectionState_.status != ConnectionStatus::established)
        throw QUICConnectionHandlerError::cryptoError("Connection not established for datagram send");
    if (datagramQueue_.size() >= maxQueuedDatagrams) datagramQueue_.pop_front();
    datagramQueue_.emplace_back(data.begin(), data.end());
}

void QUICConnectionHandler::resetRecoveryForNewPath(const CongestionControllerFactory& factory) {
    congestionController_ = factory.makeCongestionController(maxDatagramSize_);
    pnSpaceManager_.resetRTT();
}

void QUICConnectionHandler::resetPathMTUForPathChange() {
    pmtuDiscovery_.resetForPathChange();
    pmtuProbePacket_.reset();
    maxDatagramSize_ = pmtuDiscovery_.configuration().basePLPMTU;
    congestionController_->setMaxDatagramSize(maxDatagramSize_);
}

NewConnectionIDFrame QUICConnectionHandler::issueNewConnectionID(int length, Instant now) {
    NewConnectionIDFrame frame = connectionIDManager_.issueNewConnectionID(length, now, statelessResetManager_.staticKey());
    statelessResetManager_.registerSentToken(StatelessResetToken{frame.statelessResetToken});
    return frame;
}

void QUICConnectionHandler::onNewConnectionIDFrame(const NewConnectionIDFrame& frame, std::uint64_t frameType, Instant now,
                                                   FrameProcessingResult& result) {
    if (frame.retirePriorTo > frame.sequenceNumber) {
        throw TransportError(TransportErrorCode::frameEncodingError, frameType, "Retire Prior To above the sequence number");
    }
    // A peer that sends to a zero-length connection ID cannot be given others (RFC 9000 section 19.15).
    if (destinationConnectionID().isEmpty()) {
        throw TransportError(TransportErrorCode::protocolViolation, frameType,
                             "NEW_CONNECTION_ID while the peer uses a zero-length connection ID");
    }
    // Sequence number 0 is the handshake's ID: a frame may only repeat it.
    if (frame.sequenceNumber == 0 && !peerHandshakeIDRetired_ &&
        (activePeerSequence_ != 0 || frame.connectionID != destinationConnectionID())) {
        throw TransportError(TransportErrorCode::protocolViolation, frameType,
                             "NEW_CONNECTION_ID with sequence number 0 for another connection ID");
    }
    if (frame.sequenceNumber == 0 && !peerHandshakeIDRetired_) return;
    if (frame.sequenceNumber == 0 || connectionIDManager_.retiredSequences().count(frame.sequenceNumber) != 0) {
        return;  // retired before (and the RETIRE_CONNECTION_ID sent): a late or repeated frame
    }
    if (frame.sequenceNumber < largestPeerRetirePriorTo_ || connectionIDManager_.isRetiredPeerSequence(frame.sequenceNumber)) {
        // Below an earlier Retire Prior To, or below the point up to which every number counts as
        // retired: never used, and retired at once (RFC 9000 section 19.15). Once more, at worst.
        connectionIDManager_.markPeerSequenceRetired(frame.sequenceNumber);
        queueRetirement(frame.sequenceNumber);
        checkOutstandingRetirements(frameType);
        return;
    }
    if (frame.retirePriorTo > 0 && !peerHandshakeIDRetired_) retirePeerHandshakeID();
    for (const auto& removed : connectionIDManager_.handleNewConnectionID(frame, now)) {
        statelessResetManager_.removeReceivedToken(StatelessResetToken{removed.statelessResetToken});
        queueRetirement(removed.sequenceNumber);
    }
    checkOutstandingRetirements(frameType);
    if (frame.retirePriorTo > largestPeerRetirePriorTo_) largestPeerRetirePriorTo_ = frame.retirePriorTo;
    // The handshake's ID counts towards the limit while it is active (RFC 9000 section 5.1.1).
    const std::uint64_t active = connectionIDManager_.availablePeerCIDs().size() + (peerHandshakeIDRetired_ ? 0 : 1);
    if (active > connectionIDManager_.activeConnectionIDLimit()) {
        throw TransportError(TransportErrorCode::connectionIDLimitError, frameType,
                             "Connection ID error: exceededConnectionIDLimit(limit: " +
                                 std::to_string(connectionIDManager_.activeConnectionIDLimit()) +
                                 ", current: " + std::to_string(active) + ")");
    }
    // The ID in use was retired: packets move to the lowest one still valid. A spare ID's reset
    // token is only checked once packets go to that ID (RFC 9000 section 10.3.1).
    if (activePeerSequence_ < largestPeerRetirePriorTo_) {
        const auto peers = connectionIDManager_.availablePeerCIDs();
        if (!peers.empty()) {
            activePeerSequence_ = peers.front().sequenceNumber;
            connectionIDManager_.switchToConnectionID(activePeerSequence_);
            updateDestinationConnectionID(peers.front().connectionID);
            statelessResetManager_.registerReceivedToken(StatelessResetToken{peers.front().statelessResetToken});
        }
    }
    result.newConnectionIDs.push_back(frame);
}

void QUICConnectionHandler::retirePeerHandshakeID() {
    peerHandshakeIDRetired_ = true;
    if (handshakePeerResetToken_) statelessResetManager_.removeReceivedToken(*handshakePeerResetToken_);
    handshakePeerResetToken_.reset();
    queueRetirement(0);
}

void QUICConnectionHandler::queueRetirement(std::uint64_t sequenceNumber) {
    controlQueue_[idx(EncryptionLevel::application)].emplace_back(RetireConnectionIDFrame{sequenceNumber});
    ++outstandingRetirements_;
}

void QUICConnectionHandler::checkOutstandingRetirements(std::uint64_t frameType) const {
    if (outstandingRetirements_ <= maxOutstandingRetirements()) return;
    throw TransportError(TransportErrorCode::connectionIDLimitError, frameType,
                         "More than " + std::to_string(maxOutstandingRetirements()) +
                             " connection IDs wait for their retirement to be acknowledged");
}

std::optional<ConnectionIDManager::PeerConnectionID> QUICConnectionHandler::nextPeerConnectionID() const {
    for (const auto& peer : connectionIDManager_.availablePeerCIDs())
        if (peer.sequenceNumber != activePeerSequence_) return peer;
    return std::nullopt;
}

bool QUICConnectionHandler::useNextPeerConnectionID() {
    const auto next = nextPeerConnectionID();
    return next && usePeerConnectionID(next->sequenceNumber);
}

bool QUICConnectionHandler::usePeerConnectionID(std::uint64_t sequenceNumber) {
    if (sequenceNumber == activePeerSequence_) return false;
    std::optional<ConnectionIDManager::PeerConnectionID> next;
    for (const auto& peer : connectionIDManager_.availablePeerCIDs())
        if (peer.sequenceNumber == sequenceNumber) next = peer;
    if (!next) return false;
    const std::uint64_t previous = activePeerSequence_;
    activePeerSequence_ = next->sequenceNumber;
    connectionIDManager_.switchToConnectionID(next->sequenceNumber);
    updateDestinationConnectionID(next->connectionID);
    statelessResetManager_.registerReceivedToken(StatelessResetToken{next->statelessResetToken});
    if (previous == 0 && !peerHandshakeIDRetired_) {
        retirePeerHandshakeID();
    } else if (retirePeerConnectionID(previous)) {
        queueRetirement(previous);
    }
    return true;
}

std::size_t QUICConnectionHandler::sparePeerConnectionIDCount() const {
    std::size_t spare = 0;
    for (const auto& peer : connectionIDManager_.availablePeerCIDs())
        if (peer.sequenceNumber != activePeerSequence_) ++spare;
    return spare;
}

std::optional<Frame> QUICConnectionHandler::retirePeerConnectionID(std::uint64_t sequenceNumber) {
    std::optional<ConnectionIDManager::PeerConnectionID> removed;
    auto frame = connectionIDManager_.retirePeerConnectionID(sequenceNumber, &removed);
    if (removed) statelessResetManager_.removeReceivedToken(StatelessResetToken{removed->statelessResetToken});
    return frame;
}

}  // namespace corvalis::quic
