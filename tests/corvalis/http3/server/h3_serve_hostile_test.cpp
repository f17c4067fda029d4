// h3-serve, the real server binary, against a hostile client over UDP on 127.0.0.1: a valid
// Initial followed by junk in its datagram is still answered; a close before the handshake is
// confirmed reaches the client at the Initial and Handshake levels; past the Retry threshold a
// flood of Initials gets Retry packets, whose tokens open a connection only from their own
// address and unaltered; a ClientHello with broken transport parameters is refused before any
// certificate is sent; request heads that RFC 9114 calls malformed (CR, LF or NUL in a field, an upper-case name) are reset
// with H3_MESSAGE_ERROR before any handler sees them, a HEADERS frame longer than the announced
// SETTINGS_MAX_FIELD_SECTION_SIZE is refused before its payload is held, and a peer's text
// cannot forge a line of the server's log. Our client fails a response with such fields. After a handshake
// the raw client completes itself, sparse one-byte STREAM frames cost what they hold, not their span.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/http3/server/http3_server.h"
#include "corvalis/qpack/qpack_integer.h"
#include "corvalis/qpack/qpack_string.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"
#include "spawned_task.h"
#include "udp_loop.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tls::testing::EnginePKI;

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("h3-serve-hostile-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

/// h3-serve on a free port serving a folder with big.bin (64 KiB) and small.txt.
struct Serve {
    std::unique_ptr<corvalis::testing::PeerProcess> process;
    std::uint16_t port = 0;
    fs::path log;

    explicit Serve(const std::string& name) {
        const fs::path root = scratch() / (name + "-root");
        fs::create_directories(root);
        std::ofstream(root / "big.bin", std::ios::binary) << std::string(64 * 1024, 'b');
        std::ofstream(root / "small.txt", std::ios::binary) << "small";
        log = scratch() / (name + ".log");
        process = std::make_unique<corvalis::testing::PeerProcess>(
            std::vector<std::string>{H3_SERVE_PATH, "--cert", EnginePKI::shared().serverCert, "--key",
                                     EnginePKI::shared().serverKey, "--root", root.string()},
            log);
        port = corvalis::testing::waitForListeningPort(*process, 30s);
    }

    /// Waits (bounded) until the server's output holds `text`; the output.
    std::string waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string out;
        while ((out = process->output()).find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return out;
    }

    /// The server's anonymous resident memory (RssAnon in /proc/<pid>/status), in bytes.
    std::optional<std::uint64_t> anonymousMemory() const {
        const auto kib = corvalis::testing::processStatusKiB(process->pid(), "RssAnon");
        return kib ? std::optional<std::uint64_t>(*kib * 1024) : std::nullopt;
    }
};

/// A field section written by hand: every field a literal with a literal name, exactly as given
/// (no lower-casing, no Huffman), so any byte reaches the server.
Bytes rawHeaders(const std::vector<std::pair<std::string, std::string>>& fields) {
    Bytes section{0x00, 0x00};
    for (const auto& [name, value] : fields) {
        const std::size_t at = section.size();
        section.push_back(0x20);
        qpack::QPACKInteger::encode(name.size(), 3, section, at);
        section.insert(section.end(), name.begin(), name.end());
        const Bytes literal = qpack::QPACKString::encode(std::string_view(value));
        section.insert(section.end(), literal.begin(), literal.end());
    }
    Bytes frame;
    corvalis::testing::appendVarint(frame, 0x01);
    corvalis::testing::appendVarint(frame, section.size());
    frame.insert(frame.end(), section.begin(), section.end());
    return frame;
}

std::vector<std::pair<std::string, std::string>> getOf(const std::string& path) {
    return {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
}

/// Writes `wire` on a new request stream (FIN when `fin`) and reads the answer to its end: the
/// bytes, or the code of the reset that ended it.
struct Answer {
    Bytes bytes;
    std::optional<std::uint64_t> resetCode;
};
asio::awaitable<Answer> exchange(Client& client, Bytes wire, bool fin = true) {
    Answer answer;
    auto stream = co_await client.quic->openStream();
    co_await stream->write(std::move(wire));
    if (fin) co_await stream->closeWrite();
    try {
        while (true) {
            Bytes piece = co_await stream->read();
            if (piece.empty()) break;
            answer.bytes.insert(answer.bytes.end(), piece.begin(), piece.end());
        }
    } catch (const quic::ManagedStreamError& e) {
        if (e.kind() == quic::ManagedStreamError::Kind::streamReset) answer.resetCode = e.errorCode();
    }
    co_return answer;
}

using corvalis::testing::OpenedPacket;
using corvalis::testing::RawQUICClient;

/// Whether the packets hold a CRYPTO frame at `level` (the server's flight).
bool hasCrypto(const std::vector<OpenedPacket>& packets, quic::EncryptionLevel level) {
    for (const auto& packet : packets)
        if (packet.level == level)
            for (const auto& frame : packet.frames)
                if (frame.is<quic::CryptoFrame>()) return true;
    return false;
}

std::vector<OpenedPacket> openAll(RawQUICClient& raw, const std::vector<Bytes>& datagrams) {
    std::vector<OpenedPacket> all;
    for (const auto& d : datagrams) {
        auto opened = raw.open(d);
        all.insert(all.end(), opened.begin(), opened.end());
    }
    return all;
}

TEST(H3ServeHostileTest, AValidInitialFollowedByJunkInItsDatagramIsAnswered) {
    Serve serve("junk");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    const struct {
        const char* name;
        std::function<Bytes(const quic::ConnectionID&)> junk;
    } cases[] = {
        {"long header whose Length runs past the datagram",
         [](const quic::ConnectionID&) { return bytesFromHex("e0 00000001 08 0102030405060708 00 44ff"); }},
        {"long header without the fixed bit",
         [](const quic::ConnectionID&) { return bytesFromHex("a0 00000001 08 0102030405060708 00 4010"); }},
        {"zero bytes", [](const quic::ConnectionID&) { return Bytes{}; }},
    };
    for (const auto& c : cases) {
        RawQUICClient raw(serve.port);
        Bytes datagram = raw.cryptoInitial(raw.clientHello(), {}, false);
        Bytes junk = c.junk(raw.destinationConnectionID());
        datagram.insert(datagram.end(), junk.begin(), junk.end());
        datagram.resize(1200, 0x00);  // the rest of a full-size datagram is junk as well
        raw.send(datagram);
        const auto answer = openAll(raw, raw.receiveUntilQuiet(300ms, 5s));
        EXPECT_TRUE(hasCrypto(answer, quic::EncryptionLevel::initial)) << c.name << ": the ServerHello did not come";
        EXPECT_TRUE(hasCrypto(answer, quic::EncryptionLevel::handshake)) << c.name << ": the server's flight did not come";
    }
}

// The raw client finishes a handshake and speaks 1-RTT: the server confirms with HANDSHAKE_DONE,
// acknowledges a PING and answers a request written as raw STREAM frames; the tests below that
// misbehave after the handshake stand on this.
TEST(H3ServeHostileTest, TheRawClientFinishesTheHandshakeAndIsAnsweredIn1RTT) {
    Serve serve("raw-1rtt");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    RawQUICClient raw(serve.port);
    ASSERT_TRUE(raw.completeHandshake());
    EXPECT_GT(raw.serverTransportParameters().initialMaxStreamsBidi, 0u);

    const Bytes headers = corvalis::testing::requestHeaders("/small.txt");
    raw.sendApplication({quic::Frame(quic::PingFrame{}), quic::Frame(quic::StreamFrame{0, 0, ByteView(headers), true})});
    bool handshakeDone = false;
    bool pingAcknowledged = false;
    Bytes response;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && !(handshakeDone && pingAcknowledged && !response.empty())) {
        for (const auto& packet : raw.receiveOpened(100ms, 1s)) {
            if (packet.level != quic::EncryptionLevel::application) continue;
            for (const auto& frame : packet.frames) {
                if (frame.getIf<quic::HandshakeDoneFrame>()) handshakeDone = true;
                if (const auto* ack = frame.getIf<quic::AckFrame>(); ack && ack->largestAcknowledged == 0)
                    pingAcknowledged = true;
                if (const auto* data = frame.getIf<quic::StreamFrame>(); data && data->streamID == 0) {
                    if (response.size() < data->offset + data->data.size()) response.resize(data->offset + data->data.size());
                    std::copy(data->data.begin(), data->data.end(), response.begin() + static_cast<std::ptrdiff_t>(data->offset));
                }
            }
        }
        raw.sendApplication({raw.applicationAck()});
    }
    EXPECT_TRUE(handshakeDone);
    EXPECT_TRUE(pingAcknowledged);
    const auto body = corvalis::testing::responseBody(response);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), "small");
}

