#pragma once
// The body of an HTTP/3 message as the application sees it: chunks that
// arrive over time, read one by one or collected within a byte limit. The
// chunks pass through a bounded channel: a producer that gets ahead of the
// reader waits, so a fast peer is held back by QUIC flow control rather
// than by our memory.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/async_support.h"

namespace corvalis::http3 {

class HTTP3BodyError : public std::exception {
public:
    enum class Kind : std::uint8_t { bodyTooLarge, invalidUTF8 };
    static HTTP3BodyError bodyTooLarge(std::size_t limit);
    static HTTP3BodyError invalidUTF8();
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    HTTP3BodyError(Kind kind, std::size_t limit, std::string text) : kind_(kind), limit_(limit), text_(std::move(text)) {}
    Kind kind_;
    std::size_t limit_;
    std::string text_;
};

/// Chunks from one producer to one consumer, at most `capacity` bytes held
/// (one chunk may cross it). Loop thread only.
class BodyChannel {
public:
    static constexpr std::size_t defaultCapacity = 256 * 1024;
    explicit BodyChannel(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

    /// Queues a chunk and waits while the channel holds its capacity or more;
    /// drops the chunk when the consumer has gone.
    asio::awaitable<void> push(Bytes chunk);
    /// Queues a chunk without waiting (bytes that were already read at once).
    void pushNow(Bytes chunk);
    /// The end of the body.
    void finish();
    /// The end of the body by a failure: the consumer gets the error after the queued chunks.
    void fail(std::exception_ptr error);

    /// The next chunk, nothing at the end; throws the failure the producer reported.
    asio::awaitable<std::optional<Bytes>> next();
    /// The consumer has gone: queued chunks are dropped and a waiting producer goes on.
    void abandon();

    [[nodiscard]] bool isAbandoned() const noexcept { return abandoned_; }
    [[nodiscard]] bool isFinished() const noexcept { return finished_; }
    [[nodiscard]] std::size_t queuedBytes() const noexcept { return queuedBytes_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    void wakeProducer();

    std::size_t capacity_;
    std::deque<Bytes> chunks_;
    std::size_t queuedBytes_ = 0;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::optional<quic::Resumer<quic::Unit>> producerWaiter_;
    std::optional<quic::Resumer<std::optional<Bytes>>> consumerWaiter_;
};

/// A message body. Copies read the same chunks; when the last copy goes, the
/// producer is told that nobody reads any more.
class HTTP3Body {
public:
    /// A body over a channel that some producer fills.
    explicit HTTP3Body(std::shared_ptr<BodyChannel> channel);
    /// A body that delivers the given bytes (none when empty).
    explicit HTTP3Body(Bytes data);
    HTTP3Body() : HTTP3Body(Bytes{}) {}

    /// The next chunk, nothing at the end.
    asio::awaitable<std::optional<Bytes>> next() const;
    /// All remaining chunks together; bodyTooLarge as soon as they pass maxBytes.
    asio::awaitable<Bytes> data(std::size_t maxBytes) const;
    /// The same as UTF-8 text; invalidUTF8 when it is not.
    asio::awaitable<std::string> text(std::size_t maxBytes) const;
    /// The same decoded as JSON into T (a document by default, else any type nlohmann can
    /// convert to); the parser's and the conversion's own errors pass through.
    template <class T = nlohmann::json>
    asio::awaitable<T> json(std::size_t maxBytes) const {
        Bytes all = co_await data(maxBytes);
        nlohmann::json document = nlohmann::json::parse(all.begin(), all.end());
        co_return document.template get<T>();
    }

    [[nodiscard]] const std::shared_ptr<BodyChannel>& channel() const noexcept { return consumer_->channel; }

private:
    struct Consumer {
        std::shared_ptr<BodyChannel> channel;
        explicit Consumer(std::shared_ptr<BodyChannel> c) : channel(std::move(c)) {}
        ~Consumer() { channel->abandon(); }
        Consumer(const Consumer&) = delete;
        Consumer& operator=(const Consumer&) = delete;
    };
    std::shared_ptr<Consumer> consumer_;
};

}  // namespace corvalis::http3
