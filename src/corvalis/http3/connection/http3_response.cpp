/*
 * Hands response heads, bodies and trailers to callables that each object received when it was
 * built; frame encoding happens behind those callables. The body writer prefers the callable that
 * takes bytes in place and otherwise falls back to an owned copy. The request and CONNECT contexts
 * forward an answer to their stored senders, and an exception from a sender reaches whoever awaits
 * the answer. The response type is a plain value: status, headers and a body that is moved out of
 * it.
 */
#include "corvalis/http3/connection/http3_response.h"

#include "corvalis/http3/http3_error.h"

namespace corvalis::http3 {

asio::awaitable<void> HTTP3BodyWriter::write(Bytes chunk) const {
    if (chunk.empty()) co_return;
    // The coroutine frame keeps its own copy of the callable, so the writer may be destroyed while
    // the write is suspended. It must still exist when the awaitable is first awaited, because
    // asio starts the coroutine body only then.
    auto write = write_;
    co_await write(std::move(chunk));
}

asio::awaitable<void> HTTP3BodyWriter::writeView(ByteSpan chunk) const { co_await writeShared(chunk, nullptr); }

asio::awaitable<void> HTTP3BodyWriter::writeShared(ByteSpan chunk, std::shared_ptr<const void> keepAlive) const {
    if (chunk.empty()) co_return;
    // A writer built without a view callable copies the span into owned bytes, and keepAlive then
    // just stays in this frame until the write ends.
    if (!writeView_) {
        co_await write(Bytes(chunk.begin(), chunk.end()));
        co_return;
    }
    auto writeView = writeView_;
    co_await writeView(chunk, std::move(keepAlive));
}

// Members initialise in declaration order, so body_ copies the bytes before bufferedData_ takes
// the original; with the two swapped, body_ would copy a moved-from value. bufferedData_ is set
// even for an empty body, which keeps isStreaming() false.
HTTP3Response::HTTP3Response(std::int64_t status, HeaderList headers, Bytes body, std::optional<HeaderList> trailers)
    : status(status), headers(std::move(headers)), trailers(std::move(trailers)), body_(Bytes(body)),
      bufferedData_(std::move(body)) {}

// Leaves bufferedData_ unset, and that alone marks the response as streaming.
HTTP3Response::HTTP3Response(std::int64_t status, HeaderList headers, HTTP3Body body)
    : status(status), headers(std::move(headers)), body_(std::move(body)) {}

HTTP3Response HTTP3Response::streaming(std::int64_t status, HeaderList headers, HTTP3Body body) {
    return HTTP3Response(status, std::move(headers), std::move(body));
}

// Moves only body_, so isStreaming() and description() still answer from bufferedData_ afterwards.
HTTP3Body HTTP3Response::body() && { return std::move(body_); }

std::string HTTP3Response::description() const {
    std::string text = std::to_string(status) + " " + std::string(statusText());
    if (bufferedData_) return text + " (" + std::to_string(bufferedData_->size()) + " bytes)";
    return text + " (stream)";
}

HeaderList HTTP3Response::toHeaderList() const {
    HeaderList list;
    list.reserve(headers.size() + 1);
    // HTTP/3 requires pseudo-header fields to come before regular ones, so :status goes in first.
    // Trailers are not part of this list.
    list.emplace_back(":status", std::to_string(status));
    list.insert(list.end(), headers.begin(), headers.end());
    return list;
}

Result<HTTP3Response, HTTP3TypeError> HTTP3Response::fromHeaderList(const HeaderList& fields) {
    auto head = HTTP3ResponseHead::fromHeaderList(fields);
    if (!head) return fail(head.error());
    return HTTP3Response(head->status, std::move(head->headers));
}

HTTP3RequestContext::HTTP3RequestContext(HTTP3Request request, std::uint64_t streamID, HTTP3Body body, Responder respond,
                                         StreamingResponder respondStreaming)
    : request(std::move(request)), streamID(streamID), body_(std::move(body)), respond_(std::move(respond)),
      respondStreaming_(std::move(respondStreaming)) {}

namespace {
asio::awaitable<void> refuseStreaming(std::int64_t, HeaderList, std::optional<HeaderList>, HTTP3BodyProducer) {
    throw HTTP3Error::internalError("Streaming respond not available (context created without streaming support)");
    // Never reached, but it makes the function a coroutine, so the exception appears when the
    // result is awaited and not at the call.
    co_return;
}
}  // namespace

HTTP3RequestContext::HTTP3RequestContext(HTTP3Request request, std::uint64_t streamID, Responder respond)
    : request(std::move(request)), streamID(streamID), body_(Bytes{}), respond_(std::move(respond)),
      respondStreaming_(refuseStreaming) {}

asio::awaitable<void> HTTP3RequestContext::respond(std::int64_t status, HeaderList headers, Bytes body,
                                                   std::optional<HeaderList> trailers) const {
    // The local hides the method of the same name, so the next line calls the copied callable and
    // does not recurse.
    auto respond = respond_;
    co_await respond(status, std::move(headers), std::move(body), std::move(trailers));
}

asio::awaitable<void> HTTP3RequestContext::respondStreaming(std::int64_t status, HeaderList headers,
                                                            std::optional<HeaderList> trailers,
                                                            HTTP3BodyProducer producer) const {
    auto respond = respondStreaming_;
    co_await respond(status, std::move(headers), std::move(trailers), std::move(producer));
}

ExtendedConnectContext::ExtendedConnectContext(HTTP3Request request, std::uint64_t streamID,
                                               std::shared_ptr<quic::QUICStreamProtocol> stream,
                                               std::shared_ptr<HTTP3Connection> connection, ResponseSender sendResponse,
                                               Bytes initialData)
    : request(std::move(request)), streamID(streamID), stream(std::move(stream)), connection(std::move(connection)),
      initialData(std::move(initialData)), sendResponse_(std::move(sendResponse)) {}

asio::awaitable<void> ExtendedConnectContext::accept(HeaderList headers) const {
    auto send = sendResponse_;
    co_await send(HTTP3ResponseHead{200, std::move(headers), std::nullopt});
}

asio::awaitable<void> ExtendedConnectContext::reject(std::int64_t status, HeaderList headers) const {
    auto send = sendResponse_;
    // Holds the stream across both awaits, even if the context goes away meanwhile.
    auto s = stream;
    co_await send(HTTP3ResponseHead{status, std::move(headers), std::nullopt});
    // Must follow the send, since nothing can be sent after the write side is closed. If the send
    // throws, this line is not reached.
    co_await s->closeWrite();
}

}  // namespace corvalis::http3
