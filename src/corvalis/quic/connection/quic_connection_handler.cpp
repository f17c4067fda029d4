#include "corvalis/quic/connection/quic_connection_handler.h"

#include <algorithm>
#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/stream/stream_identifier.h"

namespace corvalis::quic {

namespace {

const Logger& handlerLogger() {
    static const Logger logger = CorvalisLogging::logger("quic.connection.handler");
    return logger;
}

/// How far ahead of its pacing instant a packet may leave: one wake-up sends what the pacer
/// allows within the timer granularity, not one packet per timer.
constexpr Duration pacingQuantum = LossDetectionConstants::granularity;

constexpr std::array<EncryptionLevel, 3> kSpaces = {EncryptionLevel::initial, EncryptionLevel::handshake,
                                                    EncryptionLevel::application};

/// The frames a level allows (RFC 9000 section 12.4, table 3).
bool frameAllowed(const Frame& frame, EncryptionLevel level) {
    const FrameType type = frame.frameType();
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
    return false;
}

}  // namespace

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
      logger_(handlerLogger()) {
    packetFrames_.reserve(64);
}

void QUICConnectionHandler::markHandshakeComplete() {
    CORVALIS_LOG(logger_, LogLevel::debug, "Marking handshake complete");
    handshakeComplete_ = true;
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
    streamManager_.handleMaxData(MaxDataFrame{parameters.initialMaxData});
    streamManager_.handleMaxStreams(MaxStreamsFrame{parameters.initialMaxStreamsBidi, true});
    streamManager_.handleMaxStreams(MaxStreamsFrame{parameters.initialMaxStreamsUni, false});
    streamManager_.updatePeerStreamDataLimits(parameters.initialMaxStreamDataBidiLocal,
                                              parameters.initialMaxStreamDataBidiRemote,
                                              parameters.initialMaxStreamDataUni);
    if (parameters.statelessResetToken && parameters.statelessResetToken->size() == 16 && !peerHandshakeIDRetired_) {
        handshakePeerResetToken_ = StatelessResetToken::make(*parameters.statelessResetToken);
        statelessResetManager_.registerReceivedToken(*handshakePeerResetToken_);
    }
}

void QUICConnectionHandler::useRememberedTransportParameters(const TransportParameters& parameters) {
    // Only the limits a client may carry over into 0-RTT (RFC 9000 section 7.4.1); the rest comes
    // with the server's own parameters at the end of the handshake.
    streamManager_.handleMaxData(MaxDataFrame{parameters.initialMaxData});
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
        if (auto records = ledger_.take(EncryptionLevel::zeroRTT, p.id)) {
            for (const SentFrameRecord& r : *records) requeueLost(r);
        }
    }
    ledger_.discardLevel(EncryptionLevel::zeroRTT);
    if (!discarded_[idx(EncryptionLevel::zeroRTT)]) discardLevel(EncryptionLevel::zeroRTT);
    // The remembered limits no longer hold: only what the server announced now does.
    if (peerTransportParams_) {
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
    pnSpaceManager_.discardLevel(EncryptionLevel::initial);
    ledger_.discardLevel(EncryptionLevel::initial);
    // Nothing sent before the Retry was acknowledged: all of it goes out again, from offset 0.
    cryptoStreamManager_.requeueUnacknowledged(EncryptionLevel::initial);
}

bool QUICConnectionHandler::recordReceivedPacket(std::uint64_t packetNumber, EncryptionLevel level, bool isAckEliciting,
                                                 Instant receiveTime) {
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
    if (recorded.inFlight) congestionController_->onPacketSent(recorded.sentBytes, recorded.timeSent);
    if (recorded.ackEliciting) {
        lastAckElicitingSent_ = recorded.timeSent;
        ledger_.onPacketSent(packet.encryptionLevel, packet.id, frames);
        int& owed = probesOwed_[idx(packetNumberSpace(recorded.encryptionLevel))];
        if (owed > 0) --owed;
    }
}

void QUICConnectionHandler::queueFrame(const Frame& frame, EncryptionLevel level) {
    if (const auto* response = frame.getIf<PathResponseFrame>()) {
        // Only the newest challenge is answered.
        pendingPathResponse_ = response->data;
        return;
    }
    if (const auto* close = frame.getIf<ConnectionCloseFrame>()) {
        closeFrame_ = *close;
        return;
    }
    if (const auto* datagram = frame.getIf<DatagramFrame>()) {
        if (datagramQueue_.size() >= maxQueuedDatagrams) datagramQueue_.pop_front();
        datagramQueue_.emplace_back(datagram->data.toBytes());
        return;
    }
    controlQueue_[idx(level)].push_back(frame);
}

void QUICConnectionHandler::queueCryptoData(ByteSpan data, EncryptionLevel level) {
    if (data.empty() || level == EncryptionLevel::zeroRTT || discarded_[idx(level)]) return;
    // The CRYPTO stream keeps the bytes until the level is discarded; frames are cut from it as
    // packets are built, lost ranges before new bytes.
    cryptoStreamManager_.write(data, level);
    if (logger_.isEnabled(LogLevel::debug)) {
        const std::size_t frames = (data.size() + maxCryptoFrameData() - 1) / maxCryptoFrameData();
        logger_.log(LogLevel::debug, "Queueing " + std::to_string(frames) + " CRYPTO frames (" +
                                         std::to_string(data.size()) + " bytes) at " + levelName(level));
    }
}

std::size_t QUICConnectionHandler::maxCryptoFrameData() const noexcept {
    return std::max<std::size_t>(64, static_cast<std::size_t>(maxDatagramSize_) - 70);
}

bool QUICConnectionHandler::appendCrypto(EncryptionLevel level, std::size_t& budget, std::vector<Frame>& out,
                                         bool oneDatagramFrames) {
    bool added = false;
    if (level == EncryptionLevel::zeroRTT) return added;
    for (;;) {
        std::size_t limit = budget;
        if (oneDatagramFrames) {
            // Each frame alone must fit one datagram's packet: at most maxCryptoFrameData() bytes.
            const CryptoSendStream& stream = cryptoStreamManager_.sendStream(level);
            const std::uint64_t offset = stream.lostRanges().empty() ? stream.sendOffset() : stream.lostRanges().front().start;
            limit = std::min(limit, FrameSize::cryptoFrame(offset, maxCryptoFrameData()));
        }
        auto frame = cryptoStreamManager_.nextFrame(level, limit);
        if (!frame) break;
        budget -= std::min(budget, FrameSize::cryptoFrame(frame->offset, frame->data.size()));
        out.emplace_back(*frame);
        added = true;
    }
    return added;
}

std::vector<Frame>& QUICConnectionHandler::nextPacketFrames(EncryptionLevel level, std::size_t maxPayload,
                                                            bool mayElicit, Instant now) {
    packetFrames_.clear();
    std::size_t budget = maxPayload;
    const std::size_t i = idx(level);
    if (discarded_[i]) return packetFrames_;
    const EncryptionLevel space = packetNumberSpace(level);

    if (closeFrame_) {
        if (auto close = closeFrameFor(level)) {
            if (FrameSize::frame(*close) <= budget) packetFrames_.emplace_back(std::move(*close));
        }
        return packetFrames_;
    }

    if (level != EncryptionLevel::zeroRTT) {
        // An ACK rides along whenever this packet goes out anyway.
        const bool sending = mayElicit && hasAckElicitingData(level);
        if (auto ack = pnSpaceManager_.generateAckFrame(space, now, localTransportParams_.ackDelayExponent,
                                                        ecnCountsForAck(space), sending)) {
            const std::size_t size = FrameSize::ackFrame(*ack);
            if (size <= budget) {
                budget -= size;
                packetFrames_.emplace_back(std::move(*ack));
            }
        }
    }
    if (!mayElicit) return packetFrames_;

    auto& control = controlQueue_[i];
    while (!control.empty()) {
        const std::size_t size = FrameSize::frame(control.front());
        if (size > budget) break;
        budget -= size;
        packetFrames_.push_back(std::move(control.front()));
        control.pop_front();
    }
    if (level == EncryptionLevel::application && pendingPathResponse_ && budget >= FrameSize::pathResponseFrame) {
        packetFrames_.emplace_back(PathResponseFrame{*pendingPathResponse_});
        budget -= FrameSize::pathResponseFrame;
        pendingPathResponse_.reset();
    }
    if (level != EncryptionLevel::zeroRTT) appendCrypto(level, budget, packetFrames_);

    const bool appData = (level == EncryptionLevel::application && handshakeComplete_) || level == EncryptionLevel::zeroRTT;
    if (appData) {
        if (level == EncryptionLevel::application) {
            flowControlScratch_.clear();
            streamManager_.appendFlowControlFrames(flowControlScratch_);
            // Straight into the packet while nothing waits before them; the rest queue up.
            std::size_t placed = 0;
            for (; control.empty() && placed < flowControlScratch_.size(); ++placed) {
                const std::size_t size = FrameSize::frame(flowControlScratch_[placed]);
                if (size > budget) break;
                budget -= size;
                packetFrames_.push_back(std::move(flowControlScratch_[placed]));
            }
            for (; placed < flowControlScratch_.size(); ++placed) control.push_back(std::move(flowControlScratch_[placed]));
            while (!control.empty()) {
                const std::size_t size = FrameSize::frame(control.front());
                if (size > budget) break;
                budget -= size;
                packetFrames_.push_back(std::move(control.front()));
                control.pop_front();
            }
        }
        const std::int64_t used = streamManager_.appendStreamFrames(static_cast<std::int64_t>(budget), packetFrames_);
        budget -= std::min(budget, static_cast<std::size_t>(std::max<std::int64_t>(used, 0)));
        if (level == EncryptionLevel::application) {
            while (!datagramQueue_.empty()) {
                const Bytes& payload = datagramQueue_.front();
                const std::size_t size = 1 + FrameSize::v(payload.size()) + payload.size();
                if (size > budget) {
                    if (size > maxPayload) {  // can never fit: drop it
                        datagramQueue_.pop_front();
                        continue;
                    }
                    break;
                }
                // Keep the payload alive until the frame is encoded.
                datagramScratch_ = std::move(datagramQueue_.front());
                datagramQueue_.pop_front();
                packetFrames_.emplace_back(DatagramFrame{ByteView(datagramScratch_), true});
                budget -= size;
                break;  // one DATAGRAM per packet keeps the scratch buffer single
            }
        }
    }
    const bool eliciting = std::any_of(packetFrames_.begin(), packetFrames_.end(),
                                       [](const Frame& f) { return f.isAckEliciting(); });
    const bool ackOfAckWanted = !packetFrames_.empty() && level != EncryptionLevel::zeroRTT &&
                                pnSpaceManager_.shouldElicitAckOfAck(space);
    if (!eliciting && (probesOwed_[idx(space)] > 0 || ackOfAckWanted) && budget >= FrameSize::pingFrame)
        packetFrames_.emplace_back(PingFrame{});
    return packetFrames_;
}

bool QUICConnectionHandler::hasAckElicitingData(EncryptionLevel level) const {
    const std::size_t i = idx(level);
    if (discarded_[i]) return false;
    if (closeFrame_) return false;
    if (!controlQueue_[i].empty()) return true;
    if (level != EncryptionLevel::zeroRTT && cryptoStreamManager_.hasDataToSend(level)) return true;
    if (probesOwed_[idx(packetNumberSpace(level))] > 0) return true;
    if (level == EncryptionLevel::zeroRTT) {
        return connectionState_.role == ConnectionRole::client && cryptoContexts_[i].has_value() && !handshakeComplete_ &&
               streamManager_.hasPendingStreamData();
    }
    if (level == EncryptionLevel::application) {
        if (pendingPathResponse_) return true;
        // Credit the application freed by reading counts too: a receiver that sends nothing else would
        // otherwise hold it back whenever the pacer or the window refused one send round.
        if (handshakeComplete_ && (streamManager_.hasPendingStreamData() || streamManager_.hasPendingFlowControlFrames() ||
                                   !datagramQueue_.empty()))
            return true;
    }
    return false;
}

bool QUICConnectionHandler::hasDataToFlushBeforeClose() const {
    const std::size_t i = idx(EncryptionLevel::application);
    if (!closeFrame_ || !handshakeComplete_ || discarded_[i]) return false;
    return !controlQueue_[i].empty() || streamManager_.hasPendingStreamData() || !datagramQueue_.empty();
}

std::vector<Frame>& QUICConnectionHandler::nextFlushFrames(std::size_t maxPayload, Instant now) {
    if (!hasDataToFlushBeforeClose()) {
        packetFrames_.clear();
        return packetFrames_;
    }
    // The packet is built as if the close had not been asked for yet.
    std::optional<ConnectionCloseFrame> close = std::move(closeFrame_);
    closeFrame_.reset();
    std::vector<Frame>& frames = nextPacketFrames(EncryptionLevel::application, maxPayload, true, now);
    closeFrame_ = std::move(close);
    return frames;
}

bool QUICConnectionHandler::probeOwed(EncryptionLevel level) const { return probesOwed_[idx(packetNumberSpace(level))] > 0; }

std::optional<ConnectionCloseFrame> QUICConnectionHandler::closeFrameFor(EncryptionLevel level) const {
    if (!closeFrame_ || level == EncryptionLevel::zeroRTT) return std::nullopt;
    if (level == EncryptionLevel::application || !closeFrame_->isApplicationError) return closeFrame_;
    // An application close before 1-RTT keys hides its code and reason (RFC 9000 section 10.2.3).
    return ConnectionCloseFrame(rawValue(TransportErrorCode::applicationError), std::nullopt, "", false);
}

std::vector<OutboundPacket> QUICConnectionHandler::getOutboundPackets(Instant now) {
    std::vector<OutboundPacket> out;
    const auto emit = [&](EncryptionLevel level, Frame frame) {
        OutboundPacket p;
        p.frames.push_back(std::move(frame));
        p.level = level;
        p.createdAt = now;
        out.push_back(std::move(p));
    };
    // Queued frames, in queueing order per level.
    for (EncryptionLevel level : allEncryptionLevels) {
        auto& control = controlQueue_[idx(level)];
        while (!control.empty()) {
            emit(level, std::move(control.front()));
            control.pop_front();
        }
        std::size_t unlimited = SIZE_MAX;
        std::vector<Frame> crypto;
        appendCrypto(level, unlimited, crypto, /*oneDatagramFrames=*/true);
        for (Frame& f : crypto) emit(level, std::move(f));
    }
    if (pendingPathResponse_) {
        emit(EncryptionLevel::application, PathResponseFrame{*pendingPathResponse_});
        pendingPathResponse_.reset();
    }
    if (closeFrame_) emit(EncryptionLevel::application, *closeFrame_);
    std::size_t controlBytes = 0;
    std::size_t queuedBytes = 0;
    for (const OutboundPacket& p : out)
        if (p.level == EncryptionLevel::application) queuedBytes += FrameSize::frame(p.frames.front());
    for (EncryptionLevel level : kSpaces) {
        if (auto ack = pnSpaceManager_.generateAckFrame(level, now, localTransportParams_.ackDelayExponent,
                                                        ecnCountsForAck(level))) {
            if (level == EncryptionLevel::application) controlBytes += FrameSize::ackFrame(*ack);
            emit(level, std::move(*ack));
        }
    }
    if (!handshakeComplete_) {
        CORVALIS_LOG(logger_, LogLevel::trace, "Handshake not complete, skipping stream frame generation");
        return out;
    }
    for (Frame& f : streamManager_.generateFlowControlFrames()) {
        controlBytes += FrameSize::frame(f);
        emit(EncryptionLevel::application, std::move(f));
    }
    const std::int64_t overhead = 1 + static_cast<std::int64_t>(destinationConnectionID().length()) + 4 +
                                  static_cast<std::int64_t>(PacketConstants::aeadTagSize);
    const std::int64_t budget = std::max<std::int64_t>(
        0, maxDatagramSize_ - overhead - static_cast<std::int64_t>(controlBytes) - static_cast<std::int64_t>(queuedBytes));
    const auto streamFrames = streamManager_.generateStreamFrames(budget);
    if (!streamFrames.empty()) {
        CORVALIS_LOG(logger_, LogLevel::trace, "Generated " + std::to_string(streamFrames.size()) + " stream frames");
    }
    for (const StreamFrame& f : streamFrames) emit(EncryptionLevel::application, f);
    return out;
}

// Timers.

bool QUICConnectionHandler::needsAntiDeadlockProbe() const {
    // A client keeps probing until its handshake is confirmed even with no Initial or Handshake
    // packet in flight (RFC 9002 section 6.2.2.1): its last handshake bytes may be lost while the
    // application space, which may not probe yet, fills the window.
    if (connectionState_.role != ConnectionRole::client || handshakeConfirmed_ || !lastAckElicitingSent_) return false;
    if (discarded_[idx(EncryptionLevel::initial)] && discarded_[idx(EncryptionLevel::handshake)]) return false;
    for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::handshake}) {
        const auto it = pnSpaceManager_.lossDetectors().find(level);
        if (it != pnSpaceManager_.lossDetectors().end() && it->second.ackElicitingInFlight() > 0) return false;
    }
    return true;
}

