/*
 * Exercises the code that splits a UDP datagram into QUIC packets, the code that joins packets
 * into one datagram, and the code that shares frames out over packets. Parser tests build
 * datagrams byte by byte with one helper, so the Length a header claims can differ from the bytes
 * that follow it. Builder tests check the size cap and the order of packet types. Packer tests
 * check the payload room per encryption level, then feed that room to the real packet encoder to
 * see that the sum holds. The tests share no mutable state and can run in any order.
 */
#include "corvalis/quic/core/coalesced_packets.h"

#include <gtest/gtest.h>

#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_codec.h"
#include "rfc_packet_vectors.h"

using namespace corvalis;
using namespace corvalis::quic;
using Kind = CoalescedParseError::Kind;

namespace {

// Builds a long header packet whose Length field and real body size are set separately, so a test
// can make them disagree. firstAndVersion is five bytes in hex: the first byte and the version.
// The token field is written just for initial, since other long header types have none; setting
// the flag wrongly shifts the fields after it. With Length 30, 30 body bytes and an empty token
// the result is 5 + 2 + 1 + 1 + 1 + 30 = 40 bytes.
Bytes longPacket(const char* firstAndVersion, std::uint64_t length, std::size_t bodyBytes, bool initial = false,
                 std::uint64_t tokenLength = 0) {
    Bytes p = bytesFromHex(firstAndVersion);
    p.push_back(0x01);  // DCID length 1
    p.push_back(0xAA);
    p.push_back(0x00);  // SCID length 0
    if (initial) {
        Varint(tokenLength).encode(p);
        p.resize(p.size() + tokenLength, 0x54);
    }
    Varint(length).encode(p);
    p.resize(p.size() + bodyBytes, 0x33);
    return p;
}

TEST(CoalescedPacketParser, InitialThenShortHeader) {
    // The first packet takes 40 bytes, found from its Length. The second starts with 0x41, whose
    // top bit is clear, so it is a short header packet and carries no Length; it must reach from
    // offset 40 to the end at 81.
    Bytes datagram = longPacket("c000000001", 30, 30, true);
    const std::size_t initialSize = datagram.size();
    datagram.push_back(0x41);
    datagram.resize(datagram.size() + 40, 0x22);
    auto packets = CoalescedPacketParser::parse(datagram, 8);
    ASSERT_TRUE(packets) << packets.error().description();
    ASSERT_EQ(packets->size(), 2u);
    EXPECT_TRUE((*packets)[0].isLongHeader);
    EXPECT_EQ((*packets)[0].data.size(), initialSize);
    EXPECT_FALSE((*packets)[1].isLongHeader);
    EXPECT_EQ((*packets)[1].offset, initialSize);
    EXPECT_EQ((*packets)[1].offset + (*packets)[1].data.size(), datagram.size());
}

TEST(CoalescedPacketParser, ShortHeaderSwallowsTheRest) {
    // The long header packet appended here is well formed, yet it must not be found: nothing in a
    // short header says where it ends. All 3 + 14 = 17 bytes count as one packet.
    Bytes datagram = bytesFromHex("41 0102");
    Bytes more = longPacket("e000000001", 5, 5);
    datagram.insert(datagram.end(), more.begin(), more.end());
    auto packets = CoalescedPacketParser::parse(datagram, 2);
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ((*packets)[0].data.size(), datagram.size());
    // Retry and Version Negotiation also take the rest.
    Bytes retry = bytesFromHex(test::kRfc9001A4Retry);
    retry.insert(retry.end(), more.begin(), more.end());
    EXPECT_EQ(CoalescedPacketParser::splitPackets(retry, 8)->size(), 1u);
    // Version 0 marks Version Negotiation. Its list of versions has no count and runs to the end
    // of the datagram, so the appended packet cannot be told from more list entries.
    Bytes vn = bytesFromHex("80 00000000 00 00 00000001");
    vn.insert(vn.end(), more.begin(), more.end());
    EXPECT_EQ(CoalescedPacketParser::splitPackets(vn, 8)->size(), 1u);
}

TEST(CoalescedPacketParser, Failures) {
    EXPECT_EQ(CoalescedPacketParser::parse({}, 8).error(), WireError(CoalescedParseError{Kind::emptyDatagram}));
    // Length claims 11 bytes where 10 follow, the smallest possible overrun.
    Bytes pastEnd = longPacket("e000000001", 11, 10);
    EXPECT_EQ(CoalescedPacketParser::parse(pastEnd, 8).error(),
              WireError(CoalescedParseError{Kind::packetLengthExceedsDatagram}));
    // The token bytes are really present, so the limit of 1200 is what refuses 1201 and not a lack
    // of data. The case with exactly 1200 shows that the limit is inclusive.
    Bytes tokenTooLong = longPacket("c000000001", 5, 5, true, 1201);
    EXPECT_EQ(CoalescedPacketParser::parse(tokenTooLong, 8).error(),
              WireError(ConversionError::exceedsLimit(1201, 1200, "Initial packet token length (coalesced)")));
    Bytes tokenMax = longPacket("c000000001", 5, 5, true, 1200);
    EXPECT_TRUE(CoalescedPacketParser::parse(tokenMax, 8));
    // The SCID length says 8 but two bytes are left.
    Bytes cutInScid = bytesFromHex("e000000001 00 08 0102");
    EXPECT_EQ(CoalescedPacketParser::parse(cutInScid, 8).error(), WireError(CoalescedParseError{Kind::insufficientData}));
    // 0x40 opens a two-byte varint whose second byte is absent. The error is the varint decoder's
    // own, passed through unchanged, and not a CoalescedParseError.
    Bytes cutInLength = bytesFromHex("e000000001 00 00 40");
    EXPECT_EQ(CoalescedPacketParser::parse(cutInLength, 8).error(), WireError(Varint::DecodeError::insufficientData));
    // There is no body at all, so these packets also run past the datagram. Expecting exceedsLimit
    // pins the order of checks: the 65535 limit on Length is tested before the bytes on hand. The
    // three first bytes e0, d0 and c0 differ in the version 1 type bits, which select the name in
    // the error text.
    Bytes hugeLength = longPacket("e000000001", 65536, 0);
    EXPECT_EQ(CoalescedPacketParser::parse(hugeLength, 8).error(),
              WireError(ConversionError::exceedsLimit(65536, 65535, "Handshake packet length field")));
    Bytes hugeZeroRTT = longPacket("d000000001", 65536, 0);
    EXPECT_EQ(CoalescedPacketParser::parse(hugeZeroRTT, 8).error(),
              WireError(ConversionError::exceedsLimit(65536, 65535, "0-RTT packet length field")));
    Bytes hugeInitial = longPacket("c000000001", 65536, 0, true);
    EXPECT_EQ(CoalescedPacketParser::parse(hugeInitial, 8).error(),
              WireError(ConversionError::exceedsLimit(65536, 65535, "Initial packet length field")));
    // A fault in a later packet loses the whole datagram.
    Bytes good = longPacket("e000000001", 5, 5);
    good.insert(good.end(), pastEnd.begin(), pastEnd.end());
    EXPECT_FALSE(CoalescedPacketParser::parse(good, 8));
}

// parseLeading reports the error of the packet it could not split off but keeps the packets found
// before it, while parse gives up the whole datagram. Each case puts a bad tail behind the same
// two good packets of 30 and 14 bytes, so the fault lies at offset 44.
TEST(CoalescedPacketParser, LeadingPacketsStandWhenALaterOneCannotBeSplitOff) {
    const Bytes first = longPacket("c000000001", 20, 20, true);
    const Bytes second = longPacket("e000000001", 5, 5);
    // The first byte a0 in the last case has the long header bit 0x80 set but the fixed bit 0x40
    // clear. Its Length is valid, so the header check alone must refuse it.
    const struct {
        const char* name;
        Bytes tail;
        WireError error;
    } cases[] = {
        {"Length past the datagram's end", longPacket("e000000001", 11, 10),
         WireError(CoalescedParseError{Kind::packetLengthExceedsDatagram})},
        {"cut inside the connection IDs", bytesFromHex("e000000001 08 0102"), WireError(CoalescedParseError{Kind::insufficientData})},
        {"Length above any packet", longPacket("e000000001", 65536, 0),
         WireError(ConversionError::exceedsLimit(65536, 65535, "Handshake packet length field"))},
        {"fixed bit clear", longPacket("a000000001", 5, 5), WireError(CoalescedParseError{Kind::invalidPacketHeader})},
    };
    for (const auto& c : cases) {
        Bytes datagram = first;
        datagram.insert(datagram.end(), second.begin(), second.end());
        datagram.insert(datagram.end(), c.tail.begin(), c.tail.end());
        std::vector<CoalescedPacketParser::PacketInfo> packets;
        auto r = CoalescedPacketParser::parseLeading(datagram, packets);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        ASSERT_EQ(packets.size(), 2u) << c.name;
        EXPECT_EQ(packets[0].data.size(), first.size()) << c.name;
        EXPECT_EQ(packets[1].offset, first.size()) << c.name;
        EXPECT_EQ(packets[1].data.size(), second.size()) << c.name;
        // parse() still fails as a whole.
        EXPECT_FALSE(CoalescedPacketParser::parse(datagram, 8, packets)) << c.name;
        EXPECT_TRUE(packets.empty()) << c.name;
    }
    // With the fault in the first packet there is nothing to keep, and the result is an error with
    // an empty list.
    std::vector<CoalescedPacketParser::PacketInfo> none;
    EXPECT_FALSE(CoalescedPacketParser::parseLeading(longPacket("e000000001", 11, 10), none));
    EXPECT_TRUE(none.empty());
}

TEST(CoalescedPacketParser, Version2TypesAreReadUnderTheirOwnVersion) {
    // Version 2: 0b01 is Initial (with a token field), 0b00 is Retry.
    Bytes initial = longPacket("d06b3343cf", 5, 5, true, 3);
    // Read by version 1 rules the type bits would mean 0-RTT, which has no token field. The token
    // length 3 would then pass for Length and the packet would end after 12 bytes instead of 18.
    Bytes tail = bytesFromHex("41 0102");
    Bytes datagram = initial;
    datagram.insert(datagram.end(), tail.begin(), tail.end());
    auto packets = CoalescedPacketParser::parse(datagram, 2);
    ASSERT_TRUE(packets) << packets.error().description();
    ASSERT_EQ(packets->size(), 2u);
    EXPECT_EQ((*packets)[0].data.size(), initial.size());
    Bytes retry = bytesFromHex(test::kRfc9369A4Retry);
    retry.insert(retry.end(), tail.begin(), tail.end());
    EXPECT_EQ(CoalescedPacketParser::splitPackets(retry, 2)->size(), 1u);
}

TEST(CoalescedPacketBuilder, CapAndOrder) {
    // 1000 + 200 fills the cap exactly and is accepted, after which a single byte is refused. The
    // refused packet must leave the builder as it was, which the count of 2 and the built size
    // confirm. Bytes 999 and 1000 show that packets are joined in the order added, with no filler
    // between them.
    CoalescedPacketBuilder builder(1200);
    EXPECT_TRUE(builder.addPacket(Bytes(1000, 1)));
    EXPECT_TRUE(builder.addPacket(Bytes(200, 2)));
    EXPECT_FALSE(builder.addPacket(Bytes(1, 3)));
    EXPECT_EQ(builder.remainingSpace(), 0u);
    EXPECT_EQ(builder.packetCount(), 2u);
    Bytes built = builder.build();
    EXPECT_EQ(built.size(), 1200u);
    EXPECT_EQ(built[999], 1);
    EXPECT_EQ(built[1000], 2);
    builder.clear();
    EXPECT_TRUE(builder.isEmpty());
    EXPECT_EQ(builder.maxDatagramSize(), 1200u);

    // Joining stops at the first packet that does not fit: 800 + 500 is over 1200, and the 300
    // behind it is not pulled forward although 1100 would fit. That keeps the caller's order. A
    // first packet over the cap, or no packets, gives no datagram.
    std::vector<Bytes> packets = {Bytes(800, 1), Bytes(500, 2), Bytes(300, 3)};
    auto only = CoalescedPacketBuilder::coalesce(packets, 1200);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->size(), 800u);
    std::vector<Bytes> tooBig = {Bytes(1300, 1)};
    EXPECT_FALSE(CoalescedPacketBuilder::coalesce(tooBig, 1200));
    EXPECT_FALSE(CoalescedPacketBuilder::coalesce({}, 1200));

