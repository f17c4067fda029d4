#include "corvalis/webtransport/session/webtransport_stream.h"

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
      buffer_(std::make_shared<InitialDataBuffer>(std::move(initialData))) {}

asio::awaitable<Bytes> WebTransportStream::read() {
    if (auto buffered = buffer_->drain()) co_return std::move(*buffered);
    co_return co_await quicStream_->read();
}

asio::awaitable<Bytes> WebTransportStream::read(std::size_t maxBytes) {
    if (auto buffered = buffer_->drain(maxBytes)) co_return std::move(*buffered);
    co_return co_await quicStream_->read(maxBytes);
}

asio::awaitable<void> WebTransportStream::write(Bytes data) {
    co_await quicStream_->write(std::move(data));
}

asio::awaitable<void> WebTransportStream::closeWrite() {
    co_await quicStream_->closeWrite();
}

asio::awaitable<void> WebTransportStream::reset(std::uint32_t applicationErrorCode) {
    try {
        co_await quicStream_->reset(WebTransportStreamErrorCode::toHTTP3ErrorCode(applicationErrorCode));
    } catch (const std::exception&) {
        // A stream the QUIC layer has already forgotten has nothing left to reset.
    }
}

asio::awaitable<void> WebTransportStream::stopReading(std::uint32_t applicationErrorCode) {
    co_await quicStream_->stopSending(WebTransportStreamErrorCode::toHTTP3ErrorCode(applicationErrorCode));
}

std::string WebTransportStream::description() const {
    return "WebTransportStream(id=" + std::to_string(id()) + ", session=" + std::to_string(sessionID_) + ", " +
           std::string(webtransport::description(direction_)) + ", " + (isLocal_ ? "local" : "remote") + ", " +
           priority_.description() + ")";
}

}  // namespace corvalis::webtransport
