#pragma once
// Scripted doubles of the public QUIC interfaces, for tests of the layers above
// QUIC (HTTP/3, WebTransport) that run without a link:
// - FakeStream: reads come from a script (bytes, the end of the stream, or a
//   failure); writes, FIN, RESET_STREAM and STOP_SENDING are recorded.
// - FakeQUICConnection: opens such streams (a hook may script each one as it is
//   opened), takes streams the peer opens, records datagrams and how it was
//   closed; closing it (or shutdown()) ends the peer's streams as a QUIC
//   connection that goes away does.

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::quic::testing {

class FakeStream final : public QUICStreamProtocol {
public:
    FakeStream(std::uint64_t id, bool uni) : id_(id), uni_(uni) {}
    [[nodiscard]] std::uint64_t id() const override { return id_; }
    [[nodiscard]] bool isUnidirectional() const override { return uni_; }

    /// The next read gives these bytes (empty: the end of the stream).
    void feed(Bytes bytes) { deliver(std::move(bytes), nullptr); }
    /// The next read fails.
    void fail() { deliver({}, std::make_exception_ptr(std::runtime_error("stream failed"))); }

    asio::awaitable<Bytes> read() override {
        ++reads;
        if (!script_.empty()) {
            auto [bytes, error] = std::move(script_.front());
            script_.pop_front();
            if (error) std::rethrow_exception(error);
            co_return bytes;
        }
        co_return co_await suspendUntil<Bytes>([this](Resumer<Bytes> r) { reader_ = std::move(r); });
    }
    asio::awaitable<Bytes> read(std::size_t maxBytes) override {
        Bytes b = co_await read();
        if (b.size() > maxBytes) b.resize(maxBytes);
        co_return b;
    }
    asio::awaitable<void> write(Bytes data) override {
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

    /// Every write, in order, as one run of bytes.
    [[nodiscard]] Bytes written() const {
        Bytes all;
        for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }

    std::vector<Bytes> writes;
    bool fin = false;
    bool failWrites = false;
    int reads = 0;
    std::optional<std::uint64_t> resetCode;
    std::optional<std::uint64_t> stopSendingCode;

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
    std::optional<Resumer<Bytes>> reader_;
};

class FakeQUICConnection : public QUICConnectionProtocol {
public:
    struct Close {
        std::uint64_t code;
        std::string reason;
        friend bool operator==(const Close&, const Close&) = default;
    };

    FakeQUICConnection() = default;
    explicit FakeQUICConnection(SocketAddress remote) : remote_(std::move(remote)) {}

    [[nodiscard]] const std::optional<SocketAddress>& localAddress() const override { return local_; }
    [[nodiscard]] const SocketAddress& remoteAddress() const override { return remote_; }
    [[nodiscard]] bool isEstablished() const override { return true; }
    [[nodiscard]] bool is0RTTAccepted() const override { return false; }
    asio::awaitable<void> waitForHandshake() override { co_return; }
    asio::awaitable<std::shared_ptr<QUICStreamProtocol>> openStream() override {
        auto s = std::make_shared<FakeStream>(nextBidi_, false);
        nextBidi_ += 4;
        opened.push_back(s);
        if (onOpenStream) onOpenStream(*s);
        co_return s;
    }
    asio::awaitable<std::shared_ptr<QUICStreamProtocol>> openUniStream() override {
        auto s = std::make_shared<FakeStream>(nextUni_, true);
        nextUni_ += 4;
        opened.push_back(s);
        co_return s;
    }
    IncomingStreams& incomingStreams() override { return incoming_; }
    asio::awaitable<void> sendDatagram(Bytes data) override {
        if (failDatagrams) throw QUICDatagramError::datagramsNotSupported();
        datagrams.push_back(std::move(data));
        co_return;
    }
    IncomingDatagrams& incomingDatagrams() override { return incomingDatagrams_; }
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

    /// The peer opens `stream`: it is handed out by incomingStreams().
    void peerOpens(std::shared_ptr<FakeStream> stream) {
        peerOpened.push_back(stream);
        incoming_.push(std::move(stream));
    }
    /// QUIC is gone: no more peer streams, and every stream's next read fails.
    void shutdown() {
        if (shutDown_) return;
        shutDown_ = true;
        incoming_.finish();
        for (auto& s : peerOpened) s->fail();
        for (auto& s : opened) s->fail();
    }

    /// Called with each bidirectional stream this side opens, before it is handed out.
    std::function<void(FakeStream&)> onOpenStream;
    std::vector<std::shared_ptr<FakeStream>> opened;
    std::vector<std::shared_ptr<FakeStream>> peerOpened;
    std::vector<Bytes> datagrams;
    std::vector<Close> closes;
    bool failDatagrams = false;

private:
    std::optional<SocketAddress> local_;
    SocketAddress remote_{};
    std::uint64_t nextBidi_ = 0;
    std::uint64_t nextUni_ = 2;
    bool shutDown_ = false;
    IncomingStreams incoming_;
    IncomingDatagrams incomingDatagrams_;
};

}  // namespace corvalis::quic::testing
