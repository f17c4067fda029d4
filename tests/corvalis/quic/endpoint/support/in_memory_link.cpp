/*
 * Joins a client and a server ManagedConnection through a simulated network whose clock is moved
 * by runUntil instead of real time. Packets a connection produces are mostly collected in
 * scratch_, pass through send(), which applies injection, loss, delay and duplication, and wait in
 * inFlight_ sorted by arrival until deliver() hands them to the receiver, whose replies take the
 * same way back. start() puts the client's first flight on the link, and runUntil() then repeats
 * one cycle: run handlers, generate packets, jump to the next event, deliver, fire timers. The
 * server is null until makeServer() accepts an Initial, so code that touches it has to allow for
 * that.
 */
#include "in_memory_link.h"

#include <algorithm>

#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/tls/engine/tls13_handler.h"

namespace corvalis::quic::testing {

namespace {

// Datagram support needs both the link-wide switch and the side's own flag, so a test can have one
// peer announce it and the other not. The three stream limits share one value, whichever side
// opens the stream.
QUICConfiguration quicConfiguration(const LinkConfig& c, bool announceDatagrams) {
    QUICConfiguration q;
    q.version = c.version;
    q.enableDatagrams = c.enableDatagrams && announceDatagrams;
    q.initialMaxData = c.initialMaxData;
    q.initialMaxStreamDataBidiLocal = c.initialMaxStreamData;
    q.initialMaxStreamDataBidiRemote = c.initialMaxStreamData;
    q.initialMaxStreamDataUni = c.initialMaxStreamData;
    q.maxIdleTimeout = std::chrono::seconds(60);
    return q;
}

}  // namespace

// The body reads config_, since the parameter has been moved from. random_ can be seeded from
// config_ because config_ is declared before it in the class.
InMemoryLink::InMemoryLink(LinkConfig config) : config_(std::move(config)), random_(config_.seed) {
    ManagedConnection::Settings s;
    s.role = ConnectionRole::client;
    s.version = config_.version;
    // Connection IDs do not come from random_, so they are not tied to the seed; the seed governs
    // loss, reordering and duplication.
    s.sourceConnectionID = *ConnectionID::random(8);
    s.destinationConnectionID = *ConnectionID::random(8);
    s.transportParameters = transportParametersFrom(quicConfiguration(config_, config_.clientAnnouncesDatagrams), s.sourceConnectionID);
    // Runs after the defaults are filled in and before the connection is built from the settings,
    // so a test can override any parameter.
    if (config_.mutateClientParameters) config_.mutateClientParameters(s.transportParameters);
    s.remoteAddress = serverAddress;
    s.localAddress = clientAddress;
    tls::TLSConfiguration tlsConfiguration = clientTLSConfiguration();
    if (config_.mutateClientTLS) config_.mutateClientTLS(tlsConfiguration);
    auto clientTLS = std::make_shared<tls::TLS13Handler>(std::move(tlsConfiguration));
    // The key is serverAddress written as text; a session has to be cached under the same key to
    // be found again.
    if (config_.clientSessionCache) clientTLS->setSessionCache(config_.clientSessionCache, "127.0.0.1:4433");
    client = std::make_shared<ManagedConnection>(io.get_executor(), s, clientTLS);
    // The signal only raises a flag; packets are generated later, in flush(). Index 0 is the
    // client and 1 the server, the same order as Direction by sender.
    client->setSendSignal([this] { signaled_[0] = true; });
    if (config_.enableECN) client->enableECN();
}

InMemoryLink::~InMemoryLink() {
    // Ending both connections fails every waiter, so that the coroutines that hold them finish
    // and their frames are released.
    if (client) client->shutdown();
    if (server) server->shutdown();
    // The handlers woken by the shutdown run here, while the members they may use still exist.
    // restart() is needed because poll() does nothing on a context that has stopped for lack of
    // work. The number of rounds is fixed, so destruction cannot hang.
    for (int i = 0; i < 4; ++i) {
        io.restart();
        io.poll();
    }
}

void InMemoryLink::start() {
    scratch_.clear();
    if (config_.resumeSession) {
        DatagramBatch zeroRTT;
        // Stays empty when there is no early data: the session is then still resumed, but without
        // any. The span points into config_, which outlives the call.
        std::optional<ByteSpan> early;
        if (config_.earlyData) early = ByteSpan(*config_.earlyData);
        client->startWith0RTT(*config_.resumeSession, early, clock.now(), scratch_, zeroRTT);
        // The 0-RTT datagrams are appended behind those already in scratch_, so that both leave in
        // one batch and in that order.
        for (std::size_t i = 0; i < zeroRTT.size(); ++i) scratch_.add() = zeroRTT[i];
    } else {
        client->start(clock.now(), scratch_);
    }
    send(Direction::toServer, scratch_);
}

void InMemoryLink::send(Direction direction, const DatagramBatch& batch) {
    if (direction == Direction::toServer) {
        send(direction, batch, clientAddress, serverAddress);
    } else {
        // A Retry is sent before the server exists, and then clientAddress is the only address to
        // answer to. Later the server's own view of its peer decides, which may lag behind a
        // change of clientAddress.
        send(direction, batch, serverAddress, server ? server->currentRemoteAddress() : clientAddress);
    }
}

void InMemoryLink::startClientMigration(const SocketAddress& newLocalAddress) {
    client->startMigration(newLocalAddress, clock.now());
    // Has to be set before the call below, which does nothing without a probe address.
    clientProbeAddress_ = newLocalAddress;
    sendClientProbes();
}

// Runs on each flush and after client timers, so probes the client wants to repeat go out without
// a separate schedule. The counts are taken before send(), so they include probes the link then
// loses.
void InMemoryLink::sendClientProbes() {
    if (!clientProbeAddress_) return;
    DatagramBatch probes;
    client->generateProbePackets(clock.now(), probes);
    stats.probeDatagrams[0] += probes.size();
    for (std::size_t i = 0; i < probes.size(); ++i) stats.clientProbeSizes.push_back(probes[i].size());
    send(Direction::toServer, probes, *clientProbeAddress_, serverAddress);
}

// Ends the link's side of a migration once the client has left the probing state, and does nothing
// before that. On success the old address stays in clientAddresses, so datagrams still under way
// to it are delivered.
void InMemoryLink::settleClientMigration() {
    if (!clientProbeAddress_ || client->migrationState() == MigrationState::probing) return;
    if (client->migrationState() == MigrationState::succeeded) {
        clientAddress = *clientProbeAddress_;
    } else {
        // The socket of a failed probe is closed: nothing reaches it any more.
        const SocketAddress gone = *clientProbeAddress_;
        clientAddresses.erase(std::remove(clientAddresses.begin(), clientAddresses.end(), gone), clientAddresses.end());
    }
    clientProbeAddress_.reset();
}

void InMemoryLink::send(Direction direction, const DatagramBatch& batch, const SocketAddress& from, const SocketAddress& to) {
    const std::size_t d = static_cast<std::size_t>(direction);
    // The address is registered even when the batch is empty or its datagrams are dropped, because
    // deliver() accepts server datagrams only for addresses the client has used or is probing.
    if (direction == Direction::toServer && std::find(clientAddresses.begin(), clientAddresses.end(), from) == clientAddresses.end())
        clientAddresses.push_back(from);
    // A rate of 0 draws no number, and a datagram dropped by an earlier check draws none either.
    // Switching on a rate or a drop rule therefore shifts the random sequence for everything after
    // it, even with the same seed.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Bytes& bytes = batch[i];
        // The index counts dropped datagrams too but not injected or duplicated ones, so a rule
        // such as "drop index 2" means the third datagram sent in that direction.
        const std::size_t index = indices_[d]++;
        ++stats.datagrams[d];
        if (direction == Direction::toServer) stats.clientDatagramSizes.push_back(bytes.size());
        if (record) recorded[d].push_back(bytes);
        // Injection comes before the drop checks, so the extra datagrams arrive even when the one
        // they accompany is lost. They get a fixed delay without jitter, and being queued first
        // they precede the original when both arrive at the same instant.
        if (config_.inject) {
            std::vector<Bytes> extra;
            config_.inject(direction, index, bytes, extra);
            for (Bytes& e : extra) {
                enqueue(InFlight{clock.now() + config_.oneWayDelay + config_.injectDelay, order_++, direction, std::move(e), ECNCodepoint::notECT,
                                 config_.injectFrom.value_or(from), to});
            }
        }
        if (config_.blackHole && (config_.blackHole(from) || config_.blackHole(to))) {
            ++stats.dropped[d];
            continue;
        }
        if (config_.drop && config_.drop(direction, index, bytes)) {
            ++stats.dropped[d];
            continue;
        }
        if (config_.lossRate > 0 && unit(random_) < config_.lossRate) {
            ++stats.dropped[d];
            continue;
        }
        // The sender is null for a Retry, which leaves before the server exists; it goes out
        // unmarked.
        const ManagedConnection* sender = direction == Direction::toServer ? client.get() : server.get();
        ECNCodepoint ecn = sender && sender->isECNEnabled() ? ECNCodepoint::ect0 : ECNCodepoint::notECT;
        if (config_.ecnPath) ecn = config_.ecnPath(direction, index, ecn);
        Duration delay = config_.oneWayDelay;
        // Reordering is extra delay: with 10 ms one way, 8 ms jitter and a draw of 0.5, the
        // datagram arrives after 14 ms, and one sent up to 4 ms later without extra delay
        // overtakes it.
        if (config_.reorderRate > 0 && unit(random_) < config_.reorderRate) {
            delay += Duration(static_cast<std::int64_t>(unit(random_) * static_cast<double>(config_.jitter.count())));
        }
        enqueue(InFlight{clock.now() + delay, order_++, direction, bytes, ecn, from, to});
        // The copy trails the original by 1 ms, including the original's extra delay: 15 ms in the
        // case above. It has the same bytes and ECN mark and is not counted in stats.datagrams.
        if (config_.duplicateRate > 0 && unit(random_) < config_.duplicateRate) {
            enqueue(InFlight{clock.now() + delay + std::chrono::milliseconds(1), order_++, direction, bytes, ecn, from, to});
        }
    }
}

