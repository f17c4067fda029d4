/*
 * Runs the client side of WebTransport by two routes that share openSession(), checkPeerSettings()
 * and the log helpers. A client object must finish initialize() before connect(), which files each
 * session in activeSessions_ until removeSession() or close() takes it out. The static connect()
 * functions make no client object and tie the connection, and for a URL the endpoint too, to the
 * returned session. On both routes WebTransport is installed before HTTP/3 is initialized; then
 * the peer's settings are checked, a session place is reserved, and the CONNECT is sent.
 */
#include "corvalis/webtransport/session/webtransport_client.h"

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/http3/http3_error.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/webtransport/session/webtransport_http3.h"
#include "corvalis/webtransport/webtransport_url.h"

namespace corvalis::webtransport {

namespace {

const Logger& clientLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("webtransport.client"));
    return logger;
}

// The level is tested after the caller has built its arguments, so connect() checks isEnabled()
// itself before its debug line. Empty metadata is passed on as a null pointer.
void logLine(LogLevel level, std::string_view function, std::string_view message, LogMetadata metadata = {}) {
    const Logger& logger = clientLogger();
    if (logger.isEnabled(level))
        logger.log(level, message, "HTTP3/WebTransportClient", function, 0, metadata.empty() ? nullptr : &metadata);
}

}  // namespace

std::string_view description(WebTransportClient::State state) noexcept {
    switch (state) {
        case WebTransportClient::State::idle: return "idle";
        case WebTransportClient::State::initializing: return "initializing";
        case WebTransportClient::State::ready: return "ready";
        case WebTransportClient::State::closed: return "closed";
    }
    // Reached only by a value outside the four enumerators. Without a default label the compiler
    // can warn when a new state is not handled above.
    return "closed";
}

std::shared_ptr<WebTransportClient> WebTransportClient::create(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection,
                                                               Configuration configuration) {
    // The constructor is private, so std::make_shared could not call it. Shared ownership from the
    // start is what lets the coroutines below use shared_from_this().
    return std::shared_ptr<WebTransportClient>(new WebTransportClient(std::move(quicConnection), std::move(configuration)));
}

WebTransportClient::WebTransportClient(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection,
                                       Configuration configuration)
    : configuration_(std::move(configuration)), quic_(std::move(quicConnection)) {}

asio::awaitable<void> WebTransportClient::initialize() {
    // Held in the coroutine frame, so the client outlives each suspension even if the caller drops
    // its last reference meanwhile.
    auto self = shared_from_this();
    if (state_ != State::idle)
        throw WebTransportError::internalError("Client already initialized (state: " + std::string(description(state_)) + ")");
    // Set before the first co_await: a second initialize() that runs while this one waits fails
    // the idle check instead of building another HTTP/3 connection.
    state_ = State::initializing;
    h3_ = http3::HTTP3Connection::create(quic_, http3::HTTP3Connection::Role::client,
                                         webTransportClientSettings(configuration_.settings, configuration_.maxSessions));
    installWebTransport(h3_, co_await asio::this_coro::executor, configuration_.sessionLimits);
    try {
        co_await h3_->initialize();
    } catch (const std::exception& error) {
        state_ = State::idle;
        h3_.reset();
        throw WebTransportError::http3Error("Failed to initialize HTTP/3 connection", std::string(error.what()));
    }
    try {
        co_await h3_->waitForReady(configuration_.connectionReadyTimeout);
    } catch (const std::exception& error) {
        // Any std::exception from the wait is tolerated, and the client still becomes ready.
        // checkPeerSettings() then lets a CONNECT go out while the peer's settings are unknown.
        logLine(LogLevel::warning, "initialize()", std::string("waitForReady timed out, proceeding anyway: ") + error.what());
    }
    // close() may have run during the wait; its closed state must not be overwritten with ready.
    if (state_ == State::initializing) state_ = State::ready;
    logLine(LogLevel::info, "initialize()", "WebTransport client initialized", {{"remote", quic_->remoteAddress().description()}});
}

