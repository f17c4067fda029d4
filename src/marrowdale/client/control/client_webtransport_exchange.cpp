#include "marrowdale/client/control/client_webtransport_exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/quic/endpoint/event_loop_thread.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/transport/udp_error.h"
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

/// The ticket an exchange offers and the cache it keeps the server's new ones in. The
/// endpoints' handshakes read it on the loop.
struct Resumption {
    std::shared_ptr<corvalis::tls::ClientSessionCache> sessions;
    std::string identity;
    /// The ticket taken out of the cache for this exchange, until the race is over, and every
    /// copy of it that left the cache with it (what goes back when no handshake sent it).
    std::optional<corvalis::tls::CachedSession> ticket;
    std::vector<corvalis::tls::TakenSession> taken;
    /// An attempt holds the ticket to offer: the one dialled first, and no other while it may
    /// still send it. A ticket links every connection that shows it, so the race's other
    /// addresses, and an attempt tried again, handshake in full. An attempt that failed before
    /// its handshake began showed the ticket to no one and gives it back for the next attempt.
    bool given = false;
    /// A handshake was given the ticket: it went out in its ClientHello and is used up, whatever
    /// became of the handshake (a ticket sent again would name this client to every observer).
    bool sent = false;
};

/// The engine of one client handshake: it keeps the tickets the server sends, and offers the
/// exchange's ticket when told to and no handshake has sent it yet.
std::shared_ptr<corvalis::tls::TLS13Handler> clientHandshake(const corvalis::tls::TLSConfiguration& tls,
                                                             Resumption* resumption, bool offerTicket) {
    auto handler = std::make_shared<corvalis::tls::TLS13Handler>(tls);
    if (resumption == nullptr || !resumption->sessions) {
        return handler;
    }
    handler->setSessionCache(resumption->sessions, resumption->identity);
    if (offerTicket && resumption->ticket && !resumption->sent) {
        handler->configureResumption(resumption->ticket->sessionTicketData(), false);
        resumption->sent = true;
    }
    return handler;
}

/// One address of the race: its endpoint, whose socket is connected to that address.
struct Attempt {
    quic::SocketAddress address;
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    /// The handshake offered the exchange's ticket.
    bool offered = false;
    bool ended = false;
};

/// The addresses being dialled at once, and the first handshake that completed.
struct Race {
    std::vector<std::shared_ptr<Attempt>> attempts;
    std::shared_ptr<Attempt> winner;
    std::shared_ptr<quic::QUICConnectionProtocol> connection;
    std::exception_ptr lastFailure;
    std::size_t running = 0;
    std::size_t failed = 0;
    /// Wakes the race when an attempt ends, and at the next attempt's time.
    std::unique_ptr<asio::steady_timer> wake;
};

struct Exchange {
    /// The endpoint of the winning address, once the race is over.
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    /// The configuration of every attempt's endpoint, but for its handshakes.
    quic::QUICConfiguration configuration;
    std::shared_ptr<const corvalis::tls::TLSConfiguration> tls;
    std::shared_ptr<Resumption> resumption;
    /// Set on the loop when the caller has given the exchange up.
    bool abandoned = false;
    /// Set on the loop when the answer was read to its end before the exchange was given up.
    bool answered = false;
    /// The server's addresses, in the order they are dialled.
    std::vector<quic::SocketAddress> addresses;
    corvalis::Duration handshakeLimit{};
    std::shared_ptr<ControlDialMemory> dialMemory;
    std::shared_ptr<Race> race = std::make_shared<Race>();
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

/// Whether a failed handshake was one the server took part in: not one that ran out of time,
/// that the network refused or that could not leave this host.
bool serverAnswered(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const quic::QUICEndpointError& e) {
        return e.kind() != quic::QUICEndpointError::Kind::handshakeTimeout &&
               e.kind() != quic::QUICEndpointError::Kind::peerUnreachable;
    } catch (const quic::UDPError&) {
        return false;
    } catch (...) {
        return true;
    }
}

