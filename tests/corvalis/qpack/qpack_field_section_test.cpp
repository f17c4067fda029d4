// The static table and field-section encoding and decoding.
#include <gtest/gtest.h>

#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/qpack/qpack_decoder.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/qpack/qpack_integer.h"
#include "corvalis/qpack/qpack_static_table.h"

namespace corvalis::qpack {
namespace {

// Pins the static table's lookups and the exact bytes and error texts of field-section coding
// without a dynamic table. Hex strings become bytes here, spaces only grouping them, and are
// either compared with the encoder's output or fed to the decoder. Every section that decodes
// starts with two zero bytes, a Required Insert Count and a Base of 0, followed by the field
// lines. Results are asserted to hold a value or an error before either is read, so one wrong
// outcome ends that test. Where a decoder is given 256 and 65536, these are its limits on field
// count and list size.
Bytes hex(std::string_view text) {
    return bytesFromHex(text);
}

TEST(QPACKStaticTable, HoldsTheNinetyNineEntriesOfRFC9204AppendixA) {
    ASSERT_EQ(QPACKStaticTable::entries.size(), 99u);
    EXPECT_EQ(QPACKStaticTable::entries[0], (QPACKStaticTableEntry{":authority", ""}));
    EXPECT_EQ(QPACKStaticTable::entries[17], (QPACKStaticTableEntry{":method", "GET"}));
    EXPECT_EQ(QPACKStaticTable::entries[52],
              (QPACKStaticTableEntry{"content-type", "text/html; charset=utf-8"}));
    EXPECT_EQ(QPACKStaticTable::entries[58],
              (QPACKStaticTableEntry{"strict-transport-security",
                                     "max-age=31536000; includesubdomains; preload"}));
    EXPECT_EQ(QPACKStaticTable::entries[85],
              (QPACKStaticTableEntry{"content-security-policy",
                                     "script-src 'none'; object-src 'none'; base-uri 'none'"}));
    EXPECT_EQ(QPACKStaticTable::entries[98],
              (QPACKStaticTableEntry{"x-frame-options", "sameorigin"}));
    // entry() is the bounds-checked access: 98 is the last index, and 99 yields an empty result
    // where entries[99] would read past the array.
    EXPECT_EQ(QPACKStaticTable::entry(98), QPACKStaticTable::entries[98]);
    EXPECT_FALSE(QPACKStaticTable::entry(99));
    // An empty value is spelled out as "(empty)", so the text differs from a field whose value was
    // lost.
    EXPECT_EQ(QPACKStaticTable::entries[0].description(), ":authority: (empty)");
    EXPECT_EQ(QPACKStaticTable::entries[17].description(), ":method: GET");
}

TEST(QPACKStaticTable, LookupsLowerCaseTheNameAndKeepTheLowestIndex) {
    // Names repeat in the table, and the first holder wins: ":method" gives 15 although GET sits
    // at 17.
    EXPECT_EQ(QPACKStaticTable::findName(":method"), 15u);
    EXPECT_EQ(QPACKStaticTable::findName(":status"), 24u);
    EXPECT_EQ(QPACKStaticTable::findName("Content-Type"), 44u);
    EXPECT_FALSE(QPACKStaticTable::findName("x-unknown"));
    // Only the name is folded; values compare byte for byte, so "Text/Plain" misses the entry at
    // 53.
    EXPECT_EQ(QPACKStaticTable::findExact("Content-Type", "text/plain"), 53u);
    EXPECT_FALSE(QPACKStaticTable::findExact("content-type", "Text/Plain"));
    // The flag tells a full match from a name-only one: 200 has its own entry at 25, while 201
    // falls back to 24, the first ":status" entry, and its value must be sent as a literal.
    EXPECT_EQ(QPACKStaticTable::findBestMatch(":status", "200"),
              (QPACKStaticTable::Match{25, true}));
    EXPECT_EQ(QPACKStaticTable::findBestMatch(":status", "201"),
              (QPACKStaticTable::Match{24, false}));
    EXPECT_FALSE(QPACKStaticTable::findBestMatch("x-unknown", "1"));
}

// One row of the encoder table: the whole list is encoded as a single section.
struct EncodeVector {
    const char* name;
    HeaderList fields;
    const char* wire;  // without the 00 00 prefix
};

TEST(QPACKEncoder, EncodesTheTableOfFieldLines) {
    const std::string nineteen = "70726f78792d617574686f72697a6174696f6e";  // proxy-authorization
    // An indexed static line is 0xc0 plus the index: GET at 17 gives d1. Index 98 fills the 6-bit
    // prefix, so it becomes ff and 98 - 63 = 0x23. A name reference has a 4-bit prefix:
    // content-type at 44 gives 5f and 44 - 15 = 0x1d. Cookie, at index 5, gives 75 instead of 55
    // because the never-indexed bit 0x20 is set. A literal name has a 3-bit length prefix, so
    // seven bytes already need a second byte: 27 00.
    const EncodeVector vectors[] = {
        {"indexed lines", {{":method", "GET"}, {":path", "/"}}, "d1 c1"},
        {"name case is folded before matching", {{"Content-Type", "text/plain"}}, "f5"},
        {"value case is kept", {{"content-type", "Text/Plain"}}, "5f1d 0a 546578742f506c61696e"},
        {"name reference with a short value", {{"content-type", "x"}}, "5f1d 01 78"},
        {"cookie is never indexed", {{"cookie", "a=b"}}, "75 03 613d62"},
        {"empty cookie is an exact match", {{"cookie", ""}}, "c5"},
        {"literal name of seven bytes", {{"x-trace", "1"}}, "27 00 782d7472616365 01 31"},
        {"literal name, sensitive", {{"proxy-authorization", "v"}}, ""},
        {"literal name is lower-cased", {{"X-Trace", "1"}}, "27 00 782d7472616365 01 31"},
        {"indexed line above the 6-bit prefix", {{"x-frame-options", "sameorigin"}}, "ff 23"},
    };
    const QPACKEncoder encoder;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        std::string wire = std::string("0000") + v.wire;
        // This row's wire text is empty in the table because its bytes are joined from a
        // std::string. 0x37 is a literal name with the never-indexed bit and a full 3-bit prefix;
        // 0x0c adds 12, giving 7 + 12 = 19 name bytes.
        if (std::string_view(v.name) == "literal name, sensitive")
            wire = "0000 370c" + nineteen + "0176";
        EXPECT_EQ(encoder.encode(v.fields), hex(wire));
    }
}

TEST(QPACKDecoder, DecodesEncodedSections) {
    const QPACKDecoder decoder(256, 65536);
    auto fields = decoder.decode(hex("0000 d1c1"));
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (HeaderList{{":method", "GET"}, {":path", "/"}}));

