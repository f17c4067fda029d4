// h3-fetch [--cacert FILE] URL OUTFILE
// Fetches one URL over our HTTP/3 stack, writes the body to OUTFILE as it
// arrives, prints "status <code> bytes <n>" and exits 0 on a 2xx answer
// (1 otherwise, with the error on standard error). A body that cannot be
// written whole (a full disk) is an error too: <n> counts written bytes.
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"

using namespace corvalis;
using namespace std::chrono_literals;

namespace {

// Default-constructible because main needs one before the coroutine runs, for the completion
// handler to fill in.
struct Outcome {
    std::int64_t status = 0;
    std::uint64_t bytes = 0;
};

// Runs the whole exchange: dial, HTTP/3 setup, one request, body to file, then orderly shutdown.
// The parameters are taken by value so that the coroutine frame owns them across every suspension.
// Anything thrown here reaches main through the completion handler's exception_ptr.
asio::awaitable<Outcome> fetch(std::shared_ptr<quic::QUICEndpoint> endpoint, quic::SocketAddress address,
                               http3::HTTP3Request request, std::string outPath) {
    auto quicConnection = co_await endpoint->dial(address, 10s);
    auto connection = http3::HTTP3Connection::create(quicConnection, http3::HTTP3Connection::Role::client, {});
    co_await connection->initialize();
    http3::HTTP3Response response = co_await connection->sendRequest(std::move(request));
    Outcome outcome{response.status, 0};
    // Opened only once a response has arrived, so a failed dial or request leaves an existing
    // OUTFILE untouched. The status is not looked at: the body of a 404 replaces the file too.
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + outPath);
    http3::HTTP3Body body = std::move(response).body();
    // A write failure is remembered rather than thrown on the spot, so that the connection is
    // closed and the endpoint stopped before the error is raised.
    bool written = true;
    while (auto chunk = co_await body.next()) {
        if (!out.write(reinterpret_cast<const char*>(chunk->data()), static_cast<std::streamsize>(chunk->size()))) {
            written = false;
            break;
        }
        outcome.bytes += chunk->size();
    }
    // The stream buffers, so a full disk may only show when close() flushes the rest; the check
    // has to come after it.
    out.close();
    if (out.fail()) written = false;
    co_await connection->close(http3::HTTP3ErrorCode::noError);
    co_await endpoint->stop();
    if (!written) {
        throw std::runtime_error("cannot write " + outPath + " (stopped after " + std::to_string(outcome.bytes) +
                                 " bytes)");
    }
    co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> caFile;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cacert" && i + 1 < args.size()) {
            // The extra increment steps over the file name, which would otherwise count as a
            // positional argument. If the option is repeated, the last one wins.
            caFile = args[++i];
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) {
        std::cerr << "usage: h3-fetch [--cacert FILE] URL OUTFILE\n";
        return 2;
    }
    try {
        auto request = http3::HTTP3Request::fromURL(http3::HTTPMethod::get, positional[0]);
        // "example.org:8443" splits into host "example.org" and port 8443; a plain "example.org"
        // gets 443. A port that is not a number makes std::stoi throw, which ends in the catch
        // below with exit code 1.
        const auto colon = request.authority.rfind(':');
        std::string host = colon == std::string::npos ? request.authority : request.authority.substr(0, colon);
        const std::uint16_t port =
            colon == std::string::npos ? 443 : static_cast<std::uint16_t>(std::stoi(request.authority.substr(colon + 1)));
        asio::io_context io{1};
        asio::ip::udp::resolver resolver(io);
        // IPv4 only, and just the first address found is dialled.
        const auto resolved = resolver.resolve(asio::ip::udp::v4(), host, std::to_string(port));
        if (resolved.empty()) throw std::runtime_error("cannot resolve " + host);
        const quic::SocketAddress address{resolved.begin()->endpoint().address().to_string(), port};

        quic::QUICConfiguration configuration;
        configuration.alpn = {"h3"};
        // Receive windows in bytes: 64 MiB for the connection, 16 MiB for a stream.
        configuration.initialMaxData = 64 << 20;
        configuration.initialMaxStreamDataBidiLocal = 16 << 20;
        configuration.initialMaxStreamDataBidiRemote = 16 << 20;
        configuration.initialMaxStreamDataUni = 16 << 20;
        // Captures copies, since the endpoint's configuration keeps the factory. The CA file is
        // read when the factory runs, not here.
        configuration.tlsProviderFactory = [host, caFile](bool) {
            tls::TLSConfiguration t = tls::TLSConfiguration::client(host, {"h3"});
            if (caFile) t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(*caFile);
            return std::make_shared<tls::TLS13Handler>(std::move(t));
        };
        auto endpoint = quic::QUICEndpoint::create(io.get_executor(), configuration, false);
        Outcome outcome;
        std::exception_ptr failure;
        // The handler's references stay valid because main's locals outlive io.run(). io.stop()
        // makes run() return even if a failed fetch left work pending on the endpoint.
        asio::co_spawn(io, fetch(endpoint, address, std::move(request), positional[1]),
                       [&](std::exception_ptr e, Outcome o) {
                           failure = e;
                           outcome = o;
                           io.stop();
                       });
        io.run();
        if (failure) std::rethrow_exception(failure);
        std::cout << "status " << outcome.status << " bytes " << outcome.bytes << std::endl;
        // A 404 still prints its status line, but exits with 1.
        return outcome.status >= 200 && outcome.status <= 299 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "h3-fetch: " << e.what() << "\n";
        return 1;
    }
}
