#include "corvalis/quic/connection/quic_connection_handler.h"

#include <algorithm>
#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/stream/stream_identifier.h"

// The connection core's timers and close.

namespace corvalis::quic {

// Timers.

namespace {

/// Windows of fewer datagrams than this are paced in bursts of a quarter round trip.
constexpr std::int64_t smallWindowDatagrams = 16;
/// The shortest pacing burst: below it timer wake-ups would cost more than they spread.
constexpr Duration minimumPacingQuantum = std::chrono::microseconds(50);

}  // namespace

Duration QUICConnectionHandler::pacingQuantum() const {
    // How far ahead of its pacing instant a packet may leave: one wake-up sends what the pacer
    // allows within the quantum, not one packet per timer. A small window goes out in several
    // bursts across the round trip rather than in one: the peer acknowledges each burst, so more
    // than one acknowledgement is on its way and the loss of one no longer stalls the flight until
    // a probe timeout. Larger windows have acknowledgements enough in flight and go in bursts of
    // the timer granularity.
    const RTTEstimator& rtt = pnSpaceManager_.rttEstimator();
    if (!rtt.hasEstimate() || !hasSmallCongestionWindow()) return LossDetectionConstants::granularity;
    return std::clamp<Duration>(rtt.smoothedRTT() / 4, minimumPacingQuantum, LossDetectionConstants::granularity);
}

bool QUICConnectionHandler::hasSmallCongestionWindow() const {
    return congestionController_->congestionWindow() < smallWindowDatagrams * static_cast<std::int64_t>(maxDatagramSize_);
}

std::size_t QUICConnectionHandler::datagramSizeForWindow(std::size_t maxDatagram) const {
    // A peer acknowledges every second packet, and the packets of one burst with one ACK: a window
    // of two or three datagrams draws a single ACK per round trip, and losing it stalls the flight
    // until a probe timeout. Four packets per window, paced apart, draw two ACKs or more. Smaller
    // packets cost the peer more packets for the same bytes, so only a window this small splits.
    const std::int64_t window = congestionController_->congestionWindow();
    const auto full = static_cast<std::int64_t>(maxDatagram);
    if (window >= packetsPerTinyWindow * full) return maxDatagram;
    return static_cast<std::size_t>(window / packetsPerTinyWindow);
}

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
    for (EncryptionLevel level : packetNumberSpaceLevels) {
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
    // The start of the path-MTU search stays due until a round of sending has run at or after it.
    if (!closeFrame_ && pmtuSearchStart_ && pmtuDiscovery_.state() == PMTUState::base &&
        (*pmtuSearchStart_ > now || !lastSendRound_ || *lastSendRound_ < *pmtuSearchStart_))
        consider(pmtuSearchStart_);
    // The pacer matters only while data waits that the window would let out.
    if (!closeFrame_ &&
        (hasAckElicitingData(EncryptionLevel::application) || hasAckElicitingData(EncryptionLevel::zeroRTT)) &&
        (availableWindow() >= static_cast<std::int64_t>(maxDatagramSize_) || recoveryPacketAllowed_)) {
        // The pacing instant stays due until a round of sending has run at or after it.
        if (auto pace = congestionController_->nextSendTime()) {
            const Instant due = *pace - pacingQuantum();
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
        } else if (level == EncryptionLevel::application && streamManager_.hasPendingStreamData()) {
            // Stream data waits to be sent: the probes carry it. Data in flight is more often
            // received with its acknowledgement lost than lost itself; if it was lost, the
            // acknowledgement of a probe declares it so and it goes again then.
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

std::uint64_t QUICConnectionHandler::packetNumberFor(EncryptionLevel level, bool ackEliciting, Instant now) {
    if (level == EncryptionLevel::application && ackEliciting && packetNumberGapDue_) {
        packetNumberGapDue_ = false;
        // Windows of many datagrams draw ACKs enough by their size, and a sender that had sent all
        // it had is answering a request, not keeping a flight going.
        const RTTEstimator& rtt = pnSpaceManager_.rttEstimator();
        if (handshakeConfirmed_ && streamDataWaited_ && hasSmallCongestionWindow() && rtt.hasEstimate() &&
            (!lastPacketNumberGap_ || now - *lastPacketNumberGap_ >= rtt.smoothedRTT())) {
            lastPacketNumberGap_ = now;
            (void)connectionState_.getNextPacketNumber(level);
        }
    }
    return connectionState_.getNextPacketNumber(level);
}

void QUICConnectionHandler::endSendRound(Instant now) {
    lastSendRound_ = now;
    streamDataWaited_ = mayCarryApplicationData() && streamManager_.hasPendingStreamData();
    // Window growth is earned only while the application keeps the window full.
    congestionController_->setApplicationLimited(!hasAckElicitingData(EncryptionLevel::application) && availableWindow() > 0);
}

bool QUICConnectionHandler::canSendPacket(std::size_t size, Instant now) const {
    if (availableWindow() < static_cast<std::int64_t>(size) && !recoveryPacketAllowed_) return false;
    const auto pace = congestionController_->nextSendTime();
    return !pace || now + pacingQuantum() >= *pace;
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

}  // namespace corvalis::quic
