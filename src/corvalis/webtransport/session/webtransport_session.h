#pragma once
// One WebTransport session on one HTTP/3 connection, either side. It owns
// the CONNECT stream: reads the peer's capsules from it, writes its own
// CLOSE and DRAIN capsules, keeps the tables of the session's streams,
// hands the peer's streams, datagrams and capsules to the application and
// runs the session's state machine. Everything runs on the endpoint's
// event-loop thread; waiters are resumed by posting.
//
// Every queue toward the application is bounded: datagrams and capsule
// events drop their oldest entry when full; the peer's streams wait for
// room, holding the peer back through QUIC flow control. A capsule larger
// than the capsule limit closes the session as a protocol violation. When
// the session ends it resets and stops the streams it still holds (each
// direction still open) with WT_SESSION_GONE, and so ends a peer's stream
// that comes for it later.
//
// The peer's CLOSE capsule closes the session at once and is answered at
// once with this side's FIN; the CONNECT stream stays until the peer's FIN
// follows. A malformed message there (a capsule that does not decode, bytes
// after the CLOSE capsule in any later packet, the stream's end inside a
// capsule) is answered with RESET_STREAM and STOP_SENDING carrying
// H3_MESSAGE_ERROR, never with a clean FIN. Whatever closed the session, the
// wait for the peer's end of the CONNECT stream is bounded
// (connectStreamEndTimeout): a peer whose FIN is late (after its CLOSE
// capsule, or in answer to this side's) gets STOP_SENDING with
// WT_SESSION_GONE, a late FIN being no malformed message. Until the CONNECT
// stream has so ended both ways, the session counts toward its connection's
// session limit.
//
// The tables keep a record of each stream, not a handle: a stream leaves
// them once both its directions are over, or once the application holds no
// handle of it any more (what the application left open is then reset or
// stopped), so the transport hands its slot back as soon as it is done.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/common/logger.h"
#include "corvalis/quic/endpoint/async_support.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/quic/stream/stream_priority.h"
#include "corvalis/webtransport/session/bounded_queue.h"
#include "corvalis/webtransport/session/webtransport_session_host.h"
#include "corvalis/webtransport/session/webtransport_stream.h"
#include "corvalis/webtransport/webtransport_capsule.h"
#include "corvalis/webtransport/webtransport_error.h"

namespace corvalis::webtransport {

struct WebTransportSessionLimits {
    /// The largest capsule (header included) read from the CONNECT stream.
    std::size_t maxCapsuleSize = WebTransportCapsuleReader::defaultMaxCapsuleSize;
    /// Received capsules kept for capsuleEvents(); the oldest are dropped beyond it.
    std::size_t maxPendingCapsuleEvents = 64;
    /// Received datagrams kept unread; the oldest are dropped beyond it.
    std::size_t maxPendingDatagrams = 256;
    /// Peer streams of each direction waiting to be accepted; more wait unread.
    std::size_t maxPendingIncomingStreams = 64;
    /// How long a closed session waits for the peer to end its side of the CONNECT stream (its FIN
    /// after its CLOSE capsule, or its answer to this side's) before ending it without the peer.
    /// The peer's FIN is due at once: this leaves room for a lossy path's retransmissions.
    Duration connectStreamEndTimeout = std::chrono::seconds(10);
};

class WebTransportSession : public std::enable_shared_from_this<WebTransportSession> {
  public:
    enum class Role : std::uint8_t { client, server };

    /// A session in `connecting` on the CONNECT stream. `initialBytes` are bytes of the CONNECT stream
    /// already read past the HTTP/3 message (the start of the peer's capsules).
    static std::shared_ptr<WebTransportSession> make(asio::any_io_executor executor,
                                                     std::shared_ptr<quic::QUICStreamProtocol> connectStream,
                                                     std::weak_ptr<WebTransportSessionHost> host, Role role,
                                                     Bytes initialBytes = {}, WebTransportSessionLimits limits = {});
    ~WebTransportSession();
    WebTransportSession(const WebTransportSession&) = delete;
    WebTransportSession& operator=(const WebTransportSession&) = delete;

    [[nodiscard]] std::uint64_t sessionID() const noexcept { return sessionID_; }
    [[nodiscard]] std::uint64_t quarterStreamID() const noexcept { return sessionID_ / 4; }
    [[nodiscard]] const std::shared_ptr<quic::QUICStreamProtocol>& connectStream() const noexcept { return connectStream_; }
    [[nodiscard]] Role role() const noexcept { return role_; }
    [[nodiscard]] const WebTransportSessionState& state() const noexcept { return state_; }
    [[nodiscard]] const std::optional<WebTransportSessionCloseInfo>& closeInfo() const noexcept { return closeInfo_; }
    [[nodiscard]] bool isEstablished() const noexcept;
    [[nodiscard]] bool isDraining() const noexcept;
    [[nodiscard]] bool isClosed() const noexcept;
    [[nodiscard]] const WebTransportSessionLimits& limits() const noexcept { return limits_; }

