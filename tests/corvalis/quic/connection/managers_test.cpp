// The connection core's managers as tables: connection-ID limits, path MTU
// probe sequences, stateless reset sizes and recognition, path validation
// and idle time-outs.
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/connection/connection_id_manager.h"
#include "corvalis/quic/connection/connection_state.h"
#include "corvalis/quic/connection/idle_timeout_manager.h"
#include "corvalis/quic/connection/path_validation_manager.h"
#include "corvalis/quic/connection/pmtu_discovery_manager.h"
#include "corvalis/quic/connection/stateless_reset.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
// Drives each connection manager directly, without sockets or a running connection, and checks the
// values it returns, the errors it throws and the state it keeps afterwards. Time enters as
// explicit instants offset from managersT0, so a deadline can be probed to the nanosecond without
// sleeping. Most tests feed one manager a sequence of calls in which later checks depend on the
// state left by earlier ones, so reordering the calls changes what is being tested. The table
// tests for path MTU and idle time-outs build a new manager per row, while the connection-ID table
// runs its rows as successive steps on a single manager.
const Instant managersT0 = Instant{} + 1000s;

// Only the first ID byte varies, so two frames carry the same ID exactly when idByte matches. A
// tokenByte of 0 means "use idByte", which makes repeated calls with the same arguments yield
// identical frames and a changed idByte change the token as well.
NewConnectionIDFrame ncid(std::uint64_t seq, std::uint64_t retirePriorTo, std::uint8_t idByte, std::uint8_t tokenByte = 0) {
    NewConnectionIDFrame f;
    f.sequenceNumber = seq;
    f.retirePriorTo = retirePriorTo;
    const std::array<std::uint8_t, 8> id{idByte, 1, 2, 3, 4, 5, 6, 7};
    f.connectionID = ConnectionID(ByteSpan(id));
    f.statelessResetToken.fill(tokenByte ? tokenByte : idByte);
    return f;
}

// Initial and handshake count separately, while 0-RTT and application draw from one counter: 0-RTT
// takes 0, so the first application packet gets 1. The last initial call returns 2, showing that
// the other levels did not disturb its count.
TEST(ConnectionStateTest, PacketNumbersPerSpaceAndZeroRTTSharesApplication) {
    ConnectionState state(ConnectionRole::client, QUICVersion::v1(), ConnectionID::empty(), ConnectionID::empty());
    EXPECT_EQ(state.getNextPacketNumber(EncryptionLevel::initial), 0u);
    EXPECT_EQ(state.getNextPacketNumber(EncryptionLevel::initial), 1u);
    EXPECT_EQ(state.getNextPacketNumber(EncryptionLevel::handshake), 0u);
    EXPECT_EQ(state.getNextPacketNumber(EncryptionLevel::zeroRTT), 0u);
    EXPECT_EQ(state.getNextPacketNumber(EncryptionLevel::application), 1u);
    EXPECT_EQ(state.getNextPacketNumber(EncryptionLevel::initial), 2u);
    // Packets may arrive out of order, so a later, smaller number must not lower the maximum: 7
    // followed by 5 stays 7.
    state.updateLargestReceived(7, EncryptionLevel::handshake);
    state.updateLargestReceived(5, EncryptionLevel::handshake);
    EXPECT_EQ(state.largestReceived(EncryptionLevel::handshake), 7u);
    // With no destination IDs left, the current one reads as an empty ID instead of touching a
    // missing element.
    state.destinationConnectionIDs.clear();
    EXPECT_TRUE(state.currentDestinationCID().isEmpty());
    EXPECT_EQ(ConnectionCloseError(0).reason, "");
}