    std::vector<std::pair<PacketType, Bytes>> mixed = {{PacketType::oneRTT, {1}},
                                                       {PacketType::initial, {2}},
                                                       {PacketType::handshake, {3}},
                                                       {PacketType::zeroRTT, {4}}};
    // 1-RTT has to come last because its short header has no Length, so a receiver would take
    // whatever follows as part of it.
    CoalescedPacketOrder::sort(mixed);
    EXPECT_EQ(mixed[0].first, PacketType::initial);
    EXPECT_EQ(mixed[1].first, PacketType::handshake);
    EXPECT_EQ(mixed[2].first, PacketType::zeroRTT);
    EXPECT_EQ(mixed[3].first, PacketType::oneRTT);
}

TEST(MTUFramePacker, PayloadRoomPerLevel) {
    using L = EncryptionLevel;
    // An Initial loses 46 bytes: first byte 1, version 4, two connection IDs with their length
    // bytes 18, token length 1, Length 2, packet number 4 and tag 16. Handshake and 0-RTT have no
    // token length, hence one byte more. A 1-RTT packet loses 1 + 8 + 4 + 16 = 29. When the
    // overhead is larger than the datagram the result is 0 and does not wrap around.
    EXPECT_EQ(MTUFramePacker::maxPayload(L::initial, 1200, 8, 8), 1154u);
    EXPECT_EQ(MTUFramePacker::maxPayload(L::handshake, 1200, 8, 8), 1155u);
    EXPECT_EQ(MTUFramePacker::maxPayload(L::zeroRTT, 1200, 8, 8), 1155u);
    EXPECT_EQ(MTUFramePacker::maxPayload(L::application, 1200, 8, 8), 1171u);
    EXPECT_EQ(MTUFramePacker::maxPayload(L::application, 10, 8, 8), 0u);
    // A Retry token takes room from every later Initial.
    EXPECT_EQ(MTUFramePacker::maxPayload(L::initial, 1200, 8, 8, 100), 1154u - 101);
}