    /// Starts the capsule reader; internalError when the session is not `connecting`.
    void start();
    /// Sends CLOSE_WEBTRANSPORT_SESSION and FIN, then closes; does nothing unless established or draining.
    asio::awaitable<void> close(const WebTransportSessionCloseInfo& info);
    /// Sends DRAIN_WEBTRANSPORT_SESSION; only from `established`.
    asio::awaitable<void> drain();
    /// Resets the CONNECT stream with 0x52E4A40D + code and closes; in every state.
    asio::awaitable<void> abort(std::uint32_t applicationErrorCode);

    // Streams and datagrams.
    asio::awaitable<WebTransportStream> openBidirectionalStream(quic::StreamPriority priority = quic::StreamPriority::webTransportBidi);
    asio::awaitable<WebTransportStream> openUnidirectionalStream(quic::StreamPriority priority = quic::StreamPriority::webTransportUni);
    asio::awaitable<void> sendDatagram(Bytes payload);
    /// A received datagram's payload: queued while established or draining, dropped otherwise.
    void deliverDatagram(Bytes payload);
    /// A peer-opened stream and the bytes after its prefix. Waits while the application's queue is full;
    /// ends the stream (reset and stopped with WT_SESSION_GONE) when the session is not established
    /// or draining.
    asio::awaitable<void> deliverIncomingBidirectionalStream(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData);
    asio::awaitable<void> deliverIncomingUnidirectionalStream(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData);
    /// Forgets a stream of the tables (the QUIC stream is left alone); a stream leaves them by
    /// itself once both its directions are over, or once the application holds no handle of it.
    void removeStream(std::uint64_t streamID);
    [[nodiscard]] std::size_t activeBidirectionalStreamCount() const noexcept { return activeBidiStreams_.size(); }
    [[nodiscard]] std::size_t activeUnidirectionalStreamCount() const noexcept { return activeUniStreams_.size(); }
    [[nodiscard]] std::size_t activeStreamCount() const noexcept { return activeBidiStreams_.size() + activeUniStreams_.size(); }
    asio::awaitable<void> setStreamPriority(quic::StreamPriority priority, std::uint64_t streamID);
    [[nodiscard]] quic::StreamPriority streamPriority(std::uint64_t streamID) const;
    [[nodiscard]] std::vector<WebTransportStream> priorityOrderedStreams() const;

    /// The application's ends of the session's queues (one consumer each).
    BoundedQueue<WebTransportStream>& incomingBidirectionalStreams() noexcept { return incomingBidi_; }
    BoundedQueue<WebTransportStream>& incomingUnidirectionalStreams() noexcept { return incomingUni_; }
    quic::AsyncQueue<Bytes>& incomingDatagrams() noexcept { return incomingDatagrams_; }
    quic::AsyncQueue<WebTransportCapsule>& capsuleEvents() noexcept { return capsuleEvents_; }

    /// Keeps an object (the connection and endpoint of a session opened without a client) alive
    /// until the session closes.
    void keepAlive(std::shared_ptr<void> object) { keepAlive_.push_back(std::move(object)); }
    /// Runs (posted) once the session has closed.
    void onClosed(std::function<void()> action) { closedActions_.push_back(std::move(action)); }
    /// Runs at once, inside the step that closes the session (before anything is posted): the
    /// connection's registry stops routing to the session there.
    void observeClosing(std::function<void()> observer) { closingObserver_ = std::move(observer); }
    /// Whether the CONNECT stream still waits to end: the capsule reader runs until both of its
    /// directions are over (or the connection is gone), within connectStreamEndTimeout of the close.
    [[nodiscard]] bool connectStreamOpen() const noexcept { return readerRunning_; }
    /// Runs at once when the CONNECT stream has ended both ways, after the session closed; the
    /// registry counts the session toward its limit until then.
    void observeConnectStreamEnd(std::function<void()> observer) { connectStreamEndObserver_ = std::move(observer); }

    /// "WebTransportSession(sessionID=0, state=established, role=client, bidiStreams=1, uniStreams=0)".
    [[nodiscard]] std::string debugDescription() const;

