/*
 * Turns received bytes into changes of connection state. A datagram is counted, checked for Retry,
 * copied and split; a packet that opens goes to processPacket, and what its frames ask for is
 * carried out by processFrameResult, which feeds TLS, streams, paths and connection IDs. The
 * packet loops catch a TransportError thrown on the way and make it a local close. The receive
 * buffer, packet list, parsed packet and frame result are members reused from packet to packet, so
 * one packet must be finished before the next begins. Once terminated_ or localCloseError_ is set,
 * the packets left in a datagram are skipped.
 */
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

// The managed connection's receive path: datagrams, packets, frame results, connection IDs, Retry and 0-RTT buffering.

namespace corvalis::quic {

// Receive path.

namespace {

/// The transport error for a packet that authenticated but could not be read.
TransportError errorForUnreadablePacket(const WireError& error) {
    // Malformed frames, integers, conversions and connection IDs count as encoding errors;
    // whatever else fails after authentication becomes a protocol violation. The frame type stays
    // empty in both cases.
    if (error.getIf<FrameCodecError>() || error.getIf<Varint::DecodeError>() || error.getIf<ConversionError>() ||
        error.getIf<ConnectionID::DecodeError>()) {
        return {TransportErrorCode::frameEncodingError, std::nullopt, error.description()};
    }
    return {TransportErrorCode::protocolViolation, std::nullopt, error.description()};
}

/// Frames that only probe a path (RFC 9000 section 9.1).
bool isProbingFrame(const Frame& frame) {
    return frame.is<PathChallengeFrame>() || frame.is<PathResponseFrame>() || frame.is<NewConnectionIDFrame>() ||
           frame.is<PaddingFrame>();
}

}  // namespace

// Splits by source address, so that the overload without an address can assume the datagram came
// over the current path.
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

void ManagedConnection::processDatagram(ByteSpan datagram, ECNCodepoint ecn, Instant now, DatagramBatch& out) {
    // A false result means there is nothing to generate here: the connection has ended, or a Retry
    // was handled and has already written any answer to `out` itself.
    if (receiveDatagram(datagram, ecn, now, out)) generateOutboundPackets(now, out);
}

// Returns true when the caller should go on to generate output, which includes datagrams in which
// no packet opened.
bool ManagedConnection::receiveDatagram(ByteSpan datagram, ECNCodepoint ecn, Instant now, DatagramBatch& out) {
    // Both flags describe this datagram alone, so they are cleared before the early returns;
    // otherwise a dropped datagram would show the outcome of the one before it.
    lastDatagramAuthenticated_ = false;
    lastDatagramMayMigrate_ = false;
    if (terminated_) return false;
    // Counted before anything is opened, because the sending allowance towards an unvalidated
    // address depends on bytes received, not on whether they decrypt.
    amplificationLimiter_.recordBytesReceived(datagram.size());
    // A Retry has no packet number and no encrypted payload, so it cannot take the decryption path
    // below.
    if (RetryIntegrityTag::isRetryPacket(datagram)) {
        processRetryPacket(datagram, now, out);
        return false;
    }
    // Decryption gets a mutable view, so it works on a copy; processStatelessReset below still
    // needs the datagram as it arrived.
    receiveBuffer_.assign(datagram.begin(), datagram.end());
    // A packet that cannot be split off ends the datagram; the packets before it stand (RFC 9000
    // section 12.2).
    if (auto r = CoalescedPacketParser::parseLeading(receiveBuffer_, packetInfos_); !r) {
        CORVALIS_LOG_FROM(logger_, LogLevel::warning, logSource, "Failed to parse coalesced datagram: " + r.error().description());
        // With no packet split off at all, the bytes may still be a stateless reset, which is made
        // to look like an ordinary packet with random content.
        if (packetInfos_.empty()) {
            processStatelessReset(datagram);
            return false;
        }
    }
    bool processed = false;
    // Offsets index receiveBuffer_: if a 300-byte Initial is followed by a 500-byte Handshake
    // packet, the views start at 0 and 300. Going in order matters, since the first packet may
    // bring the keys that open the second.
    for (const auto& info : packetInfos_) {
        // An earlier packet of the same datagram may have ended or closed the connection, so this
        // is tested again before each one.
        if (terminated_ || localCloseError_) break;
        MutableByteSpan packet(receiveBuffer_.data() + info.offset, info.data.size());
        // True means the packet was taken, whether kept or dropped for lack of room. It does not
        // count as processed.
        if (bufferEarlyZeroRTTPacket(packet)) continue;
        auto r = packetProcessor_.decryptPacket(packet, now, parsed_);
        if (!r) {
            // An authenticated packet really came from the peer, so unreadable content is the
            // peer's error and closes the connection. Without authentication anyone could have
            // sent it, so it is skipped and the next packet is tried.
            if (packetProcessor_.lastPacketAuthenticated()) {
                closeLocally(errorForUnreadablePacket(r.error()));
                break;
            }
            if (logger_.isEnabled(LogLevel::trace)) {
                const auto* codec = r.error().getIf<PacketCodecError>();
                const std::string reason = codec && codec->kind == PacketCodecError::Kind::noOpener
                                               ? "no keys for this encryption level yet"
                                           : codec && codec->kind == PacketCodecError::Kind::decryptionFailed
                                               ? "decryption failed"
                                               : r.error().description();
                logger_.log(LogLevel::trace, "Skipping coalesced packet at offset " + std::to_string(info.offset) + ": " + reason,
                            logSource, __func__, __LINE__);
            }
            continue;
        }
        // Set before the frames are handled: a packet whose frames cause a close was still
        // authentic, so the datagram counts as activity and is not tested as a stateless reset.
        processed = true;
        try {
            processPacket(parsed_, ecn, now);
        } catch (const TransportError& e) {
            closeLocally(e);
        }
    }
    // A ClientHello in this very datagram may have installed the 0-RTT keys, so packets that came
    // ahead of it can be opened now.
    if (!bufferedZeroRTT_.empty() && packetProcessor_.hasKeys(EncryptionLevel::zeroRTT)) replayBufferedZeroRTTPackets(ecn, now);
    if (processed) {
        lastDatagramAuthenticated_ = true;
        // From here on processRetryPacket ignores any Retry, and processPacket no longer adopts a
        // new server connection ID.
        hasReceivedValidPacket_ = true;
        idleTimeout_.recordActivity(now);
    } else if (processStatelessReset(datagram)) {
        return false;
    }
    return true;
}

// Handles a buffer holding a single packet and generates output in the same call. Unlike
// receiveDatagram it does not split, buffer early 0-RTT or look for a stateless reset, and a
// packet that fails authentication is reported by throwing std::runtime_error.
void ManagedConnection::processIncomingPacket(ByteSpan packet, ECNCodepoint ecn, Instant now, DatagramBatch& out) {
    if (terminated_) return;
    amplificationLimiter_.recordBytesReceived(packet.size());
    if (RetryIntegrityTag::isRetryPacket(packet)) {
        processRetryPacket(packet, now, out);
        return;
    }
    receiveBuffer_.assign(packet.begin(), packet.end());
    if (auto r = packetProcessor_.decryptPacket(MutableByteSpan(receiveBuffer_), now, parsed_); !r) {
        if (!packetProcessor_.lastPacketAuthenticated()) throw std::runtime_error(r.error().description());
        closeLocally(errorForUnreadablePacket(r.error()));
    } else {
        try {
            processPacket(parsed_, ecn, now);
        } catch (const TransportError& e) {
            closeLocally(e);
        }
        idleTimeout_.recordActivity(now);
    }
    generateOutboundPackets(now, out);
}

// Returns true only if this call ended the connection. The ended state is set before shutdown()
// runs, so whatever shutdown() reaches already finds the connection closed.
bool ManagedConnection::processStatelessReset(ByteSpan datagram) {
    if (terminated_ || !handler_.isStatelessReset(datagram)) return false;
    // The peer lost its state: the connection is gone at once, nothing more is sent (RFC 9000 section 10.3).
    CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource, "Stateless reset received for SCID=" + sourceConnectionID_.description());
    terminated_ = true;
    handshakeState_ = HandshakeState::closed;
    shutdown();
    return true;
}

