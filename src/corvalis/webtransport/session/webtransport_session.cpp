#include "corvalis/webtransport/session/webtransport_session.h"

#include <cstdio>
#include <utility>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/http3/http3_error.h"

namespace corvalis::webtransport {

namespace {

const Logger& sessionLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("webtransport.session"));
    return logger;
}

constexpr std::string_view kSource = "HTTP3/WebTransportSession";

/// Ends a stream of a session that is gone: its sending (`send`) with RESET_STREAM and its
/// receiving (`receive`) with STOP_SENDING, both carrying WT_SESSION_GONE.
asio::awaitable<void> endGone(std::shared_ptr<quic::QUICStreamProtocol> stream, bool send, bool receive) {
    const std::uint64_t code = WebTransportStreamErrorCode::sessionGone;
    try {
        if (send) co_await stream->reset(code);
        if (receive) co_await stream->stopSending(code);
    } catch (const std::exception&) {
        // A stream that has already ended needs nothing.
    }
}

}  // namespace

std::string_view description(WebTransportSession::Role role) noexcept {
    return role == WebTransportSession::Role::client ? "client" : "server";
}

std::shared_ptr<WebTransportSession> WebTransportSession::make(asio::any_io_executor executor,
                                                               std::shared_ptr<quic::QUICStreamProtocol> connectStream,
                                                               std::weak_ptr<WebTransportSessionHost> host, Role role,
                                                               Bytes initialBytes, WebTransportSessionLimits limits) {
    return std::shared_ptr<WebTransportSession>(new WebTransportSession(
        std::move(executor), std::move(connectStream), std::move(host), role, std::move(initialBytes), limits));
}

WebTransportSession::WebTransportSession(asio::any_io_executor executor,
                                         std::shared_ptr<quic::QUICStreamProtocol> connectStream,
                                         std::weak_ptr<WebTransportSessionHost> host, Role role, Bytes initialBytes,
                                         WebTransportSessionLimits limits)
    : executor_(std::move(executor)),
      sessionID_(connectStream->id()),
      connectStream_(std::move(connectStream)),
      host_(std::move(host)),
      role_(role),
      limits_(limits),
      incomingBidi_(limits.maxPendingIncomingStreams),
      incomingUni_(limits.maxPendingIncomingStreams),
      incomingDatagrams_(limits.maxPendingDatagrams),
      capsuleEvents_(limits.maxPendingCapsuleEvents),
      capsuleReader_(limits.maxCapsuleSize),
      initialBytes_(std::move(initialBytes)),
      connectStreamEndTimer_(executor_) {
    if (logs(LogLevel::debug))
        log(LogLevel::debug, "WebTransport session created",
            {{"quarterStreamID", std::to_string(quarterStreamID())}, {"role", std::string(description(role_))}});
}

WebTransportSession::~WebTransportSession() {
    incomingBidi_.finish();
    incomingUni_.finish();
    incomingDatagrams_.finish();
    capsuleEvents_.finish();
}

bool WebTransportSession::logs(LogLevel level) noexcept { return sessionLogger().isEnabled(level); }

void WebTransportSession::log(LogLevel level, std::string_view message, LogMetadata metadata) const {
    const Logger& logger = sessionLogger();
    if (!logger.isEnabled(level)) return;
    metadata.insert(metadata.begin(), {"sessionID", std::to_string(sessionID_)});
    logger.log(level, message, kSource, {}, 0, &metadata);
}

bool WebTransportSession::isEstablished() const noexcept {
    return std::holds_alternative<WebTransportSessionState::Established>(state_.value);
}
bool WebTransportSession::isDraining() const noexcept {
    return std::holds_alternative<WebTransportSessionState::Draining>(state_.value);
}
bool WebTransportSession::isClosed() const noexcept {
    return std::holds_alternative<WebTransportSessionState::Closed>(state_.value);
}

void WebTransportSession::start() {
    if (!std::holds_alternative<WebTransportSessionState::Connecting>(state_.value))
        throw WebTransportError::internalError("Cannot start session in state " + state_.description());
    state_ = WebTransportSessionState::established();
    readerRunning_ = true;
    // The reader keeps the session alive while it runs.
    asio::co_spawn(executor_, [self = shared_from_this()]() { return self->readCapsuleLoop(); }, asio::detached);
    log(LogLevel::info, "WebTransport session established");
}

