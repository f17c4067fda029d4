// The fuzz targets' checks over their seed corpora and over seeded random
// inputs, in the sanitized test build.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_seed_mutation.h"

extern "C" int qpackFieldSectionInput(const std::uint8_t* data, std::size_t size);
extern "C" int qpackHuffmanInput(const std::uint8_t* data, std::size_t size);

namespace {

using corvalis::test_support::runOverSeedsAndMutations;

TEST(QPACKFuzzHarness, FieldSectionsOverSeedsAndMutations) {
    runOverSeedsAndMutations(qpackFieldSectionInput, "fuzz/qpack/corpus/field_section", 50000);
}

TEST(QPACKFuzzHarness, HuffmanDecodeOverSeedsAndMutations) {
    runOverSeedsAndMutations(qpackHuffmanInput, "fuzz/qpack/corpus/huffman", 50000);
}

}  // namespace
