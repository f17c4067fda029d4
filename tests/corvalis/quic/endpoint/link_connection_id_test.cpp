// Connection IDs beyond the handshake's between our client and our server
// over the in-memory link (RFC 9000 sections 5.1, 9.5, 19.15, 19.16): each
// side issues spare IDs once the handshake is confirmed, the client moves to a
// new one mid-transfer and the server keeps receiving it, retired IDs are
// replaced, Retire Prior To is honoured, and forged frames close the
// connection with the right error.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/connection/stateless_reset.h"
#include "corvalis/quic/core/packet_codec.h"
#include "support/in_memory_link.h"
#include "support/link_echo.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

/// The Destination Connection ID of a short-header datagram sent to a connection with IDs of `length` bytes.
std::optional<ConnectionID> shortHeaderDCID(const Bytes& datagram, std::size_t length) {
    if (datagram.empty() || (datagram[0] & 0x80) != 0 || datagram.size() <= length) return std::nullopt;
    return ConnectionID(ByteSpan(datagram).subspan(1, length));
}

bool confirmed(const InMemoryLink& link) {
    return link.server && link.client->handler().isHandshakeConfirmed() && link.server->handler().isHandshakeConfirmed();
}

/// Both sides confirmed the handshake and each holds the spare IDs the other issued.
bool sparesSettled(InMemoryLink& link, std::size_t clientSpares, std::size_t serverSpares) {
    return confirmed(link) && link.client->sparePeerConnectionIDCount() == clientSpares &&
           link.server->sparePeerConnectionIDCount() == serverSpares;
}

struct SpareCase {
    const char* name;
    std::uint64_t clientLimit;  // the client's active_connection_id_limit
    std::uint64_t serverLimit;
    std::size_t clientSpares;  // IDs the server issued beyond its handshake ID
    std::size_t serverSpares;
};

class SpareConnectionIDs : public ::testing::TestWithParam<SpareCase> {};

