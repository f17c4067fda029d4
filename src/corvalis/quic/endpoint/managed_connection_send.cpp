#include "corvalis/quic/endpoint/managed_connection.h"

#include <algorithm>
#include <array>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/quic/endpoint/managed_stream.h"
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/tls/engine/replay_protection.h"

// The managed connection's packet generation and timers.

namespace corvalis::quic {

// Packet generation.

std::optional<LongHeader> ManagedConnection::buildPacketHeader(EncryptionLevel level, std::uint64_t packetNumber) const {
    if (level == EncryptionLevel::application) {
        CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                          "Building Application packet (1-RTT): SCID=" + sourceConnectionID_.description() +
                              ", DCID=" + destinationConnectionID_.description());
        return std::nullopt;
    }
    const PacketType type = level == EncryptionLevel::initial     ? PacketType::initial
                            : level == EncryptionLevel::handshake ? PacketType::handshake
                                                                  : PacketType::zeroRTT;
    if (type != PacketType::zeroRTT) {
        CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                          std::string(type == PacketType::initial ? "Building Initial packet: SCID="
                                                                  : "Building Handshake packet: SCID=") +
                              sourceConnectionID_.description() + ", DCID=" + destinationConnectionID_.description());
    }
    std::optional<ByteView> token;
    if (level == EncryptionLevel::initial && !retryToken_.empty()) token = ByteView(retryToken_);
    return LongHeader(type, handler_.version(), destinationConnectionID_, sourceConnectionID_, token, std::nullopt,
                      std::nullopt, packetNumber, 4);
}

bool ManagedConnection::applyAmplificationLimit(std::size_t size) {
    if (!amplificationLimiter_.canSend(size)) return false;
    amplificationLimiter_.recordBytesSent(size);
    return true;
}

bool ManagedConnection::encryptAndFlush(std::span<const Frame> frames, EncryptionLevel level, Instant now,
                                        DatagramBatch& out, bool join, bool padInitial) {
    const bool eliciting = anyAckEliciting(frames);
    const std::uint64_t pn = handler_.packetNumberFor(level, eliciting, now);
    const std::optional<LongHeader> header = buildPacketHeader(level, pn);
    Bytes& buffer = join ? out.back() : out.add();
    const std::size_t start = buffer.size();
    const bool padEncoded = padInitial && level == EncryptionLevel::initial;
    // A 1-RTT packet is sealed now and masked with the rest of the round (applyHeaderMasks).
    std::optional<PacketProcessor::UnmaskedHeader> unmasked;
    Result<void, WireError> r;
    if (header) {
        r = packetProcessor_.encryptLongHeaderPacket(frames, *header, pn, padEncoded, buffer);
    } else if (auto sealed = packetProcessor_.sealShortHeaderPacket(frames, destinationConnectionID_, pn, buffer)) {
        unmasked = *sealed;
    } else {
        r = fail(std::move(sealed).error());
    }
    if (!r) {
        if (logger_.isEnabled(LogLevel::warning)) {
            const auto* tooLarge = r.error().getIf<PacketCodecError>();
            logger_.log(LogLevel::warning,
                        tooLarge && tooLarge->kind == PacketCodecError::Kind::packetTooLarge
                            ? "Oversized frame (" + std::to_string(tooLarge->size) + " > " + std::to_string(tooLarge->maxSize) +
                                  ") at " + levelName(level) + ": " + r.error().description()
                            : std::string("Packet at ") + levelName(level) + " not built: " + r.error().description(),
                        logSource, __func__, __LINE__);
        }
        if (!join) out.dropLast();
        return false;
    }
    // Built packets are recorded even when the limit holds the datagram back: its frames then
    // count as lost and go again.
    const std::size_t size = buffer.size() - start;
    const bool allowed = applyAmplificationLimit(size);
    const bool padded = padEncoded ||
                        std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.is<PaddingFrame>(); });
    handler_.recordSentPacket(SentPacket(pn, level, now, eliciting, eliciting || padded, static_cast<std::int64_t>(size)),
                              frames);
    if (!allowed) {
        if (join)
            buffer.resize(start);
        else
            out.dropLast();
        return false;
    }
    if (unmasked && !pendingHeaderMasks_.add(out, out.size() - 1, start, unmasked->packetNumberOffset,
                                             unmasked->packetNumberLength, *unmasked->headerProtection))
        logHeaderMaskFailure();
    CORVALIS_LOG_FROM(logger_, LogLevel::trace, logSource,
                      std::string("Emitting ") + levelName(level) + " packet: " + std::to_string(size) +
                          " bytes (" + std::to_string(frames.size()) + " frames)");
    return true;
}

