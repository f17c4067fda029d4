#pragma once
// The handle through which a session's user reads and writes one
// WebTransport stream: the QUIC stream, the session it belongs to, and the
// bytes that arrived together with the stream's prefix, handed out before
// anything else is read. Copies share one initial-data buffer.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/quic/stream/stream_priority.h"
#include "corvalis/webtransport/initial_data_buffer.h"
#include "corvalis/webtransport/webtransport_stream_framing.h"

namespace corvalis::webtransport {

namespace WebTransportStreamFraming {
/// Writes 0x54 and the session ID (below 2^62) with one write.
asio::awaitable<void> writeUnidirectionalHeader(quic::QUICStreamProtocol& stream, std::uint64_t sessionID);
/// Writes the session ID alone (below 2^62) with one write.
asio::awaitable<void> writeBidirectionalHeader(quic::QUICStreamProtocol& stream, std::uint64_t sessionID);
}  // namespace WebTransportStreamFraming

class WebTransportStream {
  public:
    /// Without a priority: urgency 4 not incremental (unidirectional), urgency 3 incremental (bidirectional).
    WebTransportStream(std::shared_ptr<quic::QUICStreamProtocol> quicStream, std::uint64_t sessionID,
                       WebTransportStreamDirection direction, bool isLocal,
                       std::optional<quic::StreamPriority> priority = std::nullopt, Bytes initialData = {});

    [[nodiscard]] const std::shared_ptr<quic::QUICStreamProtocol>& quicStream() const noexcept { return quicStream_; }
    [[nodiscard]] std::uint64_t id() const { return quicStream_->id(); }
    [[nodiscard]] std::uint64_t sessionID() const noexcept { return sessionID_; }
    [[nodiscard]] WebTransportStreamDirection direction() const noexcept { return direction_; }
    [[nodiscard]] bool isBidirectional() const noexcept { return direction_ == WebTransportStreamDirection::bidirectional; }
    [[nodiscard]] bool isUnidirectional() const noexcept { return !isBidirectional(); }
    [[nodiscard]] bool isLocal() const noexcept { return isLocal_; }
    [[nodiscard]] quic::StreamPriority priority() const noexcept { return priority_; }
    /// Bytes of the initial-data buffer not yet handed out.
    [[nodiscard]] std::size_t bufferedCount() const { return buffer_->size(); }

    /// The buffered bytes when there are any, else the QUIC stream's next chunk (empty at its end).
    asio::awaitable<Bytes> read();
    asio::awaitable<Bytes> read(std::size_t maxBytes);
    asio::awaitable<void> write(Bytes data);
    /// Sends the end of the stream (FIN).
    asio::awaitable<void> closeWrite();
    /// Resets the QUIC stream with 0x52E4A40D + code; never fails.
    asio::awaitable<void> reset(std::uint32_t applicationErrorCode);
    /// Asks the peer to stop sending (STOP_SENDING with 0x52E4A40D + code).
    asio::awaitable<void> stopReading(std::uint32_t applicationErrorCode);

    /// "WebTransportStream(id=4, session=0, bidirectional, local, StreamPriority(u=3, i=true))".
    [[nodiscard]] std::string description() const;

    /// Whether both directions are over: the end of the peer's data read (or reading stopped,
    /// or the peer's reset seen), and the end of this side's data sent (or the stream reset,
    /// or stopped by the peer). A unidirectional stream has only its one direction.
    [[nodiscard]] bool hasEnded() const noexcept { return end_->readOver && end_->writeOver; }
    /// Whether the end of the peer's data was read (or reading stopped, or the stream reset).
    [[nodiscard]] bool isReadOver() const noexcept { return end_->readOver; }
    /// Whether the end of this side's data was sent (or the stream reset, or stopped by the peer).
    [[nodiscard]] bool isWriteOver() const noexcept { return end_->writeOver; }
    /// Runs `action` once, through whichever copy of the handle sees the stream end (at once
    /// when it already has); a later call replaces an action not run yet.
    void onEnded(std::function<void()> action);

    // What the session keeps of a stream is a record, not a handle: the application's copies
    // are the handles, and once the last of them is gone the session lets go of the stream too.

    /// A copy that is no handle of the application (the session's record of the stream).
    [[nodiscard]] WebTransportStream record() const;
    /// A handle made from a record: nothing once the application holds no handle any more.
    [[nodiscard]] std::optional<WebTransportStream> handle() const;
    /// Runs `action` once the last handle is gone (copies made by record() do not count); a later
    /// call replaces the action. Call it on a handle.
    void onReleased(std::function<void()> action);

  private:
    /// What the copies of one handle know of its ends.
    struct EndState {
        bool readOver = false;
        bool writeOver = false;
        std::function<void()> action;
    };
    /// Shared by the application's handles of one stream; runs its action when the last goes.
    struct HandleState {
        HandleState() = default;
        HandleState(const HandleState&) = delete;
        HandleState& operator=(const HandleState&) = delete;
        ~HandleState() {
            if (released) released();
        }
        std::function<void()> released;
    };
    void markReadOver() const;
    void markWriteOver() const;
    void runIfEnded() const;

    std::shared_ptr<quic::QUICStreamProtocol> quicStream_;
    std::uint64_t sessionID_;
    WebTransportStreamDirection direction_;
    bool isLocal_;
    quic::StreamPriority priority_;
    std::shared_ptr<InitialDataBuffer> buffer_;
    std::shared_ptr<EndState> end_;
    /// Held by every handle; empty in a record.
    std::shared_ptr<HandleState> handle_;
    std::weak_ptr<HandleState> handleRef_;
};

}  // namespace corvalis::webtransport
