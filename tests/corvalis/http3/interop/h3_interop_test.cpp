// Our HTTP/3 server and client against ngtcp2's example peers over real
// UDP on 127.0.0.1 with a certificate made at test time: gtlsclient asks
// our server and router (200, 404, 500, a 1 MiB upload answered with its
// digest, ten requests at once, GOAWAY and CONNECTION_CLOSE H3_NO_ERROR on
// stop); h3-fetch (our client) downloads from gtlsserver (100 MiB byte for
// byte, also with 5 % of the server's packets lost; a missing file is 404);
// Extended CONNECT against a server that does not enable it; and gtlsclient
// fetches 150 files from h3-serve over one connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/http3/server/http3_server.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "engine_test_pki.h"
#include "ngtcp2_peer.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;
using Child = corvalis::testing::PeerProcess;
namespace fs = std::filesystem;

// The folder is made once, on the first call, by the initialiser of the function-local static;
// later calls copy the same path. The process id in its name keeps two runs on one machine apart.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("h3-interop-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Seed and size alone decide the content, so a rerun writes the same bytes. The data goes out in
// blocks of 8192 eight-byte values, 64 KiB each; a size of 0 leaves an empty file.
void writeRandomFile(const fs::path& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    for (std::size_t written = 0; written < size;) {
        for (auto& v : block) v = random();
        // Cuts the last block to what is still missing: a 1000-byte file takes one write of 1000
        // bytes, while 100 MiB takes 1600 full blocks.
        const std::size_t n = std::min(size - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    // Closing flushes what the stream still buffers and records a failure in its state, so the
    // check below has to come after it.
    out.close();
    // A short source file (a full disk) would make every digest below meaningless.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Hashes in pieces of at most 1 MiB, so the 100 MiB files are never held in memory whole. A file
// that cannot be opened skips the loop and yields the digest of no bytes instead of an error;
// callers that must tell the two apart check that the file exists.
std::string fileDigest(const fs::path& path) {
    crypto::Hasher hasher(crypto::DigestAlgorithm::sha256);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually ends short and puts the stream in a failed state, yet its bytes
        // count. gcount() gives the real number, which is 0 when the file size is an exact
        // multiple of the buffer.
        hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                    static_cast<std::size_t>(in.gcount())));
    }
    std::array<std::uint8_t, 32> digest{};
    hasher.finish(digest);
    return crypto::toHex(digest);
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

/// Our HTTP/3 server with a router on its own event-loop thread.
class OurServer {
public:
    // Everything is set up on the constructing thread while io_ is not yet running; the thread
    // starts last, so no handler can run against a half-built server.
    OurServer() {
        auto configuration = corvalis::testing::bulkH3Configuration();
        configuration.tlsProviderFactory = corvalis::testing::testServerTLS();
        endpoint_ = quic::QUICEndpoint::create(io_.get_executor(), configuration, true);
        endpoint_->serve("127.0.0.1", 0);
        // Binding to port 0 lets the system pick a free port, so the number is known only after
        // serve().
        port = endpoint_->localAddress()->port;
        auto router = HTTP3Router::create();
        router->get("/status", [](HTTP3RequestContext context) -> asio::awaitable<void> {
            const std::string text = "ok";
            co_await context.respond(200, {}, Bytes(text.begin(), text.end()));
        });
        router->get("/throws", [](HTTP3RequestContext) -> asio::awaitable<void> {
            throw std::runtime_error("handler failed");
            // Never reached, but its presence makes the lambda a coroutine: the exception then
            // surfaces where the handler is awaited, not in the call that creates it.
            co_return;
        });
        router->post("/digest", [](HTTP3RequestContext context) -> asio::awaitable<void> {
            // The argument is 64 MiB, well above the 1 MiB that the upload test posts.
            Bytes body = co_await context.body().data(64 << 20);
            // Same algorithm and hex form as fileDigest(), so the test can compare the two strings
            // directly.
            const std::string digest = crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(body)));
            co_await context.respond(200, {}, Bytes(digest.begin(), digest.end()));
        });
        server_ = HTTP3Server::create();
        server_->onRequest(router->handler());
        // The hook captures its own shared pointer, so the endpoint stays alive for as long as the
        // hook exists, whatever happens to this object's member.
        auto endpoint = endpoint_;
        server_->setStopHook([endpoint]() -> asio::awaitable<void> { co_await endpoint->stop(); });
        // Spawned before the thread starts, so that run() finds work waiting; with nothing to do
        // it would return at once and the thread would end.
        asio::co_spawn(io_, server_->serve(endpoint_->incomingConnections()), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters: the orderly stop needs the loop still running, io_.stop() then makes
    // run() return, and the join must precede the destruction of the members the loop uses. A
    // std::thread destroyed while joinable would terminate the process.
    ~OurServer() {
        stop();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    /// GOAWAY, then CONNECTION_CLOSE with H3_NO_ERROR to every client; true when done in time.
    bool stop() {
        // Makes the destructor's call a no-op after a test has stopped the server itself. A
        // repeated call returns true without looking at how the first one went.
        if (stopped_) return true;
        stopped_ = true;
        // The stop runs on the loop's thread while the caller blocks on the future, so this must
        // not be called from a handler. The 10 s bound leaves room beyond the 2 s handed to the
        // server. The future is not read: true means that the stop ended, not that it ended
        // without an exception.
        auto done = asio::co_spawn(io_, server_->stop(2s), asio::use_future);
        return done.wait_for(10s) == std::future_status::ready;
    }
    std::uint16_t port = 0;

private:
    // Declared first and therefore destroyed last, after the endpoint and server that were built
    // on it.
    asio::io_context io_;
    std::shared_ptr<quic::QUICEndpoint> endpoint_;
    std::shared_ptr<HTTP3Server> server_;
    std::thread thread_;
    bool stopped_ = false;
};

std::vector<std::string> gtlsclient(std::uint16_t port, std::vector<std::string> extra, const std::vector<std::string>& paths) {
    // Keep "--no-quic-dump" in first place: the stop test removes it by position.
    std::vector<std::string> options = {"--no-quic-dump", "--timeout=20s"};
    options.insert(options.end(), extra.begin(), extra.end());
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back("https://localhost:" + std::to_string(port) + p);
    return corvalis::testing::gtlsclientCommand(port, options, urls);
}

TEST(HTTP3InteropTest, GtlsclientGetsStatusNotFoundAndInternalServerErrorFromOurServer) {
    OurServer server;
    Child client(gtlsclient(server.port, {"--exit-on-all-streams-close"}, {"/status", "/missing", "/throws"}),
                 scratch() / "client-a.log");
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.wait(60s), std::optional<int>(0)) << client.output();
    const std::string out = client.output();
    // Client-opened bidirectional streams are numbered in steps of four, so the three paths, in
    // the order given, are streams 0x0, 0x4 and 0x8.
    EXPECT_NE(out.find("stream 0x0 [:status: 200]"), std::string::npos) << out;
    EXPECT_NE(out.find("stream 0x4 [:status: 404]"), std::string::npos) << out;
    EXPECT_NE(out.find("stream 0x8 [:status: 500]"), std::string::npos) << out;
    EXPECT_NE(out.find("|Not Found|"), std::string::npos) << out;
    // A hex dump row shows 16 bytes, and "Internal Server " is exactly 16 characters, so "Error"
    // falls on the next row. "Not Found" fits in one.
    EXPECT_NE(out.find("|Internal Server "), std::string::npos) << out;
}

TEST(HTTP3InteropTest, GtlsclientUploadsOneMebibyteAndTenConcurrentRequests) {
    OurServer server;
    const fs::path upload = scratch() / "upload.bin";
    writeRandomFile(upload, 1 << 20, 11);
    const fs::path downloads = scratch() / "downloads";
    fs::create_directories(downloads);
    Child post(gtlsclient(server.port,
                          {"--exit-on-all-streams-close", "-m", "POST", "-d", upload.string(),
                           "--download=" + downloads.string()},
                          {"/digest"}),
               scratch() / "client-post.log");
    ASSERT_EQ(post.wait(120s), std::optional<int>(0)) << post.output();
    // The answer is saved under the last part of the URL path. If the file is missing, the string
    // stays empty and the comparison fails.
    std::ifstream answer(downloads / "digest");
    std::string digest;
    answer >> digest;
    EXPECT_EQ(digest, fileDigest(upload));

    // One path with "-n 10" gives ten requests for the same URL, hence ten status lines to count.
    Child many(gtlsclient(server.port, {"--exit-on-all-streams-close", "-n", "10"}, {"/status"}), scratch() / "client-n.log");
    ASSERT_EQ(many.wait(60s), std::optional<int>(0)) << many.output();
    EXPECT_EQ(countOf(many.output(), "[:status: 200]"), 10) << many.output();
}

TEST(HTTP3InteropTest, StoppingOurServerSendsGoawayThenConnectionCloseNoError) {
    OurServer server;
    // Without "--exit-on-all-streams-close" the client keeps its connection open after the answer,
    // so it is still there to receive the server's GOAWAY and close.
    std::vector<std::string> args = gtlsclient(server.port, {}, {"/status"});
    args.erase(args.begin() + 1);  // keep the QUIC dump: it shows the frames received
    Child client(args, scratch() / "client-stop.log");
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Stopping only after the answer has been seen means stream 0 was served, which is why the
    // GOAWAY names stream 4. The loop also ends on timeout, so the condition is asserted again
    // below.
    while (client.output().find("[:status: 200]") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(client.output().find("[:status: 200]"), std::string::npos) << client.output();
    ASSERT_TRUE(server.stop());
    // Any exit code will do here; what matters is that the client ended. The frames in its dump
    // are checked instead.
    ASSERT_TRUE(client.wait(30s).has_value()) << client.output();
    const std::string out = client.output();
    // Our control stream (3): the type and SETTINGS at offset 0, then GOAWAY (07 01 04: stream 4)
    // right after them.
    std::smatch settings;
    // Stream 3 is the server's first unidirectional stream. Type 0x0a is a STREAM frame with a
    // length but no offset field; 0x0e carries both. The captured length is where the next frame
    // must begin: if it is 20, the GOAWAY is looked for at offset=20.
    ASSERT_TRUE(std::regex_search(out, settings, std::regex(R"(STREAM\(0x0a\) id=0x3 fin=0 offset=0 len=(\d+))"))) << out;
    const auto goaway = out.find("STREAM(0x0e) id=0x3 fin=0 offset=" + settings[1].str() + " len=3");
    // Type 0x1d is the application's form of CONNECTION_CLOSE, and 0x100 is H3_NO_ERROR.
    const auto close = out.find("CONNECTION_CLOSE(0x1d) error_code=(unknown)(0x100)");
    ASSERT_NE(goaway, std::string::npos) << out;
    ASSERT_NE(close, std::string::npos) << out;
    EXPECT_LT(goaway, close);
}

/// gtlsserver serving a folder, listening once constructed.
struct PeerServer {
    PeerServer(const fs::path& htdocs, std::vector<std::string> extra = {})
        : port(corvalis::testing::freeUDPPort()),
          server(htdocs, extra, scratch() / ("gtlsserver-" + std::to_string(port) + ".log"), port) {
        if (!server.ready()) throw std::runtime_error("gtlsserver did not start: " + server.process().output());
    }
    // Must stay declared before server: members are initialised in declaration order, and server's
    // initialiser reads port for its log name and its argument.
    std::uint16_t port;
    corvalis::testing::GtlsServer server;
};

// The test's own CA is passed because the peer's certificate is made at test time and no system
// store knows it.
std::vector<std::string> h3fetch(std::uint16_t port, const std::string& path, const fs::path& out) {
    return {H3_FETCH_PATH, "--cacert", EnginePKI::shared().caCert,
            "https://localhost:" + std::to_string(port) + path, out.string()};
}

TEST(HTTP3InteropTest, OurClientFetchesOneHundredMebibytesByteExactAlsoWithLossAndAMissingFileIs404) {
    const fs::path htdocs = scratch() / "htdocs";
    fs::create_directories(htdocs);
    const fs::path big = htdocs / "big.bin";
    writeRandomFile(big, 100u << 20, 5);
    const std::string expected = fileDigest(big);
    {
        // The scope ends this peer before the lossy one is started.
        PeerServer peer(htdocs);
        const fs::path out = scratch() / "big.out";
        Child fetch(h3fetch(peer.port, "/big.bin", out), scratch() / "fetch-big.log");
        ASSERT_EQ(fetch.wait(240s), std::optional<int>(0)) << fetch.output();
        EXPECT_NE(fetch.output().find("status 200 bytes 104857600"), std::string::npos) << fetch.output();
        EXPECT_EQ(fs::file_size(out), 100u << 20);
        EXPECT_EQ(fileDigest(out), expected);
        fs::remove(out);

        const fs::path missingOut = scratch() / "missing.out";
        Child missing(h3fetch(peer.port, "/missing.bin", missingOut), scratch() / "fetch-missing.log");
        // An HTTP error status makes the tool exit with 1, though the exchange itself completed.
        ASSERT_EQ(missing.wait(60s), std::optional<int>(1)) << missing.output();
        EXPECT_NE(missing.output().find("status 404"), std::string::npos) << missing.output();
    }
    {
        // The option makes gtlsserver drop about one in twenty of the packets it sends. The digest
        // must still match, so retransmission has to fill every gap.
        PeerServer lossy(htdocs, {"-t", "0.05"});
        const fs::path out = scratch() / "big-lossy.out";
        Child fetch(h3fetch(lossy.port, "/big.bin", out), scratch() / "fetch-lossy.log");
        ASSERT_EQ(fetch.wait(280s), std::optional<int>(0)) << fetch.output();
        EXPECT_NE(fetch.output().find("status 200 bytes 104857600"), std::string::npos) << fetch.output();
        EXPECT_EQ(fs::file_size(out), 100u << 20);
        EXPECT_EQ(fileDigest(out), expected);
        fs::remove(out);
    }
    fs::remove(big);
}

// A body that cannot be stored is a failed download, never "status 200" with
// exit 0: /dev/full refuses every write the way a full disk does; a folder
// that does not exist refuses the file itself.
TEST(HTTP3InteropTest, OurClientFailsWhenTheBodyCannotBeWritten) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const fs::path htdocs = scratch() / "htdocs-unwritable";
    fs::create_directories(htdocs);
    writeRandomFile(htdocs / "four.bin", 4u << 20, 7);
    PeerServer peer(htdocs);
    // Each name labels the failure messages and the log file. The first error text goes on to
    // "(stopped after " because writing fails once the body is arriving; the second stops before
    // the path, which differs from run to run.
    const struct {
        const char* name;
        fs::path out;
        const char* error;
    } cases[] = {
        {"full", "/dev/full", "h3-fetch: cannot write /dev/full (stopped after "},
        {"nofolder", scratch() / "no-such-folder" / "four.out", "h3-fetch: cannot write "},
    };
    for (const auto& c : cases) {
        Child fetch(h3fetch(peer.port, "/four.bin", c.out), scratch() / (std::string("fetch-") + c.name + ".log"));
        ASSERT_EQ(fetch.wait(60s), std::optional<int>(1)) << c.name << ": " << fetch.output();
        EXPECT_NE(fetch.output().find(c.error), std::string::npos) << c.name << ": " << fetch.output();
        EXPECT_EQ(fetch.output().find("status 200"), std::string::npos) << c.name << ": " << fetch.output();
    }
}

TEST(HTTP3InteropTest, ExtendedConnectAgainstGtlsserverFailsWithTheSettingsError) {
    const fs::path htdocs = scratch() / "htdocs-empty";
    fs::create_directories(htdocs);
    PeerServer peer(htdocs);
    asio::io_context io;
    auto configuration = corvalis::testing::bulkH3Configuration();
    configuration.tlsProviderFactory = corvalis::testing::testClientTLS();
    auto endpoint = quic::QUICEndpoint::create(io.get_executor(), configuration, false);
    std::string failure;
    bool done = false;
    // The coroutine and its completion handler run on the test's own thread, inside the loop
    // below, so failure and done need no lock.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const quic::SocketAddress address{"127.0.0.1", peer.port};
        auto quicConnection = co_await endpoint->dial(address, 10s);
        auto connection = HTTP3Connection::create(quicConnection, HTTP3Connection::Role::client, HTTP3Settings{});
        co_await connection->initialize();
        // The expected error depends on the peer's settings, so the connection must be ready
        // before the request is tried.
        co_await connection->waitForReady(10s);
        auto request = HTTP3Request::webTransportConnect("https", "localhost", "/wt");
        // Only the refusal of the request itself is caught here. Any other exception reaches the
        // completion handler and gets the prefix "unexpected: ", and a request that succeeds
        // leaves the string empty, so both fail the final comparison.
        try {
            (void)co_await connection->sendExtendedConnect(std::move(request));
        } catch (const HTTP3Error& e) {
            failure = e.what();
        }
        co_await connection->close(HTTP3ErrorCode::noError);
        co_await endpoint->stop();
    }, [&](std::exception_ptr e) {
        done = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = std::string("unexpected: ") + ex.what();
            }
        }
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < end) {
        // An io_context that has run out of work stays stopped until restarted. The 20 ms slices
        // let the loop look at done and the deadline in between.
        io.restart();
        io.run_one_for(20ms);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(failure, "H3_SETTINGS_ERROR (0x109): Peer has not enabled SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 9220 §3)");
}

