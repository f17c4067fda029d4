#include "corvalis/quic/connection/quic_connection_handler.h"

#include <algorithm>
#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/recovery/recovery_error.h"
#include "corvalis/quic/stream/stream_identifier.h"

// The connection core's outbound packets: queued frames and the frames of each packet.

namespace corvalis::quic {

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
                                         std::to_string(data.size()) + " bytes) at " + levelName(level), logSource, __func__, __LINE__);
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

    // An ACK that is not due yet rides along only in a packet that goes out anyway, and only when
    // the peer waits for one: whether the packet goes out is known once its other frames are in.
    // The peer's ACK-only packets wait for nothing: acknowledging each of them would hand a bulk
    // receiver an ACK frame to process every few packets for no use. A round that follows the
    // application's reads (the connection looks for flow-control credit to give) acknowledges
    // what those reads took at once, even alone: a bulk sender's window and loss detection run on
    // these ACKs (under 10 % loss, waiting for the ACK timer or a second packet made an 8 MB
    // download from ngtcp2 take a third longer).
    // Whether the round answers reads is asked only of a riding ACK, and before any frame is taken.
    bool ackRides = false;
    bool readsAnswered = false;
    if (level != EncryptionLevel::zeroRTT) {
        AckManager& acks = *pnSpaceManager_.ackManager(space);
        const std::optional<ECNCounts> ecn = ecnCountsForAck(space);
        std::optional<AckFrame> ack = pnSpaceManager_.generateAckFrame(space, now, localTransportParams_.ackDelayExponent, ecn);
        if (!ack && mayElicit && acks.hasPendingAckEliciting()) {
            readsAnswered = hasAckElicitingData(level);
            ack = acks.buildAckFrame(now, localTransportParams_.ackDelayExponent, ecn);
            ackRides = ack.has_value();
        }
        if (ack) {
            const std::size_t size = FrameSize::ackFrame(*ack);
            if (size <= budget) {
                budget -= size;
                packetFrames_.emplace_back(std::move(*ack));
            } else {
                ackRides = false;
            }
        }
    }
    if (!mayElicit) return packetFrames_;

    auto& control = controlQueue_[i];
    // Waiting control frames in order, as many as the budget holds.
    const auto takeControlFrames = [&] {
        while (!control.empty()) {
            const std::size_t size = FrameSize::frame(control.front());
            if (size > budget) break;
            budget -= size;
            packetFrames_.push_back(std::move(control.front()));
            control.pop_front();
        }
    };
    takeControlFrames();
    if (level == EncryptionLevel::application && pendingPathResponse_ && budget >= FrameSize::pathResponseFrame) {
        packetFrames_.emplace_back(PathResponseFrame{*pendingPathResponse_});
        budget -= FrameSize::pathResponseFrame;
        pendingPathResponse_.reset();
    }
    if (level != EncryptionLevel::zeroRTT) appendCrypto(level, budget, packetFrames_);

    const bool appData = (level == EncryptionLevel::application && mayCarryApplicationData()) || level == EncryptionLevel::zeroRTT;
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
            takeControlFrames();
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
    bool eliciting = anyAckEliciting(packetFrames_);
    const bool ackOfAckWanted = packetFrames_.size() > (ackRides ? 1u : 0u) && level != EncryptionLevel::zeroRTT &&
                                pnSpaceManager_.shouldElicitAckOfAck(space);
    if (!eliciting && (probesOwed_[idx(space)] > 0 || ackOfAckWanted) && budget >= FrameSize::pingFrame) {
        packetFrames_.emplace_back(PingFrame{});
        eliciting = true;
    }
    if (ackRides) {
        if (eliciting || readsAnswered) {
            pnSpaceManager_.ackManager(space)->onAckFrameSent();
        } else {
            packetFrames_.erase(packetFrames_.begin());
        }
    }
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
        if (mayCarryApplicationData() && (streamManager_.hasPendingStreamData() || streamManager_.hasPendingFlowControlFrames() ||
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
    for (EncryptionLevel level : packetNumberSpaceLevels) {
        if (auto ack = pnSpaceManager_.generateAckFrame(level, now, localTransportParams_.ackDelayExponent,
                                                        ecnCountsForAck(level))) {
            if (level == EncryptionLevel::application) controlBytes += FrameSize::ackFrame(*ack);
            emit(level, std::move(*ack));
        }
    }
    if (!handshakeComplete_) {
        CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource, "Handshake not complete, skipping stream frame generation");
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
        CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource, "Generated " + std::to_string(streamFrames.size()) + " stream frames");
    }
    for (const StreamFrame& f : streamFrames) emit(EncryptionLevel::application, f);
    return out;
}

}  // namespace corvalis::quic
