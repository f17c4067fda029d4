// Our endpoint against ngtcp2's example server (gtlsserver, GnuTLS) on
// 127.0.0.1 with a certificate made at test time: the handshake with ALPN
// h3, the server's unidirectional streams, and a file fetched with a
// hand-made HTTP/3 request, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"
#include "../udp/udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using namespace corvalis::testing;
using tls::testing::EnginePKI;
namespace fs = std::filesystem;
using udp_testing::runUntil;

QUICConfiguration clientConfiguration() {
    QUICConfiguration c = bulkH3Configuration();
    c.tlsProviderFactory = testClientTLS();
    return c;
}

/// A UDP relay on 127.0.0.1 between one client and a server port, on its own thread, that drops
/// and reorders datagrams deterministically: in each direction, of every 11 datagrams the 6th is
/// dropped, and of every 7 the 4th is held back and sent after the next one.
class UDPRelay {
public:
    /// With `ceEvery` > 0, datagrams to the client leave marked ECT(0), every ceEvery-th one CE
    /// instead (the mark a congested router sets).
    explicit UDPRelay(std::uint16_t serverPort, std::uint64_t ceEvery = 0) : ceEvery_(ceEvery) {
        front_ = socketOn(0);
        back_ = socketOn(0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(serverPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
    [[nodiscard]] std::uint64_t reordered() const { return reordered_; }
    [[nodiscard]] std::uint64_t markedCE() const { return markedCE_; }
    /// Version Negotiation packets seen on the way to the client.
    [[nodiscard]] std::uint64_t versionNegotiations() const { return versionNegotiations_; }

private:
    struct Direction {
        std::uint64_t count = 0;
        std::optional<Bytes> held;
    };

    static int socketOn(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }

    void forward(Direction& direction, const Bytes& datagram, const std::function<void(const Bytes&)>& send) {
        const std::uint64_t n = direction.count++;
        if (n % 11 == 5) {
            ++dropped_;
            return;
        }
        if (n % 7 == 3 && !direction.held) {
            direction.held = datagram;
            ++reordered_;
            return;
        }
        send(datagram);
        if (direction.held) {
            send(*direction.held);
            direction.held.reset();
        }
    }

    void run() {
        Direction up, down;
        sockaddr_in client{};
        bool haveClient = false;
        Bytes buffer(65536);
        const auto toServer = [&](const Bytes& d) { ::send(back_, d.data(), d.size(), 0); };
        const auto toClient = [&](const Bytes& d) {
            if (d.size() >= 5 && (d[0] & 0x80) != 0 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0) ++versionNegotiations_;
            if (ceEvery_ > 0) {
                const bool ce = ++sentToClient_ % ceEvery_ == 0;
                const int tos = ce ? 0x03 : 0x02;
                ::setsockopt(front_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
                if (ce) ++markedCE_;
            }
            ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
        };
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) {
                // Nothing followed a held datagram: let it go now.
                if (up.held) toServer(*std::exchange(up.held, std::nullopt));
                if (down.held && haveClient) toClient(*std::exchange(down.held, std::nullopt));
                continue;
            }
            for (int i = 0; i < 64; ++i) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) break;
                client = from;
                haveClient = true;
                forward(up, Bytes(buffer.begin(), buffer.begin() + n), toServer);
            }
            for (int i = 0; i < 64 && haveClient; ++i) {
                const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
                if (n < 0) break;
                forward(down, Bytes(buffer.begin(), buffer.begin() + n), toClient);
            }
        }
    }

    int front_ = -1;
    int back_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> reordered_{0};
    const std::uint64_t ceEvery_;
    std::uint64_t sentToClient_ = 0;
    std::atomic<std::uint64_t> markedCE_{0};
    std::atomic<std::uint64_t> versionNegotiations_{0};
    std::thread thread_;
};

