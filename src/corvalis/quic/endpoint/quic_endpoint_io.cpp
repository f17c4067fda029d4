#include "corvalis/quic/endpoint/quic_endpoint.h"

#include <algorithm>
#include <optional>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/crypto/key_exchange.h"
#include "corvalis/common/crypto/random.h"
#include "corvalis/quic/endpoint/quic_endpoint_test_switches.h"
#include "corvalis/x509/revocation_checker.h"

// The QUIC endpoint's I/O and timers: the datagram dispatch, timers, sending and the socketless round.

namespace corvalis::quic {

namespace {

/// Spare key-agreement keys (and a client's spare Initial) are made again once the thread's loop
/// has gone quiet, not right after the flight that took one: the peer of a handshake on this
/// machine may share our CPU, and a key made while it answers delays the answer. A loop that saw
/// no datagram for a whole span is quiet (a handshake on loopback goes back and forth far faster;
/// on a real network the wait for the peer is itself quiet). A loop that does not go quiet makes
/// the spares after ten spans all the same (meanwhile its handshakes make their own keys).
/// Ten milliseconds, once per flight that took a spare. A test variant that ends a program while
/// its loop refills sets another span and has the refill made again every span (a fresh spare
/// Initial each time) for as long as the loop runs: see quic_endpoint_test_switches.h.
struct QuietSpan {
    std::chrono::microseconds span{std::chrono::milliseconds(10)};
    bool repeated = false;
};
const QuietSpan& spareKeyQuiet() {
    static const QuietSpan quiet = [] {
        const std::optional<std::chrono::microseconds> repeated = test_switches::repeatedSpareKeyRefill();
        return repeated ? QuietSpan{*repeated, true} : QuietSpan{};
    }();
    return quiet;
}
constexpr int spareKeyMostSpans = 10;

/// This thread's datagram rounds, sent or received, counted; and the timer, when one waits,
/// that looks whether the count stood still for a span.
struct LoopActivity {
    std::uint64_t rounds = 0;
    std::weak_ptr<asio::basic_waitable_timer<ContinuousClock>> refillTimer;
};
thread_local LoopActivity loopActivity;

/// The refill timer's wait: refills once a whole span passed without a round (or the last span
/// has), else waits again.
struct RefillWhenQuiet {
    std::shared_ptr<asio::basic_waitable_timer<ContinuousClock>> timer;
    std::uint64_t roundsSeen;
    int spans = 1;

