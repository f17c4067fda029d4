/*
 * Checks how packet numbers are shortened and restored, and how long and short packet headers are
 * built, parsed and validated. The number tests run encode and decode on fixed samples, then
 * together on random pairs. The header tests build first bytes from a type and a version, or feed
 * raw bytes to parse, which yields a protected header and the count of bytes consumed. A parsed
 * long header then goes through unprotect with a first byte chosen by the test, and the fixed and
 * reserved bits are judged there rather than in parse.
 */
#include "corvalis/quic/core/packet_header.h"

#include <gtest/gtest.h>

#include <random>

#include "corvalis/quic/core/packet_number.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

const ConnectionID kCid8(bytesFromHex("8394c8f03e515708"));

TEST(PacketNumber, Rfc9000_A2_SampleEncoding) {
    // 29,519 packets outstanding need a 2-byte encoding; 0xace8fe needs 3.
    auto two = PacketNumberEncoding::encode(0xac5c02, 0xabe8b3);
    // Twice the distance has to fit: 2 * 29519 = 59038 is below 65536, so two bytes do, and they
    // hold the low 16 bits, high byte first. For 0xace8fe the distance is 65611, whose double no
    // longer fits.
    EXPECT_EQ(two.length, 2);
    EXPECT_EQ(two.bytes[0], 0x5c);
    EXPECT_EQ(two.bytes[1], 0x02);
    EXPECT_EQ(PacketNumberEncoding::encode(0xace8fe, 0xabe8b3).length, 3);
}

TEST(PacketNumber, Rfc9000_A3_SampleDecoding) {
    // The next expected number is 0xa82f30eb. Putting 0x9b32 in its low 16 bits lands 0x6a47
    // ahead, inside the half window of 0x8000, so no shift by a whole window follows.
    EXPECT_EQ(PacketNumberEncoding::decode(0x9b32, 2, 0xa82f30ea), 0xa82f9b32u);
}

TEST(PacketNumber, ExpansionAtTheEdges) {
    EXPECT_EQ(PacketNumberEncoding::decode(0, 1, 0), 0u);
    // 255 is more than half a window (128) above the expected number 1, yet moving it down by 256
    // would go below zero, so it stays.
    EXPECT_EQ(PacketNumberEncoding::decode(0xff, 1, 0), 255u);
    EXPECT_EQ(PacketNumberEncoding::decode(0, 1, 255), 256u);
    // Never above 2^62 - 1: near the top the candidate is not moved up.
    const std::uint64_t top = PacketNumber::maxValue;
    EXPECT_EQ(PacketNumberEncoding::decode(0xff, 1, top - 1), top);
}

TEST(PacketNumber, TruncationWithoutAcknowledgement) {
    // With nothing acknowledged, number 0 is outstanding too: 126 stands for 127 numbers, doubled
    // 254, while 127 gives 256 and no longer fits in one byte.
    EXPECT_EQ(PacketNumberEncoding::encode(126, std::nullopt).length, 1);
    EXPECT_EQ(PacketNumberEncoding::encode(127, std::nullopt).length, 2);
    // A number below the largest acknowledged one counts as if nothing was acknowledged.
    EXPECT_EQ(PacketNumberEncoding::encode(5, 1000).length, 1);
    // Without a usable acknowledgement encodedLength picks the full 4 bytes, where encode takes a
    // short form. Otherwise distance decides: 300 - 10 = 290, doubled 580, needs two bytes.
    EXPECT_EQ(PacketNumber(5).encodedLength(std::nullopt), 4);
    EXPECT_EQ(PacketNumber(5).encodedLength(PacketNumber(10)), 4);
    EXPECT_EQ(PacketNumber(300).encodedLength(PacketNumber(10)), 2);
}

TEST(PacketNumber, RandomTruncationsExpandBack) {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t largestAcked = rng() >> 26;
        // Adding 1 keeps full above largestAcked, so the distance decides the length. Distances
        // from 1 to 100000 cover encodings of one, two and three bytes.
        const std::uint64_t full = largestAcked + 1 + (rng() % 100000);
        auto t = PacketNumberEncoding::encode(full, largestAcked);
        std::uint64_t truncated = 0;
        // The most significant byte comes first, so each new byte pushes the earlier ones up by
        // eight bits.
        for (int b = 0; b < t.length; ++b) truncated = (truncated << 8) | t.bytes[static_cast<std::size_t>(b)];
        // The receiver's largest received number is at least the largest acknowledged one.
        ASSERT_EQ(PacketNumberEncoding::decode(truncated, t.length, largestAcked), full);
    }
}

