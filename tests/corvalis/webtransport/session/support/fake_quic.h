/*
 * Lets a test play the peer of a session by hand, with no network underneath. A FakeHost owns one
 * FakeConnection, which keeps the FakeStreams it opens in a list where the test can feed them and
 * inspect what was written. Outgoing operations complete without suspending, while a read with
 * nothing scripted suspends until the test calls feed or fail. runOn drives a coroutine on an
 * io_context and turns its outcome into a string.
 */
#pragma once
// Scripted QUIC doubles for session tests without a link: a stream whose
// reads come from a script and whose writes, FIN, resets and STOP_SENDING
// are recorded, and a connection that opens such streams and records its
// datagrams.

#include <asio.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corvalis/http3/http3_stream_priorities.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/webtransport/session/webtransport_session_host.h"

namespace corvalis::webtransport::testing {

class FakeStream final : public quic::QUICStreamProtocol {
  public:
    FakeStream(std::uint64_t id, bool uni) : id_(id), uni_(uni) {}
    [[nodiscard]] std::uint64_t id() const override { return id_; }
    [[nodiscard]] bool isUnidirectional() const override { return uni_; }

    /// The next read gives these bytes (empty: the end of the stream).
    void feed(Bytes bytes) { deliver(std::move(bytes), nullptr); }
    // The error takes its turn behind bytes already fed, so earlier feeds are still read before
    // the read that throws.
    void fail() { deliver({}, std::make_exception_ptr(std::runtime_error("stream failed"))); }

    asio::awaitable<Bytes> read() override {
        ++reads;
        if (!script_.empty()) {
            auto [bytes, error] = std::move(script_.front());
            script_.pop_front();
            if (error) std::rethrow_exception(error);
            co_return bytes;
        }
        // The script is empty here, so the resumer is parked for deliver to call. There is one
        // slot, so only one read may be pending at a time.
        co_return co_await quic::suspendUntil<Bytes>([this](quic::Resumer<Bytes> r) { reader_ = std::move(r); });
    }
    asio::awaitable<Bytes> read(std::size_t maxBytes) override {
        Bytes b = co_await read();
        // Each read consumes one whole feed: after a feed of 10 bytes, a read with maxBytes 4
        // returns the first 4 and the next read moves on to the next feed.
        if (b.size() > maxBytes) b.resize(maxBytes);
        co_return b;
    }
    asio::awaitable<void> write(Bytes data) override {
        // Thrown before the push, so a failed write leaves no entry in writes.
        if (failWrites) throw std::runtime_error("write failed");
        writes.push_back(std::move(data));
        co_return;
    }
    asio::awaitable<void> closeWrite() override {
        fin = true;
        co_return;
    }
    asio::awaitable<void> reset(std::uint64_t code) override {
        resetCode = code;
        co_return;
    }
    asio::awaitable<void> stopSending(std::uint64_t code) override {
        stopSendingCode = code;
        co_return;
    }

    Bytes written() const {
        Bytes all;
        for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }

    std::vector<Bytes> writes;
    bool fin = false;
    bool failWrites = false;
    // Counted when a read starts, so a read still waiting for data is included; the bounded
    // overload counts once, through the plain one.
    int reads = 0;
    std::optional<std::uint64_t> resetCode;
    std::optional<std::uint64_t> stopSendingCode;

  private:
    void deliver(Bytes bytes, std::exception_ptr error) {
        if (reader_) {
            // The slot is emptied before the resumer runs, because the resumed coroutine may read
            // again at once and park a new resumer, which a later reset would discard.
            auto r = std::move(*reader_);
            reader_.reset();
            r(error, std::move(bytes));
            return;
        }
        script_.emplace_back(std::move(bytes), error);
    }
    std::uint64_t id_;
    bool uni_;
    std::deque<std::pair<Bytes, std::exception_ptr>> script_;
    std::optional<quic::Resumer<Bytes>> reader_;
};

class FakeConnection final : public quic::QUICConnectionProtocol {
  public:
    [[nodiscard]] const std::optional<quic::SocketAddress>& localAddress() const override { return local_; }
    [[nodiscard]] const quic::SocketAddress& remoteAddress() const override { return remote_; }
    [[nodiscard]] bool isEstablished() const override { return true; }
    [[nodiscard]] bool is0RTTAccepted() const override { return false; }
    asio::awaitable<void> waitForHandshake() override { co_return; }
    asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> openStream() override {
        auto s = std::make_shared<FakeStream>(nextBidi_, false);
        nextBidi_ += 4;
        // Both kinds of stream share this list in the order of opening, and the shared pointer
        // keeps a stream open to inspection after the session lets go of it.
        opened.push_back(s);
        co_return s;
    }
    asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> openUniStream() override {
        auto s = std::make_shared<FakeStream>(nextUni_, true);
        nextUni_ += 4;
        opened.push_back(s);
        co_return s;
    }
    quic::IncomingStreams& incomingStreams() override { return incoming_; }
    asio::awaitable<void> sendDatagram(Bytes data) override {
        if (failDatagrams) throw quic::QUICDatagramError::datagramsNotSupported();
        datagrams.push_back(std::move(data));
        co_return;
    }
    quic::IncomingDatagrams& incomingDatagrams() override { return incomingDatagrams_; }
    // Closing leaves no record and does not touch the incoming queues.
    asio::awaitable<void> close(std::optional<std::uint64_t>) override { co_return; }
    asio::awaitable<void> close(std::uint64_t, std::string) override { co_return; }

    std::vector<std::shared_ptr<FakeStream>> opened;
    std::vector<Bytes> datagrams;
    bool failDatagrams = false;

  private:
    std::optional<quic::SocketAddress> local_;
    quic::SocketAddress remote_{};
    // In QUIC the low two bits of a stream ID give its initiator and direction, so steps of 4 keep
    // the kind: 0, 4, 8 are client bidirectional streams and 2, 6, 10 client unidirectional ones.
    std::uint64_t nextBidi_ = 0;
    std::uint64_t nextUni_ = 2;
    quic::IncomingStreams incoming_;
    quic::IncomingDatagrams incomingDatagrams_;
};

class FakeHost final : public WebTransportSessionHost {
  public:
    std::shared_ptr<quic::QUICConnectionProtocol> quicConnection() override { return connection; }
    http3::HTTP3StreamPriorities& streamPriorities() override { return priorities; }
    asio::awaitable<void> sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) override {
        // Appended on every call, so repeated updates for one stream all stay visible in order.
        priorityUpdates.emplace_back(streamID, priority);
        co_return;
    }
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    http3::HTTP3StreamPriorities priorities;
    std::vector<std::pair<std::uint64_t, quic::StreamPriority>> priorityUpdates;
};

/// Runs a coroutine on the context to its end; its failure text, empty on success.
template <class F>
std::string runOn(asio::io_context& io, F&& body) {
    std::string failure;
    bool done = false;
    asio::co_spawn(io, std::forward<F>(body), [&](std::exception_ptr e) {
        done = true;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            failure = ex.what();
        }
    });
    // poll runs only handlers that are ready and never blocks, so a coroutine waiting for a feed
    // that never comes ends in "did not finish" after at most 10000 passes instead of hanging the
    // test.
    for (int i = 0; i < 10000 && !done; ++i) io.poll();
    // An io_context that runs out of work stops, and later polls would return at once; restarting
    // lets the next runOn use the same context.
    io.restart();
    return done ? failure : "did not finish";
}

}  // namespace corvalis::webtransport::testing
