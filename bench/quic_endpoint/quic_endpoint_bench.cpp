// Handshakes per second and bulk throughput over loopback UDP, each measured side by side with
// ngtcp2's example peers in the same run:
//   client role: our client -> gtlsserver   vs   gtlsclient -> gtlsserver
//   server role: gtlsclient -> our server   vs   gtlsclient -> gtlsserver
// A "handshake" is a fresh connection that fetches a 1-byte file and closes. The figures of
// gtlsclient include its process start (one run per connection). Prints one line per figure
// and the ratio ours / theirs (higher is better for us).
//
// Usage: quic_endpoint_bench [handshakes=30] [bulk MiB=10] [bulk rounds=3]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

extern char** environ;

namespace {

using namespace corvalis;
using namespace corvalis::quic;
using namespace std::chrono_literals;
using tls::testing::EnginePKI;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kServer = "/usr/sbin/gtlsserver";
const char* const kClient = "/usr/bin/gtlsclient";

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Waits at most `limit` for the child; kills it after that. The exit status, or -1.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

std::uint16_t freeUDPPort() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

void appendVarint(Bytes& out, std::uint64_t v) {
    if (v < 64) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 16384) {
        out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
        out.push_back(static_cast<std::uint8_t>(v));
    } else {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
    }
}

/// HEADERS for GET https://localhost<path> with QPACK static-table references only.
Bytes requestHeaders(const std::string& path) {
    Bytes block = {0x00, 0x00, 0xC0 | 17, 0xC0 | 23, 0x50, 9};
    for (char c : std::string("localhost")) block.push_back(static_cast<std::uint8_t>(c));
    block.push_back(0x51);
    block.push_back(static_cast<std::uint8_t>(path.size()));
    for (char c : path) block.push_back(static_cast<std::uint8_t>(c));
    Bytes frame;
    appendVarint(frame, 0x01);
    appendVarint(frame, block.size());
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

QUICConfiguration clientConfiguration() {
    QUICConfiguration c;
    c.alpn = {"h3"};
    c.initialMaxData = 64 << 20;
    c.initialMaxStreamDataBidiLocal = 16 << 20;
    c.initialMaxStreamDataBidiRemote = 16 << 20;
    c.initialMaxStreamDataUni = 16 << 20;
    c.tlsProviderFactory = [](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    return c;
}

QUICConfiguration serverConfiguration() {
    QUICConfiguration c;
    c.alpn = {"h3"};
    c.initialMaxData = 64 << 20;
    c.initialMaxStreamDataBidiLocal = 16 << 20;
    c.initialMaxStreamDataBidiRemote = 16 << 20;
    c.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    return c;
}

/// Our client: one connection to 127.0.0.1:port that GETs `path`; the bytes of the response stream.
std::optional<std::size_t> ourFetch(std::uint16_t port, const std::string& path) {
    asio::io_context io;
    std::optional<std::size_t> received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
            const SocketAddress target{"127.0.0.1", port};
            auto connection = co_await client->dial(target, 5s);
            auto control = co_await connection->openUniStream();
            Bytes settings(3);
            settings[1] = 0x04;
            co_await control->write(std::move(settings));
            auto request = co_await connection->openStream();
            Bytes headers = requestHeaders(path);
            co_await request->write(std::move(headers));
            co_await request->closeWrite();
            std::size_t total = 0;
            for (;;) {
                Bytes chunk = co_await request->read();
                if (chunk.empty()) break;
                total += chunk.size();
            }
            co_await connection->close();
            co_await client->stop();
            received = total;
        },
        [](std::exception_ptr) {});
    io.run_for(60s);
    return received;
}

/// gtlsclient: one connection that GETs `path`; true when it exited with 0 within the limit.
bool theirFetch(std::uint16_t port, const std::string& path, const fs::path& download) {
    const std::string p = std::to_string(port);
    std::vector<std::string> args{kClient, "-q", "--exit-on-all-streams-close", "--timeout=10s"};
    if (!download.empty()) args.push_back("--download=" + download.string());
    for (const auto& a : {std::string("127.0.0.1"), p, "https://127.0.0.1:" + p + path}) args.push_back(a);
    const pid_t pid = spawn(args);
    return pid > 0 && waitFor(pid, 60s) == 0;
}

/// Runs `one` n times; operations per second, or nullopt if any failed.
std::optional<double> rate(int n, const std::function<bool()>& one) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!one()) return std::nullopt;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, const char* unit, std::optional<double> ours, std::optional<double> theirs) {
    const auto show = [](std::optional<double> v) { return v ? std::to_string(*v) : std::string("failed"); };
    std::printf("%-44s ours %12s %-6s theirs %12s %-6s", what, show(ours).c_str(), unit, show(theirs).c_str(), unit);
    if (ours && theirs && *theirs > 0) std::printf(" ratio %.3f", *ours / *theirs);
    std::printf("\n");
    std::fflush(stdout);
}

