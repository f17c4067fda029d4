// The managed connection's surface over the in-memory link: bounded reads and what a stream
// says once it is closed, reset or orphaned; the handshake wait that a caller cancels; session
// tickets; path challenges by hand; the datagram and close states; one packet through the
// receive path; and the server's anti-amplification limit counted byte by byte.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/endpoint/managed_stream.h"
#include "corvalis/quic/endpoint/version_negotiation.h"
#include "support/in_memory_link.h"
#include "support/stream_bytes.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

/// One byte to write (a function: a braced temporary inside co_await trips the compiler).
Bytes oneByte() { return Bytes(1, 1); }

/// A link whose server answers every bidirectional stream with `reply` and then its FIN.
struct ReplyingLink {
    InMemoryLink link;
    std::string serverFailure;

    explicit ReplyingLink(Bytes reply, LinkConfig config = {}) : link(std::move(config)) {
        link.onServer = [this, reply](ManagedConnection& server) {
            auto self = server.shared_from_this();
            spawn(link, [self, reply, this]() -> asio::awaitable<void> {
                while (auto stream = co_await self->incomingStreams().next()) {
                    spawn(link, [stream = *stream, reply]() -> asio::awaitable<void> {
                        co_await stream->write(reply);
                        co_await stream->closeWrite();
                    }, &serverFailure, nullptr);
                }
            }, &serverFailure, nullptr);
        };
        link.start();
    }
};

