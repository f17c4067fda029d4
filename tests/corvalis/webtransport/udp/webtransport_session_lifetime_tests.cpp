// Our WebTransportServer over real UDP on 127.0.0.1 against the raw QUIC client playing the
// peer, watching the stream credit (MAX_STREAMS) the server hands back: a session ended by
// either side, in any way, leaves its connection's registry and gives its CONNECT stream's slot
// back, so sessions opened one after another on one connection are admitted well past the
// session limit; a bidirectional stream that a session's peer resets or ends before its session
// ID is read is reset by the server and gives its slot back too, for as many streams as come.
//
// The server runs on a thread of its own (the raw client blocks while it waits for datagrams);
// what a test reads of it is read on that thread. Every loop is bounded in count and time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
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

namespace corvalis::webtransport {
namespace {

using namespace std::chrono_literals;
using corvalis::testing::OpenedPacket;
using corvalis::testing::RawQUICClient;
using tls::testing::EnginePKI;

/// What the server's application does with each session it admits.
enum class ServerEnd : std::uint8_t { none, close, abort };

/// A WebTransportServer on 127.0.0.1 (an ephemeral port, path "/wt") with its loop on a thread of
/// its own. It announces `streamLimit` bidirectional streams and admits `maxSessions` sessions
/// per connection; its application closes or aborts each session when the peer's first capsule
/// arrives, or holds it until it ends.
class LifetimeServer {
public:
    LifetimeServer(std::uint64_t streamLimit, std::uint64_t maxSessions, ServerEnd end)
        : work_(asio::make_work_guard(io_)) {
        WebTransportConfiguration configuration;
        configuration.quic.alpn = {"h3"};
        configuration.quic.enableDatagrams = true;
        configuration.quic.initialMaxStreamsBidi = streamLimit;
        configuration.quic.tlsProviderFactory = [](bool) {
            auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert,
                                                                 EnginePKI::shared().serverKey);
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
        };
        configuration.maxSessions = maxSessions;
        const WebTransportServer::ServerOptions options{0, {"/wt"}};
        auto accepted = accepted_;
        started_ = corvalis::testing::spawnTask(
            io_, [this, configuration, options, end, accepted]() -> asio::awaitable<void> {
                server_ = co_await WebTransportServer::listen("127.0.0.1", 0, configuration, options);
                asio::co_spawn(co_await asio::this_coro::executor, admit(server_, end, accepted), asio::detached);
            });
        thread_ = std::thread([this] {
            io_.run();
            finished_ = true;
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (port_ == 0 && std::chrono::steady_clock::now() < until) {
            port_ = onLoop([this]() -> std::uint16_t {
                if (!server_ || !server_->quicEndpoint() || !server_->quicEndpoint()->localAddress()) return 0;
                return server_->quicEndpoint()->localAddress()->port;
            });
            if (port_ == 0) std::this_thread::sleep_for(10ms);
        }
    }

    ~LifetimeServer() {
        auto stopping = onLoop([this] {
            return corvalis::testing::spawnTask(io_, [server = server_]() -> asio::awaitable<void> {
                if (server) co_await server->stop(1s);
            });
        });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && !onLoop([&] { return stopping->done; }))
            std::this_thread::sleep_for(10ms);
        work_.reset();
        const auto drained = std::chrono::steady_clock::now() + 5s;
        while (!finished_ && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(10ms);
        if (!finished_) {
            ADD_FAILURE() << "the server's loop still had work 5 s after the server stopped";
            io_.stop();
        }
        thread_.join();
    }
    LifetimeServer(const LifetimeServer&) = delete;
    LifetimeServer& operator=(const LifetimeServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] int accepted() const noexcept { return *accepted_; }

    /// `f()` run on the server's loop; its result.
    template <class F>
    auto onLoop(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        if (result.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the server's loop is stuck");
        return result.get();
    }

    /// What the registry of the server's only connection counts: its open sessions, and whether
    /// it routes streams to sessions at all. Nothing while there is not exactly one connection.
    std::optional<std::pair<std::size_t, bool>> registry() {
        return onLoop([this]() -> std::optional<std::pair<std::size_t, bool>> {
            if (!server_) return std::nullopt;
            const auto connections = server_->httpServer()->activeConnections();
            if (connections.size() != 1) return std::nullopt;
            const auto registry = webTransportRegistry(*connections.front());
            if (!registry) return std::make_pair(std::size_t{0}, false);
            return std::make_pair(registry->activeWebTransportSessionCount(), registry->hasSessions());
        });
    }

private:
    static asio::awaitable<void> admit(std::shared_ptr<WebTransportServer> server, ServerEnd end,
                                       std::shared_ptr<std::atomic<int>> accepted) {
        auto executor = co_await asio::this_coro::executor;
        while (auto session = co_await server->incomingSessions().next()) {
            ++*accepted;
            asio::co_spawn(executor, runSession(std::move(*session), end), asio::detached);
        }
    }

    static asio::awaitable<void> runSession(std::shared_ptr<WebTransportSession> session, ServerEnd end) {
        // The peer's first capsule asks for the end: by then the answer to its CONNECT has reached
        // it (a reset sent with the answer unsent would drop it).
        if (end != ServerEnd::none && !co_await session->capsuleEvents().next()) co_return;
        if (end == ServerEnd::close) {
            const WebTransportSessionCloseInfo info{7, "server bye"};
            co_await session->close(info);
        } else if (end == ServerEnd::abort) {
            co_await session->abort(3);
        } else {
            // Held until it ends (its queues finish then); the peer opens no stream of it here.
            while (co_await session->incomingBidirectionalStreams().next()) {
            }
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<WebTransportServer> server_;
    std::shared_ptr<corvalis::testing::SpawnedTask> started_;
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::uint16_t port_ = 0;
};

/// The peer: the raw QUIC client after its handshake, with what the server told it so far (its
/// limit on the client's bidirectional streams, the bytes of each stream, the streams it reset).
class Peer {
public:
    explicit Peer(std::uint16_t port) : client_(port) {}

    /// The handshake, then the client's control stream (ID 2) with its SETTINGS.
    bool start() {
        if (!client_.completeHandshake()) return false;
        streamLimit_ = client_.serverTransportParameters().initialMaxStreamsBidi;
        Bytes control{0x00};
        http3::HTTP3FrameCodec::encode(
            http3::HTTP3Frame::settings(webTransportClientSettings(http3::HTTP3Settings{}, 1)), control);
        send(quic::Frame(quic::StreamFrame{2, 0, ByteView(control), false}));
        return true;
    }

    [[nodiscard]] std::uint64_t streamLimit() const noexcept { return streamLimit_; }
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

    /// One exchange: what arrives within `limit` (until quiet), then an ACK of all of it.
    void exchange(std::chrono::milliseconds limit = 100ms) {
        take(client_.receiveOpened(5ms, limit));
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

    void take(const std::vector<OpenedPacket>& packets) {
        for (const OpenedPacket& packet : packets) {
            for (const quic::Frame& frame : packet.frames) {
                if (const auto* limit = frame.getIf<quic::MaxStreamsFrame>(); limit && limit->isBidirectional)
                    streamLimit_ = std::max(streamLimit_, limit->maxStreams);
                if (const auto* reset = frame.getIf<quic::ResetStreamFrame>())
                    resetCodes_.emplace(reset->streamID, reset->applicationErrorCode);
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
    }

    RawQUICClient client_;
    std::uint64_t streamLimit_ = 0;
    std::map<std::uint64_t, StreamIn> streams_;
    std::map<std::uint64_t, std::uint64_t> resetCodes_;
};

/// The HEADERS frame of an Extended CONNECT for a WebTransport session at https://localhost/wt.
Bytes connectHeaders() {
    const qpack::HeaderList fields = {{":method", "CONNECT"},
                                      {":protocol", "webtransport"},
                                      {":scheme", "https"},
                                      {":authority", "localhost"},
                                      {":path", "/wt"}};
    return http3::HTTP3FrameCodec::encode(http3::HTTP3Frame::headers(qpack::QPACKEncoder().encode(fields)));
}

/// Opens a session on the client's bidirectional stream `id`; the status of the server's answer.
std::optional<std::int64_t> openSession(Peer& peer, std::uint64_t id, const Bytes& headers) {
    peer.send(quic::Frame(quic::StreamFrame{id, 0, ByteView(headers), false}));
    peer.exchangeUntil([&] { return peer.status(id).has_value() || peer.wasReset(id); });
    return peer.status(id);
}

constexpr std::uint64_t kStreamLimit = 2;  // a session and one more stream
constexpr std::uint64_t kMaxSessions = 2;

/// How a session ends, and what the peer does for it.
enum class SessionEnd : std::uint8_t { peerCapsule, peerFin, serverClose, serverAbort, peerReset };

struct SessionEndCase {
    const char* name;
    SessionEnd end;
    ServerEnd server;
};

/// Three times as many sessions as may be open at once, one after another on one connection,
/// each ended as the case says before the next opens; with two streams announced, every session
/// after the second needs the slot of one before it handed back.
void runSessionsEndedOneAfterAnother(const SessionEndCase& c) {
    const Bytes headers = connectHeaders();
    const Bytes capsule = WebTransportCapsuleCodec::encodeClose(5, "peer done");
    const Bytes unknownCapsule = {0x21, 0x02, 0xAA, 0xBB};  // asks the server's application to end the session
    const std::uint64_t afterRequest = headers.size() + unknownCapsule.size();
    constexpr std::uint64_t sessions = 3 * kMaxSessions;
    LifetimeServer server(kStreamLimit, kMaxSessions, c.server);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(peer.streamLimit(), kStreamLimit);
    for (std::uint64_t i = 0; i < sessions; ++i) {
        const std::uint64_t id = 4 * i;
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.streamLimit() > i; }))
            << "no slot for session " << i + 1 << ": MAX_STREAMS stayed at " << peer.streamLimit();
        ASSERT_EQ(openSession(peer, id, headers), std::optional<std::int64_t>(200)) << "session " << i + 1;
        switch (c.end) {
            case SessionEnd::peerCapsule:
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(capsule), true}));
                break;
            case SessionEnd::peerFin:
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(), true}));
                break;
            case SessionEnd::serverClose:
                // The server's CLOSE capsule and FIN come; the peer closes its side in turn.
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(unknownCapsule), false}));
                ASSERT_TRUE(peer.exchangeUntil([&] { return peer.finished(id); })) << "session " << i + 1;
                peer.send(quic::Frame(quic::StreamFrame{id, afterRequest, ByteView(), true}));
                break;
            case SessionEnd::serverAbort:
                // The server resets the CONNECT stream and asks the peer to stop; it does.
                peer.send(quic::Frame(quic::StreamFrame{id, headers.size(), ByteView(unknownCapsule), false}));
                ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(id); })) << "session " << i + 1;
                peer.send(quic::Frame(
                    quic::ResetStreamFrame{id, WebTransportStreamErrorCode::toHTTP3ErrorCode(0), afterRequest}));
                break;
            case SessionEnd::peerReset:
                peer.send(quic::Frame(
                    quic::ResetStreamFrame{id, WebTransportStreamErrorCode::toHTTP3ErrorCode(0), headers.size()}));
                break;
        }
        // The ended session no longer counts, and no stream is taken for one of its.
        std::optional<std::pair<std::size_t, bool>> registry;
        const bool left = peer.exchangeUntil([&] {
            registry = server.registry();
            return registry && registry->first == 0 && !registry->second;
        });
        ASSERT_TRUE(left) << "after session " << i + 1 << " ended the server counts "
                          << (registry ? std::to_string(registry->first) : "no connection") << " open session(s)";
    }
    // The last session's slot comes back too.
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.streamLimit() > sessions; }))
        << "MAX_STREAMS stayed at " << peer.streamLimit();
    EXPECT_EQ(server.accepted(), static_cast<int>(sessions));
}

