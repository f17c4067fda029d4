// The endpoint's test switch as this test program (a test variant) reads it: a span taken whole
// and in its range, or said on the standard error and left off (the spares are made once per
// flight, ten milliseconds after the loop went quiet).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "corvalis/quic/endpoint/quic_endpoint_test_switches.h"

namespace corvalis::quic {
namespace {

TEST(QuicEndpointTestSwitchesTest, TheRepeatedRefillTakesOnlyAWholeSpanInItsRange) {
    constexpr const char* kName = "CORVALIS_SPARE_KEY_QUIET_SPAN_US";
    struct Row {
        std::optional<std::string> value;  // unset when none
        std::optional<long long> span;
    };
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt}, {"100", 100},          {"2500", 2500},         {"10000", 10000},
        {"10000000", 10'000'000},     {"0", std::nullopt},   {"99", std::nullopt},   {"-1", std::nullopt},
        {"10000001", std::nullopt},   {"", std::nullopt},    {"10ms", std::nullopt}, {" 200", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value.value_or("(unset)"));
        if (row.value) {
            ::setenv(kName, row.value->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
        ::testing::internal::CaptureStderr();
        const std::optional<std::chrono::microseconds> span = test_switches::repeatedSpareKeyRefill();
        const std::string said = ::testing::internal::GetCapturedStderr();
        ::unsetenv(kName);
        EXPECT_EQ(span ? std::optional(span->count()) : std::nullopt, row.span);
        if (row.value && !row.span) {
            EXPECT_EQ(said, std::string(kName) + "=\"" + *row.value +
                                "\" ignored: not a whole number of microseconds from 100 to 10000000\n");
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

}  // namespace
}  // namespace corvalis::quic
