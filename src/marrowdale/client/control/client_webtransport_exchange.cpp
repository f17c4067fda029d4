#include "marrowdale/client/control/client_webtransport_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "corvalis/quic/endpoint/event_loop_thread.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/client_session_cache.h"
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

/// The tickets an exchange may offer and keep. The endpoint's handshakes read and write it on
/// the loop.
struct Resumption {
    std::shared_ptr<corvalis::tls::ClientSessionCache> sessions;
    std::string identity;
    /// Whether the next handshake may offer a ticket, and whether one was offered.
    bool offer = true;
    bool offered = false;
};

/// The engine of one client handshake: it offers a ticket for the server when there is one
/// (taken out, so that it goes out once) and keeps the tickets the server sends.
std::shared_ptr<corvalis::tls::TLS13Handler> clientHandshake(const corvalis::tls::TLSConfiguration& tls,
                                                             Resumption* resumption) {
    auto handler = std::make_shared<corvalis::tls::TLS13Handler>(tls);
    if (resumption == nullptr || !resumption->sessions) {
        return handler;
    }
    handler->setSessionCache(resumption->sessions, resumption->identity);
    if (resumption->offer) {
        if (std::optional<corvalis::tls::CachedSession> session =
                resumption->sessions->retrieve(resumption->identity)) {
            resumption->sessions->removeSession(session->ticket.ticket, resumption->identity);
            handler->configureResumption(session->sessionTicketData(), false);
            resumption->offered = true;
        }
    }
    return handler;
}

struct Exchange {
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    /// The endpoint's configuration, for a second endpoint when a resumed handshake fails.
    quic::QUICConfiguration configuration;
    std::shared_ptr<Resumption> resumption;
    /// Set on the loop when the caller has given the exchange up.
    bool abandoned = false;
    /// The server's addresses, in the order they are dialled.
    std::vector<quic::SocketAddress> addresses;
    ControlRequestTarget target;
    corvalis::http3::HeaderList headers;
    std::string request;
    // The pause before the endpoint stops, while it runs (cancelled by an abandoned exchange).
    std::unique_ptr<asio::steady_timer> pause;
};

/// What an exchange has done with by its pause: closed, they are let go while the pause runs
/// rather than after the endpoint has stopped, when the caller waits for them.
struct Finished {
    std::shared_ptr<wt::WebTransportSession> session;
    std::shared_ptr<wt::WebTransportClient> client;
    std::shared_ptr<quic::QUICConnectionProtocol> connection;
};

/// The pause that lets the last packets (the session's and the connection's close) go out
/// and be answered before the endpoint stops; none once the endpoint has been stopped.
asio::awaitable<void> pauseBeforeStop(const std::shared_ptr<Exchange>& exchange, Finished& finished) {
    if (!exchange->endpoint || !exchange->endpoint->isRunning()) {
        finished = Finished{};
        co_return;
    }
    exchange->pause = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, 150ms);
    finished = Finished{};
    asio::error_code ignored;
    co_await exchange->pause->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    exchange->pause.reset();
}

/// Stops the exchange's endpoint and lets it go, here on its loop.
asio::awaitable<void> stopQuietly(std::shared_ptr<Exchange> exchange) {
    const std::shared_ptr<quic::QUICEndpoint> endpoint = std::move(exchange->endpoint);
    if (!endpoint) {
        co_return;
    }
    try {
        co_await endpoint->stop();
    } catch (const std::exception&) {
    }
}

/// Whether a failed dial is tried again without a ticket: the handshake offered one and failed
/// for another reason than time (a server that refuses a ticket by failing the handshake).
bool retryInFull(const Exchange& exchange, const std::exception_ptr& failure) {
    if (exchange.abandoned || !exchange.resumption || !exchange.resumption->offered) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const quic::QUICEndpointError& e) {
        return e.kind() != quic::QUICEndpointError::Kind::handshakeTimeout;
    } catch (...) {
        return true;
    }
}

/// The handshake at one address on the exchange's endpoint, and once more in full on a new one
/// when a handshake that offered a ticket failed. Either failed endpoint has stopped.
asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>> dialAt(std::shared_ptr<Exchange> exchange,
                                                                     quic::SocketAddress address) {
    std::exception_ptr failure;
    if (exchange->resumption) {
        exchange->resumption->offered = false;
    }
    try {
        co_return co_await exchange->endpoint->dial(address, 10s);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!retryInFull(*exchange, failure)) {
        std::rethrow_exception(failure);
    }
    exchange->resumption->offer = false;
    exchange->resumption->offered = false;
    exchange->endpoint =
        quic::QUICEndpoint::create(co_await asio::this_coro::executor, exchange->configuration, false);
    co_return co_await exchange->endpoint->dial(address, 10s);
}