TEST(H3ServeHostileTest, AServerClosingBeforeConfirmationClosesAtTheInitialAndHandshakeLevels) {
    Serve serve("close-levels");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    RawQUICClient raw(serve.port);
    raw.send(raw.cryptoInitial(raw.clientHello()));
    const auto flight = openAll(raw, raw.receiveUntilQuiet(300ms, 5s));
    ASSERT_TRUE(hasCrypto(flight, quic::EncryptionLevel::handshake)) << "no server flight";
    // MAX_DATA may not travel in an Initial: the server closes with PROTOCOL_VIOLATION.
    const quic::Frame forbidden(quic::MaxDataFrame{1 << 20});
    raw.send(raw.initialPacket(std::span<const quic::Frame>(&forbidden, 1)));
    const auto answer = openAll(raw, raw.receiveUntilQuiet(300ms, 5s));
    std::set<quic::EncryptionLevel> levels;
    for (const auto& packet : answer)
        for (const auto& frame : packet.frames)
            if (const auto* close = frame.getIf<quic::ConnectionCloseFrame>()) {
                levels.insert(packet.level);
                EXPECT_EQ(close->errorCode, 0x0au);
                EXPECT_FALSE(close->isApplicationError);
            }
    EXPECT_EQ(levels.count(quic::EncryptionLevel::initial), 1u) << "no CONNECTION_CLOSE in an Initial packet";
    EXPECT_EQ(levels.count(quic::EncryptionLevel::handshake), 1u) << "no CONNECTION_CLOSE in a Handshake packet";
}

