/*
 * Checks frames as in-memory values, without encoding them: which raw type codes are known, which
 * encryption levels admit a frame, which frames are ack-eliciting, and how records are built and
 * compared. Many cases wrap a record in Frame and query the wrapper, which also pins down how a
 * record's fields select its wire type. The table checks walk raw codes 0x00 to 0x3f, and a seeded
 * RandomFrames run ties a frame's own answer to the one given by its type.
 */
#include "corvalis/quic/core/frame.h"

#include <gtest/gtest.h>

#include "frame_test_support.h"

using namespace corvalis;
using namespace corvalis::quic;
using L = EncryptionLevel;

namespace {

TEST(FrameType, FromRawValueAcceptsExactlyTheTableCodes) {
    for (std::uint64_t raw : {0x0aull, 0x09ull, 0x0full, 0x1full, 0x20ull, 0x32ull}) {
        EXPECT_FALSE(frameTypeFromRawValue(raw)) << raw;
    }
    EXPECT_EQ(frameTypeFromRawValue(0x08), FrameType::stream);
    EXPECT_EQ(frameTypeFromRawValue(0x31), FrameType::datagramWithLength);
    // The count covers what the spot checks above leave open: 0x00 to 0x08 gives 9, 0x10 to 0x1e
    // gives 15, and 0x30 and 0x31 give 2, so 26. STREAM counts once, because its flag variants
    // 0x09 to 0x0f are not table codes.
    int count = 0;
    for (std::uint64_t raw = 0; raw < 0x40; ++raw) count += frameTypeFromRawValue(raw).has_value();
    EXPECT_EQ(count, 26);
}

TEST(Frame, KindAndLevelRules) {
    AckFrame ack;
    // The presence of ECN counts alone turns the type from ACK into ackECN.
    ack.ecnCounts = ECNCounts{1, 2, 3};
    Frame ackECN = ack;
    EXPECT_EQ(ackECN.frameType(), FrameType::ackECN);
    EXPECT_TRUE(ackECN.isValid(L::initial));
    EXPECT_TRUE(ackECN.isValid(L::handshake));
    EXPECT_FALSE(ackECN.isValid(L::zeroRTT));
    EXPECT_FALSE(ackECN.isAckEliciting());

    Frame transportClose = ConnectionCloseFrame(1, 6, "x", false);
    for (L level : allEncryptionLevels) EXPECT_TRUE(transportClose.isValid(level));
    Frame appClose = ConnectionCloseFrame(1, 6, "x", true);
    EXPECT_EQ(appClose.frameType(), FrameType::connectionCloseApp);
    EXPECT_FALSE(appClose.isValid(L::initial));
    EXPECT_FALSE(appClose.isValid(L::handshake));
    EXPECT_TRUE(appClose.isValid(L::zeroRTT));
    EXPECT_TRUE(appClose.isValid(L::application));

    EXPECT_TRUE(Frame(PathChallengeFrame{}).isValid(L::zeroRTT));
    for (const Frame& f : {Frame(PathResponseFrame{}), Frame(NewTokenFrame{}), Frame(CryptoFrame{}),
                           Frame(HandshakeDoneFrame{})}) {
        EXPECT_FALSE(f.isValid(L::zeroRTT));
        EXPECT_TRUE(f.isValid(L::application));
    }
    Frame padding = PaddingFrame{1000};
    for (L level : allEncryptionLevels) EXPECT_TRUE(padding.isValid(level));
    EXPECT_FALSE(padding.isAckEliciting());
    for (const Frame& f : {Frame(PingFrame{}), Frame(HandshakeDoneFrame{}), Frame(DatagramFrame{{}, true}),
                           Frame(DatagramFrame{{}, false})}) {
        EXPECT_TRUE(f.isAckEliciting());
    }
    EXPECT_EQ(Frame(MaxStreamsFrame{5, false}).frameType(), FrameType::maxStreamsUni);
    EXPECT_EQ(Frame(StreamsBlockedFrame{5, true}).frameType(), FrameType::streamsBlockedBidi);
    EXPECT_EQ(Frame(DatagramFrame{{}, false}).frameType(), FrameType::datagram);
}

TEST(Frame, AckElicitingTable) {
    int eliciting = 0;
    for (std::uint64_t raw = 0; raw < 0x40; ++raw) {
        if (auto t = frameTypeFromRawValue(raw)) eliciting += isAckEliciting(*t);
    }
    // Of the 26 known codes, PADDING, the two ACK types and the two CONNECTION_CLOSE types do not
    // elicit an ACK: 26 - 5 = 21.
    EXPECT_EQ(eliciting, 21);
    // A frame is ack-eliciting exactly when its wire type is, for every kind in every variant.
    test::RandomFrames randomFrames(20261216);
    for (int round = 0; round < 20; ++round) {
        for (int kind = 0; kind < test::RandomFrames::kinds; ++kind) {
            const Frame f = randomFrames.make(kind);
            EXPECT_EQ(f.isAckEliciting(), isAckEliciting(f.frameType())) << kind;
            EXPECT_EQ(anyAckEliciting(std::span(&f, 1)), f.isAckEliciting()) << kind;
        }
    }
    const std::vector<Frame> notEliciting = {PaddingFrame{3}, AckFrame{}, ConnectionCloseFrame(1, 6, "x", true)};
    EXPECT_FALSE(anyAckEliciting(notEliciting));
    EXPECT_FALSE(anyAckEliciting({}));
    EXPECT_TRUE(validInInitial(FrameType::crypto));
    EXPECT_FALSE(validInHandshake(FrameType::stream));
}

TEST(StreamFrame, TypeByteFlags) {
    // The base 0x08 gains 0x04 for a nonzero offset, 0x02 for an explicit length and 0x01 for FIN.
    // Offset 0 is left out, so this one is 0x08 + 0x02 + 0x01 = 0x0b.
    EXPECT_EQ((StreamFrame{4, 0, {}, true, true}.frameTypeByte()), 0x0b);
    EXPECT_EQ((StreamFrame{4, 5, {}, false, false}.frameTypeByte()), 0x0c);
    EXPECT_EQ((StreamFrame{4, 5, {}, true, true}.frameTypeByte()), 0x0f);
    EXPECT_EQ(Frame(StreamFrame{4, 5, {}, true, true}).frameType(), FrameType::stream);
}

TEST(Frame, RecordConstructionRules) {
    ConnectionCloseFrame app(1, 6, "x", true);
    EXPECT_FALSE(app.frameType);
    ConnectionCloseFrame transport(1, 6, "x", false);
    EXPECT_EQ(transport.frameType, 6u);

    Bytes token15(15, 1), token16(16, 1);
    // A stateless reset token must be 16 bytes; the error carries the actual and the required
    // size.
    auto bad = NewConnectionIDFrame::make(1, 0, ConnectionID(), token15);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (FrameError{15, 16}));
    EXPECT_TRUE(NewConnectionIDFrame::make(1, 0, ConnectionID(), token16));
}

TEST(Frame, EqualityIsByCaseAndContent) {
    Bytes a = {1, 2, 3}, b = {1, 2, 3};
    // The two views cover different buffers with equal bytes, so equality must compare content and
    // not addresses.
    EXPECT_EQ(Frame(StreamFrame{4, 0, a, false, true}), Frame(StreamFrame{4, 0, b, false, true}));
    EXPECT_NE(Frame(StreamFrame{4, 0, a, false, true}), Frame(StreamFrame{4, 0, a, false, false}));
    EXPECT_NE(Frame(MaxDataFrame{5}), Frame(DataBlockedFrame{5}));
    EXPECT_NE(Frame(CryptoFrame{0, a}), Frame(CryptoFrame{0, ByteSpan(a).first(2)}));
}

}  // namespace