void InMemoryLink::enqueue(InFlight datagram) {
    // Kept in arrival order; most datagrams go to the back.
    auto at = inFlight_.end();
    while (at != inFlight_.begin() && std::prev(at)->arrival > datagram.arrival) --at;
    // The strict comparison above leaves equal arrivals in the order they were queued. With
    // arrivals 10, 12 and 14 waiting, a new 12 goes between the old 12 and 14.
    inFlight_.insert(at, std::move(datagram));
}

// Creates the server from a client Initial, or answers it with a Retry and leaves server null.
// Anything that is not an Initial with a source connection ID is ignored, so the caller has to
// check server afterwards.
void InMemoryLink::makeServer(ByteSpan firstInitial) {
    const auto info = PacketProcessor::extractHeaderInfo(firstInitial, 0);
    if (!info || info->packetType != PacketType::initial || !info->scid) return;
    // Kept from the very first Initial. After a Retry the client addresses its next Initial to the
    // Retry's connection ID, yet the server must still report the original one in its transport
    // parameters.
    if (!originalDCID_) originalDCID_ = info->dcid;
    if (config_.retry && !retrySent_) {
        // Set before sending, so the client's next Initial skips this branch and creates the
        // server.
        retrySent_ = true;
        retrySCID_ = *ConnectionID::random(static_cast<int>(config_.serverSCIDLength));
        const Bytes token = {0x74, 0x6f, 0x6b, 0x65, 0x6e};
        auto retry = RetryIntegrityTag::createRetryPacket(*originalDCID_, *info->scid, *retrySCID_, token, config_.version);
        DatagramBatch batch;
        if (config_.forgedRetryFirst) {
            Bytes forged = *retry;
            // The last byte belongs to the integrity tag, so the changed packet fails the client's
            // check and has to be discarded. The genuine Retry follows it.
            forged.back() ^= 0x5a;
            batch.add() = forged;
        }
        batch.add() = *retry;
        // This one carries a valid tag but another connection ID. A client may act on one Retry
        // per connection attempt, so it has to ignore this and keep to retrySCID_.
        if (config_.secondRetry) {
            auto another = RetryIntegrityTag::createRetryPacket(*originalDCID_, *info->scid,
                                                                *ConnectionID::random(8), token, config_.version);
            batch.add() = *another;
        }
        send(Direction::toClient, batch);
        return;
    }
    ManagedConnection::Settings s;
    s.role = ConnectionRole::server;
    s.version = config_.version;
    s.sourceConnectionID = *ConnectionID::random(static_cast<int>(config_.serverSCIDLength));
    s.destinationConnectionID = *info->scid;
    s.originalConnectionID = *originalDCID_;
    // After a Retry the client derives its Initial keys from the Retry's connection ID; without
    // this the server could not open the client's Initial.
    if (retrySCID_) s.initialKeysConnectionID = retrySCID_;
    s.transportParameters = transportParametersFrom(quicConfiguration(config_, config_.serverAnnouncesDatagrams),
                                                    s.sourceConnectionID, *originalDCID_);
    // The client compares this with the Retry it received, and a missing or different value fails
    // the handshake. It is left unset without a Retry, where its presence would be an error too.
    if (retrySCID_) s.transportParameters.retrySourceConnectionID = retrySCID_;
    if (config_.mutateServerParameters) config_.mutateServerParameters(s.transportParameters);
    s.remoteAddress = clientAddress;
    s.statelessResetKey = config_.serverStatelessResetKey;
    tls::TLSConfiguration serverTLS = serverTLSConfiguration();
    if (config_.mutateServerTLS) config_.mutateServerTLS(serverTLS);
    auto serverHandler = std::make_shared<tls::TLS13Handler>(std::move(serverTLS));
    if (config_.serverTicketStore) serverHandler->setServerTicketStore(config_.serverTicketStore);
    server = std::make_shared<ManagedConnection>(io.get_executor(), s, serverHandler);
    server->setSendSignal([this] { signaled_[1] = true; });
    if (config_.enableECN) server->enableECN();
    scratch_.clear();
    server->start(clock.now(), scratch_);
    // Called before the first datagram is handed to the server, so a test can attach its streams
    // and handlers before anything arrives.
    if (onServer) onServer(*server);
}