std::optional<std::pair<EncryptionLevel, Instant>> QUICConnectionHandler::ptoTimeAndSpace() const {
    if (closeFrame_) return std::nullopt;
    Duration period = pnSpaceManager_.ptoPeriod();
    for (std::int64_t k = 0; k < pnSpaceManager_.ptoCount() && k < 16; ++k) period *= 2;
    // The space whose probe timer runs out first is the one probed (RFC 9002 appendix A.8); the
    // application space waits for the handshake to be confirmed.
    std::optional<std::pair<EncryptionLevel, Instant>> best;
    for (EncryptionLevel level : kSpaces) {
        if (level == EncryptionLevel::application && !handshakeConfirmed_) continue;
        const auto it = pnSpaceManager_.lossDetectors().find(level);
        if (it == pnSpaceManager_.lossDetectors().end() || it->second.ackElicitingInFlight() == 0) continue;
        const auto last = it->second.lastAckElicitingSentTime();
        if (!last) continue;
        const Instant t = *last + period;
        if (!best || t < best->second) best = std::make_pair(level, t);
    }
    if (best) return best;
    if (needsAntiDeadlockProbe()) {
        const bool hasHandshake =
            !discarded_[idx(EncryptionLevel::handshake)] && cryptoContexts_[idx(EncryptionLevel::handshake)];
        return std::make_pair(hasHandshake ? EncryptionLevel::handshake : EncryptionLevel::initial,
                              *lastAckElicitingSent_ + period);
    }
    return std::nullopt;
}

