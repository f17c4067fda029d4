/*
 * Applies received QUIC frames to the connection's state and settles the fate of the packets this
 * endpoint sent. processFrames checks each frame against its encryption level, passes it to the
 * manager that owns the matching state, and gathers what the caller must act on in a
 * FrameProcessingResult. An ACK goes on to onAckFrame, which splits the sent packets into
 * acknowledged and lost ones; the frame records kept in ledger_ for them then reach onRecordAcked
 * or requeueLost. Path MTU probing runs alongside through pmtuProbePacket_: nextPMTUProbe offers a
 * probe, onPMTUProbeSent remembers its packet, and settlePMTUProbe clears it once that packet is
 * acknowledged or lost.
 */
#include "corvalis/quic/connection/quic_connection_handler.h"

#include <algorithm>
#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/stream/stream_identifier.h"

// The connection core's frame processing: received frames, acknowledgements, losses and path MTU probes.

namespace corvalis::quic {

// Frame processing.

namespace {

/// The frames a level allows (RFC 9000 section 12.4, table 3).
bool frameAllowed(const Frame& frame, EncryptionLevel level) {
    const FrameType type = frame.frameType();
    // Initial and Handshake list what they accept, while 0-RTT lists what it refuses. A frame type
    // added later is therefore rejected at the first two levels but accepted in 0-RTT until it is
    // named here.
    switch (level) {
        case EncryptionLevel::initial:
        case EncryptionLevel::handshake:
            return type == FrameType::padding || type == FrameType::ping || type == FrameType::ack ||
                   type == FrameType::ackECN || type == FrameType::crypto || type == FrameType::connectionClose;
        case EncryptionLevel::zeroRTT:
            return type != FrameType::ack && type != FrameType::ackECN && type != FrameType::crypto &&
                   type != FrameType::newToken && type != FrameType::pathResponse && type != FrameType::handshakeDone;
        case EncryptionLevel::application: return true;
    }
    // Reached only by a level value outside the four cases, which then allows no frame.
    return false;
}

}  // namespace

// Brings knownPeerStreams_ level with the number of streams the peer has opened, so a stream is
// reported once even though this runs after many frames. Opening one stream also opens the
// lower-numbered ones of its type, hence the loop. On a client with next at 1 and 3 bidirectional
// streams opened by the server, indexes 1 and 2 are reported as stream IDs 5 and 9.
void QUICConnectionHandler::collectNewPeerStreams(FrameProcessingResult& result) {
    const bool isClient = connectionState_.role == ConnectionRole::client;
    for (int bidi = 0; bidi < 2; ++bidi) {
        // Held by reference: the loop below advances the stored counter itself, and that is what
        // prevents a second report on the next call.
        std::uint64_t& next = knownPeerStreams_[static_cast<std::size_t>(bidi)];
        // Every stream the peer opened is reported, also one released at once (reset by the peer
        // in its first frame): the application learns of it and of its end.
        const std::uint64_t opened = streamManager_.peerStreamsOpened(bidi != 0);
        for (; next < opened; ++next) {
            const std::uint64_t id = StreamID::make(next, !isClient, bidi != 0);
            result.newStreams.push_back(id);
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Adding streamID=" + std::to_string(id) + " to newStreams");
        }
    }
}

// Convenience form that builds a fresh result; the overload below fills one the caller can reuse
// between packets.
FrameProcessingResult QUICConnectionHandler::processFrames(std::span<const Frame> frames, EncryptionLevel level,
                                                           Instant now) {
    FrameProcessingResult result;
    processFrames(frames, level, now, result);
    return result;
}

// Handles the frames strictly in order and stops at the first error by throwing. Frames before the
// failing one have already taken effect and are not rolled back, and the result then holds only
// their entries, so a caller that catches the error should treat it as fatal to the connection.
void QUICConnectionHandler::processFrames(std::span<const Frame> frames, EncryptionLevel level, Instant now,
                                          FrameProcessingResult& result) {
    result.clear();
    for (const Frame& frame : frames) {
        const std::uint64_t frameType = rawValue(frame.frameType());
        // Tested before any manager sees the frame, so a frame at the wrong level changes no
        // state.
        if (!frameAllowed(frame, level)) {
            const QUICError error = QUICError::frameNotAllowed(frameType, levelName(level));
            throw TransportError(TransportErrorCode::protocolViolation, frameType, error.what());
        }
        CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                          "Processing frame: type=" + std::to_string(frameType) + " at level: " + levelName(level));
        try {
            if (frame.is<NewTokenFrame>() && connectionState_.role == ConnectionRole::server) {
                // Only a server issues tokens (RFC 9000 section 19.7).
                throw TransportError(TransportErrorCode::protocolViolation, frameType, "NEW_TOKEN received by a server");
            }
            // None of these changes state here. NEW_TOKEN gets this far only on a client, because
            // the check above has already thrown on a server.
            if (frame.is<PaddingFrame>() || frame.is<PingFrame>() || frame.is<NewTokenFrame>() ||
                frame.is<DataBlockedFrame>() || frame.is<StreamDataBlockedFrame>() || frame.is<StreamsBlockedFrame>()) {
                continue;
            }
            if (const auto* ack = frame.getIf<AckFrame>()) {
                onAckFrame(*ack, level, now);
            } else if (const auto* crypto = frame.getIf<CryptoFrame>()) {
                // The crypto manager reports failure through its return value rather than by
                // throwing, so its error code is carried over into a TransportError by hand.
                if (auto r = cryptoStreamManager_.receive(*crypto, level); !r) {
                    throw TransportError(r.error().transportErrorCode(), frameType, r.error().description());
                }
                // Reading follows each CRYPTO frame, so one call can add several entries for the
                // same level. They must be consumed in order, as they are consecutive parts of one
                // byte stream.
                if (auto bytes = cryptoStreamManager_.read(level)) result.cryptoData.emplace_back(level, std::move(*bytes));
            } else if (const auto* stream = frame.getIf<StreamFrame>()) {
                // Logged before the frame is handed over: afterwards hasStream could no longer
                // tell whether the stream was new.
                if (logger_.isEnabled(LogLevel::trace)) {
                    logger_.log(LogLevel::trace, "STREAM frame: streamID=" + std::to_string(stream->streamID) +
                                                     ", isNew=" + (streamManager_.hasStream(stream->streamID) ? "false" : "true") +
                                                     ", isRemote=" + (isRemoteStream(stream->streamID) ? "true" : "false") +
                                                     ", dataLen=" + std::to_string(stream->data.size()) +
                                                     ", fin=" + (stream->fin ? "true" : "false"), logSource, __func__, __LINE__);
                }
                // The stream manager must take the frame before collectNewPeerStreams runs, as
                // that method compares against the manager's count of opened streams.
                streamManager_.receive(*stream);
                collectNewPeerStreams(result);
                // The bytes stay with the stream (bounded by the credit this endpoint advertised)
                // until the application reads them: the result names the streams to look at.
                const std::uint64_t id = stream->streamID;
                if (streamManager_.hasDataToRead(id)) {
                    CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource, "Stream " + std::to_string(id) + " has data to read");
                    // Several STREAM frames of one packet often belong to the same stream; the
                    // search keeps a single entry for each stream in this result.
                    if (std::none_of(result.streamData.begin(), result.streamData.end(), [&](const auto& p) { return p.first == id; }))
                        result.streamData.emplace_back(id, Bytes{});
                } else {
                    CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                                      "No data available from stream " + std::to_string(id) + " after receive");
                }
                // Tested apart from readable data, since a frame with only a FIN can complete a
                // stream without bringing bytes. A stream can appear in both lists, and the
                // duplicate check covers this result only.
                if (streamManager_.isStreamReceiveComplete(id) &&
                    std::find(result.finishedStreams.begin(), result.finishedStreams.end(), id) == result.finishedStreams.end()) {
                    CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Stream " + std::to_string(id) + " receive complete (FIN)");
                    result.finishedStreams.push_back(id);
                }
            } else if (const auto* reset = frame.getIf<ResetStreamFrame>()) {
                streamManager_.handleResetStream(*reset);
                collectNewPeerStreams(result);
                result.resetStreams.emplace_back(reset->streamID, reset->applicationErrorCode);
            } else if (const auto* stop = frame.getIf<StopSendingFrame>()) {
                // STOP_SENDING, like MAX_STREAM_DATA below, can be the first frame to mention a
                // bidirectional stream of the peer, so new streams are collected after it.
                // MAX_DATA and MAX_STREAMS name no stream and need no such step.
                streamManager_.handleStopSending(*stop);
                collectNewPeerStreams(result);
                result.stoppedStreams.emplace_back(stop->streamID, stop->applicationErrorCode);
            } else if (const auto* maxData = frame.getIf<MaxDataFrame>()) {
                streamManager_.handleMaxData(*maxData);
            } else if (const auto* maxStreamData = frame.getIf<MaxStreamDataFrame>()) {
                streamManager_.handleMaxStreamData(*maxStreamData);
                collectNewPeerStreams(result);
            } else if (const auto* maxStreams = frame.getIf<MaxStreamsFrame>()) {
                streamManager_.handleMaxStreams(*maxStreams);
            } else if (const auto* ncid = frame.getIf<NewConnectionIDFrame>()) {
                if (logger_.isEnabled(LogLevel::debug)) {
                    logger_.log(LogLevel::debug, "Received NEW_CONNECTION_ID: CID=" + ncid->connectionID.description() +
                                                     ", seq=" + std::to_string(ncid->sequenceNumber) +
                                                     ", retirePriorTo=" + std::to_string(ncid->retirePriorTo), logSource, __func__, __LINE__);
                }
                onNewConnectionIDFrame(*ncid, frameType, now, result);
            } else if (const auto* retire = frame.getIf<RetireConnectionIDFrame>()) {
                // Sequence numbers are issued in rising order, so the next one marks the limit:
                // with 3 as the next number, retiring 0 to 2 is accepted and retiring 3 closes the
                // connection. The check comes before the manager is touched.
                if (retire->sequenceNumber >= connectionIDManager_.nextSequenceNumber()) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "RETIRE_CONNECTION_ID for a connection ID never issued");
                }
                connectionIDManager_.handleRetireConnectionID(retire->sequenceNumber);
                result.retiredConnectionIDs.push_back(retire->sequenceNumber);
            } else if (const auto* challenge = frame.getIf<PathChallengeFrame>()) {
                pathValidationManager_.handleChallenge(challenge->data);
                pendingPathResponse_ = challenge->data;
                result.pathChallengeData.emplace_back(challenge->data.begin(), challenge->data.end());
            } else if (const auto* response = frame.getIf<PathResponseFrame>()) {
                // A PATH_RESPONSE can answer either an MTU probe or a path validation. The probe
                // is tried first, so its data is not offered to the path validation manager. The
                // response is recorded in the result in both cases, also when it matches neither.
                if (pmtuDiscovery_.isProbeResponse(response->data)) {
                    if (auto size = pmtuDiscovery_.probeAcknowledged(response->data, now)) result.discoveredPLPMTU = *size;
                } else if (auto path = pathValidationManager_.handleResponse(response->data, now)) {
                    result.pathValidated = *path;
                }
                result.pathResponseData.emplace_back(response->data.begin(), response->data.end());
            } else if (const auto* close = frame.getIf<ConnectionCloseFrame>()) {
                if (logger_.isEnabled(LogLevel::warning)) {
                    logger_.log(LogLevel::warning,
                                "CONNECTION_CLOSE received: errorCode=" + std::to_string(close->errorCode) +
                                    ", frameType=" + (close->frameType ? std::to_string(*close->frameType) : "nil") +
                                    ", reason=" + close->reasonPhrase +
                                    ", isAppError=" + (close->isApplicationError ? "true" : "false"), logSource, __func__, __LINE__);
                }
                connectionState_.status = ConnectionStatus::draining;
                result.connectionClosed = true;
                result.closeFrame = *close;
            } else if (const auto* datagram = frame.getIf<DatagramFrame>()) {
                const auto announced = localTransportParams_.maxDatagramFrameSize;
                // A missing parameter and a value of 0 both mean that datagrams were not offered
                // to the peer.
                if (!announced || *announced == 0) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "DATAGRAM frame without max_datagram_frame_size");
                }
                // The limit covers the whole frame, not only its payload: with 1200 announced, a
                // payload of 1200 bytes is already too large because the frame type counts too.
                if (FrameSize::frame(frame) > *announced) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "DATAGRAM frame larger than max_datagram_frame_size");
                }
                CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                             "DATAGRAM frame received: " + std::to_string(datagram->data.size()) + " bytes");
                result.datagramsReceived.push_back(datagram->data.toBytes());
            } else if (frame.is<HandshakeDoneFrame>()) {
                if (connectionState_.role == ConnectionRole::server) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "HANDSHAKE_DONE received by a server");
                }
                CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Received HANDSHAKE_DONE frame");
                handshakeComplete_ = true;
                connectionState_.status = ConnectionStatus::established;
                // A server may retransmit HANDSHAKE_DONE, and nothing here filters a second one,
                // so markHandshakeConfirmed has to tolerate repeated calls.
                markHandshakeConfirmed();
                result.handshakeComplete = true;
            }
        } catch (const TransportError&) {
            // Already carries its error code and frame type, so it passes unchanged; the general
            // handler below would derive a new error from it.
            throw;
        } catch (const std::exception& e) {
            throw transportErrorFor(e, frameType);
        }
    }
}

