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
    CORVALIS_LOG(logger_, LogLevel::debug,
                 "close(error: " + (error ? "Optional(" + std::to_string(*error) + ")" : std::string("nil")) +
                     ") called for SCID=" + sourceConnectionID_.description());
    if (!terminated_ && handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed) {
        handler_.close(error ? std::optional<ConnectionCloseError>(ConnectionCloseError(*error)) : std::nullopt, false);
        handshakeState_ = HandshakeState::closing;
    }
    shutdown();
    signalNeedsSend();
    co_return;
}

asio::awaitable<void> ManagedConnection::close(std::uint64_t applicationError, std::string reason) {
    CORVALIS_LOG(logger_, LogLevel::info,
                 "close(applicationError: " + std::to_string(applicationError) + ", reason: " + reason +
                     ") called for SCID=" + sourceConnectionID_.description());
    if (!terminated_ && handshakeState_ != HandshakeState::closing && handshakeState_ != HandshakeState::closed) {
        handler_.close(ConnectionCloseError(applicationError, std::move(reason)), true);
        handshakeState_ = HandshakeState::closing;
    }
    shutdown();
    signalNeedsSend();
    co_return;
}

void ManagedConnection::shutdown() {
    CORVALIS_LOG(logger_, LogLevel::debug, "shutdown() called for SCID=" + sourceConnectionID_.description());
    resumeHandshakeWaiters(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
    resumeMigrationWaiters(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
    if (isShutdown_) return;
    isShutdown_ = true;
    incomingStreams_.finish();
    incomingDatagrams_.finish();
    auto readers = std::move(streamReaders_);
    streamReaders_.clear();
    for (StreamReader& reader : readers) reader.waiter.resume(std::make_exception_ptr(ManagedConnectionError::connectionClosed()));
}

// Stream operations.

void ManagedConnection::writeToStream(std::uint64_t streamID, ByteSpan data) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    handler_.writeToStream(streamID, data);
    signalNeedsSend();
}

void ManagedConnection::finishStream(std::uint64_t streamID) {
    if (isShutdown_) throw ManagedConnectionError::connectionClosed();
    handler_.finishStream(streamID);
    signalNeedsSend();
}

std::optional<Bytes> ManagedConnection::tryReadFromStream(std::uint64_t streamID) {
    if (isShutdown_) {
        // What arrived before the close is still read, up to the FIN; then the close shows.
        if (auto bytes = handler_.readFromStream(streamID); bytes && !bytes->empty()) return std::move(*bytes);
        if (!peerResetCodes_.count(streamID) &&
            (finishedStreams_.count(streamID) || !handler_.streamManager().hasStream(streamID) ||
             handler_.isStreamReceiveComplete(streamID))) {
            finishedStreams_.insert(streamID);
            return Bytes{};
        }
        throw ManagedConnectionError::connectionClosed();
    }
    if (const auto reset = peerResetCodes_.find(streamID); reset != peerResetCodes_.end())
        throw ManagedStreamError::streamReset(reset->second);
    if (auto bytes = handler_.readFromStream(streamID); bytes && !bytes->empty()) {
        signalNeedsSend();  // reading may have renewed flow-control credit
        return std::move(*bytes);
    }
    if (finishedStreams_.count(streamID) || !handler_.streamManager().hasStream(streamID) ||
        handler_.isStreamReceiveComplete(streamID)) {
        finishedStreams_.insert(streamID);
        return Bytes{};
    }
    return std::nullopt;
}

asio::awaitable<void> ManagedConnection::waitForStream(std::uint64_t streamID) {
    if (findStreamReader(streamID) != streamReaders_.end())
        throw ManagedConnectionError::invalidState("Concurrent read on stream " + std::to_string(streamID));
    return suspendInWaiter([this, streamID](Waiter::Handler handler) {
        streamReaders_.insert(streamReaderSlot(streamID), StreamReader{streamID, Waiter()})->waiter.hold(std::move(handler));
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
    signalNeedsSend();
}

void ManagedConnection::stopSendingStream(std::uint64_t streamID, std::uint64_t errorCode) {
    handler_.stopSending(streamID, errorCode);
    signalNeedsSend();
}

}  // namespace corvalis::quic
