/*
 * Pins the default transport parameters and checks that equality and hashing notice a change to a
 * single field, including an optional field that goes from absent to a zero or empty value.
 */
#include "corvalis/quic/core/transport_parameters.h"

#include <gtest/gtest.h>

using namespace corvalis;
using namespace corvalis::quic;

namespace {

TEST(TransportParameters, Defaults) {
    TransportParameters p;
    EXPECT_EQ(p.maxUDPPayloadSize, 65527u);
    EXPECT_EQ(p.ackDelayExponent, 3u);
    EXPECT_EQ(p.maxAckDelay, 25u);
    EXPECT_EQ(p.activeConnectionIDLimit, 2u);
    EXPECT_EQ(p.maxIdleTimeout, 30000u);
    EXPECT_EQ(p.initialMaxData, 10000000u);
    EXPECT_EQ(p.initialMaxStreamDataBidiLocal, 1000000u);
    EXPECT_EQ(p.initialMaxStreamDataBidiRemote, 1000000u);
    EXPECT_EQ(p.initialMaxStreamDataUni, 1000000u);
    EXPECT_EQ(p.initialMaxStreamsBidi, 100u);
    EXPECT_EQ(p.initialMaxStreamsUni, 100u);
    EXPECT_FALSE(p.disableActiveMigration);
    EXPECT_FALSE(p.maxDatagramFrameSize);
    EXPECT_FALSE(p.preferredAddress);
}

TEST(TransportParameters, EveryFieldTakesPartInEquality) {
    const TransportParameters base;
    EXPECT_EQ(base, TransportParameters());
    EXPECT_EQ(base.hash(), TransportParameters().hash());
    // Each entry moves one field off its default. Optional fields get an empty or zero value, such
    // as maxDatagramFrameSize = 0 against an absent default, so a comparison or hash that treats
    // absent as zero fails here.
    std::vector<std::function<void(TransportParameters&)>> changes = {
        [](auto& p) { p.originalDestinationConnectionID = ConnectionID(); },
        [](auto& p) { p.maxIdleTimeout = 1; },
        [](auto& p) { p.statelessResetToken = Bytes{}; },
        [](auto& p) { p.maxUDPPayloadSize = 1200; },
        [](auto& p) { p.initialMaxData = 0; },
        [](auto& p) { p.initialMaxStreamDataBidiLocal = 0; },
        [](auto& p) { p.initialMaxStreamDataBidiRemote = 0; },
        [](auto& p) { p.initialMaxStreamDataUni = 0; },
        [](auto& p) { p.initialMaxStreamsBidi = 0; },
        [](auto& p) { p.initialMaxStreamsUni = 0; },
        [](auto& p) { p.ackDelayExponent = 0; },
        [](auto& p) { p.maxAckDelay = 0; },
        [](auto& p) { p.disableActiveMigration = true; },
        [](auto& p) { p.preferredAddress = PreferredAddress(ConnectionID(), Bytes(16, 0)); },
        [](auto& p) { p.activeConnectionIDLimit = 8; },
        [](auto& p) { p.initialSourceConnectionID = ConnectionID(); },
        [](auto& p) { p.retrySourceConnectionID = ConnectionID(); },
        [](auto& p) { p.maxDatagramFrameSize = 0; },
    };
    // The count guards this list alone; a field added to the parameters needs its own entry here
    // and a higher number.
    ASSERT_EQ(changes.size(), 18u);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh object for each entry keeps the difference to one field, and the printed index
        // tells which entry failed.
        TransportParameters changed;
        changes[i](changed);
        EXPECT_NE(changed, base) << i;
        // Hashes of unequal values may collide in principle. This holds for the fixed values
        // above, so a new hash function could need other values.
        EXPECT_NE(changed.hash(), base.hash()) << i;
    }
}

TEST(PreferredAddress, AbsentAndZeroPortsDiffer) {
    PreferredAddress a(ConnectionID(bytesFromHex("01")), Bytes(16, 7), "192.0.2.1");
    PreferredAddress b = a;
    // The constructor call gave no port, so a.ipv4Port is absent; a port of 0 is a present value
    // and has to compare unequal to it.
    b.ipv4Port = 0;
    EXPECT_NE(a, b);
    b.ipv4Port.reset();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
}

}  // namespace