void QUICConnectionHandler::onAckFrame(const AckFrame& ack, EncryptionLevel level, Instant now) {
    // Packet numbers are counted per space, not per level: 0-RTT and 1-RTT packets share the
    // application space. The per-space arrays below are indexed with this value.
    const EncryptionLevel space = packetNumberSpace(level);
    // The stored number is the next one to be used. If it is 10, an ACK up to 9 is valid and one
    // naming 10 is refused before any recovery state changes.
    if (ack.largestAcknowledged >= connectionState_.nextPacketNumber[idx(space)]) {
        throw TransportError(TransportErrorCode::protocolViolation, rawValue(FrameType::ack),
                             "ACK of packet " + std::to_string(ack.largestAcknowledged) + " that was never sent");
    }
    // A member reused from one ACK to the next. Its lost list is not read-only: onPacketsLost may
    // erase the MTU probe from it.
    LossDetectionResult& result = ackResult_;
    // The packet a previous loss allowed beyond the window is no longer owed once the peer answers.
    recoveryPacketAllowed_ = false;
    pnSpaceManager_.onAckReceived(ack, space, now, result);
    for (const SentPacket& p : result.ackedPackets) {
        ledger_.take(space, p.id, [this](const SentFrameRecords& records) {
            for (const SentFrameRecord& r : records) onRecordAcked(r);
        });
    }
    if (!result.ackedPackets.empty()) {
        congestionController_->onPacketsAcknowledged(result.ackedPackets, now, pnSpaceManager_.rttEstimator());
        // A new flight starts: its first packet may leave a packet number unused.
        if (space == EncryptionLevel::application) packetNumberGapDue_ = true;
        // The peer has answered in this space, so probes still owed there after a timeout are no
        // longer needed.
        probesOwed_[idx(space)] = 0;
    }
    onAckECNFeedback(ack, space, result.ackedPackets.size(), now);
    if (space == EncryptionLevel::application) {
        // Only the acknowledged side is settled here, hence the empty lost list. A lost probe is
        // settled by onPacketsLost below, which has to remove it from the real list.
        std::vector<SentPacket> none;
        settlePMTUProbe(result.ackedPackets, none, now);
    }
    // Must stay after the reset of recoveryPacketAllowed_ above: losses found by this same ACK may
    // start a recovery period and grant the packet anew.
    onPacketsLost(result.lostPackets, now);
}

