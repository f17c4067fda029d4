// Random frame sequences through the stream-manager fuzz harness, which
// aborts on a crash, an error without a transport error code, or data
// accepted beyond the advertised limits. Also the reassembly buffer's
// differential harness against its byte-map model.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int streamManagerSequence(const std::uint8_t* data, std::size_t size);
extern "C" int dataBufferSequence(const std::uint8_t* data, std::size_t size);

namespace {
template <class F>
void runRandomInputs(F harness, std::uint32_t inputs, std::size_t maxLength) {
  std::mt19937 rng(20240);
  std::vector<std::uint8_t> input;
  for (std::uint32_t i = 0; i < inputs; ++i) {
    input.resize(rng() % maxLength);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    harness(input.data(), input.size());
  }
}
}  // namespace

TEST(StreamManagerProperty, RandomFrameSequencesKeepTheLimits) { runRandomInputs(streamManagerSequence, 1500, 600); }

TEST(DataBufferProperty, RandomFragmentsMatchTheByteMapModel) { runRandomInputs(dataBufferSequence, 800, 400); }