/// What one request to gtlsserver brought back.
struct Exchange {
    std::string failure;
    std::optional<std::string> alpn;
    int uniStreams = 0;
    Bytes response;
    /// Our connection's datagram size at the end.
    int pathMTU = 0;
    /// With migrateAfter_: whether our client moved to a new socket, what the move failed with,
    /// and the local ports and DCIDs before and after.
    bool moved = false;
    std::string migrationFailure;
    std::uint16_t portBefore = 0;
    std::uint16_t portAfter = 0;
    std::optional<ConnectionID> dcidBefore;
    std::optional<ConnectionID> dcidAfter;
};

class Ngtcp2EndpointInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isInstalled(kGtlsServer)) GTEST_SKIP() << kGtlsServer << " is not installed (Debian ngtcp2-server)";
        dir_ = fs::temp_directory_path() / ("quic-endpoint-interop-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "htdocs");
        file_ = randomBytes(size_, 42);
        small_ = randomBytes(1024 * 1024, 43);
        writeFile(dir_ / "htdocs" / "file", file_);
        writeFile(dir_ / "htdocs" / "small", small_);
    }
    void TearDown() override {
        server_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    /// gtlsserver with the given extra options, listening once this returns.
    void startServer(const std::vector<std::string>& options = {}) {
        server_ = std::make_unique<GtlsServer>(dir_ / "htdocs", options, dir_ / "server.log");
        ASSERT_TRUE(server_->ready()) << server_->process().output();
        port_ = server_->port();
    }

    /// Our client dials gtlsserver (a few attempts while it binds) and sends one request on
    /// `path`: GET, or POST with `upload` as one DATA frame. Reads the whole response.
    Exchange fetch(const QUICConfiguration& configuration, const std::string& path, const Bytes* upload = nullptr,
                   Duration handshakeTimeout = 2s, std::optional<std::uint16_t> via = std::nullopt) {
        asio::io_context io;
        Exchange result;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::shared_ptr<QUICConnectionProtocol> connection;
                std::shared_ptr<QUICEndpoint> client;
                const SocketAddress target{"127.0.0.1", via.value_or(port_)};
                for (int attempt = 0; attempt < 15 && !connection; ++attempt) {
                    client = QUICEndpoint::create(io.get_executor(), configuration);
                    try {
                        connection = co_await client->dial(target, handshakeTimeout);
                    } catch (const QUICEndpointError&) {
                    }
                }
                if (!connection) throw std::runtime_error("no handshake with gtlsserver");
                result.alpn = std::dynamic_pointer_cast<ManagedConnection>(connection)->negotiatedALPN();

                // Our control stream with an empty SETTINGS frame (RFC 9114 section 6.2.1).
                auto control = co_await connection->openUniStream();
                Bytes settings(3);
                settings[1] = 0x04;  // stream type 0x00 (control), then SETTINGS (0x04) of length 0
                co_await control->write(std::move(settings));
                auto request = co_await connection->openStream();
                Bytes headers = requestHeaders(path, upload != nullptr);
                co_await request->write(std::move(headers));
                if (upload != nullptr) {
                    Bytes body = dataFrame(*upload);
                    co_await request->write(std::move(body));
                }
                co_await request->closeWrite();
                auto managed = std::dynamic_pointer_cast<ManagedConnection>(connection);
                bool migrating = false;
                for (;;) {
                    Bytes chunk = co_await request->read();
                    if (chunk.empty()) break;
                    result.response.insert(result.response.end(), chunk.begin(), chunk.end());
                    if (onResponseBytes_)
                        onResponseBytes_(*std::dynamic_pointer_cast<ManagedConnection>(connection), result.response.size());
                    if (migrateAfter_ > 0 && !migrating && result.response.size() >= migrateAfter_) {
                        // Moves to a new socket while the rest of the response comes in.
                        migrating = true;
                        result.portBefore = client->socket()->localAddress()->port();
                        result.dcidBefore = managed->destinationConnectionID();
                        asio::co_spawn(
                            io,
                            [client, connection]() -> asio::awaitable<void> { co_await client->migrate(connection); },
                            [&result, client, managed](std::exception_ptr e) {
                                if (e) {
                                    try {
                                        std::rethrow_exception(e);
                                    } catch (const std::exception& ex) {
                                        result.migrationFailure = ex.what();
                                    }
                                    return;
                                }
                                result.moved = true;
                                result.portAfter = client->socket()->localAddress()->port();
                                result.dcidAfter = managed->destinationConnectionID();
                            });
                    }
                }
                // The server's control and QPACK streams.
                while (result.uniStreams < 3) {
                    auto stream = co_await connection->incomingStreams().next();
                    if (!stream) break;
                    ++result.uniStreams;
                }
                if (awaitPathMTUSearch_) {
                    // The search starts a moment after the handshake: the connection stays open
                    // until it has ended (bounded).
                    asio::steady_timer wait(io);
                    for (int i = 0; i < 500 && managed->pmtuState() != PMTUState::searchComplete; ++i) {
                        wait.expires_after(10ms);
                        co_await wait.async_wait(asio::use_awaitable);
                    }
                }
                result.pathMTU = managed->currentPathMTU();
                co_await connection->close();
                co_await client->stop();
            },
            [&](std::exception_ptr e) {
                done = true;
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    result.failure = ex.what();
                }
            });
        if (!runUntil(io, [&] { return done; }, 120s)) result.failure = "the exchange did not finish";
        return result;
    }

    /// A GET of `path` that must bring back `expected`, byte for byte.
    void expectFetched(const QUICConfiguration& configuration, const std::string& path, const Bytes& expected,
                       Duration handshakeTimeout = 2s, std::optional<std::uint16_t> via = std::nullopt) {
        const Exchange exchange = fetch(configuration, path, nullptr, handshakeTimeout, via);
        EXPECT_EQ(exchange.failure, "");
        EXPECT_EQ(exchange.alpn, std::optional<std::string>("h3"));
        const auto body = responseBody(exchange.response);
        ASSERT_TRUE(body) << "broken HTTP/3 framing in " << exchange.response.size() << " bytes";
        EXPECT_EQ(body->size(), expected.size());
        EXPECT_TRUE(*body == expected);
    }

    /// gtlsserver allowing only `gnuCipher`; our client, offering every suite, fetches 1 MiB byte
    /// for byte and its handshake negotiated `suite`.
    void expectFetchedWithOnlySuite(const std::string& gnuCipher, tls::CipherSuite suite) {
        startServer({"--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + gnuCipher});
        std::vector<std::shared_ptr<tls::TLS13Handler>> handlers;
        QUICConfiguration configuration = clientConfiguration();
        const auto makeHandler = configuration.tlsProviderFactory;
        configuration.tlsProviderFactory = [&](bool isClient) {
            auto handler = std::dynamic_pointer_cast<tls::TLS13Handler>(makeHandler(isClient));
            handlers.push_back(handler);
            return handler;
        };
        expectFetched(configuration, "/small", small_);
        ASSERT_FALSE(handlers.empty());
        EXPECT_EQ(handlers.back()->negotiatedCipherSuite(), suite);
    }

    /// Told of our connection and the response bytes read so far after each read.
    std::function<void(ManagedConnection&, std::size_t)> onResponseBytes_;
    static constexpr std::size_t size_ = 10 * 1024 * 1024;
    /// When set, our client moves to a new socket once this many response bytes arrived.
    std::size_t migrateAfter_ = 0;
    /// Keep the connection open after the response until the path-MTU search has ended.
    bool awaitPathMTUSearch_ = false;
    fs::path dir_;
    Bytes file_;
    Bytes small_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GtlsServer> server_;
};

TEST_F(Ngtcp2EndpointInteropTest, HandshakeUniStreamsAndAFileFromGtlsserver) {
    startServer();
    const Exchange exchange = fetch(clientConfiguration(), "/file");
    EXPECT_EQ(exchange.failure, "");
    EXPECT_EQ(exchange.alpn, std::optional<std::string>("h3"));
    EXPECT_EQ(exchange.uniStreams, 3);
    const auto body = responseBody(exchange.response);
    ASSERT_TRUE(body) << "broken HTTP/3 framing in " << exchange.response.size() << " bytes";
    EXPECT_EQ(body->size(), file_.size());
    EXPECT_TRUE(*body == file_);
}

// A third into the download our client moves to the spare connection ID gtlsserver issued
// (RFC 9000 section 5.1.2) and retires the handshake's; gtlsserver keeps sending to our client
// and the file arrives byte for byte.
TEST_F(Ngtcp2EndpointInteropTest, MovesToANewConnectionIDMidDownload) {
    startServer();
    std::optional<ConnectionID> before, after;
    onResponseBytes_ = [&](ManagedConnection& connection, std::size_t received) {
        if (before || received < size_ / 3) return;
        before = connection.destinationConnectionID();
        if (connection.useNextPeerConnectionID()) after = connection.destinationConnectionID();
    };
    expectFetched(clientConfiguration(), "/file", file_);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(after.has_value()) << "gtlsserver issued no spare connection ID";
    EXPECT_NE(*before, *after);
}

// Our client moves to a new UDP socket while it downloads 10 MiB: gtlsserver answers the
// PATH_CHALLENGE on the new path, the connection continues there with one of gtlsserver's spare
// connection IDs, and the file arrives byte for byte (RFC 9000 section 9.2).
TEST_F(Ngtcp2EndpointInteropTest, ClientMovesToANewSocketMidDownload) {
    startServer();
    migrateAfter_ = 1024 * 1024;
    const Exchange exchange = fetch(clientConfiguration(), "/file");
    EXPECT_EQ(exchange.failure, "");
    EXPECT_EQ(exchange.migrationFailure, "");
    EXPECT_TRUE(exchange.moved);
    EXPECT_NE(exchange.portAfter, exchange.portBefore);
    ASSERT_TRUE(exchange.dcidBefore && exchange.dcidAfter);
    EXPECT_NE(*exchange.dcidAfter, *exchange.dcidBefore);
    const auto body = responseBody(exchange.response);
    ASSERT_TRUE(body) << "broken HTTP/3 framing in " << exchange.response.size() << " bytes";
    EXPECT_EQ(body->size(), file_.size());
    EXPECT_TRUE(*body == file_);
}

// The server validates our address with a Retry first (RFC 9000 section 8.1.2).
TEST_F(Ngtcp2EndpointInteropTest, RetryThenAFile) {
    startServer({"-V"});
    expectFetched(clientConfiguration(), "/small", small_);
}

// The server allows only TLS_CHACHA20_POLY1305_SHA256: packet protection and header
// protection with ChaCha20 (RFC 9001 section 5.4.4).
TEST_F(Ngtcp2EndpointInteropTest, ChaCha20Poly1305Only) {
    expectFetchedWithOnlySuite("CHACHA20-POLY1305", tls::CipherSuite::tls_chacha20_poly1305_sha256);
}

// The server allows only TLS_AES_256_GCM_SHA384: packet keys derived with SHA-384 and 32-byte
// AES-256 keys for the AEAD and header protection.
TEST_F(Ngtcp2EndpointInteropTest, Aes256GcmOnly) {
    expectFetchedWithOnlySuite("AES-256-GCM", tls::CipherSuite::tls_aes_256_gcm_sha384);
}

// Session resumption (RFC 8446 section 2.2): the first connection keeps gtlsserver's ticket in a
// session cache; the second offers it and the server resumes without sending its certificate.
// The endpoint has no resumption call of its own, so the TLS provider factory carries the ticket.
TEST_F(Ngtcp2EndpointInteropTest, ResumesASessionFromATicket) {
    startServer();
    auto cache = std::make_shared<tls::ClientSessionCache>(4);
    std::vector<std::shared_ptr<tls::TLS13Handler>> handlers;
    QUICConfiguration configuration = clientConfiguration();
    configuration.tlsProviderFactory = [&](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        auto handler = std::make_shared<tls::TLS13Handler>(std::move(t));
        handler->setSessionCache(cache, "localhost");
        if (auto session = cache->retrieve("localhost")) handler->configureResumption(session->sessionTicketData(), false);
        handlers.push_back(handler);
        return handler;
    };
    expectFetched(configuration, "/small", small_);
    ASSERT_TRUE(cache->hasSession("localhost")) << "no ticket from gtlsserver";
    ASSERT_FALSE(handlers.empty());
    EXPECT_TRUE(handlers.back()->peerCertificates().has_value());
    handlers.clear();
    expectFetched(configuration, "/small", small_);
    ASSERT_FALSE(handlers.empty());
    EXPECT_FALSE(handlers.back()->peerCertificates().has_value()) << "the second handshake was not resumed";
}

// Loopback carries 65536 bytes: our client's path-MTU probes (don't-fragment set) are all
// acknowledged, and its datagram size rises to the search's largest size, 1452, at once.
TEST_F(Ngtcp2EndpointInteropTest, PathMTURisesOnLoopback) {
    startServer();
    awaitPathMTUSearch_ = true;
    const Exchange exchange = fetch(clientConfiguration(), "/small");
    EXPECT_EQ(exchange.failure, "");
    const auto body = responseBody(exchange.response);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == small_);
    EXPECT_EQ(exchange.pathMTU, 1452);
}