// Returns a probe only when every condition holds; an empty result means not now, and the caller
// may ask again. Nothing is marked as in flight until onPMTUProbeSent is called with the packet
// number that carried the probe.
std::optional<PMTUDiscoveryManager::ProbeRequest> QUICConnectionHandler::nextPMTUProbe(Instant now) {
    // Probing starts once the handshake is confirmed (RFC 9000 section 14.3), one probe at a time.
    if (!handshakeConfirmed_ || closeFrame_ || pmtuProbePacket_) return std::nullopt;
    if (pmtuDiscovery_.state() == PMTUState::disabled || pmtuDiscovery_.state() == PMTUState::error) return std::nullopt;
    if (pmtuDiscovery_.isProbing()) return std::nullopt;
    // The delay counts from the first call that gets past the checks above, not from the handshake
    // itself. Probing then starts when the delay has passed or enough application bytes have been
    // sent, whichever comes first.
    if (!pmtuSearchStart_) pmtuSearchStart_ = now + pmtuSearchDelay;
    if (now < *pmtuSearchStart_ && applicationBytesSent_ < pmtuSearchEarlyBytes) return std::nullopt;
    // Never larger than the peer accepts (RFC 9000 section 18.2).
    if (peerTransportParams_)
        pmtuDiscovery_.limitSearch(static_cast<int>(std::min<std::uint64_t>(peerTransportParams_->maxUDPPayloadSize, 65527)));
    // Only sizes that fit the window go out (RFC 8899 section 4.4): ask again later.
    const int size = pmtuDiscovery_.nextProbeSize();
    // The size is checked before generateProbe is called, so a full window does not leave a probe
    // started that never goes out.
    if (!canSendPacket(static_cast<std::size_t>(size), now)) return std::nullopt;
    return pmtuDiscovery_.generateProbe(now);
}