// Applies one decrypted packet. The order matters: connection ID check, duplicate filter,
// migration and ECN notes, frames, key disposal, then the collected results. A TransportError
// leaves through the caller, which closes the connection with it.
void ManagedConnection::processPacket(const ParsedPacket& packet, ECNCodepoint ecn, Instant now) {
    const EncryptionLevel level = packet.encryptionLevel;
    const bool isClient = handler_.role() == ConnectionRole::client;
    if (level == EncryptionLevel::initial && isClient) {
        if (const LongHeader* header = packet.header.longHeader()) {
            // The client first addresses the server by an ID of its own making; the first Initial
            // it accepts carries the ID the server chose. The handler holds its own copy, so both
            // are updated together.
            if (!hasReceivedValidPacket_ && !handler_.isHandshakeComplete()) {
                if (header->sourceConnectionID != destinationConnectionID_) {
                    if (logger_.isEnabled(LogLevel::debug)) {
                        logger_.log(LogLevel::debug, "Client updating DCID from " + destinationConnectionID_.description() +
                                                         " to server's SCID " + header->sourceConnectionID.description(), logSource, __func__, __LINE__);
                    }
                    destinationConnectionID_ = header->sourceConnectionID;
                    handler_.updateDestinationConnectionID(destinationConnectionID_);
                }
            } else if (header->sourceConnectionID != destinationConnectionID_) {
                return;  // a later Initial with another source ID is not this server's (RFC 9000 section 7.2)
            }
        }
    }
    // Handshake keys can be derived only by a peer that received our Initial, so a packet at this
    // level proves its address and lifts the amplification limit.
    if (level == EncryptionLevel::handshake) amplificationLimiter_.validateAddress();
    const bool eliciting = anyAckEliciting(packet.frames);
    // Has to come before the frames are processed, or a repeated packet would have its effects
    // twice.
    if (!handler_.recordReceivedPacket(packet.packetNumber, level, eliciting, now)) return;  // a duplicate
    if (level == EncryptionLevel::application) {
        // Only the highest-numbered packet with a non-probing frame may move the peer (RFC 9000 section 9.3).
        const bool highest = !largestApplicationPacket_ || packet.packetNumber > *largestApplicationPacket_;
        // Suppose the largest so far is 10. Packet 12 with a STREAM frame raises it to 12 and
        // allows migration; packet 11 arriving later changes nothing. Packet 13 with only
        // PATH_CHALLENGE and PADDING raises it to 13 but does not set the flag.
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
            // An unknown sequence number passes this check; only a match with the ID in this
            // packet's own header is an error here.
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
    // Packet numbers run separately per space, so only acknowledgements at the application level
    // say anything about 1-RTT packets.
    if (level == EncryptionLevel::application) {
        for (const Frame& f : packet.frames)
            if (const auto* ack = f.getIf<AckFrame>()) packetProcessor_.onApplicationPacketAcknowledged(ack->largestAcknowledged);
    }
    // A server drops its Initial keys once the client's Handshake packet has arrived (RFC 9001 section 4.9.1).
    if (level == EncryptionLevel::handshake && !isClient) discardLevel(EncryptionLevel::initial);
    // ... and its 0-RTT keys with the first 1-RTT packet: the client sends no 0-RTT after it (section 4.9.3).
    if (level == EncryptionLevel::application && !isClient && packetProcessor_.hasKeys(EncryptionLevel::zeroRTT)) {
        discardLevel(EncryptionLevel::zeroRTT);
        // Without the keys the packets still waiting could not be opened any more.
        bufferedZeroRTT_.clear();
    }
    processFrameResult(result, now);
}

void ManagedConnection::processFrameResult(FrameProcessingResult& result, Instant now) {
    // Handshake bytes go first. If TLS fails and a local close is set, the rest of the result is
    // dropped, so no stream or datagram from this packet reaches the application.
    for (auto& [level, bytes] : result.cryptoData) {
        runTLS([&] { return tlsProvider_->processHandshakeData(bytes, level, now); }, now, rawValue(FrameType::crypto));
        if (localCloseError_) return;
    }
    if (!result.newStreams.empty() && logger_.isEnabled(LogLevel::debug)) {
        std::string ids;
        for (std::uint64_t id : result.newStreams) {
            if (!ids.empty()) ids += ", ";  // (appended apart: see StreamManager::updatePeerStreamDataLimits)
            ids += std::to_string(id);
        }
        logger_.log(LogLevel::debug,
                    "processFrameResult: " + std::to_string(result.newStreams.size()) + " new streams: [" + ids +
                        "] for SCID=" + sourceConnectionID_.description(),
                    logSource, __func__, __LINE__);
    }
    for (std::uint64_t id : result.newStreams) {
        // Bit 0x02 of a stream ID marks a unidirectional stream: 3 (binary 11) has it set, 4
        // (binary 100) does not and is bidirectional.
        const bool uni = (id & 0x02) != 0;
        if (isShutdown_) {
            CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                              "NOT yielding stream " + std::to_string(id) + " - shutdown for SCID=" + sourceConnectionID_.description());
            continue;
        }
        if (logger_.isEnabled(LogLevel::trace)) {
            logger_.log(LogLevel::trace,
                        incomingStreams_.hasWaiter()
                            ? "Yielding stream " + std::to_string(id) + " directly to continuation for SCID=" +
                                  sourceConnectionID_.description()
                            : "Buffering stream " + std::to_string(id) + " (no continuation yet, pendingCount=" +
                                  std::to_string(incomingStreams_.size()) + ") for SCID=" + sourceConnectionID_.description(),
                        logSource, __func__, __LINE__);
        }
        // The stream receives a weak pointer to the connection, not an owning one. It is queued
        // before the data of the same packet is delivered further down.
        incomingStreams_.push(std::make_shared<ManagedStream>(id, weak_from_this(), uni));
    }
    // The code is stored before deliverToReader runs, because that method looks it up to fail the
    // waiting reader. A repeated reset overwrites the stored code.
    for (const auto& [id, code] : result.resetStreams) {
        // Nobody can read a stream without a handle: nothing is kept for it.
        if (streamHandles_.count(id) != 0) peerResetCodes_[id] = code;
        deliverToReader(id);
    }
    if (!result.stoppedStreams.empty()) {
        // Here try_emplace keeps the first code if the peer stops the same stream again.
        for (const auto& [id, code] : result.stoppedStreams)
            if (streamHandles_.count(id) != 0) peerStopCodes_.try_emplace(id, code);
        resumeWriters();  // a write waiting for room learns of the stop
    }
    // A stream may appear in both lists. The first call then takes its waiter away and the second
    // finds none and returns.
    for (const auto& entry : result.streamData) deliverToReader(entry.first);
    for (std::uint64_t id : result.finishedStreams) deliverToReader(id);
    for (const Bytes& data : result.pathChallengeData) {
        // The queue is bounded so that a run of challenges cannot grow it without limit; when
        // full, the oldest response gives way to the newest.
        if (pendingPathResponses_.size() >= maxPendingPathData) pendingPathResponses_.pop_front();
        pendingPathResponses_.push_back(data);
    }
    for (const NewConnectionIDFrame& frame : result.newConnectionIDs) {
        CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource,
                          "Registering NEW_CONNECTION_ID: " + frame.connectionID.description());
        if (newConnectionIDCallback_) newConnectionIDCallback_(frame.connectionID);
    }
    for (Bytes& payload : result.datagramsReceived) incomingDatagrams_.push(std::move(payload));
    // The top-up checks for a confirmed handshake itself, so if completion alone is not enough it
    // simply issues nothing yet.
    if (result.handshakeComplete) {
        completeHandshake();
        topUpIssuedConnectionIDs(now);
    }
    if (!result.retiredConnectionIDs.empty()) onConnectionIDsRetired(result.retiredConnectionIDs, now);
    // The peer's close frame is kept and the ended state set before shutdown(). Later datagrams
    // are then turned away at the top of receiveDatagram.
    if (result.connectionClosed) {
        peerCloseFrame_ = result.closeFrame;
        handshakeState_ = HandshakeState::closed;
        terminated_ = true;
        CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
                     "shutdown() triggered by CONNECTION_CLOSE frame for SCID=" + sourceConnectionID_.description());
        shutdown();
    }
    if (result.pathValidated) onPathValidated(*result.pathValidated, now);
    // Acknowledgements may have drained a send buffer, a STOP_SENDING stopped a stream.
    if (!streamWriters_.empty()) resumeWriters();
    // The handler learns the larger size; the packet processor has to be brought up to it. This
    // step only ever raises the limit.
    if (handler_.maxDatagramSize() > packetProcessor_.maxDatagramSize()) {
        CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
                     "DPLPMTUD: path MTU confirmed at " + std::to_string(handler_.maxDatagramSize()) + " bytes (was " +
                         std::to_string(packetProcessor_.maxDatagramSize()) + ")");
        packetProcessor_.setMaxDatagramSize(handler_.maxDatagramSize());
    }
    if (result.discoveredPLPMTU) {
        CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
                     "DPLPMTUD: path MTU confirmed at " + std::to_string(*result.discoveredPLPMTU) + " bytes (was " +
                         std::to_string(handler_.maxDatagramSize()) + ")");
    }
}