// Our client starts with a version nobody speaks (a reserved 0x?a?a?a?a version); the
// server's Version Negotiation names v1 and the client starts over with it.
TEST_F(Ngtcp2EndpointInteropTest, VersionNegotiationFromAnUnknownVersion) {
    startServer();
    QUICConfiguration configuration = clientConfiguration();
    configuration.version = QUICVersion(0x1a2a3a4a);
    UDPRelay relay(port_);
    expectFetched(configuration, "/small", small_, 5s, relay.port());
    EXPECT_GE(relay.versionNegotiations(), 1u);
}

// 1 MiB uploaded as the body of a POST; gtlsserver answers only once it has read the whole
// request stream.
TEST_F(Ngtcp2EndpointInteropTest, UploadsOneMebibyte) {
    startServer();
    const Bytes upload = randomBytes(1024 * 1024, 44);
    const Exchange exchange = fetch(clientConfiguration(), "/small", &upload);
    EXPECT_EQ(exchange.failure, "");
    const auto body = responseBody(exchange.response);
    ASSERT_TRUE(body) << "broken HTTP/3 framing in " << exchange.response.size() << " bytes";
    EXPECT_EQ(body->size(), small_.size());
    EXPECT_TRUE(*body == small_);
}

// gtlsserver drops 10% of what it sends and 10% of what it receives: every loss is
// recovered and the file arrives byte for byte.
TEST_F(Ngtcp2EndpointInteropTest, TenPercentLossBothWays) {
    startServer({"-t", "0.1", "-r", "0.1"});
    expectFetched(clientConfiguration(), "/small", small_, 5s);
}