    // RFC 9204 Appendix B.1: a literal with a static name reference.
    fields = decoder.decode(hex("0000 510b 2f69 6e64 6578 2e68 746d 6c"));
    ASSERT_TRUE(fields);
    // 0x51 refers to static name 1 and 0x0b announces the 11 bytes of the value.
    EXPECT_EQ(*fields, (HeaderList{{":path", "/index.html"}}));

    fields = decoder.decode(hex("0000 ff23"));
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (HeaderList{{"x-frame-options", "sameorigin"}}));

    // The prefix alone is a complete section with no fields; anything shorter is refused, as the
    // table of bad sections shows.
    fields = decoder.decode(hex("0000"));
    ASSERT_TRUE(fields);
    EXPECT_TRUE(fields->empty());

    // A literal name is returned as sent, Huffman-coded or not.
    fields = decoder.decode(hex("0000 2358595a 0131"));
    ASSERT_TRUE(fields);
    // The decoder neither folds nor refuses upper case; folding happens in the encoder only.
    EXPECT_EQ(*fields, (HeaderList{{"XYZ", "1"}}));
    fields =
        decoder.decode(hex("0000 2b 8cf1e3c2e5f23a6ba0ab90f4ff"));  // name www.example.com, H set
    ASSERT_FALSE(fields);                                           // the value is missing
    // 0x2f sets the Huffman bit and fills the 3-bit prefix, so 7 + 5 = 12 coded bytes follow for
    // the 15 characters. The closing 00 is an empty value.
    fields = decoder.decode(hex("0000 2f05 f1e3c2e5f23a6ba0ab90f4ff 00"));
    ASSERT_TRUE(fields) << fields.error().what();
    EXPECT_EQ(*fields, (HeaderList{{"www.example.com", ""}}));

    auto asFields = decoder.decodeFields(hex("0000 d1"));
    ASSERT_TRUE(asFields);
    EXPECT_EQ(*asFields, (std::vector<HTTPField>{{":method", "GET"}}));
    EXPECT_EQ((*asFields)[0].description(), ":method: GET");
}