    void operator()(const asio::error_code& error) {
        if (error) return;
        if (loopActivity.rounds != roundsSeen && spans < spareKeyMostSpans) {
            roundsSeen = loopActivity.rounds;
            ++spans;
            auto waiting = timer;
            waiting->expires_after(spareKeyQuiet().span);
            waiting->async_wait(std::move(*this));
            return;
        }
        if (spareKeyQuiet().repeated) (void)takeSpareClientInitial(QUICVersion::v1());  // made afresh below
        loopActivity.refillTimer.reset();
        crypto::refillSpareKeys();
        refillSpareClientInitial();
        if (spareKeyQuiet().repeated) {
            loopActivity.refillTimer = timer;
            auto waiting = timer;
            waiting->expires_after(spareKeyQuiet().span);
            waiting->async_wait(RefillWhenQuiet{std::move(timer), loopActivity.rounds});
        }
    }
};

/// Makes the thread's missing spares once its loop has gone quiet (one timer at a time).
void refillSparesWhenQuiet(const asio::any_io_executor& executor) {
    if (!loopActivity.refillTimer.expired()) return;
    auto timer = std::make_shared<asio::basic_waitable_timer<ContinuousClock>>(executor, spareKeyQuiet().span);
    loopActivity.refillTimer = timer;
    timer->async_wait(RefillWhenQuiet{timer, loopActivity.rounds});
}

}  // namespace

void QUICEndpoint::receiveFrom(const std::shared_ptr<QUICDatagramSocket>& socket) {
    // The packets are handled in the turn that read them, not in one more turn of the loop.
    std::weak_ptr<QUICEndpoint> weakSelf = weak_from_this();
    std::weak_ptr<QUICDatagramSocket> weakSocket = socket;
    auto handle = [weakSelf, weakSocket] {
        auto self = weakSelf.lock();
        auto socket = weakSocket.lock();
        if (self && socket) self->handleWaitingPackets(socket);
    };
    socket->setPacketHandler(handle);
    // What a socket started earlier took meanwhile.
    if (socket->incomingPackets().size() != 0) asio::post(executor_, handle);
}

void QUICEndpoint::handleWaitingPackets(const std::shared_ptr<QUICDatagramSocket>& socket) {
    std::size_t handled = 0;
    while (auto packet = socket->incomingPackets().tryPop()) {
        handlePacket(*packet, socket);
        ++handled;
    }
    ++loopActivity.rounds;
    // One round of sending for everything that arrived together, once what it woke has run. What
    // carried acknowledgements alone woke nothing that answers: its round goes at once (a bulk
    // sender's steady state, where the window they opened waits for it). So does a bulk
    // receiver's round: the acknowledgement of a full round of data leaves before the socket's
    // next round is read, or the sender's window sits waiting while this side reads on.
    if (handled == 0) return;
    if (!stopping_ && ((!flushPosted_ && onlyAcknowledgementsWait()) || (handled >= bulkRound && ackDueNow())))
        flushPending();
    else
        postFlush();
}

void QUICEndpoint::handlePacket(IncomingPacket& packet, const std::shared_ptr<QUICDatagramSocket>& socket) {
    if (stopping_) return;
    const SocketAddress& from = senderAddress(packet.remoteAddress);
    DatagramBatch replies;
    arrivalSocket_ = socket.get();
    try {
        processIncomingPacket(packet.buffer, from, packet.ecnCodepoint, clock_.now(), replies);
    } catch (const std::exception& e) {
        CORVALIS_LOG_FROM(logger_, LogLevel::warning, ioLogSource, "Error processing packet from " + from.description() + ": " + e.what());
    }
    arrivalSocket_ = nullptr;
    // Replies go back the way the datagram came.
    if (auto error = sendTo(from, replies, socket); error && logger_.isEnabled(LogLevel::warning)) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            logger_.log(LogLevel::warning, "Error processing packet from " + from.description() + ": " + e.what(), ioLogSource,
                        __func__, __LINE__);
        } catch (...) {
        }
    }
    settleMigrations();
}

const SocketAddress& QUICEndpoint::senderAddress(const UDPEndpoint& endpoint) {
    if (!lastSender_ || lastSender_->first != endpoint) lastSender_.emplace(endpoint, toSocketAddress(endpoint));
    return lastSender_->second;
}

// The datagram dispatch.

