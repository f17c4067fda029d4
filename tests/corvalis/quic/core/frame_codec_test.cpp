/*
 * Checks that QUIC frames turn into the right bytes and back, and that malformed input is refused
 * with the right error. Fixed byte strings cover the wire layout, length limits and protocol
 * rules, and random frames then cover each kind in bulk. Most tests go through two helpers, one
 * expecting a decoded list and one expecting an error, on top of a single const codec. The random
 * tests also tie the size calculation to the encoder, since packet packing depends on the two
 * agreeing.
 */
#include "corvalis/quic/core/frame_codec.h"

#include <gtest/gtest.h>

#include "frame_test_support.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

const StandardFrameCodec codec;

// A decoding error is recorded as a failure but the test goes on with an empty list, so callers
// assert the size before they index.
std::vector<Frame> decodeAll(const Bytes& bytes) {
    auto r = codec.decodeFrames(bytes);
    EXPECT_TRUE(r) << (r ? "" : r.error().description());
    return r ? *r : std::vector<Frame>{};
}

// If decoding succeeds by mistake, EXPECT_FALSE has already failed the test; the value returned
// then just gives the caller something to compare.
WireError decodeError(const Bytes& bytes) {
    auto r = codec.decodeFrames(bytes);
    EXPECT_FALSE(r);
    return r ? WireError(FrameCodecError::insufficientData()) : r.error();
}

// Takes the bare message of a FrameCodecError, without anything description() may add, and falls
// back to description() for other error types.
std::string text(const WireError& e) {
    if (const auto* f = e.getIf<FrameCodecError>()) return f->text;
    return e.description();
}

TEST(FrameCodec, PaddingRunsAndVarintTypes) {
    // A run of zero bytes becomes one frame holding the count, not one frame per byte.
    auto three = decodeAll(bytesFromHex("000000"));
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0], Frame(PaddingFrame{3}));
    auto mixed = decodeAll(bytesFromHex("000001"));
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0], Frame(PaddingFrame{2}));
    EXPECT_EQ(mixed[1], Frame(PingFrame{}));
    EXPECT_TRUE(decodeAll({}).empty());
    // 4001 is the number 1 in a two-byte varint. Frame types are read as varints, so the longer
    // form is still a PING, and 4020 below is type 0x20.
    auto ping = decodeAll(bytesFromHex("4001"));
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0], Frame(PingFrame{}));
    EXPECT_EQ(decodeError(bytesFromHex("1f")), WireError(FrameCodecError::unknownFrameType(31)));
    EXPECT_EQ(decodeError(bytesFromHex("4020")), WireError(FrameCodecError::unknownFrameType(0x20)));
    // A count of zero writes nothing, so such a frame cannot come back from decoding.
    EXPECT_EQ(*codec.encode(PaddingFrame{0}), Bytes{});
}

TEST(FrameCodec, StreamWithoutLengthTakesTheRestOfThePayload) {
    Bytes data = {0xAA, 0xBB};
    // The type is 0x08 plus FIN, 0x09. Offset 0 is left out and no length is written, so the
    // stream ID 04 is followed directly by the data.
    auto wire = codec.encode(StreamFrame{4, 0, data, true, false});
    ASSERT_TRUE(wire);
    EXPECT_EQ(hexString(*wire), "0904aabb");
    Bytes more = *wire;
    // On its own 0x01 would be a PING. Behind a STREAM frame without a length it becomes the third
    // data byte, which is why such a frame has to come last in a payload.
    more.push_back(0x01);
    auto frames = decodeAll(more);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].get<StreamFrame>().data.size(), 3u);
}

TEST(FrameCodec, AckRangesOnTheWire) {
    // The wire format requires a first range, so a frame without ranges is written with range
    // count 0 and first range 0. It therefore decodes to one range {0, 0} and does not equal the
    // original.
    AckFrame empty;
    empty.largestAcknowledged = 5;
    auto wire = codec.encode(empty);
    EXPECT_EQ(hexString(*wire), "0205000000");
    auto back = decodeAll(*wire);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].get<AckFrame>().ackRanges, (AckRangeList{{0, 0}}));

    AckFrame withGap;
    withGap.largestAcknowledged = 10;
    withGap.ackRanges = {{3, 1}};
    auto gapBack = decodeAll(*codec.encode(withGap));
    EXPECT_EQ(gapBack[0].get<AckFrame>().ackRanges, (AckRangeList{{0, 1}}));  // the first gap is not sent

    // 100 needs a two-byte varint: type 1, largest 2, delay 1, count 1 and first range 1 make 6.
    AckFrame sized;
    sized.largestAcknowledged = 100;
    sized.ackRanges = {{0, 0}};
    EXPECT_EQ(FrameSize::frame(sized), 6u);
    EXPECT_EQ(codec.encode(sized)->size(), 6u);
}

