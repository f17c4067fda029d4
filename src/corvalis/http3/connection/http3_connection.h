#pragma once
// One HTTP/3 connection (RFC 9114) over one QUIC connection, client or
// server role, on the QUIC connection's event loop. It owns the settings of
// both sides, the control and QPACK streams, the GOAWAY limits, the QPACK
// coder, the priority tables and the queues through which peer-initiated
// requests and Extended CONNECTs reach their users.
//
// Every operation runs on the loop thread; waits are notifications with a
// deadline. Tasks started for the connection (the incoming-stream loop and
// one task per peer stream) end when their streams end, at the latest when
// the QUIC connection shuts down.

#include <asio.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/common/logger.h"
#include "corvalis/http3/connection/async_wait.h"
#include "corvalis/http3/connection/http3_body.h"
#include "corvalis/http3/connection/http3_response.h"
#include "corvalis/http3/connection/http3_webtransport_handler.h"
#include "corvalis/http3/http3_error.h"
#include "corvalis/http3/http3_frame.h"
#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/http3/http3_message.h"
#include "corvalis/http3/http3_settings.h"
#include "corvalis/http3/http3_stream_priorities.h"
#include "corvalis/qpack/qpack_decoder.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::http3 {

enum class HTTP3ConnectionRole : std::uint8_t { client, server };
std::string_view toString(HTTP3ConnectionRole role) noexcept;

struct HTTP3ConnectionState {
    enum class Kind : std::uint8_t { idle, initializing, ready, goingAway, closed };
    Kind kind = Kind::idle;
    std::uint64_t lastStreamID = 0;  // goingAway only

    static HTTP3ConnectionState idle() { return {Kind::idle, 0}; }
    static HTTP3ConnectionState initializing() { return {Kind::initializing, 0}; }
    static HTTP3ConnectionState ready() { return {Kind::ready, 0}; }
    static HTTP3ConnectionState goingAway(std::uint64_t lastStreamID) { return {Kind::goingAway, lastStreamID}; }
    static HTTP3ConnectionState closed() { return {Kind::closed, 0}; }
    /// "idle", "ready", ..., "goingAway(lastStreamID: 8)".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const HTTP3ConnectionState&, const HTTP3ConnectionState&) = default;
};

/// The answer to an Extended CONNECT: the response head, the CONNECT stream
/// and the stream's bytes that followed the response HEADERS frame.
struct ExtendedConnectResult {
    HTTP3ResponseHead response;
    std::shared_ptr<quic::QUICStreamProtocol> stream;
    Bytes initialData;
};

class HTTP3Connection : public std::enable_shared_from_this<HTTP3Connection> {
public:
    using Role = HTTP3ConnectionRole;
    using State = HTTP3ConnectionState;

    /// The most bytes of one control-stream frame held while it arrives.
    static constexpr std::uint64_t maxControlFrameSize = 64 * 1024;
    /// The handshake wait of initialize().
    static constexpr Duration handshakeTimeout = std::chrono::seconds(30);

    static std::shared_ptr<HTTP3Connection> create(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection, Role role,
                                                   HTTP3Settings settings);
    ~HTTP3Connection();
    HTTP3Connection(const HTTP3Connection&) = delete;
    HTTP3Connection& operator=(const HTTP3Connection&) = delete;

    // Fields.
    [[nodiscard]] const std::shared_ptr<quic::QUICConnectionProtocol>& quicConnection() const noexcept { return quic_; }
    [[nodiscard]] Role role() const noexcept { return role_; }
    [[nodiscard]] const HTTP3Settings& localSettings() const noexcept { return localSettings_; }
    [[nodiscard]] const std::optional<HTTP3Settings>& peerSettings() const noexcept { return peerSettings_; }
    [[nodiscard]] const State& state() const noexcept { return state_; }
    [[nodiscard]] const std::optional<std::uint64_t>& goawayStreamID() const noexcept { return goawayStreamID_; }
    /// The last GOAWAY this side sent.
    [[nodiscard]] const std::optional<std::uint64_t>& sentGoawayStreamID() const noexcept { return sentGoawayStreamID_; }
    [[nodiscard]] std::uint64_t nextStreamID() const noexcept { return nextStreamID_; }
    [[nodiscard]] const std::shared_ptr<quic::QUICStreamProtocol>& localControlStream() const noexcept { return localControlStream_; }
    [[nodiscard]] const std::shared_ptr<quic::QUICStreamProtocol>& peerControlStream() const noexcept { return peerControlStream_; }
    [[nodiscard]] const std::shared_ptr<quic::QUICStreamProtocol>& localQPACKEncoderStream() const noexcept { return localQPACKEncoderStream_; }
    [[nodiscard]] const std::shared_ptr<quic::QUICStreamProtocol>& localQPACKDecoderStream() const noexcept { return localQPACKDecoderStream_; }
    [[nodiscard]] HTTP3StreamPriorities& streamPriorities() noexcept { return priorities_; }
    /// The error code with which the connection was closed, by either side or by QUIC.
    [[nodiscard]] const std::optional<HTTP3ErrorCode>& closeError() const noexcept { return closeError_; }

