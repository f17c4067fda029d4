#pragma once
// Switches that change the QUIC endpoint's I/O for a test.
//
// Declared here, defined twice:
//   quic_endpoint_test_switches.cpp (in corvalis_quic_endpoint): the programs players run;
//       every switch is off and nothing is read from the environment;
//   tests/support/quic_endpoint_test_switches_from_environment.cpp (the OBJECT library
//       corvalis_quic_endpoint_test_switches): the test variants of the programs and the
//       test programs; each switch is read from its environment variable, checked.
// A program that links the OBJECT library has these definitions on its link line before
// the endpoint archive, so the archive's member that holds the programs' definitions (and
// nothing else) is never taken.

#include <chrono>
#include <optional>

namespace corvalis::quic::test_switches {

/// The span after which a loop's spare keys (and a client's spare Initial) are made again, over
/// and over for as long as the loop runs, so that a refill is under way whenever a program ends
/// (CORVALIS_SPARE_KEY_QUIET_SPAN_US: 100 to 10000000 microseconds), where set.
std::optional<std::chrono::microseconds> repeatedSpareKeyRefill();

}  // namespace corvalis::quic::test_switches