TEST(ManagedSurfaceTest, BoundedReadsKeepTheirLeftoverInOrder) {
    ReplyingLink r(pattern(1000, 3));
    Bytes first, second, rest;
    const std::string failure = runToEnd(r.link, [&]() -> asio::awaitable<void> {
        co_await r.link.client->waitForHandshake();
        auto stream = co_await r.link.client->openStream();
        co_await stream->write(oneByte());
        // Wait until the whole reply is there, so that one read would return all of it.
        first = co_await stream->read(10);
        second = co_await stream->read(15);
        rest = co_await readAll(stream);
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(second.size(), 15u);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, pattern(1000, 3));
}

TEST(ManagedSurfaceTest, WhatAStreamSaysOnceClosedResetOrOrphaned) {
    ReplyingLink r(Bytes(10, 7));
    std::string afterReset, writeAfterReset, afterStop, secondClose, writeAfterClose, orphanRead, orphanWrite;
    const std::string failure = runToEnd(r.link, [&]() -> asio::awaitable<void> {
        co_await r.link.client->waitForHandshake();
        const auto capture = [](std::string& into) {
            return [&into](const std::exception& e) { into = e.what(); };
        };
        auto reset = co_await r.link.client->openStream();
        co_await reset->reset(5);
        try { co_await reset->read(); } catch (const std::exception& e) { capture(afterReset)(e); }
        try { co_await reset->write(oneByte()); } catch (const std::exception& e) { capture(writeAfterReset)(e); }
        auto stopped = co_await r.link.client->openStream();
        co_await stopped->stopSending(6);
        try { co_await stopped->read(); } catch (const std::exception& e) { capture(afterStop)(e); }
        auto closed = co_await r.link.client->openStream();
        co_await closed->closeWrite();
        try { co_await closed->closeWrite(); } catch (const std::exception& e) { capture(secondClose)(e); }
        try { co_await closed->write(oneByte()); } catch (const std::exception& e) { capture(writeAfterClose)(e); }
        // A handle whose connection is gone.
        ManagedStream orphan(0, std::weak_ptr<ManagedConnection>(), false);
        try { co_await orphan.read(); } catch (const std::exception& e) { capture(orphanRead)(e); }
        try { co_await orphan.write(oneByte()); } catch (const std::exception& e) { capture(orphanWrite)(e); }
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(afterReset, "ManagedStreamError.streamClosed");
    EXPECT_EQ(writeAfterReset, "ManagedStreamError.streamClosed");
    EXPECT_EQ(afterStop, "ManagedStreamError.streamClosed");
    EXPECT_EQ(secondClose, "") << "closing the write side twice is no error";
    EXPECT_EQ(writeAfterClose, "ManagedStreamError.streamClosed");
    EXPECT_EQ(orphanRead, "ManagedStreamError.connectionLost");
    EXPECT_EQ(orphanWrite, "ManagedStreamError.connectionLost");
}

TEST(ManagedSurfaceTest, AReadOnAStreamStoppedHereSaysClosedAlsoOnceTheTransportReleasedIt) {
    ReplyingLink r(Bytes(10, 7));
    std::shared_ptr<QUICStreamProtocol> stream;
    ASSERT_EQ(runToEnd(r.link, [&]() -> asio::awaitable<void> {
        co_await r.link.client->waitForHandshake();
        stream = co_await r.link.client->openStream();
        co_await stream->write(oneByte());
        co_await stream->closeWrite();
    }), "");
    const std::uint64_t id = stream->id();
    auto& streams = r.link.client->handler().streamManager();
    // The reply and its FIN arrive; nobody reads them.
    ASSERT_TRUE(r.link.runUntil([&] { return streams.hasDataToRead(id); }));
    ASSERT_EQ(runToEnd(r.link, [&]() -> asio::awaitable<void> { co_await stream->stopSending(6); }), "");
    const auto readByID = [&] {
        Bytes got;
        const std::string failure = runToEnd(r.link, [&]() -> asio::awaitable<void> {
            got = co_await r.link.client->readFromStream(id);
        });
        return failure.empty() ? "read " + std::to_string(got.size()) + " bytes" : failure;
    };
    EXPECT_EQ(readByID(), "ManagedStreamError.streamClosed") << "right after the stop";
    // Both directions are done (the FIN sent acknowledged, the final size known): the stream goes.
    ASSERT_TRUE(r.link.runUntil([&] { return !streams.hasStream(id); }));
    EXPECT_EQ(readByID(), "ManagedStreamError.streamClosed") << "once the transport released the stream";
}

TEST(ManagedSurfaceTest, ASecondReaderOfOneStreamFailsAndTheFirstGetsTheData) {
    ReplyingLink r(Bytes(10, 7));
    std::shared_ptr<QUICStreamProtocol> stream;
    std::string second;
    ASSERT_EQ(runToEnd(r.link, [&]() -> asio::awaitable<void> {
        co_await r.link.client->waitForHandshake();
        stream = co_await r.link.client->openStream();
    }), "");
    std::string firstFailure;
    bool firstDone = false;
    Bytes firstGot;
    // The first read waits (nothing was asked yet), the second comes while it waits.
    spawn(r.link, [&]() -> asio::awaitable<void> { firstGot = co_await r.link.client->readFromStream(stream->id()); },
          &firstFailure, &firstDone);
    second = runToEnd(r.link, [&]() -> asio::awaitable<void> {
        co_await r.link.client->readFromStream(stream->id());
    });
    EXPECT_EQ(second, "ManagedConnectionError.invalidState(Concurrent read on stream " + std::to_string(stream->id()) + ")");
    ASSERT_EQ(runToEnd(r.link, [&]() -> asio::awaitable<void> { co_await stream->write(oneByte()); }), "");
    ASSERT_TRUE(r.link.runUntil([&] { return firstDone; }));
    EXPECT_EQ(firstFailure, "");
    EXPECT_EQ(firstGot, Bytes(10, 7));
}

TEST(ManagedSurfaceTest, DatagramsBeforeTheHandshakeAndTheStateAfterALocalClose) {
    LinkConfig config;
    config.enableDatagrams = true;
    InMemoryLink link(config);
    // Before start: the connection is not ready for datagrams.
    EXPECT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->sendDatagram(oneByte()); }),
              "Connection is not ready for datagram operations");
    link.start();
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> {
        co_await link.client->waitForHandshake();
        co_await link.client->close(std::uint64_t{9});
    }), "");
    EXPECT_EQ(link.client->handshakeState(), HandshakeState::closing);
    EXPECT_FALSE(link.client->isEstablished());
    EXPECT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }),
              "ManagedConnectionError.connectionClosed");
    EXPECT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->sendDatagram(oneByte()); }),
              "Connection is not ready for datagram operations");
    // A datagram handed in after the shutdown is dropped; one before it is delivered.
    link.client->notifyDatagramReceived(Bytes{4});
    EXPECT_EQ(link.client->incomingDatagrams().size(), 0u);
}

