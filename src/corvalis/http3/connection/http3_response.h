#pragma once
// Responses with their bodies, the writer handed to a body producer, and
// the contexts through which a server answers one request or one Extended
// CONNECT.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/http3/connection/http3_body.h"
#include "corvalis/http3/http3_message.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::http3 {

class HTTP3Connection;

/// Writes the chunks of a streamed body; an empty chunk writes nothing.
class HTTP3BodyWriter {
public:
    using WriteFunction = std::function<asio::awaitable<void>(Bytes)>;
    /// Takes a chunk in place; with a keep-alive, it may hold on to the chunk until the peer has it.
    using ViewWriteFunction = std::function<asio::awaitable<void>(ByteSpan, std::shared_ptr<const void>)>;
    explicit HTTP3BodyWriter(WriteFunction write) : write_(std::move(write)) {}
    /// `writeView` takes the chunks given to writeView() and writeShared() in place.
    HTTP3BodyWriter(WriteFunction write, ViewWriteFunction writeView)
        : write_(std::move(write)), writeView_(std::move(writeView)) {}
    asio::awaitable<void> write(Bytes chunk) const;
    /// Writes a chunk that the caller keeps unchanged until the write completes (a mapped
    /// file): it goes out as one DATA frame without a copy of its own being made first.
    asio::awaitable<void> writeView(ByteSpan chunk) const;
    /// The same for a chunk that `keepAlive` keeps alive and unchanged until the peer has it:
    /// the stream sends it from where it lies, without copying it into its send buffer.
    asio::awaitable<void> writeShared(ByteSpan chunk, std::shared_ptr<const void> keepAlive) const;

private:
    WriteFunction write_;
    ViewWriteFunction writeView_;
};

/// Produces a streamed body through the writer it is given.
using HTTP3BodyProducer = std::function<asio::awaitable<void>(HTTP3BodyWriter)>;

/// A complete response: buffered (made from bytes) or streaming (its body
/// still arriving). It moves but does not copy.
class HTTP3Response {
public:
    /// A buffered response.
    HTTP3Response(std::int64_t status, HeaderList headers, Bytes body = {},
                  std::optional<HeaderList> trailers = std::nullopt);
    /// A streaming response over a body that a reader fills.
    static HTTP3Response streaming(std::int64_t status, HeaderList headers, HTTP3Body body);

    HTTP3Response(HTTP3Response&&) noexcept = default;
    HTTP3Response& operator=(HTTP3Response&&) noexcept = default;
    HTTP3Response(const HTTP3Response&) = delete;
    HTTP3Response& operator=(const HTTP3Response&) = delete;

    std::int64_t status;
    HeaderList headers;
    std::optional<HeaderList> trailers;

    /// Hands out the body; the response is not used afterwards.
    [[nodiscard]] HTTP3Body body() &&;
    [[nodiscard]] bool isStreaming() const noexcept { return !bufferedData_.has_value(); }
    [[nodiscard]] bool isInformational() const noexcept { return status >= 100 && status <= 199; }
    [[nodiscard]] bool isSuccess() const noexcept { return status >= 200 && status <= 299; }
    [[nodiscard]] bool isRedirect() const noexcept { return status >= 300 && status <= 399; }
    [[nodiscard]] bool isClientError() const noexcept { return status >= 400 && status <= 499; }
    [[nodiscard]] bool isServerError() const noexcept { return status >= 500 && status <= 599; }
    [[nodiscard]] std::string_view statusText() const noexcept { return http3::statusText(status); }
    /// "200 OK (5 bytes)" or "200 OK (stream)".
    [[nodiscard]] std::string description() const;
    [[nodiscard]] HeaderList toHeaderList() const;
    /// The same rules as HTTP3ResponseHead: a buffered response with an empty body.
    static Result<HTTP3Response, HTTP3TypeError> fromHeaderList(const HeaderList& fields);

private:
    HTTP3Response(std::int64_t status, HeaderList headers, HTTP3Body body);
    HTTP3Body body_;
    std::optional<Bytes> bufferedData_;
};

/// What a server-side request handler gets: the request, its body and the
/// ways to answer it (once: a second final response is refused).
class HTTP3RequestContext {
public:
    using Responder = std::function<asio::awaitable<void>(std::int64_t status, HeaderList headers, Bytes body,
                                                          std::optional<HeaderList> trailers)>;
    using StreamingResponder = std::function<asio::awaitable<void>(
        std::int64_t status, HeaderList headers, std::optional<HeaderList> trailers, HTTP3BodyProducer producer)>;

    HTTP3RequestContext(HTTP3Request request, std::uint64_t streamID, HTTP3Body body, Responder respond,
                        StreamingResponder respondStreaming);
    /// No request body and no streaming answer.
    HTTP3RequestContext(HTTP3Request request, std::uint64_t streamID, Responder respond);

    HTTP3Request request;
    std::uint64_t streamID;

    [[nodiscard]] const HTTP3Body& body() const noexcept { return body_; }
    /// A complete answer: HEADERS, the body as one DATA frame, trailers, end of stream.
    /// A status from 100 to 199 is an interim answer (HEADERS only); more may follow.
    asio::awaitable<void> respond(std::int64_t status, HeaderList headers, Bytes body = {},
                                  std::optional<HeaderList> trailers = std::nullopt) const;
    /// HEADERS, then the producer's chunks as DATA frames, then trailers and the end of stream.
    asio::awaitable<void> respondStreaming(std::int64_t status, HeaderList headers, std::optional<HeaderList> trailers,
                                           HTTP3BodyProducer producer) const;

private:
    HTTP3Body body_;
    Responder respond_;
    StreamingResponder respondStreaming_;
};

/// An Extended CONNECT as the server receives it. `initialData` holds the
/// stream's bytes that followed the request's HEADERS frame (the start of
/// what the tunnel or session carries).
class ExtendedConnectContext {
public:
    using ResponseSender = std::function<asio::awaitable<void>(HTTP3ResponseHead)>;
    ExtendedConnectContext(HTTP3Request request, std::uint64_t streamID, std::shared_ptr<quic::QUICStreamProtocol> stream,
                           std::shared_ptr<HTTP3Connection> connection, ResponseSender sendResponse,
                           Bytes initialData = {});

    HTTP3Request request;
    std::uint64_t streamID;
    std::shared_ptr<quic::QUICStreamProtocol> stream;
    std::shared_ptr<HTTP3Connection> connection;
    Bytes initialData;

    /// 200 with the headers; the stream stays open both ways.
    asio::awaitable<void> accept(HeaderList headers) const;
    /// The status and headers, then the end of the stream's sending side.
    asio::awaitable<void> reject(std::int64_t status, HeaderList headers) const;

private:
    ResponseSender sendResponse_;
};

}  // namespace corvalis::http3