// Fills issuedIDs_ up to the number of IDs the peer will hold, capped by our own maximum. If the
// smaller limit is 4 and one ID is outstanding, three are issued. Calling it again with the set
// full does nothing.
void ManagedConnection::topUpIssuedConnectionIDs(Instant now) {
    // A zero-length ID cannot be accompanied by others (RFC 9000 section 5.1.1).
    if (terminated_ || localCloseError_ || sourceConnectionID_.isEmpty() || !handler_.isHandshakeConfirmed()) return;
    if (handshakeState_ == HandshakeState::closing || handshakeState_ == HandshakeState::closed) return;
    const auto& peer = handler_.peerTransportParameters();
    // Two is the protocol's default for active_connection_id_limit, used while the peer's
    // parameters are not known.
    const std::uint64_t peerLimit = peer ? peer->activeConnectionIDLimit : 2;
    // The minimum is taken in 64 bits before the cast, so a huge value from the peer cannot be cut
    // down to a wrong small one.
    const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(peerLimit, maxIssuedConnectionIDs));
    bool issued = false;
    // The loop ends because each frame brings a new sequence number; emplace would add nothing for
    // one already in the map.
    while (issuedIDs_.size() < target) {
        const NewConnectionIDFrame frame =
            handler_.issueNewConnectionID(static_cast<int>(sourceConnectionID_.length()), now);
        issuedIDs_.emplace(frame.sequenceNumber, frame.connectionID);
        // The listener hears of the ID before the frame is queued, so it can know the ID before
        // the peer starts using it. The flag is true for an added ID and false for a retired one.
        if (connectionIDListener_) connectionIDListener_(frame.connectionID, true);
        handler_.queueFrame(frame, EncryptionLevel::application);
        issued = true;
        if (logger_.isEnabled(LogLevel::debug)) {
            logger_.log(LogLevel::debug, "Issued connection ID " + frame.connectionID.description() + " (sequence " +
                                             std::to_string(frame.sequenceNumber) + ") for SCID=" +
                                             sourceConnectionID_.description(), logSource, __func__, __LINE__);
        }
    }
    if (issued) signalNeedsSend();
}

