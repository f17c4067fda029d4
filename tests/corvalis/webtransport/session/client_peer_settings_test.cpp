// Our WebTransport client against a raw HTTP/3 peer on the in-memory link whose SETTINGS a
// test chooses (or that never sends any): the checks before the CONNECT, the CONNECT's
// header order, and the client's log lines exactly (text, level, source, operation). A
// process of its own, so that the loggers are made at trace level with a capturing handler.
#include <gtest/gtest.h>

#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/qpack/qpack_decoder.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/webtransport/session/webtransport_client.h"
#include "corvalis/webtransport/session/webtransport_session_registry.h"
#include "log_capture.h"
#include "support/client_server_link.h"
#include "support/fake_session_host.h"

namespace corvalis::webtransport::testing {
namespace {

using corvalis::testing::CapturedLine;
using corvalis::testing::LogCapture;

constexpr const char* kClientSource = "HTTP3/WebTransportClient";
constexpr const char* kDatagramWarning =
    "Peer has not enabled SETTINGS_H3_DATAGRAM \u2014 datagrams may not work";

/// What the raw peer announces and what it received.
struct PeerScript {
    std::optional<http3::HTTP3Settings> settings;  // nothing: no control stream at all
    std::vector<http3::HeaderList> connects;       // the header sections of the CONNECTs, in order
    std::vector<std::shared_ptr<quic::QUICStreamProtocol>> kept;
};

/// Announces the settings, then answers every CONNECT with 200 and keeps its stream open.
asio::awaitable<void> playPeer(std::shared_ptr<quic::ManagedConnection> server,
                               std::shared_ptr<PeerScript> script) {
    co_await server->waitForHandshake();
    if (script->settings) {
        auto control = co_await server->openUniStream();
        Bytes bytes{0x00};
        const Bytes frame =
            http3::HTTP3FrameCodec::encode(http3::HTTP3Frame::settings(*script->settings));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        co_await control->write(bytes);
        script->kept.push_back(control);
    }
    while (auto next = co_await server->incomingStreams().next()) {
        auto stream = *next;
        script->kept.push_back(stream);
        if (stream->isUnidirectional()) continue;  // the client's control and QPACK streams
        http3::HTTP3FrameReader reader;
        std::optional<http3::HTTP3Frame> frame;
        while (!frame) {
            Bytes chunk = co_await stream->read();
            if (chunk.empty()) co_return;
            reader.append(chunk);
            auto decoded = reader.next();
            if (!decoded) co_return;
            frame = std::move(*decoded);
        }
        const auto* headers = frame->getIf<http3::HTTP3Frame::Headers>();
        if (!headers) co_return;
        auto fields = qpack::QPACKDecoder(256, 65536).decode(headers->payload);
        if (!fields) co_return;
        script->connects.push_back(*fields);
        qpack::QPACKEncoder encoder;
        const http3::HeaderList ok = {{":status", "200"}};
        const Bytes answer =
            http3::HTTP3FrameCodec::encode(http3::HTTP3Frame::headers(encoder.encode(ok)));
        co_await stream->write(answer);
    }
}

struct RawPeerLink {
    explicit RawPeerLink(std::optional<http3::HTTP3Settings> settings)
        : link(SessionLink::defaultConfig()) {
        script->settings = std::move(settings);
        link.onServer = [this](quic::ManagedConnection& quic) {
            server = quic.shared_from_this();
            quic::testing::spawn(link, playPeer(server, script), &peerFailure, nullptr);
        };
        link.start();
    }
    template <class F>
    std::string run(F&& body) {
        return quic::testing::runToEnd(link, std::forward<F>(body), 120s);
    }

    InMemoryLink link;
    std::shared_ptr<PeerScript> script = std::make_shared<PeerScript>();
    std::shared_ptr<quic::ManagedConnection> server;
    std::string peerFailure;
};

http3::HTTP3Settings webTransportPeer(bool connectProtocol, bool datagrams) {
    http3::HTTP3Settings settings;
    settings.enableConnectProtocol = connectProtocol;
    settings.enableH3Datagram = datagrams;
    settings.webtransportMaxSessions = 4;
    return settings;
}

CapturedLine clientLine(LogLevel level, std::string operation, std::string message,
                        LogMetadata metadata = {}) {
    return {level,         "webtransport.client", std::move(message),
            kClientSource, std::move(operation),  std::move(metadata)};
}

/// On a failed test, what was logged (above trace), to tell why.
void explainFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& line : LogCapture::shared()->lines())
        if (line.level > LogLevel::trace) std::cerr << line << "\n";
}

/// The header section without its pseudo-header fields, in order.
http3::HeaderList regularFields(const http3::HeaderList& fields) {
    http3::HeaderList out;
    for (const auto& field : fields)
        if (!field.first.starts_with(":")) out.push_back(field);
    return out;
}

