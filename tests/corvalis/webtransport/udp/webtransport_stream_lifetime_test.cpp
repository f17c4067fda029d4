// Our WebTransportServer on its own QUIC endpoint over real UDP on 127.0.0.1, against the raw
// QUIC client playing the browser: the streams of a session hand their slots back to the peer
// (MAX_STREAMS) while the session lives, however the application lets go of them - a message
// that came with its FIN and was taken from the first read, a stream whose reading the
// application stopped and the peer then reset - and a session that ends with streams nobody took
// lets go of them too.
//
// The server runs on a thread of its own (the raw client blocks while it waits for datagrams);
// what a test reads of it is read on that thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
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

/// What the server allows the peer of each stream direction.
constexpr std::uint64_t kStreamLimit = 8;

quic::QUICConfiguration serverConfiguration() {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.enableDatagrams = true;
    c.initialMaxStreamsBidi = kStreamLimit;
    c.initialMaxStreamsUni = kStreamLimit;
    c.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    return c;
}

/// What the server's application does with each stream the peer opens.
enum class Handling : std::uint8_t {
    /// Reads once (the message), answers it on a bidirectional stream (with FIN), lets go.
    readOnceAndDrop,
    /// Stops reading, lets go.
    stopAndDrop,
    /// Takes no stream at all.
    takeNone,
};

/// What the application has seen (written on the server's thread).
struct AppCounts {
    std::atomic<int> sessions{0};
    std::atomic<int> handled{0};
    std::atomic<int> failed{0};
};

/// A WebTransportServer on 127.0.0.1 (an ephemeral port) with its loop on a thread of its own and
/// an application that handles the peer's streams as told. The application keeps every session it
/// was given for as long as the server lives.
class ServerThread {
public:
    explicit ServerThread(Handling handling) : work_(asio::make_work_guard(io_)), handling_(handling) {
        listening_ = corvalis::testing::spawnTask(io_, [this]() { return run(); });
        thread_ = std::thread([this] {
            io_.run();
            finished_ = true;
        });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (port_ == 0 && std::chrono::steady_clock::now() < end) {
            port_ = onLoop([this]() -> std::uint16_t {
                const auto& endpoint = server_ ? server_->quicEndpoint() : nullptr;
                return endpoint && endpoint->localAddress() ? endpoint->localAddress()->port : 0;
            });
            if (port_ == 0) std::this_thread::sleep_for(10ms);
        }
    }

