// Request streams opened by the peer: reading up to the header section,
// Extended CONNECT routing, regular requests with their body fed through a
// bounded channel, and the response writers (one final response per
// stream).
#include <cstdio>

#include "corvalis/http3/connection/body_pump.h"
#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/stream/stream_priority.h"

namespace corvalis::http3 {

namespace {

constexpr std::string_view kServerSource = "HTTP3/HTTP3Connection+Server";

/// What one response stream has sent.
struct ResponseProgress {
    bool finalSent = false;
};

bool isInterim(std::int64_t status) { return status >= 100 && status <= 199; }

/// A frame a request stream passes over: an unknown type that is not one of
/// HTTP/2's reserved ones, or a PUSH_PROMISE.
bool isSkippedRequestFrame(const HTTP3Frame& frame) {
    return frame.is<HTTP3Frame::PushPromise>() ||
           (frame.is<HTTP3Frame::Unknown>() && !HTTP3ReservedFrameType::isReserved(frame.frameType()));
}

/// A frame-reading failure as the error the request stream is reset with: a
/// HEADERS frame above the field-section limit is an excessive load.
HTTP3Error requestFrameError(const HTTP3FrameDecodingError& error) {
    const auto* codecError = error.getIf<HTTP3FrameCodecError>();
    if (codecError && codecError->kind() == HTTP3FrameCodecError::Kind::fieldSectionTooLarge)
        return HTTP3Error(HTTP3ErrorCode::excessiveLoad, codecError->what());
    return HTTP3Error::frameError(error.what());
}

/// ":status" followed by the response's own fields, in order.
HeaderList responseFields(std::int64_t status, const HeaderList& headers) {
    HeaderList fields;
    fields.reserve(headers.size() + 1);
    fields.emplace_back(":status", std::to_string(status));
    fields.insert(fields.end(), headers.begin(), headers.end());
    return fields;
}

HTTP3Error alreadyAnswered(std::uint64_t streamID) {
    return HTTP3Error::internalError("A final response was already sent on stream " + std::to_string(streamID));
}

asio::awaitable<void> resetQuietly(std::shared_ptr<quic::QUICStreamProtocol> stream, HTTP3ErrorCode code) {
    co_await stream->reset(wireValue(code));
}

/// A complete final response has gone out while the request's body still comes: the rest is not
/// wanted, and the client is asked to stop sending it with H3_NO_ERROR (RFC 9114 section 4.1)
/// rather than left to wait for credit that never comes. What still arrives is dropped.
asio::awaitable<void> stopUnwantedBody(const std::shared_ptr<quic::QUICStreamProtocol>& stream,
                                       const std::shared_ptr<BodyChannel>& body) {
    if (!body || body->isFinished()) co_return;
    try {
        co_await stream->stopSending(wireValue(HTTP3ErrorCode::noError));
    } catch (...) {
        // The connection is gone: nothing more arrives anyway.
    }
}

/// A complete answer; a failing write resets the stream with H3_INTERNAL_ERROR.
asio::awaitable<void> bufferedRespond(std::weak_ptr<HTTP3Connection> weak, std::shared_ptr<quic::QUICStreamProtocol> stream,
                                      std::shared_ptr<ResponseProgress> progress, std::shared_ptr<BodyChannel> requestBody,
                                      std::int64_t status, HeaderList headers, Bytes body,
                                      std::optional<HeaderList> trailers) {
    if (weak.expired()) co_return;
    if (progress->finalSent) throw alreadyAnswered(stream->id());
    const bool interim = isInterim(status);
    if (!interim) progress->finalSent = true;
    qpack::QPACKEncoder encoder;
    bool failed = false;
    try {
        Bytes out = HTTP3FrameCodec::encode(
            HTTP3Frame::headers(encoder.encode(responseFields(status, headers))));
        if (!interim) {
            if (!body.empty()) HTTP3FrameCodec::encode(HTTP3Frame::data(std::move(body)), out);
            if (trailers && !trailers->empty())
                HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(*trailers)), out);
        }
        co_await stream->write(std::move(out));
        if (!interim) co_await stream->closeWrite();
    } catch (...) {
        failed = true;
    }
    if (failed) co_await resetQuietly(stream, HTTP3ErrorCode::internalError);
    // The response is over: nothing of the stream is scheduled any more.
    if (!interim || failed) {
        if (auto connection = weak.lock()) connection->streamPriorities().forgetStream(stream->id());
    }
    if (!interim && !failed) co_await stopUnwantedBody(stream, requestBody);
}