// Removes the IDs the peer gave up and replaces them. With 0, 1 and 2 outstanding and a target of
// 3, retiring 1 leaves two entries, and the top-up issues one more.
void ManagedConnection::onConnectionIDsRetired(const std::vector<std::uint64_t>& sequenceNumbers, Instant now) {
    bool retired = false;
    for (const std::uint64_t sequenceNumber : sequenceNumbers) {
        const auto it = issuedIDs_.find(sequenceNumber);
        if (it == issuedIDs_.end()) continue;  // retired before: nothing to replace
        // Copied because erasing the entry destroys the ID that the listener is still to be told
        // about.
        const ConnectionID id = it->second;
        issuedIDs_.erase(it);
        if (connectionIDListener_) connectionIDListener_(id, false);
        retired = true;
    }
    if (retired) topUpIssuedConnectionIDs(now);
}

// Returns false when the peer has left no other ID to move to.
bool ManagedConnection::useNextPeerConnectionID() {
    const auto next = handler_.nextPeerConnectionID();
    return next && usePeerConnectionID(next->sequenceNumber);
}

// Moves to a given ID of the peer. It refuses before the handshake is confirmed and once closing
// has begun.
bool ManagedConnection::usePeerConnectionID(std::uint64_t sequenceNumber) {
    if (terminated_ || localCloseError_ || handshakeState_ == HandshakeState::closing ||
        handshakeState_ == HandshakeState::closed || !handler_.isHandshakeConfirmed()) {
        return false;
    }
    if (!handler_.usePeerConnectionID(sequenceNumber)) return false;
    const ConnectionID previous = destinationConnectionID_;
    // The handler makes the switch; this member mirrors it and must be read back, or the two would
    // name different IDs.
    destinationConnectionID_ = handler_.destinationConnectionID();
    if (logger_.isEnabled(LogLevel::debug)) {
        logger_.log(LogLevel::debug, "Moved from peer connection ID " + previous.description() + " to " +
                                         destinationConnectionID_.description() + " (sequence " +
                                         std::to_string(handler_.activePeerConnectionIDSequence()) + ") for SCID=" +
                                         sourceConnectionID_.description(), logSource, __func__, __LINE__);
    }
    signalNeedsSend();
    return true;
}