    /// A session datagram: the quarter stream ID (below 2^62) as a varint, then the payload.
    static Bytes frameDatagram(ByteSpan payload, std::uint64_t quarterStreamID);

  private:
    WebTransportSession(asio::any_io_executor executor, std::shared_ptr<quic::QUICStreamProtocol> connectStream,
                        std::weak_ptr<WebTransportSessionHost> host, Role role, Bytes initialBytes,
                        WebTransportSessionLimits limits);
    asio::awaitable<void> readCapsuleLoop();
    /// How the capsule reader's last read of the CONNECT stream went; `malformed`: what the peer
    /// sent breaks the capsule protocol (a capsule that cannot be decoded or is too large, bytes
    /// after its CLOSE capsule in whichever read, or the stream's end inside a capsule).
    /// `timedOut`: the peer did not end its side within connectStreamEndTimeout of the close.
    enum class ReadEnd : std::uint8_t { open, fin, failed, malformed, connectionGone, timedOut };
    /// Ends what is left of the CONNECT stream once the session is closed, so the transport can
    /// release it: this side's sending (FIN, or a reset when the peer reset its own or broke the
    /// capsule protocol, bytes after its CLOSE capsule included) and the peer's (STOP_SENDING)
    /// unless the peer already ended it. The CONNECT stream is an HTTP/3 request stream and ends
    /// with HTTP/3 codes: H3_MESSAGE_ERROR for a malformed stream, WT_SESSION_GONE otherwise.
    asio::awaitable<void> finishConnectStream(ReadEnd readEnd);
    /// The session has closed while the reader still waits on the CONNECT stream: the wait gets
    /// its bound.
    void startConnectStreamEndTimer();
    /// The bound passed: the CONNECT stream is ended without the peer (which also ends the read).
    void connectStreamEndTimedOut();
    void logReadError(const std::exception& error);
    void handleCapsule(WebTransportCapsule capsule);
    /// Every way into `closed`; a second call does nothing. `logClosed` false: the caller writes the
    /// closing line itself.
    void transitionToClosed(std::optional<WebTransportSessionCloseInfo> info, bool logClosed = true);
    asio::awaitable<void> deliverIncomingStream(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData,
                                                WebTransportStreamDirection direction);
    asio::awaitable<WebTransportStream> openStream(quic::StreamPriority priority, WebTransportStreamDirection direction);
    /// Puts a record of a stream into its table until it ends or the application lets go of it.
    void track(WebTransportStream& stream);
    /// The application let go of the stream's last handle: the record leaves its table, and a
    /// direction the application left open is ended (RESET_STREAM, else STOP_SENDING).
    void streamReleased(std::uint64_t streamID);
    void log(LogLevel level, std::string_view message, LogMetadata metadata = {}) const;
    /// Whether a record of the level is written (check it before building one).
    static bool logs(LogLevel level) noexcept;

    asio::any_io_executor executor_;
    std::uint64_t sessionID_;
    std::shared_ptr<quic::QUICStreamProtocol> connectStream_;
    std::weak_ptr<WebTransportSessionHost> host_;
    Role role_;
    WebTransportSessionLimits limits_;
    WebTransportSessionState state_ = WebTransportSessionState::connecting();
    std::map<std::uint64_t, WebTransportStream> activeBidiStreams_;
    std::map<std::uint64_t, WebTransportStream> activeUniStreams_;
    BoundedQueue<WebTransportStream> incomingBidi_;
    BoundedQueue<WebTransportStream> incomingUni_;
    quic::AsyncQueue<Bytes> incomingDatagrams_;
    quic::AsyncQueue<WebTransportCapsule> capsuleEvents_;
    WebTransportCapsuleReader capsuleReader_;
    Bytes initialBytes_;
    std::optional<WebTransportSessionCloseInfo> closeInfo_;
    std::vector<std::shared_ptr<void>> keepAlive_;
    std::vector<std::function<void()>> closedActions_;
    std::function<void()> closingObserver_;
    std::function<void()> connectStreamEndObserver_;
    asio::steady_timer connectStreamEndTimer_;
    /// The capsule reader runs: the CONNECT stream has not ended both ways.
    bool readerRunning_ = false;
    /// The peer's CLOSE capsule was read: only its FIN may follow (this side's FIN answers it).
    bool peerClosed_ = false;
    bool connectStreamEndTimerStarted_ = false;
    bool connectStreamEndExpired_ = false;
    /// This side's sending on the CONNECT stream is over or being ended (close() or abort()).
    bool connectSendEnded_ = false;
};

/// "client" or "server".
std::string_view description(WebTransportSession::Role role) noexcept;

}  // namespace corvalis::webtransport