/// The streaming answer through the connection: nothing once the connection is gone.
asio::awaitable<void> streamingRespond(std::weak_ptr<HTTP3Connection> weak, std::shared_ptr<quic::QUICStreamProtocol> stream,
                                       std::shared_ptr<ResponseProgress> progress, std::shared_ptr<BodyChannel> requestBody,
                                       std::int64_t status, HeaderList headers, std::optional<HeaderList> trailers,
                                       HTTP3BodyProducer producer) {
    auto connection = weak.lock();
    if (!connection) co_return;
    if (progress->finalSent) throw alreadyAnswered(stream->id());
    progress->finalSent = true;
    if (co_await connection->sendResponseStreaming(status, std::move(headers), std::move(trailers), stream,
                                                   std::move(producer)))
        co_await stopUnwantedBody(stream, requestBody);
}

asio::awaitable<void> sendHeadOnly(std::weak_ptr<HTTP3Connection> weak, std::shared_ptr<quic::QUICStreamProtocol> stream,
                                   std::shared_ptr<ResponseProgress> progress, HTTP3ResponseHead head) {
    auto connection = weak.lock();
    if (!connection) co_return;
    if (progress->finalSent) throw alreadyAnswered(stream->id());
    if (!isInterim(head.status)) progress->finalSent = true;
    co_await connection->sendResponseHeadersOnly(std::move(head), stream);
}

/// Reads a body after the request head: DATA to the channel, trailers checked
/// and dropped, anything else ends the body.
asio::awaitable<void> feedBodyStream(std::shared_ptr<HTTP3Connection> connection,
                                     std::shared_ptr<quic::QUICStreamProtocol> stream,
                                     std::shared_ptr<HTTP3FrameReader> reader,
                                     std::shared_ptr<BodyChannel> channel) {
    (void)connection;  // kept alive while the body is read
    co_await pumpBody(std::move(stream), std::move(reader), std::move(channel), "request",
                      [](const HTTP3Frame& frame) -> std::exception_ptr {
                          if (frame.is<HTTP3Frame::Headers>() || isSkippedRequestFrame(frame)) return nullptr;
                          return std::make_exception_ptr(HTTP3Error::frameUnexpected(
                              "Frame type 0x" + lowerHex(frame.frameType()) + " on request stream"));
                      });
}

}  // namespace

asio::awaitable<bool> HTTP3Connection::sendResponseStreaming(
    std::int64_t status, HeaderList headers, std::optional<HeaderList> trailers,
    std::shared_ptr<quic::QUICStreamProtocol> stream, HTTP3BodyProducer writer) {
    auto self = shared_from_this();
    bool failed = false;
    try {
        co_await stream->write(encodeFieldSection(responseFields(status, headers)));
        HTTP3BodyWriter bodyWriter([stream](Bytes chunk) { return writeDataFrame(stream, std::move(chunk)); },
                                   [stream](ByteSpan chunk, std::shared_ptr<const void> keepAlive) {
                                       return writeDataFrameView(stream, chunk, std::move(keepAlive));
                                   });
        co_await writer(bodyWriter);
        if (trailers && !trailers->empty()) co_await stream->write(encodeFieldSection(*trailers));
        co_await stream->closeWrite();
    } catch (...) {
        failed = true;
    }
    if (failed) co_await resetQuietly(stream, HTTP3ErrorCode::internalError);
    // The response is over: nothing of the stream is scheduled any more.
    priorities_.forgetStream(stream->id());
    co_return !failed;
}

asio::awaitable<void> HTTP3Connection::sendResponseHeadersOnly(HTTP3ResponseHead head,
                                                               std::shared_ptr<quic::QUICStreamProtocol> stream) {
    auto self = shared_from_this();
    bool failed = false;
    try {
        co_await stream->write(encodeFieldSection(head.toHeaderList()));
    } catch (...) {
        failed = true;
    }
    if (failed) co_await resetQuietly(stream, HTTP3ErrorCode::internalError);
}