// Unlike EncodeVector, wire here holds the whole section with its prefix, since some rows break
// the prefix itself.
struct DecodeFailure {
    const char* name;
    const char* wire;
    const char* text;
};

TEST(QPACKDecoder, RefusesTheTableOfBadSections) {
    // References to the dynamic table are refused even when the prefix says 0, and the text then
    // reports a count of 1. Static index 99 is reached both ways: ff 24 is 63 + 36, 5f 54 is 15 +
    // 84. In the UTF-8 rows c3 opens a two-byte character that 28 cannot continue. In the padding
    // row the one coded byte ff is eight 1 bits, one more than padding may have.
    const DecodeFailure cases[] = {
        {"a single byte", "00", "Insufficient data for QPACK field section decoding"},
        {"empty", "", "Insufficient data for QPACK field section decoding"},
        {"required insert count 1", "0100",
         "Dynamic table not supported (Required Insert Count = 1)"},
        // RFC 9204 Appendix B.2, stream 4: post-base indexed lines.
        {"RFC 9204 B.2 dynamic section", "0381 1011",
         "Dynamic table not supported (Required Insert Count = 3)"},
        {"indexed line, dynamic", "0000 81",
         "Dynamic table not supported (Required Insert Count = 1)"},
        {"post-base indexed", "0000 10", "Dynamic table not supported (Required Insert Count = 1)"},
        {"post-base name reference", "0000 0000",
         "Dynamic table not supported (Required Insert Count = 1)"},
        {"name reference, dynamic", "0000 4100",
         "Dynamic table not supported (Required Insert Count = 1)"},
        {"static index 99", "0000 ff24",
         "Invalid QPACK static table index: 99 (valid range: 0-98)"},
        {"name reference index 99", "0000 5f54 00",
         "Invalid QPACK static table index: 99 (valid range: 0-98)"},
        {"indexed line cut short", "0000 ff", "Insufficient data for QPACK integer decoding"},
        {"literal value cut short", "0000 5103 2f61",
         "Insufficient data for QPACK string decoding"},
        {"literal name cut short", "0000 2561 62",
         "Insufficient data for QPACK field section decoding"},
        {"name not UTF-8", "0000 22c328 0131", "Header name contains invalid UTF-8"},
        {"value not UTF-8", "0000 5102c328", "QPACK string contains invalid UTF-8"},
        {"Huffman name with bad padding", "0000 29ff 00",
         "Invalid Huffman padding (must be EOS prefix, all 1s, < 8 bits)"},
        {"required insert count overflows", "00ff", "Insufficient data for QPACK integer decoding"},
    };
    const QPACKDecoder decoder(256, 65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decoder.decode(hex(c.wire));
        ASSERT_FALSE(r);
        EXPECT_STREQ(r.error().what(), c.text);
    }
    // Callers can branch on the kind and read the offending count as a number, without parsing the
    // text.
    auto r = decoder.decode(hex("0100"));
    ASSERT_TRUE(r.error().is<QPACKDecoderError>());
    EXPECT_EQ(r.error().getIf<QPACKDecoderError>()->kind(),
              QPACKDecoderError::Kind::dynamicTableNotSupported);
    EXPECT_EQ(r.error().getIf<QPACKDecoderError>()->value(), 1u);
}