std::optional<Instant> QUICConnectionHandler::nextTimerDeadline(Instant now) const {
    std::optional<Instant> best;
    const auto consider = [&](std::optional<Instant> t) {
        if (t && (!best || *t < *best)) best = t;
    };
    if (auto loss = pnSpaceManager_.earliestLossTime()) consider(loss->second);
    if (auto pto = ptoTimeAndSpace()) consider(pto->second);
    if (auto ack = pnSpaceManager_.earliestAckTime(now)) consider(ack->second);
    if (pmtuDiscovery_.isProbing()) consider(pmtuDiscovery_.nextTimerDeadline());
    // The pacer matters only while data waits that the window would let out.
    if (!closeFrame_ &&
        (hasAckElicitingData(EncryptionLevel::application) || hasAckElicitingData(EncryptionLevel::zeroRTT)) &&
        availableWindow() >= static_cast<std::int64_t>(maxDatagramSize_)) {
        // The pacing instant stays due until a round of sending has run at or after it.
        if (auto pace = congestionController_->nextSendTime()) {
            const Instant due = *pace - pacingQuantum;
            if (due > now || !lastSendRound_ || *lastSendRound_ < due) consider(due);
        }
    }
    return best;
}

TimerAction QUICConnectionHandler::onTimerExpired(Instant now) {
    if (const auto probeDeadline = pmtuDiscovery_.nextTimerDeadline(); probeDeadline && *probeDeadline <= now) {
        const PMTUTimerAction action = pmtuDiscovery_.onTimerFired(now);
        if (action.kind == PMTUTimerAction::Kind::probeTimedOut || action.kind == PMTUTimerAction::Kind::searchConverged)
            pmtuProbePacket_.reset();
    }
    if (auto loss = pnSpaceManager_.earliestLossTime(); loss && loss->second <= now) {
        if (LossDetector* detector = pnSpaceManager_.lossDetector(loss->first)) {
            auto lost = detector->detectLostPackets(now, pnSpaceManager_.rttEstimator());
            if (!lost.empty()) {
                onPacketsLost(lost, now);
                return TimerAction::retransmit(std::move(lost), loss->first);
            }
        }
    }
    if (auto pto = ptoTimeAndSpace(); pto && pto->second <= now) {
        const EncryptionLevel level = pto->first;
        const bool antiDeadlock = needsAntiDeadlockProbe();
        pnSpaceManager_.onPTOExpired();
        if (antiDeadlock) {
            // Resend this level's unacknowledged handshake bytes: what the peer may be missing to finish.
            cryptoStreamManager_.requeueUnacknowledged(level);
        } else if (const LossDetector* detector = pnSpaceManager_.lossDetector(level)) {
            // A probe carries the oldest outstanding data again when there is some.
            for (const SentPacket& p : detector->getOldestUnackedPackets(2)) {
                if (const SentFrameRecords* records = ledger_.peek(p.encryptionLevel, p.id)) {
                    for (const SentFrameRecord& r : *records) requeueLost(r);
                }
            }
        }
        probesOwed_[idx(level)] = 2;
        return TimerAction::probe(level);
    }
    return TimerAction::none();
}