TEST(MTUFramePacker, FullInitialWithTokenStillFitsTheDatagram) {
    // Fill the payload room of an Initial that carries a Retry token and
    // check that the sealed packet is no larger than the datagram size.
    struct NullSealer final : PacketSealerProtocol {
        Result<void, WireError> applyHeaderProtection(ByteSpan, std::uint8_t&, MutableByteSpan) override { return {}; }
        Result<void, WireError> seal(std::uint64_t, ByteSpan, MutableByteSpan, MutableByteSpan) override { return {}; }
    } sealer;
    // 63 and 64 lie on either side of the point where the token length varint grows from one byte
    // to two.
    for (std::size_t tokenLength : {0u, 1u, 63u, 64u, 300u}) {
        Bytes token(tokenLength, 0x55);
        const std::size_t room = MTUFramePacker::maxPayload(EncryptionLevel::initial, 1200, 8, 8, tokenLength);
        // The overhead is computed for room bytes of data, slightly more than will be sent, so the
        // frame cannot outgrow the room. Without a token: 1154 - 4 = 1150 data bytes.
        Bytes data(room - FrameSize::cryptoFrameOverhead(0, room), 0x01);
        std::vector<Frame> frames = {CryptoFrame{0, data}};
        ASSERT_LE(FrameSize::frame(frames[0]), room);
        LongHeader header(PacketType::initial, QUICVersion::v1(), ConnectionID(Bytes(8, 1)), ConnectionID(Bytes(8, 2)),
                          tokenLength ? std::optional<ByteView>(ByteView(token)) : std::nullopt, std::nullopt,
                          std::nullopt, 0, 4);
        auto packet = PacketEncoder().encodeLongHeaderPacket(frames, header, 0, sealer, 1200);
        ASSERT_TRUE(packet) << tokenLength << ": " << packet.error().description();
        EXPECT_LE(packet->size(), 1200u);
    }
}

