// h3-serve --cert FILE --key FILE --root DIR [--port N]
// Serves the files under DIR by GET over our HTTP/3 server and router on
// 127.0.0.1, prints "listening 127.0.0.1:<port>" once ready, and ends on
// SIGTERM (GOAWAY, then CONNECTION_CLOSE with H3_NO_ERROR).
#include <asio.hpp>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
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

/// A file mapped read-only, for as long as the responses that send it need it.
class MappedFile {
public:
    /// The file's bytes, or nothing when it cannot be opened or mapped.
    static std::shared_ptr<const MappedFile> open(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat info {};
        std::shared_ptr<const MappedFile> file;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            const auto size = static_cast<std::size_t>(info.st_size);
            void* data = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED) {
                // The sender goes through the file once, front to back: read ahead of it.
                if (data != nullptr) ::madvise(data, size, MADV_SEQUENTIAL);
                file.reset(new MappedFile(static_cast<const std::uint8_t*>(data), size));
            }
        }
        ::close(fd);
        return file;
    }
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ByteSpan bytes() const noexcept { return {data_, size_}; }

private:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_;
    std::size_t size_;
};

asio::awaitable<void> serveFile(fs::path root, http3::HTTP3RequestContext context) {
    const auto path = fileFor(root, context.request.path);
    const auto file = path ? MappedFile::open(*path) : nullptr;
    if (!file) {
        const std::string text = "Not Found";
        co_await context.respond(404, {}, Bytes(text.begin(), text.end()));
        co_return;
    }
    http3::HeaderList headers;
    headers.emplace_back("content-length", std::to_string(file->bytes().size()));
    // The body is the mapped file in one DATA frame, which the stream sends straight from the
    // mapping, holding the file until the client has acknowledged every byte: no read into a
    // buffer of our own, no copy into the send buffer, no reader thread (the process stays on
    // one thread), and no frame boundary inside the body for the client's HTTP/3 layer. A
    // file cut short while it is sent ends the server, as with any mapped file; this serves
    // test and benchmark folders.
    // A named producer: g++ 12 destroys some temporaries of a co_await expression twice.
    http3::HTTP3BodyProducer producer = [file](http3::HTTP3BodyWriter writer) -> asio::awaitable<void> {
        co_await writer.writeShared(file->bytes(), file);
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
        asio::io_context io{1};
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
        router->setNotFound([rootPath](http3::HTTP3RequestContext context) {
            return serveFile(rootPath, std::move(context));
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
        return exitCode;
    } catch (const std::exception& e) {
        std::cerr << "h3-serve: " << e.what() << "\n";
        return 1;
    }
}
