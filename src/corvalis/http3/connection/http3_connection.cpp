#include "corvalis/http3/connection/http3_connection.h"

#include <chrono>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/endpoint/managed_errors.h"

namespace corvalis::http3 {

namespace {

Logger& connectionLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static Logger& logger = *new Logger(CorvalisLogging::logger("http3.connection"));
    return logger;
}

}  // namespace

std::string_view toString(HTTP3ConnectionRole role) noexcept {
    return role == HTTP3ConnectionRole::client ? "client" : "server";
}

std::string HTTP3ConnectionState::description() const {
    switch (kind) {
        case Kind::idle: return "idle";
        case Kind::initializing: return "initializing";
        case Kind::ready: return "ready";
        case Kind::goingAway: return "goingAway(lastStreamID: " + std::to_string(lastStreamID) + ")";
        case Kind::closed: return "closed";
    }
    return "idle";
}

std::shared_ptr<HTTP3Connection> HTTP3Connection::create(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection,
                                                         Role role, HTTP3Settings settings) {
    return std::shared_ptr<HTTP3Connection>(new HTTP3Connection(std::move(quicConnection), role, std::move(settings)));
}

HTTP3Connection::HTTP3Connection(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection, Role role,
                                 HTTP3Settings settings)
    : quic_(std::move(quicConnection)),
      role_(role),
      localSettings_(std::move(settings)),
      nextStreamID_(role == Role::client ? 0 : 1),
      logger_(connectionLogger()) {
    // A smaller field-section limit of the caller's settings bounds the QPACK decoder too.
    if (localSettings_.maxFieldSectionSize < qpackDecoder_.maxHeaderListSize)
        qpackDecoder_.maxHeaderListSize = localSettings_.maxFieldSectionSize;
}

HTTP3Settings HTTP3Connection::announcedSettings() const {
    // SETTINGS_MAX_FIELD_SECTION_SIZE announces what the QPACK decoder takes, so a peer knows the
    // limit that a HEADERS frame is refused above before its payload is held.
    HTTP3Settings announced = localSettings_;
    announced.maxFieldSectionSize = fieldSectionLimit();
    return announced;
}

HTTP3Connection::~HTTP3Connection() {
    incomingRequests_.finish();
    incomingExtendedConnect_.finish();
}

void HTTP3Connection::setState(State state) {
    state_ = state;
    stateChanged_.notifyAll();
}

void HTTP3Connection::addCloseObserver(std::function<void()> observer) {
    if (isClosed()) {
        observer();
        return;
    }
    closeObservers_.push_back(std::move(observer));
}

void HTTP3Connection::markClosed(std::optional<HTTP3ErrorCode> code) {
    const bool wasClosed = isClosed();
    if (!closeError_ && code) closeError_ = code;
    setState(State::closed());
    incomingRequests_.finish();
    incomingExtendedConnect_.finish();
    if (wasClosed) return;
    auto observers = std::move(closeObservers_);
    closeObservers_.clear();
    for (auto& observer : observers) observer();
}

asio::awaitable<void> HTTP3Connection::initialize() {
    if (state_.kind != State::Kind::idle) throw HTTP3Error::internalError("Connection already initialized");
    setState(State::initializing());
    auto self = shared_from_this();
    executor_ = co_await asio::this_coro::executor;

    // A server connection handed over before its handshake completes may already write: its
    // control and QPACK streams (SETTINGS) then leave right behind its first flight, and the
    // client has them when its own handshake completes.
    const bool opensEarly = !quic_->isEstablished() && quic_->canWriteStreams();
    if (opensEarly) {
        co_await openControlStream();
        co_await openQPACKStreams();
    }

    if (!quic_->isEstablished()) {
        // The handshake wait runs beside a deadline; whichever ends first decides.
        struct HandshakeWait {
            Notifier done;
            bool finished = false;
            std::exception_ptr error;
        };
        auto wait = std::make_shared<HandshakeWait>();
        spawnDetached(*executor_, [quic = quic_, wait]() -> asio::awaitable<void> {
            try {
                co_await quic->waitForHandshake();
            } catch (...) {
                wait->error = std::current_exception();
            }
            wait->finished = true;
            wait->done.notifyAll();
        });
        // The wait may be over already: on a connection that closed before this task ran (a
        // transport error in the same read round as the handshake's end) it fails at once, inside
        // the spawn, and its notification went to no one.
        if (!wait->finished) co_await waitForNotification(wait->done, handshakeTimeout);
        if (!wait->finished) {
            setState(State::closed());
            throw HTTP3Error::internalError("QUIC handshake did not complete within timeout");
        }
        if (wait->error) {
            markClosed(std::nullopt);
            throw HTTP3Error::internalError("QUIC connection closed before the handshake completed", wait->error);
        }
    }

    if (!opensEarly) {
        co_await openControlStream();
        co_await openQPACKStreams();
    }
    spawnDetached(*executor_, processIncomingStreams(weak_from_this(), quic_));
}

asio::awaitable<void> HTTP3Connection::waitForReady(Duration timeout) {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw HTTP3Error(HTTP3ErrorCode::missingSettings, "Timed out waiting for peer SETTINGS");
        // A closed connection stays closed, whatever arrived before it closed.
        if (isClosed()) throw HTTP3Error::internalError("Connection closed before ready");
        if (isReady()) co_return;
        if (peerSettings_) {
            setState(State::ready());
            co_return;
        }
        co_await waitForNotification(stateChanged_, std::chrono::duration_cast<Duration>(deadline - now));
    }
}