/// Whether a failed attempt is tried again without a ticket: its handshake offered one and the
/// server failed it (a server that refuses a ticket by failing the handshake), while the race
/// still runs.
bool retryInFull(const Exchange& exchange, const Attempt& attempt, const std::exception_ptr& failure) {
    return !exchange.abandoned && !exchange.race->winner && exchange.resumption && attempt.offered &&
           serverAnswered(failure);
}

/// An endpoint for one attempt, whose handshakes offer the exchange's ticket or not.
std::shared_ptr<quic::QUICEndpoint> attemptEndpoint(const Exchange& exchange, const asio::any_io_executor& executor,
                                                    bool offerTicket) {
    quic::QUICConfiguration configuration = exchange.configuration;
    configuration.tlsProviderFactory = [tls = exchange.tls, resumption = exchange.resumption, offerTicket](bool) {
        return clientHandshake(*tls, resumption.get(), offerTicket);
    };
    return quic::QUICEndpoint::create(executor, std::move(configuration), false);
}

/// The handshake at the attempt's address on an endpoint of its own, and once more in full on
/// a new one when a handshake that offered the ticket failed. A failed endpoint has stopped.
/// The ticket goes to the first attempt dialled while no other holds it: the one dialled first,
/// unless that failed before its handshake began.
asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>> dialAt(std::shared_ptr<Exchange> exchange,
                                                                     std::shared_ptr<Attempt> attempt) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (exchange->race->winner || exchange->abandoned) {
        // Over before this attempt began: it dials nothing.
        throw quic::QUICEndpointError::notRunning();
    }
    Resumption* const resumption = exchange->resumption.get();
    attempt->offered = resumption != nullptr && resumption->ticket && !resumption->given && !resumption->sent;
    if (attempt->offered) {
        resumption->given = true;
    }
    attempt->endpoint = attemptEndpoint(*exchange, executor, attempt->offered);
    std::exception_ptr failure;
    try {
        co_return co_await attempt->endpoint->dial(attempt->address, exchange->handshakeLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (attempt->offered && !resumption->sent) {
        // The dial failed before a handshake took the ticket (the socket could not be opened
        // or connected to the address): no ClientHello showed it.
        attempt->offered = false;
        resumption->given = false;
    }
    if (!retryInFull(*exchange, *attempt, failure)) {
        std::rethrow_exception(failure);
    }
    attempt->offered = false;
    attempt->endpoint = attemptEndpoint(*exchange, executor, false);
    co_return co_await attempt->endpoint->dial(attempt->address, exchange->handshakeLimit);
}

/// One attempt of the race, run apart: it reports its connection or its failure and wakes the
/// race. A handshake that completes after another won is closed with its endpoint.
asio::awaitable<void> runAttempt(std::shared_ptr<Exchange> exchange, std::shared_ptr<Attempt> attempt) {
    Race& race = *exchange->race;
    std::shared_ptr<quic::QUICConnectionProtocol> connection;
    std::exception_ptr failure;
    try {
        connection = co_await dialAt(exchange, attempt);
    } catch (...) {
        failure = std::current_exception();
    }
    attempt->ended = true;
    --race.running;
    if (connection && !race.winner && !exchange->abandoned) {
        race.winner = attempt;
        race.connection = std::move(connection);
    } else if (connection) {
        connection.reset();
        try {
            co_await attempt->endpoint->stop();
        } catch (const std::exception&) {
        }
    } else {
        race.lastFailure = failure;
        ++race.failed;
    }
    if (race.wake) {
        race.wake->cancel();
    }
}

/// Closes the attempts still running once another won, here on the loop, as a late winner is
/// closed: each handshake's CONNECTION_CLOSE goes out before its endpoint stops, so that its
/// server lets the connection go at once rather than at its idle timeout.
asio::awaitable<void> closeLosers(std::shared_ptr<Race> race) {
    std::vector<std::shared_ptr<quic::QUICEndpoint>> losers;
    for (const std::shared_ptr<Attempt>& attempt : race->attempts) {
        if (attempt != race->winner && !attempt->ended && attempt->endpoint) {
            losers.push_back(attempt->endpoint);
        }
    }
    for (const std::shared_ptr<quic::QUICEndpoint>& endpoint : losers) {
        try {
            co_await endpoint->stop();
        } catch (const std::exception&) {
        }
    }
}

/// Gives up the attempts still running, here on the loop: their endpoints stop at once.
void giveUpAttempts(Race& race) {
    for (const std::shared_ptr<Attempt>& attempt : race.attempts) {
        if (attempt != race.winner && !attempt->ended && attempt->endpoint) {
            attempt->endpoint->stopNow();
        }
    }
}

/// Races the server's addresses (RFC 8305): the first now, each next one when the last began
/// kControlAttemptDelay ago or as soon as one fails, until a handshake completes. The winner's
/// endpoint becomes the exchange's; the others are closed. When none completes, the last
/// failure passes on. Either way, a ticket that no handshake sent goes back to the cache.
asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>> dial(std::shared_ptr<Exchange> exchange) {
    const std::shared_ptr<Race> race = exchange->race;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::shared_ptr<Resumption>& resumption = exchange->resumption;
    if (resumption && resumption->sessions) {
        // Taken out for this exchange alone (no other exchange can take it meanwhile); offered
        // by the handshake dialled first.
        resumption->ticket = resumption->sessions->take(resumption->identity, &resumption->taken);
    }
    race->wake = std::make_unique<asio::steady_timer>(executor);
    std::size_t next = 0;
    std::size_t failuresSeen = 0;
    const auto startNext = [&] {
        auto attempt = std::make_shared<Attempt>();
        attempt->address = exchange->addresses[next++];
        race->attempts.push_back(attempt);
        ++race->running;
        asio::co_spawn(executor, runAttempt(exchange, attempt), asio::detached);
    };
    startNext();
    while (!race->winner && !exchange->abandoned) {
        const bool more = next < exchange->addresses.size();
        if (!more && race->running == 0) {
            break;
        }
        if (more && race->failed > failuresSeen) {
            failuresSeen = race->failed;
            startNext();
            continue;
        }
        if (more) {
            race->wake->expires_after(kControlAttemptDelay);
        } else {
            race->wake->expires_at(asio::steady_timer::time_point::max());
        }
        asio::error_code woken;
        co_await race->wake->async_wait(asio::redirect_error(asio::use_awaitable, woken));
        if (!woken && more && !race->winner && !exchange->abandoned) {
            startNext();
        }
    }
    race->wake.reset();
    if (resumption && resumption->ticket && !resumption->sent) {
        // No ClientHello showed it: it is as good as before, for a later exchange, and goes back
        // where its freshness places it. No handshake of this one may offer it any more.
        resumption->sessions->putBack(resumption->taken);
        resumption->ticket.reset();
        resumption->taken.clear();
    }
    if (race->winner) {
        co_await closeLosers(race);
        if (exchange->abandoned) {
            // The caller left while the losers were closed: the winner goes too.
            race->winner->endpoint->stopNow();
            throw quic::QUICEndpointError::notRunning();
        }
        exchange->endpoint = race->winner->endpoint;
        if (exchange->dialMemory) {
            exchange->dialMemory->remember(exchange->target.authority, race->winner->address.ipAddress);
        }
        co_return std::move(race->connection);
    }
    giveUpAttempts(*race);
    if (!race->lastFailure) {
        throw quic::QUICEndpointError::notRunning();  // abandoned before any attempt ended
    }
    std::rethrow_exception(race->lastFailure);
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
        exchange->answered = !exchange->abandoned;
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

/// Something an exchange's caller waits for on another thread: set once, whichever way the
/// work ended.
struct Completion {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool done = false;

    void finish() {
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_all();
    }
    /// Waits until done, `until` or a stop; true when done.
    bool waitUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        return wake.wait_until(lock, stop, until, [this] { return done; });
    }
};

/// The addresses of `host`, or nothing when `until` or a stop came first. With a token that
/// can be stopped, `resolve` (which may block in the system's resolver for as long as that
/// takes) runs on a thread of its own that keeps its own copies and is left to finish alone
/// when nobody waits for it any more; without one, here.
std::optional<std::vector<std::string>> resolveWithin(const ControlAddressResolver& resolve, const std::string& host,
                                                      std::chrono::steady_clock::time_point until,
                                                      const std::stop_token& stop) {
    if (!stop.stop_possible()) {
        std::vector<std::string> addresses = resolve(host);
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        return addresses;
    }
    struct Resolution : Completion {
        std::vector<std::string> addresses;
        std::exception_ptr failure;
    };
    auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, resolve, host] {
            try {
                resolution->addresses = resolve(host);
            } catch (...) {
                resolution->failure = std::current_exception();
            }
            resolution->finish();
        }).detach();
    } catch (const std::system_error&) {
        return resolve(host);  // no thread to be had: resolved here
    }
    if (!resolution->waitUntil(until, stop)) {
        return std::nullopt;
    }
    if (resolution->failure) {
        std::rethrow_exception(resolution->failure);
    }
    return std::move(resolution->addresses);
}