// Through a relay that drops one datagram in 11 and swaps one pair in 7, both ways, from the
// first Initial on.
TEST_F(Ngtcp2EndpointInteropTest, DeterministicDropsAndReorderingThroughARelay) {
    startServer();
    UDPRelay relay(port_);
    expectFetched(clientConfiguration(), "/small", small_, 5s, relay.port());
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GT(relay.reordered(), 0u);
}

/// The largest "ce" count of the ACK frames in gtlsserver's qlog files (ACK_ECN frames it received
/// from our client), and whether any ACK frame the server received carried ECN counts at all.
std::pair<std::uint64_t, bool> largestCECountInQlog(const fs::path& directory) {
    std::uint64_t largest = 0;
    bool anyECN = false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Each received packet is one event; ACK frames with an ECN section carry "ect0", "ect1" and "ce".
        for (std::size_t at = text.find("packet_received\""); at != std::string::npos;
             at = text.find("packet_received\"", at + 1)) {
            const std::size_t end = std::min(text.find('\n', at), text.find("packet_received\"", at + 1));
            const std::string event = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            for (std::size_t ce = event.find("\"ce\":"); ce != std::string::npos; ce = event.find("\"ce\":", ce + 1)) {
                anyECN = true;
                largest = std::max<std::uint64_t>(largest, std::strtoull(event.c_str() + ce + 5, nullptr, 10));
            }
        }
    }
    return {largest, anyECN};
}