asio::awaitable<void> WebTransportSession::readCapsuleLoop() {
    log(LogLevel::trace, "Capsule reader started");
    ReadEnd readEnd = ReadEnd::open;
    // Once the peer's CLOSE capsule is read, nothing but its FIN may follow on the CONNECT stream:
    // the reader stays for it (within connectStreamEndTimeout), whichever packet brings it, and
    // anything else is malformed.
    const auto malformed = [&](const std::string& detail) {
        log(LogLevel::warning, "Capsule decode error: " + detail);
        transitionToClosed(
            WebTransportSessionCloseInfo{WebTransportErrorCode::protocolViolation, "Capsule decode error"});
        readEnd = ReadEnd::malformed;
    };
    while (peerClosed_ || isEstablished() || isDraining()) {
        Bytes bytes;
        if (!initialBytes_.empty()) {
            bytes.swap(initialBytes_);
        } else {
            std::optional<Bytes> read;
            try {
                read = co_await connectStream_->readUnlessClosed();
            } catch (const std::exception& error) {
                logReadError(error);
                readEnd = connectStreamEndExpired_ ? ReadEnd::timedOut : ReadEnd::failed;
                break;
            }
            if (!read) {
                if (logs(LogLevel::trace)) logReadError(quic::ManagedConnectionError::connectionClosed());
                readEnd = ReadEnd::connectionGone;
                break;
            }
            bytes = std::move(*read);
        }
        // The bound passed as these bytes came: the stream is already ended without the peer.
        if (connectStreamEndExpired_ && !bytes.empty()) {
            readEnd = ReadEnd::timedOut;
            break;
        }
        if (bytes.empty()) {
            log(LogLevel::debug, "CONNECT stream FIN received");
            // A stream that ends inside a capsule is a malformed message, not a clean close.
            if (const std::size_t cut = capsuleReader_.bufferedCount(); cut > 0) {
                malformed(WebTransportCapsuleError::truncatedCapsule(std::to_string(cut) +
                                                                     " bytes of a capsule before the end of the stream")
                              .what());
                break;
            }
            readEnd = ReadEnd::fin;
            break;
        }
        if (peerClosed_) {
            log(LogLevel::warning, "Data after the CLOSE capsule", {{"bytes", std::to_string(bytes.size())}});
            readEnd = ReadEnd::malformed;
            break;
        }
        capsuleReader_.append(bytes);
        for (;;) {
            auto next = capsuleReader_.next();
            if (!next) {
                malformed(next.error().detail());
                break;
            }
            if (!next->has_value()) break;
            const bool closing = (*next)->getIf<WebTransportCapsule::Close>() != nullptr;
            handleCapsule(std::move(**next));
            if (!closing) continue;
            peerClosed_ = true;
            if (const std::size_t after = capsuleReader_.bufferedCount(); after > 0) {
                log(LogLevel::warning, "Data after the CLOSE capsule", {{"bytes", std::to_string(after)}});
                readEnd = ReadEnd::malformed;
            }
            break;
        }
        if (readEnd == ReadEnd::malformed) break;
        if (peerClosed_ && !connectSendEnded_) {
            // The peer's CLOSE capsule is answered at once with this side's FIN; only the peer's
            // FIN may follow it.
            connectSendEnded_ = true;
            try {
                co_await connectStream_->closeWrite();
            } catch (const std::exception& error) {
                logReadError(error);
            }
        }
    }
    if (isClosed()) {
        log(LogLevel::trace, "Capsule reader: session already closed");
    } else if (readEnd == ReadEnd::fin) {
        log(LogLevel::debug, "Capsule reader: FIN received, closing session");
        transitionToClosed(std::nullopt);
    } else {
        transitionToClosed(std::nullopt);
        log(LogLevel::trace, "Capsule reader stopped");
    }
    co_await finishConnectStream(readEnd);
    // Both directions of the CONNECT stream are over (or the connection is gone): the session no
    // longer holds anything of the peer's.
    readerRunning_ = false;
    connectStreamEndTimer_.cancel();
    if (auto observer = std::exchange(connectStreamEndObserver_, nullptr)) observer();
}

void WebTransportSession::startConnectStreamEndTimer() {
    if (!readerRunning_ || connectStreamEndTimerStarted_) return;
    connectStreamEndTimerStarted_ = true;
    connectStreamEndTimer_.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(limits_.connectStreamEndTimeout));
    connectStreamEndTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
        if (error) return;
        if (auto session = weak.lock()) session->connectStreamEndTimedOut();
    });
}

