// Handshakes per second and bulk throughput over loopback UDP, each measured side by side with
// ngtcp2's example peers in the same run:
//   client role: our client -> gtlsserver   vs   gtlsclient -> gtlsserver
//   server role: gtlsclient -> our server   vs   gtlsclient -> gtlsserver
// A "handshake" is a fresh connection that fetches a 1-byte file and closes. The figures of
// gtlsclient include its process start (one run per connection). Prints one line per figure
// and the ratio ours / theirs (higher is better for us).
//
// Usage: quic_endpoint_bench [handshakes=30] [bulk MiB=10] [bulk rounds=3]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"

namespace {

using namespace corvalis;
using namespace corvalis::quic;
using namespace corvalis::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

QUICConfiguration clientConfiguration() {
    QUICConfiguration c = bulkH3Configuration();
    c.tlsProviderFactory = testClientTLS();
    return c;
}

QUICConfiguration serverConfiguration() {
    QUICConfiguration c = bulkH3Configuration();
    c.initialMaxStreamDataUni = QUICConfiguration().initialMaxStreamDataUni;
    c.tlsProviderFactory = testServerTLS();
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
    std::vector<std::string> options{"-q", "--exit-on-all-streams-close", "--timeout=10s"};
    if (!download.empty()) options.push_back("--download=" + download.string());
    PeerProcess client(gtlsclientCommand(port, options, {"https://127.0.0.1:" + std::to_string(port) + path}));
    return client.started() && client.wait(60s) == std::optional<int>(0);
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
    explicit OurServer(Bytes body) : body_(std::make_shared<const Bytes>(std::move(body))) {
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
            asio::co_spawn(io_, answerEveryRequest(*connection, body_), asio::detached);
        }
    }

    std::shared_ptr<const Bytes> body_;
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
    if (!isInstalled(kGtlsServer) || !isInstalled(kGtlsClient)) {
        std::fprintf(stderr, "needs gtlsserver and gtlsclient (Debian ngtcp2-server, ngtcp2-client)\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("quic-endpoint-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "htdocs");
    fs::create_directories(dir / "download");
    const Bytes file = randomBytes(bulkMiB * 1024 * 1024, 1);
    writeFile(dir / "htdocs" / "file", file);
    writeFile(dir / "htdocs" / "tiny", Bytes{'x'});

    auto server = std::make_unique<GtlsServer>(dir / "htdocs");
    if (!server->ready()) {
        std::fprintf(stderr, "gtlsserver did not start\n");
        return 1;
    }
    const std::uint16_t port = server->port();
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

    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