void QUICConnectionHandler::endSendRound(Instant now) {
    lastSendRound_ = now;
    // Window growth is earned only while the application keeps the window full.
    congestionController_->setApplicationLimited(!hasAckElicitingData(EncryptionLevel::application) && availableWindow() > 0);
}

bool QUICConnectionHandler::canSendPacket(std::size_t size, Instant now) const {
    if (availableWindow() < static_cast<std::int64_t>(size)) return false;
    const auto pace = congestionController_->nextSendTime();
    return !pace || now + pacingQuantum >= *pace;
}

// Close.

void QUICConnectionHandler::close(const std::optional<ConnectionCloseError>& error, bool isApplicationError) {
    connectionState_.status = ConnectionStatus::draining;
    closeFrame_ = ConnectionCloseFrame(error ? error->code : 0, std::nullopt, error ? error->reason : "",
                                       isApplicationError);
}

void QUICConnectionHandler::closeWithError(const TransportError& error) {
    connectionState_.status = ConnectionStatus::draining;
    closeFrame_ = ConnectionCloseFrame(error.code(), error.frameType().value_or(0), error.reason(), false);
}

// Frame processing.

void QUICConnectionHandler::collectNewPeerStreams(FrameProcessingResult& result) {
    const bool isClient = connectionState_.role == ConnectionRole::client;
    for (int bidi = 0; bidi < 2; ++bidi) {
        std::uint64_t& next = knownPeerStreams_[static_cast<std::size_t>(bidi)];
        while (true) {
            const std::uint64_t id = StreamID::make(next, !isClient, bidi != 0);
            if (!streamManager_.hasStream(id)) break;
            result.newStreams.push_back(id);
            CORVALIS_LOG(logger_, LogLevel::debug, "Adding streamID=" + std::to_string(id) + " to newStreams");
            ++next;
        }
    }
}

