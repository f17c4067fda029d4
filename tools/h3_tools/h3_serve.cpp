// h3-serve --cert FILE --key FILE --root DIR [--port N]
// Serves the files under DIR by GET over our HTTP/3 server and router on
// 127.0.0.1, prints "listening 127.0.0.1:<port>" once ready, and ends on
// SIGTERM (GOAWAY, then CONNECTION_CLOSE with H3_NO_ERROR).
#include <asio.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "corvalis/http3/server/http3_server.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"

using namespace corvalis;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

/// The file under root that a request path names, if it is one (no "..", no query).
std::optional<fs::path> fileFor(const fs::path& root, const std::string& requestPath) {
    std::string path = requestPath.substr(0, requestPath.find('?'));
    if (path.empty() || path.front() != '/') return std::nullopt;
    fs::path relative = fs::path(path).relative_path();
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    if (relative.empty()) relative = "index.html";
    fs::path full = root / relative;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

asio::awaitable<void> serveFile(fs::path root, asio::any_io_executor reader, http3::HTTP3RequestContext context) {
    auto file = fileFor(root, context.request.path);
    if (!file) {
        const std::string text = "Not Found";
        co_await context.respond(404, {}, Bytes(text.begin(), text.end()));
        co_return;
    }
    const auto size = fs::file_size(*file);
    http3::HeaderList headers;
    headers.emplace_back("content-length", std::to_string(size));
    const std::string path = file->string();
    // A named producer: g++ 12 destroys some temporaries of a co_await expression twice.
    http3::HTTP3BodyProducer producer = [path, reader](http3::HTTP3BodyWriter writer) -> asio::awaitable<void> {
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        const auto readPiece = [in](std::size_t size) {
            Bytes piece(size);
            in->read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            piece.resize(static_cast<std::size_t>(in->gcount()));
            return piece;
        };
        // Each piece goes out as one DATA frame, and a client's HTTP/3 layer hands on the body in
        // one more part at every frame boundary that falls inside a packet: 1 MiB pieces keep
        // those rare. They are read on the reader thread, and the event loop goes on sending
        // meanwhile instead of stopping for each read (about 0.3 ms a piece, long enough for a
        // fast receiver to drain what is in flight and wait). The first piece is small and read
        // here, so that the response starts at once rather than after a thread's first read into
        // fresh pages.
        constexpr std::size_t firstPieceSize = 64 * 1024;
        constexpr std::size_t pieceSize = 1024 * 1024;
        Bytes piece = readPiece(firstPieceSize);
        while (!piece.empty()) {
            co_await writer.write(std::move(piece));
            const auto readNext = [readPiece]() -> asio::awaitable<Bytes> { co_return readPiece(pieceSize); };
            piece = co_await asio::co_spawn(reader, readNext, asio::use_awaitable);
        }
    };
    co_await context.respondStreaming(200, std::move(headers), std::nullopt, std::move(producer));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string cert, key, root;
    std::uint16_t port = 0;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--cert") cert = args[i + 1];
        else if (args[i] == "--key") key = args[i + 1];
        else if (args[i] == "--root") root = args[i + 1];
        else if (args[i] == "--port") port = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
        else {
            std::cerr << "h3-serve: unknown option " << args[i] << "\n";
            return 2;
        }
    }
    if (cert.empty() || key.empty() || root.empty() || args.size() % 2 != 0) {
        std::cerr << "usage: h3-serve --cert FILE --key FILE --root DIR [--port N]\n";
        return 2;
    }
    try {
        asio::io_context io;
        // Files are read here, off the event loop.
        asio::thread_pool fileReader(1);
        quic::QUICConfiguration configuration;
        configuration.alpn = {"h3"};
        configuration.initialMaxData = 64 << 20;
        configuration.initialMaxStreamDataBidiLocal = 16 << 20;
        configuration.initialMaxStreamDataBidiRemote = 16 << 20;
        configuration.initialMaxStreamDataUni = 16 << 20;
        // Read once: every connection shares the key and the chain (a flood of Initials reads no files).
        auto loaded = std::make_shared<const x509::PEMLoader::CertificateAndKey>(x509::PEMLoader::loadCertificateAndKey(cert, key));
        configuration.tlsProviderFactory = [loaded](bool) {
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(loaded->signingKey, loaded->certificateChain, {"h3"}));
        };
        auto router = http3::HTTP3Router::create();
        const fs::path rootPath(root);
        router->setNotFound([rootPath, reader = fileReader.get_executor()](http3::HTTP3RequestContext context) {
            return serveFile(rootPath, reader, std::move(context));
        });
        auto server = http3::HTTP3Server::create();
        server->onRequest(router->handler());
        int exitCode = 0;
        // listen() binds at once and then serves until stop (or until it fails).
        // (Its normal end comes from stop below, which ends the loop itself once done.)
        asio::co_spawn(io, server->listen("127.0.0.1", port, configuration), [&](std::exception_ptr e) {
            if (!e) return;
            exitCode = 1;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::cerr << "h3-serve: " << ex.what() << "\n";
            }
            io.stop();
        });
        asio::post(io, [&] {
            const auto& endpoint = server->quicEndpoint();
            if (!endpoint || !endpoint->localAddress()) return;  // listen() failed: reported above
            std::cout << "listening " << endpoint->localAddress()->description() << std::endl;
        });
        asio::signal_set signals(io, SIGTERM, SIGINT);
        signals.async_wait([&](const std::error_code&, int) {
            asio::co_spawn(io, server->stop(2s), [&](std::exception_ptr) { io.stop(); });
        });
        io.run();
        fileReader.join();
        return exitCode;
    } catch (const std::exception& e) {
        std::cerr << "h3-serve: " << e.what() << "\n";
        return 1;
    }
}