void WebTransportSession::connectStreamEndTimedOut() {
    if (!readerRunning_ || connectStreamEndExpired_) return;
    connectStreamEndExpired_ = true;
    // A peer whose FIN is late (after its CLOSE capsule, or in answer to this side's) sent
    // nothing wrong: it is told that nothing more is read (WT_SESSION_GONE). This side's FIN
    // stays, and with it the capsule it ends; only a side still open (its FIN not yet sent) is
    // reset, with the same code.
    const std::uint64_t code = WebTransportStreamErrorCode::sessionGone;
    const bool reset = !connectSendEnded_;
    connectSendEnded_ = true;
    log(LogLevel::warning, peerClosed_ ? "No FIN after the CLOSE capsule in time: stopped reading"
                                       : "The peer did not end the CONNECT stream in time: stopped reading");
    // Ending the stream ends the reader's wait too (its read fails).
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), code, reset]() -> asio::awaitable<void> {
            try {
                if (reset) co_await self->connectStream_->reset(code);
                co_await self->connectStream_->stopSending(code);
            } catch (const std::exception&) {
                // A stream the connection has already let go needs nothing more.
            }
        },
        asio::detached);
}

asio::awaitable<void> WebTransportSession::finishConnectStream(ReadEnd readEnd) {
    // The transport lets the CONNECT stream go (and hands the peer its stream slot back) only
    // once both directions are over: a closed session must not leave either open.
    // Timed out: the stream was ended both ways as the bound passed.
    if (readEnd == ReadEnd::connectionGone || readEnd == ReadEnd::timedOut) co_return;
    const bool malformed = readEnd == ReadEnd::malformed;
    const std::uint64_t code =
        malformed ? http3::wireValue(http3::HTTP3ErrorCode::messageError) : WebTransportStreamErrorCode::sessionGone;
    try {
        if (malformed && peerClosed_) {
            // Bytes after the peer's CLOSE capsule: the FIN that answered it is taken back where
            // the transport still can (the peer has closed: no capsule of ours is lost to it).
            connectSendEnded_ = true;
            co_await connectStream_->reset(code);
        } else if (!connectSendEnded_) {
            connectSendEnded_ = true;
            // A peer that reset its side, or broke the capsule protocol (a stream error), gets a
            // reset; otherwise the session ends cleanly.
            if (readEnd == ReadEnd::failed || malformed)
                co_await connectStream_->reset(code);
            else
                co_await connectStream_->closeWrite();
        }
        // Closed while the peer's side was still open (a malformed message, a local close
        // answered with anything but the peer's CLOSE capsule and FIN): nothing more is read.
        if (readEnd == ReadEnd::open || malformed) co_await connectStream_->stopSending(code);
    } catch (const std::exception&) {
        // A stream the connection has already let go needs nothing more.
    }
}

void WebTransportSession::logReadError(const std::exception& error) {
    if (sessionLogger().isEnabled(LogLevel::trace))
        log(LogLevel::trace, std::string("CONNECT stream read error (session may be closing): ") + error.what());
}

void WebTransportSession::handleCapsule(WebTransportCapsule capsule) {
    if (sessionLogger().isEnabled(LogLevel::debug)) log(LogLevel::debug, "Received capsule: " + capsule.description());
    if (const auto* close = capsule.getIf<WebTransportCapsule::Close>()) {
        WebTransportSessionCloseInfo info = close->info;
        capsuleEvents_.push(std::move(capsule));
        log(LogLevel::info, "Received CLOSE capsule",
            {{"errorCode", std::to_string(info.errorCode)}, {"reason", info.reason}});
        closeInfo_ = info;
        transitionToClosed(std::move(info));
        return;
    }
    if (capsule.getIf<WebTransportCapsule::Drain>()) {
        capsuleEvents_.push(std::move(capsule));
        log(LogLevel::info, "Received DRAIN capsule");
        if (isEstablished()) state_ = WebTransportSessionState::draining();
        return;
    }
    const std::uint64_t type = capsule.capsuleType();
    capsuleEvents_.push(std::move(capsule));
    if (sessionLogger().isEnabled(LogLevel::trace)) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(type));
        log(LogLevel::trace, std::string("Ignoring unknown capsule type 0x") + hex);
    }
}