TEST(H3ServeHostileTest, BrokenClientTransportParametersAreRefusedBeforeAnyCertificateIsSent) {
    Serve serve("transport-parameters");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    const struct {
        const char* name;
        std::function<void(quic::TransportParameters&)> breakIt;
    } cases[] = {
        {"stateless_reset_token from a client", [](quic::TransportParameters& p) { p.statelessResetToken = Bytes(16, 0x11); }},
        {"original_destination_connection_id from a client",
         [](quic::TransportParameters& p) { p.originalDestinationConnectionID = quic::ConnectionID(Bytes{1, 2, 3, 4}); }},
        {"initial_source_connection_id missing", [](quic::TransportParameters& p) { p.initialSourceConnectionID.reset(); }},
        {"initial_source_connection_id not the packets' SCID",
         [](quic::TransportParameters& p) { p.initialSourceConnectionID = quic::ConnectionID(Bytes{9, 9, 9, 9}); }},
    };
    for (const auto& c : cases) {
        RawQUICClient raw(serve.port);
        quic::TransportParameters parameters = raw.validTransportParameters();
        c.breakIt(parameters);
        raw.send(raw.cryptoInitial(raw.clientHello(parameters)));
        const auto answer = openAll(raw, raw.receiveUntilQuiet(300ms, 5s));
        const auto close = corvalis::testing::findConnectionClose(answer);
        ASSERT_TRUE(close.has_value()) << c.name;
        EXPECT_EQ(close->first, quic::EncryptionLevel::initial) << c.name;
        EXPECT_EQ(close->second.errorCode, 0x08u) << c.name;  // TRANSPORT_PARAMETER_ERROR
        for (const auto& packet : answer)
            EXPECT_EQ(packet.level, quic::EncryptionLevel::initial) << c.name << ": a Handshake packet (certificate) was sent";
        EXPECT_FALSE(hasCrypto(answer, quic::EncryptionLevel::initial)) << c.name << ": a ServerHello was sent";
    }
}

