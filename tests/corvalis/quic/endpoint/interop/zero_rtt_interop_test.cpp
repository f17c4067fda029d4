// Session resumption with 0-RTT against ngtcp2's example peers on 127.0.0.1:
// our client keeps gtlsserver's ticket and sends its second request as early
// data; gtlsclient keeps our server's ticket and transport parameters in
// files and sends its second request in 0-RTT to our server. Every response
// arrives byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "../support/stream_bytes.h"
#include "../support/test_tls.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"
#include "../udp/udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using namespace corvalis::testing;
namespace fs = std::filesystem;
using udp_testing::runUntil;
using quic::testing::readAll;

fs::path scratchDirectory(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

/// Our control stream with an empty SETTINGS frame (RFC 9114 section 6.2.1).
asio::awaitable<void> openControlStream(std::shared_ptr<QUICConnectionProtocol> connection) {
    auto control = co_await connection->openUniStream();
    Bytes settings(3);
    settings[1] = 0x04;
    co_await control->write(std::move(settings));
}

// gtlsserver gives a ticket that allows early data; our second connection on the same endpoint
// resumes from it and sends its HTTP/3 request as 0-RTT (RFC 9001 section 4.6.1). The server
// takes the early data and answers it.
TEST(ZeroRTTInterop, OurClientSendsItsRequestAsEarlyDataToGtlsserver) {
    if (!isInstalled(kGtlsServer)) GTEST_SKIP() << kGtlsServer << " is not installed (Debian ngtcp2-server)";
    const fs::path dir = scratchDirectory("quic-0rtt-interop-client");
    fs::create_directories(dir / "htdocs");
    const Bytes file = randomBytes(256 * 1024, 61);
    writeFile(dir / "htdocs" / "small", file);
    GtlsServer server(dir / "htdocs", {}, dir / "server.log");
    ASSERT_TRUE(server.ready()) << server.process().output();
    const SocketAddress target{"127.0.0.1", server.port()};
    const std::string identity = quic::testing::loopbackIdentity(server.port());

    auto cache = std::make_shared<tls::ClientSessionCache>(4);
    std::vector<std::shared_ptr<tls::TLS13Handler>> handlers;
    QUICConfiguration configuration = bulkH3Configuration();
    configuration.tlsProviderFactory = quic::testing::sessionCachingClientTLS(
        cache, identity, [&handlers](const std::shared_ptr<tls::TLS13Handler>& h) { handlers.push_back(h); });

    asio::io_context io;
    bool accepted = false;
    Bytes first;
    Bytes second;
    const auto run = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        auto endpoint = QUICEndpoint::create(io.get_executor(), configuration);
        auto connection = co_await endpoint->dial(target, 5s);
        co_await openControlStream(connection);
        auto request = co_await connection->openStream();
        co_await request->write(requestHeaders("/small"));
        co_await request->closeWrite();
        first = co_await readAll(request);
        if (!co_await quic::testing::waitForEarlyDataTicket(cache, identity))
            throw std::runtime_error("no ticket that allows early data");
        co_await connection->close();

        auto resumed = co_await endpoint->connectWith0RTT(target, requestHeaders("/small"), cache);
        accepted = resumed.earlyDataAccepted;
        auto early = std::dynamic_pointer_cast<ManagedConnection>(resumed.connection)->earlyDataStream();
        if (!early) throw std::runtime_error("the request did not go as early data");
        co_await openControlStream(resumed.connection);
        co_await early->closeWrite();
        second = co_await readAll(early);
        co_await resumed.connection->close();
        co_await endpoint->stop();
    });
    EXPECT_TRUE(runUntil(io, [&] { return run->done; }, 60s)) << "the exchanges did not finish";
    EXPECT_EQ(run->failure, "");
    const auto firstBody = responseBody(first);
    const auto secondBody = responseBody(second);
    ASSERT_TRUE(firstBody && secondBody) << "broken HTTP/3 framing";
    EXPECT_TRUE(*firstBody == file);
    EXPECT_TRUE(*secondBody == file);
    EXPECT_TRUE(accepted) << "gtlsserver did not accept the early data";
    ASSERT_GE(handlers.size(), 2u);
    EXPECT_FALSE(handlers.back()->peerCertificates().has_value()) << "the second handshake was not resumed";
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