/// The server's addresses one after the other, each on an endpoint of its own, until a
/// handshake completes; the last address's failure when none does (the endpoint stopped).
asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>> dial(std::shared_ptr<Exchange> exchange) {
    std::exception_ptr failure;
    for (std::size_t i = 0; i < exchange->addresses.size(); ++i) {
        if (i > 0) {
            if (exchange->abandoned) {
                break;
            }
            exchange->endpoint =
                quic::QUICEndpoint::create(co_await asio::this_coro::executor, exchange->configuration, false);
        }
        try {
            co_return co_await dialAt(exchange, exchange->addresses[i]);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await stopQuietly(exchange);
    std::rethrow_exception(failure);
}

asio::awaitable<std::string> run(std::shared_ptr<Exchange> exchange) {
    std::exception_ptr failure;

    std::shared_ptr<quic::QUICConnectionProtocol> connection = co_await dial(exchange);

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
        Finished finished{nullptr, std::move(client), std::move(connection)};
        co_await pauseBeforeStop(exchange, finished);
        co_await stopQuietly(exchange);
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
        Finished finished{nullptr, std::move(client), std::move(connection)};
        co_await pauseBeforeStop(exchange, finished);
        co_await stopQuietly(exchange);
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
    Finished finished{std::move(session), std::move(client), std::move(connection)};
    co_await pauseBeforeStop(exchange, finished);
    co_await stopQuietly(exchange);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return answer;
}

/// The event loop of every control exchange of the process: one thread, started with the
/// first exchange and kept for the life of the process (never torn down: a thread would
/// otherwise start and end with every request). Each exchange has an endpoint of its own
/// on it and is over, endpoint released, before its caller returns.
quic::EventLoopThread& exchangeLoop() {
    static auto* const loop = new quic::EventLoopThread();
    return *loop;
}

}  // namespace

std::shared_ptr<corvalis::tls::ClientSessionCache> makeControlSessionCache() {
    return std::make_shared<corvalis::tls::ClientSessionCache>(4);
}

std::string controlSessionIdentity(const ControlRequestTarget& target, const std::optional<corvalis::Bytes>& pin) {
    const std::string trust = pin && !pin->empty() ? "key " + corvalis::hexString(*pin) : std::string("system roots");
    return "h3 " + target.authority + " " + trust;
}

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
    // An IPv6 literal keeps its brackets in the authority (RFC 3986 section 3.2.2).
    const bool v6 = url->host.find(':') != std::string::npos;
    target.authority = (v6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(port);
    target.path = url->path.empty() ? "/" : url->path;
    return target;
}

std::vector<std::string> resolveDialAddresses(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return {host};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
        throw ContractValidationError("failed to resolve WebTransport host " + host);
    }
    std::vector<std::string> addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
            continue;
        }
        // Numeric text; a link-local IPv6 address keeps its zone ("fe80::1%eth0").
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(results);
    if (addresses.empty()) {
        throw ContractValidationError("failed to resolve WebTransport host " + host);
    }
    return addresses;
}

std::string exchangeControlRequest(const contracts::WebTransportPreflightPayload& preflight,
                                   const std::string& clientID, const std::string& clientAPIToken,
                                   const std::string& action, const std::string& requestJSON,
                                   std::chrono::milliseconds deadline,
                                   std::shared_ptr<corvalis::tls::ClientSessionCache> sessions,
                                   const ControlAddressResolver& resolve) {
    const ControlRequestTarget target = controlRequestTarget(preflight.sessionURL);

    corvalis::tls::TLSConfiguration tls = corvalis::tls::TLSConfiguration::client(target.host, {"h3"});
    std::optional<corvalis::Bytes> pin;
    if (preflight.serverPublicKeyX963Base64) {
        pin = corvalis::x509::PEMLoader::decodeBase64(*preflight.serverPublicKeyX963Base64);
    }
    auto exchange = std::make_shared<Exchange>();
    if (sessions) {
        exchange->resumption = std::make_shared<Resumption>();
        exchange->resumption->sessions = std::move(sessions);
        exchange->resumption->identity = controlSessionIdentity(target, pin);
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
    // The handshakes run on the loop, one at a time: the resumption state needs no lock.
    quicConfiguration.tlsProviderFactory = [tls = std::move(tls), resumption = exchange->resumption](bool) {
        return clientHandshake(tls, resumption.get());
    };

    exchange->configuration = quicConfiguration;
    for (const std::string& address : resolve(target.host)) {
        exchange->addresses.push_back(quic::SocketAddress{address, target.port});
    }
    if (exchange->addresses.empty()) {
        throw ContractValidationError("failed to resolve WebTransport host " + target.host);
    }
    exchange->target = target;
    exchange->headers = {{"authorization", "Bearer " + clientAPIToken}, {"x-marrowdale-client-id", clientID}};
    exchange->request = requestJSON;

    quic::EventLoopThread& loop = exchangeLoop();
    exchange->endpoint = quic::QUICEndpoint::create(loop.executor(), std::move(quicConfiguration), false);
    std::future<std::string> answer = loop.spawn<std::string>([exchange] { return run(exchange); });
    if (answer.wait_for(deadline) == std::future_status::ready) {
        return answer.get();  // the exchange's own error passes on
    }
    // Abandoned at the deadline: the endpoint stops at once on the loop, which ends every
    // wait of the exchange there (the handshake, reads) and skips its pause, so the
    // exchange winds up and lets its endpoint go within moments; it is given a bound.
    try {
        loop.call<bool>(
            [exchange]() -> asio::awaitable<bool> {
                exchange->abandoned = true;
                if (exchange->pause) {
                    exchange->pause->cancel();
                }
                if (exchange->endpoint) {
                    exchange->endpoint->stopNow();
                }
                co_return true;
            },
            5s);
        (void)answer.wait_for(5s);
    } catch (const std::exception&) {
    }
    throw ContractValidationError("WebTransport " + action + " request timed out after " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                                  " s");
}

}  // namespace marrowdale::client
