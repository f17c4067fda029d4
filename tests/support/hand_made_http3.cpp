/*
 * Builds and reads just enough HTTP/3 framing for tests to play either end of a connection.
 * Requests and DATA frames are put together byte by byte on top of appendVarint(), and
 * responseBody() walks a received stream with the reverse decoding. On the server side, one loop
 * takes connections and starts a coroutine for each, which in turn starts one for each incoming
 * stream. The body sent back comes from a callback keyed by stream ID.
 */
#include "hand_made_http3.h"

namespace corvalis::testing {

// The top two bits of the first byte give the length: 00 for one byte, 01 for two, 10 for four.
// 300 becomes 0x41 0x2C, and 16384 becomes 0x80 0x00 0x40 0x00. There is no eight-byte form here,
// so `v` must stay below 2^30, or its high bits would run into the length bits.
void appendVarint(Bytes& out, std::uint64_t v) {
    if (v < 64) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 16384) {
        out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
        out.push_back(static_cast<std::uint8_t>(v));
    } else {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
    }
}

Bytes requestHeaders(const std::string& path, bool post) {
    Bytes block = {0x00, 0x00};                  // Required Insert Count 0, Base 0
    block.push_back(0xC0 | (post ? 20 : 17));    // :method POST (static 20) or GET (static 17)
    block.push_back(0xC0 | 23);                  // :scheme https (static 23)
    block.push_back(0x50);                       // :authority (static 0), literal value
    block.push_back(9);
    for (char c : std::string("localhost")) block.push_back(static_cast<std::uint8_t>(c));
    block.push_back(0x51);                       // :path (static 1), literal value
    // The length has a 7-bit prefix whose top bit would mean Huffman coding, and 127 would
    // announce further length bytes. The path must therefore be at most 126 bytes long.
    block.push_back(static_cast<std::uint8_t>(path.size()));
    for (char c : path) block.push_back(static_cast<std::uint8_t>(c));
    Bytes frame;
    appendVarint(frame, 0x01);
    appendVarint(frame, block.size());
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

Bytes dataFrame(const Bytes& payload) {
    Bytes frame;
    appendVarint(frame, 0x00);
    appendVarint(frame, payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::optional<Bytes> responseBody(const Bytes& stream) {
    Bytes body;
    std::size_t at = 0;
    // Reads one integer and moves `at` past it, or returns false when the stream ends inside it.
    // 0x41 0x2C gives n = 2, then v = 1, then (1 << 8) | 0x2C = 300.
    const auto varint = [&](std::uint64_t& v) {
        if (at >= stream.size()) return false;
        const std::size_t n = std::size_t{1} << (stream[at] >> 6);
        if (at + n > stream.size()) return false;
        v = stream[at] & 0x3F;
        for (std::size_t i = 1; i < n; ++i) v = (v << 8) | stream[at + i];
        at += n;
        return true;
    };
    while (at < stream.size()) {
        std::uint64_t type = 0, length = 0;
        // Comparing with the bytes left, rather than adding `length` to `at`, cannot overflow for
        // a huge announced length.
        if (!varint(type) || !varint(length) || length > stream.size() - at) return std::nullopt;
        if (type == 0x00) body.insert(body.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        // Frames other than DATA, such as the response HEADERS, are stepped over unread, so the
        // status is not checked. An empty stream gives an empty body.
        at += length;
    }
    return body;
}

asio::awaitable<void> answerEveryRequest(std::shared_ptr<quic::QUICConnectionProtocol> connection,
                                         std::shared_ptr<const Bytes> body) {
    // Not a coroutine itself: a temporary inside a co_await expression is destroyed twice by GCC 12.
    return answerEveryRequest(std::move(connection), BodyForStream([body](std::uint64_t) { return body; }));
}

asio::awaitable<void> answerEveryRequest(std::shared_ptr<quic::QUICConnectionProtocol> connection, BodyForStream bodyFor) {
    auto executor = co_await asio::this_coro::executor;
    auto control = co_await connection->openUniStream();
    Bytes settings(3);
    settings[1] = 0x04;  // stream type 0x00 (control), then SETTINGS (0x04) of length 0
    co_await control->write(std::move(settings));
    while (auto stream = co_await connection->incomingStreams().next()) {
        // co_spawn receives the lambda itself, not the result of calling it, and so keeps the
        // captures alive while the coroutine runs. A slow upload on one stream does not hold up
        // the others.
        asio::co_spawn(
            executor,
            [stream = *stream, bodyFor]() -> asio::awaitable<void> {
                while (!(co_await stream->read()).empty()) {
                }
                // The peer's own control and QPACK streams arrive here too; they are drained but
                // get no answer.
                if (stream->isUnidirectional()) co_return;
                // The callback must not return null, since the result is dereferenced for the DATA
                // frame.
                const std::shared_ptr<const Bytes> body = bodyFor(stream->id());
                Bytes response = {0x01, 0x03, 0x00, 0x00, 0xC0 | 25};
                appendVarint(response, 0x00);
                appendVarint(response, body->size());
                response.insert(response.end(), body->begin(), body->end());
                co_await stream->write(std::move(response));
                co_await stream->closeWrite();
            },
            asio::detached);
    }
}

asio::awaitable<void> answerEveryConnection(quic::QUICEndpoint& server, std::shared_ptr<const Bytes> body,
                                            std::vector<std::shared_ptr<quic::ManagedConnection>>* accepted) {
    // Not a coroutine itself, as above.
    return answerEveryConnection(server, BodyForStream([body](std::uint64_t) { return body; }), accepted);
}

asio::awaitable<void> answerEveryConnection(quic::QUICEndpoint& server, BodyForStream bodyFor,
                                            std::vector<std::shared_ptr<quic::ManagedConnection>>* accepted) {
    auto executor = co_await asio::this_coro::executor;
    while (auto connection = co_await server.incomingConnections().next()) {
        if (accepted) accepted->push_back(std::dynamic_pointer_cast<quic::ManagedConnection>(*connection));
        asio::co_spawn(executor, answerEveryRequest(*connection, bodyFor), asio::detached);
    }
}

}  // namespace corvalis::testing
