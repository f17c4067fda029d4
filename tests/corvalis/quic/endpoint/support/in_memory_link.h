#pragma once
// Our client and our server connection joined by an in-memory link on one
// io_context with a manual clock: datagram by datagram, with deterministic
// drops, seeded random loss, reordering and duplication, and an optional
// Retry in front of the server.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvalis/common/clock.h"
#include "corvalis/quic/endpoint/managed_connection.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls_configuration.h"
#include "spawned_task.h"
#include "test_tls.h"

namespace corvalis::quic::testing {

enum class Direction : std::uint8_t { toServer, toClient };

struct LinkConfig {
    std::uint64_t seed = 1;
    double lossRate = 0.0;
    double duplicateRate = 0.0;
    double reorderRate = 0.0;
    Duration oneWayDelay = std::chrono::milliseconds(10);
    Duration jitter = std::chrono::milliseconds(8);
    /// Deterministic drops: the datagram's index in its direction (from 0) and its bytes.
    std::function<bool(Direction, std::size_t, ByteSpan)> drop;
    std::size_t serverSCIDLength = 8;
    QUICVersion version = QUICVersion::v1();
    bool enableDatagrams = false;
    bool clientAnnouncesDatagrams = true;
    bool serverAnnouncesDatagrams = true;
    /// Answer the client's first Initial with a Retry (a forged one first when asked).
    bool retry = false;
    bool forgedRetryFirst = false;
    bool secondRetry = false;
    std::function<void(TransportParameters&)> mutateServerParameters;
    std::function<void(tls::TLSConfiguration&)> mutateClientTLS;
    /// Generate packets only when a connection gives its send signal (as the UDP endpoint does),
    /// not on every step.
    bool flushOnSignalOnly = false;
    /// ECN: both connections enable it (their "socket" marks ECT(0) while they do), and the path
    /// may change the mark of each datagram (its index in its direction and the mark it left with).
    bool enableECN = false;
    std::function<ECNCodepoint(Direction, std::size_t, ECNCodepoint)> ecnPath;
    std::uint64_t initialMaxData = 10'000'000;
    std::uint64_t initialMaxStreamData = 1'000'000;
    std::function<void(tls::TLSConfiguration&)> mutateServerTLS;
    /// Session tickets: the server issues them from this store, the client keeps them here
    /// (under "127.0.0.1:4433").
    std::shared_ptr<tls::SessionTicketStore> serverTicketStore;
    std::shared_ptr<tls::ClientSessionCache> clientSessionCache;
    /// The client resumes this session (startWith0RTT) with this early data.
    std::optional<tls::CachedSession> resumeSession;
    std::optional<Bytes> earlyData;
    /// Deliver a short-header datagram only when its Destination Connection ID is one the receiving
    /// connection issued and the peer has not retired (as an endpoint's router does).
    bool routeByConnectionID = false;
    std::function<void(TransportParameters&)> mutateClientParameters;
    /// The server connection's stateless reset key (tokens of the IDs it issues).
    std::optional<Bytes> serverStatelessResetKey;
    /// Extra datagrams delivered just before a sent one (forged or replayed copies).
    std::function<void(Direction, std::size_t, const Bytes&, std::vector<Bytes>&)> inject;
    /// A connection that a timer ends is reported with both connections' state from just before
    /// (built before every timer run; benchmarks turn it off).
    bool describeTimerEnds = true;
    /// The source address of injected datagrams (by default the sender's own), and how much
    /// later than the datagram they copy they arrive (0: just before it).
    std::optional<SocketAddress> injectFrom;
    Duration injectDelay{0};
    /// Addresses nothing reaches and nothing comes from (a dead path).
    std::function<bool(const SocketAddress&)> blackHole;
};

struct LinkStats {
    std::size_t datagrams[2] = {0, 0};
    /// With an allocation counter set: heap allocations inside the connections' send calls
    /// (packet generation, timers) and receive calls (datagram processing).
    std::uint64_t sendAllocations = 0;
    std::uint64_t receiveAllocations = 0;
    /// Heap allocations in the event loop's handlers: the coroutines of the streams' readers and
    /// writers (what a read returns, a write copies) and the completions posted to them.
    std::uint64_t loopAllocations = 0;
    std::size_t dropped[2] = {0, 0};
    std::vector<std::size_t> clientDatagramSizes;
    std::uint64_t steps = 0;
    /// Datagrams from a new client address that the server refused (migration disabled).
    std::size_t refusedMigrations = 0;
    /// Short-header datagrams dropped for naming no connection ID of the receiver (routeByConnectionID).
    std::size_t unroutable[2] = {0, 0};
    /// Datagrams the server sent to an address the client never had (lost), and their sizes.
    std::size_t toUnknownAddress = 0;
    std::vector<std::size_t> toUnknownAddressSizes;
    /// Datagrams the client sent from the address it probes, and the server's to that address.
    std::size_t probeDatagrams[2] = {0, 0};
    std::vector<std::size_t> clientProbeSizes;
    /// The Destination Connection IDs of the server's short-header datagrams to the probed address.
    std::vector<ConnectionID> probePathDCIDs;
    std::string failure;
};

class InMemoryLink {
public:
    explicit InMemoryLink(LinkConfig config);
    ~InMemoryLink();

    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<ManagedConnection> client;
    std::shared_ptr<ManagedConnection> server;  // made when the client's first Initial arrives
    LinkStats stats;
    /// Called once the server connection exists (tests start their server side there).
    std::function<void(ManagedConnection&)> onServer;
    /// Reads a process-wide allocation count (benchmarks set it).
    std::function<std::uint64_t()> allocationCounter;

