/*
 * Carries message bodies between QUIC streams and the HTTP/3 layer. An outgoing payload leaves as
 * a DATA frame header followed by the bytes in a second write. Incoming bytes go from the stream
 * into the frame reader and on, chunk by chunk, into the body channel, whose back pressure also
 * pauses stream reads. Wherever the pump returns, it has first ended the channel with finish() or
 * fail(), so a waiting reader learns of the end.
 */
#include "corvalis/http3/connection/body_pump.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "corvalis/http3/http3_error.h"

namespace corvalis::http3 {

std::string lowerHex(std::uint64_t value) {
    char buf[24];
    // A 64-bit value takes at most 16 digits and the terminator, so the buffer holds any input;
    // 255 gives "ff".
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

namespace {

std::string capitalized(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace

asio::awaitable<void> writeDataFrame(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes payload) {
    if (payload.empty()) co_return;
    // The header needs the size, so it is built before the payload is moved into the second write.
    co_await stream->write(HTTP3FrameCodec::dataFrameHeader(payload.size()));
    co_await stream->write(std::move(payload));
}

asio::awaitable<void> writeDataFrameView(std::shared_ptr<quic::QUICStreamProtocol> stream, ByteSpan payload,
                                         std::shared_ptr<const void> keepAlive) {
    if (payload.empty()) co_return;
    co_await stream->write(HTTP3FrameCodec::dataFrameHeader(payload.size()));
    if (keepAlive) {
        co_await stream->writeShared(payload, std::move(keepAlive));
    } else {
        co_await stream->writeView(payload);
    }
}

asio::awaitable<void> pumpBody(std::shared_ptr<quic::QUICStreamProtocol> stream,
                               std::shared_ptr<HTTP3FrameReader> reader, std::shared_ptr<BodyChannel> channel,
                               std::string_view message, BodyFrameCheck checkFrame) {
    while (true) {
        // Frames the reader already holds are handled before the stream is read, so bytes left in
        // it by the caller do not wait for more to arrive.
        while (true) {
            auto event = reader->nextEvent();
            if (!event) {
                channel->fail(std::make_exception_ptr(HTTP3Error::frameError(
                    "Malformed frame in " + std::string(message) + " body: " + event.error().what())));
                co_return;
            }
            if (!*event) break;
            if (const auto* chunk = std::get_if<HTTP3DataChunk>(&**event)) {
                // While the channel is full this suspends, and nothing reads the stream meanwhile.
                // Once the consumer has abandoned the channel it returns at once, so the pump
                // reads on and the rest is dropped.
                if (!chunk->bytes.empty()) co_await channel->push(Bytes(chunk->bytes.begin(), chunk->bytes.end()));
                continue;
            }
            if (std::exception_ptr error = checkFrame(std::get<HTTP3Frame>(**event))) {
                channel->fail(error);
                co_return;
            }
        }
        Bytes bytes;
        std::exception_ptr readError;
        try {
            bytes = co_await stream->read();
        } catch (...) {
            readError = std::current_exception();
        }
        // A failed read becomes the channel's error, which the consumer meets only after the
        // chunks queued before it.
        if (readError) {
            channel->fail(readError);
            co_return;
        }
        // An empty read marks the end of the stream. The body is complete only if that falls
        // between frames: 4 bytes of a 10-byte DATA payload, or part of a frame header, fail it
        // instead.
        if (bytes.empty()) {
            if (reader->isInsideDataFrame() || reader->bufferedCount() > 0) {
                channel->fail(std::make_exception_ptr(HTTP3Error(
                    HTTP3ErrorCode::requestIncomplete, capitalized(message) + " stream ended inside a frame")));
            } else {
                channel->finish();
            }
            co_return;
        }
        reader->append(bytes);
    }
}

}  // namespace corvalis::http3