TEST(PacketNumber, ValueOperations) {
    PacketNumber pn(5);
    EXPECT_EQ(pn.description(), "PN(5)");
    EXPECT_EQ(pn.debugDescription(), "PacketNumber(5)");
    EXPECT_EQ(pn.next(), PacketNumber(6));
    EXPECT_EQ(pn.distance(PacketNumber(2)), -3);
    EXPECT_EQ(pn.advanced(-5), PacketNumber(0));
    std::vector<std::uint64_t> until, through;
    for (PacketNumber p : pn.until(PacketNumber(8))) until.push_back(p.rawValue);
    for (PacketNumber p : pn.through(PacketNumber(8))) through.push_back(p.rawValue);
    EXPECT_EQ(until, (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_EQ(through, (std::vector<std::uint64_t>{5, 6, 7, 8}));
    EXPECT_LT(PacketNumber(1), PacketNumber(2));
}

TEST(LongHeader, FirstByteFromTypeAndVersion) {
    // A v1 first byte is 0xC0, plus the type in bits 4 and 5, plus the packet number length minus
    // one: Handshake with 2 bytes gives 0xC0 + 0x20 + 1 = 0xE1. Retry has no packet number, so the
    // 3 passed here is dropped and the low bits stay zero.
    EXPECT_EQ(LongHeader(PacketType::retry, QUICVersion::v1(), kCid8, {}, {}, {}, {}, 0, 3).firstByte, 0xF0);
    EXPECT_EQ(LongHeader(PacketType::retry, QUICVersion::v1(), kCid8, {}, {}, {}, {}, 0, 3).packetNumberLength, 0);
    EXPECT_EQ(LongHeader(PacketType::handshake, QUICVersion::v1(), kCid8, {}, {}, {}, {}, 0, 2).firstByte, 0xE1);
    EXPECT_EQ(LongHeader(PacketType::initial, QUICVersion::v1(), kCid8, {}, {}, {}, {}, 0, 4).firstByte, 0xC3);
    EXPECT_EQ(LongHeader(PacketType::zeroRTT, QUICVersion::v1(), kCid8, {}, {}, {}, {}, 0, 1).firstByte, 0xD0);
    EXPECT_EQ(LongHeader(PacketType::versionNegotiation, QUICVersion::negotiation(), kCid8, {}).firstByte, 0xC0);
    // RFC 9369 section 3.2: Initial 0b01, 0-RTT 0b10, Handshake 0b11, Retry 0b00.
    const QUICVersion v2 = QUICVersion::v2();
    const std::pair<PacketType, std::uint8_t> v2Cases[] = {{PacketType::initial, 0xD3},
                                                           {PacketType::zeroRTT, 0xE3},
                                                           {PacketType::handshake, 0xF3},
                                                           {PacketType::retry, 0xC0}};
    for (auto [type, first] : v2Cases) {
        // packetType() has to undo the mapping with the header's own version: 0xD3 is Initial in
        // v2, but its type bits 01 mean 0-RTT in v1.
        LongHeader h(type, v2, kCid8, {}, {}, {}, {}, 0, 4);
        EXPECT_EQ(h.firstByte, first) << packetTypeName(type);
        EXPECT_EQ(h.packetType(), type) << packetTypeName(type);
    }
    EXPECT_DEATH(LongHeader(PacketType::oneRTT, QUICVersion::v1(), kCid8, {}), "Cannot create long header for 1-RTT packet");
}

TEST(ShortHeader, FirstByteAndBits) {
    ShortHeader h(kCid8, 7, 2, true, true);
    // 0x65 is the fixed bit 0x40, spin 0x20, key phase 0x04 and the packet number length 2 minus
    // one.
    EXPECT_EQ(h.firstByte, 0x65);
    EXPECT_TRUE(h.spinBit());
    EXPECT_TRUE(h.keyPhase());
    ShortHeader reserved = h;
    // 0x58 is the fixed bit plus both reserved bits 0x18, reported shifted down as 3. Passing
    // false skips the reserved bits, but the fixed bit is still required.
    reserved.firstByte = 0x58;
    EXPECT_EQ(reserved.validate(true).error(), HeaderValidationError::reservedBitsNotZero(3));
    EXPECT_TRUE(reserved.validate(false));
    reserved.firstByte = 0x00;
    EXPECT_EQ(reserved.validate(false).error(), HeaderValidationError::fixedBitNotSet());
}

// Builds a v1 Initial with an 8-byte destination ID and no source ID. The announced token length
// and the bytes really present are separate arguments, so a test can make them disagree.
Bytes initialHeader(std::uint64_t tokenLength, std::size_t tokenPresent) {
    Bytes b = bytesFromHex("c300000001 08 8394c8f03e515708 00");
    Varint(tokenLength).encode(b);
    b.resize(b.size() + tokenPresent, 0x74);
    b.push_back(0x41);  // Length 0x4100 - cut or not
    b.push_back(0x00);
    return b;
}

TEST(ProtectedLongHeader, InitialTokenLengths) {
    auto none = ProtectedLongHeader::parse(initialHeader(0, 0));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->first.token.has_value());
    // 0x41 0x00 is a two-byte varint: the top bits 01 give its size, the rest is 0x0100. The 18
    // bytes consumed are 15 through the source ID length, 1 for the token length and 2 for this
    // field.
    EXPECT_EQ(none->first.length, 0x100u);
    EXPECT_EQ(none->second, 18u);
    auto max = ProtectedLongHeader::parse(initialHeader(1200, 1200));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->first.token->size(), 1200u);
    // All 1201 bytes are present, so the limit fails here and not the amount of data.
    auto over = ProtectedLongHeader::parse(initialHeader(1201, 1201));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), WireError(ConversionError::exceedsLimit(1201, 1200, "Initial packet token length")));
    auto missing = ProtectedLongHeader::parse(initialHeader(5, 0));  // 2 bytes present, 5 announced
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), WireError(HeaderParseError{HeaderParseError::Header::longHeader,
                                                          HeaderParseError::Kind::insufficientData}));
    Bytes cutLength = bytesFromHex("c300000001 08 8394c8f03e515708 00 00 41");
    EXPECT_EQ(ProtectedLongHeader::parse(cutLength).error(), WireError(Varint::DecodeError::insufficientData));
}

