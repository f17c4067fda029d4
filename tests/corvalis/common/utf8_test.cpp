// Strict UTF-8 validation.
#include "corvalis/common/utf8.h"

#include <gtest/gtest.h>

#include "corvalis/common/bytes.h"

namespace corvalis {
namespace {

TEST(UTF8, ValidationRefusesOverlongSurrogateAndOutOfRangeForms) {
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

}  // namespace
}  // namespace corvalis
