// A WebTransport server for the browser test: our WebTransportServer on
// 127.0.0.1 (ephemeral port) with the certificate and key given on the
// command line. It prints "PORT <n>" once listening and one line per event,
// answers uni streams ("echo:" + bytes on a new uni stream) and datagrams
// ("echo:" + payload), opens a bidirectional stream with "from server" on
// the datagram "open-bidi", closes a session with code 4000 and "server bye" on
// the datagram "close-from-server", and reports how each session ended. It
// exits when its standard input ends or after 120 seconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/webtransport/session/webtransport_server.h"
#include "corvalis/x509/pem_loader.h"

using namespace corvalis;
using namespace corvalis::webtransport;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string printable(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

asio::awaitable<Bytes> readAll(WebTransportStream stream) {
    Bytes all;
    for (;;) {
        Bytes chunk = co_await stream.read();
        if (chunk.empty()) break;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    co_return all;
}

asio::awaitable<void> handleSession(std::shared_ptr<WebTransportSession> session) {
    auto executor = co_await asio::this_coro::executor;
    say("SESSION " + std::to_string(session->sessionID()));
    asio::co_spawn(executor, [session]() -> asio::awaitable<void> {
        while (auto stream = co_await session->incomingUnidirectionalStreams().next()) {
            Bytes all = co_await readAll(*stream);
            say("UNI " + printable(all));
            auto reply = co_await session->openUnidirectionalStream();
            Bytes answer{'e', 'c', 'h', 'o', ':'};
            answer.insert(answer.end(), all.begin(), all.end());
            co_await reply.write(answer);
            co_await reply.closeWrite();
        }
    }, asio::detached);
    asio::co_spawn(executor, [session]() -> asio::awaitable<void> {
        while (auto stream = co_await session->incomingBidirectionalStreams().next()) {
            Bytes first = co_await stream->read();
            say("BIDI " + hex(first));
        }
    }, asio::detached);
    asio::co_spawn(executor, [session]() -> asio::awaitable<void> {
        while (auto datagram = co_await session->incomingDatagrams().next()) {
            say("DATAGRAM " + printable(*datagram));
            if (printable(*datagram) == "open-bidi") {
                try {
                    auto stream = co_await session->openBidirectionalStream();
                    Bytes greeting{'f', 'r', 'o', 'm', ' ', 's', 'e', 'r', 'v', 'e', 'r'};
                    co_await stream.write(greeting);
                    co_await stream.closeWrite();
                    say("OPENED-BIDI " + std::to_string(stream.id()));
                } catch (const std::exception& e) {
                    say(std::string("OPEN-BIDI-ERROR ") + e.what());
                }
                continue;
            }
            if (printable(*datagram) == "close-from-server") {
                const WebTransportSessionCloseInfo info{4000, "server bye"};
                co_await session->close(info);
                co_return;
            }
            Bytes echo{'e', 'c', 'h', 'o', ':'};
            echo.insert(echo.end(), datagram->begin(), datagram->end());
            try {
                co_await session->sendDatagram(echo);
            } catch (const std::exception& e) {
                say(std::string("DATAGRAM-ERROR ") + e.what());
            }
        }
    }, asio::detached);
    while (auto capsule = co_await session->capsuleEvents().next()) {
        say("CAPSULE " + capsule->description());
        // What an unknown capsule carries, and what it reads as when it is itself a capsule (the
        // browser puts its capsules inside HTTP/3 DATA frames, which read here as capsule type 0).
        if (const auto* unknown = capsule->getIf<WebTransportCapsule::Unknown>()) {
            say("CAPSULE-PAYLOAD " + hex(unknown->payload));
            auto inner = WebTransportCapsuleCodec::decode(unknown->payload);
            if (inner && inner->has_value() && (*inner)->second == unknown->payload.size())
                say("CAPSULE-INSIDE " + (*inner)->first.description());
        }
    }
    say("CLOSED " + session->state().description());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: webtransport_browser_server <certificate.pem> <key.pem>\n";
        return 2;
    }
    const std::string certificatePath = argv[1];
    const std::string keyPath = argv[2];
    asio::io_context io;
    WebTransportConfiguration configuration;
    configuration.quic.alpn = {"h3"};
    configuration.quic.enableDatagrams = true;
    configuration.quic.tlsProviderFactory = [certificatePath, keyPath](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(certificatePath, keyPath);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    configuration.maxSessions = 4;
    std::shared_ptr<WebTransportServer> server;
    bool stopped = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        server = co_await WebTransportServer::listen("127.0.0.1", 0, configuration, {});
        say("PORT " + std::to_string(server->quicEndpoint()->localAddress()->port));
        auto executor = co_await asio::this_coro::executor;
        while (auto session = co_await server->incomingSessions().next())
            asio::co_spawn(executor, handleSession(*session), asio::detached);
    }, [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            say(std::string("ERROR ") + ex.what());
        }
    });
    // Standard input ending (the driver is gone) stops the server.
    std::thread watcher([&] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        asio::post(io, [&] { stopped = true; });
    });
    watcher.detach();
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!stopped && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
    if (server) {
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await server->stop(200ms); }, [&](std::exception_ptr) { done = true; });
        const auto stopEnd = std::chrono::steady_clock::now() + 3s;
        while (!done && std::chrono::steady_clock::now() < stopEnd) io.run_one_for(20ms);
    }
    say("EXIT");
    std::_Exit(0);
}
