#include "marrowdale/client/control/client_webtransport_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <exception>
#include <memory>

#include "corvalis/quic/endpoint/event_loop_thread.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/webtransport/session/webtransport_client.h"
#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/system_trust_store.h"
#include "marrowdale/client/client_http_client.h"
#include "marrowdale/contracts/contract_validation_error.h"

namespace marrowdale::client {

namespace {

using contracts::ContractValidationError;
using namespace std::chrono_literals;
namespace quic = corvalis::quic;
namespace wt = corvalis::webtransport;

asio::awaitable<void> pauseOn(asio::any_io_executor executor, std::chrono::milliseconds duration) {
    asio::steady_timer timer(executor, duration);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> stopQuietly(std::shared_ptr<quic::QUICEndpoint> endpoint) {
    try {
        co_await endpoint->stop();
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> closeQuietly(std::shared_ptr<wt::WebTransportClient> client) {
    try {
        co_await client->close();
    } catch (const std::exception&) {
    }
}

asio::awaitable<std::string> readAll(wt::WebTransportStream& stream) {
    std::string buffer;
    while (true) {
        const corvalis::Bytes piece = co_await stream.read(65'536);
        if (piece.empty()) {
            co_return buffer;
        }
        buffer.append(piece.begin(), piece.end());
        if (buffer.size() > kMaximumControlResponseBytes) {
            throw ContractValidationError("WebTransport control response exceeded maximum size");
        }
    }
}

struct Exchange {
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    quic::SocketAddress address;
    ControlRequestTarget target;
    corvalis::http3::HeaderList headers;
    std::string request;
};

asio::awaitable<std::string> run(std::shared_ptr<Exchange> exchange) {
    const auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failure;

    std::shared_ptr<quic::QUICConnectionProtocol> connection;
    try {
        connection = co_await exchange->endpoint->dial(exchange->address, 10s);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await stopQuietly(exchange->endpoint);
        std::rethrow_exception(failure);
    }

    wt::WebTransportClientConfiguration configuration;
    configuration.maxSessions = 1;
    configuration.connectionReadyTimeout = 10s;
    configuration.connectTimeout = 10s;
    auto client = wt::WebTransportClient::create(connection, configuration);
    try {
        co_await client->initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeQuietly(client);
        try {
            co_await connection->close(std::nullopt);
        } catch (const std::exception&) {
        }
        co_await pauseOn(executor, 150ms);
        co_await stopQuietly(exchange->endpoint);
        std::rethrow_exception(failure);
    }

    std::shared_ptr<wt::WebTransportSession> session;
    try {
        session = co_await client->connect("https", exchange->target.authority, exchange->target.path,
                                           exchange->headers);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await closeQuietly(client);
        co_await pauseOn(executor, 150ms);
        co_await stopQuietly(exchange->endpoint);
        std::rethrow_exception(failure);
    }

    std::string answer;
    try {
        const quic::StreamPriority priority = quic::StreamPriority::webTransportBidi;
        wt::WebTransportStream stream = co_await session->openBidirectionalStream(priority);
        corvalis::Bytes bytes(exchange->request.begin(), exchange->request.end());
        co_await stream.write(std::move(bytes));
        co_await stream.closeWrite();
        answer = co_await readAll(stream);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        const wt::WebTransportSessionCloseInfo info = wt::WebTransportSessionCloseInfo::noError();
        co_await session->close(info);
    } catch (const std::exception&) {
    }
    co_await closeQuietly(client);
    co_await pauseOn(executor, 150ms);
    co_await stopQuietly(exchange->endpoint);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return answer;
}

}  // namespace

ControlRequestTarget controlRequestTarget(const std::string& sessionURL) {
    const std::optional<URLParts> url = hasURLScheme(sessionURL) ? parseURL(sessionURL) : std::nullopt;
    const auto invalid = [&] { return ContractValidationError("invalid WebTransport session URL: " + sessionURL); };
    if (!url || url->host.empty() || url->port.empty() || url->port.size() > 5 ||
        url->port.find_first_not_of("0123456789") != std::string::npos) {
        throw invalid();
    }
    const unsigned long port = std::stoul(url->port);
    if (port == 0 || port > 65'535) {
        throw invalid();
    }
    ControlRequestTarget target;
    target.host = url->host;
    target.port = static_cast<std::uint16_t>(port);
    target.authority = url->host + ":" + std::to_string(port);
    target.path = url->path.empty() ? "/" : url->path;
    return target;
}

std::string resolveDialHost(const std::string& host) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        return host;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
        throw ContractValidationError("failed to resolve WebTransport host " + host);
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
    const bool written = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(results);
    if (!written) {
        throw ContractValidationError("failed to format WebTransport address for " + host);
    }
    return text;
}

std::string exchangeControlRequest(const contracts::WebTransportPreflightPayload& preflight,
                                   const std::string& clientID, const std::string& clientAPIToken,
                                   const std::string& action, const std::string& requestJSON,
                                   std::chrono::milliseconds deadline) {
    const ControlRequestTarget target = controlRequestTarget(preflight.sessionURL);

    corvalis::tls::TLSConfiguration tls = corvalis::tls::TLSConfiguration::client(target.host, {"h3"});
    std::optional<corvalis::Bytes> pin;
    if (preflight.serverPublicKeyX963Base64) {
        pin = corvalis::x509::PEMLoader::decodeBase64(*preflight.serverPublicKeyX963Base64);
    }
    if (pin && !pin->empty()) {
        tls.expectedPeerPublicKey = std::move(*pin);
    } else {
        try {
            tls.trustedRootCertificates = corvalis::x509::SystemTrustStore::loadSystemRoots(false);
        } catch (const std::exception&) {
            // Without readable system roots the handshake fails on its own.
        }
    }
    tls.verifyPeer = true;
    tls.allowSelfSigned = false;

    quic::QUICConfiguration quicConfiguration;
    quicConfiguration.maxIdleTimeout = 45s;
    quicConfiguration.initialMaxData = 8'000'000;
    quicConfiguration.initialMaxStreamDataBidiLocal = 1'000'000;
    quicConfiguration.initialMaxStreamDataBidiRemote = 1'000'000;
    quicConfiguration.initialMaxStreamDataUni = 1'000'000;
    quicConfiguration.initialMaxStreamsBidi = 64;
    quicConfiguration.initialMaxStreamsUni = 64;
    quicConfiguration.enableDatagrams = true;
    quicConfiguration.maxDatagramFrameSize = 65'535;
    quicConfiguration.alpn = {"h3"};
    quicConfiguration.tlsProviderFactory = [tls](bool) { return std::make_shared<corvalis::tls::TLS13Handler>(tls); };

    auto exchange = std::make_shared<Exchange>();
    exchange->address = quic::SocketAddress{resolveDialHost(target.host), target.port};
    exchange->target = target;
    exchange->headers = {{"authorization", "Bearer " + clientAPIToken}, {"x-marrowdale-client-id", clientID}};
    exchange->request = requestJSON;

    quic::EventLoopThread loop;
    exchange->endpoint = quic::QUICEndpoint::create(loop.executor(), std::move(quicConfiguration), false);
    std::optional<std::string> answer;
    std::exception_ptr failure;
    try {
        answer = loop.call<std::string>([exchange] { return run(exchange); }, deadline);
    } catch (const quic::BlockingCallError& error) {
        if (error.kind() != quic::BlockingCallError::Kind::timedOut) {
            throw;
        }
        failure = std::make_exception_ptr(ContractValidationError(
            "WebTransport " + action + " request timed out after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s"));
    } catch (...) {
        failure = std::current_exception();
    }
    // The endpoint goes on its own loop: on a time-out its sockets close at once there.
    try {
        loop.call<bool>(
            [exchange]() -> asio::awaitable<bool> {
                exchange->endpoint->stopNow();
                exchange->endpoint.reset();
                co_return true;
            },
            5s);
    } catch (const std::exception&) {
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return *answer;
}

}  // namespace marrowdale::client
