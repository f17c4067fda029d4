#pragma once
// The WebTransport side of one HTTP/3 connection: its table of open
// sessions (a session leaves it as it closes), the sessions that closed but
// whose CONNECT stream has not yet ended both ways (they count toward the
// quota with the open ones, as do the places held for sessions this side
// asked for and whose CONNECT is not yet answered), a bounded record of the
// sessions that ended
// (their late streams are refused), the creation of
// client and server sessions after an Extended CONNECT, the routing of the
// peer's WebTransport streams to their sessions and one datagram router that
// hands received HTTP datagrams to the session their quarter stream ID names.
// The HTTP/3 connection owns one and calls it for every peer stream that
// names a session, and when it closes.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/http3/connection/http3_webtransport_handler.h"
#include "corvalis/http3/http3_message.h"
#include "corvalis/quic/endpoint/async_support.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/webtransport/session/webtransport_session.h"
#include "corvalis/webtransport/session/webtransport_session_host.h"

namespace corvalis::webtransport {

class WebTransportSessionRegistry : public http3::HTTP3WebTransportHandler,
                                    public std::enable_shared_from_this<WebTransportSessionRegistry> {
  public:
    /// `maxSessions`: the local WebTransport session limit; absent or 0 means none.
    WebTransportSessionRegistry(asio::any_io_executor executor, std::weak_ptr<WebTransportSessionHost> host,
                                std::optional<std::uint64_t> maxSessions, WebTransportSessionLimits limits = {});

    [[nodiscard]] std::shared_ptr<WebTransportSession> webTransportSession(std::uint64_t sessionID) const;
    /// What the quota counts: the sessions registered and not closed, those that closed while
    /// their CONNECT stream has not ended both ways (a wait with a bound, the session's
    /// connectStreamEndTimeout), and the places held for CONNECTs not yet answered.
    [[nodiscard]] std::size_t activeWebTransportSessionCount() const noexcept {
        return sessions_.size() + closingSessions_.size() + reservedPlaces_;
    }
    [[nodiscard]] bool hasSessions() const noexcept override { return !sessions_.empty(); }
    [[nodiscard]] bool ownsSession(std::uint64_t sessionID) const override { return sessions_.contains(sessionID); }
    [[nodiscard]] std::optional<std::uint64_t> maxSessions() const noexcept { return maxSessions_; }
    [[nodiscard]] bool hasEndedSessions() const noexcept override { return !endedSessions_.empty(); }
    /// A session registered here that has ended, among the last `endedSessionMemory` to end.
    [[nodiscard]] bool endedSession(std::uint64_t sessionID) const override;

    /// How many ended sessions are remembered. Each was a CONNECT stream, but a peer can open
    /// and end sessions for as long as the connection lives (every slot comes back), so the
    /// record keeps only the most recent: 256 IDs, 2 KB. A late stream comes within about a
    /// round trip of its session's end; a session that fell out of the record has its late
    /// streams read as requests, as those of a session that never existed are.
    static constexpr std::size_t endedSessionMemory = 256;

    /// False (nothing registered) when the quota is full.
    bool tryRegisterWebTransportSession(const std::shared_ptr<WebTransportSession>& session);
    void registerWebTransportSession(const std::shared_ptr<WebTransportSession>& session);
    std::shared_ptr<WebTransportSession> unregisterWebTransportSession(std::uint64_t sessionID);

    /// Holds a place under the quota for a session this side is about to ask for, before its
    /// CONNECT is sent, so that no session the peer accepts is refused here. While the places
    /// are taken only because sessions that closed still wait for their CONNECT stream's end
    /// (each within its bound), waits for one to end; maxSessionsExceeded when open sessions
    /// and held places fill the quota, or when none came free within the bound.
    asio::awaitable<void> reserveSessionPlace();
    /// Gives a place held by reserveSessionPlace() back (the CONNECT failed or was refused).
    void releaseSessionPlace();
    /// After a client's Extended CONNECT: sessionRejected for a status outside 2xx, maxSessionsExceeded
    /// when the quota is full; otherwise the started session. `buffered`: CONNECT-stream bytes read
    /// past the response. `reserved`: the session takes the place reserveSessionPlace() held for it
    /// (the quota is not checked again).
    asio::awaitable<std::shared_ptr<WebTransportSession>> createClientWebTransportSession(
        std::shared_ptr<quic::QUICStreamProtocol> connectStream, const http3::HTTP3ResponseHead& response,
        Bytes buffered = {}, bool reserved = false);
    /// After an accepted Extended CONNECT (the 2xx answer already sent).
    asio::awaitable<std::shared_ptr<WebTransportSession>> createWebTransportSession(
        std::shared_ptr<quic::QUICStreamProtocol> connectStream, WebTransportSession::Role role, Bytes buffered = {});

    /// A peer unidirectional stream whose type 0x54 has been read, with the bytes after the type.
    /// One naming a session that ended is stopped with WT_SESSION_GONE; one naming no session
    /// is stopped with the stream code 0.
    asio::awaitable<void> routeWebTransportUniStream(std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) override;
    /// A peer bidirectional stream whose first varint names a registered session, or one that
    /// ended: that stream is reset and stopped with WT_SESSION_GONE.
    asio::awaitable<void> deliverBidirectionalStream(std::uint64_t sessionID,
                                                     std::shared_ptr<quic::QUICStreamProtocol> stream, Bytes initialData) override;
    /// A received HTTP datagram (quarter stream ID and payload).
    void routeDatagram(ByteSpan datagram);
    /// Starts the datagram router over the QUIC connection's datagrams unless one runs.
    void startDatagramRouting();
    /// The connection closes: stops routing, aborts every session still open with code 0, empties the table.
    asio::awaitable<void> connectionClosing() override;

    /// Keeps an object alive as long as the registry (the host adapter of an HTTP/3 connection).
    void retain(std::shared_ptr<void> object) { retained_ = std::move(object); }

    /// Every registered session, in both roles; ends when the connection closes.
    quic::AsyncQueue<std::shared_ptr<WebTransportSession>>& incomingWebTransportSessions() noexcept {
        return incomingSessions_;
    }

  private:
    /// A registered session closed: it leaves the table (unless another took its ID meanwhile), and
    /// counts among the closing sessions while its CONNECT stream is open.
    void forgetClosedSession(std::uint64_t sessionID, const WebTransportSession* closing);
    void rememberEndedSession(std::uint64_t sessionID);
    asio::awaitable<std::shared_ptr<WebTransportSession>> makeSession(
        std::shared_ptr<quic::QUICStreamProtocol> connectStream, WebTransportSession::Role role, Bytes buffered,
        bool reserved = false);
    void logQuotaExceeded(std::optional<std::uint64_t> sessionID) const;
    /// A place may have come free: every reserveSessionPlace() that waits looks again.
    void wakePlaceWaiters();

    asio::any_io_executor executor_;
    std::weak_ptr<WebTransportSessionHost> host_;
    std::optional<std::uint64_t> maxSessions_;
    WebTransportSessionLimits limits_;
    std::map<std::uint64_t, std::shared_ptr<WebTransportSession>> sessions_;
    /// The IDs of registered sessions that closed while their CONNECT stream was still open; each
    /// leaves once that stream has ended both ways.
    std::set<std::uint64_t> closingSessions_;
    /// Places held for CONNECTs of this side not yet answered.
    std::size_t reservedPlaces_ = 0;
    /// The waits of reserveSessionPlace() for a place to come free.
    std::vector<asio::steady_timer*> placeWaiters_;
    /// The IDs of ended sessions, the oldest first; at most endedSessionMemory.
    std::deque<std::uint64_t> endedSessions_;
    quic::AsyncQueue<std::shared_ptr<WebTransportSession>> incomingSessions_;
    std::shared_ptr<void> retained_;
    bool routerStarted_ = false;
    bool routing_ = false;
};

}  // namespace corvalis::webtransport