    ~ServerThread() {
        auto stopping = onLoop([this] {
            return corvalis::testing::spawnTask(io_, [server = server_]() -> asio::awaitable<void> {
                if (server) co_await server->stop(std::chrono::seconds(1));
            });
        });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end && !onLoop([&] { return stopping->done && listening_->done; }))
            std::this_thread::sleep_for(10ms);
        onLoop([this] {
            sessions_.clear();
            server_.reset();
            return 0;
        });
        work_.reset();
        // What is still queued runs out (bounded) before the loop goes.
        const auto drained = std::chrono::steady_clock::now() + 5s;
        while (!finished_ && std::chrono::steady_clock::now() < drained) std::this_thread::sleep_for(10ms);
        if (!finished_) io_.stop();
        thread_.join();
    }

    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] const AppCounts& counts() const noexcept { return counts_; }

    /// `f()` run on the server's loop; its result.
    template <class F>
    auto onLoop(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        if (result.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the server's loop is stuck");
        return result.get();
    }

    /// The session the application was given first (read on the loop).
    [[nodiscard]] std::shared_ptr<WebTransportSession> firstSession() const {
        return sessions_.empty() ? nullptr : sessions_.front();
    }
    /// Starts `body` on the server's loop (call it on the loop).
    template <class F>
    void start(F&& body) {
        corvalis::testing::spawnWith(io_, std::forward<F>(body), [](std::exception_ptr) {});
    }

private:
    asio::awaitable<void> run() {
        WebTransportConfiguration configuration;
        configuration.quic = serverConfiguration();
        configuration.maxSessions = 4;
        server_ = co_await WebTransportServer::listen("127.0.0.1", 0, std::move(configuration));
        auto server = server_;
        while (auto session = co_await server->incomingSessions().next()) {
            sessions_.push_back(*session);
            ++counts_.sessions;
            if (handling_ == Handling::takeNone) continue;
            start([this, session = *session]() { return takeStreams(session, true); });
            start([this, session = *session]() { return takeStreams(session, false); });
        }
    }

    asio::awaitable<void> takeStreams(std::shared_ptr<WebTransportSession> session, bool uni) {
        auto& queue = uni ? session->incomingUnidirectionalStreams() : session->incomingBidirectionalStreams();
        while (auto next = co_await queue.next()) {
            start([this, stream = std::move(*next)]() { return handle(stream); });
        }
    }

    /// Handles one stream; the handle goes when this ends.
    asio::awaitable<void> handle(WebTransportStream stream) {
        try {
            if (handling_ == Handling::readOnceAndDrop) {
                Bytes message = co_await stream.read();
                if (stream.isBidirectional()) {
                    co_await stream.write(std::move(message));
                    co_await stream.closeWrite();
                }
            } else {
                co_await stream.stopReading(0);
            }
        } catch (const std::exception&) {
            ++counts_.failed;
        }
        ++counts_.handled;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Handling handling_;
    AppCounts counts_;
    std::shared_ptr<WebTransportServer> server_;
    std::vector<std::shared_ptr<WebTransportSession>> sessions_;
    std::shared_ptr<corvalis::testing::SpawnedTask> listening_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::uint16_t port_ = 0;
};

/// What the server has told the raw client so far: its limits on the client's streams, and the
/// streams it reset or asked to stop.
struct ServerSignals {
    std::uint64_t uniLimit = 0;
    std::uint64_t bidiLimit = 0;
    std::set<std::uint64_t> reset;
    std::set<std::uint64_t> stopped;
    bool closed = false;

    void take(const std::vector<OpenedPacket>& packets) {
        for (const OpenedPacket& packet : packets) {
            for (const quic::Frame& frame : packet.frames) {
                if (const auto* limit = frame.getIf<quic::MaxStreamsFrame>()) {
                    std::uint64_t& current = limit->isBidirectional ? bidiLimit : uniLimit;
                    current = std::max(current, limit->maxStreams);
                }
                if (const auto* r = frame.getIf<quic::ResetStreamFrame>()) reset.insert(r->streamID);
                if (const auto* stop = frame.getIf<quic::StopSendingFrame>()) stopped.insert(stop->streamID);
            }
        }
        if (corvalis::testing::findConnectionClose(packets)) closed = true;
    }
    /// One exchange: what arrives within `limit` (until quiet), then an ACK of all of it.
    void exchange(RawQUICClient& client, std::chrono::milliseconds limit = 20ms) {
        take(client.receiveOpened(5ms, limit));
        client.sendApplication({client.applicationAck()});
    }
    [[nodiscard]] std::uint64_t limit(bool uni) const { return uni ? uniLimit : bidiLimit; }
};

/// The client's stream of the given direction and index (index 0 is the control stream, or the
/// CONNECT stream).
std::uint64_t clientStreamID(bool uni, std::uint64_t index) { return 4 * index + (uni ? 2 : 0); }

/// A stream of session 0 carrying `message`: the WebTransport prefix, then the message.
Bytes sessionStreamBytes(bool uni, std::string_view message) {
    Bytes out;
    if (uni) out = {0x40, 0x54};  // the stream type 0x54 as a two-byte varint
    out.push_back(0x00);          // session 0: the CONNECT stream's ID
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

/// The handshake, the control stream with SETTINGS that allow WebTransport, and the Extended
/// CONNECT on stream 0; true once the server's application has the session.
bool openSession(RawQUICClient& client, ServerThread& server, ServerSignals& signals) {
    quic::TransportParameters parameters = client.validTransportParameters();
    parameters.maxDatagramFrameSize = 65535;
    if (!client.completeHandshake(parameters)) return false;
    signals.uniLimit = client.serverTransportParameters().initialMaxStreamsUni;
    signals.bidiLimit = client.serverTransportParameters().initialMaxStreamsBidi;
    Bytes control{0x00};
    http3::HTTP3FrameCodec::encode(http3::HTTP3Frame::settings(webTransportClientSettings(http3::HTTP3Settings{}, 1)),
                                   control);
    const std::vector<std::pair<std::string, std::string>> fields = {{":method", "CONNECT"},
                                                                     {":protocol", "webtransport"},
                                                                     {":scheme", "https"},
                                                                     {":authority", "localhost"},
                                                                     {":path", "/wt"}};
    const Bytes connect = http3::HTTP3FrameCodec::encode(http3::HTTP3Frame::headers(qpack::QPACKEncoder().encode(fields)));
    client.sendApplication({quic::Frame(quic::StreamFrame{clientStreamID(true, 0), 0, ByteView(control), false}),
                            quic::Frame(quic::StreamFrame{clientStreamID(false, 0), 0, ByteView(connect), false})});
    for (int round = 0; round < 250 && server.counts().sessions == 0 && !signals.closed; ++round) signals.exchange(client);
    return server.counts().sessions == 1;
}

TEST(WebTransportStreamLifetimeUDPTest, ALongLivedSessionCarryingOneMessagePerStreamKeepsGettingStreamCredit) {
    struct Case {
        const char* name;
        bool uni;
        Handling handling;
    };
    const Case cases[] = {
        {"uni: message and FIN in one frame, read once from the initial data, dropped", true, Handling::readOnceAndDrop},
        {"bidi: message and FIN in one frame, read once, answered, dropped", false, Handling::readOnceAndDrop},
        {"uni: reading stopped and the handle dropped, then reset by the peer", true, Handling::stopAndDrop},
        {"bidi: reading stopped and the handle dropped, then reset by the peer", false, Handling::stopAndDrop},
    };
    // Four times what the server allows at once, one stream after another as credit comes.
    constexpr std::uint64_t wanted = 4 * kStreamLimit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerThread server(c.handling);
        ASSERT_NE(server.port(), 0);
        RawQUICClient client(server.port());
        ServerSignals signals;
        ASSERT_TRUE(openSession(client, server, signals));
        ASSERT_EQ(signals.limit(c.uni), kStreamLimit);
        const bool finWithMessage = c.handling == Handling::readOnceAndDrop;
        std::uint64_t opened = 0;
        std::set<std::uint64_t> resetSent;
        std::map<std::uint64_t, std::uint64_t> sizes;
        // Index 0 is the control stream (uni) or the CONNECT stream (bidi), held for good.
        for (int round = 0, idle = 0; round < 2000 && idle < 250 && opened < wanted; ++round) {
            std::uint64_t added = 0;
            while (opened < wanted && opened + 1 < signals.limit(c.uni)) {
                const std::uint64_t id = clientStreamID(c.uni, ++opened);
                const Bytes bytes = sessionStreamBytes(c.uni, "message " + std::to_string(opened));
                sizes[id] = bytes.size();
                client.sendApplication({quic::Frame(quic::StreamFrame{id, 0, ByteView(bytes), finWithMessage})});
                ++added;
            }
            signals.exchange(client);
            ASSERT_FALSE(signals.closed) << "the server closed the connection";
            // The peer answers each STOP_SENDING with RESET_STREAM.
            for (std::uint64_t id : signals.stopped) {
                if (!sizes.contains(id) || !resetSent.insert(id).second) continue;
                client.sendApplication({quic::Frame(quic::ResetStreamFrame{id, WebTransportStreamErrorCode::base, sizes[id]})});
            }
            idle = added == 0 ? idle + 1 : 0;
        }
        EXPECT_EQ(opened, wanted) << "stream credit stalled: the last MAX_STREAMS the peer saw was "
                                  << signals.limit(c.uni);
        EXPECT_GE(signals.limit(c.uni), wanted + 1);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (server.counts().handled != static_cast<int>(opened) && std::chrono::steady_clock::now() < end)
            signals.exchange(client);
        EXPECT_EQ(server.counts().handled, static_cast<int>(opened));
        EXPECT_EQ(server.counts().failed, 0);
        // Every stream the application let go of has left the session's tables.
        const auto left = server.onLoop([&]() -> std::optional<std::size_t> {
            auto session = server.firstSession();
            if (!session) return std::nullopt;
            return session->activeStreamCount();
        });
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(*left, 0U);
    }
}

TEST(WebTransportStreamLifetimeUDPTest, ASessionThatEndsWithStreamsNobodyTookHandsTheirSlotsBack) {
    enum class End : std::uint8_t { close, abort };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"closed by the application", End::close},
        {"aborted by the application", End::abort},
    };
    // Every slot the server allows, but the control stream's and the CONNECT stream's.
    constexpr std::uint64_t perDirection = kStreamLimit - 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerThread server(Handling::takeNone);
        ASSERT_NE(server.port(), 0);
        RawQUICClient client(server.port());
        ServerSignals signals;
        ASSERT_TRUE(openSession(client, server, signals));
        for (const bool uni : {true, false}) {
            for (std::uint64_t index = 1; index <= perDirection; ++index) {
                const Bytes bytes = sessionStreamBytes(uni, "unread " + std::to_string(index));
                client.sendApplication(
                    {quic::Frame(quic::StreamFrame{clientStreamID(uni, index), 0, ByteView(bytes), true})});
            }
        }
        // The session has them all, waiting for an application that never asks.
        const auto held = [&] {
            return server.onLoop([&]() -> std::size_t {
                auto session = server.firstSession();
                return session ? session->activeStreamCount() : 0;
            });
        };
        for (int round = 0; round < 250 && held() != 2 * perDirection; ++round) signals.exchange(client);
        ASSERT_EQ(held(), 2 * perDirection);
        server.onLoop([&] {
            auto session = server.firstSession();
            server.start([session, end = c.end]() -> asio::awaitable<void> {
                if (end == End::close) {
                    const WebTransportSessionCloseInfo info{0, "done"};
                    co_await session->close(info);
                } else {
                    co_await session->abort(0);
                }
            });
            return 0;
        });
        // The streams end with the session (reset), and their slots come back.
        const std::uint64_t want = kStreamLimit + perDirection;
        for (int round = 0; round < 250 && (signals.uniLimit < want || signals.bidiLimit < want) && !signals.closed;
             ++round)
            signals.exchange(client);
        EXPECT_FALSE(signals.closed);
        EXPECT_GE(signals.uniLimit, want) << "unidirectional slots of streams nobody took";
        EXPECT_GE(signals.bidiLimit, want) << "bidirectional slots of streams nobody took";
        EXPECT_EQ(held(), 0U);
        EXPECT_EQ(server.counts().handled, 0);
    }
}

}  // namespace
}  // namespace corvalis::webtransport