TEST(WebTransportClientPeerTest, APeerThatNeverSendsSettingsGetsTheConnectWithoutChecks) {
    auto log = LogCapture::shared();
    log->clear();
    RawPeerLink r(std::nullopt);
    WebTransportClient::Configuration configuration;
    // (A zero wait ends at once with the time-out: the link's virtual time would outrun a real wait.)
    configuration.connectionReadyTimeout = 0ms;
    auto client = WebTransportClient::create(r.link.client, configuration);
    std::shared_ptr<WebTransportSession> session;
    const std::string failure = r.run([&]() -> asio::awaitable<void> {
        co_await client->initialize();
        http3::HeaderList headers = {{"authorization", "Bearer t"}};
        session = co_await client->connect("https", "localhost:4433", "/wt", std::move(headers));
    });
    EXPECT_EQ(failure, "");
    if (!failure.empty()) return explainFailure();
    EXPECT_TRUE(client->isReady());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isEstablished());
    ASSERT_EQ(r.script->connects.size(), 1u);
    EXPECT_EQ(regularFields(r.script->connects[0]),
              (http3::HeaderList{{"authorization", "Bearer t"}}));
    EXPECT_EQ(
        log->count(clientLine(
            LogLevel::warning, "initialize()",
            "waitForReady timed out, proceeding anyway: H3_MISSING_SETTINGS (0x10a): Timed out "
            "waiting for peer SETTINGS")),
        1u);
    EXPECT_EQ(log->count(clientLine(LogLevel::debug, "connect(scheme:authority:path:headers:)",
                                    "Sending WebTransport CONNECT",
                                    {{"authority", "localhost:4433"}, {"path", "/wt"}})),
              1u);
    for (const auto& line : log->lines("webtransport.client"))
        EXPECT_NE(line.message, kDatagramWarning);
    EXPECT_EQ(r.peerFailure, "");
    explainFailure();
}

TEST(WebTransportClientPeerTest, APeerWithoutExtendedConnectIsRefusedBeforeAnythingIsSent) {
    RawPeerLink r(webTransportPeer(false, true));
    auto client = WebTransportClient::create(r.link.client, {});
    std::string error;
    ASSERT_EQ(r.run([&]() -> asio::awaitable<void> {
        co_await client->initialize();
        try {
            co_await client->connect("https", "localhost:4433", "/wt");
        } catch (const WebTransportError& e) {
            error = e.what();
        }
    }),
              "");
    EXPECT_EQ(error,
              "Peer does not support WebTransport: Peer has not enabled "
              "SETTINGS_ENABLE_CONNECT_PROTOCOL");
    EXPECT_TRUE(r.script->connects.empty());
    EXPECT_EQ(client->totalSessions(), 0u);
}

// Without HTTP/3 datagrams the session still opens; the warning names the operation that
// checked. The client object logs the 2xx answer, the static path does not.
TEST(WebTransportClientPeerTest, APeerWithoutDatagramsIsWarnedAboutByTheOperationThatChecked) {
    auto log = LogCapture::shared();
    log->clear();
    {
        RawPeerLink r(webTransportPeer(true, false));
        auto client = WebTransportClient::create(r.link.client, {});
        std::shared_ptr<WebTransportSession> session;
        ASSERT_EQ(r.run([&]() -> asio::awaitable<void> {
            co_await client->initialize();
            session = co_await client->connect("https", "localhost:4433", "/wt");
        }),
                  "");
        ASSERT_TRUE(session && session->isEstablished());
        EXPECT_EQ(
            log->count(clientLine(LogLevel::warning, "connect(scheme:authority:path:headers:)",
                                  kDatagramWarning)),
            1u);
        EXPECT_EQ(log->count(clientLine(LogLevel::info, "connect(scheme:authority:path:headers:)",
                                        "WebTransport session accepted by server",
                                        {{"streamID", "0"}, {"status", "200"}})),
                  1u);
    }
    log->clear();
    RawPeerLink r(webTransportPeer(true, false));
    WebTransportConfiguration configuration;
    configuration.headers = {
        {"x-second", "2"}, {"authorization", "Bearer t"}, {"x-first", "1"}, {"x-second", "again"}};
    std::shared_ptr<WebTransportSession> session;
    ASSERT_EQ(r.run([&]() -> asio::awaitable<void> {
        session = co_await WebTransportClient::connect("localhost:4433", "/wt", r.link.client,
                                                       configuration);
    }),
              "");
    ASSERT_TRUE(session && session->isEstablished());
    ASSERT_EQ(r.script->connects.size(), 1u);
    // The configured headers follow the pseudo-header fields in their own order, duplicates kept.
    EXPECT_EQ(regularFields(r.script->connects[0]), configuration.headers);
    const auto lines = log->lines("webtransport.client");
    EXPECT_EQ(lines, (std::vector<CapturedLine>{clientLine(
                         LogLevel::warning, "connect(scheme:authority:path:over:configuration:)",
                         kDatagramWarning)}));
    EXPECT_EQ(r.peerFailure, "");
}

