#pragma once
// The public face of QUIC to the layers above: a connection and its streams.
// Asynchronous operations are coroutines on the connection's event loop.

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/async_support.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/endpoint/socket_address.h"

namespace corvalis::quic {

class QUICDatagramError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { datagramTooLarge, datagramsNotSupported, connectionNotReady };
    static QUICDatagramError datagramTooLarge(std::int64_t size, std::int64_t maxAllowed) {
        return {Kind::datagramTooLarge, "Datagram payload too large: " + std::to_string(size) +
                                            " bytes (max: " + std::to_string(maxAllowed) + ")"};
    }
    static QUICDatagramError datagramsNotSupported() {
        return {Kind::datagramsNotSupported, "QUIC datagrams are not supported by this connection"};
    }
    static QUICDatagramError connectionNotReady() {
        return {Kind::connectionNotReady, "Connection is not ready for datagram operations"};
    }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    QUICDatagramError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

class QUICStreamProtocol {
public:
    virtual ~QUICStreamProtocol() = default;
    [[nodiscard]] virtual std::uint64_t id() const = 0;
    [[nodiscard]] virtual bool isUnidirectional() const = 0;
    [[nodiscard]] bool isBidirectional() const { return !isUnidirectional(); }
    /// The next chunk; an empty result is the end of the stream.
    virtual asio::awaitable<Bytes> read() = 0;
    virtual asio::awaitable<Bytes> read(std::size_t maxBytes) = 0;
    /// As read(), but the connection's close (where read() throws ManagedConnectionError) comes
    /// back as nothing: a reader that just stops then pays for no exception. Other failures
    /// throw as from read().
    virtual asio::awaitable<std::optional<Bytes>> readUnlessClosed() {
        try {
            co_return co_await read();
        } catch (const ManagedConnectionError&) {
        }
        co_return std::nullopt;
    }
    virtual asio::awaitable<void> write(Bytes data) = 0;
    /// Writes bytes that the caller keeps unchanged until the write completes; a stream that
    /// can read them in place saves copying them into a buffer of their own first.
    virtual asio::awaitable<void> writeView(ByteSpan data) { co_await write(Bytes(data.begin(), data.end())); }
    /// Writes bytes that `keepAlive` keeps alive and unchanged until the peer has them all (a
    /// mapped file): a stream that can send them from where they lie holds `keepAlive` that
    /// long instead of copying them.
    virtual asio::awaitable<void> writeShared(ByteSpan data, std::shared_ptr<const void> keepAlive) {
        (void)keepAlive;
        co_await writeView(data);
    }
    virtual asio::awaitable<void> closeWrite() = 0;
    virtual asio::awaitable<void> reset(std::uint64_t errorCode) = 0;
    virtual asio::awaitable<void> stopSending(std::uint64_t errorCode) = 0;
};

using IncomingStreams = AsyncQueue<std::shared_ptr<QUICStreamProtocol>>;
using IncomingDatagrams = AsyncQueue<Bytes>;

class QUICConnectionProtocol {
public:
    virtual ~QUICConnectionProtocol() = default;
    [[nodiscard]] virtual const std::optional<SocketAddress>& localAddress() const = 0;
    [[nodiscard]] virtual const SocketAddress& remoteAddress() const = 0;
    [[nodiscard]] virtual bool isEstablished() const = 0;
    /// Whether streams may be opened and written now: after the handshake, and on a server
    /// already once its first flight is out (its 1-RTT keys and the client's limits are known;
    /// what it writes then leaves as 0.5-RTT data).
    [[nodiscard]] virtual bool canWriteStreams() const { return isEstablished(); }
    [[nodiscard]] virtual bool is0RTTAccepted() const = 0;
    /// How many streams of a direction this side has allowed the peer to open (the highest
    /// stream limit announced so far); none when not known.
    [[nodiscard]] virtual std::optional<std::uint64_t> peerStreamLimit(bool bidirectional) const {
        (void)bidirectional;
        return std::nullopt;
    }
    virtual asio::awaitable<void> waitForHandshake() = 0;
    virtual asio::awaitable<std::shared_ptr<QUICStreamProtocol>> openStream() = 0;
    virtual asio::awaitable<std::shared_ptr<QUICStreamProtocol>> openUniStream() = 0;
    virtual IncomingStreams& incomingStreams() = 0;
    virtual asio::awaitable<void> sendDatagram(Bytes data) = 0;
    virtual IncomingDatagrams& incomingDatagrams() = 0;
    virtual asio::awaitable<void> close(std::optional<std::uint64_t> error = std::nullopt) = 0;
    virtual asio::awaitable<void> close(std::uint64_t applicationError, std::string reason) = 0;
};

}  // namespace corvalis::quic
