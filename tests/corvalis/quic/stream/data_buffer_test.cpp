#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>

#include "corvalis/quic/stream/data_buffer.h"

using namespace corvalis::quic;

namespace {
std::vector<std::uint8_t> bufferBytes(std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((offset + i) * 7 + 1);
  return v;
}

void put(DataBuffer& b, std::uint64_t offset, std::size_t n, bool fin = false) { b.insert(offset, bufferBytes(offset, n), fin); }

template <class F>
DataBufferError errorOf(F&& f) {
  try {
    f();
  } catch (const DataBufferError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return DataBufferError::bufferOverflow(0, 0);
}
}  // namespace

TEST(DataBuffer, AdjacentFramesMergeAndReadAtOnce) {
  DataBuffer b(1000);
  put(b, 0, 10);
  put(b, 10, 10);
  EXPECT_EQ(b.segmentCount(), 1);
  EXPECT_EQ(b.contiguousBytesAvailable(), 20);
  const auto r = b.readContiguous();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bufferBytes(0, 20));
  EXPECT_EQ(b.readOffset(), 20u);
}

TEST(DataBuffer, OverlapsAreCountedOnce) {
  DataBuffer b(1000);
  put(b, 0, 10);
  put(b, 5, 10);
  EXPECT_EQ(b.bufferedBytes(), 15);
  DataBuffer c(1000);
  put(c, 0, 20);
  put(c, 5, 5);
  EXPECT_EQ(c.bufferedBytes(), 20);
}

TEST(DataBuffer, BytesBelowTheReadOffsetAreDropped) {
  DataBuffer b(1000);
  put(b, 0, 20);
  ASSERT_TRUE(b.readContiguous());
  put(b, 0, 20);
  EXPECT_TRUE(b.isEmpty());
  put(b, 15, 10);
  EXPECT_EQ(b.bufferedBytes(), 5);
  EXPECT_EQ(*b.readContiguous(), bufferBytes(20, 5));
}

TEST(DataBuffer, FinalSizeRules) {
  DataBuffer b(1000);
  put(b, 10, 10);
  EXPECT_EQ(errorOf([&] { put(b, 0, 5, true); }), DataBufferError::dataExceedsFinalSize(5, 20));

  DataBuffer c(1000);
  put(c, 0, 20, true);
  EXPECT_EQ(errorOf([&] { put(c, 20, 5, true); }), DataBufferError::finalSizeMismatch(20, 25));
  put(c, 10, 10, true);  // same final size again
  EXPECT_EQ(errorOf([&] { put(c, 15, 10); }), DataBufferError::dataExceedsFinalSize(20, 25));

  // A final size below bytes already read is caught too.
  DataBuffer d(1000);
  put(d, 0, 30);
  ASSERT_TRUE(d.readContiguous());
  EXPECT_EQ(errorOf([&] { put(d, 0, 10, true); }), DataBufferError::dataExceedsFinalSize(10, 30));
}

TEST(DataBuffer, MemoryLimit) {
  DataBuffer b(100);
  put(b, 0, 100);
  put(b, 50, 20);  // nothing new
  EXPECT_EQ(errorOf([&] { put(b, 100, 1); }), DataBufferError::bufferOverflow(100, 101));
  EXPECT_EQ(b.bufferedBytes(), 100);
  // Far-ahead data is bounded by the limit as well, whatever the gap.
  DataBuffer c(100);
  EXPECT_EQ(errorOf([&] { put(c, 1000, 1); }), DataBufferError::bufferOverflow(100, 1001));
  EXPECT_TRUE(c.isEmpty());
}

TEST(DataBuffer, EmptyFinFrameCompletesWhenEverythingIsRead) {
  DataBuffer b(1000);
  EXPECT_FALSE(b.remainingBytes());
  b.insert(30, {}, true);
  EXPECT_EQ(b.finalSize(), 30u);
  EXPECT_EQ(b.remainingBytes(), 30u);
  EXPECT_FALSE(b.isComplete());
  put(b, 0, 30);
  ASSERT_TRUE(b.readContiguous());
  EXPECT_TRUE(b.isComplete());
  EXPECT_EQ(b.remainingBytes(), 0u);
}