FrameProcessingResult QUICConnectionHandler::processFrames(std::span<const Frame> frames, EncryptionLevel level,
                                                           Instant now) {
    FrameProcessingResult result;
    processFrames(frames, level, now, result);
    return result;
}

void QUICConnectionHandler::processFrames(std::span<const Frame> frames, EncryptionLevel level, Instant now,
                                          FrameProcessingResult& result) {
    result.clear();
    for (const Frame& frame : frames) {
        const std::uint64_t frameType = rawValue(frame.frameType());
        if (!frameAllowed(frame, level)) {
            const QUICError error = QUICError::frameNotAllowed(frameType, levelName(level));
            throw TransportError(TransportErrorCode::protocolViolation, frameType, error.what());
        }
        try {
            if (frame.is<PaddingFrame>() || frame.is<PingFrame>() || frame.is<NewTokenFrame>() ||
                frame.is<DataBlockedFrame>() || frame.is<StreamDataBlockedFrame>() || frame.is<StreamsBlockedFrame>()) {
                continue;
            }
            if (const auto* ack = frame.getIf<AckFrame>()) {
                onAckFrame(*ack, level, now);
            } else if (const auto* crypto = frame.getIf<CryptoFrame>()) {
                if (auto r = cryptoStreamManager_.receive(*crypto, level); !r) {
                    throw TransportError(r.error().transportErrorCode(), frameType, r.error().description());
                }
                if (auto bytes = cryptoStreamManager_.read(level)) result.cryptoData.emplace_back(level, std::move(*bytes));
            } else if (const auto* stream = frame.getIf<StreamFrame>()) {
                if (logger_.isEnabled(LogLevel::trace)) {
                    logger_.log(LogLevel::trace, "STREAM frame: streamID=" + std::to_string(stream->streamID) +
                                                     ", isNew=" + (streamManager_.hasStream(stream->streamID) ? "false" : "true") +
                                                     ", isRemote=" + (isRemoteStream(stream->streamID) ? "true" : "false") +
                                                     ", dataLen=" + std::to_string(stream->data.size()) +
                                                     ", fin=" + (stream->fin ? "true" : "false"));
                }
                streamManager_.receive(*stream);
                collectNewPeerStreams(result);
                if (streamManager_.hasDataToRead(stream->streamID) || streamManager_.isStreamReceiveComplete(stream->streamID)) {
                    // The bytes stay with the stream (bounded by the credit this endpoint
                    // advertised) until the application reads them.
                    if (std::find(result.finishedStreams.begin(), result.finishedStreams.end(), stream->streamID) ==
                            result.finishedStreams.end() &&
                        std::none_of(result.streamData.begin(), result.streamData.end(),
                                     [&](const auto& p) { return p.first == stream->streamID; })) {
                        result.streamData.emplace_back(stream->streamID, Bytes{});
                    }
                }
            } else if (const auto* reset = frame.getIf<ResetStreamFrame>()) {
                streamManager_.handleResetStream(*reset);
                collectNewPeerStreams(result);
                result.resetStreams.emplace_back(reset->streamID, reset->applicationErrorCode);
            } else if (const auto* stop = frame.getIf<StopSendingFrame>()) {
                streamManager_.handleStopSending(*stop);
                collectNewPeerStreams(result);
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
                                                     ", retirePriorTo=" + std::to_string(ncid->retirePriorTo));
                }
                onNewConnectionIDFrame(*ncid, frameType, now, result);
            } else if (const auto* retire = frame.getIf<RetireConnectionIDFrame>()) {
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
                                    ", isAppError=" + (close->isApplicationError ? "true" : "false"));
                }
                connectionState_.status = ConnectionStatus::draining;
                result.connectionClosed = true;
                result.closeFrame = *close;
            } else if (const auto* datagram = frame.getIf<DatagramFrame>()) {
                const auto announced = localTransportParams_.maxDatagramFrameSize;
                if (!announced || *announced == 0) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "DATAGRAM frame without max_datagram_frame_size");
                }
                if (FrameSize::frame(frame) > *announced) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "DATAGRAM frame larger than max_datagram_frame_size");
                }
                CORVALIS_LOG(logger_, LogLevel::trace,
                             "DATAGRAM frame received: " + std::to_string(datagram->data.size()) + " bytes");
                result.datagramsReceived.push_back(datagram->data.toBytes());
            } else if (frame.is<HandshakeDoneFrame>()) {
                if (connectionState_.role == ConnectionRole::server) {
                    throw TransportError(TransportErrorCode::protocolViolation, frameType,
                                         "HANDSHAKE_DONE received by a server");
                }
                CORVALIS_LOG(logger_, LogLevel::debug, "Received HANDSHAKE_DONE frame");
                handshakeComplete_ = true;
                connectionState_.status = ConnectionStatus::established;
                markHandshakeConfirmed();
                result.handshakeComplete = true;
            }
        } catch (const TransportError&) {
            throw;
        } catch (const std::exception& e) {
            throw transportErrorFor(e, frameType);
        }
    }
}