// RFC 9000 section 5.1.1: the peer may not exceed active_connection_id_limit.
TEST(ConnectionIDManagerTest, LimitsAndRetirePriorTo) {
    struct Step {
        NewConnectionIDFrame frame;
        bool accepted;
        // The count the error reports includes the refused ID: two stored plus the new one gives 3
        // against a limit of 2. It is compared only in rows that expect a refusal.
        std::int64_t countOnRefusal;
    };
    ConnectionIDManager manager(2);
    const std::vector<Step> steps = {
        {ncid(1, 0, 0x11), true, 0},
        {ncid(2, 0, 0x22), true, 0},
        {ncid(3, 0, 0x33), false, 3},
        {ncid(2, 0, 0x22), true, 0},  // a repeat, also while the store is full
        {ncid(3, 2, 0x33), true, 0},  // retires 1, keeps 2, stores 3
    };
    // The rows share one manager, so their order matters. The third frame is refused and must
    // leave nothing behind, because the fifth offers the same sequence number and ID again. That
    // one fits since its Retire Prior To of 2 drops number 1 before the limit is applied.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].accepted) {
            EXPECT_NO_THROW(manager.handleNewConnectionID(steps[i].frame, managersT0));
        } else {
            try {
                manager.handleNewConnectionID(steps[i].frame, managersT0);
                ADD_FAILURE() << "accepted";
            } catch (const ConnectionIDError& e) {
                EXPECT_EQ(e.kind(), ConnectionIDError::Kind::exceededConnectionIDLimit);
                EXPECT_EQ(e.limit(), 2u);
                EXPECT_EQ(e.current(), steps[i].countOnRefusal);
                EXPECT_EQ(e.transportErrorCode(), TransportErrorCode::connectionIDLimitError);
            }
        }
    }
    std::vector<std::uint64_t> stored;
    for (const auto& p : manager.availablePeerCIDs()) stored.push_back(p.sequenceNumber);
    EXPECT_EQ(stored, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(manager.retiredSequences(), (std::set<std::uint64_t>{1}));

    // Same sequence number, other ID or token: a protocol violation.
    try {
        // Number 2 is still stored with ID byte 0x22. Using 0x99 changes both the ID and, through
        // the helper's default, the token, so this cannot pass as a harmless repeat.
        manager.handleNewConnectionID(ncid(2, 0, 0x99), managersT0);
        ADD_FAILURE();
    } catch (const ConnectionIDError& e) {
        EXPECT_EQ(e.kind(), ConnectionIDError::Kind::duplicateSequenceNumber);
        EXPECT_EQ(e.transportErrorCode(), TransportErrorCode::protocolViolation);
    }
    // A huge Retire Prior To is one pass over the store.
    EXPECT_NO_THROW(manager.handleNewConnectionID(ncid((std::uint64_t{1} << 62) - 1, (std::uint64_t{1} << 62) - 1, 0x44), managersT0));
    EXPECT_EQ(manager.availablePeerCIDs().size(), 1u);
    // Retiring a number that was never stored returns nothing and must not enter it in the retired
    // set, otherwise a later frame with number 77 would look already retired.
    EXPECT_FALSE(manager.retirePeerConnectionID(77).has_value());
    EXPECT_EQ(manager.retiredSequences().count(77), 0u);
}

TEST(ConnectionIDManagerTest, IssuingNumbersFromOneAndRefusesImpossibleLengths) {
    ConnectionIDManager manager;
    // In QUIC the ID from the handshake holds sequence number 0, so newly issued IDs begin at 1.
    EXPECT_EQ(manager.issueNewConnectionID(8, managersT0).sequenceNumber, 1u);
    // A length of zero is accepted and still uses up a sequence number.
    const auto second = manager.issueNewConnectionID(0, managersT0);
    EXPECT_EQ(second.sequenceNumber, 2u);
    EXPECT_TRUE(second.connectionID.isEmpty());
    EXPECT_EQ(second.retirePriorTo, 0u);
    try {
        // QUIC version 1 allows at most 20 bytes, so 21 is the first length refused. The refusal
        // comes without consuming a number, which is why the next one is still 3 below.
        manager.issueNewConnectionID(21, managersT0);
        ADD_FAILURE();
    } catch (const ConnectionIDError& e) {
        EXPECT_EQ(e.kind(), ConnectionIDError::Kind::invalidLength);
        EXPECT_EQ(e.length(), 21);
    }
    EXPECT_EQ(manager.nextSequenceNumber(), 3u);
    // Numbers 1 and 2 were issued, so retiring 1 leaves one active entry.
    EXPECT_TRUE(manager.handleRetireConnectionID(1).has_value());
    EXPECT_EQ(manager.activeIssuedCIDs().size(), 1u);
}

