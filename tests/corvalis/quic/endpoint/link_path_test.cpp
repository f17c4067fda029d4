// Path behaviour of our client and server connections over the in-memory
// link: ECN counts in ACK frames and their validation (RFC 9000 section
// 13.4), CE marks as congestion signals (RFC 9002 section 7.1), path MTU
// probes (RFC 8899, RFC 9000 section 14.3).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/in_memory_link.h"
#include "support/link_echo.h"

namespace corvalis::quic::testing {
namespace {

using namespace std::chrono_literals;

struct ECNCase {
    const char* name;
    /// What the path does to the mark of a datagram (index in its direction, mark it left with).
    std::function<ECNCodepoint(Direction, std::size_t, ECNCodepoint)> path;
    ECNValidationState clientState;
    ECNValidationState serverState;
    bool ceToServer;
};

class ECNOverTheLink : public ::testing::TestWithParam<ECNCase> {};

TEST_P(ECNOverTheLink, CountsValidationAndCongestion) {
    const ECNCase& c = GetParam();
    LinkConfig config;
    config.enableECN = true;
    config.ecnPath = c.path;
    InMemoryLink link(config);
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(256 * 1024, 3);
    echo.start(link, data);
    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    // Let the last acknowledgements arrive.
    const Instant settle = link.now() + 200ms;
    link.runUntil([&] { return link.now() >= settle; }, 1s);

    EXPECT_EQ(link.client->ecnValidationState(), c.clientState);
    EXPECT_EQ(link.server->ecnValidationState(), c.serverState);
    EXPECT_EQ(link.client->isECNEnabled(), c.clientState != ECNValidationState::failed);

    // What the server counted in the application space is what its ACK frames told the client.
    auto& serverECN = link.server->handler().ecnManager();
    auto& clientECN = link.client->handler().ecnManager();
    const auto counted = serverECN.countsForACK(EncryptionLevel::application);
    const ECNCountState reported = clientECN.peerCounts(EncryptionLevel::application);
    if (c.clientState == ECNValidationState::capable) {
        ASSERT_TRUE(counted.has_value());
        EXPECT_GT(reported.ect0Count, 0u);
        EXPECT_LE(reported.ect0Count, counted->ect0Count);
        EXPECT_LE(reported.ceCount, counted->ceCount);
    }
    if (c.ceToServer) {
        ASSERT_TRUE(counted.has_value());
        EXPECT_GT(counted->ceCount, 0u);
        EXPECT_GT(reported.ceCount, 0u) << "no ACK frame carried the CE marks";
        // A CE mark ends slow start just as a loss does.
        EXPECT_NE(link.client->handler().congestionState().kind, CongestionState::Kind::slowStart);
    } else if (c.clientState == ECNValidationState::capable) {
        EXPECT_EQ(reported.ceCount, 0u);
        EXPECT_EQ(link.client->handler().congestionState().kind, CongestionState::Kind::slowStart);
    }
}

ECNCodepoint keep(Direction, std::size_t, ECNCodepoint sent) { return sent; }

INSTANTIATE_TEST_SUITE_P(
    Paths, ECNOverTheLink,
    ::testing::Values(
        ECNCase{"MarksKept", keep, ECNValidationState::capable, ECNValidationState::capable, false},
        ECNCase{"EverySeventhClientDatagramCE",
                [](Direction d, std::size_t i, ECNCodepoint sent) {
                    return d == Direction::toServer && i >= 4 && i % 7 == 0 && sent != ECNCodepoint::notECT
                               ? ECNCodepoint::ce
                               : sent;
                },
                ECNValidationState::capable, ECNValidationState::capable, true},
        // A path that zeroes the ECN field: the ACK frames come without counts.
        ECNCase{"MarksBleachedToTheServer",
                [](Direction d, std::size_t, ECNCodepoint sent) {
                    return d == Direction::toServer ? ECNCodepoint::notECT : sent;
                },
                ECNValidationState::failed, ECNValidationState::capable, false},
        // ECT(0) turned into ECT(1): the ECT(0) and CE counts do not grow with the packets acknowledged.
        ECNCase{"RemarkedToECT1TowardsTheClient",
                [](Direction d, std::size_t, ECNCodepoint sent) {
                    return d == Direction::toClient && sent == ECNCodepoint::ect0 ? ECNCodepoint::ect1 : sent;
                },
                ECNValidationState::capable, ECNValidationState::failed, false}),
    [](const ::testing::TestParamInfo<ECNCase>& info) { return std::string(info.param.name); });

struct PMTUCase {
    const char* name;
    /// Datagrams larger than this are lost on the link.
    std::size_t linkMTU;
    /// The largest UDP payload the server accepts (its transport parameter).
    std::uint64_t serverMaxUDPPayload;
    std::vector<std::size_t> probes;
    int finalSize;
};

class PMTUProbesOverTheLink : public ::testing::TestWithParam<PMTUCase> {};

// Once the handshake is confirmed the client probes with PING+PADDING packets of the search's
// sizes (1452 first; where that is lost, from 1200 towards it, halving the interval; three tries
// per size); an acknowledged probe raises the datagram size, a lost one is no congestion signal.
TEST_P(PMTUProbesOverTheLink, ProbeSequenceAndFinalSize) {
    const PMTUCase& c = GetParam();
    LinkConfig config;
    const std::size_t mtu = c.linkMTU;
    config.drop = [mtu](Direction, std::size_t, ByteSpan datagram) { return datagram.size() > mtu; };
    const std::uint64_t peerMax = c.serverMaxUDPPayload;
    config.mutateServerParameters = [peerMax](TransportParameters& p) { p.maxUDPPayloadSize = peerMax; };
    InMemoryLink link(config);
    link.client->enablePMTUD();
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(100, 5);
    echo.start(link, data);
    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_TRUE(echo.received == data);
    const auto settled = [&] {
        const PMTUState state = link.client->pmtuState();
        return state == PMTUState::searchComplete || state == PMTUState::disabled;
    };
    ASSERT_TRUE(link.runUntil(settled, 300s)) << link.stats.failure << " " << link.client->handler().pmtuDiscovery().diagnosticSummary();

    std::vector<std::size_t> probes;
    for (std::size_t size : link.stats.clientDatagramSizes)
        if (size > 1200) probes.push_back(size);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(link.client->currentPathMTU(), c.finalSize);
    EXPECT_EQ(link.client->handler().maxDatagramSize(), c.finalSize);
    EXPECT_EQ(link.client->handler().congestionState().kind, CongestionState::Kind::slowStart)
        << "a lost probe was taken for congestion";

    // Larger datagrams now carry stream data, byte for byte.
    Echo more;
    const std::size_t before = link.stats.clientDatagramSizes.size();
    const Bytes bulk = pattern(200'000, 6);
    spawn(link, more.run(link.client, bulk), &more.clientFailure, &more.done);
    ASSERT_TRUE(link.runUntil([&] { return more.done; })) << link.stats.failure;
    EXPECT_TRUE(more.received == bulk);
    const auto& sizes = link.stats.clientDatagramSizes;
    EXPECT_EQ(*std::max_element(sizes.begin() + static_cast<std::ptrdiff_t>(before), sizes.end()),
              static_cast<std::size_t>(c.finalSize));
}

INSTANTIATE_TEST_SUITE_P(
    Links, PMTUProbesOverTheLink,
    ::testing::Values(PMTUCase{"CarriesEverySize", 65535, 1500, {1452}, 1452},
                      PMTUCase{"Mtu1400", 1400, 1500,
                               {1452, 1452, 1452, 1326, 1389, 1420, 1420, 1420, 1404, 1404, 1404}, 1389},
                      PMTUCase{"Mtu1250", 1250, 1500,
                               {1452, 1452, 1452, 1326, 1326, 1326, 1263, 1263, 1263, 1231, 1247}, 1247},
                      // The search stops at what the peer accepts, and tries that size first.
                      PMTUCase{"PeerAccepts1300", 65535, 1300, {1300}, 1300},
                      PMTUCase{"PeerAccepts1300Mtu1280", 1280, 1300, {1300, 1300, 1300, 1250, 1275, 1287, 1287, 1287}, 1275},
                      // A peer that accepts nothing above 1200 bytes is never probed.
                      PMTUCase{"PeerAccepts1200", 65535, 1200, {}, 1200}),
    [](const ::testing::TestParamInfo<PMTUCase>& info) { return std::string(info.param.name); });

// The client's address changes mid-transfer (a NAT gives it a new port): the server keeps the
// connection, sends to the new address at most three times what came from it until a
// PATH_CHALLENGE, answered by the client's PATH_RESPONSE, validates the path; the echo completes
// byte for byte (RFC 9000 sections 8.2 and 9.3).
TEST(MigrationOverTheLink, ServerValidatesARebindingClient) {
    LinkConfig config;
    InMemoryLink link(config);
    bool rebound = false;
    std::size_t serverDatagramsBefore = 0;
    Echo echo;
    echo.attach(link);
    link.start();
    const Bytes data = pattern(512 * 1024, 8);
    echo.start(link, data);
    // Rebind once the transfer runs.
    ASSERT_TRUE(link.runUntil([&] { return link.stats.datagrams[0] > 100; })) << link.stats.failure;
    ASSERT_FALSE(echo.done);
    link.clientAddress = SocketAddress{"127.0.0.1", 50001};
    rebound = true;
    serverDatagramsBefore = link.stats.datagrams[1];
    ASSERT_TRUE(link.runUntil([&] { return !link.server->isPathValidated(); })) << link.stats.failure;
    EXPECT_EQ(link.server->currentRemoteAddress(), (SocketAddress{"127.0.0.1", 50001}));
    EXPECT_EQ(link.server->remoteAddress(), (SocketAddress{"127.0.0.1", 50000})) << "the address it was made for stays";
    EXPECT_FALSE(link.server->isAddressValidated());
    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_TRUE(rebound);
    EXPECT_GT(link.stats.datagrams[1], serverDatagramsBefore);
    EXPECT_EQ(echo.clientFailure, "");
    EXPECT_TRUE(echo.received == data);
    EXPECT_TRUE(link.server->isPathValidated());
    EXPECT_TRUE(link.server->isAddressValidated());
    EXPECT_TRUE(link.server->handler().isPathValidated(NetworkPath{"", "127.0.0.1:50001"}));
}

// A server that announced disable_active_migration drops what arrives from a new address.
TEST(MigrationOverTheLink, ServerThatDisabledMigrationIgnoresANewAddress) {
    LinkConfig config;
    config.mutateServerParameters = [](TransportParameters& p) { p.disableActiveMigration = true; };
    Echo echo;  // outlives the link, whose end fails the echo still waiting
    InMemoryLink link(config);
    echo.attach(link);
    link.start();
    echo.start(link, pattern(300 * 1024, 9));
    ASSERT_TRUE(link.runUntil([&] { return link.stats.datagrams[0] > 100; })) << link.stats.failure;
    link.clientAddress = SocketAddress{"127.0.0.1", 50001};
    link.runUntil([&] { return echo.done; }, 2s);
    EXPECT_GT(link.stats.refusedMigrations, 0u);
    EXPECT_EQ(link.server->currentRemoteAddress(), (SocketAddress{"127.0.0.1", 50000}));
    EXPECT_TRUE(link.server->isPathValidated());
}

struct PMTUStartCase {
    const char* name;
    std::size_t bytes;
    /// Whether the search ends within the start delay after the handshake is confirmed.
    bool endsWithinTheDelay;
};

class PMTUSearchStart : public ::testing::TestWithParam<PMTUStartCase> {};

// The path-MTU search waits a moment after the handshake is confirmed: a short exchange is over
// before it sends any probe. A connection that sends more than a flight of data searches at once.
TEST_P(PMTUSearchStart, WaitsUnlessTheConnectionSendsMuch) {
    const PMTUStartCase& c = GetParam();
    LinkConfig config;
    config.oneWayDelay = 2ms;
    config.jitter = 0ms;
    config.mutateServerParameters = [](TransportParameters& p) { p.maxUDPPayloadSize = 1500; };
    InMemoryLink link(config);
    link.client->enablePMTUD();
    Echo echo;
    echo.attach(link);
    link.start();
    ASSERT_TRUE(link.runUntil([&] { return link.client->handler().isHandshakeConfirmed(); })) << link.stats.failure;
    const Instant confirmed = link.now();
    const Bytes data = pattern(c.bytes, 11);
    echo.start(link, data);
    ASSERT_TRUE(link.runUntil([&] { return echo.done; })) << link.stats.failure;
    EXPECT_TRUE(echo.received == data);
    const auto probes = [&] {
        return std::count_if(link.stats.clientDatagramSizes.begin(), link.stats.clientDatagramSizes.end(),
                             [](std::size_t size) { return size > 1200; });
    };
    if (!c.endsWithinTheDelay) {
        ASSERT_LT(link.now() - confirmed, QUICConnectionHandler::pmtuSearchDelay);
        EXPECT_EQ(probes(), 0) << "a probe went out during the short exchange";
    }
    ASSERT_TRUE(link.runUntil([&] { return link.client->pmtuState() == PMTUState::searchComplete; }, 10s))
        << link.client->handler().pmtuDiscovery().diagnosticSummary();
    EXPECT_EQ(link.client->currentPathMTU(), 1452);
    EXPECT_GE(probes(), 1);
    EXPECT_EQ(link.now() - confirmed < QUICConnectionHandler::pmtuSearchDelay, c.endsWithinTheDelay);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, PMTUSearchStart,
                         ::testing::Values(PMTUStartCase{"OneShortRequest", 300, false},
                                           PMTUStartCase{"ABulkUpload", 400 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalis::quic::testing
