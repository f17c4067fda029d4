#include "corvalis/quic/endpoint/managed_connection.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/quic/endpoint/managed_stream.h"
#include "corvalis/quic/endpoint/version_negotiation.h"
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/tls/engine/replay_protection.h"

// The managed connection's public surface: streams, datagrams, close and shutdown.

namespace corvalis::quic {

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
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, protocolLogSource,
                 "close(error: " + (error ? "Optional(" + std::to_string(*error) + ")" : std::string("nil")) +
                     ") called for SCID=" + sourceConnectionID_.description());
    if (!terminated_ && handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed) {
        if (flushSignal_) flushSignal_();  // what was written before the close goes first
        handler_.close(error ? std::optional<ConnectionCloseError>(ConnectionCloseError(*error)) : std::nullopt, false);
        handshakeState_ = HandshakeState::closing;
    }
    shutdown();
    signalNeedsSend();
    co_return;
}

asio::awaitable<void> ManagedConnection::close(std::uint64_t applicationError, std::string reason) {
    CORVALIS_LOG_FROM(logger_, LogLevel::info, protocolLogSource,
                 "close(applicationError: " + std::to_string(applicationError) + ", reason: " + reason +
                     ") called for SCID=" + sourceConnectionID_.description());
    if (!terminated_ && handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed) {
        if (flushSignal_) flushSignal_();  // what was written before the close goes first
        handler_.close(ConnectionCloseError(applicationError, std::move(reason)), true);
        handshakeState_ = HandshakeState::closing;
    }
    shutdown();
    signalNeedsSend();
    co_return;
}

void ManagedConnection::shutdown() {
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, protocolLogSource, "shutdown() called for SCID=" + sourceConnectionID_.description());
    // The error is made only for waiters that there are (a connection is shut down more than once).
    if (!handshakeWaiters_.empty())
        resumeHandshakeWaiters(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
    if (!migrationWaiters_.empty())
        resumeMigrationWaiters(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
    if (isShutdown_) return;
    isShutdown_ = true;
    // No gap fills now: what the streams held past one goes.
    handler_.streamManager().dropDataPastGaps();
    incomingStreams_.finish();
    incomingDatagrams_.finish();
    sessionTickets_.finish();
    auto readers = std::move(streamReaders_);
    streamReaders_.clear();
    // A waiting read looks again and finds the close (or what arrived before it).
    for (StreamWaiter& reader : readers) reader.waiter.resume();
    auto writers = std::move(streamWriters_);
    streamWriters_.clear();
    if (writers.empty()) return;
    const std::exception_ptr closed = std::make_exception_ptr(ManagedConnectionError::connectionClosed());
    for (StreamWaiter& writer : writers) writer.waiter.resume(closed);
}

void ManagedConnection::notifyDatagramReceived(Bytes payload) {
    if (!isShutdown_) incomingDatagrams_.push(std::move(payload));
}

namespace {

void keepNewest(std::deque<Bytes>& list, Bytes data, std::size_t limit) {
    if (list.size() >= limit) list.pop_front();
    list.push_back(std::move(data));
}

std::vector<Bytes> takeAll(std::deque<Bytes>& list) {
    std::vector<Bytes> taken(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list.clear();
    return taken;
}

}  // namespace

std::optional<Bytes> ManagedConnection::handlePathChallenge(const PathChallengeData& data) {
    handler_.queueFrame(handler_.pathValidationManager().handleChallenge(data), EncryptionLevel::application);
    keepNewest(pendingPathResponses_, Bytes(data.begin(), data.end()), maxPendingPathData);
    signalNeedsSend();
    return std::nullopt;
}

bool ManagedConnection::handlePathResponse(const PathChallengeData& data, Instant now) {
    const auto path = handler_.pathValidationManager().handleResponse(data, now);
    if (!path) return false;
    onPathValidated(*path, now);
    return true;
}

Frame ManagedConnection::challengePath(const NetworkPath& path, Instant now) {
    Frame frame = handler_.initiatePathValidation(path, now);
    if (const auto* challenge = frame.getIf<PathChallengeFrame>())
        keepNewest(pendingPathChallenges_, Bytes(challenge->data.begin(), challenge->data.end()), maxPendingPathData);
    return frame;
}

std::vector<Bytes> ManagedConnection::getPendingPathChallenges() { return takeAll(pendingPathChallenges_); }

std::vector<Bytes> ManagedConnection::getPendingPathResponses() { return takeAll(pendingPathResponses_); }

void ManagedConnection::retryWithVersion(QUICVersion version) {
    throw QUICVersionError::versionNegotiationReceived({version});
}

// Stream operations.

void ManagedConnection::writeToStream(std::uint64_t streamID, ByteSpan data, std::shared_ptr<const void> keepAlive) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    // The peer asked this side to stop: the write fails with its code, also once the stream is gone.
    if (const auto stop = peerStopCodes_.find(streamID); stop != peerStopCodes_.end())
        throw ManagedStreamError::streamReset(stop->second);
    handler_.writeToStream(streamID, data, std::move(keepAlive));
    signalNeedsSend();
}

bool ManagedConnection::mustWaitToWrite(std::uint64_t streamID) const {
    if (isShutdown_) return false;
    const auto buffered = handler_.streamManager().bufferedSendBytes(streamID);
    return buffered && *buffered >= maxBufferedStreamBytes;
}

asio::awaitable<void> ManagedConnection::waitToWrite(std::uint64_t streamID) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    return suspendInWaiter([this, streamID](Waiter::Handler handler) {
        streamWriters_.push_back(StreamWaiter{streamID, Waiter()});
        streamWriters_.back().waiter.hold(std::move(handler));
    });
}

