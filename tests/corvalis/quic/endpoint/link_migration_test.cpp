// Connection migration over the in-memory link (RFC 9000 sections 8.2 and 9):
// our client moving to a new local address mid-transfer, a new path that
// never answers, the preconditions of a move, and a server that must not be
// moved for good by packets with a forged source address.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/recovery/rtt_estimator.h"
#include "support/in_memory_link.h"
#include "support/link_echo.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

/// The server hands the client a spare connection ID of its own length (the server reads any
/// DCID of that length), unless the client already holds one.
ConnectionID giveClientSpareConnectionID(InMemoryLink& link) {
    for (const auto& peer : link.client->handler().availablePeerCIDs()) {
        if (peer.connectionID != link.client->destinationConnectionID()) return peer.connectionID;
    }
    NewConnectionIDFrame frame;
    frame.sequenceNumber = 1;
    frame.connectionID = *ConnectionID::random(static_cast<int>(link.server->sourceConnectionID().length()));
    frame.statelessResetToken.fill(0x5c);
    link.injectFromServer({Frame(frame)});
    EXPECT_TRUE(link.runUntil([&] { return !link.client->handler().availablePeerCIDs().empty(); })) << link.stats.failure;
    return frame.connectionID;
}

/// Runs the link until the client's handshake is confirmed and `datagrams` went to the server.
void runIntoTransfer(InMemoryLink& link, std::size_t datagrams) {
    ASSERT_TRUE(link.runUntil([&] {
        return link.client->handler().isHandshakeConfirmed() && link.stats.datagrams[0] > datagrams;
    })) << link.stats.failure;
}

/// The Destination Connection ID of a short-header datagram.
Bytes shortHeaderDCIDBytes(const Bytes& datagram, std::size_t length) {
    return Bytes(datagram.begin() + 1, datagram.begin() + 1 + static_cast<std::ptrdiff_t>(length));
}

struct MoveCase {
    const char* name;
    SocketAddress newLocalAddress;
    /// A new host (not only a new port): congestion state and RTT start again.
    bool recoveryReset;
};

class ClientMigration : public ::testing::TestWithParam<MoveCase> {};

// The client probes the path from its new address with a PATH_CHALLENGE in a 1200-byte datagram
// carrying an unused server connection ID while the transfer goes on over the old path; the
// PATH_RESPONSE moves it: new local address, the new DCID on every datagram from then on, the
// old ID retired. The server moves only when non-probing packets come from the new address. The
// 1 MiB echo stays byte-exact.
TEST_P(ClientMigration, MovesMidTransferWithANewConnectionID) {
    const MoveCase& c = GetParam();
    LinkConfig config;
    InMemoryLink link(config);
    link.record = true;
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(1024 * 1024, 11);
    echo.start(link, data);
    runIntoTransfer(link, 100);
    const ConnectionID spare = giveClientSpareConnectionID(link);
    ASSERT_FALSE(echo.done);
    const ConnectionID oldDCID = link.client->destinationConnectionID();
    const SocketAddress oldAddress = link.clientAddress;
    const Duration rttBefore = link.client->handler().rttEstimate();
    ASSERT_LT(rttBefore, 100ms);

    link.startClientMigration(c.newLocalAddress);
    EXPECT_EQ(link.client->migrationState(), MigrationState::probing);
    ASSERT_EQ(link.client->probingLocalAddress(), c.newLocalAddress);
    ASSERT_TRUE(link.runUntil([&] { return link.client->migrationState() != MigrationState::probing; })) << link.stats.failure;
    ASSERT_EQ(link.client->migrationState(), MigrationState::succeeded);
    const std::size_t switchedAt = link.recorded[0].size();
    EXPECT_EQ(link.client->localAddress(), c.newLocalAddress);
    EXPECT_EQ(link.client->destinationConnectionID(), spare);
    EXPECT_EQ(link.clientAddress, c.newLocalAddress);
    // A probing packet does not move the server: it answered on the new path and stayed.
    EXPECT_EQ(link.server->currentRemoteAddress(), oldAddress);
    if (c.recoveryReset) {
        EXPECT_EQ(link.client->handler().rttEstimate(), RTTEstimator::initialRTT);
    } else {
        EXPECT_LT(link.client->handler().rttEstimate(), 100ms);
    }
    ASSERT_FALSE(link.stats.clientProbeSizes.empty());
    for (std::size_t size : link.stats.clientProbeSizes) EXPECT_EQ(size, 1200u) << "a probe not padded to 1200 bytes";
    EXPECT_GT(link.stats.probeDatagrams[1], 0u) << "the PATH_RESPONSE did not come on the new path";
    // The server answered on the new path with another of the client's IDs than the old path's.
    ASSERT_FALSE(link.stats.probePathDCIDs.empty());
    for (const ConnectionID& id : link.stats.probePathDCIDs) EXPECT_NE(id, link.client->sourceConnectionID());

    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    EXPECT_EQ(link.server->currentRemoteAddress(), c.newLocalAddress);
    EXPECT_TRUE(link.server->isPathValidated());
    // Every 1-RTT datagram after the move carries the new ID, none the old one.
    std::size_t shortHeaders = 0;
    for (std::size_t i = switchedAt; i < link.recorded[0].size(); ++i) {
        const Bytes& d = link.recorded[0][i];
        if ((d[0] & 0x80) != 0) continue;
        ++shortHeaders;
        EXPECT_EQ(shortHeaderDCIDBytes(d, spare.length()), Bytes(spare.bytes().begin(), spare.bytes().end())) << "datagram " << i;
    }
    EXPECT_GT(shortHeaders, 10u);
    EXPECT_NE(oldDCID, spare);
}

