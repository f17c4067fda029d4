// Runs a fuzz target's check function in the sanitized test build: over its
// seed corpus, then over seeded mutations of the seeds and plain random inputs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace corvalis::test_support {

using FuzzHarness = int (*)(const std::uint8_t*, std::size_t);

/// Every file of `folder` (relative to the source tree), as bytes.
inline std::vector<std::vector<std::uint8_t>> fuzzCorpus(const char* folder) {
    std::vector<std::vector<std::uint8_t>> out;
    const char* root = std::getenv("MARROWDALE_SOURCE_DIR");
    if (root == nullptr) return out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

/// Each seed as it is, then `rounds` inputs: seeded mutations of the seeds
/// (flipped bytes, cuts, inserted bytes) and, every fourth, random bytes.
inline void runOverSeedsAndMutations(FuzzHarness harness, const char* folder, int rounds) {
    const auto seeds = fuzzCorpus(folder);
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
                        input.insert(input.begin() + static_cast<std::ptrdiff_t>((r >> 8) % (input.size() + 1)),
                                     static_cast<std::uint8_t>(r >> 32));
                        break;
                }
            }
        }
        harness(input.data(), input.size());
    }
}

}  // namespace corvalis::test_support