/// The event loop of every control exchange of the process: one thread, started with the
/// first exchange and kept until the program ends it (a thread would otherwise start and end
/// with every request). Each exchange has an endpoint of its own on it and is over, endpoint
/// released, before its caller returns; but the loop may still have work of its own queued
/// then (the spare key shares and Initial of the next handshake, made once the loop has gone
/// quiet; the teardown of an exchange cut short by a stop), so the program stops it before
/// it ends (stopControlExchangeLoop). Never destroyed: a caller that comes after the end
/// finds it ended, and what a stopped loop still holds is never torn down under it.
struct ExchangeLoop {
    std::mutex mutex;
    quic::EventLoopThread* loop = nullptr;
    bool ended = false;

    static ExchangeLoop& ofProcess() {
        static ExchangeLoop& state = *new ExchangeLoop();
        return state;
    }
};

/// The loop, started at the first call, with the lock that keeps it from being ended until
/// the caller has handed it its work; no loop once the program has ended it.
std::pair<quic::EventLoopThread*, std::unique_lock<std::mutex>> exchangeLoop() {
    ExchangeLoop& state = ExchangeLoop::ofProcess();
    std::unique_lock lock(state.mutex);
    if (state.ended) {
        return {nullptr, std::move(lock)};
    }
    if (state.loop == nullptr) {
        // A program that ends by exit() without stopping the loop itself has it stopped by an
        // exit handler. Exit handlers (a static's destructor among them) run in the reverse
        // order of their registration, made when each is first built: the cryptography
        // library, which registers its own clean-up, and what a handshake derives its keys
        // with are built here, before the handler, so that they go after it; the statics the
        // loop's thread builds later are never destroyed. The programs do not rely on this
        // alone: they stop the loop before main returns.
        (void)quic::KeyMaterial::derive(corvalis::Bytes(32, 0)).createCrypto();
        state.loop = new quic::EventLoopThread();
        (void)std::atexit(stopControlExchangeLoop);
    }
    return {state.loop, std::move(lock)};
}

}  // namespace

