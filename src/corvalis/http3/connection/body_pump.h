// Feeding a message body from a request stream into its channel (internal to the connection).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "corvalis/http3/connection/http3_body.h"
#include "corvalis/http3/http3_frame.h"
#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::http3 {

/// The value in lower-case hexadecimal, without a prefix (frame types in error texts).
std::string lowerHex(std::uint64_t value);

/// What a body pump does with a frame that is not DATA: nothing for a frame that is
/// skipped, otherwise the error that fails the body.
using BodyFrameCheck = std::function<std::exception_ptr(const HTTP3Frame&)>;

/// Writes one DATA frame: its header, then the payload as given (no copy of it
/// into a frame buffer).
asio::awaitable<void> writeDataFrame(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes payload);
/// The same over bytes the caller keeps unchanged until the write completes: the stream reads
/// them in place.
/// With `keepAlive`, the payload is written shared (QUICStreamProtocol::writeShared).
asio::awaitable<void> writeDataFrameView(std::shared_ptr<quic::QUICStreamProtocol> stream, ByteSpan payload,
                                         std::shared_ptr<const void> keepAlive = nullptr);

/// Reads the body after the head: DATA payloads go to the channel (waiting while it is
/// full), other frames go through `checkFrame`. A stream that breaks off (reset, lost
/// connection, a frame cut short) fails the body rather than ending it as if it were
/// complete. `message` names the stream in errors ("request" or "response").
asio::awaitable<void> pumpBody(std::shared_ptr<quic::QUICStreamProtocol> stream,
                               std::shared_ptr<HTTP3FrameReader> reader, std::shared_ptr<BodyChannel> channel,
                               std::string_view message, BodyFrameCheck checkFrame);

}  // namespace corvalis::http3