asio::awaitable<void> HTTP3Connection::handleIncomingRequestStream(
    std::shared_ptr<quic::QUICStreamProtocol> stream) {
    co_await handleIncomingRequestStreamWithBuffer(std::move(stream), {});
}

asio::awaitable<std::optional<HTTP3Connection::HeaderReadResult>> HTTP3Connection::readUntilHeaders(
    quic::QUICStreamProtocol& stream, HTTP3FrameReader& reader) {
    std::optional<HeaderList> fields;
    while (!fields) {
        auto event = reader.nextEvent();
        if (!event) throw requestFrameError(event.error());
        if (*event) {
            if (std::holds_alternative<HTTP3DataChunk>(**event))
                throw HTTP3Error::frameUnexpected("DATA frame before HEADERS");
            const HTTP3Frame& frame = std::get<HTTP3Frame>(**event);
            if (isSkippedRequestFrame(frame)) continue;
            const auto* headers = frame.getIf<HTTP3Frame::Headers>();
            if (!headers) throwUnexpectedRequestFrame(frame);
            fields = decodeFieldSection(headers->payload);
            continue;
        }
        Bytes bytes;
        try {
            bytes = co_await stream.read();
        } catch (...) {
            bytes.clear();
        }
        if (bytes.empty()) co_return std::nullopt;
        reader.append(bytes);
    }
    HeaderReadResult result;
    bool hasProtocol = false;
    for (const auto& [name, value] : *fields) {
        if (name == ":protocol") hasProtocol = true;
        if (name == ":method" && value == "CONNECT") result.isExtendedConnect = true;
    }
    result.isExtendedConnect = result.isExtendedConnect && hasProtocol;
    result.headers = std::move(*fields);
    if (result.isExtendedConnect)
        co_return result;  // everything after the head belongs to the tunnel or session
    // The rest of what has arrived: DATA goes to the body, a trailer section ends the message
    // (nothing but skipped frames may follow it).
    while (true) {
        auto event = reader.nextEvent();
        if (!event) throw requestFrameError(event.error());
        if (!*event) break;
        const auto* chunk = std::get_if<HTTP3DataChunk>(&**event);
        if (chunk && !result.earlyTrailers) {
            result.earlyBodyData.insert(result.earlyBodyData.end(), chunk->bytes.begin(),
                                        chunk->bytes.end());
            continue;
        }
        if (chunk) throw HTTP3Error::frameUnexpected("DATA frame after trailers");
        const HTTP3Frame& frame = std::get<HTTP3Frame>(**event);
        if (isSkippedRequestFrame(frame)) continue;
        const auto* headers = frame.getIf<HTTP3Frame::Headers>();
        if (!headers || result.earlyTrailers) throwUnexpectedRequestFrame(frame);
        auto trailers = validateTrailers(decodeFieldSection(headers->payload));
        if (!trailers) throw HTTP3Error::messageError("Pseudo-header field in trailer section");
        result.earlyTrailers = std::move(*trailers);
    }
    co_return result;
}

void HTTP3Connection::throwUnexpectedRequestFrame(const HTTP3Frame& frame) {
    if (HTTP3ReservedFrameType::isReserved(frame.frameType()))
        throw HTTP3Error::frameUnexpected("Reserved frame type 0x" + lowerHex(frame.frameType()) +
                                          " (HTTP/2 only)");
    throw HTTP3Error::frameUnexpected("Frame type 0x" + lowerHex(frame.frameType()) +
                                      " on request stream");
}