void QUICConnectionHandler::onPMTUProbeSent(std::uint64_t packetNumber, const PathChallengeData& challenge) {
    pmtuProbePacket_ = std::make_pair(packetNumber, challenge);
}

// Decides the outcome of the one outstanding probe from the two lists: acknowledged, lost, or in
// neither and so still in flight, in which case nothing changes.
void QUICConnectionHandler::settlePMTUProbe(const std::vector<SentPacket>& acked, std::vector<SentPacket>& lost,
                                            Instant now) {
    if (!pmtuProbePacket_) return;
    const std::uint64_t pn = pmtuProbePacket_->first;
    const auto isProbe = [&](const SentPacket& p) {
        // The number alone is not enough, because each packet number space counts from 0: packet 7
        // of the Handshake space is not packet 7 of the application space.
        return p.id == pn && packetNumberSpace(p.encryptionLevel) == EncryptionLevel::application;
    };
    if (std::any_of(acked.begin(), acked.end(), isProbe)) {
        // Copied first, since the reset on the next line destroys the stored pair.
        const PathChallengeData challenge = pmtuProbePacket_->second;
        pmtuProbePacket_.reset();
        // The datagram size is only ever raised here: at 1200, an acknowledged probe of 1400 lifts
        // it to 1400, while one of 1200 changes nothing.
        if (auto size = pmtuDiscovery_.probeAcknowledged(challenge, now); size && *size > maxDatagramSize_) {
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Path MTU probe of " + std::to_string(*size) + " bytes acknowledged");
            maxDatagramSize_ = *size;
            // The congestion controller reckons in datagrams, so its size has to follow
            // maxDatagramSize_ at once.
            congestionController_->setMaxDatagramSize(*size);
        }
        return;
    }
    const auto it = std::find_if(lost.begin(), lost.end(), isProbe);
    if (it == lost.end()) return;
    // A probe too large for the path is lost by design: no congestion signal (RFC 9000 section 14.4).
    lost.erase(it);
    pmtuProbePacket_.reset();
    pmtuDiscovery_.probeTimedOut(now);
}