void ManagedConnection::buildMTUPackets(EncryptionLevel level, Instant now, DatagramBatch& out, bool flushBeforeClose) {
    const std::size_t maxDatagram = static_cast<std::size_t>(packetProcessor_.maxDatagramSize());
    const bool coalescable = (level == EncryptionLevel::initial || level == EncryptionLevel::handshake) && !flushBeforeClose;
    for (int n = 0; n < 1024; ++n) {
        const std::size_t tokenLength = level == EncryptionLevel::initial ? retryToken_.size() : 0;
        const std::size_t overhead = MTUFramePacker::packetOverhead(level, destinationConnectionID_.length(),
                                                                    sourceConnectionID_.length(), tokenLength);
        // An Initial or Handshake packet joins the datagram of the one before it while it fits.
        std::size_t used = 0;
        if (openDatagram_.open) {
            if (coalescable && out.size() == openDatagram_.index + 1 &&
                out.back().size() + overhead + minimumCoalescedPayload <= maxDatagram)
                used = out.back().size();
            else
                closeOpenDatagram(now, out);
        }
        std::size_t maxPayload = MTUFramePacker::maxPayload(level, maxDatagram - used, destinationConnectionID_.length(),
                                                            sourceConnectionID_.length(), tokenLength);
        // Until the peer's address is validated, a server sends at most three times what it
        // received; what does not fit stays queued and unrecorded.
        const std::uint64_t room = amplificationLimiter_.availableSendWindow();
        const std::size_t smallest = level == EncryptionLevel::initial && used == 0 ? 1200 : overhead + 32;
        if (room < smallest) return;
        if (room < maxDatagram) maxPayload = std::min<std::size_t>(maxPayload, static_cast<std::size_t>(room) - overhead);
        // A tiny congestion window goes out in several smaller packets, each acknowledged.
        std::size_t datagram = maxDatagram;
        if (level == EncryptionLevel::application && !flushBeforeClose) {
            datagram = std::clamp(handler_.datagramSizeForWindow(maxDatagram), minimumPartialDatagram, maxDatagram);
            if (datagram < maxDatagram)
                maxPayload = std::min(maxPayload, MTUFramePacker::maxPayload(level, datagram, destinationConnectionID_.length(),
                                                                             sourceConnectionID_.length(), tokenLength));
        }
        bool mayElicit = handler_.probeOwed(level) || handler_.canSendPacket(datagram, now);
        if (!mayElicit && level == EncryptionLevel::application && !flushBeforeClose && handler_.hasSmallCongestionWindow()) {
            // Less than a full datagram left in a small congestion window: a smaller packet fills
            // it. With the few packets in flight of a lossy path, each one counts: it may be the
            // one whose acknowledgement keeps the flight going instead of a probe timeout. A large
            // window has acknowledgements enough in flight, and there a partial packet would only
            // cost the receiver one more packet for the same bytes.
            const std::int64_t window = handler_.availableWindow();
            if (window >= static_cast<std::int64_t>(minimumPartialDatagram) &&
                handler_.canSendPacket(static_cast<std::size_t>(window), now)) {
                mayElicit = true;
                maxPayload = std::min(maxPayload, MTUFramePacker::maxPayload(level, static_cast<std::size_t>(window),
                                                                             destinationConnectionID_.length(),
                                                                             sourceConnectionID_.length(), tokenLength));
            }
        }
        if (flushBeforeClose) {
            // The last flight carries what was written before the close as far as the congestion
            // window allows (the pacer is not waited for: nothing is sent after this flight).
            if (!handler_.hasDataToFlushBeforeClose() ||
                handler_.availableWindow() < static_cast<std::int64_t>(maxDatagram))
                return;
        }
        std::vector<Frame>& frames = flushBeforeClose ? handler_.nextFlushFrames(maxPayload, now)
                                                       : handler_.nextPacketFrames(level, maxPayload, mayElicit, now);
        if (frames.empty() || (flushBeforeClose && !anyAckEliciting(frames))) return;
        if (level == EncryptionLevel::application && maxDatagram >= 1200 && room >= 1200 &&
            std::any_of(frames.begin(), frames.end(),
                        [](const Frame& f) { return f.is<PathChallengeFrame>() || f.is<PathResponseFrame>(); })) {
            // A datagram that probes a path is at least 1200 bytes (RFC 9000 section 8.2.1).
            std::size_t used = 0;
            for (const Frame& f : frames) used += FrameSize::frame(f);
            const std::size_t target = 1200 - overhead;
            if (used < target) frames.emplace_back(PaddingFrame{target - used});
        }
        bool padInitial = true;
        bool keepOpen = false;
        if (coalescable) {
            // The datagram stays open for the next Initial or Handshake packet when one follows
            // and fits; else the datagram that carries an Initial packet is padded to 1200 bytes
            // by its last packet.
            std::size_t size = overhead;
            for (const Frame& f : frames) size += FrameSize::frame(f);
            const std::size_t after = used + size;
            const std::size_t nextOverhead = MTUFramePacker::packetOverhead(
                EncryptionLevel::handshake, destinationConnectionID_.length(), sourceConnectionID_.length(), 0);
            keepOpen = after + nextOverhead + minimumCoalescedPayload <= maxDatagram && room >= maxDatagram &&
                       longHeaderPacketFollows(level);
            const bool carriesInitial = level == EncryptionLevel::initial || (used > 0 && openDatagram_.carriesInitial);
            padInitial = !keepOpen && used == 0;
            if (!keepOpen && used > 0 && carriesInitial && after < PacketConstants::initialPacketMinSize)
                frames.emplace_back(PaddingFrame{PacketConstants::initialPacketMinSize - after});
            if (!encryptAndFlush(frames, level, now, out, used > 0, padInitial)) return;
            if (keepOpen) {
                openDatagram_.carriesInitial = carriesInitial;
                openDatagram_.lastLevel = level;
                openDatagram_.index = out.size() - 1;
            }
            openDatagram_.open = keepOpen;
        } else if (!encryptAndFlush(frames, level, now, out)) {
            return;
        }
        const bool eliciting = anyAckEliciting(frames);
        const bool isClose = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.is<ConnectionCloseFrame>(); });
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

