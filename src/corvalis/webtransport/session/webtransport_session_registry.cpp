#include "corvalis/webtransport/session/webtransport_session_registry.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "corvalis/common/corvalis_logging.h"

namespace corvalis::webtransport {

namespace {

const Logger& connectionLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("http3.connection"));
    return logger;
}

constexpr std::string_view kSource = "HTTP3/HTTP3Connection+WebTransport";

void logLine(LogLevel level, std::string_view operation, std::string_view message,
             LogMetadata metadata = {}) {
    const Logger& logger = connectionLogger();
    if (logger.isEnabled(level))
        logger.log(level, message, kSource, operation, 0, metadata.empty() ? nullptr : &metadata);
}

}  // namespace

WebTransportSessionRegistry::WebTransportSessionRegistry(asio::any_io_executor executor,
                                                         std::weak_ptr<WebTransportSessionHost> host,
                                                         std::optional<std::uint64_t> maxSessions,
                                                         WebTransportSessionLimits limits)
    : executor_(std::move(executor)), host_(std::move(host)), maxSessions_(maxSessions), limits_(limits) {}

std::shared_ptr<WebTransportSession> WebTransportSessionRegistry::webTransportSession(std::uint64_t sessionID) const {
    const auto it = sessions_.find(sessionID);
    return it == sessions_.end() ? nullptr : it->second;
}

void WebTransportSessionRegistry::logQuotaExceeded(std::optional<std::uint64_t> sessionID) const {
    LogMetadata metadata;
    if (sessionID) metadata.emplace_back("sessionID", std::to_string(*sessionID));
    metadata.emplace_back("activeSessions", std::to_string(activeWebTransportSessionCount()));
    metadata.emplace_back("limit", std::to_string(maxSessions_.value_or(0)));
    logLine(LogLevel::warning, "tryRegisterWebTransportSession(_:)", "WebTransport session quota exceeded",
            std::move(metadata));
}

bool WebTransportSessionRegistry::tryRegisterWebTransportSession(const std::shared_ptr<WebTransportSession>& session) {
    if (maxSessions_ && *maxSessions_ != 0 && activeWebTransportSessionCount() >= *maxSessions_) {
        logQuotaExceeded(session->sessionID());
        return false;
    }
    registerWebTransportSession(session);
    return true;
}

asio::awaitable<void> WebTransportSessionRegistry::reserveSessionPlace() {
    auto self = shared_from_this();
    if (maxSessions_ && *maxSessions_ != 0) {
        // Every session that closed here ends its CONNECT stream within its bound: past that (and
        // a margin for the loop), a place still taken is not coming free.
        const auto deadline = asio::steady_timer::clock_type::now() +
                              std::chrono::duration_cast<asio::steady_timer::duration>(limits_.connectStreamEndTimeout) +
                              std::chrono::seconds(1);
        asio::steady_timer wait(executor_);
        while (activeWebTransportSessionCount() >= *maxSessions_) {
            if (sessions_.size() + reservedPlaces_ >= *maxSessions_ || closingSessions_.empty() ||
                asio::steady_timer::clock_type::now() >= deadline) {
                logQuotaExceeded(std::nullopt);
                throw WebTransportError::maxSessionsExceeded(*maxSessions_);
            }
            wait.expires_at(deadline);
            placeWaiters_.push_back(&wait);
            std::error_code woken;
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            std::erase(placeWaiters_, &wait);
        }
    }
    ++reservedPlaces_;
}

void WebTransportSessionRegistry::releaseSessionPlace() {
    if (reservedPlaces_ == 0) return;
    --reservedPlaces_;
    wakePlaceWaiters();
}

void WebTransportSessionRegistry::wakePlaceWaiters() {
    for (asio::steady_timer* wait : placeWaiters_) wait->cancel();
}

void WebTransportSessionRegistry::registerWebTransportSession(const std::shared_ptr<WebTransportSession>& session) {
    sessions_.insert_or_assign(session->sessionID(), session);
    // A session is registered while it is open: however it closes, it leaves at once.
    session->observeClosing([weak = weak_from_this(), id = session->sessionID(), closing = session.get()] {
        if (auto self = weak.lock()) self->forgetClosedSession(id, closing);
    });
    session->observeConnectStreamEnd([weak = weak_from_this(), id = session->sessionID()] {
        if (auto self = weak.lock(); self && self->closingSessions_.erase(id) > 0) self->wakePlaceWaiters();
    });
    logLine(LogLevel::info, "registerWebTransportSession(_:)", "Registered WebTransport session",
            {{"sessionID", std::to_string(session->sessionID())},
             {"activeSessions", std::to_string(activeWebTransportSessionCount())}});
    if (sessions_.size() == 1) startDatagramRouting();
    incomingSessions_.push(session);
}