void InMemoryLink::deliver(InFlight& datagram) {
    scratch_.clear();
    ManagedConnection* target = client.get();
    if (datagram.direction == Direction::toServer) {
        if (!server) {
            makeServer(datagram.bytes);
            if (!server) return;
        }
        target = server.get();
    }
    // Cleared again because makeServer() may have written to the same buffer.
    scratch_.clear();
    // A clear top bit marks a short header, which carries no ID length, so the receiver's own
    // length is used. With 8-byte IDs, bytes 1 to 8 are compared and at least 9 bytes are needed.
    // Long-header packets skip the check, since during the handshake the client may still use an
    // ID the server never issued.
    if (config_.routeByConnectionID && !datagram.bytes.empty() && (datagram.bytes[0] & 0x80) == 0) {
        const std::size_t length = target->sourceConnectionID().length();
        const auto& issued = target->issuedConnectionIDs();
        const bool known = datagram.bytes.size() > length &&
                           std::any_of(issued.begin(), issued.end(), [&](const auto& entry) {
                               return entry.second == ConnectionID(ByteSpan(datagram.bytes).subspan(1, length));
                           });
        if (!known) {
            ++stats.unroutable[static_cast<std::size_t>(datagram.direction)];
            return;
        }
    }
    const std::uint64_t before = allocationCounter ? allocationCounter() : 0;
    if (target == server.get()) {
        bool more = false;
        try {
            more = server->receiveDatagram(datagram.bytes, datagram.from, datagram.ecn, clock.now(), scratch_);
        } catch (const MigrationError&) {
            ++stats.refusedMigrations;
        }
        // Measured before the replies are queued, so the link's own copies do not count as the
        // connection's allocations.
        if (allocationCounter) stats.receiveAllocations += allocationCounter() - before;
        // Replies go back to the sender; the rest to where the server sends now.
        send(Direction::toClient, scratch_, serverAddress, datagram.from);
        if (more) {
            scratch_.clear();
            server->generateOutboundPackets(clock.now(), scratch_);
            send(Direction::toClient, scratch_);
        }
        return;
    }
    // After a test changes clientAddress, the new address counts as known once the client has sent
    // from it, and the earlier ones remain known.
    const bool known = std::find(clientAddresses.begin(), clientAddresses.end(), datagram.to) != clientAddresses.end();
    if (!known && !(clientProbeAddress_ && datagram.to == *clientProbeAddress_)) {
        ++stats.toUnknownAddress;
        stats.toUnknownAddressSizes.push_back(datagram.bytes.size());
        return;
    }
    if (clientProbeAddress_ && datagram.to == *clientProbeAddress_) {
        ++stats.probeDatagrams[1];
        if ((datagram.bytes[0] & 0x80) == 0 && datagram.bytes.size() > 1 + client->sourceConnectionID().length()) {
            stats.probePathDCIDs.emplace_back(ByteSpan(datagram.bytes).subspan(1, client->sourceConnectionID().length()));
        }
        const bool more = client->receiveOnProbePath(datagram.bytes, datagram.from, datagram.ecn, clock.now(), scratch_);
        if (allocationCounter) stats.receiveAllocations += allocationCounter() - before;
        // Replies leave from the probed address. This has to come before settling: send()
        // registers its source address, so the reverse order would put the address of a failed
        // probe back into the list.
        send(Direction::toServer, scratch_, datagram.to, serverAddress);
        // Settled before more packets are generated, so that after a successful move they already
        // leave from the new address.
        settleClientMigration();
        if (more) {
            scratch_.clear();
            client->generateOutboundPackets(clock.now(), scratch_);
            send(Direction::toServer, scratch_);
        }
        return;
    }
    client->processDatagram(datagram.bytes, datagram.ecn, clock.now(), scratch_);
    if (allocationCounter) stats.receiveAllocations += allocationCounter() - before;
    // The datagram may have finished the migration; settling first lets the replies below use the
    // new clientAddress.
    settleClientMigration();
    send(Direction::toServer, scratch_);
}

