#pragma once
// What a WebTransport session needs of the HTTP/3 connection it runs on:
// its QUIC connection, its stream-priority tables and the sending of
// PRIORITY_UPDATE frames. The HTTP/3 connection provides it; tests provide
// doubles.

#include <asio.hpp>
#include <cstdint>
#include <memory>

#include "corvalis/http3/http3_stream_priorities.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::webtransport {

class WebTransportSessionHost {
  public:
    virtual ~WebTransportSessionHost() = default;
    virtual std::shared_ptr<quic::QUICConnectionProtocol> quicConnection() = 0;
    virtual http3::HTTP3StreamPriorities& streamPriorities() = 0;
    /// Sends a PRIORITY_UPDATE frame for the stream on the local control stream.
    virtual asio::awaitable<void> sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) = 0;
};

}  // namespace corvalis::webtransport