std::shared_ptr<WebTransportSession> WebTransportSessionRegistry::unregisterWebTransportSession(std::uint64_t sessionID) {
    std::shared_ptr<WebTransportSession> removed;
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
        removed = std::move(it->second);
        sessions_.erase(it);
        logLine(LogLevel::info, "unregisterWebTransportSession(_:)",
                "Unregistered WebTransport session",
                {{"sessionID", std::to_string(sessionID)},
                 {"activeSessions", std::to_string(activeWebTransportSessionCount())}});
    }
    if (sessions_.empty()) routing_ = false;
    return removed;
}

bool WebTransportSessionRegistry::endedSession(std::uint64_t sessionID) const {
    return std::find(endedSessions_.begin(), endedSessions_.end(), sessionID) != endedSessions_.end();
}

void WebTransportSessionRegistry::rememberEndedSession(std::uint64_t sessionID) {
    if (endedSession(sessionID)) return;
    if (endedSessions_.size() == endedSessionMemory) endedSessions_.pop_front();
    endedSessions_.push_back(sessionID);
}

void WebTransportSessionRegistry::forgetClosedSession(std::uint64_t sessionID, const WebTransportSession* closing) {
    std::vector<std::shared_ptr<WebTransportSession>> released;
    if (const auto it = sessions_.find(sessionID); it != sessions_.end() && it->second.get() == closing) {
        // Closed, but what the peer may still send on its CONNECT stream is awaited (within a
        // bound): until that stream has ended both ways, the session holds its place under the quota.
        if (closing->connectStreamOpen()) closingSessions_.insert(sessionID);
        released.push_back(unregisterWebTransportSession(sessionID));
        rememberEndedSession(sessionID);
        wakePlaceWaiters();
    }
    // Nobody took it from the queue of registered sessions while it was open, and nobody waits
    // there for a closed one: it does not stay there for as long as the connection lives (once
    // the connection has closed, the queue keeps what it carried for a late reader).
    if (!incomingSessions_.isFinished()) {
        auto queued = incomingSessions_.extractIf(
            [closing](const std::shared_ptr<WebTransportSession>& session) { return session.get() == closing; });
        released.insert(released.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
    }
    // The session is closing inside one of its own operations: these handles are let go from
    // the loop, not from under it.
    if (!released.empty()) asio::post(executor_, [released = std::move(released)] {});
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportSessionRegistry::makeSession(
    std::shared_ptr<quic::QUICStreamProtocol> connectStream, WebTransportSession::Role role, Bytes buffered,
    bool reserved) {
    // The place held for it since before its CONNECT went out is its own from here on, whether
    // or not the session can be made.
    const bool placeHeld = reserved && reservedPlaces_ > 0;
    if (placeHeld) {
        --reservedPlaces_;
    }
    std::shared_ptr<WebTransportSession> session;
    try {
        session = WebTransportSession::make(executor_, std::move(connectStream), host_, role, std::move(buffered), limits_);
    } catch (...) {
        if (placeHeld) wakePlaceWaiters();
        throw;
    }
    if (placeHeld) {
        registerWebTransportSession(session);
    } else if (!tryRegisterWebTransportSession(session)) {
        throw WebTransportError::maxSessionsExceeded(maxSessions_.value_or(0));
    }
    session->start();
    co_return session;
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportSessionRegistry::createClientWebTransportSession(
    std::shared_ptr<quic::QUICStreamProtocol> connectStream, const http3::HTTP3ResponseHead& response, Bytes buffered,
    bool reserved) {
    if (!response.isSuccess())
        throw WebTransportError::sessionRejected(response.status, std::string(response.statusText()));
    co_return co_await makeSession(std::move(connectStream), WebTransportSession::Role::client, std::move(buffered),
                                   reserved);
}

asio::awaitable<std::shared_ptr<WebTransportSession>> WebTransportSessionRegistry::createWebTransportSession(
    std::shared_ptr<quic::QUICStreamProtocol> connectStream, WebTransportSession::Role role, Bytes buffered) {
    co_return co_await makeSession(std::move(connectStream), role, std::move(buffered));
}

asio::awaitable<void> WebTransportSessionRegistry::routeWebTransportUniStream(
    std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) {
    const std::string id = std::to_string(stream->id());
    if (initialData.empty()) {
        try {
            initialData = co_await stream->read();
        } catch (const std::exception& error) {
            logLine(LogLevel::warning, "routeWebTransportUniStream(_:initialData:)",
                    "WebTransport uni stream " + id + ": read error: " + error.what());
            co_return;
        }
        if (initialData.empty()) {
            logLine(LogLevel::warning, "routeWebTransportUniStream(_:initialData:)",
                    "WebTransport uni stream " + id + ": empty after stream type");
            co_return;
        }
    }
    const std::uint64_t refusal = WebTransportStreamErrorCode::toHTTP3ErrorCode(0);
    auto prefix = WebTransportStreamFraming::readUnidirectionalSessionID(initialData);
    if (!prefix) {
        logLine(LogLevel::warning, "routeWebTransportUniStream(_:initialData:)",
                "WebTransport uni stream " + id + ": session ID decode error: " +
                    "Varint.DecodeError." + std::string(toString(prefix.error())));
        try {
            co_await stream->stopSending(refusal);
        } catch (const std::exception&) {
        }
        co_return;
    }
    const std::uint64_t sessionID = (*prefix)->sessionID;
    Bytes rest((*prefix)->remaining.begin(), (*prefix)->remaining.end());
    if (auto session = webTransportSession(sessionID)) {
        co_await session->deliverIncomingUnidirectionalStream(std::move(stream), std::move(rest));
        co_return;
    }
    const bool ended = endedSession(sessionID);
    if (ended)
        logLine(LogLevel::debug, "routeWebTransportUniStream(_:initialData:)",
                "WebTransport uni stream " + id + " of ended session " + std::to_string(sessionID) + ": stopped");
    else
        logLine(LogLevel::warning, "routeWebTransportUniStream(_:initialData:)",
                "WebTransport uni stream " + id + ": unknown session ID " + std::to_string(sessionID));
    try {
        co_await stream->stopSending(ended ? WebTransportStreamErrorCode::sessionGone : refusal);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> WebTransportSessionRegistry::deliverBidirectionalStream(
    std::uint64_t sessionID, std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) {
    auto session = webTransportSession(sessionID);
    if (!session && endedSession(sessionID)) {
        // Opened by the peer just before the session ended: both directions end, so the stream
        // goes and its slot comes back once the peer has answered.
        logLine(LogLevel::debug, "deliverBidirectionalStream(_:stream:initialData:)",
                "WebTransport bidi stream " + std::to_string(stream->id()) + " of ended session " +
                    std::to_string(sessionID) + ": reset and stopped");
        try {
            co_await stream->reset(WebTransportStreamErrorCode::sessionGone);
            co_await stream->stopSending(WebTransportStreamErrorCode::sessionGone);
        } catch (const std::exception&) {
        }
        co_return;
    }
    if (!session) {
        try {
            co_await stream->reset(WebTransportStreamErrorCode::toHTTP3ErrorCode(0));
        } catch (const std::exception&) {
        }
        co_return;
    }
    co_await session->deliverIncomingBidirectionalStream(std::move(stream), std::move(initialData));
}

void WebTransportSessionRegistry::routeDatagram(ByteSpan datagram) {
    if (datagram.empty()) return;
    auto parsed = WebTransportDatagramFraming::parseDatagram(datagram);
    if (!parsed) {
        logLine(
            LogLevel::trace, "startDatagramRouting()",
            "Datagram parse error: Varint.DecodeError." + std::string(toString(parsed.error())));
        return;
    }
    const std::uint64_t quarter = (*parsed)->quarterStreamID;
    // Quarter stream IDs above 2^62 / 4 name no stream.
    const std::uint64_t sessionID = quarter << 2;
    auto session = (quarter >> 60) == 0 ? webTransportSession(sessionID) : nullptr;
    if (!session) {
        logLine(LogLevel::trace, "startDatagramRouting()", "Datagram for unknown session",
                {{"quarterStreamID", std::to_string(quarter)},
                 {"sessionID", std::to_string(sessionID)}});
        return;
    }
    session->deliverDatagram(Bytes((*parsed)->payload.begin(), (*parsed)->payload.end()));
}

void WebTransportSessionRegistry::startDatagramRouting() {
    routing_ = true;
    if (routerStarted_) return;
    auto host = host_.lock();
    if (!host) return;
    routerStarted_ = true;
    // Holds the registry weakly and the QUIC connection strongly; ends with the connection's datagrams.
    asio::co_spawn(
        executor_,
        [weak = weak_from_this(), quicConnection = host->quicConnection()]() -> asio::awaitable<void> {
            for (;;) {
                auto datagram = co_await quicConnection->incomingDatagrams().next();
                if (!datagram) co_return;
                auto self = weak.lock();
                if (!self) co_return;
                if (self->routing_) self->routeDatagram(*datagram);
            }
        },
        asio::detached);
}

asio::awaitable<void> WebTransportSessionRegistry::connectionClosing() {
    routing_ = false;
    incomingSessions_.finish();
    auto sessions = std::move(sessions_);
    sessions_.clear();
    closingSessions_.clear();
    wakePlaceWaiters();
    // Only open sessions are registered; one that closed meanwhile already ended its sending on
    // the CONNECT stream, and resetting it now could discard its CLOSE capsule and FIN before
    // they leave (its wait for the peer's end ends with the connection).
    for (auto& [id, session] : sessions) {
        if (!session->isClosed()) co_await session->abort(0);
    }
}

}  // namespace corvalis::webtransport
