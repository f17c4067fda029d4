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
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webtransport_udp_server_fixture.h"

namespace corvalis::webtransport {
namespace {

using namespace std::chrono_literals;
using testing::WebTransportPeer;
using testing::WebTransportServerThread;

/// What the server allows the peer of each stream direction.
constexpr std::uint64_t kStreamLimit = 8;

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

/// The server's application: handles the peer's streams as told, and keeps every session it was
/// given for as long as the server lives. It runs on the server's loop.
class StreamApplication {
public:
    explicit StreamApplication(Handling handling) : handling_(handling) {}

    [[nodiscard]] const AppCounts& counts() const noexcept { return counts_; }
    /// The session the application was given first (read on the loop).
    [[nodiscard]] std::shared_ptr<WebTransportSession> firstSession() const {
        return sessions_.empty() ? nullptr : sessions_.front();
    }

    asio::awaitable<void> run(std::shared_ptr<WebTransportServer> server) {
        executor_ = co_await asio::this_coro::executor;
        while (auto session = co_await server->incomingSessions().next()) {
            sessions_.push_back(*session);
            ++counts_.sessions;
            if (handling_ == Handling::takeNone) continue;
            start([this, session = *session]() { return takeStreams(session, true); });
            start([this, session = *session]() { return takeStreams(session, false); });
        }
    }
    /// Lets go of the sessions (on the loop, once the server stopped).
    void release() { sessions_.clear(); }

private:
    template <class F>
    void start(F&& body) {
        corvalis::testing::spawnWith(executor_, std::forward<F>(body), [](std::exception_ptr) {});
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

    Handling handling_;
    AppCounts counts_;
    asio::any_io_executor executor_;
    std::vector<std::shared_ptr<WebTransportSession>> sessions_;
};

/// A WebTransportServer on 127.0.0.1 (an ephemeral port) with its loop on a thread of its own,
/// `kStreamLimit` streams of each direction, and `application` on it.
WebTransportServerThread serve(const std::shared_ptr<StreamApplication>& application) {
    WebTransportConfiguration configuration;
    configuration.quic = testing::serverQUICConfiguration();
    configuration.quic.initialMaxStreamsBidi = kStreamLimit;
    configuration.quic.initialMaxStreamsUni = kStreamLimit;
    configuration.maxSessions = 4;
    return WebTransportServerThread(
        std::move(configuration), {},
        [application](std::shared_ptr<WebTransportServer> server) { return application->run(std::move(server)); },
        [application] { application->release(); });
}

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
bool openSession(WebTransportPeer& peer, const StreamApplication& application) {
    quic::TransportParameters parameters = peer.client().validTransportParameters();
    parameters.maxDatagramFrameSize = 65535;
    const Bytes connect = testing::connectHeaders();
    const quic::Frame request(quic::StreamFrame{clientStreamID(false, 0), 0, ByteView(connect), false});
    if (!peer.start(parameters, std::span<const quic::Frame>(&request, 1))) return false;
    for (int round = 0; round < 250 && application.counts().sessions == 0 && !peer.closed(); ++round) peer.exchange();
    return application.counts().sessions == 1;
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
        const auto application = std::make_shared<StreamApplication>(c.handling);
        WebTransportServerThread server = serve(application);
        ASSERT_NE(server.port(), 0);
        WebTransportPeer peer(server.port(), 20ms);
        ASSERT_TRUE(openSession(peer, *application));
        ASSERT_EQ(peer.streamLimit(c.uni), kStreamLimit);
        const bool finWithMessage = c.handling == Handling::readOnceAndDrop;
        std::uint64_t opened = 0;
        std::set<std::uint64_t> resetSent;
        std::map<std::uint64_t, std::uint64_t> sizes;
        // Index 0 is the control stream (uni) or the CONNECT stream (bidi), held for good.
        for (int round = 0, idle = 0; round < 2000 && idle < 250 && opened < wanted; ++round) {
            std::uint64_t added = 0;
            while (opened < wanted && opened + 1 < peer.streamLimit(c.uni)) {
                const std::uint64_t id = clientStreamID(c.uni, ++opened);
                const Bytes bytes = sessionStreamBytes(c.uni, "message " + std::to_string(opened));
                sizes[id] = bytes.size();
                peer.send(quic::Frame(quic::StreamFrame{id, 0, ByteView(bytes), finWithMessage}));
                ++added;
            }
            peer.exchange();
            ASSERT_FALSE(peer.closed()) << "the server closed the connection";
            // The peer answers each STOP_SENDING with RESET_STREAM.
            for (std::uint64_t id : peer.stopped()) {
                if (!sizes.contains(id) || !resetSent.insert(id).second) continue;
                peer.send(quic::Frame(quic::ResetStreamFrame{id, WebTransportStreamErrorCode::base, sizes[id]}));
            }
            idle = added == 0 ? idle + 1 : 0;
        }
        EXPECT_EQ(opened, wanted) << "stream credit stalled: the last MAX_STREAMS the peer saw was "
                                  << peer.streamLimit(c.uni);
        EXPECT_GE(peer.streamLimit(c.uni), wanted + 1);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (application->counts().handled != static_cast<int>(opened) && std::chrono::steady_clock::now() < end)
            peer.exchange();
        EXPECT_EQ(application->counts().handled, static_cast<int>(opened));
        EXPECT_EQ(application->counts().failed, 0);
        // Every stream the application let go of has left the session's tables.
        const auto left = server.onLoop([&]() -> std::optional<std::size_t> {
            auto session = application->firstSession();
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
        const auto application = std::make_shared<StreamApplication>(Handling::takeNone);
        WebTransportServerThread server = serve(application);
        ASSERT_NE(server.port(), 0);
        WebTransportPeer peer(server.port(), 20ms);
        ASSERT_TRUE(openSession(peer, *application));
        for (const bool uni : {true, false}) {
            for (std::uint64_t index = 1; index <= perDirection; ++index) {
                const Bytes bytes = sessionStreamBytes(uni, "unread " + std::to_string(index));
                peer.send(quic::Frame(quic::StreamFrame{clientStreamID(uni, index), 0, ByteView(bytes), true}));
            }
        }
        // The session has them all, waiting for an application that never asks.
        const auto held = [&] {
            return server.onLoop([&]() -> std::size_t {
                auto session = application->firstSession();
                return session ? session->activeStreamCount() : 0;
            });
        };
        for (int round = 0; round < 250 && held() != 2 * perDirection; ++round) peer.exchange();
        ASSERT_EQ(held(), 2 * perDirection);
        server.onLoop([&] {
            auto session = application->firstSession();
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
        for (int round = 0; round < 250 && (peer.uniLimit() < want || peer.bidiLimit() < want) && !peer.closed();
             ++round)
            peer.exchange();
        EXPECT_FALSE(peer.closed());
        EXPECT_GE(peer.uniLimit(), want) << "unidirectional slots of streams nobody took";
        EXPECT_GE(peer.bidiLimit(), want) << "bidirectional slots of streams nobody took";
        EXPECT_EQ(held(), 0U);
        EXPECT_EQ(application->counts().handled, 0);
    }
}

}  // namespace
}  // namespace corvalis::webtransport
