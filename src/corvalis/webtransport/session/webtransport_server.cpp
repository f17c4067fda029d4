/*
 * Admits WebTransport sessions on an HTTP/3 server and runs that server over a QUIC endpoint or a
 * given connection source. Enabling admission sets the server's SETTINGS and installs a handler
 * that checks each Extended CONNECT request, registers a session, answers it and pushes it on a
 * shared queue for the application. The server class enables this once, before its serve loop
 * starts, and moves from idle through listening to stopped, so one object serves only once.
 * Stopping ends the HTTP/3 server first, then the session queue, then the endpoint.
 */
#include "corvalis/webtransport/session/webtransport_server.h"

#include <algorithm>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/http3/http3_error.h"
#include "corvalis/webtransport/session/webtransport_http3.h"

namespace corvalis::webtransport {

namespace {

const Logger& http3ServerLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("http3.server"));
    return logger;
}

const Logger& serverLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("webtransport.server"));
    return logger;
}

void logTo(const Logger& logger, std::string_view source, std::string_view operation,
           LogLevel level, const std::string& message, LogMetadata metadata = {}) {
    // An empty metadata list is passed as null. The pointer otherwise refers to this call's own
    // parameter, so it is valid only until the log call returns.
    if (logger.isEnabled(level))
        logger.log(level, message, source, operation, 0, metadata.empty() ? nullptr : &metadata);
}

/// The admission handler is the one that enableWebTransport installs.
constexpr std::string_view kAdmission = "enableWebTransport(_:)";

// The checks run from the request alone to the connection's state, so a request refused for its
// protocol or path never installs a registry. The parameters are taken by value because they must
// outlive the waits in this coroutine.
asio::awaitable<void> admit(http3::ExtendedConnectContext context, WebTransportOptions options,
                            std::shared_ptr<quic::AsyncQueue<std::shared_ptr<WebTransportSession>>> sessions) {
    constexpr std::string_view source = "HTTP3/HTTP3Server";
    const std::string streamID = std::to_string(context.streamID);
    if (!context.request.isWebTransportConnect()) {
        co_await context.reject(501, {});
        co_return;
    }
    const auto& paths = options.allowedPaths;
    // The match is exact: with "/chat" allowed, "/chat/1" and "/chat?x=1" both get 404.
    if (!paths.empty() && std::find(paths.begin(), paths.end(), context.request.path) == paths.end()) {
        co_await context.reject(404, {});
        co_return;
    }
    // The first request that gets this far on a connection installs the registry; later ones share
    // it, which is what makes the count below a count per connection.
    auto registry = installWebTransport(context.connection, co_await asio::this_coro::executor, options.sessionLimits);
    const std::size_t active = registry->activeWebTransportSessionCount();
    // The new session is not registered yet, hence the >=: with a limit of 2 and 2 active
    // sessions, a third request is refused, while with 1 active it goes on.
    if (options.maxSessionsPerConnection > 0 && active >= options.maxSessionsPerConnection) {
        logTo(http3ServerLogger(), source, kAdmission, LogLevel::warning,
              "WebTransport session limit reached",
              {{"active", std::to_string(active)},
               {"limit", std::to_string(options.maxSessionsPerConnection)},
               {"streamID", streamID}});
        co_await context.reject(429, {});
        co_return;
    }
    // C++ does not allow co_await inside a catch handler, so the error text is carried out of it
    // and the cleanup, which has to wait, runs after the block.
    std::string failure;
    std::shared_ptr<WebTransportSession> session;
    try {
        // The session is registered before the 200 goes out: the peer may open its streams as soon
        // as it reads the answer, and a stream that arrived before the registration would be taken
        // for an HTTP/3 request stream.
        session = co_await registry->createWebTransportSession(context.stream, WebTransportSession::Role::server,
                                                               context.initialData);
        co_await context.accept({});
        logTo(http3ServerLogger(), source, kAdmission, LogLevel::info,
              "WebTransport session accepted",
              {{"sessionID", std::to_string(session->sessionID())},
               {"streamID", streamID},
               {"path", context.request.path},
               {"authority", context.request.authority}});
        // The pointer is moved away here, so the log call above has to read the session's ID
        // first.
        sessions->push(std::move(session));
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The session is set only if its creation succeeded. When a later step such as accept throws,
    // it is already registered and has to leave the registry, or it would go on counting against
    // the connection's limit.
    if (session) {
        registry->unregisterWebTransportSession(session->sessionID());
        co_await session->abort(0);
    }
    logTo(http3ServerLogger(), source, kAdmission, LogLevel::warning,
          "Failed to create WebTransport session: " + failure, {{"streamID", streamID}});
    // The answer can fail as well, for instance when the stream is already over. The cause has
    // been logged above, so this second error is dropped.
    try {
        co_await context.reject(500, {});
    } catch (const std::exception&) {
    }
}

}  // namespace