void QUICConnectionHandler::onAckFrame(const AckFrame& ack, EncryptionLevel level, Instant now) {
    const EncryptionLevel space = packetNumberSpace(level);
    if (ack.largestAcknowledged >= connectionState_.nextPacketNumber[idx(space)]) {
        throw TransportError(TransportErrorCode::protocolViolation, rawValue(FrameType::ack),
                             "ACK of packet " + std::to_string(ack.largestAcknowledged) + " that was never sent");
    }
    LossDetectionResult& result = ackResult_;
    pnSpaceManager_.onAckReceived(ack, space, now, result);
    for (const SentPacket& p : result.ackedPackets) {
        if (auto records = ledger_.take(space, p.id)) {
            for (const SentFrameRecord& r : *records) onRecordAcked(r);
        }
    }
    if (!result.ackedPackets.empty()) {
        congestionController_->onPacketsAcknowledged(result.ackedPackets, now, pnSpaceManager_.rttEstimator());
        probesOwed_[idx(space)] = 0;
    }
    onAckECNFeedback(ack, space, result.ackedPackets.size(), now);
    if (space == EncryptionLevel::application) {
        std::vector<SentPacket> none;
        settlePMTUProbe(result.ackedPackets, none, now);
    }
    onPacketsLost(result.lostPackets, now);
}