// Each side issues min(peer's limit, 4) IDs in all, the handshake's counted, with reset tokens
// that come from the issuer's stateless reset key.
TEST_P(SpareConnectionIDs, EachSideIssuesWhatThePeerAccepts) {
    const SpareCase& c = GetParam();
    LinkConfig config;
    config.routeByConnectionID = true;
    const Bytes key(32, 0x5c);
    config.serverStatelessResetKey = key;
    const std::uint64_t clientLimit = c.clientLimit, serverLimit = c.serverLimit;
    config.mutateClientParameters = [clientLimit](TransportParameters& p) { p.activeConnectionIDLimit = clientLimit; };
    config.mutateServerParameters = [serverLimit](TransportParameters& p) { p.activeConnectionIDLimit = serverLimit; };
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    echo.start(link, pattern(20000, 1));
    ASSERT_TRUE(link.runUntil([&] { return echo.done && sparesSettled(link, c.clientSpares, c.serverSpares); }))
        << link.stats.failure << " client spares " << link.client->sparePeerConnectionIDCount();
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_EQ(link.server->issuedConnectionIDs().size(), c.clientSpares + 1);
    EXPECT_EQ(link.client->issuedConnectionIDs().size(), c.serverSpares + 1);
    // What the client holds is exactly what the server issued, sequence numbers from 1.
    const auto held = link.client->handler().availablePeerCIDs();
    ASSERT_EQ(held.size(), c.clientSpares);
    for (const auto& peer : held) {
        SCOPED_TRACE(peer.sequenceNumber);
        const auto issued = link.server->issuedConnectionIDs().find(peer.sequenceNumber);
        ASSERT_NE(issued, link.server->issuedConnectionIDs().end());
        EXPECT_EQ(issued->second, peer.connectionID);
        EXPECT_EQ(peer.statelessResetToken, StatelessResetToken::generate(key, peer.connectionID).data);
    }
    EXPECT_EQ(link.stats.unroutable[0] + link.stats.unroutable[1], 0u);
    EXPECT_EQ(link.client->activePeerConnectionIDSequence(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, SpareConnectionIDs,
                         ::testing::Values(SpareCase{"DefaultLimits", 2, 2, 1, 1},
                                           SpareCase{"ClientAcceptsEight", 8, 2, 3, 1},
                                           SpareCase{"ServerAcceptsThree", 2, 3, 1, 2}),
                         [](const ::testing::TestParamInfo<SpareCase>& info) { return std::string(info.param.name); });

// Mid 1 MiB echo the client moves to the server's spare ID: every later client datagram names it,
// the server (routing by ID) keeps receiving, retires nothing of its own, replaces the handshake
// ID the client retired, and the echo is byte-exact.
TEST(ConnectionIDsOverTheLink, ClientMovesToANewIDMidTransfer) {
    LinkConfig config;
    config.routeByConnectionID = true;
    InMemoryLink link(config);
    link.record = true;
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(1024 * 1024, 2);
    echo.start(link, data);
    ASSERT_TRUE(link.runUntil([&] { return sparesSettled(link, 1, 1) && link.stats.datagrams[0] > 150; }))
        << link.stats.failure;
    ASSERT_FALSE(echo.done);
    const ConnectionID handshakeID = link.server->sourceConnectionID();
    const ConnectionID next = link.client->handler().availablePeerCIDs().front().connectionID;
    ASSERT_TRUE(link.client->useNextPeerConnectionID());
    EXPECT_EQ(link.client->destinationConnectionID(), next);
    EXPECT_EQ(link.client->activePeerConnectionIDSequence(), 1u);
    EXPECT_EQ(link.client->sparePeerConnectionIDCount(), 0u);
    EXPECT_FALSE(link.client->useNextPeerConnectionID()) << "no second spare yet";
    const std::size_t switchedAt = link.recorded[0].size();

    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    // The server replaced the handshake ID the client retired, and the client holds the new spare.
    ASSERT_TRUE(link.runUntil([&] { return link.client->sparePeerConnectionIDCount() == 1; }));
    EXPECT_EQ(link.server->issuedConnectionIDs().count(0), 0u);
    EXPECT_EQ(link.server->issuedConnectionIDs().size(), 2u);
    EXPECT_EQ(link.server->issuedConnectionIDs().at(1), next);
    std::size_t onNew = 0;
    for (std::size_t i = switchedAt; i < link.recorded[0].size(); ++i) {
        const auto dcid = shortHeaderDCID(link.recorded[0][i], 8);
        ASSERT_TRUE(dcid.has_value());
        EXPECT_NE(*dcid, handshakeID) << "datagram " << i;
        onNew += *dcid == next ? 1 : 0;
    }
    EXPECT_GT(onNew, 100u);
    EXPECT_EQ(link.stats.unroutable[0], 0u);
    EXPECT_EQ(link.server->localCloseError(), std::nullopt);
}

// The client moves on again and again: each move retires one ID and the server issues one in its
// place; nothing grows with the number of moves and the connection still carries data after.
TEST(ConnectionIDsOverTheLink, RetireAndReplaceManyTimes) {
    LinkConfig config;
    config.routeByConnectionID = true;
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    echo.start(link, pattern(1000, 3));
    ASSERT_TRUE(link.runUntil([&] { return echo.done && sparesSettled(link, 1, 1); })) << link.stats.failure;
    constexpr int moves = 150;
    std::set<ConnectionID> used{link.client->destinationConnectionID()};
    for (int i = 0; i < moves; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(link.client->useNextPeerConnectionID());
        EXPECT_TRUE(used.insert(link.client->destinationConnectionID()).second) << "an ID used twice";
        ASSERT_TRUE(link.runUntil([&] { return link.client->sparePeerConnectionIDCount() == 1; }, 5s))
            << link.stats.failure;
        // Every other move the server moves too.
        if (i % 2 == 0) {
            ASSERT_TRUE(link.server->useNextPeerConnectionID());
            ASSERT_TRUE(link.runUntil([&] { return link.server->sparePeerConnectionIDCount() == 1; }, 5s));
        }
    }
    EXPECT_EQ(link.client->activePeerConnectionIDSequence(), static_cast<std::uint64_t>(moves));
    EXPECT_EQ(link.server->issuedConnectionIDs().size(), 2u);
    EXPECT_EQ(link.client->issuedConnectionIDs().size(), 2u);
    EXPECT_LE(link.server->handler().connectionIDManager().activeIssuedCIDs().size(), 2u);
    EXPECT_LE(link.client->handler().connectionIDManager().retiredSequences().size(),
              ConnectionIDManager::maxListedRetiredSequences);
    EXPECT_LE(link.client->handler().statelessResetManager().receivedTokens().size(), 2u);
    Echo after;
    spawn(link, after.run(link.client, pattern(300 * 1024, 4)), &after.clientFailure, &after.done);
    ASSERT_TRUE(link.runUntil([&] { return after.done; })) << link.stats.failure;
    EXPECT_TRUE(after.received == pattern(300 * 1024, 4));
    EXPECT_EQ(link.stats.unroutable[0] + link.stats.unroutable[1], 0u);
    EXPECT_EQ(link.client->localCloseError(), std::nullopt);
    EXPECT_EQ(link.server->localCloseError(), std::nullopt);
}

struct LossyMovesCase {
    const char* name;
    double lossRate;
    std::uint64_t seed;
};

class ConnectionIDMovesOnALossyLink : public ::testing::TestWithParam<LossyMovesCase> {};

// Both sides keep moving to new IDs while a 512 KiB echo runs over a link that loses, reorders
// and duplicates datagrams, and drops those sent to an ID the receiver no longer answers to: lost
// NEW_CONNECTION_ID and RETIRE_CONNECTION_ID frames go out again, a late repeat of a retired ID is
// not taken back, and the echo is byte-exact.
TEST_P(ConnectionIDMovesOnALossyLink, EchoStaysWhole) {
    const LossyMovesCase& c = GetParam();
    LinkConfig config;
    config.routeByConnectionID = true;
    config.lossRate = c.lossRate;
    config.seed = c.seed;
    config.reorderRate = 0.05;
    config.duplicateRate = 0.02;
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(512 * 1024, static_cast<std::uint8_t>(c.seed));
    echo.start(link, data);
    std::size_t clientMoves = 0, serverMoves = 0;
    std::size_t nextMoveAt = 40;
    const bool finished = link.runUntil([&] {
        if (confirmed(link) && link.stats.datagrams[0] >= nextMoveAt) {
            nextMoveAt = link.stats.datagrams[0] + 40;
            if (link.client->useNextPeerConnectionID()) ++clientMoves;
            if ((clientMoves % 3) == 0 && link.server->useNextPeerConnectionID()) ++serverMoves;
        }
        return echo.done;
    });
    ASSERT_TRUE(finished) << link.stats.failure << " " << link.describe();
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    EXPECT_GE(clientMoves, 5u);
    EXPECT_GE(serverMoves, 1u);
    EXPECT_EQ(link.client->localCloseError(), std::nullopt);
    EXPECT_EQ(link.server->localCloseError(), std::nullopt);
    EXPECT_LE(link.server->issuedConnectionIDs().size(), 2u);
    EXPECT_LE(link.client->issuedConnectionIDs().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConnectionIDMovesOnALossyLink,
                         ::testing::Values(LossyMovesCase{"Loss1Seed1", 0.01, 1}, LossyMovesCase{"Loss5Seed2", 0.05, 2},
                                           LossyMovesCase{"Loss5Seed3", 0.05, 3}, LossyMovesCase{"Loss20Seed4", 0.20, 4},
                                           LossyMovesCase{"Loss20Seed5", 0.20, 5}),
                         [](const ::testing::TestParamInfo<LossyMovesCase>& info) { return std::string(info.param.name); });

// The server's datagrams to a client that moved to a new address name a new client ID
// (RFC 9000 section 9.5), and the client answers on the path; the echo completes.
TEST(ConnectionIDsOverTheLink, ServerUsesANewIDTowardsANewAddress) {
    LinkConfig config;
    config.routeByConnectionID = true;
    InMemoryLink link(config);
    link.record = true;
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(512 * 1024, 5);
    echo.start(link, data);
    ASSERT_TRUE(link.runUntil([&] { return sparesSettled(link, 1, 1) && link.stats.datagrams[0] > 100; }))
        << link.stats.failure;
    const ConnectionID before = link.server->destinationConnectionID();
    const ConnectionID spare = link.server->handler().availablePeerCIDs().front().connectionID;
    link.clientAddress = SocketAddress{"127.0.0.1", 50002};
    ASSERT_TRUE(link.runUntil([&] { return !link.server->isPathValidated(); })) << link.stats.failure;
    EXPECT_EQ(link.server->destinationConnectionID(), spare);
    EXPECT_NE(spare, before);
    const std::size_t movedAt = link.recorded[1].size();
    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_TRUE(echo.received == data);
    EXPECT_TRUE(link.server->isPathValidated());
    for (std::size_t i = movedAt; i < link.recorded[1].size(); ++i) {
        const auto dcid = shortHeaderDCID(link.recorded[1][i], 8);
        ASSERT_TRUE(dcid.has_value());
        EXPECT_NE(*dcid, before) << "datagram " << i;
    }
    EXPECT_EQ(link.stats.unroutable[0] + link.stats.unroutable[1], 0u);
}

NewConnectionIDFrame newID(std::uint64_t sequence, std::uint64_t retirePriorTo, std::uint8_t fill) {
    NewConnectionIDFrame f;
    f.sequenceNumber = sequence;
    f.retirePriorTo = retirePriorTo;
    f.connectionID = ConnectionID(Bytes(8, fill));
    f.statelessResetToken.fill(fill);
    return f;
}

// A Retire Prior To from the server retires the IDs below it, the handshake's included: the
// client sends RETIRE_CONNECTION_ID for each (the server then stops answering to them) and moves
// its packets to the lowest ID left. A late frame below the Retire Prior To is not used. (The
// forged ID is unknown to the server, so the test ends before the server's replacements arrive.)
TEST(ConnectionIDsOverTheLink, RetirePriorToFromTheServer) {
    LinkConfig config;
    InMemoryLink link(config);
    link.record = true;
    Echo echo;
    echo.attach(link);
    link.start();
    echo.start(link, pattern(1000, 6));
    ASSERT_TRUE(link.runUntil([&] { return echo.done && sparesSettled(link, 1, 1); })) << link.stats.failure;
    const auto serverSpare = link.client->handler().availablePeerCIDs().front();
    const NewConnectionIDFrame fresh = newID(2, 2, 0xa2);
    const std::size_t movedAt = link.recorded[0].size();
    link.injectFromServer({fresh, newID(1, 0, 0xa1)});
    ASSERT_TRUE(link.runUntil([&] { return link.client->activePeerConnectionIDSequence() == 2; }, 2s)) << link.stats.failure;
    EXPECT_EQ(link.client->destinationConnectionID(), fresh.connectionID);
    EXPECT_EQ(link.client->sparePeerConnectionIDCount(), 0u);
    const auto held = link.client->handler().availablePeerCIDs();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front().sequenceNumber, 2u);
    EXPECT_TRUE(link.client->handler().connectionIDManager().isRetiredPeerSequence(1));
    // Only the held ID's reset token is still recognised.
    const auto& tokens = link.client->handler().statelessResetManager().receivedTokens();
    EXPECT_EQ(tokens.count(StatelessResetToken{fresh.statelessResetToken}), 1u);
    EXPECT_EQ(tokens.count(StatelessResetToken{serverSpare.statelessResetToken}), 0u);
    EXPECT_EQ(link.client->localCloseError(), std::nullopt);
    // Both retirements reach the server.
    ASSERT_TRUE(link.runUntil([&] {
        return link.server->issuedConnectionIDs().count(0) == 0 && link.server->issuedConnectionIDs().count(1) == 0;
    }, 2s)) << link.stats.failure;
    ASSERT_GT(link.recorded[0].size(), movedAt);
    for (std::size_t i = movedAt; i < link.recorded[0].size(); ++i)
        EXPECT_EQ(shortHeaderDCID(link.recorded[0][i], 8), fresh.connectionID);
}

struct ForgedCase {
    const char* name;
    std::vector<Frame> frames;
    TransportErrorCode code;
};

class ForgedConnectionIDFrames : public ::testing::TestWithParam<ForgedCase> {};

// Forged frames from the server: the client closes with the error RFC 9000 sections 5.1.1, 19.15
// and 19.16 name, and tells the server in a CONNECTION_CLOSE.
TEST_P(ForgedConnectionIDFrames, CloseWithTheRightError) {
    const ForgedCase& c = GetParam();
    LinkConfig config;
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    echo.start(link, pattern(1000, 7));
    ASSERT_TRUE(link.runUntil([&] { return echo.done && sparesSettled(link, 1, 1); })) << link.stats.failure;
    link.injectFromServer(c.frames);
    ASSERT_TRUE(link.runUntil([&] { return link.client->localCloseError().has_value(); }, 2s)) << link.stats.failure;
    EXPECT_EQ(link.client->localCloseError()->code(), rawValue(c.code)) << link.client->localCloseError()->reason();
    ASSERT_TRUE(link.runUntil([&] { return link.server->peerCloseFrame().has_value(); }, 2s));
    EXPECT_EQ(link.server->peerCloseFrame()->errorCode, rawValue(c.code));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ForgedConnectionIDFrames,
    ::testing::Values(
        // The client holds the handshake ID and sequence 1 of its limit 2.
        ForgedCase{"BeyondTheLimit", {newID(2, 0, 0xb2)}, TransportErrorCode::connectionIDLimitError},
        ForgedCase{"BeyondTheLimitWithSeveral", {newID(5, 0, 0xb5), newID(6, 0, 0xb6)},
                   TransportErrorCode::connectionIDLimitError},
        ForgedCase{"SequenceOneForAnotherID", {newID(1, 0, 0xc1)}, TransportErrorCode::protocolViolation},
        ForgedCase{"SequenceZeroForAnotherID", {newID(0, 0, 0xc0)}, TransportErrorCode::protocolViolation},
        ForgedCase{"RetireOfANeverIssuedID", {Frame(RetireConnectionIDFrame{7})}, TransportErrorCode::protocolViolation},
        // The injected packet is sent to the client's handshake ID, sequence 0.
        ForgedCase{"RetireOfTheIDThePacketCameOn", {Frame(RetireConnectionIDFrame{0})},
                   TransportErrorCode::protocolViolation}),
    [](const ::testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalis::quic::testing
