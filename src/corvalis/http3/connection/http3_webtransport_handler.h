#pragma once
// The WebTransport side of one HTTP/3 connection. Sessions live above
// HTTP/3; the WebTransport layer installs one handler per connection, and
// the connection hands it the streams that belong to sessions.

#include <asio.hpp>
#include <cstdint>
#include <memory>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::http3 {

/// The WebTransport side of one connection (sessions live above HTTP/3); installed by the WebTransport layer.
class HTTP3WebTransportHandler {
public:
    virtual ~HTTP3WebTransportHandler() = default;
    [[nodiscard]] virtual bool hasSessions() const = 0;
    [[nodiscard]] virtual bool ownsSession(std::uint64_t sessionID) const = 0;
    /// Sessions of this connection that have ended and are still remembered: a stream the peer
    /// opened for one just before it ended may arrive after it, and is not a request.
    [[nodiscard]] virtual bool hasEndedSessions() const { return false; }
    [[nodiscard]] virtual bool endedSession(std::uint64_t /*sessionID*/) const { return false; }
    /// A peer bidi stream whose first varint names a session of ownsSession() or endedSession();
    /// initialData: the bytes after it.
    virtual asio::awaitable<void> deliverBidirectionalStream(std::uint64_t sessionID,
                                                             std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                             Bytes initialData) = 0;
    /// A peer uni stream of type 0x54; initialData: the bytes after the type (may be empty).
    virtual asio::awaitable<void> routeWebTransportUniStream(std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                             Bytes initialData) = 0;
    /// close(error:) before the QUIC close: abort every session (code 0), empty the table.
    virtual asio::awaitable<void> connectionClosing() = 0;
};

}  // namespace corvalis::http3
