// The test variants' definitions of the QUIC endpoint's test switches: read from the
// environment, checked. A value that is not what its switch takes is said on the standard
// error and the switch stays off.
#include "corvalis/quic/endpoint/quic_endpoint_test_switches.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvalis::quic::test_switches {

std::optional<std::chrono::microseconds> repeatedSpareKeyRefill() {
    // At least 100 microseconds: a loop that made keys without a pause would do nothing else.
    constexpr const char* kName = "CORVALIS_SPARE_KEY_QUIET_SPAN_US";
    const char* text = std::getenv(kName);
    if (text == nullptr) return std::nullopt;
    const std::string_view value(text);
    long long span = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), span);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || span < 100 || span > 10'000'000) {
        std::fprintf(stderr, "%s=\"%s\" ignored: not a whole number of microseconds from 100 to 10000000\n", kName, text);
        return std::nullopt;
    }
    return std::chrono::microseconds(span);
}

}  // namespace corvalis::quic::test_switches