TEST(H3ServeHostileTest, PastTheRetryThresholdInitialsGetRetryAndOnlyAGenuineTokenOpensAConnection) {
    Serve serve("retry");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    // A flood from one address: every Initial a new connection attempt, none going further. Each
    // waits for its first answer, so that none is lost in a full socket buffer.
    RawQUICClient flood(serve.port);
    const Bytes hello = flood.clientHello();
    std::size_t retries = 0;
    constexpr std::size_t floodSize = 200;
    constexpr std::size_t threshold = 64;  // h3-serve's: the default
    for (std::size_t i = 0; i < floodSize; ++i) {
        flood.newDestinationConnectionID();
        flood.send(flood.cryptoInitial(hello));
        for (auto d = flood.receive(3s); d; d = flood.receive(0ms)) retries += quic::RetryIntegrityTag::isRetryPacket(*d);
    }
    for (const auto& d : flood.receiveUntilQuiet(300ms, 2s)) retries += quic::RetryIntegrityTag::isRetryPacket(d);
    EXPECT_GE(retries, floodSize - threshold - 8) << "the flood was not answered with Retry";
    EXPECT_LE(retries, floodSize - threshold);

    // A client of its own, past the threshold as well: it gets a Retry.
    RawQUICClient client(serve.port);
    const Bytes clientHello = client.clientHello();
    const quic::ConnectionID firstDCID = client.destinationConnectionID();
    client.send(client.cryptoInitial(clientHello));
    std::optional<Bytes> token;
    for (const auto& d : client.receiveUntilQuiet(300ms, 5s))
        if (!token) token = client.acceptRetry(d);
    ASSERT_TRUE(token.has_value()) << "no valid Retry";
    const quic::ConnectionID retrySCID = client.destinationConnectionID();
    ASSERT_NE(retrySCID, firstDCID);

    // The token altered, or echoed from another address: nothing comes back.
    Bytes altered = *token;
    altered[altered.size() / 2] ^= 0x40;
    client.send(client.cryptoInitial(clientHello, altered));
    EXPECT_TRUE(client.receiveUntilQuiet(500ms, 2s).empty()) << "an altered token was answered";
    RawQUICClient elsewhere(serve.port);
    elsewhere.useDestinationConnectionID(retrySCID);
    elsewhere.send(elsewhere.cryptoInitial(elsewhere.clientHello(), *token));
    EXPECT_TRUE(elsewhere.receiveUntilQuiet(500ms, 2s).empty()) << "a token from another address was answered";

    // The genuine token: the server's flight comes.
    client.send(client.cryptoInitial(clientHello, *token));
    const auto answer = openAll(client, client.receiveUntilQuiet(300ms, 5s));
    EXPECT_TRUE(hasCrypto(answer, quic::EncryptionLevel::initial));
    EXPECT_TRUE(hasCrypto(answer, quic::EncryptionLevel::handshake));
}