std::optional<ECNCounts> QUICConnectionHandler::ecnCountsForAck(EncryptionLevel space) const {
    if (auto counts = ecnManager_.countsForACK(space)) return counts->toECNCounts();
    return std::nullopt;
}

void QUICConnectionHandler::onAckECNFeedback(const AckFrame& ack, EncryptionLevel space, std::size_t newlyAcked,
                                             Instant now) {
    // Counts of an ACK that does not raise the largest acknowledged may be older than those
    // already seen (RFC 9000 section 13.4.2.1): skip them.
    auto& largest = ecnLargestAcked_[idx(space)];
    // Kept per packet number space. After an ACK up to 20, later ones up to 15 or 20 are ignored
    // and one up to 21 is used.
    if (largest && ack.largestAcknowledged <= *largest) return;
    largest = ack.largestAcknowledged;
    // While marking is on, every packet leaves with ECT(0): each newly acknowledged one must show
    // up as an ECT(0) or CE count, or the path (or the peer) loses the marks.
    const bool marking = ecnManager_.isEnabled();
    if (!ack.ecnCounts) {
        if (marking && newlyAcked > 0) {
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "ECN validation failed: an ACK without ECN counts for marked packets");
            ecnManager_.disableECN();
        }
        return;
    }
    const ECNCountState counts(*ack.ecnCounts);
    // Taken by value before processACKFeedback, which may replace the stored counts; read
    // afterwards, the increases below could come out as zero.
    const ECNCountState previous = ecnManager_.peerCounts(space);
    const std::uint64_t newCE = ecnManager_.processACKFeedback(counts, space);
    if (marking && ecnManager_.validationState() != ECNValidationState::failed) {
        const std::uint64_t ect0Increase = counts.ect0Count - previous.ect0Count;
        const std::uint64_t ceIncrease = counts.ceCount - previous.ceCount;
        // Capped instead of wrapped: an overflowing sum would turn into a small number and look
        // like missing marks.
        const std::uint64_t increase = ect0Increase > UINT64_MAX - ceIncrease ? UINT64_MAX : ect0Increase + ceIncrease;
        // With 5 packets newly acknowledged, ECT(0) going from 3 to 6 and CE from 1 to 2 gives an
        // increase of 4, so one mark is missing and marking stops. A larger increase is fine, as
        // earlier ACKs may have been lost.
        if (increase < newlyAcked) {
            CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "ECN validation failed: fewer ECT(0) and CE counts than marked packets");
            ecnManager_.disableECN();
        }
    }
    // A CE mark is a congestion signal like a loss (RFC 9002 section 7.1), taken once per round trip.
    if (newCE > 0) congestionController_->onECNCongestionEvent(now);
}