std::optional<PMTUDiscoveryManager::ProbeRequest> QUICConnectionHandler::nextPMTUProbe(Instant now) {
    // Probing starts once the handshake is confirmed (RFC 9000 section 14.3), one probe at a time.
    if (!handshakeConfirmed_ || closeFrame_ || pmtuProbePacket_) return std::nullopt;
    if (pmtuDiscovery_.state() == PMTUState::disabled || pmtuDiscovery_.state() == PMTUState::error) return std::nullopt;
    if (pmtuDiscovery_.isProbing()) return std::nullopt;
    // Only sizes that fit the window go out (RFC 8899 section 4.4): ask again later.
    const int size = pmtuDiscovery_.searchLow() + (pmtuDiscovery_.searchHigh() - pmtuDiscovery_.searchLow() + 1) / 2;
    if (!canSendPacket(static_cast<std::size_t>(size), now)) return std::nullopt;
    return pmtuDiscovery_.generateProbe(now);
}

void QUICConnectionHandler::onPMTUProbeSent(std::uint64_t packetNumber, const PathChallengeData& challenge) {
    pmtuProbePacket_ = std::make_pair(packetNumber, challenge);
}

void QUICConnectionHandler::settlePMTUProbe(const std::vector<SentPacket>& acked, std::vector<SentPacket>& lost,
                                            Instant now) {
    if (!pmtuProbePacket_) return;
    const std::uint64_t pn = pmtuProbePacket_->first;
    const auto isProbe = [&](const SentPacket& p) {
        return p.id == pn && packetNumberSpace(p.encryptionLevel) == EncryptionLevel::application;
    };
    if (std::any_of(acked.begin(), acked.end(), isProbe)) {
        const PathChallengeData challenge = pmtuProbePacket_->second;
        pmtuProbePacket_.reset();
        if (auto size = pmtuDiscovery_.probeAcknowledged(challenge, now); size && *size > maxDatagramSize_) {
            CORVALIS_LOG(logger_, LogLevel::debug, "Path MTU probe of " + std::to_string(*size) + " bytes acknowledged");
            maxDatagramSize_ = *size;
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
    if (largest && ack.largestAcknowledged <= *largest) return;
    largest = ack.largestAcknowledged;
    // While marking is on, every packet leaves with ECT(0): each newly acknowledged one must show
    // up as an ECT(0) or CE count, or the path (or the peer) loses the marks.
    const bool marking = ecnManager_.isEnabled();
    if (!ack.ecnCounts) {
        if (marking && newlyAcked > 0) {
            CORVALIS_LOG(logger_, LogLevel::debug, "ECN validation failed: an ACK without ECN counts for marked packets");
            ecnManager_.disableECN();
        }
        return;
    }
    const ECNCountState counts(*ack.ecnCounts);
    const ECNCountState previous = ecnManager_.peerCounts(space);
    const std::uint64_t newCE = ecnManager_.processACKFeedback(counts, space);
    if (marking && ecnManager_.validationState() != ECNValidationState::failed) {
        const std::uint64_t ect0Increase = counts.ect0Count - previous.ect0Count;
        const std::uint64_t ceIncrease = counts.ceCount - previous.ceCount;
        const std::uint64_t increase = ect0Increase > UINT64_MAX - ceIncrease ? UINT64_MAX : ect0Increase + ceIncrease;
        if (increase < newlyAcked) {
            CORVALIS_LOG(logger_, LogLevel::debug, "ECN validation failed: fewer ECT(0) and CE counts than marked packets");
            ecnManager_.disableECN();
        }
    }
    // A CE mark is a congestion signal like a loss (RFC 9002 section 7.1), taken once per round trip.
    if (newCE > 0) congestionController_->onECNCongestionEvent(now);
}

void QUICConnectionHandler::onPacketsLost(std::vector<SentPacket>& lost, Instant now) {
    settlePMTUProbe({}, lost, now);
    if (lost.empty()) return;
    for (const SentPacket& p : lost) {
        if (auto records = ledger_.take(p.encryptionLevel, p.id)) {
            for (const SentFrameRecord& r : *records) requeueLost(r);
        }
    }
    if (pnSpaceManager_.checkPersistentCongestion(lost))
        congestionController_->onPersistentCongestion();
    else
        congestionController_->onPacketsLost(lost, now, pnSpaceManager_.rttEstimator());
}

void QUICConnectionHandler::onRecordAcked(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    if (r.kind == K::stream) streamManager_.onStreamFrameAcked(r.streamID, r.offset, r.length, r.fin);
    if (r.kind == K::resetStream) streamManager_.onResetStreamAcked(r.streamID);
    if (r.kind == K::crypto && !discarded_[idx(r.level)]) cryptoStreamManager_.onFrameAcked(r.level, r.offset, r.length);
    if (r.kind == K::retireConnectionID && outstandingRetirements_ > 0) --outstandingRetirements_;
}

void QUICConnectionHandler::requeueLost(const SentFrameRecord& r) {
    using K = SentFrameRecord::Kind;
    const EncryptionLevel level = r.level;
    // What a 0-RTT packet carried goes out again in 1-RTT packets once the 0-RTT keys are gone.
    if (discarded_[idx(level)] && level != EncryptionLevel::zeroRTT) return;
    switch (r.kind) {
        case K::crypto: cryptoStreamManager_.onFrameLost(level, r.offset, r.length); break;
        case K::stream:
            if (streamManager_.hasStream(r.streamID)) streamManager_.onStreamFrameLost(r.streamID, r.offset, r.length, r.fin);
            break;
        case K::resetStream: streamManager_.onResetStreamLost(r.streamID); break;
        case K::stopSending: streamManager_.onStopSendingLost(r.streamID); break;
        case K::maxData: streamManager_.onMaxDataLost(); break;
        case K::maxStreamData: streamManager_.onMaxStreamDataLost(r.streamID); break;
        case K::maxStreams: streamManager_.onMaxStreamsLost(r.bidirectional); break;
        case K::handshakeDone: controlQueue_[idx(EncryptionLevel::application)].emplace_back(HandshakeDoneFrame{}); break;
        case K::retireConnectionID:
            controlQueue_[idx(EncryptionLevel::application)].emplace_back(RetireConnectionIDFrame{r.value});
            break;
        case K::newConnectionID:
            if (const auto* issued = connectionIDManager_.issued(r.value); issued && !issued->isRetired) {
                NewConnectionIDFrame frame;
                frame.sequenceNumber = issued->sequenceNumber;
                frame.connectionID = issued->connectionID;
                frame.statelessResetToken = issued->statelessResetToken;
                controlQueue_[idx(EncryptionLevel::application)].emplace_back(frame);
            }
            break;
        default: break;
    }
}

// Keys per level.

KeyMaterialPair QUICConnectionHandler::deriveInitialKeys(const std::optional<ConnectionID>& connectionID,
                                                         std::optional<QUICVersion> version) {
    const ConnectionID id = connectionID.value_or(destinationConnectionID());
    KeyMaterialPair pair = keySchedule_.deriveInitialKeys(id, version.value_or(connectionState_.version));
    const bool isClient = connectionState_.role == ConnectionRole::client;
    const KeyMaterial& read = isClient ? pair.server : pair.client;
    const KeyMaterial& write = isClient ? pair.client : pair.server;
    CryptoContext context;
    context.opener = read.createCrypto().opener;
    context.sealer = write.createCrypto().sealer;
    cryptoContexts_[idx(EncryptionLevel::initial)] = context;
    discarded_[idx(EncryptionLevel::initial)] = false;
    return pair;
}

void QUICConnectionHandler::installKeys(const tls::KeysAvailableInfo& info) {
    const bool isClient = connectionState_.role == ConnectionRole::client;
    const QUICVersion version = connectionState_.version;
    if (info.level == EncryptionLevel::zeroRTT) {
        if (!info.clientSecret) throw QUICConnectionHandlerError::missingSecret("0-RTT requires client secret");
        const PacketProtectionPair pair = KeyMaterial::derive(*info.clientSecret, info.cipherSuite, version).createCrypto();
        CryptoContext context;
        if (isClient)
            context.sealer = pair.sealer;
        else
            context.opener = pair.opener;
        cryptoContexts_[idx(info.level)] = context;
        return;
    }
    if (!info.clientSecret || !info.serverSecret)
        throw QUICConnectionHandlerError::missingSecret("Both client and server secrets required");
    const Bytes& readSecret = isClient ? *info.serverSecret : *info.clientSecret;
    const Bytes& writeSecret = isClient ? *info.clientSecret : *info.serverSecret;
    CryptoContext context;
    context.opener = KeyMaterial::derive(readSecret, info.cipherSuite, version).createCrypto().opener;
    context.sealer = KeyMaterial::derive(writeSecret, info.cipherSuite, version).createCrypto().sealer;
    cryptoContexts_[idx(info.level)] = context;
    discarded_[idx(info.level)] = false;
    try {
        if (info.level == EncryptionLevel::application)
            keySchedule_.setApplicationSecrets(*info.clientSecret, *info.serverSecret, info.cipherSuite);
        else if (info.level == EncryptionLevel::handshake)
            keySchedule_.setHandshakeSecrets(*info.clientSecret, *info.serverSecret, info.cipherSuite);
    } catch (const std::exception&) {
        // The context is installed; the schedule only mirrors it.
    }
}

std::optional<CryptoContext> QUICConnectionHandler::cryptoContext(EncryptionLevel level) const {
    return cryptoContexts_[idx(level)];
}

void QUICConnectionHandler::discardLevel(EncryptionLevel level) {
    const std::size_t i = idx(level);
    if (level != EncryptionLevel::zeroRTT) {
        pnSpaceManager_.discardLevel(level);
        ledger_.discardLevel(level);
        probesOwed_[i] = 0;
    }
    cryptoStreamManager_.discardLevel(level);
    controlQueue_[i].clear();
    cryptoContexts_[i].reset();
    keySchedule_.discardKeys(level);
    discarded_[i] = true;
}

// Streams and datagrams.

std::uint64_t QUICConnectionHandler::openStream(bool bidirectional) {
    return streamManager_.openStream(bidirectional, StreamPriority::defaultPriority);
}

void QUICConnectionHandler::writeToStream(std::uint64_t streamID, ByteSpan data) { streamManager_.write(streamID, data); }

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