// Retired peer sequence numbers stay bounded: beyond the listed maximum the lowest half folds into
// a floor below which every number not stored counts as retired.
TEST(ConnectionIDManagerTest, RetiredSequenceNumbersFoldIntoAFloor) {
    ConnectionIDManager manager(2);
    // Number 3 is stored first and lies below everything retired in the loop, so the floor will
    // rise past an ID that is still in use.
    manager.handleNewConnectionID(ncid(3, 0, 0x33), managersT0);
    // Steps of two leave odd gaps that were never retired. The loop marks about one and a half
    // times the listed maximum, enough to force folding; the size is checked after each insertion,
    // not just at the end.
    for (std::uint64_t seq = 10; seq < 10 + 3 * ConnectionIDManager::maxListedRetiredSequences; seq += 2) {
        manager.markPeerSequenceRetired(seq);
        ASSERT_LE(manager.retiredSequences().size(), ConnectionIDManager::maxListedRetiredSequences);
    }
    // The last even number the loop reaches when the maximum is even: a maximum of 4 would give
    // 10, 12, up to 20, and 10 + 12 - 2 = 20.
    const std::uint64_t last = 10 + 3 * ConnectionIDManager::maxListedRetiredSequences - 2;
    EXPECT_TRUE(manager.isRetiredPeerSequence(10));
    EXPECT_TRUE(manager.isRetiredPeerSequence(11)) << "a gap below the floor";
    EXPECT_TRUE(manager.isRetiredPeerSequence(last));
    EXPECT_FALSE(manager.isRetiredPeerSequence(last + 1));
    EXPECT_FALSE(manager.isRetiredPeerSequence(3)) << "a stored ID below the floor";
    // Once number 3 leaves the store, its exemption from the floor ends and it counts as retired
    // like its neighbours.
    ASSERT_TRUE(manager.retirePeerConnectionID(3).has_value());
    EXPECT_TRUE(manager.isRetiredPeerSequence(3));
}

