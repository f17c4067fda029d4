#pragma once
// The one implementation of QUICStreamProtocol: a small handle that keeps
// the stream's ID, direction, two local flags and bytes held back by a
// bounded read, and forwards everything else to its connection.

#include <cstdint>
#include <memory>

#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::quic {

class ManagedConnection;

class ManagedStream final : public QUICStreamProtocol {
public:
    ManagedStream(std::uint64_t id, std::weak_ptr<ManagedConnection> connection, bool isUnidirectional);
    ManagedStream(const ManagedStream&) = delete;
    ManagedStream& operator=(const ManagedStream&) = delete;
    /// What the connection kept for this stream's reads goes with the last handle.
    ~ManagedStream() override;

    [[nodiscard]] std::uint64_t id() const override { return id_; }
    [[nodiscard]] bool isUnidirectional() const override { return isUnidirectional_; }
    asio::awaitable<Bytes> read() override;
    asio::awaitable<Bytes> read(std::size_t maxBytes) override;
    asio::awaitable<std::optional<Bytes>> readUnlessClosed() override;
    asio::awaitable<void> write(Bytes data) override;
    asio::awaitable<void> writeView(ByteSpan data) override;
    /// The bytes join the send buffer at once, uncopied, after any wait for it to drain.
    asio::awaitable<void> writeShared(ByteSpan data, std::shared_ptr<const void> keepAlive) override;
    asio::awaitable<void> closeWrite() override;
    /// Abandons both directions: RESET_STREAM (and STOP_SENDING) go to the peer.
    asio::awaitable<void> reset(std::uint64_t errorCode) override;
    /// Abandons the receiving direction: STOP_SENDING goes to the peer.
    asio::awaitable<void> stopSending(std::uint64_t errorCode) override;

private:
    /// The most a write copies into the send buffer before the event loop runs again.
    static constexpr std::size_t writeSliceSize = 64 * 1024;
    /// The connection, when the stream can still be read; throws otherwise.
    [[nodiscard]] std::shared_ptr<ManagedConnection> readableConnection() const;

    std::uint64_t id_;
    bool isUnidirectional_;
    std::weak_ptr<ManagedConnection> connection_;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    Bytes overflowBuffer_;
};

}  // namespace corvalis::quic