TEST(QPACKDecoder, LiteralNameAnnouncedAbove65536BytesFailsBeforeTheBytes) {
    Bytes section = {0x00, 0x00, 0x20};
    // Writes the length into the low three bits of the byte at index 2, giving 27 fa ff 03, and
    // adds no name bytes. The length check therefore has to come before the check for available
    // data, or the error would be about missing bytes.
    QPACKInteger::encode(65537, 3, section, 2);
    auto r = QPACKDecoder().decode(section);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(), "Header name length 65537 exceeds maximum");
}

TEST(QPACKDecoder, HeaderCountLimit) {
    Bytes section = {0x00, 0x00};
    // Each 0xd1 is a complete ":method: GET" line. 256 of them count 256 * (7 + 3 + 32) = 10752
    // towards the list size, far below 65536, so only the field count can refuse the section.
    for (int i = 0; i < 256; ++i) section.push_back(0xd1);
    const QPACKDecoder decoder(256, 65536);
    auto ok = decoder.decode(section);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 256u);
    section.push_back(0xd1);
    auto refused = decoder.decode(section);
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().what(), "Too many headers: 257 exceeds limit of 256");
}

TEST(QPACKDecoder, HeaderListSizeLimitCountsNameValueAnd32) {
    // Two fields: ":path" (5) + value + 32 each. The first value has 100
    // bytes; the second fills the list to exactly 65536.
    const std::size_t second = 65536 - (5 + 100 + 32) - (5 + 32);
    const QPACKEncoder encoder;
    // second is 65362, so the fields count 137 and 65399, together exactly 65536: the limit itself
    // is still accepted.
    const HeaderList exact = {{":path", std::string(100, 'a')},
                              {":path", std::string(second, 'b')}};
    const QPACKDecoder decoder(256, 65536);
    auto ok = decoder.decode(encoder.encode(exact));
    ASSERT_TRUE(ok) << ok.error().what();
    EXPECT_EQ(*ok, exact);
    // One more value byte makes 65537, the smallest size that is refused.
    const HeaderList over = {{":path", std::string(100, 'a')},
                             {":path", std::string(second + 1, 'b')}};
    auto refused = decoder.decode(encoder.encode(over));
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().what(), "Header list size 65537 exceeds limit of 65536");
}

// Builds the errors through their factories instead of decoding input. An error that wraps another
// appends the inner text after its own prefix.
TEST(QPACKDecoder, ErrorTextsOfTheCasesNothingRaises) {
    EXPECT_STREQ(QPACKDecoderError::invalidFieldLineType(0x0a).what(),
                 "Invalid QPACK field line type: 0x0A");
    EXPECT_STREQ(QPACKDecoderError::invalidUTF8InHeaderValue().what(),
                 "Header value contains invalid UTF-8");
    EXPECT_STREQ(QPACKDecoderError::integerDecodingFailed(
                     QPACKIntegerError(QPACKIntegerError::Kind::integerOverflow))
                     .what(),
                 "QPACK integer decoding failed: QPACK integer value overflows UInt64");
    EXPECT_STREQ(QPACKDecoderError::stringDecodingFailed(QPACKStringError::invalidUTF8()).what(),
                 "QPACK string decoding failed: QPACK string contains invalid UTF-8");
    EXPECT_STREQ(QPACKStringError::huffmanDecodingFailed("d").what(),
                 "QPACK Huffman decoding failed: d");
}

// raise() throws the held error under its own type, so a catch clause can tell a decoder error
// (static index 99) from a string error (three bytes announced, two present).
TEST(QPACKDecoder, RaiseThrowsTheInnerError) {
    auto r = QPACKDecoder().decode(hex("0000 ff24"));
    ASSERT_FALSE(r);
    EXPECT_THROW(r.error().raise(), QPACKDecoderError);
    auto s = QPACKDecoder().decode(hex("0000 5103 2f61"));
    ASSERT_FALSE(s);
    EXPECT_THROW(s.error().raise(), QPACKStringError);
}

}  // namespace
}  // namespace corvalis::qpack