void QUICEndpoint::processIncomingPacket(ByteSpan datagram, const SocketAddress& from, ECNCodepoint ecn, Instant now,
                                         DatagramBatch& replies) {
    if (VersionNegotiator::isVersionNegotiationPacket(datagram)) {
        handleVersionNegotiationPacket(datagram);
        return;
    }
    std::optional<QUICVersion> longHeaderVersion;
    if (datagram.size() >= 5 && (datagram[0] & 0x80) != 0) {
        longHeaderVersion = QUICVersion((std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                        (std::uint32_t{datagram[3]} << 8) | std::uint32_t{datagram[4]});
        if (isServer_ && !longHeaderVersion->isSupported()) {
            // RFC 9000 section 6.1: a datagram large enough to open a connection gets our versions;
            // smaller ones are dropped (section 5.2.2).
            if (datagram.size() >= minimumInitialDatagramSize && datagram.size() >= 7) {
                const std::size_t dcidLength = datagram[5];
                if (datagram.size() >= 7 + dcidLength && dcidLength <= ConnectionID::maxLength) {
                    const std::size_t scidLength = datagram[6 + dcidLength];
                    if (scidLength <= ConnectionID::maxLength && datagram.size() >= 7 + dcidLength + scidLength) {
                        const ConnectionID dcid(datagram.subspan(6, dcidLength));
                        const ConnectionID scid(datagram.subspan(7 + dcidLength, scidLength));
                        const auto versions = QUICVersion::supportedVersions();
                        replies.add() = VersionNegotiator::createVersionNegotiationPacket(scid, dcid, versions);
                    }
                }
            }
            return;
        }
    }
    auto route = router_.route(datagram, from);
    if (auto* routed = std::get_if<Router::Routed>(&route)) {
        auto connection = routed->connection;
        timers_.recordActivity(*connection);
        const auto probe = probeSockets_.find(connection);
        const bool onProbePath = arrivalSocket_ && probe != probeSockets_.end() && probe->second.get() == arrivalSocket_;
        const bool more = onProbePath ? connection->receiveOnProbePath(datagram, from, ecn, now, replies)
                                      : connection->receiveDatagram(datagram, from, ecn, now, replies);
        if (more) flushQueue_.insert(connection);
        checkECNValidation(connection);
        dispatchRevocationCheck(connection);
        if (pendingConnections_.count(connection.get()) != 0) {
            if (connection->isEstablished()) {
                const bool handedOver = handedOverEarly_.count(connection.get()) != 0;
                leaveHalfOpen(connection.get());
                if (!handedOver) incomingConnections_.push(connection);
            } else {
                handOverEarly(connection);
            }
        }
        releaseIfTerminated(connection);
        return;
    }
    if (auto* fresh = std::get_if<Router::NewConnection>(&route)) {
        if (!isServer_) throw QUICEndpointError::unexpectedPacket();
        if (datagram.size() < minimumInitialDatagramSize) return;  // RFC 9000 section 14.1
        const QUICVersion version = longHeaderVersion.value_or(configuration_.version);
        auto admitted = admitNewConnection(datagram, fresh->info, version, now, replies);
        if (!admitted) return;
        auto connection = handleNewConnection(fresh->info, version, now, *admitted);
        // The first flight waits for the round of sending, which carries what the application
        // writes on taking the connection over too.
        if (connection->receiveDatagram(datagram, ecn, now, replies)) flushQueue_.insert(connection);
        deliverEarlyZeroRTTDatagrams(connection, fresh->info.destinationConnectionID, from, now, replies);
        if (connection->isEstablished()) {
            incomingConnections_.push(connection);
        } else {
            pendingConnections_.insert(connection.get());
            halfOpenPeak_ = std::max(halfOpenPeak_, pendingConnections_.size());
            handOverEarly(connection);
        }
        releaseIfTerminated(connection);
        return;
    }
    if (auto* missing = std::get_if<Router::NotFound>(&route)) {
        // A late packet of a connection that just closed: nothing to answer.
        if (isRecentlyClosed(missing->connectionID, now)) return;
        if (isServer_) {
            if (const auto type = PacketProcessor::extractPacketType(datagram); type && *type == PacketType::zeroRTT) {
                keepEarlyZeroRTTDatagram(datagram, missing->connectionID, from);
                return;
            }
        }
        if ((datagram[0] & 0x80) == 0 && handleUnroutedShortHeader(datagram, from, missing->connectionID, replies)) return;
        throw QUICEndpointError::connectionNotFound(missing->connectionID);
    }
    throw std::runtime_error(std::get<Router::Invalid>(route).error.description());
}

void QUICEndpoint::keepEarlyZeroRTTDatagram(ByteSpan datagram, const ConnectionID& dcid, const SocketAddress& from) {
    if (datagram.size() > 65527) return;
    if (earlyZeroRTT_.size() >= maxEarlyZeroRTTDatagrams) earlyZeroRTT_.pop_front();
    earlyZeroRTT_.push_back(EarlyZeroRTTDatagram{dcid, from, Bytes(datagram.begin(), datagram.end())});
}

void QUICEndpoint::deliverEarlyZeroRTTDatagrams(const std::shared_ptr<ManagedConnection>& connection,
                                                const ConnectionID& dcid, const SocketAddress& from, Instant now,
                                                DatagramBatch& replies) {
    if (earlyZeroRTT_.empty()) return;
    std::vector<Bytes> mine;
    for (auto it = earlyZeroRTT_.begin(); it != earlyZeroRTT_.end();) {
        if (it->dcid == dcid && it->from == from) {
            mine.push_back(std::move(it->bytes));
            it = earlyZeroRTT_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Bytes& datagram : mine) {
        if (connection->isTerminated()) break;
        connection->processDatagram(datagram, ECNCodepoint::notECT, now, replies);
    }
}

void QUICEndpoint::handleVersionNegotiationPacket(ByteSpan datagram) {
    if (isServer_) return;
    if (datagram.size() <= 6) return;
    const std::size_t dcidLength = datagram[5];
    if (dcidLength > ConnectionID::maxLength || datagram.size() < 6 + dcidLength) return;
    auto connection = router_.connection(ConnectionID(datagram.subspan(6, dcidLength)));
    if (!connection || connection->hasReceivedValidPacket()) return;
    auto versions = VersionNegotiator::validateAndParseVersionNegotiation(
        datagram, connection->destinationConnectionID(), connection->sourceConnectionID());
    if (!versions) return;
    // RFC 9000 section 6.2: a list that names the version we chose is discarded.
    const auto ours = clientVersions_.find(connection.get());
    if (ours != clientVersions_.end() &&
        std::find(versions->begin(), versions->end(), ours->second) != versions->end()) {
        return;
    }
    const auto supported = QUICVersion::supportedVersions();
    const auto chosen = VersionNegotiator::selectVersion(*versions, supported);
    const SocketAddress remote = connection->remoteAddress();
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, ioLogSource,
                 "UNREGISTER from handleVersionNegotiationPacket for SCID=" + connection->sourceConnectionID().description());
    // A wait for this connection's handshake follows its successor (looked up while the waiter
    // still holds the connection, before the shutdown resumes it).
    std::optional<std::uint64_t> wait;
    if (const auto it = handshakeWaits_.find(connection.get()); it != handshakeWaits_.end()) wait = it->second;
    connection->shutdown();
    release(connection);
    if (chosen) {
        // Start over with the version both sides speak; a dial waiting on the old connection follows it.
        auto successor = connectWithVersion(remote, *chosen);
        if (wait) restarted_[*wait] = std::move(successor);
    }
}

bool QUICEndpoint::handleUnroutedShortHeader(ByteSpan datagram, const SocketAddress& from, const ConnectionID& dcid,
                                             DatagramBatch& replies) {
    // A stateless reset starts with random bytes where a connection ID would be: it routes nowhere,
    // and its last 16 bytes name the connection (RFC 9000 section 10.3.1).
    if (datagram.size() >= StatelessResetPacket::minimumSize) {
        const std::vector<std::shared_ptr<ManagedConnection>> held(connections_.begin(), connections_.end());
        for (const auto& connection : held) {
            if (!sameAddress(connection->currentRemoteAddress(), from)) continue;
            if (connection->processStatelessReset(datagram)) {
                CORVALIS_LOG_FROM(logger_, LogLevel::info, ioLogSource,
                             "Stateless reset: UNREGISTER for SCID=" + connection->sourceConnectionID().description());
                release(connection);
                return true;
            }
        }
    }
    // Our answer is always shorter than what triggered it, so two endpoints that both lost state
    // cannot keep answering each other; below 22 bytes there is nothing shorter left to send
    // (RFC 9000 section 10.3.3). It never exceeds the triggering datagram, so it amplifies nothing.
    if (datagram.size() <= StatelessResetPacket::minimumSize) return false;
    const std::size_t size = std::min(datagram.size() - 1, StatelessResetPacket::maximumSize);
    auto reset = statelessResets_.createStatelessReset(dcid, size);
    if (!reset) return false;
    replies.add() = std::move(*reset);
    ++statelessResetsSent_;
    CORVALIS_LOG_FROM(logger_, LogLevel::debug, ioLogSource,
                 "Stateless reset of " + std::to_string(size) + " bytes for unknown DCID " + dcid.description() + " from " +
                     from.description());
    return true;
}

// Timers.

void QUICEndpoint::processTimers(Instant now) { runTimers(now, nullptr); }

void QUICEndpoint::runTimers(Instant now, std::vector<AddressedDatagram>* collected) {
    for (auto& event : timers_.processTimers(now)) {
        auto& connection = event.connection;
        if (event.kind == Timers::Event::Kind::idleTimeout) {
            CORVALIS_LOG_FROM(logger_, LogLevel::info, ioLogSource,
                         "Idle timeout: UNREGISTER for SCID=" + connection->sourceConnectionID().description());
            connection->shutdown();
            release(connection);
            continue;
        }
        DatagramBatch& batch = sendScratch_;
        batch.clear();
        connection->onTimerExpired(now, batch);
        // A pacing or acknowledgement deadline lets queued data go: send what is ready now.
        connection->generateOutboundPackets(now, batch);
        if (collected) {
            for (std::size_t i = 0; i < batch.size(); ++i)
                collected->push_back(AddressedDatagram{Bytes(batch[i].begin(), batch[i].end()), connection->remoteAddress()});
        } else {
            logSendFailure(send(connection, batch), connection->currentRemoteAddress());
            sendProbes(connection, now);
        }
        dispatchRevocationCheck(connection);
        releaseIfTerminated(connection);
    }
    settleMigrations();
}

void QUICEndpoint::rearmTimer(bool afterFiring) {
    // Without a socket the owner runs the timers (runOnce), on its own clock.
    std::optional<Instant> deadline = stopping_ || !socket_ ? std::nullopt : timers_.nextDeadline();
    if (deadline && afterFiring) {
        // A deadline that stays due after its timers ran is looked at again a millisecond later,
        // not in a busy loop.
        const Instant now = clock_.now();
        if (*deadline <= now) deadline = now + std::chrono::milliseconds(1);
    }
    if (deadline == armedDeadline_) return;
    // A timer already armed for an earlier instant stays: it looks again when it fires. Moving
    // it to every later deadline (idle time-outs move with each packet) costs a system call each.
    if (!stopping_ && armedDeadline_ && (!deadline || *armedDeadline_ < *deadline)) return;
    armedDeadline_ = deadline;
    if (!deadline) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*deadline);
    std::weak_ptr<QUICEndpoint> weakSelf = weak_from_this();
    const Instant armed = *deadline;
    timer_.async_wait([weakSelf, armed](const asio::error_code& error) {
        if (error) return;
        auto self = weakSelf.lock();
        if (!self || self->armedDeadline_ != armed) return;
        self->armedDeadline_.reset();
        self->processTimers(self->clock_.now());
        self->rearmTimer(true);
    });
}