    /// Starts the client's handshake.
    void start();
    /// Moves datagrams and time until done() holds; false on a stall, a busy timer or the limit.
    bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(300));
    /// Seals frames as the server would at the application level and delivers them to the client.
    void injectFromServer(const std::vector<Frame>& frames);
    [[nodiscard]] Instant now() const { return clock.now(); }
    /// One line per connection on its recovery and handshake state, for failure messages.
    [[nodiscard]] std::string describe() const;
    /// The client's address as the server sees it; a test changes it to rebind the client (a NAT
    /// that gives it a new port), from the next datagram on.
    SocketAddress clientAddress{"127.0.0.1", 50000};
    static inline const SocketAddress serverAddress{"127.0.0.1", 4433};
    /// The client starts moving to a new local address ("a new socket"): probes leave from it and
    /// what the server sends there arrives through receiveOnProbePath; once the client's move
    /// succeeds it becomes clientAddress (the old one still receives what is in flight).
    void startClientMigration(const SocketAddress& newLocalAddress);
    /// Every address the client sent from (datagrams to others are lost).
    std::vector<SocketAddress> clientAddresses;
    /// Every datagram handed over in each direction, in order (when recording).
    std::vector<Bytes> recorded[2];
    bool record = false;

private:
    struct InFlight {
        Instant arrival;
        std::uint64_t order;
        Direction direction;
        Bytes bytes;
        ECNCodepoint ecn = ECNCodepoint::notECT;
        SocketAddress from;
        SocketAddress to;
    };
    void send(Direction direction, const DatagramBatch& batch);
    /// Client datagrams leave from `from`, server datagrams go to `to`.
    void send(Direction direction, const DatagramBatch& batch, const SocketAddress& from, const SocketAddress& to);
    void sendClientProbes();
    void settleClientMigration();
    std::optional<SocketAddress> clientProbeAddress_;
    void deliver(InFlight& datagram);
    void makeServer(ByteSpan firstInitial);
    void flush();
    void pollLoop();

    LinkConfig config_;
    std::mt19937_64 random_;
    void enqueue(InFlight datagram);
    std::deque<InFlight> inFlight_;
    std::uint64_t order_ = 0;
    std::size_t indices_[2] = {0, 0};
    DatagramBatch scratch_;
    std::optional<ConnectionID> originalDCID_;
    std::optional<ConnectionID> retrySCID_;
    bool retrySent_ = false;
    bool signaled_[2] = {false, false};
};

/// A coroutine's end recorded into `done` and `failure` (either may be null).
std::function<void(std::exception_ptr)> recordEnd(std::string* failure, bool* done);

/// Runs a coroutine to completion on the link, recording its failure text.
template <class F>
void spawn(InMemoryLink& link, F&& body, std::string* failure, bool* done) {
    corvalis::testing::spawnWith(link.io, std::forward<F>(body), recordEnd(failure, done));
}

/// Runs a coroutine on the link to its end, within `limit` of the link's time: "" when it
/// returned, its failure text when it threw, "did not finish: ..." when the limit came first.
template <class F>
std::string runToEnd(InMemoryLink& link, F&& body, Duration limit = std::chrono::seconds(120)) {
    std::string failure;
    bool done = false;
    spawn(link, std::forward<F>(body), &failure, &done);
    if (!link.runUntil([&] { return done; }, limit)) return "did not finish: " + link.stats.failure;
    return failure;
}

}  // namespace corvalis::quic::testing
