#pragma once
// Scripted doubles of the public QUIC interfaces for tests that need many
// connections on one loop (the pooled client, the server's admission): a
// stream whose reads come from a script and whose writes are recorded, and
// a connection that opens such streams, can play a peer's control stream
// (SETTINGS, GOAWAY), answers each request stream with a canned response
// and records how it was closed.

#include <asio.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/http3/http3_message.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::http3::testing {

class FakeStream final : public quic::QUICStreamProtocol {
public:
    FakeStream(std::uint64_t id, bool uni) : id_(id), uni_(uni) {}
    [[nodiscard]] std::uint64_t id() const override { return id_; }
    [[nodiscard]] bool isUnidirectional() const override { return uni_; }

    /// The next read gives these bytes (empty: the end of the stream).
    void feed(Bytes bytes) { deliver(std::move(bytes), nullptr); }
    /// The next read fails.
    void fail() { deliver({}, std::make_exception_ptr(std::runtime_error("stream failed"))); }

    asio::awaitable<Bytes> read() override {
        if (!script_.empty()) {
            auto [bytes, error] = std::move(script_.front());
            script_.pop_front();
            if (error) std::rethrow_exception(error);
            co_return bytes;
        }
        co_return co_await quic::suspendUntil<Bytes>([this](quic::Resumer<Bytes> r) { reader_ = std::move(r); });
    }
    asio::awaitable<Bytes> read(std::size_t maxBytes) override {
        Bytes b = co_await read();
        if (b.size() > maxBytes) b.resize(maxBytes);
        co_return b;
    }
    asio::awaitable<void> write(Bytes data) override {
        written.insert(written.end(), data.begin(), data.end());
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
    asio::awaitable<void> stopSending(std::uint64_t) override { co_return; }

    Bytes written;
    bool fin = false;
    std::optional<std::uint64_t> resetCode;

private:
    void deliver(Bytes bytes, std::exception_ptr error) {
        if (reader_) {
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

class FakeQUICConnection final : public quic::QUICConnectionProtocol {
public:
    struct Close {
        std::uint64_t code;
        std::string reason;
        friend bool operator==(const Close&, const Close&) = default;
    };

    explicit FakeQUICConnection(std::uint16_t remotePort = 4433) : remote_{"127.0.0.1", remotePort} {}

    [[nodiscard]] const std::optional<quic::SocketAddress>& localAddress() const override { return local_; }
    [[nodiscard]] const quic::SocketAddress& remoteAddress() const override { return remote_; }
    [[nodiscard]] bool isEstablished() const override { return true; }
    [[nodiscard]] bool is0RTTAccepted() const override { return false; }
    asio::awaitable<void> waitForHandshake() override { co_return; }
    asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> openStream() override {
        auto s = std::make_shared<FakeStream>(nextBidi_, false);
        nextBidi_ += 4;
        opened.push_back(s);
        // Every request is answered at once: 200 and the body "ok".
        qpack::QPACKEncoder encoder;
        Bytes answer = HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(HeaderList{{":status", "200"}})));
        const Bytes data = HTTP3FrameCodec::encode(HTTP3Frame::data(Bytes{'o', 'k'}));
        answer.insert(answer.end(), data.begin(), data.end());
        s->feed(std::move(answer));
        s->feed({});
        co_return s;
    }
    asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> openUniStream() override {
        auto s = std::make_shared<FakeStream>(nextUni_, true);
        nextUni_ += 4;
        opened.push_back(s);
        co_return s;
    }
    quic::IncomingStreams& incomingStreams() override { return incoming_; }
    asio::awaitable<void> sendDatagram(Bytes) override { co_return; }
    quic::IncomingDatagrams& incomingDatagrams() override { return incomingDatagrams_; }
    asio::awaitable<void> close(std::optional<std::uint64_t> error) override {
        closes.push_back({error.value_or(0), ""});
        shutdown();
        co_return;
    }
    asio::awaitable<void> close(std::uint64_t applicationError, std::string reason) override {
        closes.push_back({applicationError, std::move(reason)});
        shutdown();
        co_return;
    }

    /// The peer opens its control stream with SETTINGS (the HTTP/3 connection becomes ready).
    void peerSendsSettings(HTTP3Settings settings = {}, std::uint64_t streamID = 3) {
        peerControl_ = std::make_shared<FakeStream>(streamID, true);
        Bytes bytes{0x00};
        const Bytes frame = HTTP3FrameCodec::encode(HTTP3Frame::settings(std::move(settings)));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        peerControl_->feed(std::move(bytes));
        incoming_.push(peerControl_);
    }
    /// The peer sends GOAWAY on its control stream.
    void peerSendsGoaway(std::uint64_t id) { peerControl_->feed(HTTP3FrameCodec::encode(HTTP3Frame::goaway(id))); }
    /// QUIC is gone: no more peer streams, and the peer's control stream fails.
    void shutdown() {
        if (shutDown_) return;
        shutDown_ = true;
        incoming_.finish();
        if (peerControl_) peerControl_->fail();
        for (auto& s : opened) s->fail();
    }

    std::vector<std::shared_ptr<FakeStream>> opened;
    std::vector<Close> closes;

private:
    std::optional<quic::SocketAddress> local_;
    quic::SocketAddress remote_;
    std::uint64_t nextBidi_ = 0;
    std::uint64_t nextUni_ = 2;
    bool shutDown_ = false;
    std::shared_ptr<FakeStream> peerControl_;
    quic::IncomingStreams incoming_;
    quic::IncomingDatagrams incomingDatagrams_;
};

/// Runs the loop until nothing is ready to run (bounded), then makes it runnable again.
inline void drain(asio::io_context& io) {
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    io.restart();
}

/// Starts a coroutine on the loop and records its end.
struct Spawned {
    bool done = false;
    std::string failure;
};
template <class F>
std::shared_ptr<Spawned> start(asio::io_context& io, F&& body) {
    auto state = std::make_shared<Spawned>();
    asio::co_spawn(io, std::forward<F>(body), [state](std::exception_ptr e) {
        state->done = true;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            state->failure = ex.what();
        }
    });
    return state;
}

}  // namespace corvalis::http3::testing