asio::awaitable<void> WebTransportSession::close(const WebTransportSessionCloseInfo& closing) {
    const WebTransportSessionCloseInfo info = closing;
    if (!isEstablished() && !isDraining()) co_return;
    log(LogLevel::info, "Closing WebTransport session",
        {{"errorCode", std::to_string(info.errorCode)}, {"reason", info.reason}});
    // Closed before the first wait: nothing else may start on this session meanwhile, and a second
    // close sends no second capsule. The closing line follows the capsule's fate.
    closeInfo_ = info;
    connectSendEnded_ = true;
    transitionToClosed(info, /*logClosed=*/false);
    try {
        co_await connectStream_->write(WebTransportCapsuleCodec::encodeClose(info.errorCode, info.reason));
        co_await connectStream_->closeWrite();
    } catch (const std::exception& error) {
        log(LogLevel::warning, std::string("Failed to send CLOSE capsule: ") + error.what());
    }
    log(LogLevel::info, "WebTransport session closed", {{"closeInfo", info.description()}});
}

asio::awaitable<void> WebTransportSession::drain() {
    if (!isEstablished()) co_return;
    log(LogLevel::info, "Draining WebTransport session");
    state_ = WebTransportSessionState::draining();
    co_await connectStream_->write(WebTransportCapsuleCodec::encodeDrain());
}

asio::awaitable<void> WebTransportSession::abort(std::uint32_t applicationErrorCode) {
    log(LogLevel::info, "Aborting WebTransport session", {{"errorCode", std::to_string(applicationErrorCode)}});
    connectSendEnded_ = true;
    try {
        co_await connectStream_->reset(WebTransportStreamErrorCode::toHTTP3ErrorCode(applicationErrorCode));
    } catch (const std::exception&) {
        // The reset reports nothing: a stream the QUIC layer has forgotten needs none.
    }
    transitionToClosed(WebTransportSessionCloseInfo{applicationErrorCode, "Session aborted"});
}

void WebTransportSession::transitionToClosed(std::optional<WebTransportSessionCloseInfo> info, bool logClosed) {
    if (isClosed()) return;
    logClosed = logClosed && logs(LogLevel::info);
    const std::string text = !logClosed ? std::string() : info ? info->description() : "none";
    state_ = info ? WebTransportSessionState::closed(std::move(*info)) : WebTransportSessionState::closed();
    startConnectStreamEndTimer();
    if (auto observer = std::exchange(closingObserver_, nullptr)) observer();
    incomingBidi_.finish();
    incomingUni_.finish();
    incomingDatagrams_.finish();
    capsuleEvents_.finish();

    // The session's streams end with it, on the wire: RESET_STREAM for what this side sends,
    // STOP_SENDING for what the peer sends (both for a bidirectional stream), with WT_SESSION_GONE.
    // A direction already over sends nothing: the transport knows.
    std::vector<WebTransportStream> streams;
    for (auto& [id, stream] : activeBidiStreams_) streams.push_back(stream);
    for (auto& [id, stream] : activeUniStreams_) streams.push_back(stream);
    activeBidiStreams_.clear();
    activeUniStreams_.clear();
    if (!streams.empty()) {
        asio::co_spawn(
            executor_,
            [host = host_, streams = std::move(streams)]() -> asio::awaitable<void> {
                for (const auto& stream : streams) {
                    const bool bidi = stream.isBidirectional();
                    co_await endGone(stream.quicStream(), bidi || stream.isLocal(), bidi || !stream.isLocal());
                }
                if (auto connection = host.lock()) {
                    for (const auto& stream : streams) connection->streamPriorities().forgetStream(stream.id());
                }
            },
            asio::detached);
    }
    if (logClosed) log(LogLevel::info, "WebTransport session closed", {{"closeInfo", text}});
    if (!keepAlive_.empty() || !closedActions_.empty()) {
        // Run and released from the loop, not from inside the connection's own call chain.
        asio::post(executor_, [held = std::move(keepAlive_), actions = std::move(closedActions_)]() {
            for (const auto& action : actions) action();
        });
        keepAlive_.clear();
        closedActions_.clear();
    }
}

// Streams and datagrams.

