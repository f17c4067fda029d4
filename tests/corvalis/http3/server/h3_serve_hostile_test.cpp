// h3-serve, the real server binary, against a hostile client over UDP on 127.0.0.1: request
// heads that RFC 9114 calls malformed (CR, LF or NUL in a field, an upper-case name) are reset
// with H3_MESSAGE_ERROR before any handler sees them, a HEADERS frame longer than the announced
// SETTINGS_MAX_FIELD_SECTION_SIZE is refused before its payload is held, and a peer's text
// cannot forge a line of the server's log. Our client fails a response with such fields.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/http3/server/http3_server.h"
#include "corvalis/qpack/qpack_integer.h"
#include "corvalis/qpack/qpack_string.h"
#include "corvalis/quic/endpoint/managed_errors.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"
#include "spawned_task.h"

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
        const std::regex listening("listening 127\\.0\\.0\\.1:([0-9]+)\n");
        std::smatch match;
        std::string out;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::regex_search(out = process->output(), match, listening) && std::chrono::steady_clock::now() < end &&
               !process->exitStatus())
            std::this_thread::sleep_for(20ms);
        if (std::regex_search(out, match, listening)) port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }

    /// Waits (bounded) until the server's output holds `text`; the output.
    std::string waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string out;
        while ((out = process->output()).find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return out;
    }
};

quic::QUICConfiguration clientConfiguration() {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.tlsProviderFactory = [](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    return c;
}

/// One event loop on this thread, run in bounded slices.
struct Loop {
    asio::io_context io;

    ~Loop() {
        const auto end = std::chrono::steady_clock::now() + 2s;
        io.restart();
        while (std::chrono::steady_clock::now() < end && io.run_one_for(50ms) > 0) {
        }
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_one_for(20ms);
        }
        return done();
    }
    /// Runs `body` to its end (bounded); its failure text, "" when it succeeded.
    template <class F>
    std::string run(F&& body, std::chrono::milliseconds limit = 30s) {
        auto task = corvalis::testing::spawnTask(io, std::forward<F>(body));
        if (!runUntil([&] { return task->done; }, limit)) return "did not finish";
        return task->failure;
    }
};

/// Our HTTP/3 client connection, with the QUIC connection under it for raw streams.
struct Client {
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    std::shared_ptr<quic::QUICConnectionProtocol> quic;
    std::shared_ptr<HTTP3Connection> connection;

    asio::awaitable<void> connect(std::uint16_t port) {
        auto executor = co_await asio::this_coro::executor;
        endpoint = quic::QUICEndpoint::create(executor, clientConfiguration(), false);
        const quic::SocketAddress address{"127.0.0.1", port};
        quic = co_await endpoint->dial(address, 10s);
        connection = HTTP3Connection::create(quic, HTTP3Connection::Role::client, HTTP3Settings{});
        co_await connection->initialize();
        co_await connection->waitForReady(10s);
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
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { co_await client.connect(serve.port); }), "");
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
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { co_await client.connect(serve.port); }), "");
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
    quic::QUICConfiguration configuration = clientConfiguration();
    configuration.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    auto listening = corvalis::testing::spawnTask(loop.io, server->listen("127.0.0.1", 0, configuration));
    ASSERT_TRUE(loop.runUntil([&] { return server->quicEndpoint() != nullptr || listening->done; })) << listening->failure;
    const std::uint16_t port = server->quicEndpoint()->localAddress()->port;
    Client client;
    ASSERT_EQ(loop.run([&]() -> asio::awaitable<void> { co_await client.connect(port); }), "");
    for (const std::string path : {"/lf", "/nul"}) {
        std::string failure = loop.run([&]() -> asio::awaitable<void> {
            HTTP3Request request(HTTPMethod::get, "https", "localhost", path);
            (void)co_await client.connection->sendRequest(std::move(request));
        });
        EXPECT_NE(failure.find("CR, LF or NUL"), std::string::npos) << path << ": " << failure;
    }
    (void)loop.run([&]() -> asio::awaitable<void> { co_await server->stop(1s); });
}

}  // namespace
}  // namespace corvalis::http3