TEST(H3ServeHostileTest, MalformedRequestFieldsAreResetWithH3MessageErrorBeforeDispatch) {
    Serve serve("malformed");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    const struct {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"NUL in :path (the server would serve big.bin)", getOf(std::string("/big.bin\0.txt", 13))},
        {"CR LF in :path", getOf("/small.txt\r\nx-injected: 1")},
        {"LF in a field value", [] { auto f = getOf("/small.txt"); f.emplace_back("x-note", "a\nb"); return f; }()},
        {"CR in a field value", [] { auto f = getOf("/small.txt"); f.emplace_back("x-note", "a\rb"); return f; }()},
        {"NUL in a field value", [] { auto f = getOf("/small.txt"); f.emplace_back("x-note", std::string("a\0b", 3)); return f; }()},
        {"upper-case field name", [] { auto f = getOf("/small.txt"); f.emplace_back("X-Note", "a"); return f; }()},
        {"LF in a field name", [] { auto f = getOf("/small.txt"); f.emplace_back("x-a\nb", "a"); return f; }()},
    };
    Loop loop;
    Client client;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { co_await connect(client, serve.port); }), "");
    for (const auto& c : cases) {
        Answer answer;
        ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { answer = co_await exchange(client, rawHeaders(c.fields)); }), "")
            << c.name;
        EXPECT_EQ(answer.resetCode, std::optional<std::uint64_t>(0x10e)) << c.name;  // H3_MESSAGE_ERROR
        EXPECT_TRUE(answer.bytes.empty()) << c.name << ": answered with " << answer.bytes.size() << " bytes";
    }
    // The same connection still serves a well-formed request written the same way.
    Answer fine;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { fine = co_await exchange(client, rawHeaders(getOf("/small.txt"))); }), "");
    EXPECT_FALSE(fine.resetCode.has_value());
    EXPECT_EQ(corvalis::testing::responseBody(fine.bytes), std::optional<Bytes>(Bytes{'s', 'm', 'a', 'l', 'l'}));
}

TEST(H3ServeHostileTest, AHeadersFrameAboveTheAnnouncedFieldSectionLimitIsRefusedBeforeItsPayloadArrives) {
    Serve serve("field-section");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    Loop loop;
    Client client;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { co_await connect(client, serve.port); }), "");
    ASSERT_TRUE(client.connection->peerSettings().has_value());
    const std::uint64_t limit = client.connection->peerSettings()->maxFieldSectionSize;
    EXPECT_EQ(limit, 65536u);  // SETTINGS_MAX_FIELD_SECTION_SIZE, the QPACK decoder's own limit
    // A HEADERS frame announcing 15 MB, of which only 1 KB is ever sent, without FIN: refused at once.
    Bytes wire;
    corvalis::testing::appendVarint(wire, 0x01);
    corvalis::testing::appendVarint(wire, 15'000'000);
    wire.resize(wire.size() + 1024, 0x00);
    Answer refused;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { refused = co_await exchange(client, wire, false); }, 15s), "");
    EXPECT_EQ(refused.resetCode, std::optional<std::uint64_t>(0x107));  // H3_EXCESSIVE_LOAD
    // One byte above the limit is refused too; the limit itself is not.
    Bytes above;
    corvalis::testing::appendVarint(above, 0x01);
    corvalis::testing::appendVarint(above, limit + 1);
    Answer refusedAbove;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { refusedAbove = co_await exchange(client, above, false); }, 15s), "");
    EXPECT_EQ(refusedAbove.resetCode, std::optional<std::uint64_t>(0x107));
    Answer fine;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { fine = co_await exchange(client, rawHeaders(getOf("/small.txt"))); }), "");
    EXPECT_EQ(corvalis::testing::responseBody(fine.bytes), std::optional<Bytes>(Bytes{'s', 'm', 'a', 'l', 'l'}));
}