void InMemoryLink::pollLoop() {
    const std::uint64_t before = allocationCounter ? allocationCounter() : 0;
    // poll() stops the context when it runs out of work, and a stopped context runs nothing until
    // it is restarted.
    io.restart();
    io.poll();
    if (allocationCounter) stats.loopAllocations += allocationCounter() - before;
}

void InMemoryLink::flush() {
    for (ManagedConnection* c : {client.get(), server.get()}) {
        if (!c) continue;
        bool& signaled = signaled_[c == client.get() ? 0 : 1];
        if (config_.flushOnSignalOnly && !signaled) continue;
        // Cleared before generating, so that a signal raised during generation is kept for the
        // next flush.
        signaled = false;
        scratch_.clear();
        const std::uint64_t before = allocationCounter ? allocationCounter() : 0;
        c->generateOutboundPackets(clock.now(), scratch_);
        if (allocationCounter) stats.sendAllocations += allocationCounter() - before;
        send(c == client.get() ? Direction::toServer : Direction::toClient, scratch_);
    }
    sendClientProbes();
}

// The server must already exist and hold application keys. The packet goes through the ordinary
// send path, so loss, delay and drop rules apply to it as well.
void InMemoryLink::injectFromServer(const std::vector<Frame>& frames) {
    DatagramBatch batch;
    Bytes& out = batch.add();
    const std::uint64_t pn = server->handler().getNextPacketNumber(EncryptionLevel::application);
    if (!server->packetProcessor().encryptShortHeaderPacket(frames, server->destinationConnectionID(), pn, std::nullopt, out)) {
        stats.failure = "could not seal the injected packet";
        return;
    }
    // The server's books know the packet number, so that the client's ACK of it is no error (its
    // frames are not the server's own and are not recorded).
    server->handler().recordSentPacket(
        SentPacket(pn, EncryptionLevel::application, clock.now(), true, true, static_cast<std::int64_t>(out.size())), {});
    send(Direction::toClient, batch);
}

