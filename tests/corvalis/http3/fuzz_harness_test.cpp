// The fuzz targets' checks over their seed corpora and over seeded random
// inputs, in the sanitized test build.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_seed_mutation.h"

extern "C" int http3FrameCodecInput(const std::uint8_t* data, std::size_t size);
extern "C" int http3HeaderListInput(const std::uint8_t* data, std::size_t size);
extern "C" int http3PriorityFieldInput(const std::uint8_t* data, std::size_t size);

namespace {

using corvalis::test_support::runOverSeedsAndMutations;

TEST(HTTP3FuzzHarness, FrameCodecOverSeedsAndMutations) {
    runOverSeedsAndMutations(http3FrameCodecInput, "fuzz/http3/corpus/frame_codec", 50000);
}

TEST(HTTP3FuzzHarness, HeaderListsOverSeedsAndMutations) {
    runOverSeedsAndMutations(http3HeaderListInput, "fuzz/http3/corpus/header_list", 50000);
}

TEST(HTTP3FuzzHarness, PriorityFieldsOverSeedsAndMutations) {
    runOverSeedsAndMutations(http3PriorityFieldInput, "fuzz/http3/corpus/priority_field", 50000);
}

}  // namespace