// The relay marks the server's datagrams ECT(0) and every fifth one CE on the way to our client:
// our ACK frames report the marks (ACK_ECN), and gtlsserver's qlog shows the CE count it read
// from them.
TEST_F(Ngtcp2EndpointInteropTest, OurAcksCarryTheCEMarksOfARelay) {
    const fs::path qlog = dir_ / "qlog";
    fs::create_directories(qlog);
    startServer({"--qlog-dir=" + qlog.string()});
    UDPRelay relay(port_, 5);
    expectFetched(clientConfiguration(), "/small", small_, 5s, relay.port());
    ASSERT_GT(relay.markedCE(), 0u);
    const auto [largestCE, anyECN] = largestCECountInQlog(qlog);
    EXPECT_TRUE(anyECN) << "no ACK frame with ECN counts reached gtlsserver";
    EXPECT_GT(largestCE, 0u);
    EXPECT_LE(largestCE, relay.markedCE());
}

QUICConfiguration serverConfiguration() {
    QUICConfiguration c;
    c.alpn = {"h3"};
    c.tlsProviderFactory = testServerTLS();
    return c;
}

/// gtlsclient with the given options fetches `files` files from our server on one connection
/// (one request each: "/file" alone, else "/file0" onwards, each answered with a body of its own
/// request stream) and every one arrives byte for byte; the key updates that our server's
/// connections saw (the most of any one). `inspect` sees the accepted connections at the end.
std::uint64_t fetchFromOurServer(const std::vector<std::string>& options,
                                 const std::function<void(const std::vector<std::shared_ptr<ManagedConnection>>&)>& inspect = {},
                                 std::size_t files = 1) {
    const fs::path dir = fs::temp_directory_path() / ("quic-endpoint-client-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "download");
    // Far beyond one flight: the response runs on congestion control and flow-control updates.
    // Each request stream gets a body of its own, so a response on the wrong stream shows.
    auto served = std::make_shared<std::map<std::uint64_t, std::shared_ptr<const Bytes>>>();
    const corvalis::testing::BodyForStream bodyFor = [served](std::uint64_t streamID) {
        auto& body = (*served)[streamID];
        if (!body) body = std::make_shared<const Bytes>(randomBytes(1024 * 1024, static_cast<unsigned>(7 + streamID)));
        return body;
    };

    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    std::vector<std::shared_ptr<ManagedConnection>> accepted;
    server->serve("127.0.0.1", 0);
    asio::co_spawn(io, answerEveryConnection(*server, bodyFor, &accepted), asio::detached);
    const std::string port = std::to_string(server->localAddress()->port);
    std::vector<std::string> clientOptions{"--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                           "--timeout=10s", "--download=" + (dir / "download").string()};
    clientOptions.insert(clientOptions.end(), options.begin(), options.end());
    std::vector<std::string> names;
    if (files == 1) {
        names.push_back("file");
    } else {
        for (std::size_t i = 0; i < files; ++i) names.push_back("file" + std::to_string(i));
        clientOptions.push_back("-n");
        clientOptions.push_back(std::to_string(files));
    }
    std::vector<std::string> uris;
    for (const std::string& name : names) uris.push_back("https://127.0.0.1:" + port + "/" + name);
    PeerProcess client(gtlsclientCommand(server->localAddress()->port, clientOptions, uris), dir / "client.log");
    EXPECT_TRUE(client.started());
    if (!client.started()) return 0;
    const bool exited = runUntil(io, [&] { return client.exitStatus().has_value(); }, 60s);
    auto stopping = std::make_shared<bool>(false);
    asio::co_spawn(io, server->stop(), [stopping](std::exception_ptr) { *stopping = true; });
    runUntil(io, [&] { return *stopping; }, 10s);
    EXPECT_TRUE(exited) << "gtlsclient did not finish";
    if (!exited) return 0;
    EXPECT_EQ(client.exitStatus(), 0);
    // Every file is, byte for byte, the body of one request stream, and no body counts twice.
    EXPECT_EQ(served->size(), files) << "one request stream per file";
    std::set<std::uint64_t> matched;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::ifstream in(dir / "download" / name, std::ios::binary);
        const Bytes downloaded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(downloaded.size(), 1024u * 1024u);
        std::optional<std::uint64_t> stream;
        for (const auto& [id, body] : *served)
            if (*body == downloaded && !matched.count(id)) stream = id;
        EXPECT_TRUE(stream.has_value()) << "the file is no body that was served, or one that another file holds";
        if (stream) matched.insert(*stream);
    }
    EXPECT_EQ(matched.size(), files);
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    if (inspect) inspect(accepted);
    std::uint64_t keyUpdates = 0;
    for (const auto& connection : accepted) keyUpdates = std::max(keyUpdates, connection->keyUpdateCount());
    return keyUpdates;
}

class GtlsclientAgainstOurServerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GtlsclientAgainstOurServerTest, FetchesAFile) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    fetchFromOurServer({"--scid=" + GetParam()});
}