TEST(H3ServeHostileTest, APeersCloseReasonCannotForgeALineOfTheServerLog) {
    Serve serve("log");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    corvalis::testing::RawQUICClient raw(serve.port);
    raw.send(raw.cryptoInitial(raw.clientHello()));
    (void)raw.receiveUntilQuiet(300ms, 5s);
    const std::string reason = "bye\n2026-01-01T00:00:00+0000 critical quic.endpoint: [QUIC] FORGED\x1b[2K\r\x1b[31m";
    const quic::Frame close(quic::ConnectionCloseFrame(0x0a, 0, reason, false));
    raw.send(raw.initialPacket(std::span<const quic::Frame>(&close, 1)));
    const std::string out = serve.waitForOutput("FORGED");
    ASSERT_NE(out.find("CONNECTION_CLOSE received"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find("\n2026-01-01T00:00:00+0000 critical"), std::string::npos) << out;
    EXPECT_NE(out.find("bye\\n2026-01-01T00:00:00+0000 critical quic.endpoint: [QUIC] FORGED\\x1b[2K\\r\\x1b[31m"),
              std::string::npos)
        << out;
}

// The client side: a response head carrying CR, LF or NUL is not accepted.
TEST(H3ServeHostileTest, OurClientFailsAResponseWhoseFieldsCarryCRLFOrNUL) {
    Loop loop;
    auto router = HTTP3Router::create();
    router->setNotFound([](HTTP3RequestContext context) -> asio::awaitable<void> {
        HeaderList headers;
        headers.emplace_back("x-note", context.request.path == "/lf" ? "a\r\nset-cookie: x=1" : std::string("a\0b", 3));
        Bytes body{'o', 'k'};
        co_await context.respond(200, std::move(headers), std::move(body));
    });
    auto server = HTTP3Server::create();
    server->onRequest(router->handler());
    auto listening = corvalis::testing::spawnTask(loop.io, server->listen("127.0.0.1", 0, configuration(true)));
    ASSERT_TRUE(loop.runUntil([&] { return server->quicEndpoint() != nullptr || listening->done; })) << listening->failure;
    const std::uint16_t port = server->quicEndpoint()->localAddress()->port;
    Client client;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { co_await connect(client, port); }), "");
    for (const std::string path : {"/lf", "/nul"}) {
        std::string failure = loop.run([&]() -> asio::awaitable<void> {
            HTTP3Request request(HTTPMethod::get, "https", "localhost", path);
            (void)co_await client.connection->sendRequest(std::move(request));
        });
        EXPECT_NE(failure.find("CR, LF or NUL"), std::string::npos) << path << ": " << failure;
    }
    (void)loop.run([&]() -> asio::awaitable<void> { co_await server->stop(1s); });
}

// Raw clients that complete their handshake, then leave gaps they never fill: ten connections
// each send four one-byte frames just below the stream limits the server announced. The server's
// anonymous memory grows by what it holds for those bytes, not by the spans below them (16 MiB
// each, 640 MiB in all, when the receive buffers reached to the highest offset), and every
// connection stays open.
TEST(H3ServeHostileTest, SparseBytesJustBelowTheStreamLimitsDoNotPinTheirSpans) {
    Serve serve("reassembly");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    // A first connection settles what every connection costs (keys, buffers, the HTTP/3 streams).
    {
        RawQUICClient warm(serve.port);
        ASSERT_TRUE(warm.completeHandshake());
        (void)warm.receiveOpened(200ms, 2s);
    }
    const auto before = serve.anonymousMemory();
    ASSERT_TRUE(before.has_value());

    static const Bytes kOne(1, 0x42);
    std::vector<std::unique_ptr<RawQUICClient>> clients;
    std::uint64_t streamCredit = 0;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawQUICClient>(serve.port));
        RawQUICClient& raw = *clients.back();
        ASSERT_TRUE(raw.completeHandshake()) << "client " << i;
        streamCredit = raw.serverTransportParameters().initialMaxStreamDataBidiRemote;
        ASSERT_GT(streamCredit, 1u);
        std::vector<quic::Frame> frames;
        for (std::uint64_t stream : {0u, 4u, 8u, 12u})
            frames.push_back(quic::StreamFrame{stream, streamCredit - 1, ByteView(kOne), false, true});
        raw.sendApplication(frames);
        const auto answer = raw.receiveOpened(200ms, 2s);
        EXPECT_FALSE(corvalis::testing::findConnectionClose(answer).has_value()) << "client " << i;
    }
    const auto after = serve.anonymousMemory();
    ASSERT_TRUE(after.has_value());
    const std::uint64_t growth = *after > *before ? *after - *before : 0;
    RecordProperty("anonymousMemoryGrowth", std::to_string(growth));
    // Forty spans below the bytes would be forty stream windows; what the connections themselves
    // cost stays far below one.
    EXPECT_LT(growth, 32u << 20) << "grew by " << growth << " bytes; stream credit " << streamCredit;
    EXPECT_LT(growth, 4 * streamCredit) << "grew by " << growth << " bytes";
}

}  // namespace
}  // namespace corvalis::http3
