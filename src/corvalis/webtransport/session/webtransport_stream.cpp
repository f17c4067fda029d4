/*
 * Wraps one QUIC stream as a WebTransport stream whose copies share their state through pointers:
 * the bytes that came with the prefix, the flags for the two ends, and the handle count. Reads
 * empty the shared buffer before they touch the QUIC stream. Reads, writes, closes, resets and
 * stops mark a direction over, and once both are over the action given to onEnded() runs. A copy
 * made by record() shares all of this without counting as a handle, so the release action can run
 * while such a copy still exists.
 */
#include "corvalis/webtransport/session/webtransport_stream.h"

#include <utility>

#include "corvalis/webtransport/webtransport_error.h"

namespace corvalis::webtransport {

asio::awaitable<void> WebTransportStreamFraming::writeUnidirectionalHeader(quic::QUICStreamProtocol& stream,
                                                                           std::uint64_t sessionID) {
    co_await stream.write(unidirectionalHeader(sessionID));
}

asio::awaitable<void> WebTransportStreamFraming::writeBidirectionalHeader(quic::QUICStreamProtocol& stream,
                                                                          std::uint64_t sessionID) {
    co_await stream.write(bidirectionalHeader(sessionID));
}

// For a locally opened unidirectional stream readOver starts true, so closeWrite() alone ends it;
// for one the peer opened, reading to the empty chunk does.
WebTransportStream::WebTransportStream(std::shared_ptr<quic::QUICStreamProtocol> quicStream, std::uint64_t sessionID,
                                       WebTransportStreamDirection direction, bool isLocal,
                                       std::optional<quic::StreamPriority> priority, Bytes initialData)
    : quicStream_(std::move(quicStream)),
      sessionID_(sessionID),
      direction_(direction),
      isLocal_(isLocal),
      priority_(priority.value_or(direction == WebTransportStreamDirection::unidirectional
                                      ? quic::StreamPriority::webTransportUni
                                      : quic::StreamPriority::webTransportBidi)),
      buffer_(std::make_shared<InitialDataBuffer>(std::move(initialData))),
      end_(std::make_shared<EndState>()),
      handle_(std::make_shared<HandleState>()),
      handleRef_(handle_) {
    // A unidirectional stream has nothing to read when this side opened it, nothing to send when
    // the peer did.
    if (direction == WebTransportStreamDirection::unidirectional) (isLocal ? end_->readOver : end_->writeOver) = true;
}

// The check after storing covers a stream that ended earlier: the action then runs inside this
// call, so the caller must be ready for it.
void WebTransportStream::onEnded(std::function<void()> action) {
    end_->action = std::move(action);
    runIfEnded();
}

WebTransportStream WebTransportStream::record() const {
    WebTransportStream copy(*this);
    // Only the strong reference goes; handleRef_ stays, which is how handle() can later turn the
    // record back into a handle.
    copy.handle_.reset();
    return copy;
}

std::optional<WebTransportStream> WebTransportStream::handle() const {
    auto held = handleRef_.lock();
    if (!held) return std::nullopt;
    WebTransportStream copy(*this);
    copy.handle_ = std::move(held);
    return copy;
}

void WebTransportStream::onReleased(std::function<void()> action) {
    // Does nothing on a record. The action runs from the destructor of HandleState, so it must not
    // throw.
    if (handle_) handle_->released = std::move(action);
}

void WebTransportStream::markReadOver() const {
    end_->readOver = true;
    runIfEnded();
}

void WebTransportStream::markWriteOver() const {
    end_->writeOver = true;
    runIfEnded();
}

void WebTransportStream::runIfEnded() const {
    if (!hasEnded() || !end_->action) return;
    // Kept alive by `end_` while it runs; never runs twice.
    auto action = std::exchange(end_->action, nullptr);
    action();
}

asio::awaitable<Bytes> WebTransportStream::read() {
    // Handing out the last buffered bytes does not end reading: only a later read that returns an
    // empty chunk, or fails, does.
    if (auto buffered = buffer_->drain()) co_return std::move(*buffered);
    Bytes bytes;
    try {
        bytes = co_await quicStream_->read();
    } catch (...) {
        // Reset by the peer, or the stream or connection is gone: nothing more comes.
        markReadOver();
        throw;
    }
    if (bytes.empty()) markReadOver();
    co_return bytes;
}

asio::awaitable<Bytes> WebTransportStream::read(std::size_t maxBytes) {
    if (auto buffered = buffer_->drain(maxBytes)) co_return std::move(*buffered);
    Bytes bytes;
    try {
        bytes = co_await quicStream_->read(maxBytes);
    } catch (...) {
        markReadOver();
        throw;
    }
    if (bytes.empty()) markReadOver();
    co_return bytes;
}

// A successful write leaves the direction open; closeWrite(), reset() or a failure ends it.
asio::awaitable<void> WebTransportStream::write(Bytes data) {
    try {
        co_await quicStream_->write(std::move(data));
    } catch (...) {
        // Stopped by the peer, or the stream or connection is gone: nothing more goes out.
        markWriteOver();
        throw;
    }
}

asio::awaitable<void> WebTransportStream::closeWrite() {
    try {
        co_await quicStream_->closeWrite();
    } catch (...) {
        // The direction counts as over even when the FIN could not be sent, so a failed close does
        // not hold back the end action.
        markWriteOver();
        throw;
    }
    markWriteOver();
}

asio::awaitable<void> WebTransportStream::reset(std::uint32_t applicationErrorCode) {
    try {
        co_await quicStream_->reset(WebTransportStreamErrorCode::toHTTP3ErrorCode(applicationErrorCode));
    } catch (const std::exception&) {
        // A stream the QUIC layer has already forgotten has nothing left to reset.
    }
    // The QUIC reset abandons both directions.
    end_->readOver = true;
    markWriteOver();
}

// Unlike reset(), this passes a failure on to the caller, but reading is marked over first either
// way.
asio::awaitable<void> WebTransportStream::stopReading(std::uint32_t applicationErrorCode) {
    try {
        co_await quicStream_->stopSending(WebTransportStreamErrorCode::toHTTP3ErrorCode(applicationErrorCode));
    } catch (...) {
        markReadOver();
        throw;
    }
    markReadOver();
}

std::string WebTransportStream::description() const {
    return "WebTransportStream(id=" + std::to_string(id()) + ", session=" + std::to_string(sessionID_) + ", " +
           std::string(webtransport::description(direction_)) + ", " + (isLocal_ ? "local" : "remote") + ", " +
           priority_.description() + ")";
}

}  // namespace corvalis::webtransport
