// Strict UTF-8 validation.
#include "corvalis/common/utf8.h"

#include <gtest/gtest.h>

#include "corvalis/common/bytes.h"

namespace corvalis {
namespace {

TEST(UTF8, ValidationRefusesOverlongSurrogateAndOutOfRangeForms) {
    // Cases are hex so that ill-formed bytes can be written plainly. For example, c0af and e080af
    // are overlong forms of '/', eda080 is the surrogate U+D800, and f4908080 is U+110000, one
    // past the last code point, f48fbfbf.
    const struct {
        const char* wire;
        bool valid;
    } cases[] = {
        {"", true},         {"41", true},      {"c3a9", true},      {"e282ac", true},
        {"f09f9880", true}, {"efbfbf", true},  {"f48fbfbf", true},  {"c0af", false},
        {"c1bf", false},    {"e080af", false}, {"eda080", false},   {"f4908080", false},
        {"80", false},      {"c3", false},     {"f8888080", false}, {"e282", false},
        {"f09f98", false},  {"c328", false},   {"ff", false},       {"41c3a942", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(bytesFromHex(c.wire)), c.valid) << c.wire;
}

TEST(UTF8, EscapingLeavesNoControlCharacterAndNoIllFormedByte) {
    const struct {
        // A std::string can hold the zero byte of the nul case; that case passes its length, 5,
        // because a plain C string would end at the zero.
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
        {"bye\n2026-01-01 error: forged", "bye\\n2026-01-01 error: forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
        {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
        {"bad \xff\xc3 \xed\xa0\x80 \x80", "bad \\xff\\xc3 \\xed\\xa0\\x80 \\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"", ""},
        {"\n", "\\n"},
        {"\x01\x02" "zz", "\\x01\\x02zz"},
    };
    for (const auto& c : cases) {
        const std::string escaped = escapeControlCharacters(c.text);
        EXPECT_EQ(escaped, c.escaped) << c.text;
        // Backslashes pass through unchanged, which is why a second pass finds nothing to escape.
        // It also means that a real newline and a typed backslash-n give the same output.
        EXPECT_EQ(escapeControlCharacters(escaped), escaped) << "escaping twice changes " << c.text;
        // Ill-formed bytes are each replaced by an ASCII escape, so even the "bad" and "cut"
        // inputs must come out as valid UTF-8.
        EXPECT_TRUE(isValidUTF8(ByteSpan(reinterpret_cast<const std::uint8_t*>(escaped.data()), escaped.size())));
    }
}

}  // namespace
}  // namespace corvalis