INSTANTIATE_TEST_SUITE_P(
    NewAddresses, ClientMigration,
    ::testing::Values(MoveCase{"NewPortOnly", SocketAddress{"127.0.0.1", 50001}, false},
                      MoveCase{"NewHost", SocketAddress{"127.0.0.2", 50000}, true}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// Nothing gets through on the new path: the challenges are repeated (each in 1200 bytes) until
// max(3 s, 3 PTO) has passed, then the move fails with pathValidationFailed("timeout") and the
// connection goes on over its old path, byte for byte.
TEST(ClientMigrationFailure, BlackHoledNewPathKeepsTheOldPath) {
    LinkConfig config;
    const SocketAddress dead{"127.0.0.1", 50009};
    config.blackHole = [dead](const SocketAddress& a) { return a == dead; };
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(1024 * 1024, 12);
    echo.start(link, data);
    runIntoTransfer(link, 100);
    giveClientSpareConnectionID(link);
    const ConnectionID dcid = link.client->destinationConnectionID();
    const Duration timeout = link.client->pathValidationTimeout();
    EXPECT_GE(timeout, 3s);

    std::string failure;
    bool waited = false;
    link.startClientMigration(dead);
    const Instant startedAt = link.now();
    spawn(link, [client = link.client]() -> asio::awaitable<void> { co_await client->waitForMigration(); }, &failure, &waited);
    // A PATH_RESPONSE that echoes no challenge of ours moves nothing.
    PathChallengeData forged{};
    forged.fill(0xa5);
    link.injectFromServer({Frame(PathResponseFrame{forged})});
    ASSERT_TRUE(link.runUntil([&] { return link.now() >= startedAt + 100ms; })) << link.stats.failure;
    EXPECT_EQ(link.client->migrationState(), MigrationState::probing);
    ASSERT_TRUE(link.runUntil([&] { return waited; })) << link.stats.failure;
    EXPECT_EQ(link.client->migrationState(), MigrationState::failed);
    EXPECT_EQ(failure, "MigrationError.pathValidationFailed(timeout)");
    EXPECT_GE(link.now() - startedAt, timeout);
    EXPECT_GE(link.stats.clientProbeSizes.size(), 2u) << "the challenge was not repeated";
    for (std::size_t size : link.stats.clientProbeSizes) EXPECT_EQ(size, 1200u);
    EXPECT_EQ(link.client->localAddress(), (SocketAddress{"127.0.0.1", 50000}));
    EXPECT_EQ(link.client->destinationConnectionID(), dcid);
    const NetworkPath path{"127.0.0.1:50009", "127.0.0.1:4433"};
    const auto state = link.client->handler().pathValidationManager().validationState(path);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->kind, PathValidationState::Kind::failed);
    EXPECT_EQ(state->reason, "timeout");

    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    EXPECT_EQ(link.server->currentRemoteAddress(), (SocketAddress{"127.0.0.1", 50000}));

    // The spare ID was never used, so a later move can still take it.
    link.startClientMigration(SocketAddress{"127.0.0.1", 50010});
    ASSERT_TRUE(link.runUntil([&] { return link.client->migrationState() != MigrationState::probing; })) << link.stats.failure;
    EXPECT_EQ(link.client->migrationState(), MigrationState::succeeded);
}

struct RefusalCase {
    const char* name;
    std::function<void(LinkConfig&)> configure;
    /// Brings the link to the point of the attempt (after the handshake unless it says otherwise).
    std::function<void(InMemoryLink&)> prepare;
    std::string error;
};

class ClientMigrationRefused : public ::testing::TestWithParam<RefusalCase> {};

// A move that may not start fails at once and changes nothing.
TEST_P(ClientMigrationRefused, FailsBeforeAnythingIsSent) {
    const RefusalCase& c = GetParam();
    LinkConfig config;
    if (c.configure) c.configure(config);
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    c.prepare(link);
    const std::size_t sent = link.stats.datagrams[0];
    const auto state = link.client->migrationState();
    std::string error;
    try {
        link.client->startMigration(SocketAddress{"127.0.0.1", 50003}, link.now());
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.error);
    DatagramBatch probes;
    link.client->generateProbePackets(link.now(), probes);
    if (state != MigrationState::probing) {
        EXPECT_EQ(probes.size(), 0u);
        EXPECT_EQ(link.client->migrationState(), state);
    }
    EXPECT_EQ(link.stats.datagrams[0], sent);
}

void waitUntilConfirmed(InMemoryLink& link) {
    ASSERT_TRUE(link.runUntil([&] { return link.client->handler().isHandshakeConfirmed() && link.server; })) << link.stats.failure;
}

INSTANTIATE_TEST_SUITE_P(
    Preconditions, ClientMigrationRefused,
    ::testing::Values(
        RefusalCase{"BeforeTheHandshakeIsConfirmed", nullptr, [](InMemoryLink&) {},
                    "ManagedConnectionError.invalidState(Handshake not confirmed)"},
        RefusalCase{"ServerDisabledActiveMigration",
                    [](LinkConfig& c) { c.mutateServerParameters = [](TransportParameters& p) { p.disableActiveMigration = true; }; },
                    [](InMemoryLink& link) {
                        waitUntilConfirmed(link);
                        giveClientSpareConnectionID(link);
                    },
                    "MigrationError.migrationDisabled"},
        RefusalCase{"NoSpareConnectionID", nullptr,
                    [](InMemoryLink& link) {
                        waitUntilConfirmed(link);
                        // Whatever the server issued is retired: only the ID in use is left.
                        for (const auto& peer : link.client->handler().availablePeerCIDs()) {
                            if (peer.connectionID != link.client->destinationConnectionID())
                                link.client->handler().retirePeerConnectionID(peer.sequenceNumber);
                        }
                    },
                    "MigrationError.noActiveConnectionID"},
        RefusalCase{"AnotherMoveIsBeingProbed", nullptr,
                    [](InMemoryLink& link) {
                        waitUntilConfirmed(link);
                        giveClientSpareConnectionID(link);
                        link.client->startMigration(SocketAddress{"127.0.0.1", 50002}, link.now());
                    },
                    "ManagedConnectionError.invalidState(A move to another local address is being probed)"},
        RefusalCase{"ClosedConnection", nullptr,
                    [](InMemoryLink& link) {
                        waitUntilConfirmed(link);
                        link.client->shutdown();
                    },
                    "ManagedConnectionError.connectionClosed"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(ClientMigrationRefusedOnServer, AServerDoesNotMove) {
    LinkConfig config;
    InMemoryLink link(config);
    link.start();
    waitUntilConfirmed(link);
    std::string error;
    try {
        link.server->startMigration(SocketAddress{"127.0.0.1", 4434}, link.now());
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "ManagedConnectionError.invalidState(Only a client moves to a new local address)");
}

// An attacker forwards a copy of the client's datagram from an address of its own (RFC 9000
// sections 9.3.2 and 9.3.3). A copy that arrives before the genuine datagram moves the server
// there, but the client's next packet from its real address brings it back at once (that address
// was validated before, so no new validation); a copy that arrives after the genuine one is a
// duplicate and moves nothing. The transfer stays byte-exact either way.
struct ForgedCopyCase {
    const char* name;
    Duration copyDelay;
    bool serverMoves;
};

class ForgedSourceAddress : public ::testing::TestWithParam<ForgedCopyCase> {};

TEST_P(ForgedSourceAddress, DoesNotMoveTheServerForGood) {
    const ForgedCopyCase& c = GetParam();
    LinkConfig config;
    const SocketAddress attacker{"198.51.100.7", 4444};
    config.injectFrom = attacker;
    config.injectDelay = c.copyDelay;
    bool copyNext = false;
    config.inject = [&copyNext](Direction d, std::size_t, const Bytes& b, std::vector<Bytes>& extra) {
        if (d != Direction::toServer || !copyNext) return;
        copyNext = false;
        extra.push_back(b);
    };
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(512 * 1024, 13);
    echo.start(link, data);
    runIntoTransfer(link, 100);
    copyNext = true;
    bool moved = false;
    ASSERT_TRUE(link.runUntil([&] {
        moved = moved || link.server->currentRemoteAddress() == attacker;
        return echo.done;
    })) << link.stats.failure;
    EXPECT_FALSE(copyNext);
    EXPECT_EQ(moved, c.serverMoves);
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    EXPECT_EQ(link.server->currentRemoteAddress(), (SocketAddress{"127.0.0.1", 50000}));
    EXPECT_TRUE(link.server->isPathValidated());
    EXPECT_TRUE(link.server->isAddressValidated());
    if (c.serverMoves) {
        // Unvalidated, the attacker's address got at most three times what came from it.
        std::size_t total = 0;
        for (std::size_t size : link.stats.toUnknownAddressSizes) total += size;
        EXPECT_LE(total, 3 * 1200u);
    } else {
        EXPECT_EQ(link.stats.toUnknownAddress, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, ForgedSourceAddress,
                         ::testing::Values(ForgedCopyCase{"ArrivesFirst", 0ms, true},
                                           ForgedCopyCase{"ArrivesAfterTheGenuineOne", 5ms, false}),
                         [](const ::testing::TestParamInfo<ForgedCopyCase>& info) { return std::string(info.param.name); });

// The forged copy comes while the client is quiet: nothing from the real address brings the server
// back, and nobody at the attacker's address answers the PATH_CHALLENGEs. Once the validation
// times out the server goes back to the last validated address, and the connection carries a new
// transfer byte for byte.
TEST(ForgedSourceAddressWhileIdle, ServerFallsBackToTheLastValidatedAddress) {
    LinkConfig config;
    const SocketAddress attacker{"198.51.100.7", 4444};
    config.injectFrom = attacker;
    bool copyNext = false;
    config.inject = [&copyNext](Direction d, std::size_t, const Bytes& b, std::vector<Bytes>& extra) {
        if (d != Direction::toServer || !copyNext) return;
        copyNext = false;
        extra.push_back(b);
    };
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    echo.start(link, pattern(64 * 1024, 14));
    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    const Instant settle = link.now() + 1s;
    link.runUntil([&] { return link.now() >= settle; }, 2s);

    // The server's PING makes the client answer with one ACK; its forged copy arrives first.
    copyNext = true;
    link.server->handler().queueFrame(PingFrame{}, EncryptionLevel::application);
    ASSERT_TRUE(link.runUntil([&] { return link.server->currentRemoteAddress() == attacker; })) << link.stats.failure;
    const Instant movedAt = link.now();
    EXPECT_FALSE(link.server->isPathValidated());
    EXPECT_FALSE(link.server->isAddressValidated());
    const Duration timeout = link.server->pathValidationTimeout();
    ASSERT_TRUE(link.runUntil([&] { return link.server->currentRemoteAddress() != attacker; }, 30s)) << link.stats.failure;
    EXPECT_GE(link.now() - movedAt, timeout);
    EXPECT_EQ(link.server->currentRemoteAddress(), (SocketAddress{"127.0.0.1", 50000}));
    EXPECT_TRUE(link.server->isPathValidated());
    EXPECT_TRUE(link.server->isAddressValidated());
    const auto state = link.server->handler().pathValidationManager().validationState(NetworkPath{"", "198.51.100.7:4444"});
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->kind, PathValidationState::Kind::failed);
    EXPECT_EQ(state->reason, "timeout");
    EXPECT_GT(link.stats.toUnknownAddress, 0u) << "no PATH_CHALLENGE went to the forged address";

    Echo more;
    const Bytes bulk = pattern(256 * 1024, 15);
    spawn(link, more.run(link.client, bulk), &more.clientFailure, &more.done);
    ASSERT_TRUE(link.runUntil([&] { return more.done; })) << link.stats.failure;
    EXPECT_EQ(more.clientFailure, "");
    EXPECT_TRUE(more.received == bulk);
}

}  // namespace
}  // namespace corvalis::quic::testing