// Sending.

std::exception_ptr QUICEndpoint::send(const std::shared_ptr<ManagedConnection>& connection, const DatagramBatch& batch,
                                      std::size_t* handedOver) {
    return sendTo(connection->currentRemoteAddress(), batch, socketFor(connection), handedOver);
}

void QUICEndpoint::send(ByteSpan datagram, const SocketAddress& to) {
    DatagramBatch batch;
    batch.add().assign(datagram.begin(), datagram.end());
    if (auto error = sendTo(to, batch)) std::rethrow_exception(error);
}

std::shared_ptr<QUICDatagramSocket> QUICEndpoint::socketFor(const std::shared_ptr<ManagedConnection>& connection) const {
    if (const auto it = connectionSockets_.find(connection); it != connectionSockets_.end()) return it->second;
    return socket_;
}

std::exception_ptr QUICEndpoint::sendTo(const SocketAddress& address, const DatagramBatch& batch,
                                        const std::shared_ptr<QUICDatagramSocket>& via, std::size_t* handedOver) {
    if (batch.empty()) return nullptr;
    ++loopActivity.rounds;
    if (crypto::claimSpareKeyRefill()) refillSparesWhenQuiet(executor_);
    if (!socket_ && !via && sendCallback_ && !stopping_) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            sendCallback_(batch[i], address);
            if (handedOver) ++*handedOver;
        }
        return nullptr;
    }
    const std::shared_ptr<QUICDatagramSocket>& socket = via ? via : socket_;
    if (!socket || !running_) return nullptr;
    UDPEndpoint destination;
    try {
        destination = toUDPEndpoint(address);
    } catch (...) {
        return std::current_exception();
    }
    std::exception_ptr failure;
    std::size_t done = 0;
    // The last flush does not queue behind sends that wait: nothing will wait any more.
    if (waitingSends_ == 0 || lastFlush_) {
        outgoing_.clear();
        for (std::size_t i = 0; i < batch.size(); ++i) outgoing_.push_back(OutgoingDatagram{ByteSpan(batch[i]), destination});
        while (done < outgoing_.size()) {
            const auto progress = socket->transport().sendNow(std::span<const OutgoingDatagram>(outgoing_).subspan(done));
            done += progress.completed;
            // A pass that reports an error took none of what it completed.
            if (handedOver && !progress.firstError) *handedOver += progress.completed;
            if (progress.firstError && !failure) failure = std::make_exception_ptr(UDPError::sendFailed(progress.firstError.message()));
            if (progress.wouldBlock || progress.completed == 0) break;
        }
        if (done == batch.size()) return failure;
    }
    // What the socket cannot take now waits for it to drain, unless the endpoint is going away:
    // then it is dropped, and the peer's loss recovery asks for it again.
    auto self = lastFlush_ ? nullptr : weak_from_this().lock();
    if (!self) return failure;
    auto rest = std::make_shared<DatagramBatch>();
    for (std::size_t i = done; i < batch.size(); ++i) rest->add() = batch[i];
    if (handedOver) *handedOver += rest->size();
    ++waitingSends_;
    asio::co_spawn(
        executor_,
        [self = std::move(self), rest, destination, socket, address]() -> asio::awaitable<void> {
            try {
                co_await socket->sendBatch(*rest, destination);
            } catch (...) {
                self->logSendFailure(std::current_exception(), address);
            }
            --self->waitingSends_;
        },
        asio::detached);
    return failure;
}

