// DER reader and writer, typed accessors and object identifiers.

#include <gtest/gtest.h>

#include <functional>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/asn1_parser.h"
#include "openssl_cli.h"

namespace corvalis::x509 {
namespace {

using testing::hex;
using testing::unhex;

// Checks the DER layer from both sides: bytes are parsed into value trees or refused with a
// particular error, and built values are compared with exact hex. Hex text goes through unhex into
// ASN1Parser, and the typed accessors then turn the content into numbers, strings, times and
// identifiers. Round trips feed the writer's output to the reader, and the openssl command line
// serves as an independent judge in both directions. The tests share no state beyond the small
// helpers expectError and read, so they can run in any order.
struct ReadFailure {
    const char* input;
    ASN1Error::Kind kind;
    // Compared exactly, so an end-of-data row demands an empty message rather than skipping the
    // check.
    const char* message;
};

TEST(ASN1Parser, RejectsMalformedInputWithItsError) {
    // Each row breaks one rule. In 30 02 02 02 05 05 the inner INTEGER claims two bytes that exist
    // in the buffer but lie beyond the SEQUENCE's two, so the parent's end has to be enforced as
    // well as the buffer's. 04 89 carries nine length bytes, more than 64 bits hold, while 04 84
    // 7F FF FF FF is a representable length with no content behind it and must fail as truncated.
    // The tag made of nine seven-bit groups checks the bound on tag numbers.
    const ReadFailure cases[] = {
        {"", ASN1Error::Kind::unexpectedEndOfData, ""},
        {"30", ASN1Error::Kind::unexpectedEndOfData, ""},
        {"04 82 01", ASN1Error::Kind::unexpectedEndOfData, ""},
        {"30 02 02 02 05 05", ASN1Error::Kind::invalidFormat, "Constructed value length mismatch"},
        {"04 80 41 00 00", ASN1Error::Kind::invalidLength, "Indefinite length not allowed in DER"},
        {"04 89 01 00 00 00 00 00 00 00 00", ASN1Error::Kind::invalidLength, "Length too large"},
        {"04 84 7F FF FF FF", ASN1Error::Kind::unexpectedEndOfData, ""},
        {"1F FF FF FF FF FF FF FF FF 7F 00", ASN1Error::Kind::invalidTag, "Tag number too large"},
        {"1F 81", ASN1Error::Kind::unexpectedEndOfData, ""},
        {"30 05 02 01", ASN1Error::Kind::unexpectedEndOfData, ""},
    };
    for (const auto& c : cases) {
        // Adds the hex input to a failure message, since the rows share the same assertions.
        SCOPED_TRACE(c.input);
        const auto bytes = unhex(c.input);
        try {
            (void)ASN1Parser::parseOne(bytes);
            // FAIL returns from the test, so one wrongly accepted input also stops the rows after
            // it.
            FAIL() << "accepted";
        } catch (const ASN1Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(ASN1Parser, ReadsTreesWithOwnCopies) {
    // The vector from unhex is a temporary that is gone after this statement, so the later checks
    // on content and raw bytes need storage owned by the value.
    const auto empty = ASN1Parser::parseOne(unhex("30 00"));
    EXPECT_TRUE(empty.tag().isSequence());
    EXPECT_TRUE(empty.tag().isConstructed);
    EXPECT_TRUE(empty.children().empty());
    EXPECT_TRUE(empty.content().empty());
    EXPECT_EQ(hex(empty.rawBytes()), "3000");

    const auto seq = ASN1Parser::parseOne(unhex("30 03 02 01 05"));
    ASSERT_EQ(seq.children().size(), 1u);
    EXPECT_EQ(hex(seq.child(0).content()), "05");
    // rawBytes keeps the tag and length along with the content, where content() gives only 05.
    EXPECT_EQ(hex(seq.child(0).rawBytes()), "020105");

    // 81 03 spells the length 3 in long form although one byte would do. The reader takes it, so a
    // successful parse does not prove minimal encoding.
    const auto nonMinimal = ASN1Parser::parseOne(unhex("04 81 03 41 42 43"));
    EXPECT_EQ(std::string(nonMinimal.content().begin(), nonMinimal.content().end()), "ABC");

    // 9F is binary 10 0 11111: context class, primitive, and the low five bits saying that the
    // number follows. The next byte, 1F, gives 31, the smallest number that needs this form.
    const auto longTag = ASN1Parser::parseOne(unhex("9F 1F 00"));
    EXPECT_EQ(longTag.tag().tagClass, ASN1TagClass::contextSpecific);
    EXPECT_FALSE(longTag.tag().isConstructed);
    EXPECT_EQ(longTag.tag().tagNumber, 31u);
}

TEST(ASN1Parser, NestingLimitIsFiftyLevels) {
    // Starts from the innermost 30 00 and wraps it levels - 1 times, so n levels take 2n bytes.
    // The single length byte limits the helper to 64 levels, because a 65th would need a length of
    // 128 and so the long form. Here the largest length is 100, for 51 levels.
    auto nested = [](int levels) {
        std::vector<std::uint8_t> bytes{0x30, 0x00};
        for (int i = 1; i < levels; ++i) {
            std::vector<std::uint8_t> outer{0x30, static_cast<std::uint8_t>(bytes.size())};
            outer.insert(outer.end(), bytes.begin(), bytes.end());
            bytes = outer;
        }
        return bytes;
    };
    // The two calls sit on either side of the limit: 50 levels parse and 51 are refused.
    EXPECT_NO_THROW((void)ASN1Parser::parseOne(nested(50)));
    try {
        (void)ASN1Parser::parseOne(nested(51));
        FAIL();
    } catch (const ASN1Error& e) {
        EXPECT_EQ(e.kind(), ASN1Error::Kind::invalidFormat);
    }
}

TEST(ASN1Parser, TrailingBytes) {
    const auto bytes = unhex("05 00 02 01 07");
    // parseOne reads the leading NULL and does not object to the INTEGER after it. Code that must
    // refuse trailing data needs its own check or parseAll.
    EXPECT_TRUE(ASN1Parser::parseOne(bytes).tag() == ASN1Tag::null);
    const auto all = ASN1Parser::parseAll(bytes);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(hex(all[1].content()), "07");
}

TEST(ASN1Tag, Descriptions) {
    EXPECT_EQ(ASN1Tag::contextSpecific(0, true).description(), "[CONTEXT 0] (constructed)");
    EXPECT_EQ(ASN1Tag::sequence.description(), "SEQUENCE (constructed)");
    EXPECT_EQ(ASN1Tag(ASN1TagClass::application, false, 5).description(), "[APPLICATION 5]");
    // Number 31 has no universal type name here, so the text falls back to the bracketed class and
    // number.
    EXPECT_EQ(ASN1Tag(ASN1TagClass::universal, false, 31).description(), "[UNIVERSAL 31]");
    EXPECT_EQ(ASN1Tag(ASN1TagClass::private_, false, 2).description(), "[PRIVATE 2]");
}

TEST(ASN1Builder, EncoderTable) {
    // The byte form of integer takes an unsigned magnitude: 80 gains a leading 00 so that it does
    // not read as negative, and 000001 loses its spare zeros. The int64 form writes minimal two's
    // complement, so -128 fits in 80 but -129 needs ff7f. An OID joins its first two arcs: 2.999
    // becomes 2*40+999 = 1079 = 8*128+55, hence 88 37. The extension that is not critical leaves
    // the BOOLEAN out, which shortens the content from 12 bytes to 9. A set keeps the order it was
    // given.
    const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> cases = {
        {ASN1Builder::integer(unhex("80")), "02020080"},
        {ASN1Builder::integer(unhex("000001")), "020101"},
        {ASN1Builder::integer(unhex("0080")), "02020080"},
        {ASN1Builder::integer(std::vector<std::uint8_t>{}), "0200"},
        {ASN1Builder::integer(std::int64_t{0}), "020100"},
        {ASN1Builder::integer(std::int64_t{128}), "02020080"},
        {ASN1Builder::integer(std::int64_t{-1}), "0201ff"},
        {ASN1Builder::integer(std::int64_t{-129}), "0202ff7f"},
        {ASN1Builder::integer(std::int64_t{-128}), "020180"},
        {ASN1Builder::oid({2, 999, 3}), "0603883703"},
        {ASN1Builder::oid({1}), "0600"},
        {ASN1Builder::oid({1, 2, 840, 113549}), "06062a864886f70d"},
        {ASN1Builder::objectIdentifier(OID("2.5.4.3")), "0603550403"},
        {ASN1Builder::encode(ASN1Tag::contextSpecific(200, false), {}), "9f814800"},
        {ASN1Builder::null(), "0500"},
        {ASN1Builder::boolean(true), "0101ff"},
        {ASN1Builder::boolean(false), "010100"},
        {ASN1Builder::bitString(unhex("a0"), 5), "030205a0"},
        {ASN1Builder::octetString(unhex("0102")), "04020102"},
        {ASN1Builder::utf8String("hé"), "0c0368c3a9"},
        {ASN1Builder::printableString("A*"), "1302412a"},
        {ASN1Builder::set({ASN1Builder::null(), ASN1Builder::boolean(true)}), "31050500" "0101ff"},
        {ASN1Builder::sequence({ASN1Builder::null()}), "30020500"},
        {ASN1Builder::x509Extension(std::vector<std::uint64_t>{2, 5, 29, 19}, true, unhex("3000")),
         "300c0603551d130101ff04023000"},
        {ASN1Builder::x509Extension(std::vector<std::uint64_t>{2, 5, 29, 19}, false, unhex("3000")),
         "30090603551d1304023000"},
        {ASN1Builder::contextSpecific(0, unhex("020101"), true), "a003020101"},
        {ASN1Builder::utcTime(*makeTime(2025, 3, 1, 12, 0, 5)), "170d3235303330313132303030355a"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(hex(bytes), expected);

    // The length form changes with size: 200 is past 127 and takes 81 c8, 256 is the first to need
    // two bytes, 82 01 00, and 300 is 82 01 2c.
    const std::vector<std::uint8_t> content(300, 0xAB);
    const auto long300 = ASN1Builder::encode(ASN1Tag::octetString, content);
    EXPECT_EQ(hex({long300.begin(), long300.begin() + 4}), "0482012c");
    const auto len200 = ASN1Builder::octetString(std::vector<std::uint8_t>(200, 0x01));
    EXPECT_EQ(hex({len200.begin(), len200.begin() + 3}), "0481c8");
    const auto len256 = ASN1Builder::octetString(std::vector<std::uint8_t>(256, 0x01));
    EXPECT_EQ(hex({len256.begin(), len256.begin() + 4}), "04820100");
}

TEST(ASN1Builder, WriterAndReaderRoundTrip) {
    // A thousand bytes force two-byte lengths on the OCTET STRING, on its context wrapper and on
    // the outer SEQUENCE.
    const std::vector<std::uint8_t> big(1000, 0x5A);
    const auto encoded = ASN1Builder::sequence({
        ASN1Builder::integer(std::int64_t{-300}),
        ASN1Builder::objectIdentifier(OID("1.2.840.10045.4.3.2")),
        ASN1Builder::contextSpecific(0, ASN1Builder::octetString(big), true),
        ASN1Builder::encode(ASN1Tag(ASN1TagClass::private_, false, 100000), unhex("01")),
    });
    const auto value = ASN1Parser::parseOne(encoded);
    EXPECT_EQ(value.rawBytes(), encoded);
    // asInteger returns the two's complement content bytes, not a number: 65536 - 300 = 65236 =
    // 0xFED4.
    EXPECT_EQ(hex(value.child(0).asInteger()), "fed4");
    EXPECT_EQ(value.child(1).asObjectIdentifier().dotNotation(), "1.2.840.10045.4.3.2");
    // The explicit tag is a level of its own, so the OCTET STRING is the child of child 2.
    EXPECT_EQ(value.child(2).child(0).asOctetString(), big);
    // 100000 needs three seven-bit groups in the tag, which tests the multi-byte tag path in both
    // directions.
    EXPECT_EQ(value.child(3).tag().tagNumber, 100000u);
}

// `openssl asn1parse` reads what the writer produces as the same structure.
TEST(ASN1Builder, OpenSSLAsn1parseAgrees) {
    testing::TempDir dir;
    const std::vector<std::uint8_t> big(300, 0x11);
    const auto encoded = ASN1Builder::sequence({
        ASN1Builder::integer(std::int64_t{-129}),
        ASN1Builder::integer(unhex("ff00")),
        ASN1Builder::objectIdentifier(OID("1.2.840.113549.1.1.11")),
        ASN1Builder::boolean(true),
        ASN1Builder::null(),
        ASN1Builder::utf8String("corvalis"),
        ASN1Builder::printableString("Example"),
        ASN1Builder::utcTime(*makeTime(2031, 12, 24, 23, 59, 58)),
        ASN1Builder::bitString(unhex("0102"), 0),
        ASN1Builder::octetString(big),
        ASN1Builder::set({ASN1Builder::integer(std::int64_t{1})}),
        ASN1Builder::contextSpecific(3, ASN1Builder::integer(std::int64_t{2}), true),
    });
    testing::writeBytes(dir.file("v.der"), encoded);
    const std::string out = testing::openssl({"asn1parse", "-inform", "DER", "-in", dir.file("v.der")});
    // openssl prints integers in hex, so -129 appears as -81, and the TRUE byte ff as 255. The
    // outer length is the sum of the twelve elements: 4+5+11+3+2+10+9+15+5+304+5+5 = 378.
    const char* expected[] = {
        "d=0  hl=4 l= 378 cons: SEQUENCE",
        "prim: INTEGER           :-81",
        "prim: INTEGER           :FF00",
        "prim: OBJECT            :sha256WithRSAEncryption",
        "prim: BOOLEAN           :255",
        "prim: NULL",
        "prim: UTF8STRING        :corvalis",
        "prim: PRINTABLESTRING   :Example",
        "prim: UTCTIME           :311224235958Z",
        "prim: BIT STRING",
        "hl=4 l= 300 prim: OCTET STRING",
        "cons: SET",
        "cons: cont [ 3 ]",
    };
    std::size_t pos = 0;
    for (const char* line : expected) {
        // The search resumes at the previous match, so the lines must appear in this order, while
        // other output may stand between them.
        const std::size_t at = out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << out;
        pos = at;
    }
    // The expected lines could be printed before a parse error is reported, so finding them is not
    // enough.
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

// And our reader reads what openssl writes.
TEST(ASN1Parser, ReadsOpenSSLGeneratedDER) {
    testing::TempDir dir;
    testing::writeText(dir.file("gen.cnf"),
                       "asn1=SEQUENCE:seq\n[seq]\na=INTEGER:-5\nb=OID:2.999.3\nc=UTF8:zoe\nd=GENTIME:20250101120000Z\n"
                       "e=EXPLICIT:0,INTEGER:7\nf=ENUMERATED:3\n");
    // The DER comes from the asn1 entry of the configuration, and -noout suppresses the parse
    // listing.
    testing::openssl({"asn1parse", "-genconf", dir.file("gen.cnf"), "-out", dir.file("gen.der"), "-noout"});
    const auto value = ASN1Parser::parseOne(testing::readBytes(dir.file("gen.der")));
    // An ASSERT, because the child lookups below throw when an index is out of range.
    ASSERT_EQ(value.children().size(), 6u);
    EXPECT_EQ(hex(value.child(0).asInteger()), "fb");
    EXPECT_EQ(value.child(1).asObjectIdentifier().dotNotation(), "2.999.3");
    EXPECT_EQ(value.child(2).asString(), "zoe");
    EXPECT_EQ(value.child(3).asGeneralizedTime(), *makeTime(2025, 1, 1, 12, 0, 0));
    EXPECT_EQ(value.child(4).tag(), ASN1Tag::contextSpecific(0, true));
    EXPECT_EQ(value.child(5).asEnumerated(), 3);
}

// Runs f and compares the whole description, which includes the kind as well as the quoted
// message. FAIL returns only from this helper, so the calling test carries on with its remaining
// checks. An exception of another type passes through.
void expectError(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        FAIL() << "no error, expected " << text;
    } catch (const ASN1Error& e) {
        EXPECT_EQ(e.description(), text);
    }
}

ASN1Value read(const char* text) { return ASN1Parser::parseOne(unhex(text)); }

TEST(ASN1Value, DecoderTable) {
    // A content byte of 01 counts as true, although the writer emits ff.
    EXPECT_TRUE(read("01 01 01").asBoolean());
    EXPECT_FALSE(read("01 01 00").asBoolean());
    expectError([] { (void)read("01 02 FF FF").asBoolean(); }, "invalidFormat(\"BOOLEAN must be 1 byte\")");
    expectError([] { (void)read("01 01 FF").asInteger(); },
                "typeMismatch(expected: \"INTEGER\", actual: \"BOOLEAN\")");
    EXPECT_TRUE(read("02 00").asInteger().empty());
    // asPositiveInteger drops at most one leading zero: 0080 becomes 80, 000001 becomes 0001, and
    // a lone 00 stays.
    EXPECT_EQ(hex(read("02 02 00 80").asPositiveInteger()), "80");
    EXPECT_EQ(hex(read("02 01 00").asPositiveInteger()), "00");
    EXPECT_EQ(hex(read("02 03 00 00 01").asPositiveInteger()), "0001");
    EXPECT_EQ(read("0A 01 05").asEnumerated(), 5);
    expectError([] { (void)read("0A 02 00 05").asEnumerated(); }, "invalidFormat(\"ENUMERATED must be single byte\")");
    // The first content byte counts the unused bits, so 03 01 00 is a valid empty string, while 03
    // 00 lacks even the count. The count goes up to 7, which makes 8 the first invalid value.
    EXPECT_EQ(read("03 01 00").asBitString().unusedBits, 0);
    EXPECT_TRUE(read("03 01 00").asBitString().data.empty());
    expectError([] { (void)read("03 00").asBitString(); }, "invalidFormat(\"BIT STRING must have at least 1 byte\")");
    expectError([] { (void)read("03 02 08 00").asBitString(); }, "invalidFormat(\"Invalid unused bits in BIT STRING: 8\")");
    expectError([] { (void)read("12 01 31").asString(); }, "typeMismatch(expected: \"STRING\", actual: \"NumericString\")");
    // BMPString is read as UTF-16BE, two bytes per unit, which is why three bytes fail below. Tag
    // 14 is read as Latin-1, where E9 is é.
    EXPECT_EQ(read("1E 04 00 41 00 42").asString(), "AB");
    EXPECT_EQ(read("14 02 41 E9").asString(), "Aé");
    EXPECT_EQ(read("16 02 68 69").asString(), "hi");
    expectError([] { (void)read("0C 01 FF").asString(); }, "invalidFormat(\"Invalid UTF-8 encoding\")");
    expectError([] { (void)read("1E 03 00 41 00").asString(); }, "invalidFormat(\"Invalid UTF-16BE encoding\")");
    EXPECT_TRUE(read("24 00").asOctetString().empty());  // constructed OCTET STRING: empty content
    EXPECT_EQ(read("06 03 2B 06 01").asObjectIdentifier().dotNotation(), "1.3.6.1");
    EXPECT_EQ(read("06 03 88 37 03").asObjectIdentifier().dotNotation(), "2.999.3");
    // The first byte packs two arcs, and the first arc stops at 2: 7F is 127, and 127 - 80 = 47.
    // Likewise 2B is 43 = 1*40+3.
    EXPECT_EQ(read("06 01 7F").asObjectIdentifier().dotNotation(), "2.47");
    expectError([] { (void)read("06 00").asObjectIdentifier(); }, "invalidFormat(\"OID must have at least 1 byte\")");
    expectError([] { (void)read("05 00").asTime(); }, "typeMismatch(expected: \"TIME\", actual: \"NULL\")");
}

TEST(ASN1Value, Times) {
    // Builds the value directly, without the parser, so the time text can be written as it reads.
    auto gen = [](const std::string& text) {
        return ASN1Value(ASN1Tag::generalizedTime, std::vector<std::uint8_t>(text.begin(), text.end()), {});
    };
    auto utc = [](const std::string& text) {
        return ASN1Value(ASN1Tag::utcTime, std::vector<std::uint8_t>(text.begin(), text.end()), {});
    };
    EXPECT_EQ(gen("20250101120000Z").asGeneralizedTime(), *makeTime(2025, 1, 1, 12, 0, 0));
    EXPECT_EQ(gen("20250101120000.123Z").asGeneralizedTime(), *makeTime(2025, 1, 1, 12, 0, 0, 123));
    // Only the Z form is taken. An offset is refused rather than converted, and month 13 fails
    // with the same kind of message.
    expectError([&] { (void)gen("20250101120000+0100").asGeneralizedTime(); },
                "invalidFormat(\"Invalid GeneralizedTime format: 20250101120000+0100\")");
    expectError([&] { (void)gen("20251301120000Z").asGeneralizedTime(); },
                "invalidFormat(\"Invalid GeneralizedTime format: 20251301120000Z\")");
    // Seconds may be left out of a UTCTime and then count as zero.
    EXPECT_EQ(utc("2501011200Z").asUTCTime(), *makeTime(2025, 1, 1, 12, 0, 0));
    // Two-digit years span two centuries: 99 is 1999, while 25 above is 2025. asTime chooses the
    // decoder by the tag.
    EXPECT_EQ(utc("991231235959Z").asTime(), *makeTime(1999, 12, 31, 23, 59, 59));
    expectError([&] { (void)utc("250101120000").asUTCTime(); }, "invalidFormat(\"Invalid UTCTime format: 250101120000\")");
    // C3 A9 lies outside ASCII and gets its own error, which does not echo the text as the format
    // error does.
    const std::vector<std::uint8_t> nonAscii{0x32, 0xC3, 0xA9};
    expectError([&] { (void)ASN1Value(ASN1Tag::utcTime, nonAscii, {}).asUTCTime(); },
                "invalidFormat(\"Invalid ASCII in UTCTime\")");
}

TEST(ASN1Value, Navigation) {
    // Holds an INTEGER and an empty constructed [1]. child throws for a bad index, whereas
    // optionalChild and the searches return null.
    const auto value = read("30 05 02 01 01 A1 00");
    expectError([&] { (void)value.child(2); }, "indexOutOfBounds(index: 2, count: 2)");
    EXPECT_EQ(value.optionalChild(-1), nullptr);
    ASSERT_NE(value.optionalChild(1), nullptr);
    // The pointer refers to the element inside the tree, not to a copy, so it must not outlive
    // value.
    EXPECT_EQ(value.firstChild(ASN1Tag::integer), &value.children()[0]);
    EXPECT_EQ(value.firstChild(ASN1Tag::octetString), nullptr);
    EXPECT_EQ(value.firstChildWithContextTag(1), &value.children()[1]);
    EXPECT_EQ(value.firstChildWithContextTag(0), nullptr);
}

TEST(OIDTest, DottedTextAndKnownNames) {
    // Empty components are skipped and a plus sign is tolerated, so different texts can give the
    // same OID. Compare dotNotation, not the input text.
    EXPECT_EQ(OID("1..2").dotNotation(), "1.2");
    EXPECT_EQ(OID(".1.2.").dotNotation(), "1.2");
    EXPECT_EQ(OID("1.+2").dotNotation(), "1.2");
    expectError([] { (void)OID("1"); }, "invalidFormat(\"OID must have at least 2 components\")");
    expectError([] { (void)OID("1.x"); }, "invalidFormat(\"Invalid OID component: x\")");
    EXPECT_EQ(OID("2.5.4.3").description(), "commonName (2.5.4.3)");
    EXPECT_EQ(OID("1.2.840.10045.4.3.2").description(), "ecdsa-with-SHA256 (1.2.840.10045.4.3.2)");
    EXPECT_EQ(OID("1.2.3").description(), "1.2.3");
    EXPECT_EQ(knownOIDFromRawValue("1.3.101.112"), KnownOID::ed25519);
    // The lookup wants the complete identifier; a known one with an extra arc is not a match.
    EXPECT_FALSE(knownOIDFromRawValue("1.3.101.112.0").has_value());
    EXPECT_EQ(name(KnownOID::secp384r1), "secp384r1 (P-384)");
    EXPECT_EQ(rawValue(KnownOID::emailAddress), "1.2.840.113549.1.9.1");
    EXPECT_EQ(hex(OID("1.2.840.113549").derEncode()), "2a864886f70d");
    // Text with one component is refused above, but a component list of one can be constructed,
    // and it encodes to nothing.
    EXPECT_TRUE(OID(std::vector<std::uint64_t>{1}).derEncode().empty());
    EXPECT_EQ(OID(std::vector<std::uint64_t>{}).dotNotation(), "");
    // Equal identifiers have to hash alike for unordered containers to find them.
    EXPECT_EQ(std::hash<OID>{}(OID("1.2.3")), std::hash<OID>{}(OID("1.2.3")));
}

}  // namespace
}  // namespace corvalis::x509