std::string InMemoryLink::describe() const {
    std::string text;
    for (const ManagedConnection* c : {client.get(), server.get()}) {
        if (!c) continue;
        // handler() is not callable on a const connection; the cast is for reading only.
        auto& h = const_cast<ManagedConnection*>(c)->handler();
        text += c == client.get() ? "client" : "server";
        text += std::string(" state=") + toString(c->handshakeState()) + " complete=" + (h.isHandshakeComplete() ? "1" : "0");
        for (EncryptionLevel l : {EncryptionLevel::initial, EncryptionLevel::handshake, EncryptionLevel::application}) {
            const auto it = h.pnSpaceManager().lossDetectors().find(l);
            // A count of -1 means the level has no loss detector, as opposed to 0 for nothing in
            // flight.
            text += std::string(" ") + levelName(l) + (h.isLevelDiscarded(l) ? "(gone)" : "") + "=" +
                    std::to_string(it != h.pnSpaceManager().lossDetectors().end() ? it->second.ackElicitingInFlight() : -1) +
                    (h.hasAckElicitingData(l) ? "+data" : "");
        }
        text += " pto=" + std::to_string(h.pnSpaceManager().ptoCount());
        text += " cwnd=" + std::to_string(h.congestionWindow()) + " avail=" + std::to_string(h.availableWindow());
        const auto d = c->nextTimerDeadline(clock.now());
        // The division takes the clock's count as nanoseconds: 25,000,000 prints as 25ms. An
        // overdue deadline can show as negative.
        text += " next=" + (d ? std::to_string((*d - clock.now()).count() / 1000000) + "ms" : std::string("none"));
        text += "; ";
    }
    return text;
}