asio::awaitable<void> HTTP3Connection::goaway(std::uint64_t lastStreamID) {
    if (!localControlStream_) throw HTTP3Error::closedCriticalStream("Control stream not open");
    auto self = shared_from_this();
    auto stream = localControlStream_;
    co_await stream->write(HTTP3FrameCodec::encode(HTTP3Frame::goaway(lastStreamID)));
    sentGoawayStreamID_ = lastStreamID;
    setState(State::goingAway(lastStreamID));
}

asio::awaitable<void> HTTP3Connection::sendShutdownGoaway() {
    auto self = shared_from_this();
    if (!isReady()) co_return;
    std::uint64_t id = role_ == Role::server ? nextPeerRequestStreamID_ : 0;
    if (sentGoawayStreamID_) id = std::min(id, *sentGoawayStreamID_);  // a GOAWAY limit never grows
    bool sent = true;
    try {
        co_await goaway(id);
    } catch (...) {
        sent = false;
    }
    // Give the send loop a turn so that the GOAWAY leaves before anything that ends the connection.
    if (sent) {
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<void> HTTP3Connection::close(HTTP3ErrorCode error) {
    auto self = shared_from_this();
    co_await sendShutdownGoaway();
    markClosed(error);
    co_await notifyWebTransportClosing();
    auto quic = quic_;
    // One more turn of the loop lets what the streams queued leave before CONNECTION_CLOSE.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    co_await quic->close(wireValue(error), std::string(reason(error)));
}

asio::awaitable<void> HTTP3Connection::notifyWebTransportClosing() {
    if (!webTransportHandler_ || webTransportClosingSent_) co_return;
    webTransportClosingSent_ = true;
    auto handler = webTransportHandler_;
    co_await handler->connectionClosing();
}

asio::awaitable<void> HTTP3Connection::sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) {
    if (!localControlStream_) throw HTTP3Error::closedCriticalStream("Control stream not open");
    auto self = shared_from_this();
    auto stream = localControlStream_;
    co_await stream->write(HTTP3FrameCodec::encode(HTTP3Frame::priorityUpdateRequest(streamID, priority)));
    priorities_.recordSentPriorityUpdate(streamID, priority);
}

bool HTTP3Connection::mayNameRequestStream(std::uint64_t streamID) const {
    // Requests travel only on client-initiated bidirectional streams, and only on those the
    // stream limit this side announced lets the client open (RFC 9218 section 7.2).
    if (streamID % 4 != 0) return false;
    const auto limit = quic_->peerStreamLimit(true);
    return !limit || streamID / 4 < *limit;
}

void HTTP3Connection::receivePriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) {
    // A stream with a recorded priority takes the update at once; for any other the update waits
    // for the request among a bounded number of others (one for a stream that already ended is
    // among the first to go).
    priorities_.handlePriorityUpdate(streamID, priority);
}

bool HTTP3Connection::ownsStream(std::uint64_t streamID) const {
    if (webTransportHandler_ && webTransportHandler_->ownsSession(streamID)) return true;
    return localControlStream_ && localControlStream_->id() == streamID;
}

asio::awaitable<void> HTTP3Connection::closeForError(HTTP3ErrorCode code) {
    if (isClosed()) co_return;
    CORVALIS_LOG_AT(logger_, LogLevel::warning, "HTTP3/HTTP3Connection", "close(error:)",
                    "Closing connection with " + std::string(description(code)) +
                        " (role=" + std::string(toString(role_)) + ")");
    co_await close(code);
}

std::string HTTP3Connection::debugDescription() const {
    std::string text = "HTTP3Connection(role=" + std::string(toString(role_)) + ", state=" + state_.description();
    if (peerSettings_) text += ", peerSettings=" + peerSettings_->description();
    text += ", localSettings=" + localSettings_.description() + ")";
    return text;
}

asio::awaitable<HTTP3Frame> HTTP3Connection::readNextFrame(quic::QUICStreamProtocol& stream, Bytes& buffer) {
    while (true) {
        if (!buffer.empty()) {
            auto decoded = HTTP3FrameCodec::decode(buffer);
            if (decoded) {
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded->second));
                co_return std::move(decoded->first);
            }
            if (!decoded.error().isInsufficientData()) decoded.error().raise();
        }
        Bytes chunk = co_await stream.read();
        if (chunk.empty()) throw HTTP3Error::missingSettings();
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    }
}

std::pair<std::vector<HTTP3Frame>, std::size_t> HTTP3Connection::decodeFramesFromBuffer(Bytes& buffer) {
    if (buffer.empty()) return {{}, 0};
    auto decoded = HTTP3FrameCodec::decodeAll(buffer);
    if (!decoded) decoded.error().raise();
    auto [frames, used] = std::move(*decoded);
    if (used > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    return {std::move(frames), used};
}

Bytes HTTP3Connection::encodeFieldSection(const HeaderList& fields) const {
    return HTTP3FrameCodec::encode(HTTP3Frame::headers(qpackEncoder_.encode(fields)));
}

HeaderList HTTP3Connection::decodeFieldSection(ByteSpan section) const {
    auto decoded = qpackDecoder_.decode(section);
    if (!decoded) decoded.error().raise();
    return std::move(*decoded);
}

}  // namespace corvalis::http3