TEST(WebTransportSessionLifetimeTest, SessionsEndedOneAfterAnotherLeaveTheRegistryAndGiveTheirSlotBack) {
    const SessionEndCase cases[] = {
        {"the peer's CLOSE_WEBTRANSPORT_SESSION capsule (with its FIN)", SessionEnd::peerCapsule, ServerEnd::none},
        {"the peer's FIN on the CONNECT stream", SessionEnd::peerFin, ServerEnd::none},
        {"the server's close(), answered with the peer's FIN", SessionEnd::serverClose, ServerEnd::close},
        {"the server's abort(), answered with the peer's RESET_STREAM", SessionEnd::serverAbort, ServerEnd::abort},
        {"the peer's RESET_STREAM of the CONNECT stream", SessionEnd::peerReset, ServerEnd::none},
    };
    for (const SessionEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        runSessionsEndedOneAfterAnother(c);
    }
}

/// How the peer abandons a bidirectional stream before its first byte.
enum class StreamEnd : std::uint8_t { finOnly, resetOnly };

/// The frame that opens and at once ends the client's bidirectional stream `id`, as the case says.
quic::Frame abandonedStream(std::uint64_t id, StreamEnd end) {
    if (end == StreamEnd::finOnly) return quic::Frame(quic::StreamFrame{id, 0, ByteView(), true});
    return quic::Frame(quic::ResetStreamFrame{id, http3::wireValue(http3::HTTP3ErrorCode::requestCancelled), 0});
}

