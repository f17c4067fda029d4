// The fuzz targets' checks over their seed corpora and over seeded random
// inputs, in the sanitized test build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int webTransportCapsuleInput(const std::uint8_t* data, std::size_t size);
extern "C" int webTransportStreamPrefixInput(const std::uint8_t* data, std::size_t size);
extern "C" int webTransportDatagramInput(const std::uint8_t* data, std::size_t size);

namespace {

using Harness = int (*)(const std::uint8_t*, std::size_t);

std::vector<std::vector<std::uint8_t>> corpus(const char* folder) {
    std::vector<std::vector<std::uint8_t>> out;
    const char* root = std::getenv("MARROWDALE_SOURCE_DIR");
    if (root == nullptr) return out;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(root) / folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Each seed as it is, then seeded mutations of the seeds (flipped bytes,
// cuts, and runs of random bytes), and plain random inputs.
void run(Harness harness, const char* folder, int rounds) {
    const auto seeds = corpus(folder);
    ASSERT_FALSE(seeds.empty()) << folder;
    for (const auto& s : seeds) harness(s.data(), s.size());
    std::mt19937_64 rng(14);
    std::vector<std::uint8_t> input;
    for (int i = 0; i < rounds; ++i) {
        if (i % 4 == 3) {
            input.resize(rng() % 40);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        } else {
            input = seeds[rng() % seeds.size()];
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !input.empty(); ++e) {
                const auto r = rng();
                switch (r % 3) {
                    case 0:
                        input[(r >> 8) % input.size()] = static_cast<std::uint8_t>(r >> 32);
                        break;
                    case 1:
                        input.resize((r >> 8) % (input.size() + 1));
                        break;
                    default:
                        input.insert(input.begin() +
                                         static_cast<std::ptrdiff_t>((r >> 8) % (input.size() + 1)),
                                     static_cast<std::uint8_t>(r >> 32));
                        break;
                }
            }
        }
        harness(input.data(), input.size());
    }
}

TEST(WebTransportFuzzHarness, CapsulesOverSeedsAndMutations) {
    run(webTransportCapsuleInput, "fuzz/webtransport/corpus/capsule_codec", 50000);
}

TEST(WebTransportFuzzHarness, StreamPrefixesOverSeedsAndMutations) {
    run(webTransportStreamPrefixInput, "fuzz/webtransport/corpus/stream_prefix", 50000);
}

TEST(WebTransportFuzzHarness, DatagramsOverSeedsAndMutations) {
    run(webTransportDatagramInput, "fuzz/webtransport/corpus/datagram", 50000);
}

}  // namespace
