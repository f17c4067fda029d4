// Client requests on the connection: request streams, the response reader
// (interim 1xx heads skipped), the body task that feeds the response body,
// and Extended CONNECT.
#include <cstdio>

#include "corvalis/http3/connection/body_pump.h"
#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/quic/endpoint/managed_errors.h"

namespace corvalis::http3 {

namespace {

/// Reads the response body after the head: trailers and other frames are skipped.
asio::awaitable<void> pumpResponseBody(std::shared_ptr<HTTP3Connection> connection,
                                       std::shared_ptr<quic::QUICStreamProtocol> stream,
                                       std::shared_ptr<HTTP3FrameReader> reader, std::shared_ptr<BodyChannel> channel) {
    (void)connection;  // kept alive while the body is read
    // The callback returns a null exception for whatever frame it is handed, so neither trailers
    // nor an extra frame turns into a body error here. The connection stays a parameter of this
    // coroutine rather than being moved on, which keeps it alive until the pump returns.
    co_await pumpBody(std::move(stream), std::move(reader), std::move(channel), "response",
                      [](const HTTP3Frame&) { return std::exception_ptr(); });
}

}  // namespace

// Makes its checks in order (request kind, connection state, peer settings, GOAWAY limit) before
// it opens anything, so a refused request uses up no stream. On success the header section is
// already written and the sending side is still open; the caller adds body and trailers and
// decides when to finish.
asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> HTTP3Connection::openRequestStream(const HTTP3Request& request,
                                                                                             bool extendedConnect) {
    if (extendedConnect && !request.isExtendedConnect())
        throw HTTP3Error::internalError("sendExtendedConnect requires a request with connectProtocol set");
    // Requests are accepted while still initializing, so a client need not wait for the peer's
    // SETTINGS. After a GOAWAY has moved the state to goingAway, or once closed, new ones are
    // refused.
    if (state_.kind != State::Kind::initializing && state_.kind != State::Kind::ready)
        throw HTTP3Error::internalError("Connection not ready (state: " + state_.description() + ")");
    // Applies only once the peer's SETTINGS are known; before that an Extended CONNECT goes out
    // unchecked.
    if (extendedConnect && peerSettings_ && !peerSettings_->enableConnectProtocol)
        throw HTTP3Error::settingsError("Peer has not enabled SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 9220 §3)");
    // The peer processes no stream at or above its GOAWAY limit.
    if (goawayStreamID_ && *goawayStreamID_ <= nextStreamID_)
        throw HTTP3Error(HTTP3ErrorCode::requestRejected, "Stream ID exceeds GOAWAY limit");
    auto self = shared_from_this();
    auto quic = quic_;
    auto stream = co_await quic->openStream();
    // Client-initiated bidirectional stream IDs are 4 apart (0, 4, 8), so this is the ID the next
    // GOAWAY check compares. With a limit of 8, a next ID of 4 passes and 8 is refused. The step
    // comes after the open, so a failed open leaves the count as it was.
    nextStreamID_ += 4;
    co_await stream->write(encodeFieldSection(request.toHeaderList()));
    co_return stream;
}

// Writes everything in the order HTTP/3 requires (HEADERS, DATA, trailers, FIN) and only then
// starts to read the response.
asio::awaitable<HTTP3Response> HTTP3Connection::sendRequest(HTTP3Request request) {
    auto self = shared_from_this();
    auto stream = co_await openRequestStream(request, false);
    // An empty body counts as no body: no zero-length DATA frame is sent. The body is moved out of
    // the request here; the trailers are still intact for the next step.
    if (request.body && !request.body->empty())
        co_await stream->write(HTTP3FrameCodec::encode(HTTP3Frame::data(std::move(*request.body))));
    if (request.trailers && !request.trailers->empty()) co_await stream->write(encodeFieldSection(*request.trailers));
    co_await stream->closeWrite();
    auto result = co_await readResponseStreaming(stream);
    co_return result;
}


asio::awaitable<HTTP3Response> HTTP3Connection::sendRequestWithBodyWriter(HTTP3Request request,
                                                                          HTTP3BodyProducer producer) {
    auto self = shared_from_this();
    auto stream = co_await openRequestStream(request, false);
    // Both callbacks hold the stream by value. The first takes ownership of its chunk; the second
    // sends a view, and keepAlive is passed along to hold the viewed bytes.
    HTTP3BodyWriter writer([stream](Bytes chunk) { return writeDataFrame(stream, std::move(chunk)); },
                           [stream](ByteSpan chunk, std::shared_ptr<const void> keepAlive) {
                               return writeDataFrameView(stream, chunk, std::move(keepAlive));
                           });
    // The producer must have finished before trailers and FIN go out, as no DATA may follow them.
    co_await producer(writer);
    if (request.trailers && !request.trailers->empty()) co_await stream->write(encodeFieldSection(*request.trailers));
    co_await stream->closeWrite();
    auto result = co_await readResponseStreaming(stream);
    co_return result;
}

// Decodes whatever the reader holds before reading more from the stream, and repeats until a final
// head appears. It returns at the head; the body arrives later through the channel, fed by a
// separate task.
asio::awaitable<HTTP3Response> HTTP3Connection::readResponseStreaming(std::shared_ptr<quic::QUICStreamProtocol> stream) {
    auto self = shared_from_this();
    auto reader = std::make_shared<HTTP3FrameReader>(fieldSectionLimit());
    while (true) {
        while (true) {
            auto event = reader->nextEvent();
            if (!event) event.error().raise();
            // An empty event means the buffer holds no further complete item, so more bytes are
            // needed.
            if (!*event) break;
            if (std::holds_alternative<HTTP3DataChunk>(**event))
                throw HTTP3Error::frameUnexpected("DATA frame before HEADERS");
            const HTTP3Frame& frame = std::get<HTTP3Frame>(**event);
            const std::uint64_t type = frame.frameType();
            // Tested before the skip below, so a reserved type is refused even if it was decoded
            // as an unknown frame.
            if (HTTP3ReservedFrameType::isReserved(type))
                throw HTTP3Error::frameUnexpected("Reserved frame type 0x" + lowerHex(type) + " (HTTP/2 only)");
            if (frame.is<HTTP3Frame::Unknown>() || frame.is<HTTP3Frame::PushPromise>()) continue;
            const auto* headers = frame.getIf<HTTP3Frame::Headers>();
            if (!headers)
                throw HTTP3Error::frameUnexpected("Frame type 0x" + lowerHex(type) + " not allowed on request stream");
            auto fields = decodeFieldSection(headers->payload);
            auto head = HTTP3ResponseHead::fromHeaderList(fields);
            if (!head) throw head.error();
            // An interim (1xx) head is not the response; the final one follows.
            if (head->status >= 100 && head->status <= 199) continue;
            auto channel = std::make_shared<BodyChannel>();
            HTTP3Body body(channel);
            // The task shares this reader, so body bytes that came in the same read as the head
            // are not lost. It also holds the connection, stream and channel, since it outlives
            // this call.
            spawnDetached(*executor_, pumpResponseBody(self, stream, reader, channel));
            co_return HTTP3Response::streaming(head->status, std::move(head->headers), std::move(body));
        }
        Bytes bytes;
        bool failed = false;
        try {
            bytes = co_await stream->read();
        } catch (const quic::ManagedStreamError& e) {
            // A reset does not set the flag: the bytes stay empty and it is reported below like a
            // FIN. Other read failures get the "closed" message.
            if (e.kind() != quic::ManagedStreamError::Kind::streamReset) failed = true;
        } catch (...) {
            failed = true;
        }
        if (failed) throw HTTP3Error::messageError("Stream closed before response HEADERS received");
        if (bytes.empty()) throw HTTP3Error::messageError("Stream FIN before response HEADERS received");
        reader->append(bytes);
    }
}

asio::awaitable<ExtendedConnectResult> HTTP3Connection::sendExtendedConnect(HTTP3Request request) {
    auto self = shared_from_this();
    auto stream = co_await openRequestStream(request, true);
    HTTP3FrameReader reader(fieldSectionLimit());
    // The reader is local to this call, so what it still buffers after the head must be taken out
    // and handed over. If one read brings the HEADERS frame and 10 more bytes, those 10 become the
    // initial data.
    HTTP3ResponseHead head = co_await readExtendedConnectResponse(*stream, reader);
    // What follows the head on the stream belongs to the session or tunnel.
    Bytes initialData = reader.takeBuffered();
    if (!head.isSuccess()) {
        // On a refusal nothing more will be sent. A failure to finish the stream is dropped so
        // that the caller still receives the response head.
        try {
            co_await stream->closeWrite();
        } catch (...) {
        }
    }
    co_return ExtendedConnectResult{std::move(head), stream, std::move(initialData)};
}

// Unlike the regular response reader, this one reads from the stream before it looks at the
// reader, so it expects a reader without a waiting head. Several heads may arrive in one read:
// with 103 followed by 200, the inner loop skips the first and returns the second.
asio::awaitable<HTTP3ResponseHead> HTTP3Connection::readExtendedConnectResponse(
    quic::QUICStreamProtocol& stream, HTTP3FrameReader& reader) {
    auto self = shared_from_this();
    while (true) {
        Bytes bytes;
        bool failed = false;
        try {
            bytes = co_await stream.read();
        } catch (const quic::ManagedStreamError& e) {
            if (e.kind() != quic::ManagedStreamError::Kind::streamReset) failed = true;
        } catch (...) {
            failed = true;
        }
        if (failed) throw HTTP3Error::messageError("Extended CONNECT stream closed before response HEADERS received");
        if (bytes.empty()) throw HTTP3Error::messageError("Extended CONNECT stream FIN before response HEADERS received");
        reader.append(bytes);
        while (true) {
            auto event = reader.nextEvent();
            if (!event) event.error().raise();
            if (!*event) break;
            if (std::holds_alternative<HTTP3DataChunk>(**event))
                throw HTTP3Error::frameUnexpected("Expected HEADERS frame for Extended CONNECT response, got frame type 0x0");
            const HTTP3Frame& frame = std::get<HTTP3Frame>(**event);
            const std::uint64_t type = frame.frameType();
            if (HTTP3ReservedFrameType::isReserved(type))
                throw HTTP3Error::frameUnexpected("Reserved frame type 0x" + lowerHex(type) + " (HTTP/2 only)");
            // Only unknown frames are skipped; a PUSH_PROMISE, which a regular response tolerates,
            // falls through to the error below.
            if (frame.is<HTTP3Frame::Unknown>()) continue;
            const auto* headers = frame.getIf<HTTP3Frame::Headers>();
            if (!headers)
                throw HTTP3Error::frameUnexpected("Expected HEADERS frame for Extended CONNECT response, got frame type 0x" +
                                                  lowerHex(type));
            auto fields = decodeFieldSection(headers->payload);
            auto parsed = HTTP3ResponseHead::fromHeaderList(fields);
            if (!parsed) throw parsed.error();
            // An interim (1xx) head is not the answer; the final one follows.
            if (parsed->status >= 100 && parsed->status <= 199) continue;
            // Returning at once leaves the bytes after the head undecoded, which matters because
            // they need not be HTTP/3 frames.
            co_return std::move(*parsed);
        }
    }
}

}  // namespace corvalis::http3