// Throws for what rules a session out and only warns about missing datagrams. Without settings
// from the peer it checks nothing, because connecting is allowed when they are late.
void WebTransportClient::checkPeerSettings(const http3::HTTP3Connection& connection,
                                           std::string_view operation) {
    const auto& peer = connection.peerSettings();
    if (!peer) return;
    if (!peer->enableConnectProtocol)
        throw WebTransportError::peerDoesNotSupportWebTransport("Peer has not enabled SETTINGS_ENABLE_CONNECT_PROTOCOL");
    if (!peer->enableH3Datagram)
        logLine(LogLevel::warning, operation,
                "Peer has not enabled SETTINGS_H3_DATAGRAM \u2014 datagrams may not work");
    // Only an explicit 0 is refused; an absent limit passes. peerSupportsWebTransport() is
    // stricter and counts an absent limit as 0, so it can answer false for a peer that connect()
    // still tries.
    if (peer->webtransportMaxSessions && *peer->webtransportMaxSessions == 0) throw WebTransportError::maxSessionsExceeded(0);
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportClient::openSession(
    const std::shared_ptr<http3::HTTP3Connection>& connection, http3::HTTP3Request request,
    WebTransportSessionLimits limits, bool logAccepted) {
    auto registry = installWebTransport(connection, co_await asio::this_coro::executor, limits);
    // The session's place under the limit is held before the CONNECT goes out: a session the
    // peer accepts is never refused here. Given back unless the session takes it.
    co_await registry->reserveSessionPlace();
    // Releases the place on each way out while held is true: a failed CONNECT, a refusal such as
    // status 404, or the destruction of the suspended coroutine.
    struct PlaceHeld {
        std::shared_ptr<WebTransportSessionRegistry> registry;
        bool held = true;
        ~PlaceHeld() {
            if (held) registry->releaseSessionPlace();
        }
    } place{registry};
    http3::ExtendedConnectResult result;
    try {
        result = co_await connection->sendExtendedConnect(std::move(request));
    } catch (const std::exception& error) {
        throw WebTransportError::http3Error("Extended CONNECT failed", std::string(error.what()));
    }
    if (!result.response.isSuccess())
        throw WebTransportError::sessionRejected(result.response.status, std::string(result.response.statusText()));
    if (logAccepted)
        logLine(LogLevel::info, "connect(scheme:authority:path:headers:)",
                "WebTransport session accepted by server",
                {{"streamID", std::to_string(result.stream->id())},
                 {"status", std::to_string(result.response.status)}});
    // co_await is not allowed inside a catch handler, so the error text is carried out of it and
    // the stream is ended below. Success returns from within the try block, so past it failure is
    // set.
    std::optional<std::string> failure;
    try {
        place.held = false;  // the session takes it as it is made
        co_return co_await registry->createClientWebTransportSession(result.stream, result.response,
                                                                     std::move(result.initialData), true);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Accepted by the peer, refused here: the CONNECT stream ends both ways, so that the peer's
    // session ends too rather than holding its place there for as long as the connection lives.
    const std::uint64_t cancelled = http3::wireValue(http3::HTTP3ErrorCode::requestCancelled);
    try {
        co_await result.stream->reset(cancelled);
        co_await result.stream->stopSending(cancelled);
    } catch (const std::exception&) {
        // A stream the connection has already let go needs nothing more.
    }
    throw WebTransportError::internalError("Failed to create WebTransport session", *failure);
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportClient::connect(std::string scheme, std::string authority,
                                                                                  std::string path, http3::HeaderList headers) {
    auto self = shared_from_this();
    if (state_ != State::ready)
        throw WebTransportError::internalError("Client not ready (state: " + std::string(description(state_)) +
                                               "). Call initialize() first.");
    if (!h3_) throw WebTransportError::internalError("No HTTP/3 connection available");
    // A reference of its own: close() moves h3_ away and may run while openSession() waits, and
    // openSession() takes the pointer by reference.
    auto connection = h3_;
    checkPeerSettings(*connection, "connect(scheme:authority:path:headers:)");
    if (clientLogger().isEnabled(LogLevel::debug))
        logLine(LogLevel::debug, "connect(scheme:authority:path:headers:)", "Sending WebTransport CONNECT",
                {{"authority", authority}, {"path", path}});
    auto request = http3::HTTP3Request::webTransportConnect(std::move(scheme), authority, path, std::move(headers));
    auto session =
        co_await openSession(connection, std::move(request), configuration_.sessionLimits, true);
    // A repeated ID replaces the old entry, while totalSessionsCreated_ still counts both.
    activeSessions_.insert_or_assign(session->sessionID(), session);
    ++totalSessionsCreated_;
    logLine(LogLevel::info, "connect(scheme:authority:path:headers:)", "WebTransport session established",
            {{"sessionID", std::to_string(session->sessionID())}, {"authority", authority}, {"path", path}});
    co_return session;
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportClient::connect(std::string url, http3::HeaderList headers) {
    const auto parsed = parseWebTransportURL(url);
    if (!parsed) throw WebTransportError::internalError("Invalid URL: " + url);
    co_return co_await connect(parsed->scheme, parsed->authority(), parsed->path, std::move(headers));
}

std::shared_ptr<WebTransportSession> WebTransportClient::session(std::uint64_t sessionID) const {
    const auto it = activeSessions_.find(sessionID);
    return it == activeSessions_.end() ? nullptr : it->second;
}

// Only takes the session out of the map: it is not closed here, and close() will no longer reach
// it, so ending it is left to the caller.
std::shared_ptr<WebTransportSession> WebTransportClient::removeSession(std::uint64_t sessionID) {
    const auto it = activeSessions_.find(sessionID);
    if (it == activeSessions_.end()) return nullptr;
    auto session = std::move(it->second);
    activeSessions_.erase(it);
    return session;
}

asio::awaitable<void> WebTransportClient::close() {
    auto self = shared_from_this();
    if (state_ == State::closed) co_return;
    // Set before any wait, so a second close() returns at once, even while the first is still
    // closing sessions, and connect() refuses new work.
    state_ = State::closed;
    // Closing a session can suspend, and removeSession() may run meanwhile; walking a local map
    // keeps the loop's iterators valid. clear() follows because a moved-from map has no guaranteed
    // content.
    auto sessions = std::move(activeSessions_);
    activeSessions_.clear();
    const WebTransportSessionCloseInfo noError = WebTransportSessionCloseInfo::noError();
    for (auto& [id, session] : sessions) {
        // The flag carries the failure out of the handler, where co_await is not allowed. A
        // session that fails to close is aborted instead of ending the loop with its exception.
        bool failed = false;
        try {
            co_await session->close(noError);
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) co_await session->abort(0);
    }
    // The sessions go first, since their CONNECT streams run on this connection. The move leaves
    // h3_ null, so peerSupportsWebTransport() has no answer from here on; a client that was never
    // initialized skips this step.
    if (auto connection = std::move(h3_)) co_await connection->close(http3::HTTP3ErrorCode::noError);
    logLine(LogLevel::info, "close()", "WebTransport client closed");
}

std::optional<bool> WebTransportClient::peerSupportsWebTransport() const {
    if (!h3_ || !h3_->peerSettings()) return std::nullopt;
    const auto& peer = *h3_->peerSettings();
    return peer.enableConnectProtocol && peer.enableH3Datagram && peer.webtransportMaxSessions.value_or(0) > 0;
}

std::string WebTransportClient::debugDescription() const {
    return "WebTransportClient(state=" + std::string(description(state_)) + ", remote=" + quic_->remoteAddress().description() +
           ", activeSessions=" + std::to_string(activeSessions_.size()) + ", totalSessions=" +
           std::to_string(totalSessionsCreated_) + ")";
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportClient::connect(
    std::string authority, std::string path, std::shared_ptr<quic::QUICConnectionProtocol> over,
    std::optional<WebTransportConfiguration> configuration) {
    const WebTransportConfiguration config = configuration.value_or(WebTransportConfiguration{});
    auto connection = http3::HTTP3Connection::create(over, http3::HTTP3Connection::Role::client,
                                                     webTransportClientSettings(config.http3Settings, config.maxSessions));
    installWebTransport(connection, co_await asio::this_coro::executor, config.sessionLimits);
    try {
        co_await connection->initialize();
    } catch (const std::exception& error) {
        throw WebTransportError::http3Error("Failed to initialize HTTP/3 connection", std::string(error.what()));
    }
    try {
        co_await connection->waitForReady(config.connectionReadyTimeout);
    } catch (const std::exception& error) {
        logLine(LogLevel::warning, "connect(scheme:authority:path:over:configuration:)",
                std::string("waitForReady timed out, proceeding anyway: ") + error.what());
    }
    checkPeerSettings(*connection, "connect(scheme:authority:path:over:configuration:)");
    auto request = http3::HTTP3Request::webTransportConnect("https", std::move(authority), std::move(path), config.headers);
    auto session = co_await openSession(connection, std::move(request), config.sessionLimits, false);
    // No client object holds this connection, and the local pointer goes when the coroutine ends,
    // so the session must hold it.
    session->keepAlive(connection);
    co_return session;
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportClient::connect(std::string url,
                                                                                  WebTransportConfiguration configuration) {
    const auto parsed = parseWebTransportURL(url);
    if (!parsed) throw WebTransportError::internalError("Invalid URL: " + url);
    auto endpoint = quic::QUICEndpoint::create(co_await asio::this_coro::executor, configuration.quic);
    // The host as an address: an IPv6 literal without its brackets, which stay in the authority.
    // (Named: g++ 12 mishandles braced temporaries inside co_await expressions.)
    const quic::SocketAddress address{parsed->host, parsed->dialPort()};
    auto quicConnection = co_await endpoint->dial(address, std::chrono::seconds(30));
    // The configuration can be moved from here because its QUIC part was already used to create
    // the endpoint. This call ties the HTTP/3 connection to the session; the endpoint is added
    // below.
    auto session = co_await connect(parsed->authority(), parsed->path, quicConnection, std::move(configuration));
    // The endpoint is this session's alone and lives as long as the session.
    session->keepAlive(endpoint);
    co_return session;
}

}  // namespace corvalis::webtransport