// Holds 0-RTT packets that reach a server before the ClientHello has given it keys for them. False
// sends the packet on to normal decryption; true means the caller must not touch it again.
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
    // The list is taken out of the member first, so each packet gets one attempt and changes to
    // bufferedZeroRTT_ during processing cannot disturb the loop. Clearing afterwards gives the
    // moved-from container a definite empty state.
    auto packets = std::move(bufferedZeroRTT_);
    bufferedZeroRTT_.clear();
    for (Bytes& bytes : packets) {
        // A close caused by one replayed packet drops those after it.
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

// Accepts at most one Retry, on a client, and only before a valid packet has been recorded.
// Whatever fails the checks is ignored without closing, since a Retry is not protected by
// connection keys.
void ManagedConnection::processRetryPacket(ByteSpan datagram, Instant now, DatagramBatch& out) {
    if (handler_.role() != ConnectionRole::client || hasProcessedRetry_ || hasReceivedValidPacket_) return;
    auto parsed = RetryIntegrityTag::parseRetryPacket(datagram);
    if (!parsed || parsed->retryToken.empty()) return;
    // The tag also covers the destination ID of the client's first Initial, which the Retry itself
    // does not carry, so the original ID must be supplied.
    auto verified = RetryIntegrityTag::verify(parsed->integrityTag, originalConnectionID_,
                                              RetryIntegrityTag::retryPacketWithoutTag(datagram), parsed->version);
    if (!verified || !*verified) {
        CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Ignoring a Retry whose integrity tag does not verify");
        return;
    }
    hasProcessedRetry_ = true;
    retryToken_ = parsed->retryToken;
    destinationConnectionID_ = parsed->sourceCID;
    // Kept separately because destinationConnectionID_ may change again when the server's first
    // Initial arrives.
    retrySourceConnectionID_ = parsed->sourceCID;
    // Initial keys are derived from the destination connection ID, so the old ones no longer fit.
    // The new ones must be in place before the requeued Initial data is sent.
    packetProcessor_.discardContext(EncryptionLevel::initial);
    installInitialKeys(parsed->sourceCID, parsed->version);
    handler_.updateDestinationConnectionID(parsed->sourceCID);
    handler_.requeueInitialAfterRetry();
    // Sent from here because both callers return straight after a Retry without generating output.
    generateOutboundPackets(now, out);
}

// Wakes the reader waiting on a stream if it has something to learn: a reset, readable data, the
// end of the stream, or that the stream no longer exists. With no reader waiting, nothing happens.
void ManagedConnection::deliverToReader(std::uint64_t streamID) {
    const auto it = findStreamReader(streamID);
    if (it == streamReaders_.end()) return;
    std::exception_ptr error;
    // A reset is tested first, so it reaches the reader as an error even if unread data remains.
    if (const auto reset = peerResetCodes_.find(streamID); reset != peerResetCodes_.end()) {
        error = std::make_exception_ptr(ManagedStreamError::streamReset(reset->second));
    } else if (!handler_.streamManager().hasDataToRead(streamID) && handler_.streamManager().hasStream(streamID) &&
               !handler_.isStreamReceiveComplete(streamID)) {
        // The stream exists, is still open and has nothing to read, so the reader goes on waiting.
        return;
    }
    // The reader takes what has arrived by the time it runs (maybe more than this packet brought).
    Waiter waiter = std::move(it->waiter);
    // The entry is removed before resuming, because the resumed code may register a new reader and
    // so change the vector under this iterator.
    streamReaders_.erase(it);
    waiter.resume(error);
}

// Relies on streamReaders_ being sorted by stream ID. With readers on 0, 4 and 8, the slot for 5
// is the entry for 8, and the slot for 9 is the end; inserting there keeps the order.
std::vector<ManagedConnection::StreamWaiter>::iterator ManagedConnection::streamReaderSlot(std::uint64_t streamID) {
    return std::lower_bound(streamReaders_.begin(), streamReaders_.end(), streamID,
                            [](const StreamWaiter& r, std::uint64_t id) { return r.streamID < id; });
}

// The slot may belong to a higher stream ID, so the ID is compared before it counts as found;
// otherwise the end iterator is returned.
std::vector<ManagedConnection::StreamWaiter>::iterator ManagedConnection::findStreamReader(std::uint64_t streamID) {
    const auto it = streamReaderSlot(streamID);
    return it != streamReaders_.end() && it->streamID == streamID ? it : streamReaders_.end();
}

}  // namespace corvalis::quic