asio::awaitable<void> HTTP3Connection::handleIncomingRequestStreamWithBuffer(
    std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialBuffer) {
    auto self = shared_from_this();
    // A request at or above the limit of a GOAWAY this side sent is refused unprocessed.
    if (role_ == Role::server && sentGoawayStreamID_ && stream->id() >= *sentGoawayStreamID_) {
        co_await resetQuietly(stream, HTTP3ErrorCode::requestRejected);
        co_return;
    }
    auto reader = std::make_shared<HTTP3FrameReader>(fieldSectionLimit());
    reader->append(initialBuffer);
    std::optional<HeaderReadResult> head;
    std::optional<HTTP3ErrorCode> failure;
    try {
        head = co_await readUntilHeaders(*stream, *reader);
        if (!head) failure = HTTP3ErrorCode::requestIncomplete;
    } catch (const HTTP3Error& error) {
        // Nothing of a malformed message reaches a handler; a field section above
        // the announced limit is refused before any of it is held.
        failure = error.code() == HTTP3ErrorCode::excessiveLoad ? HTTP3ErrorCode::excessiveLoad
                                                                : HTTP3ErrorCode::messageError;
    } catch (const std::exception&) {
        failure = HTTP3ErrorCode::messageError;
    }
    if (failure) {
        co_await resetQuietly(stream, *failure);
        co_return;
    }
    auto request = HTTP3Request::fromHeaderList(head->headers);
    if (!request) {
        co_await resetQuietly(stream, HTTP3ErrorCode::messageError);
        co_return;
    }
    if (head->isExtendedConnect) {
        if (!localSettings_.enableConnectProtocol) {
            CORVALIS_LOG_AT(
                logger_, LogLevel::warning, kServerSource, "routeExtendedConnectRequest(_:stream:)",
                "Received Extended CONNECT but SETTINGS_ENABLE_CONNECT_PROTOCOL is not enabled");
            co_await resetQuietly(stream, HTTP3ErrorCode::settingsError);
            co_return;
        }
        // Everything after the HEADERS frame belongs to the tunnel or session.
        routeExtendedConnectRequest(std::move(*request), stream, reader->takeBuffered());
        co_return;
    }
    auto channel = std::make_shared<BodyChannel>();
    if (!head->earlyBodyData.empty()) channel->pushNow(std::move(head->earlyBodyData));
    const bool complete = head->earlyTrailers.has_value();
    if (complete) {
        request->trailers = std::move(head->earlyTrailers);
        channel->finish();
    }
    dispatchRegularRequest(std::move(*request), stream, HTTP3Body(channel));
    if (complete) co_return;
    co_await feedBodyStream(self, stream, reader, channel);
}

void HTTP3Connection::routeExtendedConnectRequest(HTTP3Request request, const std::shared_ptr<quic::QUICStreamProtocol>& stream,
                                                  Bytes initialData) {
    auto progress = std::make_shared<ResponseProgress>();
    std::weak_ptr<HTTP3Connection> weak = weak_from_this();
    ExtendedConnectContext context(
        std::move(request), stream->id(), stream, shared_from_this(),
        [weak, stream, progress](HTTP3ResponseHead head) { return sendHeadOnly(weak, stream, progress, std::move(head)); },
        std::move(initialData));
    incomingExtendedConnect_.push(std::move(context));
}

void HTTP3Connection::dispatchRegularRequest(HTTP3Request request, const std::shared_ptr<quic::QUICStreamProtocol>& stream,
                                             HTTP3Body body) {
    std::optional<std::string> priorityField;
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "priority") {
            priorityField = value;
            break;
        }
    }
    const std::uint64_t id = stream->id();
    // A PRIORITY_UPDATE that came before the request wins over its priority field.
    if (auto pending = priorities_.takePendingPriorityUpdate(id)) {
        priorities_.recordSentPriorityUpdate(id, *pending);
    } else if (!priorities_.hasPriority(id)) {
        priorities_.recordSentPriorityUpdate(id, quic::PriorityHeaderParser::parse(priorityField));
    }
    auto progress = std::make_shared<ResponseProgress>();
    std::weak_ptr<HTTP3Connection> weak = weak_from_this();
    std::shared_ptr<BodyChannel> requestBody = body.channel();
    HTTP3RequestContext context(
        std::move(request), id, std::move(body),
        [weak, stream, progress, requestBody](std::int64_t status, HeaderList headers, Bytes bodyBytes,
                                              std::optional<HeaderList> trailers) {
            return bufferedRespond(weak, stream, progress, requestBody, status, std::move(headers), std::move(bodyBytes),
                                   std::move(trailers));
        },
        [weak, stream, progress, requestBody](std::int64_t status, HeaderList headers, std::optional<HeaderList> trailers,
                                              HTTP3BodyProducer producer) {
            return streamingRespond(weak, stream, progress, requestBody, status, std::move(headers),
                                    std::move(trailers), std::move(producer));
        });
    incomingRequests_.push(std::move(context));
}

}  // namespace corvalis::http3
