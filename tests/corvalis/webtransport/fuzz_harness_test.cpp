// The fuzz targets' checks over their seed corpora and over seeded random
// inputs, in the sanitized test build.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_seed_mutation.h"

extern "C" int webTransportCapsuleInput(const std::uint8_t* data, std::size_t size);
extern "C" int webTransportStreamPrefixInput(const std::uint8_t* data, std::size_t size);
extern "C" int webTransportDatagramInput(const std::uint8_t* data, std::size_t size);

namespace {

using corvalis::test_support::runOverSeedsAndMutations;

TEST(WebTransportFuzzHarness, CapsulesOverSeedsAndMutations) {
    runOverSeedsAndMutations(webTransportCapsuleInput, "fuzz/webtransport/corpus/capsule_codec", 50000);
}

TEST(WebTransportFuzzHarness, StreamPrefixesOverSeedsAndMutations) {
    runOverSeedsAndMutations(webTransportStreamPrefixInput, "fuzz/webtransport/corpus/stream_prefix", 50000);
}

TEST(WebTransportFuzzHarness, DatagramsOverSeedsAndMutations) {
    runOverSeedsAndMutations(webTransportDatagramInput, "fuzz/webtransport/corpus/datagram", 50000);
}

}  // namespace