TEST(MTUFramePacker, GreedyBatches) {
    // A padding frame of n takes n bytes on the wire, which makes batch sizes easy to set.
    auto sized = [](std::size_t n) { return Frame(PaddingFrame{n}); };
    std::vector<Frame> a = {sized(500), sized(500), sized(300)};
    auto batches = MTUFramePacker::pack(a, 1000);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].totalSize, 1000u);
    EXPECT_EQ(batches[0].frames.size(), 2u);
    EXPECT_EQ(batches[1].totalSize, 300u);
    // The frame of 1200 gets a batch of its own, marked oversized, instead of being dropped. The
    // last 300 would fit beside the first, but earlier batches are not reopened, so frame order is
    // kept.
    std::vector<Frame> b = {sized(300), sized(1200), sized(300)};
    auto oversized = MTUFramePacker::pack(b, 1000);
    ASSERT_EQ(oversized.size(), 3u);
    EXPECT_FALSE(oversized[0].isOversized);
    EXPECT_TRUE(oversized[1].isOversized);
    EXPECT_EQ(oversized[1].totalSize, 1200u);
    EXPECT_EQ(oversized[2].totalSize, 300u);
    EXPECT_TRUE(MTUFramePacker::pack({}, 1000).empty());
    std::vector<Frame> exact = {sized(1000)};
    EXPECT_FALSE(MTUFramePacker::pack(exact, 1000)[0].isOversized);
    // With no room at all, each frame still comes out in its own batch, so none is lost.
    auto zeroRoom = MTUFramePacker::pack(a, 0);
    EXPECT_EQ(zeroRoom.size(), 3u);
}

}  // namespace
