#pragma once
// A WebTransportServer over real UDP on 127.0.0.1 with its loop on a thread of its own, and the
// raw QUIC client playing its peer, for tests that drive the server with frames of their own
// choosing. The server cannot share the test's thread: the raw client blocks while it waits for
// datagrams. What a test reads of the server it reads on the server's thread (onLoop). Every
// wait is bounded in time, every loop in count.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/qpack/qpack_decoder.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/webtransport/session/webtransport_http3.h"
#include "corvalis/webtransport/session/webtransport_server.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "raw_quic_client.h"
#include "spawned_task.h"

namespace corvalis::webtransport::testing {

/// QUIC settings of a test server: ALPN "h3", datagrams on, the shared test PKI's server
/// certificate. The stream limits stay at their defaults for the caller to set.
inline quic::QUICConfiguration serverQUICConfiguration() {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.enableDatagrams = true;
    c.tlsProviderFactory = [](bool) {
        const auto& pki = tls::testing::EnginePKI::shared();
        auto loaded = x509::PEMLoader::loadCertificateAndKey(pki.serverCert, pki.serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    return c;
}

/// A WebTransportServer listening on 127.0.0.1 (an ephemeral port) with its loop on a thread of
/// its own, and an application that runs on that loop with the listening server until it
/// returns (its incoming sessions end when the server stops). On destruction the server stops
/// (1 s grace), `release` runs on the loop, and the loop must run out within 5 s.
class WebTransportServerThread {
public:
    using Application = std::function<asio::awaitable<void>(std::shared_ptr<WebTransportServer>)>;
    /// Run on the loop once the server has stopped: the application lets go of what it kept.
    using Release = std::function<void()>;

    WebTransportServerThread(WebTransportConfiguration configuration, WebTransportServer::ServerOptions options,
                             Application application, Release release = {})
        : work_(asio::make_work_guard(io_)), application_(std::move(application)), release_(std::move(release)) {
        running_ = corvalis::testing::spawnTask(
            io_, [this, configuration = std::move(configuration), options = std::move(options)]() mutable
                     -> asio::awaitable<void> {
                server_ = co_await WebTransportServer::listen("127.0.0.1", 0, std::move(configuration),
                                                              std::move(options));
                co_await application_(server_);
            });
        thread_ = std::thread([this] {
            io_.run();
            finished_ = true;
        });
        using namespace std::chrono_literals;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (port_ == 0 && std::chrono::steady_clock::now() < until) {
            port_ = onLoop([this]() -> std::uint16_t {
                const auto& endpoint = server_ ? server_->quicEndpoint() : nullptr;
                return endpoint && endpoint->localAddress() ? endpoint->localAddress()->port : 0;
            });
            if (port_ == 0) std::this_thread::sleep_for(10ms);
        }
    }

    ~WebTransportServerThread() {
        using namespace std::chrono_literals;
        auto stopping = onLoop([this] {
            return corvalis::testing::spawnTask(io_, [server = server_]() -> asio::awaitable<void> {
                if (server) co_await server->stop(1s);
            });
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && !onLoop([&] { return stopping->done && running_->done; }))
            std::this_thread::sleep_for(10ms);
        onLoop([this] {
            if (release_) release_();
            server_.reset();
            return 0;
        });
        work_.reset();
        // What is still queued runs out (bounded) before the loop goes.
        const auto drained = std::chrono::steady_clock::now() + 5s;
        while (!finished_ && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(10ms);
        if (!finished_) {
            ADD_FAILURE() << "the server's loop still had work 5 s after the server stopped";
            io_.stop();
        }
        thread_.join();
    }

    WebTransportServerThread(const WebTransportServerThread&) = delete;
    WebTransportServerThread& operator=(const WebTransportServerThread&) = delete;

    /// The bound port; 0 when the server did not listen within 10 s.
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    /// The server (read it on the loop); null before it listens.
    [[nodiscard]] const std::shared_ptr<WebTransportServer>& server() const noexcept { return server_; }

    /// `f()` run on the server's loop; its result.
    template <class F>
    auto onLoop(F f) -> decltype(f()) {
        using namespace std::chrono_literals;
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        if (result.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the server's loop is stuck");
        return result.get();
    }

    /// Starts `body` on the server's loop; how it ends is ignored.
    template <class F>
    void start(F&& body) {
        corvalis::testing::spawnWith(io_, std::forward<F>(body), [](std::exception_ptr) {});
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Application application_;
    Release release_;
    std::shared_ptr<WebTransportServer> server_;
    std::shared_ptr<corvalis::testing::SpawnedTask> running_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::uint16_t port_ = 0;
};

/// The HEADERS frame of an Extended CONNECT for a WebTransport session at https://localhost/wt.
inline Bytes connectHeaders() {
    const qpack::HeaderList fields = {{":method", "CONNECT"},
                                      {":protocol", "webtransport"},
                                      {":scheme", "https"},
                                      {":authority", "localhost"},
                                      {":path", "/wt"}};
    return http3::HTTP3FrameCodec::encode(http3::HTTP3Frame::headers(qpack::QPACKEncoder().encode(fields)));
}

/// The server's peer: the raw QUIC client, with what the server told it so far - its limits on
/// the client's streams (MAX_STREAMS), the bytes of each stream, the streams it reset or asked
/// to stop, whether it closed the connection.
class WebTransportPeer {
public:
    /// `exchangeLimit`: how long one exchange() waits for what arrives.
    explicit WebTransportPeer(std::uint16_t port,
                              std::chrono::milliseconds exchangeLimit = std::chrono::milliseconds(100))
        : client_(port), exchangeLimit_(exchangeLimit) {}

    /// The handshake (with `parameters`, or the client's usual ones), then the client's control
    /// stream (ID 2) with SETTINGS that allow WebTransport, in one packet with `alongside`.
    bool start(const std::optional<quic::TransportParameters>& parameters = std::nullopt,
               std::span<const quic::Frame> alongside = {}) {
        if (!client_.completeHandshake(parameters)) return false;
        uniLimit_ = client_.serverTransportParameters().initialMaxStreamsUni;
        bidiLimit_ = client_.serverTransportParameters().initialMaxStreamsBidi;
        Bytes control{0x00};
        http3::HTTP3FrameCodec::encode(
            http3::HTTP3Frame::settings(webTransportClientSettings(http3::HTTP3Settings{}, 1)), control);
        std::vector<quic::Frame> frames{quic::Frame(quic::StreamFrame{2, 0, ByteView(control), false})};
        frames.insert(frames.end(), alongside.begin(), alongside.end());
        send(frames);
        return true;
    }

    [[nodiscard]] corvalis::testing::RawQUICClient& client() noexcept { return client_; }

    /// The server's limit on the client's streams of one direction.
    [[nodiscard]] std::uint64_t streamLimit(bool uni) const noexcept { return uni ? uniLimit_ : bidiLimit_; }
    [[nodiscard]] std::uint64_t uniLimit() const noexcept { return uniLimit_; }
    [[nodiscard]] std::uint64_t bidiLimit() const noexcept { return bidiLimit_; }
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] const std::set<std::uint64_t>& stopped() const noexcept { return stopped_; }
    /// The code of the server's STOP_SENDING for the stream, if it sent one.
    [[nodiscard]] std::optional<std::uint64_t> stopCode(std::uint64_t id) const {
        const auto it = stopCodes_.find(id);
        return it == stopCodes_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    [[nodiscard]] bool wasReset(std::uint64_t id) const { return resetCodes_.contains(id); }
    [[nodiscard]] std::optional<std::uint64_t> resetCode(std::uint64_t id) const {
        const auto it = resetCodes_.find(id);
        return it == resetCodes_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    /// The server's side of the stream ended with a FIN and every byte before it arrived.
    [[nodiscard]] bool finished(std::uint64_t id) const {
        const auto it = streams_.find(id);
        return it != streams_.end() && it->second.finalSize && *it->second.finalSize == it->second.bytes.size();
    }

    /// The bytes of the server's side of the stream that arrived, contiguous from its start.
    [[nodiscard]] Bytes received(std::uint64_t id) const {
        const auto it = streams_.find(id);
        return it == streams_.end() ? Bytes() : it->second.bytes;
    }

    /// The status of the response HEADERS at the start of the stream, once it arrived whole.
    [[nodiscard]] std::optional<std::int64_t> status(std::uint64_t id) const {
        const auto it = streams_.find(id);
        if (it == streams_.end()) return std::nullopt;
        const auto frame = http3::HTTP3FrameCodec::decode(ByteSpan(it->second.bytes));
        if (!frame) return std::nullopt;
        const auto* headers = frame->first.getIf<http3::HTTP3Frame::Headers>();
        if (!headers) return std::nullopt;
        const auto fields = qpack::QPACKDecoder().decode(headers->payload);
        if (!fields) return std::nullopt;
        for (const auto& [name, value] : *fields)
            if (name == ":status") return std::stoll(value);
        return std::nullopt;
    }

    void send(const quic::Frame& frame) { client_.sendApplication(std::span<const quic::Frame>(&frame, 1)); }
    void send(std::span<const quic::Frame> frames) { client_.sendApplication(frames); }
    void send(std::initializer_list<quic::Frame> frames) { client_.sendApplication(frames); }

    /// One exchange: what arrives within `limit` (until quiet), then an ACK of all of it.
    void exchange(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        take(client_.receiveOpened(std::chrono::milliseconds(5), limit.value_or(exchangeLimit_)));
        send(client_.applicationAck());
    }
    /// Exchanges until `done()` holds: at most `rounds` exchanges.
    template <class F>
    bool exchangeUntil(F done, int rounds = 100) {
        for (int round = 0; round < rounds && !done(); ++round) exchange();
        return done();
    }

private:
    struct StreamIn {
        Bytes bytes;                          // contiguous from offset 0
        std::map<std::uint64_t, Bytes> gaps;  // arrived past a gap, by offset
        std::optional<std::uint64_t> finalSize;
    };

    void take(const std::vector<corvalis::testing::OpenedPacket>& packets) {
        for (const corvalis::testing::OpenedPacket& packet : packets) {
            for (const quic::Frame& frame : packet.frames) {
                if (const auto* limit = frame.getIf<quic::MaxStreamsFrame>()) {
                    std::uint64_t& current = limit->isBidirectional ? bidiLimit_ : uniLimit_;
                    current = std::max(current, limit->maxStreams);
                }
                if (const auto* reset = frame.getIf<quic::ResetStreamFrame>())
                    resetCodes_.emplace(reset->streamID, reset->applicationErrorCode);
                if (const auto* stop = frame.getIf<quic::StopSendingFrame>()) {
                    stopped_.insert(stop->streamID);
                    stopCodes_.emplace(stop->streamID, stop->applicationErrorCode);
                }
                if (const auto* data = frame.getIf<quic::StreamFrame>()) {
                    StreamIn& in = streams_[data->streamID];
                    if (data->fin) in.finalSize = data->offset + data->data.size();
                    in.gaps.emplace(data->offset, Bytes(data->data.begin(), data->data.end()));
                    for (auto it = in.gaps.begin(); it != in.gaps.end() && it->first <= in.bytes.size();) {
                        const std::uint64_t end = it->first + it->second.size();
                        if (end > in.bytes.size()) {
                            const auto fresh = static_cast<std::ptrdiff_t>(end - in.bytes.size());
                            in.bytes.insert(in.bytes.end(), it->second.end() - fresh, it->second.end());
                        }
                        it = in.gaps.erase(it);
                    }
                }
            }
        }
        if (corvalis::testing::findConnectionClose(packets)) closed_ = true;
    }

    corvalis::testing::RawQUICClient client_;
    std::chrono::milliseconds exchangeLimit_;
    std::uint64_t uniLimit_ = 0;
    std::uint64_t bidiLimit_ = 0;
    bool closed_ = false;
    std::set<std::uint64_t> stopped_;
    std::map<std::uint64_t, StreamIn> streams_;
    std::map<std::uint64_t, std::uint64_t> resetCodes_;
    std::map<std::uint64_t, std::uint64_t> stopCodes_;
};

}  // namespace corvalis::webtransport::testing