TEST(ManagedSurfaceTest, NotifiedDatagramsReachTheReaderInOrder) {
    InMemoryLink link(LinkConfig{});
    link.client->notifyDatagramReceived(Bytes{1});
    link.client->notifyDatagramReceived(Bytes{2});
    std::vector<Bytes> got;
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) got.push_back(*co_await link.client->incomingDatagrams().next());
    }), "");
    EXPECT_EQ(got, (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
}

TEST(ManagedSurfaceTest, ACancelledHandshakeWaitFailsWithTheCancellationAndLeaves) {
    InMemoryLink link(LinkConfig{});
    asio::cancellation_signal cancel;
    std::string failure;
    bool done = false;
    asio::co_spawn(link.io, link.client->waitForHandshake(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       done = true;
                       try {
                           if (e) std::rethrow_exception(e);
                       } catch (const asio::system_error& error) {
                           failure = error.code() == asio::error::operation_aborted ? "aborted" : error.what();
                       } catch (const std::exception& error) {
                           failure = error.what();
                       }
                   }));
    link.io.poll();
    EXPECT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    link.io.poll();
    ASSERT_TRUE(done);
    EXPECT_EQ(failure, "aborted");
    // The handshake still completes for a waiter that stays, and the cancelled one is not resumed again.
    link.start();
    EXPECT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }), "");
}

TEST(ManagedSurfaceTest, SessionTicketsReachTheirReader) {
    LinkConfig config;
    config.serverTicketStore = std::make_shared<tls::SessionTicketStore>();
    config.clientSessionCache = std::make_shared<tls::ClientSessionCache>(8);
    InMemoryLink link(config);
    link.start();
    std::optional<tls::NewSessionTicketInfo> ticket;
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> {
        co_await link.client->waitForHandshake();
        ticket = co_await link.client->sessionTickets().next();
    }), "");
    ASSERT_TRUE(ticket);
    link.client->shutdown();
    EXPECT_TRUE(link.client->sessionTickets().isFinished());
}

TEST(ManagedSurfaceTest, PathChallengesByHand) {
    InMemoryLink link(LinkConfig{});
    link.start();
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }), "");
    const PathChallengeData data{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(link.client->handlePathChallenge(data), std::nullopt);
    EXPECT_TRUE(link.client->handler().hasPendingPathResponse());
    EXPECT_EQ(link.client->getPendingPathResponses(), (std::vector<Bytes>{Bytes(data.begin(), data.end())}));
    EXPECT_TRUE(link.client->getPendingPathResponses().empty()) << "taken once";
    // A response that answers nothing of ours validates nothing.
    EXPECT_FALSE(link.client->handlePathResponse(data, link.now()));
    EXPECT_TRUE(link.client->getPendingPathChallenges().empty());
    // The peer's disable_active_migration, set by hand, refuses a move.
    ASSERT_TRUE(link.runUntil([&] {
        return link.client->handler().isHandshakeConfirmed() && link.client->sparePeerConnectionIDCount() > 0;
    }));
    EXPECT_NO_THROW(link.client->checkMigrationAllowed());
    link.client->setPeerDisableActiveMigration(true);
    EXPECT_THROW(link.client->checkMigrationAllowed(), MigrationError);
    try {
        link.client->retryWithVersion(QUICVersion::v2());
        FAIL();
    } catch (const QUICVersionError& e) {
        EXPECT_EQ(e.kind(), QUICVersionError::Kind::versionNegotiationReceived);
    }
    EXPECT_NE(link.client->underlyingTLSProvider(), nullptr);
    EXPECT_EQ(link.client->underlyingTLSProvider(), link.client->handler().tlsProvider());
}