// RFC 8899 search from 1200 to 1452 with granularity 20: the largest size first, then halving.
TEST(PMTUDiscoveryTest, ProbeSequences) {
    struct Case {
        const char* name;
        int base;
        int max;
        std::vector<bool> acknowledged;  // per probe: acknowledged or lost three times
        std::vector<int> probes;
        int finalMTU;
        // Counts finished searches that moved the MTU, not single probes: five probes ending at
        // 1436 leave one entry, and a search still under way or complete from the start leaves
        // none.
        std::size_t history;
        bool complete;
    };
    // Each midpoint rounds up. In the second row the loss of 1452 sets the top to 1451, so (1200 +
    // 1451 + 1) / 2 = 1326; successes then raise the bottom through 1389 and 1420 to 1436, where
    // the remaining 15 bytes are below the granularity of 20. The third row stops with 1263 to
    // 1325 open, a gap of 62, so its search is not complete.
    const std::vector<Case> cases = {
        {"every size passes", 1200, 1452, {true}, {1452}, 1452, 1, true},
        {"1452 lost three times", 1200, 1452, {false, true, true, true, true}, {1452, 1326, 1389, 1420, 1436}, 1436, 1, true},
        {"1452 and 1326 lost three times", 1200, 1452, {false, false, true}, {1452, 1326, 1263}, 1263, 0, false},
        {"base within granularity", 1440, 1452, {}, {}, 1440, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PMTUDiscoveryManager manager(PMTUConfiguration(c.base, c.max, 20, 3));
        manager.enable();
        Instant now = managersT0;
        std::vector<int> probes;
        for (bool ack : c.acknowledged) {
            auto probe = manager.generateProbe(now);
            ASSERT_TRUE(probe.has_value());
            probes.push_back(probe->packetSize);
            // Ten seconds later the probe still blocks a new one: generating does not expire it,
            // only an acknowledgement or a reported time-out does.
            EXPECT_FALSE(manager.generateProbe(now + 10s).has_value());  // one in flight
            if (ack) {
                EXPECT_EQ(manager.probeAcknowledged(probe->challengeData, now), probe->packetSize);
            } else {
                // The first loss goes through the timer path and the next two through
                // probeTimedOut, so both routes must feed the same loss counter for the third loss
                // to count.
                EXPECT_EQ(manager.onTimerFired(now + 3s).kind, PMTUTimerAction::Kind::probeTimedOut);
                for (int attempt = 2; attempt <= 3; ++attempt) {
                    auto again = manager.generateProbe(now);
                    ASSERT_TRUE(again.has_value());
                    EXPECT_EQ(again->packetSize, probe->packetSize);
                    manager.probeTimedOut(now);
                }
                // Only after the third loss is the size given up, and the upper bound drops to one
                // byte below it, for example from 1452 to 1451.
                EXPECT_EQ(manager.searchHigh(), probe->packetSize - 1);
            }
        }
        if (c.probes.empty()) { EXPECT_FALSE(manager.generateProbe(now).has_value()); }
        EXPECT_EQ(probes, c.probes);
        EXPECT_EQ(manager.currentPLPMTU(), c.finalMTU);
        EXPECT_EQ(manager.state() == PMTUState::searchComplete, c.complete);
        EXPECT_EQ(manager.mtuHistory().size(), c.history);
    }
}

TEST(PMTUDiscoveryTest, DiagnosticsBlackHoleAndPadding) {
    PMTUDiscoveryManager manager(PMTUConfiguration(1200, 1452, 20, 3));
    manager.enable();
    auto probe = manager.generateProbe(managersT0);
    ASSERT_TRUE(probe);
    // Padding is what the packet lacks to reach the probe size, and it is clamped at zero when the
    // packet is already larger.
    EXPECT_EQ(manager.paddingNeeded(probe->packetSize - 5), 5);
    EXPECT_EQ(manager.paddingNeeded(probe->packetSize + 5), 0);
    manager.probeAcknowledged(probe->challengeData, managersT0);
    EXPECT_FALSE(manager.generateProbe(managersT0).has_value()) << "the largest size needs no more probes";
    EXPECT_EQ(manager.diagnosticSummary(), "phase=searchComplete plpmtu=1452 range=[1452,1452] history=1entries");
    EXPECT_FALSE(manager.probeAcknowledged(PathChallengeData{1, 2, 3}, managersT0).has_value());
    // A black hole drops the MTU back to the base of 1200 and holds off probing. The raise timer
    // runs for 600 seconds: at 599 nothing may be sent, and at 600 the timer has to fire before a
    // probe is generated again.
    EXPECT_EQ(manager.blackHoleDetected(managersT0), 1200);
    EXPECT_FALSE(manager.generateProbe(managersT0 + 599s).has_value());
    EXPECT_EQ(manager.onTimerFired(managersT0 + 600s).kind, PMTUTimerAction::Kind::raiseTimerExpired);
    EXPECT_TRUE(manager.generateProbe(managersT0 + 600s).has_value());
}

// RFC 9000 section 10.3: a reset is at least 21 bytes and starts 01xxxxxx.
TEST(StatelessResetTest, SizesAndRecognition) {
    const Bytes key(32, 0x5a);
    StatelessResetManager withKey(key);
    const std::array<std::uint8_t, 4> idBytes{1, 2, 3, 4};
    const ConnectionID id{ByteSpan(idBytes)};
    // Requested sizes are clamped to the range 21 to 1200: 10 is raised, 5000 is cut, and 21 and
    // 100 pass unchanged.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{10, 21}, {21, 21}, {100, 100}, {5000, 1200}};
    for (const auto& [requested, expected] : sizes) {
        SCOPED_TRACE(requested);
        const auto packet = withKey.createStatelessReset(id, requested);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->size(), expected);
        EXPECT_GE((*packet)[0], 0x40);
        EXPECT_LE((*packet)[0], 0x7F);
    }
    // The token depends only on the key and the connection ID, so an endpoint that lost its
    // connection state can recompute it.
    EXPECT_EQ(StatelessResetToken::generate(key, id), StatelessResetToken::generate(key, id));
    EXPECT_NE(StatelessResetToken::generate(key, id), StatelessResetToken::generate(key, ConnectionID::empty()));
    // Without a static key no token can be derived, so no reset is produced.
    EXPECT_FALSE(StatelessResetManager().createStatelessReset(id, 100).has_value());

    StatelessResetManager manager;
    const StatelessResetToken token = StatelessResetToken::generate();
    manager.registerReceivedToken(token);
    // The smallest recognizable reset: 5 leading bytes followed by the 16-byte token at the very
    // end.
    Bytes datagram(21, 0);
    datagram[0] = 0x40;
    std::copy(token.data.begin(), token.data.end(), datagram.end() - 16);
    EXPECT_TRUE(manager.isStatelessReset(datagram));
    // 0xC0 sets the long-header bit, so the datagram is no longer a reset, yet the token lookup
    // still succeeds because it ignores the first byte.
    datagram[0] = 0xC0;
    EXPECT_FALSE(manager.isStatelessReset(datagram));
    EXPECT_EQ(manager.extractRecognizedToken(datagram), token);
    EXPECT_FALSE(manager.isStatelessReset(ByteSpan(datagram).last(20)));
    try {
        StatelessResetToken::make(Bytes(15, 0));
        ADD_FAILURE();
    } catch (const StatelessResetError& e) {
        EXPECT_EQ(e.length(), 15);
    }
    // A freshly generated token was never registered, so removing it must leave the stored one in
    // place.
    manager.removeReceivedToken(StatelessResetToken::generate());
    EXPECT_EQ(manager.receivedTokens().size(), 1u);
    // Tokens from a peer are capped; the oldest go first.
    for (int i = 0; i < 100; ++i) manager.registerReceivedToken(StatelessResetToken::generate());
    EXPECT_EQ(manager.receivedTokens().size(), StatelessResetManager::maxReceivedTokens);
    EXPECT_EQ(manager.receivedTokens().count(token), 0u);
}