    /// Peer-initiated regular requests and Extended CONNECTs; they end when the connection closes.
    quic::AsyncQueue<HTTP3RequestContext>& incomingRequests() noexcept { return incomingRequests_; }
    quic::AsyncQueue<ExtendedConnectContext>& incomingExtendedConnect() noexcept { return incomingExtendedConnect_; }

    /// Waits for the QUIC handshake (30 s), opens the control and QPACK streams and starts
    /// reading the peer's streams.
    asio::awaitable<void> initialize();
    /// Returns once the peer's SETTINGS are known; fails at once when the connection closes;
    /// a zero time-out always fails with the time-out.
    asio::awaitable<void> waitForReady(Duration timeout);
    /// Writes GOAWAY on the control stream; the state becomes goingAway.
    asio::awaitable<void> goaway(std::uint64_t lastStreamID);
    /// When ready: GOAWAY naming the first request stream this side will not process (a
    /// server: one past the peer's last request stream; a client: 0). Errors are dropped.
    asio::awaitable<void> sendShutdownGoaway();
    /// GOAWAY when ready, then the QUIC connection closes with the code and its reason.
    asio::awaitable<void> close(HTTP3ErrorCode error);

    [[nodiscard]] bool isReady() const noexcept { return state_.kind == State::Kind::ready; }
    [[nodiscard]] bool isGoingAway() const noexcept { return state_.kind == State::Kind::goingAway; }
    [[nodiscard]] bool isClosed() const noexcept { return state_.kind == State::Kind::closed; }
    [[nodiscard]] const quic::SocketAddress& remoteAddress() const { return quic_->remoteAddress(); }
    [[nodiscard]] const std::optional<quic::SocketAddress>& localAddress() const { return quic_->localAddress(); }
    [[nodiscard]] std::string debugDescription() const;
    /// Told once when the connection closes (locally, by the peer or by QUIC).
    void addCloseObserver(std::function<void()> observer);
    /// The WebTransport side: streams of its sessions go to it, and it is told before the connection closes.
    void setWebTransportHandler(std::shared_ptr<HTTP3WebTransportHandler> handler) { webTransportHandler_ = std::move(handler); }
    [[nodiscard]] const std::shared_ptr<HTTP3WebTransportHandler>& webTransportHandler() const noexcept {
        return webTransportHandler_;
    }
    /// True for the CONNECT stream of a registered WebTransport session and for the local control
    /// stream.
    [[nodiscard]] bool ownsStream(std::uint64_t streamID) const;
    /// Sends PRIORITY_UPDATE for a request stream on the control stream and records the priority.
    asio::awaitable<void> sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority);
    /// Whether a PRIORITY_UPDATE from the client may name the stream: a client-initiated
    /// bidirectional stream within the stream limit announced to the client.
    [[nodiscard]] bool mayNameRequestStream(std::uint64_t streamID) const;

    /// One frame from the stream, with bytes carried over in the buffer.
    asio::awaitable<HTTP3Frame> readNextFrame(quic::QUICStreamProtocol& stream, Bytes& buffer);
    /// Every complete frame at the front of the buffer, which keeps the incomplete rest.
    std::pair<std::vector<HTTP3Frame>, std::size_t> decodeFramesFromBuffer(Bytes& buffer);

    // Client requests.
    /// Sends the request (its body as one DATA frame) and returns once the final response head arrived.
    asio::awaitable<HTTP3Response> sendRequest(HTTP3Request request);
    /// The same with a body the producer writes in chunks.
    asio::awaitable<HTTP3Response> sendRequestWithBodyWriter(HTTP3Request request, HTTP3BodyProducer producer);
    /// Reads the final response head of a request stream; 1xx heads are skipped.
    asio::awaitable<HTTP3Response> readResponseStreaming(std::shared_ptr<quic::QUICStreamProtocol> stream);
    /// Sends an Extended CONNECT and reads its response head; the stream stays open on 2xx.
    asio::awaitable<ExtendedConnectResult> sendExtendedConnect(HTTP3Request request);
    /// The final response head of an Extended CONNECT (1xx heads skipped); the reader keeps the
    /// bytes that followed it.
    asio::awaitable<HTTP3ResponseHead> readExtendedConnectResponse(quic::QUICStreamProtocol& stream,
                                                                   HTTP3FrameReader& reader);

    // Request streams (both roles).
    /// A peer's request stream from its first byte.
    asio::awaitable<void> handleIncomingRequestStream(
        std::shared_ptr<quic::QUICStreamProtocol> stream);
    /// The same for a stream whose first bytes were already read (looking for a session ID).
    asio::awaitable<void> handleIncomingRequestStreamWithBuffer(
        std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialBuffer);
    /// HEADERS, the writer's chunks as DATA frames, trailers when not empty, then FIN; any
    /// failure (the writer's included) resets the stream with H3_INTERNAL_ERROR. Whether the
    /// response went out whole.
    asio::awaitable<bool> sendResponseStreaming(std::int64_t status, HeaderList headers,
                                                std::optional<HeaderList> trailers,
                                                std::shared_ptr<quic::QUICStreamProtocol> stream,
                                                HTTP3BodyProducer writer);
    /// HEADERS only; the sending side stays open.
    asio::awaitable<void> sendResponseHeadersOnly(HTTP3ResponseHead head, std::shared_ptr<quic::QUICStreamProtocol> stream);