void QUICEndpoint::logSendFailure(const std::exception_ptr& error, const SocketAddress& address) {
    if (!error || !logger_.isEnabled(LogLevel::warning)) return;
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown error";
    }
    const LogMetadata metadata{{"error", text}, {"remoteAddress", address.description()}};
    logger_.log(LogLevel::warning, "Failed to send outbound packets", ioLogSource, __func__, __LINE__, &metadata);
}

void QUICEndpoint::scheduleFlush(const std::shared_ptr<ManagedConnection>& connection) {
    if (stopping_ || connections_.count(connection) == 0) return;
    flushQueue_.insert(connection);
    ++flushRequests_;
    flushAsked_ = true;
    postFlush();
}

void QUICEndpoint::flushNow(const std::shared_ptr<ManagedConnection>& connection) {
    if (stopping_ || flushQueue_.erase(connection) == 0 || connections_.count(connection) == 0) return;
    DatagramBatch batch;  // not the shared scratch batch: a close can come from inside a round
    sendQueued(connection, clock_.now(), batch, nullptr);
}

void QUICEndpoint::postFlush() {
    if (flushPosted_) return;
    flushPosted_ = true;
    flushDeferrals_ = 0;
    flushRequestsSeen_ = flushRequests_;
    asio::post(executor_, [weakSelf = weak_from_this()]() {
        if (auto self = weakSelf.lock()) self->flushAtEndOfTurn();
    });
}

