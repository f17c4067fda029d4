/*
 * Checks three small building blocks of the QUIC core: connection IDs, version numbers, and the
 * helpers that bound lengths and convert integers. Connection IDs are tried at both ends of their
 * length range, through creation, encoding, decoding and hashing. Versions are checked for their
 * text and for the constants tied to versions 1 and 2. The limit helpers are checked for exact
 * error texts, so a changed wording fails here.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/protocol_limits.h"
#include "corvalis/quic/core/quic_version.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

TEST(ConnectionID, AtMostTwentyBytes) {
    Bytes twenty(20, 0xAB), twentyOne(21, 0xAB);
    EXPECT_TRUE(ConnectionID::make(twenty));
    auto tooLong = ConnectionID::make(twentyOne);
    ASSERT_FALSE(tooLong);
    // The error carries the length given and the largest one allowed. The constructor has no
    // result to return, so it throws for the same input; make is the form for lengths not known to
    // be valid.
    EXPECT_EQ(tooLong.error(), (ConnectionID::ConnectionIDError{21, 20}));
    EXPECT_THROW(ConnectionID{ByteSpan(twentyOne)}, std::invalid_argument);
}

TEST(ConnectionID, RandomIDsHaveTheRequestedLength) {
    for (int length : {8, 13, 20}) {
        auto id = ConnectionID::random(length);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->length(), static_cast<std::size_t>(length));
    }
    // Zero is a valid length and gives the empty ID, while 21 and negative lengths are refused
    // rather than clamped.
    EXPECT_TRUE(ConnectionID::random(0)->isEmpty());
    EXPECT_FALSE(ConnectionID::random(21));
    EXPECT_FALSE(ConnectionID::random(-1));
    // Two random 8-byte IDs agree by chance once in 2^64 tries, so equality here would point to a
    // fixed generator.
    EXPECT_NE(*ConnectionID::random(8), *ConnectionID::random(8));
}

TEST(ConnectionID, WireFormAndText) {
    ConnectionID id(bytesFromHex("a1b2"));
    // encode puts a length byte first, as in long headers; encodeBytes writes the bare ID, as in
    // short headers, where the reader has to know the length already.
    EXPECT_EQ(hexString(id.encode()), "02a1b2");
    EXPECT_EQ(hexString(ConnectionID::empty().encode()), "00");
    EXPECT_EQ(id.description(), "ConnectionID(a1b2)");
    EXPECT_EQ(ConnectionID::empty().description(), "ConnectionID(empty)");
    Bytes bare;
    id.encodeBytes(bare);
    EXPECT_EQ(hexString(bare), "a1b2");
}

TEST(ConnectionID, DecodeFailures) {
    // 0x15 announces 21 bytes and all 21 are there, so the length itself is what gets refused.
    Bytes tooLong = bytesFromHex("15");
    tooLong.resize(22, 0x01);
    DataReader r1(tooLong);
    EXPECT_EQ(ConnectionID::decode(r1).error(), ConnectionID::DecodeError::invalidLength(21));
    // Five bytes are announced and three follow.
    Bytes shortData = bytesFromHex("05010203");
    DataReader r2(shortData);
    EXPECT_EQ(ConnectionID::decode(r2).error(), ConnectionID::DecodeError::insufficientData());
    DataReader r3(ByteSpan{});
    EXPECT_EQ(ConnectionID::decode(r3).error(), ConnectionID::DecodeError::insufficientData());
    // Reading zero bytes from empty input succeeds, unlike r3, where even the length byte is
    // absent.
    DataReader r4(ByteSpan{});
    EXPECT_TRUE(ConnectionID::decodeBytes(r4, 0)->isEmpty());
    DataReader r5(shortData);
    // The limit is tested before the bytes on hand: 21 is reported as an invalid length although
    // the reader has four bytes. Asking for 5 is a valid length and fails for lack of data.
    EXPECT_EQ(ConnectionID::decodeBytes(r5, 21).error(), ConnectionID::DecodeError::invalidLength(21));
    EXPECT_EQ(ConnectionID::decodeBytes(r5, 5).error(), ConnectionID::DecodeError::insufficientData());
    Bytes ok = bytesFromHex("03aabbcc");
    DataReader r6(ok);
    EXPECT_EQ(*ConnectionID::decode(r6), ConnectionID(bytesFromHex("aabbcc")));
}

TEST(ConnectionID, EqualAndHashedByBytes) {
    std::unordered_set<ConnectionID> set;
    set.insert(ConnectionID(bytesFromHex("0102")));
    EXPECT_TRUE(set.count(ConnectionID(bytesFromHex("0102"))));
    // A trailing zero byte counts, so IDs of different length are never equal here even if one is
    // a prefix of the other.
    EXPECT_FALSE(set.count(ConnectionID(bytesFromHex("010200"))));
}

TEST(QUICVersion, TextSupportAndConstants) {
    EXPECT_EQ(QUICVersion(0x6b3343cf).description(), "QUICv2");
    EXPECT_EQ(QUICVersion(1).description(), "QUICv1");
    EXPECT_EQ(QUICVersion(2).description(), "QUIC(0x00000002)");
    EXPECT_EQ(QUICVersion(0).description(), "QUIC(negotiation)");
    EXPECT_FALSE(QUICVersion(2).isSupported());
    // An unknown version yields no salt instead of falling back to that of a known version.
    EXPECT_FALSE(QUICVersion(2).initialSalt());
    EXPECT_TRUE(QUICVersion(0).isNegotiation());
    // RFC 9001 section 5.2 and RFC 9369 section 3.3.1.
    EXPECT_EQ(hexString(*QUICVersion::v1().initialSalt()), "38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    EXPECT_EQ(hexString(*QUICVersion::v2().initialSalt()), "0dede3def700a6db819381be6e269dcbf9bd2ed9");
    // RFC 9001 section 5.8 and RFC 9369 section 3.3.3.
    EXPECT_EQ(hexString(*QUICVersion::v1().retryIntegrityKey()), "be0c690b9f66575a1d766b54e368c84e");
    EXPECT_EQ(hexString(*QUICVersion::v1().retryIntegrityNonce()), "461599d35d632bf2239825bb");
    EXPECT_EQ(hexString(*QUICVersion::v2().retryIntegrityKey()), "8fb4b01b56ac48e260fbcbcead7ccc92");
    EXPECT_EQ(hexString(*QUICVersion::v2().retryIntegrityNonce()), "d86969bc2d7c6d9990efb04a");
    Bytes wire;
    QUICVersion::v2().encode(wire);
    EXPECT_EQ(hexString(wire), "6b3343cf");
    DataReader r(wire);
    EXPECT_EQ(QUICVersion::decode(r), QUICVersion::v2());
    // The first decode consumed all four bytes, so a second one finds no input and yields nothing.
    EXPECT_FALSE(QUICVersion::decode(r));
}

TEST(ProtocolLimits, ValidateLengthAndConversionTexts) {
    auto over = ProtocolLimits::validateLength(1201, 1200, "NEW_TOKEN frame token length");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().description(), "NEW_TOKEN frame token length: 1201 exceeds maximum allowed value 1200");
    // The limit is inclusive: 1200 passes and 1201 does not.
    EXPECT_TRUE(ProtocolLimits::validateLength(1200, 1200, "NEW_TOKEN frame token length"));

    // 2^63 is one more than the largest signed 64-bit value, so this is the smallest input that
    // cannot be converted.
    auto big = SafeConversions::toInt(std::uint64_t{1} << 63);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().description(), "Integer overflow: 9223372036854775808 exceeds Int.max");
    auto under = SafeConversions::subtract(3, 5);
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error(), ConversionError::underflow(3, 5));
    EXPECT_EQ(under.error().description(), "Integer underflow: 3 - 5 would be negative");
    // The saturating form turns 3 - 5 into 0 where subtract reports an underflow.
    EXPECT_EQ(SafeConversions::saturatingSubtract(3, 5), 0);
    // The sum is refused before it is formed, as the text still names both operands; signed
    // overflow would be undefined behaviour in C++.
    auto sum = SafeConversions::add(INT64_MAX, 1);
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().description(), "Integer overflow: 9223372036854775807 + 1 exceeds Int.max");
    EXPECT_EQ(*SafeConversions::toInt(5, 10, "x"), 5);
    EXPECT_EQ(SafeConversions::toInt(11, 10, "x").error(), ConversionError::exceedsLimit(11, 10, "x"));
}

}  // namespace