// Writes an ACK whose range count is a mere claim; bytesAfter sets how much data really follows
// the first range. Largest is 1000, so small ranges do not run below packet 0 and hide the count
// check.
Bytes ackWithRangeCount(std::uint64_t count, std::size_t bytesAfter) {
    Bytes b = {0x02};
    Varint(1000).encode(b);  // largest
    b.push_back(0x00);       // delay
    Varint(count).encode(b);
    b.push_back(0x00);  // first range
    b.resize(b.size() + bytesAfter, 0x00);
    return b;
}

TEST(FrameCodec, AckRangeCountBound) {
    // Two bounds apply. 600 bytes could hold 300 further ranges, so the fixed limit of 256 refuses
    // 257. A further range takes at least two bytes, gap and length, so 5 bytes allow 2 and a
    // count of 3 is refused before any range is read.
    EXPECT_EQ(text(decodeError(ackWithRangeCount(257, 600))), "ACK range count 257 exceeds maximum allowed value 256");
    EXPECT_EQ(text(decodeError(ackWithRangeCount(3, 5))), "ACK range count 3 exceeds maximum allowed value 2");
    // Exactly two ranges fill the four bytes, and the byte after them must be left over as a
    // separate PING.
    Bytes two = ackWithRangeCount(2, 4);
    two.push_back(0x01);
    auto r = codec.decodeFrames(two);
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(r->size(), 2u);
}

TEST(FrameCodec, AckRangesBelowPacketZeroAreRejected) {
    // largest 5, first range 6.
    EXPECT_EQ(text(decodeError(bytesFromHex("0205000006"))), "ACK range extends below packet number 0");
    // largest 5, first range 2 (3..5), gap 1 -> next range ends at 0, length 1 -> -1.
    EXPECT_EQ(text(decodeError(bytesFromHex("02050001020101"))), "ACK range extends below packet number 0");
    // The same frame with length 0: the first range ends at 3, and 3 - 1 - 2 = 0, so the next
    // range is packet 0 alone. That is the lowest valid position.
    EXPECT_TRUE(codec.decodeFrames(bytesFromHex("02050001020100")));
}

TEST(FrameCodec, LengthLimits) {
    struct Case {
        Bytes prefix;
        std::uint64_t accepted, refused;
        const char* context;
        std::int64_t limit;
    };
    // Each prefix holds the fields before the length: for example 0600 is CRYPTO at offset 0, and
    // 1c0000 is CONNECTION_CLOSE with error code 0 and frame type 0. Accepted and refused differ
    // by one, which pins the limit exactly.
    const Case cases[] = {
        {bytesFromHex("0600"), 65535, 65536, "CRYPTO frame data length", 65535},
        {bytesFromHex("07"), 1200, 1201, "NEW_TOKEN frame token length", 1200},
        {bytesFromHex("1c0000"), 1024, 1025, "CONNECTION_CLOSE reason phrase length", 1024},
        {bytesFromHex("0a00"), 65535, 65536, "STREAM frame data length", 65535},
        {bytesFromHex("31"), 65535, 65536, "DATAGRAM frame data length", 65535},
    };
    for (const auto& c : cases) {
        Bytes ok = c.prefix;
        Varint(c.accepted).encode(ok);
        ok.resize(ok.size() + c.accepted, 'a');
        auto r = codec.decodeFrames(ok);
        EXPECT_TRUE(r) << c.context << ": " << (r ? "" : r.error().description());
        Bytes bad = c.prefix;
        Varint(c.refused).encode(bad);
        // The refused length is backed by real data, so the error can come from the limit and not
        // from truncated input.
        bad.resize(bad.size() + c.refused, 'a');
        EXPECT_EQ(decodeError(bad), WireError(ConversionError::exceedsLimit(c.refused, c.limit, c.context))) << c.context;
    }
}