TEST(ProtectedLongHeader, RetryTagAndToken) {
    Bytes base = bytesFromHex("f000000001 00 08 f067a5502a4262b5");
    // The last 16 bytes of a Retry are its integrity tag and the token is what precedes them, so
    // exactly 16 leave no token.
    Bytes exactly16 = base;
    exactly16.resize(base.size() + 16, 0xEE);
    auto r16 = ProtectedLongHeader::parse(exactly16);
    ASSERT_TRUE(r16);
    EXPECT_FALSE(r16->first.token);
    EXPECT_EQ(r16->first.retryIntegrityTag->size(), 16u);
    EXPECT_EQ(r16->second, exactly16.size());
    // One byte too few for a tag: parse still succeeds and stops after the base, and unprotect is
    // what rejects the packet.
    Bytes only15 = base;
    only15.resize(base.size() + 15, 0xEE);
    auto r15 = ProtectedLongHeader::parse(only15);
    ASSERT_TRUE(r15);
    EXPECT_FALSE(r15->first.token);
    EXPECT_FALSE(r15->first.retryIntegrityTag);
    EXPECT_EQ(r15->second, base.size());
    EXPECT_EQ(r15->first.unprotect(0xF0, 0, 0).error(), HeaderValidationError::missingRetryIntegrityTag());
    EXPECT_EQ(r16->first.unprotect(0xF0, 0, 0)->packetType(), PacketType::retry);
    EXPECT_EQ(ProtectedPacketHeader(r16->first).encryptionLevel(), EncryptionLevel::initial);
}

TEST(ProtectedLongHeader, VersionNegotiationWhateverTheTypeBits) {
    Bytes vn = bytesFromHex("a5 00000000 04 01020304 02 0506 00000001 6b3343cf");
    auto r = ProtectedLongHeader::parse(vn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.packetType(), LongPacketType::versionNegotiation);
    EXPECT_FALSE(r->first.hasPacketNumber());
    // The first byte, the version and two ID lengths make 7, and the IDs add 4 and 2. The list of
    // supported versions is left unconsumed.
    EXPECT_EQ(r->second, 7u + 4 + 2);
    EXPECT_EQ(ProtectedPacketHeader(r->first).encryptionLevel(), EncryptionLevel::initial);
    auto header = r->first.unprotect(0xa5, 0, 0);  // fixed bit clear, still valid
    ASSERT_TRUE(header);
    EXPECT_EQ(header->packetType(), PacketType::versionNegotiation);
}