TEST(PathValidationTest, ChallengesResponsesAndTimeouts) {
    PathValidationManager manager;
    const NetworkPath path{"10.0.0.1:1", "10.0.0.2:2"};
    const auto first = manager.startValidation(path, managersT0);
    // Starting again on the same path restarts its deadline: three seconds from the second start
    // is managersT0 + 4s, not + 3s.
    const auto second = manager.startValidation(path, managersT0 + 1s);
    EXPECT_TRUE(manager.checkTimeouts(managersT0 + 4s).empty());  // exactly the time-out: not yet
    EXPECT_EQ(manager.checkTimeouts(managersT0 + 4s + 1ns).size(), 1u);
    // The time-out dropped the newest challenge, so its answer finds no path.
    EXPECT_FALSE(manager.handleResponse(second, managersT0 + 5s).has_value());
    EXPECT_EQ(manager.handleResponse(first, managersT0 + 5s), path);  // the first challenge is still mapped
    EXPECT_TRUE(manager.isValidated(path));
    EXPECT_FALSE(manager.validationState(NetworkPath{"a", "b"}).has_value());
    // Only the newest peer challenge is kept for an answer.
    for (std::uint8_t i = 0; i < 50; ++i) manager.handleChallenge(PathChallengeData{i});
    const auto pending = manager.getPendingResponses();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0][0], 49);
    // Fetching the pending responses also empties the list, so a challenge is answered only once.
    EXPECT_TRUE(manager.getPendingResponses().empty());
}