// The tool itself: h3-serve (our server and router over HTTP3Server.listen) serves a folder to
// gtlsclient byte for byte, answers a missing file with 404 "Not Found", and ends on SIGTERM.
TEST(HTTP3InteropTest, H3ServeServesAFolderToGtlsclientAndEndsOnSigterm) {
    const fs::path root = scratch() / "h3-serve-root";
    fs::create_directories(root / "sub");
    writeRandomFile(root / "sub" / "one.bin", 1u << 20, 17);
    Child serve({H3_SERVE_PATH, "--cert", EnginePKI::shared().serverCert, "--key", EnginePKI::shared().serverKey,
                 "--root", root.string()},
                scratch() / "h3-serve.log");
    ASSERT_TRUE(serve.started());
    // No port is passed on the command line, so it is learned from the running server; 0 means
    // that none was found in time.
    const std::uint16_t port = corvalis::testing::waitForListeningPort(serve, 30s);
    ASSERT_NE(port, 0) << serve.output();

    const fs::path downloads = scratch() / "h3-serve-downloads";
    fs::create_directories(downloads);
    Child client(gtlsclient(port, {"--exit-on-all-streams-close", "--download=" + downloads.string()},
                            {"/sub/one.bin", "/sub/missing.bin"}),
                 scratch() / "client-h3-serve.log");
    ASSERT_EQ(client.wait(120s), std::optional<int>(0)) << client.output();
    const std::string answers = client.output();
    EXPECT_NE(answers.find("stream 0x0 [:status: 200]"), std::string::npos) << answers;
    EXPECT_NE(answers.find("stream 0x4 [:status: 404]"), std::string::npos) << answers;
    EXPECT_EQ(fileDigest(downloads / "one.bin"), fileDigest(root / "sub" / "one.bin"));
    std::ifstream missing(downloads / "missing.bin");
    // Reads the whole file with its whitespace, so extra bytes would show. The parentheses around
    // the first argument keep the line from being parsed as a function declaration.
    std::string notFound((std::istreambuf_iterator<char>(missing)), std::istreambuf_iterator<char>());
    EXPECT_EQ(notFound, "Not Found");

    serve.terminate();
    // Exit code 0 shows that the server handled the signal and finished normally.
    EXPECT_EQ(serve.wait(20s), std::optional<int>(0)) << serve.output();
}

