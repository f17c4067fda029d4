/*
 * Checks ECN bookkeeping from the two header bits up to the choice of mark for outgoing packets.
 * Received codepoints go through recordIncoming into the counts that countsForACK hands out, while
 * counts echoed by the peer go through processACKFeedback, which returns the rise in CE and moves
 * the validation state. Enabling starts testing, ten reported packets at one level make the
 * manager capable, and a falling count makes it failed. Each test builds its own managers, so call
 * order matters only within a test.
 */
#include "corvalis/quic/transport/ecn.h"

#include <gtest/gtest.h>

namespace corvalis::quic {
namespace {

TEST(ECNCodepointTest, RawValuesAreTheTwoHeaderBits) {
    struct Case {
        unsigned raw;
        std::optional<ECNCodepoint> expected;
        bool capable;
        bool ce;
    };
    // Note that ect1 is 1 and ect0 is 2, so the numbers do not follow the names. The row with 4
    // shows that higher bits are refused instead of masked off: 4 & 3 would be 0 and pass as
    // notECT.
    const Case cases[] = {
        {0, ECNCodepoint::notECT, false, false},
        {1, ECNCodepoint::ect1, true, false},
        {2, ECNCodepoint::ect0, true, false},
        {3, ECNCodepoint::ce, true, true},
        {4, std::nullopt, false, false},
        {255, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto codepoint = ecnCodepointFromRawValue(c.raw);
        ASSERT_EQ(codepoint, c.expected);
        // Rows without a codepoint end here, because dereferencing the empty optional below would
        // be undefined. Their two bool fields are placeholders.
        if (!codepoint) continue;
        EXPECT_EQ(rawValue(*codepoint), c.raw);
        EXPECT_EQ(isECNCapable(*codepoint), c.capable);
        EXPECT_EQ(isCongestionExperienced(*codepoint), c.ce);
    }
}

TEST(ECNCountStateTest, RecordCountsEachCodepointAndNotECTNothing) {
    ECNCountState counts;
    // Five packets are recorded but only four are counted. The constructor takes its counts in the
    // order ect0, ect1, CE, giving (2, 1, 1).
    for (auto c : {ECNCodepoint::ect0, ECNCodepoint::ect0, ECNCodepoint::ect1, ECNCodepoint::ce, ECNCodepoint::notECT}) {
        counts.record(c);
    }
    EXPECT_EQ(counts, ECNCountState(2, 1, 1));
    EXPECT_EQ(counts.totalECN(), 4u);
    EXPECT_EQ(counts.toECNCounts(), (ECNCounts{2, 1, 1}));
    EXPECT_EQ(ECNCountState(ECNCounts{5, 6, 7}), ECNCountState(5, 6, 7));
}

TEST(ECNManagerTest, NewManagerIsUnknownAndNotMarking) {
    ECNManager manager;
    EXPECT_EQ(manager.validationState(), ECNValidationState::unknown);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_FALSE(manager.isValidated());
    EXPECT_EQ(manager.outgoingCodepoint(), ECNCodepoint::notECT);
    for (EncryptionLevel level : allEncryptionLevels) EXPECT_FALSE(manager.countsForACK(level));
}

TEST(ECNManagerTest, OnlyNotECTPacketsGiveNoECNSection) {
    ECNManager manager;
    // Packets did arrive, yet a level whose counts are all zero answers like one that saw nothing.
    manager.recordIncoming(ECNCodepoint::notECT, EncryptionLevel::initial);
    manager.recordIncoming(ECNCodepoint::notECT, EncryptionLevel::initial);
    EXPECT_FALSE(manager.countsForACK(EncryptionLevel::initial));
}

TEST(ECNManagerTest, CountsAreKeptPerLevel) {
    ECNManager manager;
    // Each level gets a different codepoint, so counts stored under the wrong level or in the
    // wrong field would show up below.
    manager.recordIncoming(ECNCodepoint::ce, EncryptionLevel::handshake);
    manager.recordIncoming(ECNCodepoint::ect0, EncryptionLevel::initial);
    manager.recordIncoming(ECNCodepoint::ect1, EncryptionLevel::application);
    EXPECT_EQ(manager.countsForACK(EncryptionLevel::handshake), ECNCountState(0, 0, 1));
    EXPECT_EQ(manager.countsForACK(EncryptionLevel::initial), ECNCountState(1, 0, 0));
    EXPECT_EQ(manager.countsForACK(EncryptionLevel::application), ECNCountState(0, 1, 0));
}

// RFC 9000 section 13.4.1: counts are kept per packet-number space, and 0-RTT
// packets share the application data space.
TEST(ECNManagerTest, ZeroRTTPacketsCountInTheApplicationSpace_RFC9000_13_4_1) {
    ECNManager manager;
    manager.recordIncoming(ECNCodepoint::ect0, EncryptionLevel::zeroRTT);
    manager.recordIncoming(ECNCodepoint::ect0, EncryptionLevel::application);
    EXPECT_EQ(manager.countsForACK(EncryptionLevel::application), ECNCountState(2, 0, 0));
}

TEST(ECNManagerTest, FeedbackReportsNewCEMarksAndFailsOnADecrease) {
    struct Step {
        ECNCountState counts;
        std::uint64_t newCE;
        ECNCountState stored;
        ECNValidationState state;
    };
    ECNManager manager;
    manager.enableECN();
    // CE starts from 0, so the first report yields 2. Its total of 7 keeps testing going, and 8 +
    // 0 + 2 = 10 then gives capable. The drop of CE from 2 to 1 fails validation and leaves the
    // stored counts alone, so the next report yields 5 - 2 = 3, not 5 - 1 = 4.
    const Step steps[] = {
        {{5, 0, 2}, 2, {5, 0, 2}, ECNValidationState::testing},
        {{8, 0, 2}, 0, {8, 0, 2}, ECNValidationState::capable},
        {{8, 0, 1}, 0, {8, 0, 2}, ECNValidationState::failed},
        // Reported in every state, failed included.
        {{9, 0, 5}, 3, {9, 0, 5}, ECNValidationState::failed},
        {{9, 0, 5}, 0, {9, 0, 5}, ECNValidationState::failed},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(manager.processACKFeedback(s.counts, EncryptionLevel::application), s.newCE);
        EXPECT_EQ(manager.peerCounts(EncryptionLevel::application), s.stored);
        EXPECT_EQ(manager.validationState(), s.state);
    }
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.outgoingCodepoint(), ECNCodepoint::notECT);
}

TEST(ECNManagerTest, ValidationNeedsTenAtOneLevel) {
    struct Case {
        ECNCountState counts;
        ECNValidationState expected;
    };
    // The threshold applies to the sum of the three counts: 3 + 3 + 3 = 9 is still testing, 4 + 3
    // + 3 = 10 is capable. One report is enough to reach it.
    const Case cases[] = {
        {{9, 0, 0}, ECNValidationState::testing},
        {{3, 3, 3}, ECNValidationState::testing},
        {{10, 0, 0}, ECNValidationState::capable},
        {{4, 3, 3}, ECNValidationState::capable},
    };
    for (const Case& c : cases) {
        ECNManager manager;
        manager.enableECN();
        manager.processACKFeedback(c.counts, EncryptionLevel::handshake);
        EXPECT_EQ(manager.validationState(), c.expected);
        EXPECT_EQ(manager.testingPacketsAcked(), c.counts.totalECN());
    }
    // The totals of different levels are not added up.
    ECNManager manager;
    // Added together, 6 + 6 = 12 would pass the threshold of ten.
    manager.enableECN();
    manager.processACKFeedback({6, 0, 0}, EncryptionLevel::initial);
    manager.processACKFeedback({6, 0, 0}, EncryptionLevel::handshake);
    EXPECT_EQ(manager.validationState(), ECNValidationState::testing);
}

TEST(ECNManagerTest, EnableAndDisableDriveMarking) {
    ECNManager manager;
    manager.enableECN();
    EXPECT_EQ(manager.outgoingCodepoint(), ECNCodepoint::ect0);
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(manager.validationState(), ECNValidationState::testing);
    // Disabling leaves the state at failed, not back at unknown, so it cannot be told from a
    // failed validation by state alone.
    manager.disableECN();
    EXPECT_EQ(manager.outgoingCodepoint(), ECNCodepoint::notECT);
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(manager.validationState(), ECNValidationState::failed);
    manager.enableECN();  // A failed manager starts testing again.
    EXPECT_EQ(manager.validationState(), ECNValidationState::testing);
    // A decrease fails even a manager that was never enabled.
    ECNManager idle;
    idle.processACKFeedback({3, 0, 0}, EncryptionLevel::initial);
    idle.processACKFeedback({2, 0, 0}, EncryptionLevel::initial);
    EXPECT_EQ(idle.validationState(), ECNValidationState::failed);
}

TEST(ECNManagerTest, HugeForgedCountsDoNotWrap) {
    ECNManager manager;
    manager.enableECN();
    const std::uint64_t big = (std::uint64_t{1} << 62) - 1;  // the largest varint
    // The stored CE count starts at 0, so the whole value is new. The three counts together are 3
    // * (2^62 - 1), which still fits in 64 bits.
    EXPECT_EQ(manager.processACKFeedback({big, big, big}, EncryptionLevel::application), big);
    EXPECT_EQ(manager.validationState(), ECNValidationState::capable);
    EXPECT_EQ(ECNCountState(UINT64_MAX, UINT64_MAX, 1).totalECN(), UINT64_MAX);
}

}  // namespace
}  // namespace corvalis::quic