asio::awaitable<WebTransportStream> WebTransportSession::openStream(quic::StreamPriority priority,
                                                                    WebTransportStreamDirection direction) {
    if (!isEstablished()) throw WebTransportError::sessionNotEstablished();
    auto host = host_.lock();
    if (!host) throw WebTransportError::sessionNotEstablished();
    auto quicConnection = host->quicConnection();
    const bool uni = direction == WebTransportStreamDirection::unidirectional;
    // (g++ 12 miscompiles co_await inside a conditional expression.)
    std::shared_ptr<quic::QUICStreamProtocol> quicStream;
    if (uni)
        quicStream = co_await quicConnection->openUniStream();
    else
        quicStream = co_await quicConnection->openStream();
    if (uni)
        co_await WebTransportStreamFraming::writeUnidirectionalHeader(*quicStream, sessionID_);
    else
        co_await WebTransportStreamFraming::writeBidirectionalHeader(*quicStream, sessionID_);
    WebTransportStream stream(quicStream, sessionID_, direction, true, priority);
    const std::uint64_t id = quicStream->id();
    track(stream);
    host->streamPriorities().recordSentPriorityUpdate(id, priority);
    host->streamPriorities().registerActiveResponseStream(id, priority);
    if (logs(LogLevel::trace))
        log(LogLevel::trace, uni ? "Opened uni stream" : "Opened bidi stream",
            {{"streamID", std::to_string(id)}, {"priority", priority.description()}});
    co_return stream;
}

asio::awaitable<WebTransportStream> WebTransportSession::openBidirectionalStream(quic::StreamPriority priority) {
    co_return co_await openStream(priority, WebTransportStreamDirection::bidirectional);
}

asio::awaitable<WebTransportStream> WebTransportSession::openUnidirectionalStream(quic::StreamPriority priority) {
    co_return co_await openStream(priority, WebTransportStreamDirection::unidirectional);
}

Bytes WebTransportSession::frameDatagram(ByteSpan payload, std::uint64_t quarterStreamID) {
    return WebTransportDatagramFraming::frameDatagram(payload, quarterStreamID);
}

asio::awaitable<void> WebTransportSession::sendDatagram(Bytes payload) {
    if (!isEstablished()) throw WebTransportError::sessionNotEstablished();
    auto host = host_.lock();
    if (!host) throw WebTransportError::sessionNotEstablished();
    Bytes datagram = frameDatagram(payload, quarterStreamID());
    const std::size_t total = datagram.size();
    try {
        co_await host->quicConnection()->sendDatagram(std::move(datagram));
    } catch (const std::exception& error) {
        throw WebTransportError::datagramError("Failed to send datagram for session " + std::to_string(sessionID_),
                                               std::string(error.what()));
    }
    if (logs(LogLevel::trace))
        log(LogLevel::trace, "Datagram sent",
            {{"quarterStreamID", std::to_string(quarterStreamID())},
             {"payloadSize", std::to_string(payload.size())},
             {"totalSize", std::to_string(total)}});
}

void WebTransportSession::deliverDatagram(Bytes payload) {
    if (!isEstablished() && !isDraining()) return;
    incomingDatagrams_.push(std::move(payload));
}

asio::awaitable<void> WebTransportSession::deliverIncomingBidirectionalStream(
    std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) {
    co_await deliverIncomingStream(std::move(stream), std::move(initialData), WebTransportStreamDirection::bidirectional);
}

asio::awaitable<void> WebTransportSession::deliverIncomingUnidirectionalStream(
    std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) {
    co_await deliverIncomingStream(std::move(stream), std::move(initialData), WebTransportStreamDirection::unidirectional);
}

asio::awaitable<void> WebTransportSession::deliverIncomingStream(std::shared_ptr<quic::QUICStreamProtocol> quicStream,
                                                                 Bytes initialData,
                                                                 WebTransportStreamDirection direction) {
    const bool uni = direction == WebTransportStreamDirection::unidirectional;
    if (!isEstablished() && !isDraining()) {
        // A stream of a session that is gone.
        co_await endGone(std::move(quicStream), !uni, true);
        co_return;
    }
    const quic::StreamPriority priority = uni ? quic::StreamPriority::webTransportUni : quic::StreamPriority::webTransportBidi;
    WebTransportStream stream(quicStream, sessionID_, direction, false, priority, std::move(initialData));
    const std::uint64_t id = quicStream->id();
    track(stream);
    if (auto host = host_.lock()) {
        host->streamPriorities().recordSentPriorityUpdate(id, priority);
        host->streamPriorities().registerActiveResponseStream(id, priority);
    }
    // Waits while the application has not taken the streams before it: the stream stays unread,
    // so QUIC flow control and the peer's stream limit hold the peer back.
    auto& queue = uni ? incomingUni_ : incomingBidi_;
    const bool queued = co_await queue.push(stream);
    if (!queued) {
        // The session ended meanwhile; its close has reset the streams of its tables.
        co_return;
    }
    if (logs(LogLevel::trace))
        log(LogLevel::trace, uni ? "Delivered incoming uni stream" : "Delivered incoming bidi stream",
            {{"streamID", std::to_string(id)}, {"priority", priority.description()}});
}