TEST(FrameCodec, Rfc9000_19_PeerInputThatMustBeRejected) {
    // Section 19.7: an empty NEW_TOKEN.
    EXPECT_EQ(text(decodeError(bytesFromHex("0700"))), "NEW_TOKEN frame with an empty token");
    // Section 19.15: connection ID lengths 0 and 21, and Retire Prior To above the sequence number.
    Bytes token(16, 0x11);
    // Sequence number 1, Retire Prior To 0, then the length. The 16 token bytes are supplied so
    // that the length is the sole fault.
    Bytes zeroLength = bytesFromHex("18010000");
    zeroLength.insert(zeroLength.end(), token.begin(), token.end());
    EXPECT_EQ(text(decodeError(zeroLength)), "Connection ID of length 0 in NEW_CONNECTION_ID");
    Bytes tooLong = bytesFromHex("180100 15");
    tooLong.resize(tooLong.size() + 21 + 16, 0x01);
    EXPECT_EQ(text(decodeError(tooLong)), "Connection ID too long: 21");
    // 20 is the longest connection ID accepted, one below the case above.
    Bytes twenty = bytesFromHex("180100 14");
    twenty.resize(twenty.size() + 20 + 16, 0x01);
    EXPECT_TRUE(codec.decodeFrames(twenty));
    Bytes retire = bytesFromHex("180102 04 01020304");
    retire.insert(retire.end(), token.begin(), token.end());
    EXPECT_EQ(text(decodeError(retire)), "Retire Prior To 2 exceeds sequence number 1");
    // Section 19.11 and 19.14: stream counts above 2^60.
    Bytes maxStreams = bytesFromHex("12");
    Varint((std::uint64_t{1} << 60) + 1).encode(maxStreams);
    EXPECT_EQ(text(decodeError(maxStreams)), "MAX_STREAMS stream count 1152921504606846977 exceeds 2^60");
    Bytes blocked = bytesFromHex("17");
    Varint((std::uint64_t{1} << 60) + 1).encode(blocked);
    EXPECT_EQ(text(decodeError(blocked)), "STREAMS_BLOCKED stream count 1152921504606846977 exceeds 2^60");
    // 2^60 itself is allowed, and type 13 covers the unidirectional form where 12 above was the
    // bidirectional one.
    Bytes atLimit = bytesFromHex("13");
    Varint(std::uint64_t{1} << 60).encode(atLimit);
    EXPECT_TRUE(codec.decodeFrames(atLimit));
    // Section 19.8: offset plus length above 2^62 - 1.
    Bytes stream = bytesFromHex("0e00ffffffffffffffff01aa");
    // The offset is 2^62 - 1, the largest varint, and a single data byte takes the end to 2^62.
    // Both fields are valid alone; just their sum is refused.
    EXPECT_EQ(text(decodeError(stream)), "STREAM frame offset plus length exceeds 2^62 - 1");
    Bytes crypto = bytesFromHex("06ffffffffffffffff01aa");
    EXPECT_EQ(text(decodeError(crypto)), "CRYPTO frame offset plus length exceeds 2^62 - 1");
    EXPECT_EQ(WireError(FrameCodecError::invalidFrameFormat("x")).transportErrorCode(),
              TransportErrorCode::frameEncodingError);
}

TEST(FrameCodec, ConnectionClose) {
    // The application form 1d has no frame type field, so the code 07 is followed by the reason
    // length.
    auto app = codec.encode(ConnectionCloseFrame(7, std::nullopt, "bye", true));
    EXPECT_EQ(hexString(*app), "1d0703627965");
    // The transport form 1c must carry a frame type. An absent one is sent as 0 and reads back as
    // 0, not as absent.
    auto transport = codec.encode(ConnectionCloseFrame(7, std::nullopt, "", false));
    EXPECT_EQ(hexString(*transport), "1c070000");
    auto back = decodeAll(*transport);
    EXPECT_EQ(back[0].get<ConnectionCloseFrame>().frameType, 0u);
    // A reason that is not UTF-8 keeps its bytes and encodes back to the same frame.
    const Bytes notUTF8 = bytesFromHex("1d0003ff6162");
    auto invalid = decodeAll(notUTF8);
    // The literal is split because a hex escape takes in all hex digits that follow, and a and b
    // are hex digits.
    EXPECT_EQ(invalid[0].get<ConnectionCloseFrame>().reasonPhrase, "\xFF" "ab");
    EXPECT_EQ(codec.encode(invalid[0]).value(), notUTF8);
}

TEST(FrameCodec, TruncatedFixedFields) {
    // Frame 1a needs 8 bytes and gets 7; the next case claims 10 and has 4; the third stops before
    // the connection ID length. The last one ends where a varint should begin, so the varint
    // decoder's own error comes through.
    EXPECT_EQ(decodeError(bytesFromHex("1a01020304050607")), WireError(FrameCodecError::insufficientData()));
    EXPECT_EQ(decodeError(bytesFromHex("310a01020304")), WireError(FrameCodecError::insufficientData()));
    EXPECT_EQ(decodeError(bytesFromHex("180100")), WireError(FrameCodecError::insufficientData()));
    EXPECT_EQ(decodeError(bytesFromHex("04")), WireError(Varint::DecodeError::insufficientData));
}