bool QUICEndpoint::ackDueNow() const {
    return std::any_of(flushQueue_.begin(), flushQueue_.end(), [](const auto& connection) {
        return connection->handler().pnSpaceManager().ackManager(EncryptionLevel::application)->shouldSendAckImmediately();
    });
}

void QUICEndpoint::flushAtEndOfTurn() {
    if (!flushPosted_) return;  // a round of bulk data flushed at once since this was posted
    // An ACK that is due at once (two packets arrived, or one out of order: a bulk transfer's
    // steady state) is not held back further: the sender's window waits for it.
    if (!stopping_ && !ackDueNow() && !onlyAcknowledgementsWait() && flushDeferrals_ < maxFlushDeferrals &&
        (flushDeferrals_ < minFlushDeferrals || flushRequests_ != flushRequestsSeen_)) {
        ++flushDeferrals_;
        flushRequestsSeen_ = flushRequests_;
        asio::post(executor_, [weakSelf = weak_from_this()]() {
            if (auto self = weakSelf.lock()) self->flushAtEndOfTurn();
        });
        return;
    }
    flushPending();
}

bool QUICEndpoint::onlyAcknowledgementsWait() const {
    return !flushAsked_ && std::all_of(flushQueue_.begin(), flushQueue_.end(), [](const auto& connection) {
        return connection->handler().isHandshakeConfirmed() &&
               !connection->handler().pnSpaceManager().ackManager(EncryptionLevel::application)->hasPendingAckEliciting();
    });
}