void WebTransportSession::track(WebTransportStream& stream) {
    const std::uint64_t id = stream.id();
    (stream.isUnidirectional() ? activeUniStreams_ : activeBidiStreams_).insert_or_assign(id, stream.record());
    // A stream whose both directions are over leaves the tables (and the priority tables).
    stream.onEnded([weak = weak_from_this(), id]() {
        if (auto session = weak.lock()) session->removeStream(id);
    });
    // So does a stream the application let go of: the tables would otherwise hold it, and its
    // slot, for as long as the session lives (a message taken from the initial data never shows
    // its end to the application; a peer's reset after a stop is seen by no read).
    stream.onReleased([weak = weak_from_this(), id]() {
        if (auto session = weak.lock()) session->streamReleased(id);
    });
}

void WebTransportSession::streamReleased(std::uint64_t streamID) {
    auto& table = activeBidiStreams_.contains(streamID) ? activeBidiStreams_ : activeUniStreams_;
    const auto it = table.find(streamID);
    if (it == table.end()) return;
    WebTransportStream stream = std::move(it->second);
    table.erase(it);
    if (auto host = host_.lock()) host->streamPriorities().forgetStream(streamID);
    // Ended, and let go of, from the loop rather than from whatever dropped the last handle. Once
    // the transport is done with both directions, the stream's slot goes back to the peer.
    asio::co_spawn(
        executor_,
        [stream = std::move(stream)]() -> asio::awaitable<void> {
            const std::uint64_t code = WebTransportStreamErrorCode::toHTTP3ErrorCode(0);
            try {
                if (!stream.isWriteOver())
                    co_await stream.quicStream()->reset(code);
                else if (!stream.isReadOver())
                    co_await stream.quicStream()->stopSending(code);
            } catch (const std::exception&) {
                // A stream the transport has already released needs nothing more.
            }
        },
        asio::detached);
}

void WebTransportSession::removeStream(std::uint64_t streamID) {
    activeBidiStreams_.erase(streamID);
    activeUniStreams_.erase(streamID);
    if (auto host = host_.lock()) host->streamPriorities().forgetStream(streamID);
}

asio::awaitable<void> WebTransportSession::setStreamPriority(quic::StreamPriority priority, std::uint64_t streamID) {
    if (!activeBidiStreams_.contains(streamID) && !activeUniStreams_.contains(streamID))
        throw WebTransportError::unknownStream(streamID);
    auto host = host_.lock();
    if (!host) throw WebTransportError::unknownStream(streamID);
    host->streamPriorities().recordSentPriorityUpdate(streamID, priority);
    host->streamPriorities().registerActiveResponseStream(streamID, priority);
    // PRIORITY_UPDATE names only streams a request could use: the client's bidirectional ones.
    if (role_ == Role::client && streamID % 4 == 0) co_await host->sendPriorityUpdate(streamID, priority);
    if (logs(LogLevel::trace))
        log(LogLevel::trace, "Updated stream priority",
            {{"streamID", std::to_string(streamID)}, {"priority", priority.description()}});
}

quic::StreamPriority WebTransportSession::streamPriority(std::uint64_t streamID) const {
    if (auto host = host_.lock()) return host->streamPriorities().priority(streamID);
    return quic::StreamPriority::defaultPriority;
}

std::vector<WebTransportStream> WebTransportSession::priorityOrderedStreams() const {
    std::vector<WebTransportStream> out;
    auto host = host_.lock();
    if (!host) return out;
    for (std::uint64_t id : host->streamPriorities().priorityOrderedStreamIDs()) {
        std::optional<WebTransportStream> stream;
        if (auto it = activeBidiStreams_.find(id); it != activeBidiStreams_.end())
            stream = it->second.handle();
        else if (auto u = activeUniStreams_.find(id); u != activeUniStreams_.end())
            stream = u->second.handle();
        if (stream) out.push_back(std::move(*stream));
    }
    return out;
}

std::string WebTransportSession::debugDescription() const {
    return "WebTransportSession(sessionID=" + std::to_string(sessionID_) + ", state=" + state_.description() +
           ", role=" + std::string(description(role_)) + ", bidiStreams=" + std::to_string(activeBidiStreams_.size()) +
           ", uniStreams=" + std::to_string(activeUniStreams_.size()) + ")";
}

}  // namespace corvalis::webtransport