// The client updates its 1-RTT keys (RFC 9001 section 6) before it sends its request; our
// server follows and answers under the new keys.
TEST(GtlsclientAgainstOurServer, KeyUpdate) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    EXPECT_GE(fetchFromOurServer({"--key-update=50ms", "--delay-stream=400ms"}), 1u);
}

// The client starts with a version we do not speak; our server answers with Version Negotiation
// (RFC 9000 section 6) and the client starts over with v1.
TEST(GtlsclientAgainstOurServer, VersionNegotiation) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    fetchFromOurServer({"--version=0x1a2a3a4a", "--preferred-versions=v1"});
}

// gtlsclient offers one suite only, ChaCha20-Poly1305 (header protection of RFC 9001 section
// 5.4.4) or AES-256-GCM (keys derived with SHA-384), and updates its keys: our server selects
// the suite and follows the update ("quic ku" with the suite's hash).
TEST(GtlsclientAgainstOurServer, OneCipherSuiteOnlyWithAKeyUpdate) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    for (const char* cipher : {"CHACHA20-POLY1305", "AES-256-GCM"}) {
        SCOPED_TRACE(cipher);
        EXPECT_GE(fetchFromOurServer({std::string("--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + cipher,
                                      "--key-update=50ms", "--delay-stream=400ms"}),
                  1u);
    }
}