// Requeues what the lost packets carried, then tells the congestion controller. The caller's list
// is modified, as the MTU probe is taken out of it first; if the probe was the only loss, nothing
// else happens.
void QUICConnectionHandler::onPacketsLost(std::vector<SentPacket>& lost, Instant now) {
    settlePMTUProbe({}, lost, now);
    if (lost.empty()) return;
    // Done before the congestion reaction, so the data is queued again on the early return for
    // persistent congestion too.
    for (const SentPacket& p : lost) {
        ledger_.take(p.encryptionLevel, p.id, [this](const SentFrameRecords& records) {
            for (const SentFrameRecord& r : records) requeueLost(r);
        });
    }
    // Persistent congestion replaces the ordinary loss reaction, and the extra recovery packet is
    // withdrawn with it.
    if (pnSpaceManager_.checkPersistentCongestion(lost)) {
        congestionController_->onPersistentCongestion();
        recoveryPacketAllowed_ = false;
        return;
    }
    // Copied before the controller reacts; the comparison below needs the old state to recognise a
    // new recovery period.
    const CongestionState before = congestionController_->currentState();
    congestionController_->onPacketsLost(lost, now, pnSpaceManager_.rttEstimator());
    const CongestionState after = congestionController_->currentState();
    // On entering recovery one packet may go before the reduced window applies (RFC 9002 section
    // 7.3.2). Where the window has fallen to two or three datagrams, all of them in flight, that
    // packet (the lost data again) draws one more acknowledgement from the peer: without it, the
    // loss of the peer's one ACK for those datagrams stalls the connection until a probe timeout.
    if (after.kind == CongestionState::Kind::recovery &&
        (before.kind != CongestionState::Kind::recovery || before.startTime != after.startTime))
        recoveryPacketAllowed_ = true;
}