void QUICEndpoint::handOverEarly(const std::shared_ptr<ManagedConnection>& connection) {
    if (configuration_.earlyHandOverLimit == 0 || pendingConnections_.size() > configuration_.earlyHandOverLimit) return;
    if (handedOverEarly_.count(connection.get()) != 0 || !connection->canWriteStreams()) return;
    handedOverEarly_.insert(connection.get());
    incomingConnections_.push(connection);
}

void QUICEndpoint::flushPending(std::vector<AddressedDatagram>* collected) {
    flushPosted_ = false;
    flushAsked_ = false;
    auto queue = std::move(flushQueue_);
    flushQueue_.clear();
    const Instant now = clock_.now();
    for (const auto& connection : queue) {
        if (connections_.count(connection) == 0) continue;
        sendScratch_.clear();
        sendQueued(connection, now, sendScratch_, collected);
        releaseIfTerminated(connection);
    }
    rearmTimer(false);
}

void QUICEndpoint::sendQueued(const std::shared_ptr<ManagedConnection>& connection, Instant now, DatagramBatch& batch,
                              std::vector<AddressedDatagram>* collected) {
    // Logged as the round of sending that this is part of.
    static constexpr const char* operation = "flushPending";
    connection->generateOutboundPackets(now, batch);
    if (!batch.empty() && logger_.isEnabled(LogLevel::trace)) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) bytes += batch[i].size();
        logger_.log(LogLevel::trace,
                    "Sending " + std::to_string(batch.size()) + " packets, round 1 (total " + std::to_string(bytes) + " bytes)",
                    ioLogSource, operation, __LINE__);
    }
    if (collected) {
        for (std::size_t i = 0; i < batch.size(); ++i)
            collected->push_back(AddressedDatagram{Bytes(batch[i].begin(), batch[i].end()), connection->remoteAddress()});
    } else if (auto error = send(connection, batch)) {
        logSendFailure(error, connection->currentRemoteAddress());
    } else if (!batch.empty() && logger_.isEnabled(LogLevel::trace)) {
        logger_.log(LogLevel::trace, "Batch-sent " + std::to_string(batch.size()) + " packets", ioLogSource, operation,
                    __LINE__);
    }
}

// Without a socket.

std::vector<AddressedDatagram> QUICEndpoint::runOnce(const std::vector<AddressedDatagram>& incoming) {
    std::vector<AddressedDatagram> result;
    const Instant now = clock_.now();
    for (const AddressedDatagram& datagram : incoming) {
        DatagramBatch replies;
        try {
            processIncomingPacket(datagram.data, datagram.address, ECNCodepoint::notECT, now, replies);
        } catch (const std::exception& e) {
            CORVALIS_LOG_FROM(logger_, LogLevel::warning, ioLogSource, std::string("Error processing packet: ") + e.what());
        }
        for (std::size_t i = 0; i < replies.size(); ++i)
            result.push_back(AddressedDatagram{Bytes(replies[i].begin(), replies[i].end()), datagram.address});
    }
    // One round of sending for what the datagrams asked for, then the due timers.
    flushPending(&result);
    runTimers(now, &result);
    return result;
}

}  // namespace corvalis::quic