// An abandoned validation forgets every challenge of its path: no late response validates it.
TEST(PathValidationTest, AbandonedValidationIgnoresLateResponses) {
    PathValidationManager manager;
    const NetworkPath path{"10.0.0.1:1", "10.0.0.2:2"};
    const NetworkPath other{"10.0.0.1:1", "10.0.0.3:3"};
    const auto first = manager.startValidation(path, managersT0);
    const auto second = manager.startValidation(path, managersT0 + 1s);
    // A challenge on a different path shows that abandoning one path leaves the others able to
    // validate.
    const auto kept = manager.startValidation(other, managersT0);
    manager.abandonValidation(path, "timeout");
    // The path's state entry outlives its challenges, so the failure and its reason can still be
    // read.
    const auto state = manager.validationState(path);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->kind, PathValidationState::Kind::failed);
    EXPECT_EQ(state->reason, "timeout");
    EXPECT_FALSE(manager.handleResponse(first, managersT0 + 2s).has_value());
    EXPECT_FALSE(manager.handleResponse(second, managersT0 + 2s).has_value());
    EXPECT_FALSE(manager.isValidated(path));
    EXPECT_EQ(manager.handleResponse(kept, managersT0 + 2s), other);
    // A new start for the path works as before.
    const auto again = manager.startValidation(path, managersT0 + 3s);
    EXPECT_EQ(manager.handleResponse(again, managersT0 + 3s), path);
}

TEST(IdleTimeoutTest, EffectiveTimeoutTable) {
    struct Case {
        Duration local;
        std::uint64_t peerMs;
        Duration effective;
    };
    // The smaller of the two values wins, but zero means "no limit" on that side: 0s with 5000 ms
    // gives 5s, 30s with 0 gives 30s, and two zeros switch the time-out off.
    const std::vector<Case> cases = {{30s, 10000, 10s}, {30s, 60000, 30s}, {0s, 5000, 5s}, {0s, 0, 0s}, {30s, 0, 30s}};
    for (const Case& c : cases) {
        IdleTimeoutManager manager(c.local, managersT0);
        manager.setPeerTimeout(c.peerMs);
        EXPECT_EQ(manager.effectiveTimeout(), c.effective);
        if (c.effective == 0s) {
            EXPECT_FALSE(manager.checkTimeout(managersT0 + 10000s));
            EXPECT_FALSE(manager.timeUntilTimeout(managersT0).has_value());
        }
    }
    IdleTimeoutManager manager(30s, managersT0);
    manager.setKeepAlive(true);
    // Keep-alives go out at half the effective time-out, so the interval follows the peer's value
    // down: 30s gives 15s, then 10s gives 5s.
    EXPECT_EQ(manager.keepAliveInterval(), 15s);
    manager.setPeerTimeout(10000);
    EXPECT_EQ(manager.keepAliveInterval(), 5s);
    // Here reaching the limit exactly already counts as timed out, unlike path validation, which
    // needs one nanosecond more. Asking again gives the same answer.
    EXPECT_TRUE(manager.checkTimeout(managersT0 + 10s));
    EXPECT_TRUE(manager.checkTimeout(managersT0 + 10s));
    // Timing out is final: later activity does not revive the connection.
    manager.recordActivity(managersT0 + 11s);
    EXPECT_EQ(manager.currentState(), IdleTimeoutState::timedOut);
    EXPECT_EQ(IdleTimeoutManager(1500ms, managersT0).maxIdleTimeoutValue(), 1500u);
    // The value is given in whole milliseconds and rounded down, so 2000.9 ms becomes 2000.
    EXPECT_EQ(IdleTimeoutManager(2000900us, managersT0).maxIdleTimeoutValue(), 2000u);
}

}  // namespace
}  // namespace corvalis::quic