// Passes an acknowledged frame to the owner of its state, which can then stop tracking it. Kinds
// not named here need no action on delivery.
void QUICConnectionHandler::onRecordAcked(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    if (r.kind == K::stream) streamManager_.onStreamFrameAcked(r.streamID, r.offset, r.length, r.fin);
    if (r.kind == K::resetStream) streamManager_.onResetStreamAcked(r.streamID);
    // Once a level is discarded, late acknowledgements for its CRYPTO data are ignored.
    if (r.kind == K::crypto && !discarded_[idx(r.level)]) cryptoStreamManager_.onFrameAcked(r.level, r.offset, r.length);
    // The test keeps the count from dropping below zero.
    if (r.kind == K::retireConnectionID && outstandingRetirements_ > 0) --outstandingRetirements_;
}

// Lost packets are not sent again as they were: each frame record goes back to its owner or is
// rebuilt as a new frame, to leave in a later packet with a new number.
void QUICConnectionHandler::requeueLost(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    const EncryptionLevel level = r.level;
    // What a 0-RTT packet carried goes out again in 1-RTT packets once the 0-RTT keys are gone.
    if (discarded_[idx(level)] && level != EncryptionLevel::zeroRTT) return;
    switch (r.kind) {
        case K::crypto: cryptoStreamManager_.onFrameLost(level, r.offset, r.length); break;
        case K::stream:
            // The stream may have been released since the packet was sent, and then there is
            // nothing left to resend.
            if (streamManager_.hasStream(r.streamID)) streamManager_.onStreamFrameLost(r.streamID, r.offset, r.length, r.fin);
            break;
        case K::resetStream: streamManager_.onResetStreamLost(r.streamID); break;
        case K::stopSending: streamManager_.onStopSendingLost(r.streamID); break;
        // For the flow control limits the lost value is not passed on, so the stream manager is
        // not tied to repeating an outdated limit.
        case K::maxData: streamManager_.onMaxDataLost(); break;
        case K::maxStreamData: streamManager_.onMaxStreamDataLost(r.streamID); break;
        case K::maxStreams: streamManager_.onMaxStreamsLost(r.bidirectional); break;
        case K::handshakeDone: controlQueue_[idx(EncryptionLevel::application)].emplace_back(HandshakeDoneFrame{}); break;
        case K::retireConnectionID:
            controlQueue_[idx(EncryptionLevel::application)].emplace_back(RetireConnectionIDFrame{r.value});
            break;
        case K::newConnectionID:
            // Looked up again rather than copied from the record: an ID retired in the meantime is
            // of no more use to the peer, so its frame is dropped.
            if (const auto* issued = connectionIDManager_.issued(r.value); issued && !issued->isRetired) {
                NewConnectionIDFrame frame;
                frame.sequenceNumber = issued->sequenceNumber;
                frame.connectionID = issued->connectionID;
                frame.statelessResetToken = issued->statelessResetToken;
                controlQueue_[idx(EncryptionLevel::application)].emplace_back(frame);
            }
            break;
        // The remaining kinds are not repeated when lost.
        default: break;
    }
}

}  // namespace corvalis::quic
