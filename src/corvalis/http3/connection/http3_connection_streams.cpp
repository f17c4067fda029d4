// The connection's unidirectional streams: the local control and QPACK
// streams, the loop over peer-initiated streams, stream types reassembled
// across reads, the peer's control stream and the peer's QPACK streams.
#include "corvalis/common/bytes.h"
#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/http3/http3_stream_type.h"
#include "corvalis/quic/endpoint/managed_errors.h"

namespace corvalis::http3 {

namespace {

// Sets up this side's control and QPACK streams and routes the streams the peer opens.
// processIncomingStreams starts a detached streamTask per stream, which goes by direction:
// handleIncomingUniStream reads the type varint and picks a handler, while
// handleIncomingBidiStream chooses between a WebTransport session and the request path. The peer's
// control stream must deliver SETTINGS first and then stays in readControlFrames; the QPACK
// streams are only drained. These tasks share the connection's state, its peer settings and the
// flags that admit one peer stream of each critical type, and violations on those streams end in
// closeForError.
constexpr std::string_view kStreamsSource = "HTTP3/HTTP3Connection+Streams";

/// Unidirectional streams of WebTransport sessions.
constexpr std::uint64_t webTransportUniStreamType = 0x54;

/// The connection-error code for a control frame that does not decode.
HTTP3ErrorCode codeForControlDecodingError(const HTTP3FrameDecodingError& error) {
    // Settings that are forbidden or repeated get the settings error. Other codec errors, and
    // decoding errors that are not codec errors at all, fall through to the general frame error.
    if (const auto* codec = error.getIf<HTTP3FrameCodecError>()) {
        if (codec->kind() == HTTP3FrameCodecError::Kind::duplicateSettingIdentifier ||
            codec->kind() == HTTP3FrameCodecError::Kind::http2SettingReceived)
            return HTTP3ErrorCode::settingsError;
    }
    return HTTP3ErrorCode::frameError;
}

}  // namespace

// Nothing is caught here: a failure to open or write the stream reaches the caller.
asio::awaitable<void> HTTP3Connection::openControlStream() {
    auto self = shared_from_this();
    // A local copy, so that the calls below keep using the same object across the suspension
    // points.
    auto quic = quic_;
    auto stream = co_await quic->openUniStream();
    // Stored before the write, so the member already refers to the stream while the write is
    // suspended or if it throws.
    localControlStream_ = stream;
    // The stream type and SETTINGS in one write.
    Bytes opening = HTTP3StreamTypes::encode(HTTP3StreamType::control);
    // Appends to the bytes already in the buffer. The type must come first, because the receiver
    // reads it before it can interpret any frame, just as handleIncomingUniStream does here.
    HTTP3FrameCodec::encode(HTTP3Frame::settings(announcedSettings()), opening);
    co_await stream->write(std::move(opening));
}

// Opens the two streams strictly one after the other. A throw while the encoder stream is opened
// or written leaves the decoder stream unopened.
asio::awaitable<void> HTTP3Connection::openQPACKStreams() {
    auto self = shared_from_this();
    auto quic = quic_;
    auto encoder = co_await quic->openUniStream();
    localQPACKEncoderStream_ = encoder;
    co_await encoder->write(HTTP3StreamTypes::encode(HTTP3StreamType::qpackEncoder));
    auto decoder = co_await quic->openUniStream();
    localQPACKDecoderStream_ = decoder;
    co_await decoder->write(HTTP3StreamTypes::encode(HTTP3StreamType::qpackDecoder));
}

// Holds the connection only weakly, so that waiting for the next stream does not keep it alive.
// The QUIC connection is held strongly, because the loop waits on it.
asio::awaitable<void> HTTP3Connection::processIncomingStreams(std::weak_ptr<HTTP3Connection> weak,
                                                              std::shared_ptr<quic::QUICConnectionProtocol> quic) {
    constexpr std::string_view operation = "processIncomingStreams(from:)";
    if (auto self = weak.lock())
        CORVALIS_LOG_AT(
            self->logger_, LogLevel::debug, kStreamsSource, operation,
            "processIncomingStreams started (role=" + std::string(toString(self->role_)) + ")");
    while (auto stream = co_await quic->incomingStreams().next()) {
        // Locked for this iteration alone and released before the next wait. If the connection is
        // gone, the loop ends without handling the stream.
        auto self = weak.lock();
        if (!self) co_return;
        auto& s = *stream;
        CORVALIS_LOG_AT(self->logger_, LogLevel::trace, kStreamsSource, operation,
                        "Received incoming stream id=" + std::to_string(s->id()) +
                            ", isUni=" + (s->isUnidirectional() ? "true" : "false") +
                            " (role=" + std::string(toString(self->role_)) + ")");
        // IDs divisible by 4 are bidirectional streams opened by the client. The member holds the
        // ID after the highest one seen: stream 8 raises it to 12, and stream 4 arriving later
        // leaves it at 12, since max(12, 8) is 12.
        if (!s->isUnidirectional() && s->id() % 4 == 0)
            self->nextPeerRequestStreamID_ = std::max(self->nextPeerRequestStreamID_, s->id() + 4);
        // The logger is copied only when trace is enabled; an empty tracer makes streamTask skip
        // both of its lines.
        std::optional<Logger> tracer;
        if (self->logger_.isEnabled(LogLevel::trace)) tracer = self->logger_;
        // Detached, so a long-lived stream, such as the control stream, does not hold up the loop.
        // Handlers of different streams can therefore interleave wherever they suspend, and shared
        // flags must be set before the first wait.
        spawnDetached(*self->executor_, streamTask(weak, s, std::move(tracer)));
    }
    // Reached when the transport has no further streams to give. The early return above skips
    // this, as there is then no connection left to mark.
    if (auto self = weak.lock()) {
        CORVALIS_LOG_AT(
            self->logger_, LogLevel::debug, kStreamsSource, operation,
            "processIncomingStreams ended (role=" + std::string(toString(self->role_)) + ")");
        // QUIC has shut down: nothing more will arrive on this connection.
        self->markClosed(std::nullopt);
        // The connection is already marked closed when this runs, and self stays locked until the
        // notification has finished.
        co_await self->notifyWebTransportClosing();
    }
}

asio::awaitable<void> HTTP3Connection::streamTask(std::weak_ptr<HTTP3Connection> weak,
                                                  std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                  std::optional<Logger> tracer) {
    constexpr std::string_view operation = "processIncomingStreams(from:)";
    // Direction, handler name and ID are taken now because the stream is moved into the handler
    // below, while the last log line still needs them.
    const bool uni = stream->isUnidirectional();
    const std::string_view handler = uni ? "handleIncomingUniStream" : "handleIncomingBidiStream";
    const std::uint64_t id = stream->id();
    // The task keeps its own logger: the finished line is written when the connection is gone too.
    if (tracer)
        CORVALIS_LOG_AT(*tracer, LogLevel::trace, kStreamsSource, operation,
                        std::string(handler) + " task starting for stream " + std::to_string(id));
    // The lock lasts for the whole handler, so the connection outlives the stream's processing. If
    // it is already gone, the stream is dropped unhandled. An exception leaving the handler also
    // skips the finished line.
    if (auto self = weak.lock()) {
        if (uni)
            co_await self->handleIncomingUniStream(std::move(stream));
        else
            co_await self->handleIncomingBidiStream(std::move(stream));
    }
    if (tracer)
        CORVALIS_LOG_AT(*tracer, LogLevel::trace, kStreamsSource, operation,
                        std::string(handler) + " task finished for stream " + std::to_string(id));
}

asio::awaitable<void> HTTP3Connection::handleIncomingUniStream(std::shared_ptr<quic::QUICStreamProtocol> stream) {
    constexpr std::string_view operation = "handleIncomingUniStream(_:)";
    auto self = shared_from_this();
    // Keeps its partial value between reads, so the type may be split at any byte.
    VarintPrefixReader typeReader;
    Bytes remaining;
    // Shared by the two ways a type can stay incomplete: a failing read and a stream that ends in
    // the middle of the varint.
    const auto typeIncomplete = [&] {
        CORVALIS_LOG_AT(logger_, LogLevel::warning, kStreamsSource, operation,
                        "handleIncomingUniStream: failed to decode stream type from stream " +
                            std::to_string(stream->id()));
    };
    CORVALIS_LOG_AT(
        logger_, LogLevel::trace, kStreamsSource, operation,
        "handleIncomingUniStream: reading type from stream " + std::to_string(stream->id()));
    // The type may arrive over several reads.
    while (true) {
        Bytes chunk;
        try {
            chunk = co_await stream->read();
        } catch (...) {
            typeIncomplete();
            co_return;
        }
        CORVALIS_LOG_AT(logger_, LogLevel::trace, kStreamsSource, operation,
                        "handleIncomingUniStream: got " + std::to_string(chunk.size()) +
                            " bytes from stream " + std::to_string(stream->id()) + ": " +
                            hexString(chunk));
        // An empty chunk is the end of the stream. Ending before the first type byte is only
        // traced; ending partway through the type is logged as a warning.
        if (chunk.empty()) {
            if (typeReader.consumedCount() > 0) {
                typeIncomplete();
            } else {
                CORVALIS_LOG_AT(logger_, LogLevel::trace, kStreamsSource, operation,
                                "handleIncomingUniStream: empty data from stream " +
                                    std::to_string(stream->id()) + ", returning");
            }
            co_return;
        }
        ByteSpan data(chunk);
        // Tests whether a value is present, not whether it is nonzero, so the control type 0 ends
        // the loop too. Example: 0x54 is above 63 and takes two bytes, 40 54. If the reads bring
        // 40 and then 54 04, the first feed yields nothing, the second completes the type, and 04
        // stays in data as the first byte of the stream's content.
        if (typeReader.feed(data)) {
            remaining.assign(data.begin(), data.end());
            break;
        }
    }
    const std::uint64_t type = typeReader.value();
    if (type == webTransportUniStreamType && webTransportHandler_) {
        CORVALIS_LOG_AT(logger_, LogLevel::debug, kStreamsSource, operation,
                        "handleIncomingUniStream: stream " + std::to_string(stream->id()) +
                            " is WebTransport uni stream (type 0x54)");
        // A local copy keeps the handler in use here independent of the member while the call is
        // suspended.
        auto handler = webTransportHandler_;
        co_await handler->routeWebTransportUniStream(stream, std::move(remaining));
        co_return;
    }
    const auto classification = HTTP3StreamClassification::classify(type);
    CORVALIS_LOG_AT(logger_, LogLevel::trace, kStreamsSource, operation,
                    "handleIncomingUniStream: stream " + std::to_string(stream->id()) +
                        " classified as " + classification.description() +
                        ", remainingData=" + std::to_string(remaining.size()) + " bytes");
    if (const auto* known = std::get_if<HTTP3StreamClassification::Known>(&classification.value)) {
        switch (known->type) {
            case HTTP3StreamType::control:
                CORVALIS_LOG_AT(logger_, LogLevel::debug, kStreamsSource, operation,
                                "handleIncomingUniStream: stream " + std::to_string(stream->id()) +
                                    " is CONTROL stream, calling handleIncomingControlStream");
                // The bytes read behind the type go along, since the SETTINGS frame often arrives
                // in the same read and would otherwise be lost.
                co_await handleIncomingControlStream(stream, std::move(remaining));
                co_return;
            case HTTP3StreamType::qpackEncoder:
                // The remaining bytes are not passed on for either QPACK stream, because
                // drainQPACKStream discards content anyway.
                co_await handleIncomingQPACKEncoderStream(stream);
                co_return;
            case HTTP3StreamType::qpackDecoder:
                co_await handleIncomingQPACKDecoderStream(stream);
                co_return;
            case HTTP3StreamType::push:
                // A server is never pushed to, and this client asks for no push: the stream is
                // refused like one of an unknown type.
                break;
        }
    }
    // GREASE, unknown types (and WebTransport streams without a session): reading is aborted with
    // H3_STREAM_CREATION_ERROR (RFC 9114 section 6.2.3). What the peer sent and still sends is
    // dropped, and the stream goes, handing its slot back to the peer, once the peer's reset or
    // FIN gives its final size.
    try {
        co_await stream->stopSending(wireValue(HTTP3ErrorCode::streamCreationError));
    } catch (...) {
        // The connection is gone: nothing more arrives anyway.
    }
}

asio::awaitable<void> HTTP3Connection::handleIncomingBidiStream(std::shared_ptr<quic::QUICStreamProtocol> stream) {
    auto self = shared_from_this();
    // With no session, running or ended, there is nothing to match a prefix against, so the stream
    // goes to the request path unread.
    if (!webTransportHandler_ || (!webTransportHandler_->hasSessions() && !webTransportHandler_->hasEndedSessions())) {
        co_await handleIncomingRequestStream(std::move(stream));
        co_return;
    }
    // A stream of a session starts with the session ID; a request starts with a frame type.
    VarintPrefixReader prefix;
    // Collects whole chunks, prefix included, because the request path has to parse the same bytes
    // again from the start.
    Bytes bytesRead;
    std::optional<std::uint64_t> value;
    bool readFailed = false;
    while (!value) {
        Bytes chunk;
        try {
            chunk = co_await stream->read();
        } catch (...) {
            readFailed = true;
            break;
        }
        // A stream that ends inside the prefix leaves value empty but bytesRead filled. It passes
        // the check below and goes to the request path, which resets it as incomplete when no more
        // bytes come.
        if (chunk.empty()) break;
        ByteSpan data(chunk);
        value = prefix.feed(data);
        bytesRead.insert(bytesRead.end(), chunk.begin(), chunk.end());
    }
    // A failed read counts as incomplete even if earlier chunks brought bytes.
    if (readFailed || (!value && bytesRead.empty())) {
        // Reset before its first bytes were read, or ended before it carried any: an incomplete
        // request, ended like one on the request path (RESET_STREAM, and STOP_SENDING while the
        // peer's side is open), so the stream closes and its slot goes back to the peer.
        try {
            co_await stream->reset(wireValue(HTTP3ErrorCode::requestIncomplete));
        } catch (...) {
            // The connection is gone: the stream went with it.
        }
        co_return;
    }
    // The member is read again and checked for null, because the reads above suspended and the
    // earlier test may no longer hold.
    auto handler = webTransportHandler_;
    // A stream of a session that has ended is the WebTransport side's to refuse: read as a
    // request, it would wait for a request that never comes.
    if (value && handler && (handler->ownsSession(*value) || handler->endedSession(*value))) {
        CORVALIS_LOG_AT(logger_, LogLevel::debug, kStreamsSource, "handleIncomingBidiStream(_:)",
                        "handleIncomingBidiStream: stream " + std::to_string(stream->id()) +
                            " matched WebTransport session " + std::to_string(*value));
        // Cuts off the session ID only. With session 4, the bytes 04 AA BB have a consumed count
        // of 1, and AA BB are delivered.
        Bytes initialData(bytesRead.begin() + static_cast<std::ptrdiff_t>(prefix.consumedCount()), bytesRead.end());
        co_await handler->deliverBidirectionalStream(*value, stream, std::move(initialData));
        co_return;
    }
    // No session matched, so the prefix was the start of a frame, and all bytes are replayed into
    // the request reader.
    co_await handleIncomingRequestStreamWithBuffer(std::move(stream), std::move(bytesRead));
}

// Returns the next complete frame, or nothing once the control stream is finished with. In the
// latter case the connection is already closed or closeForError has run, so callers simply return.
asio::awaitable<std::optional<HTTP3Frame>> HTTP3Connection::nextControlFrame(quic::QUICStreamProtocol& stream,
                                                                             HTTP3FrameReader& reader) {
    while (true) {
        // Judges the announced size before the whole frame has been collected, so an oversized
        // frame is refused instead of buffered. A frame of exactly maxControlFrameSize still
        // passes.
        if (const auto size = HTTP3FrameCodec::peekFrameSize(reader.buffered()); size && *size > maxControlFrameSize) {
            co_await closeForError(HTTP3ErrorCode::excessiveLoad);
            co_return std::nullopt;
        }
        // There are three outcomes: a decoding error, a complete frame, or no complete frame yet.
        // Only the last one reads more, so several frames from one chunk are returned by
        // successive calls with the same reader.
        auto next = reader.next();
        if (!next) {
            co_await closeForError(codeForControlDecodingError(next.error()));
            co_return std::nullopt;
        }
        if (*next) co_return std::move(**next);
        Bytes chunk;
        try {
            // An absent result and an empty chunk differ: the first means the connection has
            // closed and no error is due, the second means the peer ended the stream.
            auto read = co_await stream.readUnlessClosed();
            if (!read) co_return std::nullopt;  // the connection is gone already
            chunk = std::move(*read);
        } catch (...) {
            // A failed read, for example after a reset by the peer, is treated like the end of the
            // stream.
            chunk.clear();
        }
        // The connection may have closed during the wait; without this check an empty chunk would
        // then raise a second error.
        if (isClosed()) co_return std::nullopt;
        if (chunk.empty()) {
            // The control stream may not end (RFC 9114 section 6.2.1).
            co_await closeForError(HTTP3ErrorCode::closedCriticalStream);
            co_return std::nullopt;
        }
        reader.append(chunk);
    }
}

asio::awaitable<void> HTTP3Connection::handleIncomingControlStream(std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                                   Bytes remainingData) {
    auto self = shared_from_this();
    constexpr std::string_view operation = "handleIncomingControlStream(_:remainingData:)";
    CORVALIS_LOG_AT(logger_, LogLevel::debug, kStreamsSource, operation,
                    "handleIncomingControlStream: stream " + std::to_string(stream->id()) +
                        ", remainingData=" + std::to_string(remainingData.size()) +
                        " bytes: " + hexString(remainingData));
    // The test and the setting of the flag have no suspension between them, so two control streams
    // handled concurrently cannot both get through.
    if (peerControlStreamReceived_) {
        CORVALIS_LOG_AT(logger_, LogLevel::warning, kStreamsSource, operation,
                        "Duplicate peer control stream " + std::to_string(stream->id()));
        co_await closeForError(HTTP3ErrorCode::streamCreationError);
        co_return;
    }
    peerControlStreamReceived_ = true;
    peerControlStream_ = stream;
    // Lives in this coroutine for as long as the control stream is read. Bytes that arrived behind
    // SETTINGS stay in it for readControlFrames, which borrows it by reference.
    HTTP3FrameReader reader;
    reader.append(remainingData);
    CORVALIS_LOG_AT(logger_, LogLevel::debug, kStreamsSource, operation,
                    "handleIncomingControlStream: reading SETTINGS frame (buffer=" +
                        std::to_string(reader.bufferedCount()) + " bytes)");
    auto first = co_await nextControlFrame(*stream, reader);
    if (!first) co_return;
    CORVALIS_LOG_AT(logger_, LogLevel::trace, kStreamsSource, operation,
                    "handleIncomingControlStream: got frame: " + first->description());
    const auto* settings = first->getIf<HTTP3Frame::Settings>();
    if (!settings) {
        CORVALIS_LOG_AT(
            logger_, LogLevel::warning, kStreamsSource, operation,
            "handleIncomingControlStream: first frame is NOT settings: " + first->description());
        co_await closeForError(HTTP3ErrorCode::missingSettings);
        co_return;
    }
    CORVALIS_LOG_AT(
        logger_, LogLevel::info, kStreamsSource, operation,
        "handleIncomingControlStream: received peer SETTINGS: " + settings->settings.description());
    // Stored before the state change and the notification, so that whoever wakes up finds the
    // settings in place.
    peerSettings_ = settings->settings;
    // Only an initializing connection becomes ready. Any other state is kept rather than
    // overwritten, but waiters are still woken because the settings have arrived.
    if (state_.kind == State::Kind::initializing) {
        setState(State::ready());
        CORVALIS_LOG_AT(logger_, LogLevel::debug, kStreamsSource, operation,
                        "handleIncomingControlStream: state -> ready");
    } else {
        stateChanged_.notifyAll();
    }
    co_await readControlFrames(stream, reader);
}

asio::awaitable<void> HTTP3Connection::readControlFrames(std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                         HTTP3FrameReader& reader) {
    auto self = shared_from_this();
    // The loop ends without further action, since nextControlFrame has already dealt with the
    // reason.
    while (auto frame = co_await nextControlFrame(*stream, reader)) {
        // Checked before the rest, because unknown types are otherwise ignored further down.
        if (HTTP3ReservedFrameType::isReserved(frame->frameType())) {
            co_await closeForError(HTTP3ErrorCode::frameUnexpected);
            co_return;
        }
        const bool client = role_ == Role::client;
        // SETTINGS is refused here because handleIncomingControlStream has already consumed the
        // one permitted. MAX_PUSH_ID and the priority updates may only travel from client to
        // server, so just a client rejects them, and the priority branches below run on a server
        // only.
        if (frame->is<HTTP3Frame::Data>() || frame->is<HTTP3Frame::Headers>() || frame->is<HTTP3Frame::Settings>() ||
            frame->is<HTTP3Frame::PushPromise>() || (client && frame->is<HTTP3Frame::MaxPushID>()) ||
            (client && (frame->is<HTTP3Frame::PriorityUpdateRequest>() || frame->is<HTTP3Frame::PriorityUpdatePush>()))) {
            co_await closeForError(HTTP3ErrorCode::frameUnexpected);
            co_return;
        }
        // Reading goes on after a GOAWAY, as the control stream must stay open while remaining
        // requests finish.
        if (const auto* goaway = frame->getIf<HTTP3Frame::Goaway>()) {
            goawayStreamID_ = goaway->streamID;
            setState(State::goingAway(goaway->streamID));
        } else if (const auto* update = frame->getIf<HTTP3Frame::PriorityUpdateRequest>()) {
            if (!mayNameRequestStream(update->streamID)) {
                co_await closeForError(HTTP3ErrorCode::idError);
                co_return;
            }
            // The named request need not have arrived yet: dispatchRegularRequest looks for a
            // pending update and prefers it to the request's own priority field.
            receivePriorityUpdate(update->streamID, update->priority);
        } else if (frame->is<HTTP3Frame::PriorityUpdatePush>()) {
            // This server promises no pushes, so no push ID names one (RFC 9218 section 7.2).
            co_await closeForError(HTTP3ErrorCode::idError);
            co_return;
        }
        // CANCEL_PUSH, MAX_PUSH_ID on a server and unknown types are ignored.
    }
}

asio::awaitable<void> HTTP3Connection::handleIncomingQPACKEncoderStream(
    std::shared_ptr<quic::QUICStreamProtocol> stream) {
    co_await drainQPACKStream(std::move(stream), true);
}

asio::awaitable<void> HTTP3Connection::handleIncomingQPACKDecoderStream(
    std::shared_ptr<quic::QUICStreamProtocol> stream) {
    co_await drainQPACKStream(std::move(stream), false);
}

asio::awaitable<void> HTTP3Connection::drainQPACKStream(std::shared_ptr<quic::QUICStreamProtocol> stream, bool encoder) {
    auto self = shared_from_this();
    // A reference to the flag of the chosen direction, so that one body serves both streams while
    // each is admitted once.
    bool& received = encoder ? peerQPACKEncoderStreamReceived_ : peerQPACKDecoderStreamReceived_;
    if (received) {
        co_await closeForError(HTTP3ErrorCode::streamCreationError);
        co_return;
    }
    // Set before the first read suspends, so a second stream of the same type is rejected even
    // while this one is still being drained.
    received = true;
    (encoder ? peerQPACKEncoderStream_ : peerQPACKDecoderStream_) = stream;
    // With the static table only, nothing on these streams needs an answer.
    while (true) {
        // Replaced on each round, so the discarded content does not accumulate.
        Bytes chunk;
        try {
            auto read = co_await stream->readUnlessClosed();
            // The connection has closed by itself, so the end of this stream is no error.
            if (!read) co_return;
            chunk = std::move(*read);
        } catch (...) {
            // A failed read leaves the loop like a regular end, and both close the connection
            // below.
            chunk.clear();
        }
        if (chunk.empty()) break;
    }
    // The QPACK streams may not end (RFC 9204 section 4.2).
    co_await closeForError(HTTP3ErrorCode::closedCriticalStream);
}

}  // namespace corvalis::http3
