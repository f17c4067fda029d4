/*
 * Passes body chunks from one producer to one consumer and collects them for the application. A
 * chunk goes straight to a consumer that is already waiting, otherwise into a queue whose byte
 * count decides whether the producer must wait. Each side parks a resumer in the channel, and the
 * other side's calls take it out and run it. The state has no lock, so every call belongs on the
 * loop thread.
 */
#include "corvalis/http3/connection/http3_body.h"

#include "corvalis/common/utf8.h"

namespace corvalis::http3 {

HTTP3BodyError HTTP3BodyError::bodyTooLarge(std::size_t limit) {
    return {Kind::bodyTooLarge, limit, "HTTP3Body exceeded maximum allowed size of " + std::to_string(limit) + " bytes."};
}

HTTP3BodyError HTTP3BodyError::invalidUTF8() { return {Kind::invalidUTF8, 0, "HTTP3Body data is not valid UTF-8."}; }

asio::awaitable<void> BodyChannel::push(Bytes chunk) {
    if (abandoned_ || finished_) co_return;
    pushNow(std::move(chunk));
    // The chunk is queued before the wait, so one chunk may cross the limit. With the default
    // 262144 bytes, 200000 queued plus 100000 makes 300000 and the producer waits; once the reader
    // takes the first chunk, 100000 remain and it goes on. The loop checks again after each
    // wake-up.
    while (!abandoned_ && queuedBytes_ >= capacity_) {
        co_await quic::suspendUntil<quic::Unit>([this](quic::Resumer<quic::Unit> resume) {
            producerWaiter_ = std::move(resume);
        });
    }
}

void BodyChannel::pushNow(Bytes chunk) {
    if (abandoned_ || finished_ || chunk.empty()) return;
    // A chunk handed over directly never enters queuedBytes_. The waiter is cleared before it is
    // called, so it is used only once.
    if (consumerWaiter_ && chunks_.empty()) {
        auto resume = std::move(*consumerWaiter_);
        consumerWaiter_.reset();
        resume(nullptr, std::optional<Bytes>(std::move(chunk)));
        return;
    }
    queuedBytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
}

void BodyChannel::finish() {
    if (finished_) return;
    finished_ = true;
    // A consumer waits only when the queue is empty, so ending its wait here skips no chunk. A
    // null error_ gives it the normal end.
    if (consumerWaiter_) {
        auto resume = std::move(*consumerWaiter_);
        consumerWaiter_.reset();
        resume(error_, std::nullopt);
    }
}

void BodyChannel::fail(std::exception_ptr error) {
    if (finished_) return;
    // The error must be stored first, because finish() hands it to a waiting consumer. After the
    // body has ended, a later failure changes nothing.
    error_ = std::move(error);
    finish();
}

void BodyChannel::wakeProducer() {
    if (!producerWaiter_) return;
    auto resume = std::move(*producerWaiter_);
    producerWaiter_.reset();
    resume(nullptr, quic::Unit{});
}

asio::awaitable<std::optional<Bytes>> BodyChannel::next() {
    // Queued chunks come before the end or the error, even if the channel has finished already.
    if (!chunks_.empty()) {
        Bytes chunk = std::move(chunks_.front());
        chunks_.pop_front();
        queuedBytes_ -= chunk.size();
        if (queuedBytes_ < capacity_) wakeProducer();
        co_return std::optional<Bytes>(std::move(chunk));
    }
    // The end state stays, so further calls return nothing again or rethrow the same error.
    if (finished_) {
        if (error_) std::rethrow_exception(error_);
        co_return std::nullopt;
    }
    wakeProducer();
    co_return co_await quic::suspendUntil<std::optional<Bytes>>([this](quic::Resumer<std::optional<Bytes>> resume) {
        // Copies of a body share this channel, so two reads can overlap. The second gets the error
        // and the first keeps its wait.
        if (consumerWaiter_) {
            resume(std::make_exception_ptr(std::logic_error("HTTP3Body has a reader already")), std::nullopt);
            return;
        }
        consumerWaiter_ = std::move(resume);
    });
}

void BodyChannel::abandon() {
    // The flag has to be set before the producer is woken, since the loop in push() ends on it
    // whatever the capacity.
    abandoned_ = true;
    chunks_.clear();
    queuedBytes_ = 0;
    wakeProducer();
}

HTTP3Body::HTTP3Body(std::shared_ptr<BodyChannel> channel) : consumer_(std::make_shared<Consumer>(std::move(channel))) {}

HTTP3Body::HTTP3Body(Bytes data) : consumer_(std::make_shared<Consumer>(std::make_shared<BodyChannel>())) {
    // pushNow() ignores the capacity, so data of any size fits without a reader; empty data is
    // dropped and the body is at its end at once.
    consumer_->channel->pushNow(std::move(data));
    consumer_->channel->finish();
}

asio::awaitable<std::optional<Bytes>> HTTP3Body::next() const {
    // The local copy keeps the Consumer alive during the wait. Without it, destroying the last
    // body object would abandon the channel in the middle of a read.
    auto consumer = consumer_;
    auto result = co_await consumer->channel->next();
    co_return result;
}

asio::awaitable<Bytes> HTTP3Body::data(std::size_t maxBytes) const {
    auto consumer = consumer_;
    Bytes all;
    while (auto chunk = co_await consumer->channel->next()) {
        all.insert(all.end(), chunk->begin(), chunk->end());
        // Checked after each chunk is added: with a limit of 10, chunks of 6 and 4 pass, while 6
        // and 5 make 11 and throw. Chunks read up to then are gone from the channel.
        if (all.size() > maxBytes) throw HTTP3BodyError::bodyTooLarge(maxBytes);
    }
    co_return all;
}

asio::awaitable<std::string> HTTP3Body::text(std::size_t maxBytes) const {
    Bytes all = co_await data(maxBytes);
    // The check runs on the whole text because a multi-byte character may be split between two
    // chunks.
    if (!isValidUTF8(ByteSpan(all))) throw HTTP3BodyError::invalidUTF8();
    co_return std::string(all.begin(), all.end());
}

}  // namespace corvalis::http3