// gtlsclient moves to a new local address after the handshake: it needs a spare connection ID
// from our server's NEW_CONNECTION_ID frames for that (RFC 9000 section 9.5). Our server follows
// it to the new address, the client's packets arrive on an ID the server issued after the
// handshake, and the file arrives byte for byte.
TEST(GtlsclientAgainstOurServer, ChangesItsLocalAddressOntoOurSpareConnectionID) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    fetchFromOurServer({"--change-local-addr=100ms", "--delay-stream=300ms"},
                       [](const std::vector<std::shared_ptr<ManagedConnection>>& accepted) {
                           ASSERT_EQ(accepted.size(), 1u);
                           const ManagedConnection& connection = *accepted.front();
                           EXPECT_NE(connection.currentRemoteAddress().port, connection.remoteAddress().port)
                               << "the server never saw the new address";
                           EXPECT_EQ(connection.issuedConnectionIDs().count(0), 0u)
                               << "the client never moved off the handshake connection ID";
                           EXPECT_GE(connection.issuedConnectionIDs().rbegin()->first, 2u);
                       });
}

// Twenty requests at once on one connection, for twenty files: each arrives whole and is the
// answer of its own stream.
TEST(GtlsclientAgainstOurServer, TwentyStreams) {
    if (!isInstalled(kGtlsClient)) GTEST_SKIP() << kGtlsClient << " is not installed (Debian ngtcp2-client)";
    fetchFromOurServer({}, {}, 20);
}

// Client source connection IDs of 0, 8 and 20 bytes.
INSTANTIATE_TEST_SUITE_P(SourceConnectionIDs, GtlsclientAgainstOurServerTest,
                         ::testing::Values(std::string(), std::string("0102030405060708"),
                                           std::string("0102030405060708090a0b0c0d0e0f1011121314")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return "scid" + std::to_string(info.param.size() / 2);
                         });

}  // namespace
}  // namespace corvalis::quic