/// With a session on one of the two streams announced, streams abandoned as `end` says, one
/// after another: every stream after the first needs the slot of the one before.
void runStreamsEndedBeforeTheirSessionID(StreamEnd end) {
    constexpr std::uint64_t streams = 6;
    LifetimeServer server(kStreamLimit, kMaxSessions, ServerEnd::none);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, connectHeaders()), std::optional<std::int64_t>(200));
    for (std::uint64_t k = 1; k <= streams; ++k) {
        const std::uint64_t id = 4 * k;
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.streamLimit() > k; }))
            << "no slot for stream " << id << ": MAX_STREAMS stayed at " << peer.streamLimit();
        peer.send(abandonedStream(id, end));
        // Ended on the server's side as an incomplete request.
        ASSERT_TRUE(peer.exchangeUntil([&] { return peer.wasReset(id); })) << "stream " << id << " was not reset";
        EXPECT_EQ(peer.resetCode(id), http3::wireValue(http3::HTTP3ErrorCode::requestIncomplete));
    }
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.streamLimit() > streams; }))
        << "MAX_STREAMS stayed at " << peer.streamLimit();
    // The session lives on through all of it.
    const auto registry = server.registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->first, 1U);
}

TEST(WebTransportSessionLifetimeTest, StreamsEndedBeforeTheirSessionIDIsReadAreResetAndGiveTheirSlotBack) {
    struct Case {
        const char* name;
        StreamEnd end;
    };
    const Case cases[] = {
        {"a bidirectional stream carrying only a FIN", StreamEnd::finOnly},
        {"a bidirectional stream reset before its first byte", StreamEnd::resetOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runStreamsEndedBeforeTheirSessionID(c.end);
    }
}

TEST(WebTransportSessionLifetimeTest, ThreeHundredFinOnlyStreamsWithASessionOpenAllGetCredit) {
    constexpr std::uint64_t announced = 100;
    constexpr std::uint64_t wanted = 300;
    LifetimeServer server(announced, kMaxSessions, ServerEnd::none);
    ASSERT_NE(server.port(), 0);
    Peer peer(server.port());
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(openSession(peer, 0, connectHeaders()), std::optional<std::int64_t>(200));
    // Stream k (ID 4k) may be opened while the limit exceeds k; each round opens what the limit
    // allows, 16 streams to a packet, and answers what comes.
    std::uint64_t opened = 0;
    for (int round = 0, idle = 0; round < 400 && idle < 20 && opened < wanted; ++round) {
        std::vector<quic::Frame> frames;
        std::uint64_t added = 0;
        while (opened < wanted && opened + 1 < peer.streamLimit()) {
            frames.push_back(abandonedStream(4 * (opened + 1), StreamEnd::finOnly));
            ++opened;
            ++added;
            if (frames.size() == 16) {
                peer.send(frames);
                frames.clear();
            }
        }
        if (!frames.empty()) peer.send(frames);
        peer.exchange(50ms);
        idle = added == 0 ? idle + 1 : 0;
    }
    EXPECT_EQ(opened, wanted) << "the streams stalled: MAX_STREAMS stayed at " << peer.streamLimit();
    EXPECT_TRUE(peer.exchangeUntil([&] { return peer.streamLimit() > wanted + 1; }))
        << "MAX_STREAMS stayed at " << peer.streamLimit();
    const auto registry = server.registry();
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->first, 1U);
}

}  // namespace
}  // namespace corvalis::webtransport
