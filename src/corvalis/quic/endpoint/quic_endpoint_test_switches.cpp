// The programs' definitions of the QUIC endpoint's test switches: all off. (Kept alone in this
// translation unit: see quic_endpoint_test_switches.h.)
#include "corvalis/quic/endpoint/quic_endpoint_test_switches.h"

namespace corvalis::quic::test_switches {

std::optional<std::chrono::microseconds> repeatedSpareKeyRefill() { return std::nullopt; }

}  // namespace corvalis::quic::test_switches