/// One run of gtlsclient fetching /file from `server` with the session and transport-parameter
/// files of `dir`; its exit status, the file it stored and its log.
struct ClientRun {
    std::optional<int> exitStatus;
    Bytes downloaded;
    std::string log;
};

ClientRun runGtlsclient(asio::io_context& io, QUICEndpoint& server, const fs::path& dir, const std::string& name) {
    ClientRun run;
    fs::remove_all(dir / "download");
    fs::create_directories(dir / "download");
    const std::uint16_t port = server.localAddress()->port;
    const std::vector<std::string> options{"--exit-on-all-streams-close", "--timeout=10s",
                                           "--download=" + (dir / "download").string(),
                                           "--session-file=" + (dir / "session").string(),
                                           "--tp-file=" + (dir / "tp").string()};
    PeerProcess client(gtlsclientCommand(port, options, {"https://127.0.0.1:" + std::to_string(port) + "/file"}),
                       dir / (name + ".log"));
    if (!client.started()) return run;
    runUntil(io, [&] { return client.exitStatus().has_value(); }, 60s);
    run.exitStatus = client.exitStatus();
    run.log = client.output();
    std::ifstream in(dir / "download" / "file", std::ios::binary);
    run.downloaded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// gtlsclient's first run stores our server's ticket and transport parameters; its second run
// resumes with them and sends its request in 0-RTT, which our server accepts and answers.
TEST(ZeroRTTInterop, GtlsclientSendsItsSecondRequestInZeroRTTToOurServer) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    const fs::path dir = scratchDirectory("quic-0rtt-interop-server");
    const auto body = std::make_shared<const Bytes>(randomBytes(200 * 1024, 62));
    auto store = std::make_shared<tls::SessionTicketStore>();

    QUICConfiguration configuration;
    configuration.alpn = {"h3"};
    configuration.tlsProviderFactory = quic::testing::ticketIssuingServerTLS(store);
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), configuration, true);
    server->serve("127.0.0.1", 0);
    std::vector<std::shared_ptr<ManagedConnection>> accepted;
    asio::co_spawn(io, answerEveryConnection(*server, body, &accepted), asio::detached);

    const ClientRun first = runGtlsclient(io, *server, dir, "first");
    EXPECT_EQ(first.exitStatus, 0) << first.log;
    EXPECT_TRUE(first.downloaded == *body);
    EXPECT_TRUE(fs::exists(dir / "session")) << "gtlsclient kept no ticket of ours";
    EXPECT_TRUE(fs::exists(dir / "tp"));
    const std::size_t afterFirst = accepted.size();
    ASSERT_GE(afterFirst, 1u);
    EXPECT_FALSE(accepted.back()->is0RTTAccepted());

    const ClientRun second = runGtlsclient(io, *server, dir, "second");
    EXPECT_EQ(second.exitStatus, 0) << second.log;
    EXPECT_TRUE(second.downloaded == *body);
    ASSERT_GT(accepted.size(), afterFirst);
    EXPECT_TRUE(accepted.back()->is0RTTAccepted()) << second.log;
    // gtlsclient's packet log: the second run sent 0-RTT packets, and was not told they were refused.
    EXPECT_EQ(first.log.find("type=0RTT"), std::string::npos);
    EXPECT_NE(second.log.find("type=0RTT"), std::string::npos) << second.log;
    EXPECT_EQ(second.log.find("Early data was rejected"), std::string::npos) << second.log;

    auto stopping = std::make_shared<bool>(false);
    asio::co_spawn(io, server->stop(), [stopping](std::exception_ptr) { *stopping = true; });
    runUntil(io, [&] { return *stopping; }, 10s);
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

}  // namespace
}  // namespace corvalis::quic
