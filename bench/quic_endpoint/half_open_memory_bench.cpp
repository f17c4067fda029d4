// What a half-open connection costs our QUIC server, measured in-process: the server endpoint
// (on a thread of its own, set up as h3-serve sets it up: ALPN "h3", its flow-control windows,
// the certificate and key read once from PEM files, or for each connection with
// --pem-per-connection) receives handshake-starting Initials from a raw
// client, each to a new Destination Connection ID, with no Retry threshold and no cap in its way.
// Once every one is answered (the server's flight is out and the connection waits for the
// client's Finished) it prints the heap in use (glibc's mallinfo2) against before, per
// connection; then the connections time out (a short idle timeout) and it prints the heap and
// the resident memory again: what the flood leaves behind.
//
// Usage: half_open_memory_bench [--count N (1000)] [--idle-ms M (20000)] [--pem-per-connection]
#include <malloc.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"

namespace {

using namespace corvalis;
using namespace std::chrono_literals;
using tls::testing::EnginePKI;

/// Heap bytes in use (all arenas, mmapped blocks included).
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/// VmRSS of this process in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

quic::QUICConfiguration serverConfiguration(std::chrono::milliseconds idle, bool pemPerConnection) {
    quic::QUICConfiguration c = testing::bulkH3Configuration();  // h3-serve's ALPN and windows
    c.maxIdleTimeout = idle;
    c.retryThreshold = std::numeric_limits<std::size_t>::max();
    c.maxHalfOpenConnections = std::numeric_limits<std::size_t>::max();
    const std::string cert = EnginePKI::shared().serverCert;
    const std::string key = EnginePKI::shared().serverKey;
    if (pemPerConnection) {
        // As h3-serve did before it read them once.
        c.tlsProviderFactory = [cert, key](bool) {
            auto loaded = x509::PEMLoader::loadCertificateAndKey(cert, key);
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
        };
    } else {
        auto loaded = std::make_shared<const x509::PEMLoader::CertificateAndKey>(x509::PEMLoader::loadCertificateAndKey(cert, key));
        c.tlsProviderFactory = [loaded](bool) {
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(loaded->signingKey, loaded->certificateChain, {"h3"}));
        };
    }
    return c;
}

/// The number of server connections, read on the server's loop.
std::size_t heldConnections(asio::io_context& io, const std::shared_ptr<quic::QUICEndpoint>& endpoint) {
    std::promise<std::size_t> count;
    asio::post(io, [&] { count.set_value(endpoint->heldConnectionCount()); });
    return count.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 1000;
    int idleMs = 20000;
    bool pemPerConnection = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
        if (a == "--count") count = std::stoul(next());
        else if (a == "--idle-ms") idleMs = std::stoi(next());
        else if (a == "--pem-per-connection") pemPerConnection = true;
        else {
            std::fprintf(stderr, "usage: half_open_memory_bench [--count N] [--idle-ms M] [--pem-per-connection]\n");
            return 2;
        }
    }
    (void)EnginePKI::shared();  // the test PKI is made before anything is measured
    asio::io_context io;
    auto endpoint = quic::QUICEndpoint::create(io.get_executor(), serverConfiguration(std::chrono::milliseconds(idleMs), pemPerConnection), true);
    endpoint->serve("127.0.0.1", 0);
    const std::uint16_t port = endpoint->localAddress()->port;
    std::thread server([&] {
        auto guard = asio::make_work_guard(io);
        io.run();
    });

    testing::RawQUICClient raw(port);
    const Bytes hello = raw.clientHello();
    // One connection first, so that what every connection shares (the loop, tables, caches) is made.
    raw.send(raw.cryptoInitial(hello));
    (void)raw.receiveUntilQuiet(200ms, 5s);
    std::this_thread::sleep_for(100ms);
    malloc_trim(0);
    const std::size_t heapBefore = heapInUse();
    const long rssBefore = residentKiB();

    std::size_t answered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        raw.newDestinationConnectionID();
        raw.send(raw.cryptoInitial(hello));
        // The first answer means the server made the connection; the rest of its flight is read
        // now or with the next one.
        if (raw.receive(3s)) ++answered;
        while (raw.receive(0ms)) {
        }
    }
    while (raw.receive(100ms)) {
    }
    const std::size_t held = heldConnections(io, endpoint);
    const std::size_t heapFlood = heapInUse();
    const long rssFlood = residentKiB();

    // The handshakes never finish: the connections time out and are released.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs) * 4 + 5s;
    while (heldConnections(io, endpoint) > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(200ms);
    const std::size_t left = heldConnections(io, endpoint);
    const std::size_t heapAfter = heapInUse();
    const long rssAfter = residentKiB();

    const double perConnection = static_cast<double>(heapFlood) - static_cast<double>(heapBefore);
    std::printf("half-open connections made: %zu of %zu Initials answered, %zu held\n", answered, count, held);
    std::printf("heap in use: before %zu KiB, with them %zu KiB: %.0f bytes per half-open connection\n", heapBefore / 1024,
                heapFlood / 1024, perConnection / static_cast<double>(std::max<std::size_t>(held > 0 ? held - 1 : 1, 1)));
    std::printf("resident: before %ld KiB, with them %ld KiB (%.0f bytes per connection)\n", rssBefore, rssFlood,
                (rssFlood - rssBefore) * 1024.0 / static_cast<double>(std::max<std::size_t>(held > 0 ? held - 1 : 1, 1)));
    std::printf("after they timed out (%zu held): heap %zu KiB (%+ld KiB against before), resident %ld KiB (%+ld KiB)\n", left,
                heapAfter / 1024, (static_cast<long>(heapAfter) - static_cast<long>(heapBefore)) / 1024, rssAfter,
                rssAfter - rssBefore);

    asio::post(io, [&] { endpoint->stopNow(); });
    std::this_thread::sleep_for(100ms);
    io.stop();
    server.join();
    return 0;
}
