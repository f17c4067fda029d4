// Prefixed integers, string literals and the static Huffman code.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/qpack/huffman_codec.h"
#include "corvalis/qpack/qpack_integer.h"
#include "corvalis/qpack/qpack_string.h"

namespace corvalis::qpack {
namespace {

// Tests the three layers of QPACK primitives from the bottom up: prefixed integers, the static
// Huffman code, and string literals, which combine a 7-bit-prefix length with plain or
// Huffman-coded bytes. Fixed wire vectors written in hex pin the exact encodings and error kinds,
// and seeded random inputs cover the space between them. For Huffman, a slow decoder written here
// reads huffmanTable directly and serves as the oracle for HuffmanCodec::decode. Decoders take an
// offset by reference and advance it, so each decode needs its own or a reset one. The tests share
// no mutable state.
Bytes primitivesHex(std::string_view text) {
    return bytesFromHex(text);
}

// ---------------------------------------------------------------- integers

struct IntegerVector {
    const char* name;
    std::uint64_t value;
    // Number of low bits of the first byte that belong to the integer, 1 to 8; the bits above them
    // are flags.
    int prefix;
    // Flag bits to merge into the first byte. The vectors leave the prefix bits clear here, such
    // as 0xe0 with a 5-bit prefix.
    std::uint8_t firstByte;
    const char* wire;
};

TEST(QPACKInteger, EncodesAndDecodesTheTableOfVectors) {
    // A value below the mask 2^prefix - 1 fits in the first byte. Otherwise the prefix is filled
    // with ones and the rest follows in 7-bit groups, lowest first, 0x80 marking that more follow.
    // For 1337 with 5 bits: 1337 - 31 = 1306 = 10 * 128 + 26, giving 1f, 9a (26 | 0x80), 0a.
    const IntegerVector vectors[] = {
        {"RFC 7541 C.1.1: 10 with a 5-bit prefix", 10, 5, 0x00, "0a"},
        {"RFC 7541 C.1.2: 1337 with a 5-bit prefix", 1337, 5, 0x00, "1f9a0a"},
        {"RFC 7541 C.1.3: 42 at an octet boundary", 42, 8, 0x00, "2a"},
        {"value equal to the mask needs a 00 continuation", 31, 5, 0x00, "1f00"},
        {"flags above the prefix are kept", 10, 5, 0xe0, "ea"},
        {"flags above a full prefix", 1337, 5, 0xa0, "bf9a0a"},
        {"one-bit prefix", 0, 1, 0xfe, "fe"},
        {"one-bit prefix overflowing", 1, 1, 0x00, "0100"},
        {"2^64 - 1 with an 8-bit prefix", UINT64_MAX, 8, 0x00, "ff80feffffffffffffff01"},
        {"2^64 - 1 with a 1-bit prefix", UINT64_MAX, 1, 0x00, "01feffffffffffffffff01"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const Bytes wire = primitivesHex(v.wire);
        EXPECT_EQ(QPACKInteger::encode(v.value, v.prefix, v.firstByte), wire);
        EXPECT_EQ(QPACKInteger::encodedSize(v.value, v.prefix), wire.size());
        std::size_t offset = 0;
        auto decoded = QPACKInteger::decodeWithFirstByte(wire, offset, v.prefix);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->first, v.value);
        // The second result is the whole first byte as read, prefix bits included, so a caller
        // that wants the flags has to mask them out.
        EXPECT_EQ(decoded->second, wire[0]);
        EXPECT_EQ(offset, wire.size());
    }
}

// This overload merges the prefix into a byte already in the buffer, at the index given last, and
// puts the continuation bytes after it. Here 0xc0 | 0x3f = ff, then 1337 - 63 = 1274 = 9 * 128 +
// 122 gives fa 09; the 0x11 in front stays untouched.
TEST(QPACKInteger, EncodeIntoKeepsTheFlagsOfTheBufferByte) {
    Bytes out = {0x11, 0xc0};
    QPACKInteger::encode(1337, 6, out, 1);
    EXPECT_EQ(out, primitivesHex("11ff fa09"));
}

struct IntegerFailure {
    const char* name;
    const char* wire;
    int prefix;
    std::size_t startOffset;
    QPACKIntegerError::Kind kind;
    // A failed decode still moves the offset past the bytes it consumed, so a caller that wants to
    // retry with more data must restore its own starting offset.
    std::size_t offsetAfter;
};

TEST(QPACKInteger, RefusesTruncatedAndOverflowingForms) {
    using K = QPACKIntegerError::Kind;
    // The tenth continuation byte lands at shift 63, where only 0 or 1 fits in 64 bits. An
    // eleventh is refused even when it is 00 and would add nothing. In the last row each group
    // fits, but the groups sum to 2^64 - 129, and adding the prefix's 255 passes the maximum.
    const IntegerFailure cases[] = {
        {"empty input", "", 5, 0, K::insufficientData, 0},
        {"offset at the end", "0a", 5, 1, K::insufficientData, 1},
        {"prefix full without continuation", "1f", 5, 0, K::insufficientData, 1},
        {"continuation cut short", "1f9a", 5, 0, K::insufficientData, 2},
        {"last group above 1 at shift 63", "ff80feffffffffffffff02", 8, 0, K::integerOverflow, 11},
        {"eleventh continuation byte", "ff8080808080808080808000", 8, 0, K::integerOverflow, 12},
        {"sum passes 2^64 - 1", "ffff feffffffffffffff01", 8, 0, K::integerOverflow, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = primitivesHex(c.wire);
        std::size_t offset = c.startOffset;
        auto r = QPACKInteger::decode(wire, offset, c.prefix);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(offset, c.offsetAfter);
    }
    // The table above provokes two of the three kinds, so the errors are built directly here to
    // check the text of each one.
    EXPECT_STREQ(QPACKIntegerError(K::insufficientData).what(),
                 "Insufficient data for QPACK integer decoding");
    EXPECT_STREQ(QPACKIntegerError(K::integerOverflow).what(),
                 "QPACK integer value overflows UInt64");
    EXPECT_STREQ(QPACKIntegerError(K::invalidEncoding).what(), "Invalid QPACK integer encoding");
}

// The shortest form of 31 is 1f 00. Longer forms are accepted too, so decoding and encoding again
// need not reproduce the received bytes.
TEST(QPACKInteger, NonMinimalFormsDecode) {
    const Bytes wire = primitivesHex("1f 80 80 00");  // 31 with two empty continuation groups
    std::size_t offset = 0;
    auto r = QPACKInteger::decode(wire, offset, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 31u);
    EXPECT_EQ(offset, 4u);
}

TEST(QPACKInteger, RandomValuesRoundTripAtEveryPrefix) {
    std::mt19937_64 rng(14);
    for (int i = 0; i < 20000; ++i) {
        const int prefix = 1 + static_cast<int>(rng() % 8);
        // Drawing the bit width first spreads the values over all magnitudes; plain 64-bit draws
        // would almost always need the longest encodings.
        const int bits = static_cast<int>(rng() % 65);
        // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t value = bits == 0 ? 0 : (rng() >> (64 - bits));
        // Keeps only the bits above the prefix: a 5-bit prefix leaves the mask 0xe0, and an 8-bit
        // prefix leaves no flags at all.
        const auto flags = static_cast<std::uint8_t>(rng() & ~((1u << prefix) - 1) & 0xff);
        const Bytes wire = QPACKInteger::encode(value, prefix, flags);
        std::size_t offset = 0;
        auto r = QPACKInteger::decodeWithFirstByte(wire, offset, prefix);
        ASSERT_TRUE(r) << value << " prefix " << prefix;
        ASSERT_EQ(r->first, value);
        ASSERT_EQ(r->second & ~((1u << prefix) - 1) & 0xff, flags);
        ASSERT_EQ(offset, wire.size());
        // Every shorter cut is insufficient, never a wrong value.
        for (std::size_t cut = 0; cut < wire.size(); ++cut) {
            std::size_t o = 0;
            // In a valid encoding, every byte before the last announces another one, by a full
            // prefix or by its 0x80 bit. Any proper cut therefore ends while more is expected.
            auto partial = QPACKInteger::decode(ByteSpan(wire).first(cut), o, prefix);
            ASSERT_FALSE(partial);
            ASSERT_EQ(partial.error().kind(), QPACKIntegerError::Kind::insufficientData);
        }
    }
}

// ----------------------------------------------------------------- Huffman

// The bit-by-bit decoder: append one bit at a time to a pending code and
// look the (length, bits) pair up among all 257 codes, held by length, each
// length's codes sorted (a binary search, after a look at the least and the
// greatest of them).
struct ReferenceResult {
    bool ok;
    Bytes out;
    // Meaningful only when ok is false; a successful result still carries a placeholder kind.
    HuffmanError::Kind kind;
};

// The 257 codes sorted by length, then by value: those of length `l` are
// codes[start[l]] up to codes[start[l + 1]], symbol[i] the symbol of codes[i].
struct CodesByLength {
    // 257 entries: the 256 byte values and the end-of-string symbol EOS, number 256.
    std::uint32_t codes[257];
    int symbols[257];
    // Indexes run to 31 so that start[l + 1] exists for the longest code length, 30.
    int start[32];
};

// The symbol whose code is `bits` in `length` bits, or -1.
int referenceLookup(int length, std::uint64_t bits) {
    // Built once, on the first call, and constant afterwards.
    static const CodesByLength table = [] {
        std::vector<std::pair<std::pair<int, std::uint32_t>, int>> sorted;
        for (int s = 0; s < 257; ++s) {
            const auto& e = huffmanTable[static_cast<std::size_t>(s)];
            sorted.push_back({{e.bitLength, e.code}, s});
        }
        // Pairs compare by length first and then by code, which gives both the grouping by length
        // and the ascending order the binary search needs.
        std::sort(sorted.begin(), sorted.end());
        CodesByLength t{};
        int next = 0;
        for (int l = 0; l < 32; ++l) {
            // Set for lengths without codes as well, so that such a length becomes an empty range,
            // with start[l] equal to start[l + 1].
            t.start[l] = next;
            while (next < 257 && sorted[static_cast<std::size_t>(next)].first.first == l) {
                t.codes[next] = sorted[static_cast<std::size_t>(next)].first.second;
                t.symbols[next] = sorted[static_cast<std::size_t>(next)].second;
                ++next;
            }
        }
        return t;
    }();
    if (length > 30) return -1;
    int low = table.start[length];
    int high = table.start[length + 1];
    // The empty-range test must come first: for lengths 1 to 4 both bounds are 0, and codes[high -
    // 1] would read before the array. The check against the greatest code also keeps the search
    // from ending at high, which lies outside this length's range.
    if (low == high || bits < table.codes[low] || bits > table.codes[high - 1]) return -1;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (table.codes[middle] < bits) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return table.codes[low] == bits ? table.symbols[low] : -1;
}

// Taking the first match is correct because no code is a prefix of another: once the pending bits
// equal a code, no longer code can begin with them.
ReferenceResult referenceDecode(ByteSpan coded) {
    ReferenceResult r{true, {}, HuffmanError::Kind::invalidEncoding};
    // The shortest code has 5 bits, so this is the largest possible number of decoded bytes.
    r.out.reserve(coded.size() * 8 / 5);
    std::uint64_t bits = 0;
    int length = 0;
    for (std::uint8_t byte : coded) {
        for (int i = 7; i >= 0; --i) {
            bits = (bits << 1) | ((byte >> i) & 1u);
            ++length;
            const int symbol = referenceLookup(length, bits);
            if (symbol >= 0) {
                // EOS ends the decode at once, whatever follows. In ffffffff it completes at bit
                // 30, so the two remaining one bits are never looked at as padding.
                if (symbol == 256) return {false, {}, HuffmanError::Kind::eosInMiddleOfString};
                r.out.push_back(static_cast<std::uint8_t>(symbol));
                bits = 0;
                length = 0;
            } else if (length > 30) {
                return {false, {}, HuffmanError::Kind::invalidEncoding};
            }
        }
    }
    // Leftover bits must be fewer than 8 and all ones. For 1f, 'a' (00011) leaves 111 = 7 = 2^3 -
    // 1, which is accepted; for 1e it leaves 110 = 6, which is refused. No leftover bits at all is
    // also valid.
    if (length > 0 && (length >= 8 || bits != (std::uint64_t{1} << length) - 1)) {
        return {false, {}, HuffmanError::Kind::invalidPadding};
    }
    return r;
}

TEST(HuffmanCodec, TableIsTheCompleteCodeOfRFC7541AppendixB) {
    // Spot checks against the printed table, then the Kraft sum of a
    // complete prefix code.
    EXPECT_EQ(huffmanTable[0].code, 0x1ff8u);
    EXPECT_EQ(huffmanTable[0].bitLength, 13);
    EXPECT_EQ(huffmanTable['/'].code, 0x18u);
    EXPECT_EQ(huffmanTable['/'].bitLength, 6);
    EXPECT_EQ(huffmanTable[255].code, 0x3ffffeeu);
    EXPECT_EQ(huffmanTable[255].bitLength, 26);
    EXPECT_EQ(huffmanTable[256].code, 0x3fffffffu);
    EXPECT_EQ(huffmanTable[256].bitLength, 30);
    long double kraft = 0;
    for (const auto& e : huffmanTable) {
        // The reference decoder relies on both bounds: 5 for the size it reserves, 30 for the
        // length at which its lookup gives up.
        EXPECT_GE(e.bitLength, 5);
        EXPECT_LE(e.bitLength, 30);
        kraft += 1.0L / static_cast<long double>(std::uint64_t{1} << e.bitLength);
    }
    // Exact comparison works here because the terms are powers of two no smaller than 2^-30, so
    // the sum is formed without rounding.
    EXPECT_EQ(kraft, 1.0L);
}

struct HuffmanVector {
    const char* name;
    const char* text;
    const char* coded;
};

TEST(HuffmanCodec, RFC7541AppendixC4AndC6Strings) {
    // Codes are packed from the highest bit down and the last byte is filled with ones. "302" is
    // 011001, 00000, 00010: exactly 16 bits, so 64 02 has no padding.
    const HuffmanVector vectors[] = {
        {"C.4.1 www.example.com", "www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
        {"C.4.2 no-cache", "no-cache", "a8eb 1064 9cbf"},
        {"C.4.3 custom-key", "custom-key", "25a8 49e9 5ba9 7d7f"},
        {"C.4.3 custom-value", "custom-value", "25a8 49e9 5bb8 e8b4 bf"},
        {"C.6.1 302", "302", "6402"},
        {"C.6.1 private", "private", "aec3 771a 4b"},
        {"C.6.1 date", "Mon, 21 Oct 2013 20:13:21 GMT",
         "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
        {"C.6.1 location", "https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
        {"one symbol and three padding bits", "a", "1f"},
        {"empty", "", ""},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const Bytes coded = primitivesHex(v.coded);
        EXPECT_EQ(HuffmanCodec::encode(asBytes(v.text)), coded);
        EXPECT_EQ(HuffmanCodec::encodedSize(asBytes(v.text)), coded.size());
        auto decoded = HuffmanCodec::decode(coded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), v.text);
    }
}

TEST(HuffmanCodec, RefusesBadPaddingAndEOS) {
    const struct {
        const char* name;
        const char* coded;
        HuffmanError::Kind kind;
    } cases[] = {
        {"eight pending one bits", "ff", HuffmanError::Kind::invalidPadding},
        {"the first 30 bits form EOS", "ffffffff", HuffmanError::Kind::eosInMiddleOfString},
        {"24 pending one bits", "ffffff", HuffmanError::Kind::invalidPadding},
        {"padding with a zero bit", "1e", HuffmanError::Kind::invalidPadding},  // 'a' then 0 1 0
        {"a symbol then a full byte of ones", "1fff", HuffmanError::Kind::invalidPadding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = HuffmanCodec::decode(primitivesHex(c.coded));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // Comparing the kind alone is enough, since a successful reference result holds
        // invalidEncoding, which no case here expects.
        EXPECT_EQ(referenceDecode(primitivesHex(c.coded)).kind, c.kind);
    }
    EXPECT_STREQ(HuffmanError::invalidPadding().what(),
                 "Invalid Huffman padding (must be EOS prefix, all 1s, < 8 bits)");
    EXPECT_STREQ(HuffmanError::eosInMiddleOfString().what(),
                 "EOS symbol found in middle of Huffman-encoded string");
    EXPECT_STREQ(HuffmanError::invalidEncoding("x").what(), "Invalid Huffman encoding: x");
}

// One input holding all 256 values also makes codes of many lengths follow each other across byte
// boundaries.
TEST(HuffmanCodec, EveryByteValueRoundTrips) {
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    auto decoded = HuffmanCodec::decode(HuffmanCodec::encode(all));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, all);
}

// The state machine against the bit-by-bit reference on a million seeded
// inputs: a third random bytes, a third valid encodings, a third valid
// encodings with one flipped bit or a cut end.
TEST(HuffmanCodec, StateMachineAgreesWithBitByBitReferenceOnAMillionInputs) {
    std::mt19937_64 rng(7541);
    std::size_t okCount = 0;
    std::size_t errorCount = 0;
    Bytes input;
    Bytes plain;
    for (int i = 0; i < 1000000; ++i) {
        input.clear();
        switch (i % 3) {
            case 0: {
                const std::size_t n = rng() % 9;
                for (std::size_t k = 0; k < n; ++k) {
                    // Lean towards high bytes so that long codes and EOS runs occur.
                    const auto r = rng();
                    // The low two bits of the draw choose and bits 8 to 15 supply the byte, so the
                    // choice does not bias the value. About a quarter of the bytes are forced to
                    // ff.
                    input.push_back(static_cast<std::uint8_t>((r & 3) == 0 ? 0xff : r >> 8));
                }
                break;
            }
            // Serves remainders 1 and 2: both encode random text, and only remainder 2 damages the
            // result afterwards.
            default: {
                plain.clear();
                const std::size_t n = rng() % 7;
                for (std::size_t k = 0; k < n; ++k) {
                    const auto r = rng();
                    // Half of the bytes are printable ASCII, 0x20 to 0x7e, and half are arbitrary,
                    // which mixes short and long codes.
                    plain.push_back(
                        static_cast<std::uint8_t>((r & 1) ? 0x20 + (r >> 8) % 95 : r >> 16));
                }
                HuffmanCodec::encode(plain, input);
                // An empty encoding has no bit to flip and no byte to drop: the modulo would
                // divide by zero and pop_back would be undefined.
                if (i % 3 == 2 && !input.empty()) {
                    const auto r = rng();
                    if (r & 1) {
                        input[(r >> 1) % input.size()] ^=
                            static_cast<std::uint8_t>(1u << ((r >> 20) % 8));
                    } else {
                        input.pop_back();
                    }
                }
                break;
            }
        }
        // A flipped or shortened encoding can still be valid, so the expected outcome comes from
        // the reference and not from the way the input was made.
        const ReferenceResult expected = referenceDecode(input);
        auto actual = HuffmanCodec::decode(input);
        ASSERT_EQ(actual.hasValue(), expected.ok) << "input " << hexString(input);
        if (expected.ok) {
            ASSERT_EQ(*actual, expected.out) << "input " << hexString(input);
            ++okCount;
        } else {
            ASSERT_EQ(actual.error().kind(), expected.kind) << "input " << hexString(input);
            ++errorCount;
        }
    }
    // Both outcomes were exercised in bulk.
    EXPECT_GT(okCount, 300000u);
    // Guards against a generator that produces only one outcome. The undamaged encodings alone
    // give 333333 successes, so errors have to come from the random and damaged thirds.
    EXPECT_GT(errorCount, 100000u);
}

// ----------------------------------------------------------------- strings

TEST(QPACKString, PlainAndHuffmanLiterals) {
    EXPECT_EQ(QPACKString::encode(std::string_view("abc")), primitivesHex("03 616263"));
    // The top bit of the first byte marks Huffman coding and the low 7 bits start the length,
    // which counts coded bytes: 86 means Huffman with 6 bytes, for 8 characters of text.
    EXPECT_EQ(QPACKString::encodeHuffman("no-cache"), primitivesHex("86 a8eb10649cbf"));
    EXPECT_EQ(QPACKString::encodeHuffman("abc"), primitivesHex("82 1c64"));
    EXPECT_EQ(QPACKString::encodeHuffman("a"), primitivesHex("01 61"));  // the coded form is not shorter
    EXPECT_EQ(QPACKString::encodedSize(std::string_view("abc")), 4u);
    const std::string longText(200, 'x');
    // 200 does not fit a 7-bit prefix, whose mask is 127, so the length takes two bytes: 7f, then
    // 200 - 127 = 73 as 49.
    EXPECT_EQ(QPACKString::encodedSize(std::string_view(longText)), 2u + 200u);

    // The plain and Huffman forms of the same text decode to equal strings.
    for (const char* wire : {"03616263", "821c64"}) {
        const Bytes bytes = primitivesHex(wire);
        std::size_t offset = 0;
        auto r = QPACKString::decode(bytes, offset);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "abc");
        EXPECT_EQ(offset, bytes.size());
    }
    // RFC 7541 C.4.1: the :authority literal, H set, length 12.
    const Bytes authority = primitivesHex("8cf1e3c2e5f23a6ba0ab90f4ff");
    std::size_t offset = 0;
    auto r = QPACKString::decode(authority, offset);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "www.example.com");
}

TEST(QPACKString, LengthLimitAndTruncation) {
    // The limit is inclusive: 65536 bytes pass and 65537 do not.
    Bytes exact = QPACKInteger::encode(65536, 7, 0x00);
    exact.resize(exact.size() + 65536, 'v');
    std::size_t offset = 0;
    auto ok = QPACKString::decodeBytes(exact, offset);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 65536u);

    Bytes tooLong = QPACKInteger::encode(65537, 7, 0x00);
    // The announced bytes are all present, so the refusal can only come from the limit and not
    // from missing data.
    tooLong.resize(tooLong.size() + 65537, 'v');
    offset = 0;
    auto refused = QPACKString::decodeBytes(tooLong, offset);
    ASSERT_FALSE(refused);
    // The error can hold a failure from any layer, so the test checks which type it holds before
    // reading the kind.
    ASSERT_TRUE(refused.error().is<QPACKStringError>());
    EXPECT_EQ(refused.error().getIf<QPACKStringError>()->kind(),
              QPACKStringError::Kind::stringTooLong);
    EXPECT_STREQ(refused.error().what(),
                 "QPACK string length 65537 exceeds maximum allowed (65536)");

    // Errors of the integer and Huffman layers come through with their own text. Empty input gets
    // the string layer's message, while a length cut short gets the integer layer's. In 02c328, c3
    // opens a two-byte UTF-8 sequence that 28 cannot continue.
    const struct {
        const char* name;
        const char* wire;
        const char* text;
    } failures[] = {
        {"empty", "", "Insufficient data for QPACK string decoding"},
        {"bytes run past the end", "05616263", "Insufficient data for QPACK string decoding"},
        {"length cut short", "7f", "Insufficient data for QPACK integer decoding"},
        {"invalid UTF-8", "02c328", "QPACK string contains invalid UTF-8"},
        {"bad Huffman padding", "81ff",
         "Invalid Huffman padding (must be EOS prefix, all 1s, < 8 bits)"},
        {"Huffman EOS", "84ffffffff", "EOS symbol found in middle of Huffman-encoded string"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        const Bytes wire = primitivesHex(f.wire);
        std::size_t o = 0;
        auto r = QPACKString::decode(wire, o);
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().what(), f.text);
    }
    // Bytes that are not UTF-8 still decode as bytes.
    const Bytes latin = primitivesHex("02c328");
    std::size_t o = 0;
    EXPECT_TRUE(QPACKString::decodeBytes(latin, o));
}

}  // namespace
}  // namespace corvalis::qpack