void ManagedConnection::resumeWriters() {
    for (std::size_t i = 0; i < streamWriters_.size();) {
        if (mustWaitToWrite(streamWriters_[i].streamID)) {
            ++i;
            continue;
        }
        Waiter waiter = std::move(streamWriters_[i].waiter);
        streamWriters_.erase(streamWriters_.begin() + static_cast<std::ptrdiff_t>(i));
        waiter.resume();
    }
}

void ManagedConnection::finishStream(std::uint64_t streamID) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    handler_.finishStream(streamID);
    signalNeedsSend();
}

std::optional<Bytes> ManagedConnection::tryReadFromStream(std::uint64_t streamID, bool* closed) {
    // This side stopped the stream's receiving (or reset it): nothing more will come, also once the
    // transport has released the stream.
    const bool stoppedHere =
        receiveStopped_.count(streamID) != 0 || handler_.streamManager().isStreamReceiveStopped(streamID);
    if (isShutdown_) {
        if (stoppedHere) throw ManagedStreamError::streamClosed();
        // What arrived before the close is still read, up to the FIN; then the close shows.
        if (auto bytes = handler_.readFromStream(streamID); bytes && !bytes->empty()) return std::move(*bytes);
        if (!peerResetCodes_.count(streamID) &&
            (!handler_.streamManager().hasStream(streamID) || handler_.isStreamReceiveComplete(streamID))) {
            return Bytes{};
        }
        if (closed) {
            *closed = true;
            return std::nullopt;
        }
        throw ManagedConnectionError::connectionClosed();
    }
    if (const auto reset = peerResetCodes_.find(streamID); reset != peerResetCodes_.end())
        throw ManagedStreamError::streamReset(reset->second);
    if (stoppedHere) throw ManagedStreamError::streamClosed();
    if (auto bytes = handler_.readFromStream(streamID); bytes && !bytes->empty()) {
        signalNeedsSend();  // reading may have renewed flow-control credit
        return std::move(*bytes);
    }
    // A stream read to its end is released once its sending side is done too: gone from the
    // table, it reads as ended.
    if (!handler_.streamManager().hasStream(streamID) || handler_.isStreamReceiveComplete(streamID)) return Bytes{};
    return std::nullopt;
}

asio::awaitable<void> ManagedConnection::waitForStream(std::uint64_t streamID) {
    if (findStreamReader(streamID) != streamReaders_.end())
        throw ManagedConnectionError::invalidState("Concurrent read on stream " + std::to_string(streamID));
    return suspendInWaiter([this, streamID](Waiter::Handler handler) {
        streamReaders_.insert(streamReaderSlot(streamID), StreamWaiter{streamID, Waiter()})->waiter.hold(std::move(handler));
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
    if (streamHandles_.count(streamID) != 0) receiveStopped_.insert(streamID);
    // Both directions are abandoned: a read waiting on the stream ends (nothing will be delivered
    // to it, and once the stream is released nothing looks at it again), a write learns of it.
    endStreamReader(streamID);
    resumeWriters();
    signalNeedsSend();
}

void ManagedConnection::streamHandleOpened(std::uint64_t streamID) { streamHandles_.insert(streamID); }

void ManagedConnection::streamHandleReleased(std::uint64_t streamID) {
    const auto it = streamHandles_.find(streamID);
    if (it == streamHandles_.end()) return;
    streamHandles_.erase(it);
    if (streamHandles_.count(streamID) != 0) return;
    peerResetCodes_.erase(streamID);
    peerStopCodes_.erase(streamID);
    receiveStopped_.erase(streamID);
    // The application is done with the stream: once the transport is too, its slot goes back.
    if (handler_.streamManager().releaseHold(streamID)) signalNeedsSend();
}

void ManagedConnection::stopSendingStream(std::uint64_t streamID, std::uint64_t errorCode) {
    handler_.stopSending(streamID, errorCode);
    if (streamHandles_.count(streamID) != 0) receiveStopped_.insert(streamID);
    // Nothing more will be delivered: a read waiting on the stream ends.
    endStreamReader(streamID);
    signalNeedsSend();
}

void ManagedConnection::endStreamReader(std::uint64_t streamID) {
    const auto it = findStreamReader(streamID);
    if (it == streamReaders_.end()) return;
    Waiter waiter = std::move(it->waiter);
    streamReaders_.erase(it);
    waiter.resume(std::make_exception_ptr(ManagedStreamError::streamClosed()));
}

}  // namespace corvalis::quic