TEST(DataBuffer, GapPeekAndReset) {
  DataBuffer b(1000);
  put(b, 5, 5);
  EXPECT_TRUE(b.hasGap());
  EXPECT_FALSE(b.peekContiguous());
  EXPECT_FALSE(b.readContiguous());
  put(b, 0, 5);
  ASSERT_TRUE(b.peekContiguous());
  EXPECT_EQ(b.peekContiguous()->size(), 10u);
  b.reset();
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(b.readOffset(), 0u);
  EXPECT_FALSE(b.finalSizeKnown());
  EXPECT_EQ(b.maxBufferSize(), 1000u);
}

// Differential check against a byte map: random fragments, reads, FINs and
// limits give the same bytes, errors and states.
TEST(DataBuffer, MatchesAByteMapModel) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::uint64_t limit = 64 + rng() % 512;
    const std::uint64_t streamLength = 200 + rng() % 2000;
    DataBuffer b(limit);
    std::map<std::uint64_t, std::uint8_t> model;
    std::uint64_t readOffset = 0;
    std::uint64_t highest = 0;
    std::optional<std::uint64_t> finalSize;
    std::vector<std::uint8_t> out;
    for (int step = 0; step < 2000; ++step) {
      if (rng() % 4 == 0) {
        auto got = b.readAllContiguous();
        std::vector<std::uint8_t> expect;
        while (model.count(readOffset)) {
          expect.push_back(model[readOffset]);
          model.erase(readOffset++);
        }
        ASSERT_EQ(got.value_or(std::vector<std::uint8_t>{}), expect) << "seed " << seed;
        continue;
      }
      const std::uint64_t offset = rng() % streamLength;
      const std::size_t n = rng() % 40;
      const bool fin = rng() % 50 == 0;
      const std::uint64_t end = offset + n;
      // The model's verdict.
      std::optional<DataBufferError> expected;
      if (!fin && finalSize && end > *finalSize) expected = DataBufferError::dataExceedsFinalSize(*finalSize, end);
      else if (fin && !finalSize && highest > end) expected = DataBufferError::dataExceedsFinalSize(end, highest);
      else if (fin && finalSize && *finalSize != end) expected = DataBufferError::finalSizeMismatch(*finalSize, end);
      std::uint64_t fresh = 0;
      for (std::uint64_t o = std::max(offset, readOffset); o < end; ++o) fresh += model.count(o) ? 0 : 1;
      if (!expected && n > 0 && end > readOffset && fresh > 0) {
        if (model.size() + fresh > limit) expected = DataBufferError::bufferOverflow(limit, model.size() + fresh);
        else if (end - readOffset > limit) expected = DataBufferError::bufferOverflow(limit, end - readOffset);
      }
      std::optional<DataBufferError> actual;
      try {
        b.insert(offset, bufferBytes(offset, n), fin);
      } catch (const DataBufferError& e) {
        actual = e;
      }
      ASSERT_EQ(actual.has_value(), expected.has_value()) << "seed " << seed << " step " << step;
      if (expected) {
        ASSERT_EQ(*actual, *expected);
        if (fin && !finalSize && expected->kind() == DataBufferError::Kind::bufferOverflow) finalSize = end;
        continue;
      }
      if (fin) finalSize = end;
      for (std::uint64_t o = std::max(offset, readOffset); o < end; ++o) model.emplace(o, bufferBytes(o, 1)[0]);
      if (n > 0) highest = std::max(highest, end);
      ASSERT_EQ(b.bufferedBytes(), static_cast<std::int64_t>(model.size()));
      ASSERT_EQ(b.finalSize(), finalSize);
    }
  }
}

TEST(DataBuffer, ReverseOneByteFragmentsStayOneRange) {
  DataBuffer b(1 << 20);
  for (std::uint64_t o = 100000; o-- > 1;) put(b, o, 1);
  EXPECT_EQ(b.segmentCount(), 1);
  EXPECT_FALSE(b.readContiguous());
  put(b, 0, 1);
  const auto r = b.readContiguous();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bufferBytes(0, 100000));
}