/// Our server with a tiny HTTP/3 responder answering every request with `body`, on its own thread.
class OurServer {
public:
    explicit OurServer(Bytes body) : body_(std::move(body)) {
        server_ = QUICEndpoint::create(io_.get_executor(), serverConfiguration(), true);
        server_->serve("127.0.0.1", 0);
        port_ = server_->localAddress()->port;
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~OurServer() {
        asio::co_spawn(io_, server_->stop(), [this](std::exception_ptr) { io_.stop(); });
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> accept() {
        while (auto connection = co_await server_->incomingConnections().next()) {
            asio::co_spawn(io_, respond(*connection), asio::detached);
        }
    }
    asio::awaitable<void> respond(std::shared_ptr<QUICConnectionProtocol> connection) {
        auto control = co_await connection->openUniStream();
        Bytes settings(3);
        settings[1] = 0x04;
        co_await control->write(std::move(settings));
        while (auto stream = co_await connection->incomingStreams().next()) {
            asio::co_spawn(
                io_,
                [this, stream = *stream]() -> asio::awaitable<void> {
                    while (!(co_await stream->read()).empty()) {
                    }
                    if (stream->isUnidirectional()) co_return;
                    Bytes response = {0x01, 0x03, 0x00, 0x00, 0xC0 | 25};
                    appendVarint(response, 0x00);
                    appendVarint(response, body_.size());
                    response.insert(response.end(), body_.begin(), body_.end());
                    co_await stream->write(std::move(response));
                    co_await stream->closeWrite();
                },
                asio::detached);
        }
    }

    Bytes body_;
    asio::io_context io_;
    std::shared_ptr<QUICEndpoint> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int handshakes = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::size_t bulkMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (::access(kServer, X_OK) != 0 || ::access(kClient, X_OK) != 0) {
        std::fprintf(stderr, "needs gtlsserver and gtlsclient (Debian ngtcp2-server, ngtcp2-client)\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("quic-endpoint-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "htdocs");
    fs::create_directories(dir / "download");
    Bytes file(bulkMiB * 1024 * 1024);
    std::mt19937 random(1);
    for (auto& b : file) b = static_cast<std::uint8_t>(random());
    std::ofstream(dir / "htdocs" / "file", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ofstream(dir / "htdocs" / "tiny", std::ios::binary) << "x";

    const std::uint16_t port = freeUDPPort();
    const pid_t server = spawn({kServer, "-q", "-d", (dir / "htdocs").string(), "--timeout=30s", "127.0.0.1",
                                std::to_string(port), EnginePKI::shared().serverKey, EnginePKI::shared().serverCert});
    std::this_thread::sleep_for(300ms);
    const double mib = static_cast<double>(bulkMiB);

    // Client role against gtlsserver.
    const auto oursHs = rate(handshakes, [&] { return ourFetch(port, "/tiny").has_value(); });
    const auto theirsHs = rate(handshakes, [&] { return theirFetch(port, "/tiny", {}); });
    report("handshake+1B GET -> gtlsserver", "conn/s", oursHs, theirsHs);
    const auto oursBulk = rate(rounds, [&] { return ourFetch(port, "/file") > file.size(); });
    const auto theirsBulk = rate(rounds, [&] { return theirFetch(port, "/file", dir / "download"); });
    report("bulk GET -> gtlsserver", "MiB/s", oursBulk ? std::optional<double>(*oursBulk * mib) : std::nullopt,
           theirsBulk ? std::optional<double>(*theirsBulk * mib) : std::nullopt);

    // Server role: gtlsclient against our server, against gtlsserver in the same run.
    {
        OurServer tiny(Bytes{'x'});
        const auto ours = rate(handshakes, [&] { return theirFetch(tiny.port(), "/tiny", {}); });
        const auto theirs = rate(handshakes, [&] { return theirFetch(port, "/tiny", {}); });
        report("gtlsclient handshake+1B GET <- server", "conn/s", ours, theirs);
    }
    {
        OurServer bulk(file);
        const auto ours = rate(rounds, [&] { return theirFetch(bulk.port(), "/file", dir / "download"); });
        const auto theirs = rate(rounds, [&] { return theirFetch(port, "/file", dir / "download"); });
        report("gtlsclient bulk GET <- server", "MiB/s", ours ? std::optional<double>(*ours * mib) : std::nullopt,
               theirs ? std::optional<double>(*theirs * mib) : std::nullopt);
    }

    ::kill(server, SIGTERM);
    waitFor(server, 2s);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