// Admission by our server: a CONNECT for another protocol gets 501; one beyond the
// per-connection limit gets 429 and the designed warning; after stop the stream of admitted
// sessions ends.
TEST(WebTransportServerAdmissionTest,
     OtherProtocols501TheLimitLineAndIncomingSessionsEndAfterStop) {
    auto log = LogCapture::shared();
    log->clear();
    WTFixture f(1);
    auto [first, admitted] = f.open();
    ASSERT_TRUE(first && admitted);
    // The connection owns its session's CONNECT stream and its own control stream, nothing else.
    const auto& h3 = *f.client->h3Connection();
    EXPECT_TRUE(h3.ownsStream(first->sessionID()));
    EXPECT_TRUE(h3.ownsStream(h3.localControlStream()->id()));
    EXPECT_FALSE(h3.ownsStream(h3.peerControlStream()->id()));
    EXPECT_FALSE(h3.ownsStream(first->sessionID() + 4));
    std::string refused;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        try {
            co_await f.client->connect("https", "localhost:4433", "/wt");
        } catch (const WebTransportError& e) {
            refused = e.what();
        }
    }),
              "");
    EXPECT_EQ(refused, "WebTransport session rejected with status 429: Too Many Requests");
    EXPECT_EQ(log->count({LogLevel::warning,
                          "http3.server",
                          "WebTransport session limit reached",
                          "HTTP3/HTTP3Server",
                          "enableWebTransport(_:)",
                          {{"active", "1"}, {"limit", "1"}, {"streamID", "4"}}}),
              1u);

    std::int64_t status = 0;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto h3 = f.client->h3Connection();
        http3::HTTP3Request websocket(http3::HTTPMethod::connect, "https", "localhost:4433", "/wt",
                                      "websocket");
        auto result = co_await h3->sendExtendedConnect(std::move(websocket));
        status = result.response.status;
    }),
              "");
    EXPECT_EQ(status, 501);
    explainFailure();

    bool ended = false;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.server->stop(1s);
        ended = !(co_await f.server->incomingSessions().next()).has_value();
    }),
              "");
    EXPECT_TRUE(ended);
}

CapturedLine registryLine(LogLevel level, std::string operation, std::string message,
                          LogMetadata metadata) {
    return {level,
            "http3.connection",
            std::move(message),
            "HTTP3/HTTP3Connection+WebTransport",
            std::move(operation),
            std::move(metadata)};
}

// The datagram router stops when the last session is unregistered (nothing is routed, not
// even to "unknown session") and resumes with the next registration.
TEST(WebTransportSessionRegistryRoutingTest, RoutingStopsWithTheLastSessionAndResumesWithTheNext) {
    auto log = LogCapture::shared();
    log->clear();
    asio::io_context io;
    auto host = std::make_shared<FakeHost>();
    auto registry =
        std::make_shared<WebTransportSessionRegistry>(io.get_executor(), host, std::nullopt);
    std::vector<std::shared_ptr<FakeStream>> streams;
    const auto add = [&](std::uint64_t id) {
        streams.push_back(std::make_shared<FakeStream>(id, false));
        std::shared_ptr<WebTransportSession> session;
        EXPECT_EQ(runOn(io,
                        [&]() -> asio::awaitable<void> {
                            session = co_await registry->createWebTransportSession(
                                streams.back(), WebTransportSession::Role::server);
                        }),
                  "");
        return session;
    };
    const auto datagram = [&](Bytes bytes) {
        host->connection->incomingDatagrams().push(std::move(bytes));
        for (int i = 0; i < 50; ++i) io.poll();
        io.restart();
    };
    const auto unknown = [](std::string quarter, std::string session) {
        return registryLine(
            LogLevel::trace, "startDatagramRouting()", "Datagram for unknown session",
            {{"quarterStreamID", std::move(quarter)}, {"sessionID", std::move(session)}});
    };

    auto first = add(4);
    datagram(Bytes{0x01, 0xCC});
    EXPECT_EQ(first->incomingDatagrams().size(), 1u);
    EXPECT_EQ(registry->unregisterWebTransportSession(4), first);
    datagram(Bytes{0x01, 0xDD});
    datagram(Bytes{0x05, 0xDD});
    EXPECT_EQ(first->incomingDatagrams().size(), 1u);
    EXPECT_EQ(log->count(unknown("1", "4")) + log->count(unknown("5", "20")), 0u);

    auto second = add(8);
    datagram(Bytes{0x02, 0xEE});
    EXPECT_EQ(second->incomingDatagrams().size(), 1u);
    datagram(Bytes{0x03, 0x00});
    EXPECT_EQ(log->count(unknown("3", "12")), 1u);
    EXPECT_EQ(log->count(registryLine(LogLevel::info, "registerWebTransportSession(_:)",
                                      "Registered WebTransport session",
                                      {{"sessionID", "4"}, {"activeSessions", "1"}})),
              1u);
    EXPECT_EQ(log->count(registryLine(LogLevel::info, "unregisterWebTransportSession(_:)",
                                      "Unregistered WebTransport session",
                                      {{"sessionID", "4"}, {"activeSessions", "0"}})),
              1u);

    for (auto& s : streams) s->fail();
    host->connection->incomingDatagrams().finish();
    for (int i = 0; i < 100; ++i) io.poll();
}

}  // namespace
}  // namespace corvalis::webtransport::testing