void enableWebTransport(http3::HTTP3Server& server, WebTransportOptions options,
                        std::shared_ptr<quic::AsyncQueue<std::shared_ptr<WebTransportSession>>> sessions) {
    server.settings.enableConnectProtocol = true;
    server.settings.enableH3Datagram = true;
    // Has to come before the options are moved into the handler below.
    server.settings.webtransportMaxSessions = options.maxSessionsPerConnection;
    server.onExtendedConnect([options = std::move(options), sessions = std::move(sessions)](http3::ExtendedConnectContext context) {
        // The handler keeps its own options and queue pointer, and each call copies them into the
        // coroutine, so concurrent admissions share the queue but not the options.
        return admit(std::move(context), options, sessions);
    });
}

std::string_view description(WebTransportServer::State state) noexcept {
    switch (state) {
        case WebTransportServer::State::idle: return "idle";
        case WebTransportServer::State::listening: return "listening";
        case WebTransportServer::State::stopping: return "stopping";
        case WebTransportServer::State::stopped: return "stopped";
    }
    // Reached only by a value outside the enumerators.
    return "stopped";
}

std::shared_ptr<WebTransportServer> WebTransportServer::create(WebTransportConfiguration configuration,
                                                               ServerOptions serverOptions) {
    // The constructor is private, so std::make_shared cannot call it. The object must be owned by
    // a shared_ptr because serve, listen and stop call shared_from_this.
    return std::shared_ptr<WebTransportServer>(new WebTransportServer(std::move(configuration), std::move(serverOptions)));
}

WebTransportServer::WebTransportServer(WebTransportConfiguration configuration, ServerOptions serverOptions)
    : configuration_(std::move(configuration)),
      serverOptions_(std::move(serverOptions)),
      httpServer_(http3::HTTP3Server::create(configuration_.http3Settings, serverOptions_.maxConnections)),
      incomingSessions_(std::make_shared<quic::AsyncQueue<std::shared_ptr<WebTransportSession>>>()) {}

void WebTransportServer::onRequest(http3::HTTP3RequestHandler handler) {
    // This copy is only tested for presence: serve installs its 404 answer when it is empty.
    requestHandler_ = handler;
    httpServer_->onRequest(std::move(handler));
}

void WebTransportServer::enableWebTransportIfNeeded() {
    // The member listen calls this and then serve calls it again; the flag keeps the handler from
    // being installed twice.
    if (webTransportEnabled_) return;
    webTransportEnabled_ = true;
    WebTransportOptions options;
    options.maxSessionsPerConnection = configuration_.maxSessions;
    options.allowedPaths = serverOptions_.allowedPaths;
    options.sessionLimits = configuration_.sessionLimits;
    enableWebTransport(*httpServer_, std::move(options), incomingSessions_);
}