void stopControlExchangeLoop() {
    ExchangeLoop& state = ExchangeLoop::ofProcess();
    const std::lock_guard lock(state.mutex);
    state.ended = true;
    if (state.loop != nullptr) {
        state.loop->stop();
    }
}

std::optional<std::string> ControlDialMemory::addressFor(const std::string& authority) const {
    const std::lock_guard lock(mutex_);
    const auto it = addresses_.find(authority);
    return it == addresses_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void ControlDialMemory::remember(const std::string& authority, const std::string& address) {
    const std::lock_guard lock(mutex_);
    addresses_[authority] = address;
}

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
                                   const ControlAddressResolver& resolve, std::chrono::milliseconds handshakeLimit,
                                   std::shared_ptr<ControlDialMemory> dialMemory, std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const auto timedOut = [&] {
        return ContractValidationError(
            "WebTransport " + action + " request timed out after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s");
    };
    if (stop.stop_requested()) {
        throw ControlRequestStopped(action);
    }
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
    // Each attempt's endpoint makes its handshakes from `tls` (attemptEndpoint()); they run on
    // the loop, one at a time: the resumption state needs no lock.
    exchange->tls = std::make_shared<const corvalis::tls::TLSConfiguration>(std::move(tls));
    exchange->configuration = std::move(quicConfiguration);
    std::optional<std::vector<std::string>> resolved = resolveWithin(resolve, target.host, until, stop);
    if (!resolved) {
        if (stop.stop_requested()) {
            throw ControlRequestStopped(action);
        }
        throw timedOut();
    }
    std::vector<std::string> addresses = std::move(*resolved);
    if (addresses.empty()) {
        throw ContractValidationError("failed to resolve WebTransport host " + target.host);
    }
    // The address that answered last time is dialled first.
    if (const std::optional<std::string> known = dialMemory ? dialMemory->addressFor(target.authority) : std::nullopt) {
        if (const auto it = std::find(addresses.begin(), addresses.end(), *known); it != addresses.end()) {
            std::rotate(addresses.begin(), it, it + 1);
        }
    }
    for (const std::string& address : addresses) {
        exchange->addresses.push_back(quic::SocketAddress{address, target.port});
    }
    exchange->handshakeLimit = std::chrono::duration_cast<corvalis::Duration>(handshakeLimit);
    exchange->dialMemory = std::move(dialMemory);
    exchange->target = target;
    exchange->headers = {{"authorization", "Bearer " + clientAPIToken}, {"x-marrowdale-client-id", clientID}};
    exchange->request = requestJSON;

    auto [loopOfProcess, loopHeld] = exchangeLoop();
    if (loopOfProcess == nullptr) {
        throw ControlRequestStopped(action);  // the program is ending
    }
    quic::EventLoopThread& loop = *loopOfProcess;
    auto completion = std::make_shared<Completion>();
    std::future<std::string> answer =
        loop.spawn<std::string>([exchange, completion]() -> asio::awaitable<std::string> {
            std::string value;
            std::exception_ptr failure;
            try {
                value = co_await run(exchange);
            } catch (...) {
                failure = std::current_exception();
            }
            completion->finish();
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return value;
        });
    loopHeld.unlock();
    if (completion->waitUntil(until, stop)) {
        return answer.get();  // the exchange's own error passes on
    }
    // Abandoned at the deadline or on a stop: the endpoint stops at once on the loop, which
    // ends every wait of the exchange there (the handshake, reads) and skips its pause, so
    // the exchange winds up and lets its endpoint go within moments; it is given a bound.
    // An answer read in full before that is still the answer: only its teardown was cut.
    std::optional<std::string> read;
    try {
        loop.call<bool>(
            [exchange]() -> asio::awaitable<bool> {
                exchange->abandoned = true;
                if (exchange->pause) {
                    exchange->pause->cancel();
                }
                if (exchange->race->wake) {
                    exchange->race->wake->cancel();
                }
                giveUpAttempts(*exchange->race);
                if (exchange->endpoint) {
                    exchange->endpoint->stopNow();
                }
                co_return true;
            },
            5s);
        if (answer.wait_for(5s) == std::future_status::ready) {
            std::string value = answer.get();
            if (exchange->answered) {
                read = std::move(value);
            }
        }
    } catch (const std::exception&) {
    }
    if (read) {
        return std::move(*read);
    }
    if (stop.stop_requested()) {
        throw ControlRequestStopped(action);
    }
    throw timedOut();
}

}  // namespace marrowdale::client
