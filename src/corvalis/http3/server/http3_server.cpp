/*
 * Runs HTTP/3 connections as coroutines: serve takes QUIC connections from a queue,
 * handleConnection sets each one up and reads its requests, and each request runs in a detached
 * task of its own. Extended CONNECT requests travel through a second loop per connection. The
 * state, the connection map and the counters are shared by these tasks without a lock, so
 * everything must run on one serialized executor. A request handler must be registered before
 * serving starts. stop signals the loops through state_ and waits on the count of running
 * handlers.
 */
#include "corvalis/http3/server/http3_server.h"

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"

namespace corvalis::http3 {

namespace {

Logger& serverLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static Logger& logger = *new Logger(CorvalisLogging::logger("http3.server"));
    return logger;
}

HTTP3Error noHandler() { return HTTP3Error::internalError("No request handler registered. Call onRequest() first."); }

asio::awaitable<void> runExtendedConnectHandler(HTTP3ExtendedConnectHandler handler, ExtendedConnectContext context) {
    // C++ does not allow co_await inside a catch block, so the failure is noted here and answered
    // after it.
    bool failed = false;
    try {
        co_await handler(context);
    } catch (...) {
        failed = true;
    }
    if (!failed) co_return;
    // An error from the rejection itself is dropped, so it does not escape the detached task.
    try {
        co_await context.reject(500, {});
    } catch (...) {
    }
}

asio::awaitable<void> refuseExtendedConnect(ExtendedConnectContext context) {
    try {
        co_await context.reject(501, {});
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<void> HTTP3Server::runRequestHandler(std::shared_ptr<HTTP3Server> server, HTTP3RequestHandler handler,
                                                    HTTP3RequestContext context) {
    // stop waits for this count to reach zero. The server pointer held by this frame keeps the
    // counter alive until the handler is done.
    ++server->runningHandlers_;
    bool failed = false;
    try {
        co_await handler(context);
    } catch (...) {
        failed = true;
    }
    if (failed) {
        try {
            const std::string text = "Internal Server Error";
            co_await context.respond(500, {}, Bytes(text.begin(), text.end()));
        } catch (...) {
        }
    }
    // Lowered only after the 500 answer was tried, so the grace period in stop covers that answer
    // as well. The count must drop before the notification, because the woken waiter reads it
    // again.
    --server->runningHandlers_;
    server->handlersChanged_.notifyAll();
}

std::string_view HTTP3Server::toString(State state) noexcept {
    switch (state) {
        case State::idle: return "idle";
        case State::listening: return "listening";
        case State::stopping: return "stopping";
        case State::stopped: return "stopped";
    }
    return "idle";
}

std::shared_ptr<HTTP3Server> HTTP3Server::create(HTTP3Settings settings, int maxConnections) {
    return std::shared_ptr<HTTP3Server>(new HTTP3Server(std::move(settings), maxConnections));
}

HTTP3Server::HTTP3Server(HTTP3Settings settings, int maxConnections)
    : settings(std::move(settings)), maxConnections_(maxConnections), logger_(serverLogger()) {}

std::string HTTP3Server::debugDescription() const {
    std::string text = "HTTP3Server(state=" + std::string(toString(state_)) +
                       ", connections=" + std::to_string(connections_.size()) +
                       ", totalAccepted=" + std::to_string(totalConnectionsAccepted_) +
                       ", totalRequests=" + std::to_string(totalRequestsHandled_) + ", settings=" + settings.description();
    if (extendedConnectHandler_) text += ", extendedConnect=enabled";
    return text + ")";
}

asio::awaitable<void> HTTP3Server::serve(QUICConnectionSource& connectionSource) {
    // Keeps the server alive across the suspensions below, even if the caller lets go of it.
    auto self = shared_from_this();
    if (state_ != State::idle)
        throw HTTP3Error::internalError("Server already started (state: " + std::string(toString(state_)) + ")");
    // Checked before the state changes, so a call without a handler leaves the server idle and
    // serve can be called again after onRequest.
    if (!handler_) throw noHandler();
    state_ = State::listening;
    auto executor = co_await asio::this_coro::executor;
    while (auto connection = co_await connectionSource.next()) {
        if (state_ == State::stopping || state_ == State::stopped) break;
        // A limit below 1 means no limit. With a limit of 2, a connection that arrives while two
        // are in the map is closed with the excessive-load code, and the loop goes on.
        if (maxConnections_ < 1 || connections_.size() < static_cast<std::size_t>(maxConnections_)) {
            ++totalConnectionsAccepted_;
            spawnDetached(executor, handleConnection(*connection));
            continue;
        }
        auto refused = *connection;
        co_await refused->close(wireValue(HTTP3ErrorCode::excessiveLoad), "Server connection limit reached");
    }
    // When a stop is under way the state is left alone, since stop sets the final one itself.
    if (state_ == State::listening) state_ = State::stopped;
}

asio::awaitable<void> HTTP3Server::serveConnection(std::shared_ptr<quic::QUICConnectionProtocol> connection) {
    auto self = shared_from_this();
    if (!handler_) throw noHandler();
    // Set here because stop does nothing unless the server is listening. Unlike serve, this path
    // applies no connection limit and does not raise the accepted total.
    state_ = State::listening;
    co_await handleConnection(std::move(connection));
}

asio::awaitable<void> HTTP3Server::handleConnection(std::shared_ptr<quic::QUICConnectionProtocol> quic) {
    auto self = shared_from_this();
    // The address serves as the map key. The quic parameter stays in this frame until the end, so
    // the address cannot be reused by another connection while the entry depends on it.
    const quic::QUICConnectionProtocol* identity = quic.get();
    auto connection = HTTP3Connection::create(quic, HTTP3Connection::Role::server, settings);
    // Entered before initialization, so a connection still being set up counts towards the limit
    // and is seen by stop.
    connections_[identity] = connection;
    bool initialized = true;
    std::string failure;
    try {
        co_await connection->initialize();
    } catch (const std::exception& e) {
        initialized = false;
        failure = e.what();
    }
    if (!initialized) {
        CORVALIS_LOG_AT(
            logger_, LogLevel::warning, "HTTP3/HTTP3Server", "handleConnection(_:)",
            "Connection error for " + quic->remoteAddress().description() + ": " + failure);
        co_await connection->close(HTTP3ErrorCode::internalError);
        removeConnection(identity);
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    // Runs beside the request loop below, as each loop waits on its own queue. It gets only a weak
    // pointer, so waiting for an Extended CONNECT does not keep the server alive.
    spawnDetached(executor, handleExtendedConnectStream(weak_from_this(), connection));
    while (auto context = co_await connection->incomingRequests().next()) {
        if (state_ == State::stopping || state_ == State::stopped) break;
        ++totalRequestsHandled_;
        // The handler is copied into each task, so a later onRequest affects only requests that
        // arrive after it.
        if (handler_) spawnDetached(executor, runRequestHandler(self, handler_, std::move(*context)));
    }
    removeConnection(identity);
}

asio::awaitable<void> HTTP3Server::handleExtendedConnectStream(std::weak_ptr<HTTP3Server> weak,
                                                               std::shared_ptr<HTTP3Connection> connection) {
    auto executor = co_await asio::this_coro::executor;
    while (auto context = co_await connection->incomingExtendedConnect().next()) {
        // Locked anew for each request and released at the end of the pass, so no strong reference
        // is held during the wait.
        auto self = weak.lock();
        if (!self || self->state_ == State::stopping || self->state_ == State::stopped) co_return;
        ++self->totalRequestsHandled_;
        if (self->extendedConnectHandler_)
            spawnDetached(executor, runExtendedConnectHandler(self->extendedConnectHandler_, std::move(*context)));
        else
            spawnDetached(executor, refuseExtendedConnect(std::move(*context)));
    }
}

asio::awaitable<void> HTTP3Server::listen(std::string host, std::uint16_t port, quic::QUICConfiguration quicConfiguration) {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = quic::QUICEndpoint::create(executor, std::move(quicConfiguration), true);
    endpoint->serve(host, port);  // a failure here leaves nothing behind
    quicEndpoint_ = endpoint;
    if (logger_.isEnabled(LogLevel::info)) {
        const LogMetadata metadata = {{"host", host}, {"port", std::to_string(port)}};
        logger_.log(LogLevel::info, "HTTP/3 server listening", "HTTP3/HTTP3Server",
                    "listen(host:port:quicConfiguration:)", __LINE__, &metadata);
    }
    std::exception_ptr failure;
    try {
        co_await serve(endpoint->incomingConnections());
    } catch (...) {
        failure = std::current_exception();
    }
    // After a normal end the endpoint stays in quicEndpoint_, where stop finds it and shuts it
    // down.
    if (!failure) co_return;
    co_await endpoint->stop();
    // Compared again because a stop that ran during the wait may already have taken the endpoint
    // out.
    if (quicEndpoint_ == endpoint) quicEndpoint_.reset();
    std::rethrow_exception(failure);
}

std::vector<std::shared_ptr<HTTP3Connection>> HTTP3Server::activeConnections() const {
    std::vector<std::shared_ptr<HTTP3Connection>> list;
    for (const auto& [identity, connection] : connections_) list.push_back(connection);
    return list;
}

void HTTP3Server::removeConnection(const quic::QUICConnectionProtocol* identity) {
    // Erasing a missing key does nothing, which matters when stop has already cleared the map.
    connections_.erase(identity);
    connectionsChanged_.notifyAll();
}

asio::awaitable<void> HTTP3Server::stop(Duration gracePeriod) {
    auto self = shared_from_this();
    // Only a call made while listening does the work. A second call during a stop returns at once,
    // without waiting for the first to finish.
    if (state_ != State::listening) co_return;
    state_ = State::stopping;
    // GOAWAY first, so that it reaches the peers before the connections close.
    auto snapshot = connections_;
    // Walks a copy, because connection tasks may erase their entries while this coroutine is
    // suspended.
    for (auto& [identity, connection] : snapshot) co_await connection->sendShutdownGoaway();
    // The grace period starts once the GOAWAYs are sent, so the time they take is not charged to
    // the handlers.
    const auto deadline = std::chrono::steady_clock::now() + gracePeriod;
    while (runningHandlers_ > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Each wake-up rechecks the count and the clock. With a grace of 5 s and a handler ending
        // after 2 s, the next wait lasts at most 3 s.
        co_await waitForNotification(handlersChanged_, std::chrono::duration_cast<Duration>(deadline - now));
    }
    // Copied afresh, since connections may have come or gone during the grace period.
    snapshot = connections_;
    for (auto& [identity, connection] : snapshot) co_await connection->close(HTTP3ErrorCode::noError);
    connections_.clear();
    if (quicEndpoint_) {
        // Moved out before the wait, so listen no longer finds this endpoint in the member if its
        // serve loop fails meanwhile.
        auto endpoint = std::move(quicEndpoint_);
        quicEndpoint_.reset();
        co_await endpoint->stop();
    }
    if (stopHook_) {
        // The copy keeps the callable alive while its coroutine runs, even if setStopHook replaces
        // the member.
        auto hook = stopHook_;
        co_await hook();
    }
    state_ = State::stopped;
}

}  // namespace corvalis::http3