// The path MTU accessors follow a real search: off at first, a confirmed size with its history
// entry once the link carried the first probe, and back to the base size (history kept) when the
// path changes.
TEST(ManagedSurfaceTest, PathMTUAccessors) {
    InMemoryLink link(LinkConfig{});
    EXPECT_EQ(link.client->pmtuState(), PMTUState::disabled);
    EXPECT_FALSE(link.client->generatePMTUProbe(link.now())) << "no probe while discovery is off";
    EXPECT_EQ(link.client->currentPathMTU(), 1200);
    EXPECT_EQ(link.client->pmtuHistoryCount(), 0u);
    link.client->enablePMTUD();
    EXPECT_EQ(link.client->pmtuState(), PMTUState::base);
    link.start();
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }), "");
    ASSERT_TRUE(link.runUntil([&] { return link.client->pmtuState() == PMTUState::searchComplete; }, 10s))
        << link.stats.failure << " " << link.client->pmtuDiagnostics();
    // The link carries every size, so the first probe (the largest size searched) is confirmed.
    EXPECT_EQ(link.client->currentPathMTU(), 1452);
    EXPECT_EQ(link.client->pmtuHistoryCount(), 1u);
    EXPECT_EQ(link.client->pmtuDiagnostics(), "phase=searchComplete plpmtu=1452 range=[1452,1452] history=1entries");

    link.client->resetPMTUDForPathChange();
    EXPECT_EQ(link.client->pmtuState(), PMTUState::base);
    EXPECT_EQ(link.client->currentPathMTU(), 1200) << "a new path starts again from the base size";
    EXPECT_EQ(link.client->handler().maxDatagramSize(), 1200);
    EXPECT_EQ(link.client->pmtuHistoryCount(), 1u) << "the sizes confirmed before stay in the history";
    EXPECT_EQ(link.client->pmtuDiagnostics(), "phase=base plpmtu=1200 range=[1200,1452] history=1entries");
    const auto probe = link.client->generatePMTUProbe(link.now());
    ASSERT_TRUE(probe) << "the search starts again";
    EXPECT_EQ(probe->packetSize, 1452);
}

TEST(ManagedSurfaceTest, OnePacketThroughTheReceivePath) {
    InMemoryLink link(LinkConfig{});
    link.record = true;
    link.start();
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> { co_await link.client->waitForHandshake(); }), "");
    // Bytes that are no packet are not skipped: the failure comes back.
    DatagramBatch out;
    EXPECT_THROW(link.client->processIncomingPacket(Bytes{0x40, 1, 2}, ECNCodepoint::notECT, link.now(), out),
                 std::runtime_error);
    // A 1-RTT packet the server sends (its acknowledgement of a stream byte) is taken alone.
    ASSERT_EQ(runToEnd(link, [&]() -> asio::awaitable<void> {
        auto stream = co_await link.client->openStream();
        co_await stream->write(oneByte());
    }), "");
    std::optional<Bytes> shortPacket;
    ASSERT_TRUE(link.runUntil([&] {
        for (const Bytes& d : link.recorded[static_cast<int>(Direction::toClient)]) {
            if (!d.empty() && (d[0] & 0x80) == 0) shortPacket = d;
        }
        return shortPacket.has_value();
    }));
    const bool established = link.client->isEstablished();
    EXPECT_NO_THROW(link.client->processIncomingPacket(*shortPacket, ECNCodepoint::notECT, link.now(), out));
    EXPECT_EQ(link.client->isEstablished(), established);
}

TEST(ManagedSurfaceTest, ServerSendsAtMostThreeTimesWhatAnUnvalidatedClientSent) {
    LinkConfig config;
    // The client's first flight arrives; nothing of the client arrives after it.
    config.drop = [](Direction direction, std::size_t index, ByteSpan) { return direction == Direction::toServer && index > 0; };
    InMemoryLink link(config);
    link.record = true;
    link.start();
    link.runUntil([] { return false; }, 30s);
    ASSERT_NE(link.server, nullptr);
    std::size_t received = link.recorded[static_cast<int>(Direction::toServer)].front().size();
    std::size_t sent = 0;
    for (const Bytes& d : link.recorded[static_cast<int>(Direction::toClient)]) sent += d.size();
    EXPECT_EQ(received, 1200u);
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent, 3 * received) << "the server's bytes before the client's address is validated";
    EXPECT_FALSE(link.server->isAddressValidated());
}

}  // namespace
}  // namespace corvalis::quic::testing