TEST(FrameCodec, EncoderRefusesValuesOutsideTheVarintRange) {
    // 0x99 stands for bytes written earlier. A failed encode must leave the buffer exactly so, or
    // a half-written frame would corrupt the payload being built.
    Bytes out = {0x99};
    DataWriter writer(out);
    auto r = StandardFrameCodec::encodeFrame(MaxDataFrame{Varint::maxValue + 1}, writer);
    ASSERT_FALSE(r);
    EXPECT_EQ(out, Bytes{0x99});
    // One bad frame fails the whole list, even though the PING before it could be encoded.
    std::vector<Frame> frames = {PingFrame{}, MaxDataFrame{Varint::maxValue + 1}};
    EXPECT_FALSE(codec.encodeFrames(frames));
    // A STREAM frame's stream ID or offset out of range leaves nothing behind either.
    const Bytes data = {1, 2, 3};
    // In the second case the type and stream ID are valid and the offset behind them is not, so a
    // check made field by field while writing would leave bytes behind.
    for (const StreamFrame& s : {StreamFrame{Varint::maxValue + 1, 0, data, false, true},
                                 StreamFrame{4, Varint::maxValue + 1, data, true, false}}) {
        ASSERT_FALSE(StandardFrameCodec::encodeFrame(s, writer));
        EXPECT_EQ(out, Bytes{0x99});
    }
    // The offset is 3 below the maximum and the data is 3 bytes long, so the end lands exactly on
    // 2^62 - 1, the last value allowed.
    const StreamFrame largest{Varint::maxValue, Varint::maxValue - 3, data, true, true};
    ASSERT_TRUE(StandardFrameCodec::encodeFrame(largest, writer));
    EXPECT_EQ(out, bytesFromHex("99" "0f" "ffffffffffffffff" "fffffffffffffffc" "03" "010203"));
}

// Every kind, many times: the decoded frame equals the original, the size
// function equals the encoded length, one byte short fails, and trailing
// bytes are not consumed.
TEST(FrameCodec, RoundTripPropertyForEveryKind) {
    test::RandomFrames randomFrames(20261214);
    const Bytes garbage = {0x01, 0xde, 0xad};  // a PING, then junk
    for (int round = 0; round < 300; ++round) {
        for (int kind = 0; kind < test::RandomFrames::kinds; ++kind) {
            Frame frame = randomFrames.make(kind);
            auto wire = codec.encode(frame);
            ASSERT_TRUE(wire) << kind;
            ASSERT_EQ(wire->size(), FrameSize::frame(frame)) << kind;

            DataReader reader(*wire);
            auto decoded = codec.decode(reader);
            ASSERT_TRUE(decoded) << kind << ": " << decoded.error().description();
            ASSERT_EQ(*decoded, frame) << kind;
            ASSERT_FALSE(reader.hasRemaining());

            // A frame that runs to the end of its input has no wrong length: a shorter or longer
            // buffer would decode to a different but valid frame, so these two checks cannot
            // apply.
            if (!test::hasImplicitLength(frame)) {
                DataReader shortReader(ByteSpan(*wire).first(wire->size() - 1));
                ASSERT_FALSE(codec.decode(shortReader)) << kind;
                Bytes longer = *wire;
                longer.insert(longer.end(), garbage.begin(), garbage.end());
                DataReader longReader(longer);
                auto again = codec.decode(longReader);
                ASSERT_TRUE(again) << kind;
                ASSERT_EQ(*again, frame);
                // The position shows that decoding stopped at the frame's own end and left the
                // three extra bytes for the next read.
                ASSERT_EQ(longReader.position(), wire->size());
            }
        }
    }
}

TEST(FrameCodec, PayloadOfManyFramesRoundTrips) {
    test::RandomFrames randomFrames(99);
    for (int round = 0; round < 100; ++round) {
        std::vector<Frame> frames;
        std::size_t total = 0;
        for (int i = 0; i < 8; ++i) {
            Frame f = randomFrames.make(static_cast<int>(randomFrames.size(test::RandomFrames::kinds - 1)));
            // In the middle of a payload such a frame would swallow the ones after it. Skipping it
            // means a round may hold fewer than eight random frames.
            if (test::hasImplicitLength(f)) continue;
            total += FrameSize::frame(f);
            frames.push_back(f);
        }
        frames.push_back(StreamFrame{1, 0, randomFrames.bytes(5), true, false});  // last: runs to the end
        total += FrameSize::frame(frames.back());
        auto wire = codec.encodeFrames(frames);
        ASSERT_TRUE(wire);
        ASSERT_EQ(wire->size(), total);
        std::vector<Frame> out;
        // Comparing the whole list checks order and frame boundaries together: a frame read one
        // byte too long would upset those after it.
        ASSERT_TRUE(StandardFrameCodec::decodeFramesInto(*wire, out));
        ASSERT_EQ(out, frames);
    }
}

}  // namespace