bool InMemoryLink::runUntil(const std::function<bool()>& done, Duration limit) {
    const Instant end = clock.now() + limit;
    std::uint64_t idleTimerRounds = 0;
    for (std::uint64_t step = 0; step < 3'000'000; ++step) {
        ++stats.steps;
        // The first poll lets coroutines queue their writes, flush() turns those into packets, and
        // the second poll runs completions that flush() caused. done() therefore sees the settled
        // state of this instant before time moves on.
        pollLoop();
        flush();
        pollLoop();
        if (done()) return true;
        std::optional<Instant> next;
        const auto consider = [&](std::optional<Instant> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        if (!inFlight_.empty()) consider(inFlight_.front().arrival);
        consider(client->nextTimerDeadline(clock.now()));
        if (server) consider(server->nextTimerDeadline(clock.now()));
        if (!next) {
            stats.failure = "stalled: nothing in flight and no timer: " + describe();
            return false;
        }
        // An event exactly at the limit is still handled; only a later one ends the run. The clock
        // stays where it was.
        if (*next > end) {
            stats.failure = "time limit reached: " + describe();
            return false;
        }
        // Time jumps straight to the next event: with a datagram due at 10 ms and a timer at 25
        // ms, the clock goes to 10. It never moves back, so an overdue event is handled at the
        // current time.
        if (*next > clock.now()) {
            clock.set(*next);
            idleTimerRounds = 0;
        } else if (++idleTimerRounds > 10'000) {
            stats.failure = "busy loop: a deadline stays due";
            return false;
        }
        // Deliver everything due, in arrival order.
        while (!inFlight_.empty() && inFlight_.front().arrival <= clock.now()) {
            // Moved out and popped first, because deliver() can queue replies into inFlight_ and a
            // reference to its front would not survive that. With a one-way delay of 0, those
            // replies are delivered in this same loop.
            InFlight f = std::move(inFlight_.front());
            inFlight_.pop_front();
            deliver(f);
        }
        // Timers run after the deliveries and the deadline is asked for afresh, so an ACK arriving
        // at the very instant of a loss timer can still cancel it.
        for (ManagedConnection* c : {client.get(), server.get()}) {
            if (!c) continue;
            if (auto t = c->nextTimerDeadline(clock.now()); t && *t <= clock.now()) {
                scratch_.clear();
                const bool wasTerminated = c->isTerminated();
                // Taken beforehand, since the state after the timer no longer shows what led to
                // the end.
                const std::string before = wasTerminated || !config_.describeTimerEnds ? std::string() : describe();
                const std::uint64_t allocationsBefore = allocationCounter ? allocationCounter() : 0;
                c->onTimerExpired(clock.now(), scratch_);
                if (allocationCounter) stats.sendAllocations += allocationCounter() - allocationsBefore;
                if (c->isTerminated() && !wasTerminated) {
                    // Only noted: the loop goes on, so runUntil() can return true with this text
                    // set.
                    stats.failure += "timer ended a connection" + (before.empty() ? std::string() : " after: " + before);
                }
                send(c == client.get() ? Direction::toServer : Direction::toClient, scratch_);
                // A client timer can call for a new probe or give up on the probing, so both are
                // handled at once instead of at the next flush.
                if (c == client.get()) {
                    sendClientProbes();
                    settleClientMigration();
                }
            }
        }
    }
    stats.failure = "step limit reached";
    return false;
}

// Both pointers have to stay valid until the coroutine ends. A null exception_ptr means a normal
// return, which sets done and leaves the failure text as it was; an exception sets both.
std::function<void(std::exception_ptr)> recordEnd(std::string* failure, bool* done) {
    return [failure, done](std::exception_ptr e) {
        if (done) *done = true;
        if (e && failure) *failure = corvalis::testing::failureText(e);
    };
}

}  // namespace corvalis::quic::testing