private:
    struct ResponseState;
    struct RequestReader;
    /// A request stream read up to its header section, with what came in the same reads.
    struct HeaderReadResult {
        HeaderList headers;
        bool isExtendedConnect = false;
        Bytes earlyBodyData;
        std::optional<HeaderList> earlyTrailers;
    };

    HTTP3Connection(std::shared_ptr<quic::QUICConnectionProtocol> quicConnection, Role role, HTTP3Settings settings);
    void setState(State state);
    /// The connection ended (locally or by QUIC): queues finish, waiters wake, observers run.
    void markClosed(std::optional<HTTP3ErrorCode> code);
    /// Tells the WebTransport side once that the connection is closing.
    asio::awaitable<void> notifyWebTransportClosing();
    /// Closes with the code unless already closed.
    asio::awaitable<void> closeForError(HTTP3ErrorCode code);

    asio::awaitable<void> openControlStream();
    asio::awaitable<void> openQPACKStreams();
    static asio::awaitable<void> processIncomingStreams(std::weak_ptr<HTTP3Connection> weak,
                                                       std::shared_ptr<quic::QUICConnectionProtocol> quic);
    /// One peer stream's task: its handler, between the task's starting and finished lines
    /// (written to `tracer`, given when tracing is on).
    static asio::awaitable<void> streamTask(std::weak_ptr<HTTP3Connection> weak,
                                            std::shared_ptr<quic::QUICStreamProtocol> stream,
                                            std::optional<Logger> tracer);
    asio::awaitable<void> handleIncomingUniStream(std::shared_ptr<quic::QUICStreamProtocol> stream);
    asio::awaitable<void> handleIncomingBidiStream(std::shared_ptr<quic::QUICStreamProtocol> stream);
    asio::awaitable<void> handleIncomingControlStream(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes remainingData);
    asio::awaitable<void> readControlFrames(std::shared_ptr<quic::QUICStreamProtocol> stream, HTTP3FrameReader& reader);
    /// A client's PRIORITY_UPDATE for a stream mayNameRequestStream() accepts.
    void receivePriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority);
    /// The peer's QPACK streams: with the static table only, what they carry is read and dropped.
    asio::awaitable<void> handleIncomingQPACKEncoderStream(
        std::shared_ptr<quic::QUICStreamProtocol> stream);
    asio::awaitable<void> handleIncomingQPACKDecoderStream(
        std::shared_ptr<quic::QUICStreamProtocol> stream);
    asio::awaitable<void> drainQPACKStream(std::shared_ptr<quic::QUICStreamProtocol> stream, bool encoder);
    /// The next whole control frame; nothing when the connection was closed for an error.
    asio::awaitable<std::optional<HTTP3Frame>> nextControlFrame(quic::QUICStreamProtocol& stream, HTTP3FrameReader& reader);

    // Client side.
    asio::awaitable<std::shared_ptr<quic::QUICStreamProtocol>> openRequestStream(const HTTP3Request& request, bool extendedConnect);
    Bytes encodeFieldSection(const HeaderList& fields) const;
    HeaderList decodeFieldSection(ByteSpan section) const;

    // Server side.
    /// The header section and, for a regular request, the DATA and trailers that came with
    /// it; nothing when the stream ends first. A malformed or forbidden frame, a field section
    /// that does not decode and an invalid trailer section throw.
    asio::awaitable<std::optional<HeaderReadResult>> readUntilHeaders(
        quic::QUICStreamProtocol& stream, HTTP3FrameReader& reader);
    [[noreturn]] static void throwUnexpectedRequestFrame(const HTTP3Frame& frame);
    void dispatchRegularRequest(HTTP3Request request, const std::shared_ptr<quic::QUICStreamProtocol>& stream, HTTP3Body body);
    void routeExtendedConnectRequest(HTTP3Request request, const std::shared_ptr<quic::QUICStreamProtocol>& stream, Bytes initialData);

    std::shared_ptr<quic::QUICConnectionProtocol> quic_;
    Role role_;
    /// The local settings as SETTINGS announces them: the field-section limit is the QPACK
    /// decoder's (or the smaller one the caller set).
    [[nodiscard]] HTTP3Settings announcedSettings() const;
    /// The largest HEADERS payload this side takes; a longer one is refused before it is held.
    [[nodiscard]] std::uint64_t fieldSectionLimit() const noexcept { return qpackDecoder_.maxHeaderListSize; }

    HTTP3Settings localSettings_;
    std::optional<HTTP3Settings> peerSettings_;
    State state_;
    qpack::QPACKEncoder qpackEncoder_;
    qpack::QPACKDecoder qpackDecoder_{256, 65536};
    std::shared_ptr<quic::QUICStreamProtocol> localControlStream_;
    std::shared_ptr<quic::QUICStreamProtocol> peerControlStream_;
    std::shared_ptr<quic::QUICStreamProtocol> localQPACKEncoderStream_;
    std::shared_ptr<quic::QUICStreamProtocol> localQPACKDecoderStream_;
    std::shared_ptr<quic::QUICStreamProtocol> peerQPACKEncoderStream_;
    std::shared_ptr<quic::QUICStreamProtocol> peerQPACKDecoderStream_;
    std::optional<std::uint64_t> goawayStreamID_;
    std::optional<std::uint64_t> sentGoawayStreamID_;
    std::uint64_t nextStreamID_;
    /// Server: one past the highest request stream the peer opened (the GOAWAY limit on close).
    std::uint64_t nextPeerRequestStreamID_ = 0;
    bool peerControlStreamReceived_ = false;
    bool peerQPACKEncoderStreamReceived_ = false;
    bool peerQPACKDecoderStreamReceived_ = false;
    HTTP3StreamPriorities priorities_;
    quic::AsyncQueue<HTTP3RequestContext> incomingRequests_;
    quic::AsyncQueue<ExtendedConnectContext> incomingExtendedConnect_;
    std::optional<HTTP3ErrorCode> closeError_;
    Notifier stateChanged_;
    std::vector<std::function<void()>> closeObservers_;
    std::optional<asio::any_io_executor> executor_;
    std::shared_ptr<HTTP3WebTransportHandler> webTransportHandler_;
    bool webTransportClosingSent_ = false;
    Logger logger_;
};

}  // namespace corvalis::http3
