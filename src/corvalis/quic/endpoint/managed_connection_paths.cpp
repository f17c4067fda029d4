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

// The managed connection's paths: peer address changes, path validation and client migration.

namespace corvalis::quic {

namespace {

AntiAmplificationLimiter validatedLimiter() {
    AntiAmplificationLimiter limiter(true);
    limiter.validateAddress();
    return limiter;
}

bool sameHost(const SocketAddress& a, const SocketAddress& b) { return a.ipAddress == b.ipAddress; }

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
    CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
                 "Peer address changed from " + currentRemoteAddress().description() + " to " + newAddress.description() +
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
        NetworkPath path{localAddress_ ? localAddress_->description() : std::string(), newAddress.description()};
        peerAddressValidation_ = startPathValidationRun(path, now);
        peerAddressValidation_->challengeDue = false;
        handler_.queueFrame(challengePath(path, now), EncryptionLevel::application);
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
            CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
                         "Validation of " + run.path.remoteAddress + " failed (timeout): back to " +
                             lastValidatedRemoteAddress().description() + " for SCID=" + sourceConnectionID_.description());
            peerAddressValidation_.reset();
            currentRemoteAddress_ = lastValidatedRemoteAddress();
            pathValidated_ = true;
            amplificationLimiter_ = validatedLimiter();
        } else if (now >= run.nextChallengeAt) {
            // One lost challenge or response must not fail the validation: another one, less often each time.
            handler_.queueFrame(challengePath(run.path, now), EncryptionLevel::application);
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
        CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource, "Path to " + path.remoteAddress + " validated");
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
    if ((peer && peer->disableActiveMigration) || peerDisableActiveMigration_) throw MigrationError::migrationDisabled();
    // Every local address uses its own connection ID (RFC 9000 section 9.5).
    if (!nextPeerConnectionID())
        throw MigrationError::noActiveConnectionID();
}

void ManagedConnection::startMigration(const SocketAddress& newLocalAddress, Instant now) {
    checkMigrationAllowed();
    const auto peer = nextPeerConnectionID();
    PathProbe probe;
    probe.localAddress = newLocalAddress;
    probe.run = startPathValidationRun(NetworkPath{newLocalAddress.description(), currentRemoteAddress().description()}, now);
    probe.run.nextChallengeAt = now;
    probe.destinationConnectionID = peer->connectionID;
    probe.destinationSequence = peer->sequenceNumber;
    CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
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
        frames[count++] = challengePath(probe.run.path, now);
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
    CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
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
    CORVALIS_LOG_FROM(logger_, LogLevel::info, logSource,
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

}  // namespace corvalis::quic
