/*
 * Checks QUIC variable-length integers in both directions: known encodings, the limits of each
 * length, and random values. A successful decode gives the value together with the number of bytes
 * it used, and the tests check both, since a caller needs the second to find what follows.
 * Encoding picks the shortest form, while decoding also accepts longer ones.
 */
#include "corvalis/common/varint.h"

#include <gtest/gtest.h>

#include <random>

#include "corvalis/common/data_reader.h"

using corvalis::Bytes;
using corvalis::bytesFromHex;
using corvalis::Varint;

namespace {

// RFC 9000 Appendix A.1: sample encodings and the values they decode to.
struct Sample {
    const char* hex;
    std::uint64_t value;
    // False for 4025: it decodes to 37, but encoding 37 gives 25, so the comparison with the wire
    // bytes is skipped.
    bool shortest;
};
const Sample kRfc9000A1Samples[] = {
    {"c2197c5eff14e88c", 151288809941952652ull, true},
    {"9d7f3e7d", 494878333ull, true},
    {"7bbd", 15293ull, true},
    {"25", 37ull, true},
    {"4025", 37ull, false},
};

TEST(Varint, Rfc9000_A1_SampleDecodings) {
    for (const auto& s : kRfc9000A1Samples) {
        Bytes wire = bytesFromHex(s.hex);
        auto decoded = Varint::decode(wire);
        ASSERT_TRUE(decoded) << s.hex;
        EXPECT_EQ(decoded->first.value(), s.value) << s.hex;
        EXPECT_EQ(decoded->second, wire.size()) << s.hex;
        if (s.shortest) {
            EXPECT_EQ(Varint(s.value).encode(), wire) << s.hex;
        }
    }
}

TEST(Varint, ShortestLengthAtEveryBoundary) {
    // Two bits of the first byte give the length, which leaves 6, 14, 30 or 62 bits for the value;
    // 63 therefore fits one byte and 64 needs two.
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {1073741823, 4}, {1073741824, 8}, {Varint::maxValue, 8}};
    for (auto [value, length] : cases) {
        EXPECT_EQ(Varint::encodedLength(value), length) << value;
        Bytes wire = Varint(value).encode();
        ASSERT_EQ(wire.size(), length) << value;
        auto back = Varint::decode(wire);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first.value(), value);
    }
    // Asking for the length of a value out of range does not throw, unlike building a Varint from
    // it.
    EXPECT_EQ(Varint::encodedLength(Varint::maxValue + 1), 8u);
}

TEST(Varint, LongerThanNecessaryFormsDecodeWithTheirLength) {
    auto two = Varint::decode(bytesFromHex("4025"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->first.value(), 37u);
    EXPECT_EQ(two->second, 2u);
    auto four = Varint::decode(bytesFromHex("80000025"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->first.value(), 37u);
    EXPECT_EQ(four->second, 4u);
}

TEST(Varint, TruncatedInputFailsWithInsufficientData) {
    for (const char* hex : {"", "40", "c0000000000000"}) {
        auto r = Varint::decode(bytesFromHex(hex));
        ASSERT_FALSE(r) << hex;
        EXPECT_EQ(r.error(), Varint::DecodeError::insufficientData);
    }
    // The first byte alone settles the length, so the peek succeeds although the other seven bytes
    // are absent.
    EXPECT_EQ(Varint::peekEncodedLength(bytesFromHex("c0")), 8u);
    EXPECT_FALSE(Varint::peekEncodedLength({}).has_value());
}

TEST(Varint, ValuesAboveTheRangeCannotBeBuilt) {
    EXPECT_THROW(Varint(Varint::maxValue + 1), std::out_of_range);
    EXPECT_THROW(Varint(-1), std::out_of_range);
    EXPECT_NO_THROW(Varint(Varint::maxValue));
    EXPECT_EQ(Varint(37).description(), "Varint(37)");
}

TEST(Varint, RandomValuesRoundTripAndEveryTruncationFails) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Drawing a width of 0 to 62 bits first gives short encodings a fair share; uniform 62-bit
        // values would nearly all take eight bytes.
        const int bits = static_cast<int>(rng() % 63);
        // Zero bits is handled apart because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t value = bits == 0 ? 0 : (rng() >> (64 - bits));
        Bytes wire = Varint(value).encode();
        for (std::size_t cut = 0; cut < wire.size(); ++cut) {
            auto r = Varint::decode(corvalis::ByteSpan(wire).first(cut));
            ASSERT_FALSE(r);
        }
        wire.push_back(0xAB);  // trailing garbage is not read
        auto r = Varint::decode(wire);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first.value(), value);
        // The one byte subtracted is the 0xAB appended above.
        EXPECT_EQ(r->second, wire.size() - 1);
    }
}

}  // namespace