// A page of many resources on one connection: gtlsclient asks h3-serve for 150 files over one
// connection, more than the 100 streams the server lets it open at once; ngtcp2 opens the rest as
// the server's MAX_STREAMS hands back the slots of the streams that ended. Every file arrives byte
// for byte.
TEST(HTTP3InteropTest, H3ServeServesOneHundredAndFiftyFilesToGtlsclientOverOneConnection) {
    const fs::path root = scratch() / "h3-serve-many";
    fs::create_directories(root);
    std::vector<std::string> paths;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        // Each file has its own size, from 1000 to 6513 bytes, and its own seed, so content
        // delivered under the wrong name would not match.
        writeRandomFile(root / name, 1000 + 37 * static_cast<std::size_t>(i), 1000 + static_cast<std::uint64_t>(i));
        paths.push_back("/" + name);
    }
    Child serve({H3_SERVE_PATH, "--cert", EnginePKI::shared().serverCert, "--key", EnginePKI::shared().serverKey,
                 "--root", root.string()},
                scratch() / "h3-serve-many.log");
    ASSERT_TRUE(serve.started());
    const std::uint16_t port = corvalis::testing::waitForListeningPort(serve, 30s);
    ASSERT_NE(port, 0) << serve.output();

    const fs::path downloads = scratch() / "h3-serve-many-downloads";
    fs::create_directories(downloads);
    Child client(gtlsclient(port, {"--exit-on-all-streams-close", "--download=" + downloads.string()}, paths),
                 scratch() / "client-h3-serve-many.log");
    ASSERT_EQ(client.wait(120s), std::optional<int>(0)) << client.output();
    const std::string answers = client.output();
    EXPECT_EQ(countOf(answers, "[:status: 200]"), 150) << answers;
    int exact = 0;
    for (const auto& path : paths) {
        const std::string name = path.substr(1);
        // The existence check comes first because fileDigest() does not fail on a missing file.
        // Counting the matches lets one bad file show in the total without ending the comparison
        // early.
        if (fs::exists(downloads / name) && fileDigest(downloads / name) == fileDigest(root / name)) ++exact;
    }
    EXPECT_EQ(exact, 150);

    serve.terminate();
    EXPECT_EQ(serve.wait(20s), std::optional<int>(0)) << serve.output();
}

}  // namespace
}  // namespace corvalis::http3