bool ManagedConnection::longHeaderPacketFollows(EncryptionLevel level) const {
    if (handler_.hasAckElicitingData(level)) return true;
    return level == EncryptionLevel::initial && packetProcessor_.hasKeys(EncryptionLevel::handshake) &&
           handler_.hasAckElicitingData(EncryptionLevel::handshake);
}

void ManagedConnection::closeOpenDatagram(Instant now, DatagramBatch& out) {
    if (!openDatagram_.open) return;
    openDatagram_.open = false;
    if (!openDatagram_.carriesInitial || out.size() != openDatagram_.index + 1) return;
    const std::size_t used = out.back().size();
    const EncryptionLevel level = openDatagram_.lastLevel;
    const std::size_t overhead = MTUFramePacker::packetOverhead(level, destinationConnectionID_.length(),
                                                                sourceConnectionID_.length(),
                                                                level == EncryptionLevel::initial ? retryToken_.size() : 0);
    if (used + overhead >= PacketConstants::initialPacketMinSize || !packetProcessor_.hasKeys(level)) return;
    const std::array<Frame, 1> padding = {Frame(PaddingFrame{PacketConstants::initialPacketMinSize - used - overhead})};
    encryptAndFlush(padding, level, now, out, true, false);
}

void ManagedConnection::generateOutboundPackets(Instant now, DatagramBatch& out) {
    // The round's 1-RTT packets get their header masks together when it ends, however it ends.
    struct MaskAtEnd {
        ManagedConnection& connection;
        ~MaskAtEnd() { connection.applyHeaderMasks(); }
    } maskAtEnd{*this};
    openDatagram_ = OpenDatagram{};
    generateRound(now, out);
    closeOpenDatagram(now, out);
}