// Holds a reference to the server for the whole loop, so the caller may drop its own. No path
// leads back to idle, so a second call throws even after the first has ended.
asio::awaitable<void> WebTransportServer::serve(http3::QUICConnectionSource& connectionSource) {
    auto self = shared_from_this();
    if (state_ != State::idle)
        throw http3::HTTP3Error::internalError("WebTransport server already started (state: " +
                                               std::string(description(state_)) + ")");
    state_ = State::listening;
    enableWebTransportIfNeeded();
    if (!requestHandler_) {
        httpServer_->onRequest([](http3::HTTP3RequestContext context) -> asio::awaitable<void> {
            const std::string body = "Not Found";
            co_await context.respond(404, {}, Bytes(body.begin(), body.end()));
        });
    }
    std::exception_ptr failure;
    try {
        co_await httpServer_->serve(connectionSource);
    } catch (...) {
        failure = std::current_exception();
    }
    // Set on a normal end and on a failure alike, before the rethrow, so a caller that catches the
    // error already sees the server as stopped.
    state_ = State::stopped;
    if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<quic::QUICEndpoint> WebTransportServer::startEndpoint(
    asio::any_io_executor executor, const std::string& host, std::uint16_t port,
    std::string_view operation) {
    auto endpoint = quic::QUICEndpoint::create(std::move(executor), configuration_.quic, true);
    endpoint->serve(host, port);
    // Stored only once serve has returned: if binding throws, the member is left as it was.
    quicEndpoint_ = endpoint;
    const auto bound = endpoint->localAddress();
    logTo(serverLogger(), "HTTP3/WebTransportServer", operation, LogLevel::info,
          "WebTransport server listening",
          {{"host", host},
           {"port", std::to_string(bound ? bound->port : port)},
           {"maxSessions", std::to_string(configuration_.maxSessions)}});
    return endpoint;
}

asio::awaitable<void> WebTransportServer::listen(std::string host, std::uint16_t port) {
    auto self = shared_from_this();
    enableWebTransportIfNeeded();
    auto endpoint =
        startEndpoint(co_await asio::this_coro::executor, host, port, "listen(host:port:)");
    std::exception_ptr failure;
    try {
        co_await serve(endpoint->incomingConnections());
    } catch (...) {
        failure = std::current_exception();
    }
    // The endpoint is stopped out here because co_await cannot stand in the handler above, and
    // before the rethrow, so the caller gets the error with the endpoint already down.
    if (failure) {
        co_await endpoint->stop();
        quicEndpoint_.reset();
        std::rethrow_exception(failure);
    }
}

asio::awaitable<std::shared_ptr<WebTransportServer>> WebTransportServer::listen(std::string host, std::uint16_t port,
                                                                                WebTransportConfiguration configuration,
                                                                                ServerOptions serverOptions) {
    auto server = create(std::move(configuration), std::move(serverOptions));
    const auto executor = co_await asio::this_coro::executor;
    // Runs before the spawn, so a bind error reaches the caller directly instead of ending up in
    // the background task's log.
    auto endpoint = server->startEndpoint(executor, host, port,
                                          "listen(host:port:configuration:serverOptions:)");
    asio::co_spawn(
        executor,
        [server, endpoint]() -> asio::awaitable<void> {
            // Nobody awaits a detached coroutine, so an error from the loop can only be reported
            // by logging it here.
            try {
                co_await server->serve(endpoint->incomingConnections());
            } catch (const std::exception& error) {
                logTo(serverLogger(), "HTTP3/WebTransportServer",
                      "listen(host:port:configuration:serverOptions:)", LogLevel::warning,
                      std::string("WebTransport server serve loop ended with error: ") +
                          error.what());
            }
        },
        asio::detached);
    co_return server;
}

asio::awaitable<void> WebTransportServer::stop(Duration gracePeriod) {
    auto self = shared_from_this();
    // Only a listening server is stopped; in any other state the call returns at once. The state
    // changes before the first wait, so a second call made during the grace period does nothing.
    if (state_ != State::listening) co_return;
    state_ = State::stopping;
    co_await httpServer_->stop(gracePeriod);
    // The queue stays open until the HTTP/3 server has stopped, so a session admitted in the
    // meantime can still be handed over.
    incomingSessions_->finish();
    // Moving the pointer out clears the member before the wait, and quicEndpoint() returns null
    // from then on. It is already null when serve was given a source from outside, and that source
    // is left to its owner.
    if (auto endpoint = std::move(quicEndpoint_)) {
        co_await endpoint->stop();
        endpoint->incomingConnections().finish();
    }
    state_ = State::stopped;
    logTo(serverLogger(), "HTTP3/WebTransportServer", "stop(gracePeriod:)", LogLevel::info,
          "WebTransport server stopped");
}

// Shows the configured session limit, not the number of sessions now open.
std::string WebTransportServer::debugDescription() const {
    return "WebTransportServer(state=" + std::string(description(state_)) +
           ", maxSessions=" + std::to_string(configuration_.maxSessions) + ")";
}

}  // namespace corvalis::webtransport