TEST(ProtectedLongHeader, ParseFailures) {
    EXPECT_EQ(ProtectedLongHeader::parse({}).error(),
              WireError(HeaderParseError{HeaderParseError::Header::longHeader, HeaderParseError::Kind::insufficientData}));
    EXPECT_EQ(ProtectedLongHeader::parse(bytesFromHex("40")).error(),
              WireError(HeaderParseError{HeaderParseError::Header::longHeader, HeaderParseError::Kind::invalidHeader}));
    EXPECT_EQ(ProtectedLongHeader::parse(bytesFromHex("c0000001")).error(),
              WireError(HeaderParseError{HeaderParseError::Header::longHeader, HeaderParseError::Kind::insufficientData}));
    // 0x15 is 21, one over the limit of 20 for a connection ID. The length is refused before the
    // missing bytes matter.
    EXPECT_EQ(ProtectedLongHeader::parse(bytesFromHex("c000000001 15")).error(),
              WireError(ConnectionID::DecodeError::invalidLength(21)));
    EXPECT_EQ(ProtectedLongHeader::parse(bytesFromHex("c000000001 00 08 0102")).error(),
              WireError(ConnectionID::DecodeError::insufficientData()));
    // Fixed bit clear: parses, then fails validation.
    auto noFixed = ProtectedLongHeader::parse(bytesFromHex("a000000001 00 00 00 05"));
    ASSERT_TRUE(noFixed);
    EXPECT_EQ(noFixed->first.unprotect(0xa0, 1, 1).error(), HeaderValidationError::fixedBitNotSet());
    // The checks use the byte passed in, not the one parsed: 0xec has the fixed bit set and both
    // reserved bits 0x0c, reported as 3.
    EXPECT_EQ(noFixed->first.unprotect(0xec, 1, 1).error(), HeaderValidationError::reservedBitsNotZero(3));
}

TEST(ProtectedPacketHeader, DispatchAndLevels) {
    EXPECT_EQ(ProtectedPacketHeader::parse({}, 8).error(),
              WireError(HeaderParseError{HeaderParseError::Header::packet, HeaderParseError::Kind::insufficientData}));
    // A short header does not carry the length of its connection ID, so the caller supplies it.
    // With 0, the first byte alone is consumed.
    auto shortHeader = ProtectedPacketHeader::parse(bytesFromHex("41 aabb"), 0);
    ASSERT_TRUE(shortHeader);
    EXPECT_EQ(shortHeader->second, 1u);
    EXPECT_EQ(shortHeader->first.encryptionLevel(), EncryptionLevel::application);
    EXPECT_EQ(ProtectedShortHeader::parse(bytesFromHex("c1"), 0).error(),
              WireError(HeaderParseError{HeaderParseError::Header::shortHeader, HeaderParseError::Kind::invalidHeader}));
    EXPECT_EQ(ProtectedShortHeader::parse(bytesFromHex("41 aa"), 4).error(),
              WireError(ConnectionID::DecodeError::insufficientData()));
    // Levels of long headers follow the version's code points.
    auto v1Handshake = ProtectedPacketHeader::parse(bytesFromHex("e000000001 00 00 05"), 0);
    EXPECT_EQ(v1Handshake->first.encryptionLevel(), EncryptionLevel::handshake);
    // The type bits 11 would be Retry in v1. The Length of 5 has no bytes behind it, and parsing
    // the header does not demand them.
    auto v2Handshake = ProtectedPacketHeader::parse(bytesFromHex("f06b3343cf 00 00 05"), 0);
    ASSERT_TRUE(v2Handshake);
    EXPECT_EQ(v2Handshake->first.encryptionLevel(), EncryptionLevel::handshake);
    auto v2ZeroRTT = ProtectedPacketHeader::parse(bytesFromHex("e06b3343cf 00 00 05"), 0);
    EXPECT_EQ(v2ZeroRTT->first.encryptionLevel(), EncryptionLevel::zeroRTT);
    auto v2Initial = ProtectedPacketHeader::parse(bytesFromHex("d06b3343cf 00 00 00 05"), 0);
    ASSERT_TRUE(v2Initial);
    EXPECT_EQ(v2Initial->first.longHeader()->packetType(), LongPacketType::initial);
}

}  // namespace