void ManagedConnection::applyHeaderMasks() noexcept {
    if (!pendingHeaderMasks_.apply()) logHeaderMaskFailure();
}

void ManagedConnection::logHeaderMaskFailure() noexcept {
    try {
        CORVALIS_LOG_FROM(logger_, LogLevel::warning, logSource, "Header protection failed: packets sent unmasked count as lost");
    } catch (...) {
        // Nothing more to say.
    }
}

void ManagedConnection::generateRound(Instant now, DatagramBatch& out) {
    if (terminated_ || handshakeState_ == HandshakeState::idle) return;
    if (packetProcessor_.keyUpdateDue(now)) {
        applyHeaderMasks();  // owed under the keys being replaced (a round started inside another)
        packetProcessor_.initiateKeyUpdate(now);
    }
    if (localCloseError_ || handshakeState_ == HandshakeState::closing) {
        if (closeSent_) return;
        // Stream data and FINs written just before the close go out first, in the same flight.
        if (!localCloseError_ && packetProcessor_.hasApplicationKeys()) buildMTUPackets(EncryptionLevel::application, now, out, true);
        // Once the handshake is confirmed the close goes in the highest level alone; before, the
        // peer may not read that level yet, so it goes at every level this side has keys for
        // (RFC 9000 section 10.2.3), Initial first.
        const bool confirmed = handler_.isHandshakeConfirmed();
        const auto levels = confirmed ? std::array{EncryptionLevel::application, EncryptionLevel::handshake, EncryptionLevel::initial}
                                      : std::array{EncryptionLevel::initial, EncryptionLevel::handshake, EncryptionLevel::application};
        for (EncryptionLevel level : levels) {
            const bool keys = level == EncryptionLevel::application ? packetProcessor_.hasApplicationKeys()
                                                                    : packetProcessor_.hasKeys(level);
            if (!keys) continue;
            closeSent_ = false;
            buildMTUPackets(level, now, out);
            if (closeSent_ && confirmed) break;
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
        if (!keys) continue;
        if (level == EncryptionLevel::zeroRTT || level == EncryptionLevel::application) closeOpenDatagram(now, out);
        // A path-MTU probe goes before the round's data: data would fill the congestion window
        // and, where the window stays small (a lossy path), leave a probe no room ever.
        if (level == EncryptionLevel::application) sendPMTUProbe(now, out);
        buildMTUPackets(level, now, out);
    }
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
    CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
                      "DPLPMTUD: sending probe packet (" + std::to_string(buffer.size()) + " bytes, target=" +
                          std::to_string(probe->packetSize) + ", challenge=" + std::to_string(probe->challengeData.size()) +
                          " bytes)");
    idleTimeout_.recordActivity(now);
}

void ManagedConnection::onTimerExpired(Instant now, DatagramBatch& out) {
    if (terminated_) return;
    if (idleTimeout_.checkTimeout(now)) {
        CORVALIS_LOG_FROM(logger_, LogLevel::debug, logSource, "Idle time-out for SCID=" + sourceConnectionID_.description());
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
    applyHeaderMasks();
    const bool started = packetProcessor_.initiateKeyUpdate(now);
    if (started) signalNeedsSend();
    return started;
}

}  // namespace corvalis::quic
