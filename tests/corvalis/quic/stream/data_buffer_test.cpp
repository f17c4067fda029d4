#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <numeric>
#include <random>
#include <set>
#include <span>

#include "corvalis/quic/stream/data_buffer.h"

using namespace corvalis::quic;

namespace {
std::vector<std::uint8_t> bufferBytes(std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((offset + i) * 7 + 1);
  return v;
}

// The same bytes without building them: they repeat every 256 offsets.
constexpr std::size_t kPatternLength = 1 << 20;
std::span<const std::uint8_t> patternBytes(std::uint64_t offset, std::size_t n) {
  static const std::vector<std::uint8_t> pattern = bufferBytes(0, kPatternLength + 256);
  return std::span<const std::uint8_t>(pattern).subspan(static_cast<std::size_t>(offset % 256), n);
}

void put(DataBuffer& b, std::uint64_t offset, std::size_t n, bool fin = false) {
  if (n <= kPatternLength) b.insert(offset, patternBytes(offset, n), fin);
  else b.insert(offset, bufferBytes(offset, n), fin);
}

// Whether `bytes` are the stream's bytes from `offset` on.
bool sameBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += kPatternLength) {
    const std::size_t n = std::min(kPatternLength, bytes.size() - i);
    if (std::memcmp(bytes.data() + i, patternBytes(offset + i, n).data(), n) != 0) return false;
  }
  return true;
}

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

// ---- memory held for data past a gap ----------------------------------------------

namespace {

struct Piece {
  std::uint64_t offset;
  std::size_t length;
  bool fin = false;
};

// Alternating one-byte pieces from `start`, `count` of them, `stride` apart.
std::vector<Piece> spaced(std::uint64_t start, std::size_t count, std::uint64_t stride) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({start + i * stride, 1});
  return out;
}

std::vector<Piece> concat(std::vector<Piece> a, const std::vector<Piece>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::uint64_t kStreamWindow = 16 << 20;
constexpr std::uint64_t kBlockCost = DataBuffer::kBlockSize + DataBuffer::kBlockOverhead;
// The memory of the pieces that offsets [start, end) lie in.
constexpr std::uint64_t piecesOver(std::uint64_t start, std::uint64_t end) {
  return ((end - 1) / DataBuffer::kBlockSize - start / DataBuffer::kBlockSize + 1) * DataBuffer::kBlockSize;
}
// A one-byte piece alone in its block: the block and the range's bookkeeping.
constexpr std::uint64_t kLonePieceCost = kBlockCost + DataBuffer::kRangeOverhead;

struct MemoryCase {
  const char* name;
  std::vector<Piece> pieces;
  // The last piece's verdict; every piece before it is accepted.
  std::optional<DataBufferError::Kind> lastError;
  std::int64_t bufferedBytes;
  std::int64_t ranges;
  std::uint64_t maxMemory;  // the pieces holding bytes, at most
};

std::vector<MemoryCase> memoryCases() {
  const std::uint64_t top = kStreamWindow;
  return {
      {"sparse bytes near the window's end hold their bytes, not the span",
       {{top - 1, 1}, {top / 2, 1}, {top / 4, 1}, {top / 8, 1}}, std::nullopt, 4, 4, 4 * kBlockCost},
      {"a lost packet then dense arrivals share pieces",
       {{1200, 1200}, {2400, 1200}, {3600, 1200}, {6000, 1200}}, std::nullopt, 4800, 2, piecesOver(1200, 7200)},
      {"bytes past a gap that become dense bring the index over them",
       concat({{300000, 1000}}, {{100000, 200000}}), std::nullopt, 201000, 1, 300000 + 5 * kBlockCost},
      {"one-byte fragments at alternating offsets up to the range bound",
       spaced(1, DataBuffer::kMaxRanges, 2), std::nullopt, DataBuffer::kMaxRanges, DataBuffer::kMaxRanges,
       piecesOver(1, 2 * DataBuffer::kMaxRanges)},
      {"one fragment past the range bound",
       spaced(1, DataBuffer::kMaxRanges + 1, 2), DataBufferError::Kind::tooManyRanges, DataBuffer::kMaxRanges,
       DataBuffer::kMaxRanges, piecesOver(1, 2 * DataBuffer::kMaxRanges)},
      {"far-apart fragments past the range bound",
       spaced(1 << 20, DataBuffer::kMaxRanges + 1, 4096), DataBufferError::Kind::tooManyRanges,
       DataBuffer::kMaxRanges, DataBuffer::kMaxRanges, DataBuffer::kMaxRanges * kBlockCost},
      {"a fragment joining two ranges does not count against the bound",
       concat(spaced(1 << 20, DataBuffer::kMaxRanges, 4096), {{(1 << 20) + 1, 4095}}), std::nullopt,
       DataBuffer::kMaxRanges + 4095, DataBuffer::kMaxRanges - 1, (DataBuffer::kMaxRanges + 15) * kBlockCost},
      {"adjacent pieces past a far gap merge",
       {{1 << 20, 10}, {(1 << 20) + 10, 10}, {(1 << 20) + 20, 10}}, std::nullopt, 30, 1, kBlockCost},
      {"overlapping pieces past a far gap count each byte once",
       {{1 << 20, 100}, {(1 << 20) + 50, 100}, {(1 << 20) - 20, 300}}, std::nullopt, 300, 1, 3 * kBlockCost},
      {"duplicates change nothing",
       {{1 << 20, 100}, {1 << 20, 100}, {1 << 20, 100}}, std::nullopt, 100, 1, kBlockCost},
      {"data past the final size",
       {{100, 10, true}, {1 << 20, 1}}, DataBufferError::Kind::dataExceedsFinalSize, 10, 1, DataBuffer::kBlockSize},
      {"a final size below data held far out",
       {{1 << 20, 1}, {100, 10, true}}, DataBufferError::Kind::dataExceedsFinalSize, 1, 1, kBlockCost},
      {"past the stream window",
       {{top - 1, 1}, {top, 1}}, DataBufferError::Kind::bufferOverflow, 1, 1, kBlockCost},
  };
}

}  // namespace

TEST(DataBufferMemory, HoldsTheBytesThatArrivedNotTheSpan) {
  for (const MemoryCase& c : memoryCases()) {
    SCOPED_TRACE(c.name);
    DataBuffer b(kStreamWindow);
    std::optional<DataBufferError::Kind> last;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Piece& p = c.pieces[i];
      try {
        put(b, p.offset, p.length, p.fin);
      } catch (const DataBufferError& e) {
        ASSERT_EQ(i + 1, c.pieces.size()) << "piece " << i << ": " << e.what();
        last = e.kind();
      }
    }
    EXPECT_EQ(last, c.lastError);
    EXPECT_EQ(b.bufferedBytes(), c.bufferedBytes);
    EXPECT_EQ(b.segmentCount(), c.ranges);
    EXPECT_LE(b.memoryHeld(), c.maxMemory);
  }
}

// What was held far out reads back intact once the gap fills, whichever way
// the pieces arrived.
TEST(DataBufferMemory, SparseBytesReadBackInOrder) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::uint64_t length = 400000;
    std::vector<Piece> pieces;
    for (std::uint64_t o = 0; o < length;) {
      const std::size_t n = std::min<std::uint64_t>(1 + rng() % 1500, length - o);
      pieces.push_back({o, n, o + n == length});
      o += n;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    // A few duplicates and overlaps.
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t o = rng() % length;
      pieces.insert(pieces.begin() + rng() % pieces.size(), Piece{o, std::min<std::uint64_t>(rng() % 3000, length - o)});
    }
    DataBuffer b(1 << 20);
    std::vector<std::uint8_t> got;
    for (const Piece& p : pieces) {
      put(b, p.offset, p.length, p.fin && p.offset + p.length == length);
      ASSERT_LE(b.blockCount(), static_cast<std::size_t>(b.bufferedBytes()) + 1);
      if (rng() % 3 == 0) {
        if (auto r = b.readAllContiguous()) got.insert(got.end(), r->begin(), r->end());
      }
    }
    put(b, length - 1, 1, true);
    if (auto r = b.readAllContiguous()) got.insert(got.end(), r->begin(), r->end());
    EXPECT_EQ(got, bufferBytes(0, length));
    EXPECT_TRUE(b.isComplete());
    EXPECT_EQ(b.memoryHeld(), 0u);
    EXPECT_EQ(b.outOfOrderMemory(), 0u);
  }
}

TEST(DataBufferMemory, OneMillionReversedFragmentsHoldAboutTheirBytes) {
  DataBuffer b(kStreamWindow);
  const std::uint64_t top = kStreamWindow - 1;
  for (std::uint64_t i = 0; i < 1000000; ++i) put(b, top - i, 1);
  EXPECT_EQ(b.segmentCount(), 1);
  EXPECT_EQ(b.bufferedBytes(), 1000000);
  // Full blocks, and one partly filled at each end.
  EXPECT_LE(b.memoryHeld(), (1000000 / DataBuffer::kBlockSize + 2) * kBlockCost);
}

TEST(DataBufferMemory, TheConnectionBudgetBoundsEveryStreamTogether) {
  auto budget = std::make_shared<ReassemblyBudget>(64 * kLonePieceCost);
  std::optional<DataBuffer> first(std::in_place, kStreamWindow, budget);
  DataBuffer second(kStreamWindow, budget);
  for (std::uint64_t i = 0; i < 32; ++i) put(*first, (1 << 20) + i * 4096, 1);
  for (std::uint64_t i = 0; i < 32; ++i) put(second, (1 << 20) + i * 4096, 1);
  EXPECT_EQ(budget->held(), 64 * kLonePieceCost);
  const DataBufferError e = errorOf([&] { put(second, 2 << 20, 1); });
  EXPECT_EQ(e.kind(), DataBufferError::Kind::outOfOrderLimit);
  EXPECT_EQ(e.first(), 64 * kLonePieceCost);
  EXPECT_EQ(e.second(), 65 * kLonePieceCost);
  EXPECT_EQ(second.bufferedBytes(), 32);  // refused whole
  // Bytes that fit in blocks already held, and in-order bytes, still go in.
  put(second, (1 << 20) + 1, 10);
  put(second, 0, 1000);
  EXPECT_EQ(second.contiguousBytesAvailable(), 1000);
  // A stream that goes gives its share back; so does a reset one.
  first.reset();
  EXPECT_EQ(budget->held(), 32 * kLonePieceCost);
  put(second, 2 << 20, 1);
  second.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(DataBufferMemory, InOrderDataCostsNothingAgainstTheBudget) {
  auto budget = std::make_shared<ReassemblyBudget>(1);
  DataBuffer b(kStreamWindow, budget);
  for (std::uint64_t o = 0; o < 1 << 20; o += 1200) put(b, o, 1200);
  EXPECT_EQ(b.contiguousBytesAvailable(), (((1 << 20) + 1199) / 1200) * 1200);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(b.blockCount(), 0u);
}

TEST(DataBufferMemory, DroppingPastTheGapKeepsTheContiguousBytes) {
  auto budget = std::make_shared<ReassemblyBudget>(1 << 20);
  DataBuffer b(kStreamWindow, budget);
  put(b, 0, 100);
  put(b, 200, 100);          // in the window past a gap
  put(b, 1 << 20, 10);       // in a block
  EXPECT_GT(budget->held(), 0u);
  b.dropPastGap();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(b.bufferedBytes(), 100);
  EXPECT_EQ(b.segmentCount(), 1);
  EXPECT_EQ(b.blockCount(), 0u);
  EXPECT_EQ(b.readContiguous(), bufferBytes(0, 100));
}

// What a peer makes a stream hold past a gap is charged to the connection's
// budget with the bookkeeping of every range it opens: fragments that share
// a piece still cost a range node each.
TEST(DataBufferMemory, RangeBookkeepingIsChargedToTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t stride;
  };
  const Case cases[] = {
      {"alternating one-byte fragments, many to a piece", 1, 2},
      {"far-apart one-byte fragments, a piece each", 1 << 20, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What `n` fragments are charged: the pieces they lie in and a range each.
    const auto charge = [&](std::uint64_t n) {
      const std::uint64_t pieces =
          c.stride >= DataBuffer::kBlockSize ? n : (c.start + (n - 1) * c.stride) / DataBuffer::kBlockSize + 1;
      return pieces * kBlockCost + n * DataBuffer::kRangeOverhead;
    };
    std::uint64_t fits = 0;
    while (charge(fits + 1) <= 16384) ++fits;
    auto budget = std::make_shared<ReassemblyBudget>(16384);
    DataBuffer b(kStreamWindow, budget);
    std::uint64_t accepted = 0;
    std::optional<DataBufferError::Kind> refused;
    for (std::uint64_t i = 0; i < DataBuffer::kMaxRanges && !refused; ++i) {
      try {
        put(b, c.start + i * c.stride, 1);
        ++accepted;
      } catch (const DataBufferError& e) {
        refused = e.kind();
      }
    }
    EXPECT_EQ(refused, DataBufferError::Kind::outOfOrderLimit);
    EXPECT_EQ(accepted, fits);
    EXPECT_EQ(budget->held(), charge(accepted));
    EXPECT_EQ(b.outOfOrderMemory(), budget->held());
    // The gap filled and everything read: nothing stays charged.
    put(b, 0, static_cast<std::size_t>(c.start + accepted * c.stride));
    ASSERT_TRUE(b.readAllContiguous());
    EXPECT_EQ(budget->held(), 0u);
  }
}

// A stream that buffered a burst and then had it all read keeps at most a
// small window, however the burst arrived; so does one whose reader took
// everything before a gap the peer leaves open.
TEST(DataBufferMemory, ABurstReadToTheEndGivesItsMemoryBack) {
  static constexpr std::uint64_t kBurst = 1 << 20;
  static constexpr std::size_t kPacket = 1200;
  const auto packets = [](bool firstLast) {
    std::vector<Piece> out;
    for (std::uint64_t o = firstLast ? kPacket : 0; o < kBurst; o += kPacket) {
      out.push_back({o, static_cast<std::size_t>(std::min<std::uint64_t>(kPacket, kBurst - o))});
    }
    if (firstLast) out.push_back({0, kPacket});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::optional<std::uint64_t> leftPastGap;  // offset of a byte left past a gap
  };
  const Case cases[] = {
      {"in order", packets(false), std::nullopt},
      {"the first packet last", packets(true), std::nullopt},
      {"one byte left past a gap in the window", concat(packets(false), {{kBurst + 100, 1}}), kBurst + 100},
      {"one byte left past a gap in a block", concat(packets(false), {{4 * kBurst, 1}}), 4 * kBurst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReassemblyBudget>(4 * kBurst);
    DataBuffer b(kStreamWindow, budget);
    for (const Piece& p : c.pieces) put(b, p.offset, p.length);
    EXPECT_GE(b.memoryAllocated(), kBurst);
    EXPECT_EQ(b.readAllContiguous(), bufferBytes(0, kBurst));
    EXPECT_LE(b.memoryAllocated(), DataBuffer::kRetainedCapacity + kLonePieceCost);
    if (c.leftPastGap) {
      // What was left reads back once the gap fills.
      put(b, kBurst, static_cast<std::size_t>(*c.leftPastGap - kBurst));
      EXPECT_EQ(b.readAllContiguous(), bufferBytes(kBurst, static_cast<std::size_t>(*c.leftPastGap + 1 - kBurst)));
      EXPECT_LE(b.memoryAllocated(), DataBuffer::kRetainedCapacity);
    }
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(b.bytesMoved(), budget->bytesMoved());
    // The piece index's pointers (a pointer per piece, moved about twice as the index doubles), never a
    // received byte.
    EXPECT_LE(b.bytesMoved(), (kBurst + (c.leftPastGap ? *c.leftPastGap : 0)) / 16);
  }
}

// A stream whose reader took everything up to a gap the peer leaves open keeps
// room for about what waits past the gap, not the window that was read, and
// what it keeps past the gap is charged to the connection's budget.
TEST(DataBufferMemory, AWindowReadUpToAGapShrinksToWhatWaitsPastIt) {
  static constexpr std::uint64_t kWindow = 128 << 10;
  struct Case {
    const char* name;
    std::size_t packet;        // the window arrives in order in packets of this size
    std::uint64_t pastOffset;  // then bytes past a gap the peer never fills
    std::size_t pastLength;
  };
  const Case cases[] = {
      {"one byte in the window, 1 KiB packets", 1024, kWindow + 100, 1},
      {"one byte in the window, 1200-byte packets", 1200, kWindow + 100, 1},
      {"one byte in a block", 1024, 4 * kWindow, 1},
      {"40 KiB past the gap", 1024, kWindow + 1, 40 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReassemblyBudget>(1 << 20);
    // Many streams of one connection alike: what each keeps is bounded by what it is charged.
    std::vector<std::unique_ptr<DataBuffer>> streams;
    for (int s = 0; s < 8; ++s) {
      auto b = std::make_unique<DataBuffer>(kStreamWindow, budget);
      for (std::uint64_t o = 0; o < kWindow; o += c.packet) {
        put(*b, o, static_cast<std::size_t>(std::min<std::uint64_t>(c.packet, kWindow - o)));
      }
      put(*b, c.pastOffset, c.pastLength);
      EXPECT_EQ(b->readAllContiguous(), bufferBytes(0, kWindow));
      EXPECT_LE(b->memoryAllocated(), 2 * b->outOfOrderMemory() + DataBuffer::kRetainedCapacity);
      streams.push_back(std::move(b));
    }
    std::uint64_t allocated = 0;
    for (const auto& b : streams) allocated += b->memoryAllocated();
    EXPECT_LE(allocated, 2 * budget->held() + streams.size() * DataBuffer::kRetainedCapacity);
    // What waited past the gap reads back once the gap fills.
    DataBuffer& b = *streams.front();
    put(b, kWindow, static_cast<std::size_t>(c.pastOffset - kWindow));
    EXPECT_EQ(b.readAllContiguous(), bufferBytes(kWindow, static_cast<std::size_t>(c.pastOffset + c.pastLength - kWindow)));
    EXPECT_LE(b.memoryAllocated(), DataBuffer::kRetainedCapacity);
    streams.clear();
    EXPECT_EQ(budget->held(), 0u);
  }
}

// A gap held with bytes waiting past it and a burst up to the gap read at once
// (the window is then larger than what it still holds), then rounds of one byte
// at the end of what waits and one byte at the read position, read a round at
// a time or fifty at a time: the gap never closes and what waits never shrinks.
// The window is neither shrunk nor grown again on every read, so what the
// buffer moves stays within a small multiple of what arrived, and it keeps
// room for at most twice what it holds past the gap.
TEST(DataBufferMemory, RoundsPastAHeldGapDoNotMoveWhatWaitsOnEveryRead) {
  static constexpr std::uint64_t kBurst = 192 << 10;
  static constexpr std::uint64_t kGap = 24 << 10;
  static constexpr std::uint64_t kWaiting = 64 << 10;
  static constexpr std::size_t kPacket = 1200;
  static constexpr int kRounds = 2000;
  for (int perRead : {1, 50}) {
    SCOPED_TRACE(perRead);
    auto budget = std::make_shared<ReassemblyBudget>(4 << 20);
    DataBuffer b(kStreamWindow, budget);
    const auto putRange = [&](std::uint64_t from, std::uint64_t to) {
      for (; from < to; from += kPacket) put(b, from, static_cast<std::size_t>(std::min<std::uint64_t>(kPacket, to - from)));
    };
    std::uint64_t end = kBurst + kGap + kWaiting;
    putRange(kBurst + kGap, end);
    putRange(1, kBurst);
    putRange(0, 1);
    std::uint64_t received = kBurst + kWaiting;
    EXPECT_EQ(b.readAllContiguous(), bufferBytes(0, kBurst));
    std::uint64_t readPosition = kBurst;
    for (int round = 0; round < kRounds;) {
      for (int k = 0; k < perRead; ++k, ++round) {
        put(b, end++, 1);
        put(b, readPosition + static_cast<std::uint64_t>(k), 1);
      }
      received += 2 * static_cast<std::uint64_t>(perRead);
      EXPECT_EQ(b.readAllContiguous(), bufferBytes(readPosition, static_cast<std::size_t>(perRead)));
      readPosition += static_cast<std::uint64_t>(perRead);
      EXPECT_LE(b.memoryAllocated(), 2 * b.outOfOrderMemory() + DataBuffer::kRetainedCapacity);
    }
    EXPECT_LE(b.bytesMoved(), 3 * received);
    EXPECT_EQ(budget->bytesMoved(), b.bytesMoved());
    // What waited reads back once the gap fills.
    put(b, readPosition, static_cast<std::size_t>(kBurst + kGap - readPosition));
    EXPECT_EQ(b.readAllContiguous(), bufferBytes(readPosition, static_cast<std::size_t>(end - readPosition)));
  }
}

// ---- differential check against a byte map -------------------------------------------

namespace {

// What a receive buffer may have allocated right after any insertion or read,
// whatever its neighbours on the budget hold: twice what it must hold (the
// contiguous bytes, and what is charged past the gap), with a small stream's
// free pieces and index and the first range's bookkeeping besides.
std::uint64_t strictMemoryBound(const DataBuffer& b) {
  return 2 * (static_cast<std::uint64_t>(b.contiguousBytesAvailable()) + b.outOfOrderMemory()) +
         2 * DataBuffer::kRetainedCapacity + DataBuffer::kRangeOverhead;
}

// One stream as a byte map: which offsets are held (a bit each; their values
// follow from the offset), what was read, the final size; and the verdict a
// buffer must give on each insertion.
struct ByteMapModel {
  std::uint64_t limit = 0;
  std::vector<std::uint64_t> bits;
  std::uint64_t held = 0;
  std::size_t ranges = 0;
  std::uint64_t readOffset = 0;
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> finalSize;

  bool has(std::uint64_t o) const { return o / 64 < bits.size() && ((bits[o / 64] >> (o % 64)) & 1) != 0; }
  std::uint64_t word(std::size_t i) const { return i < bits.size() ? bits[i] : 0; }
  // Bits of word `i` within [start, end).
  static std::uint64_t mask(std::size_t i, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t lo = i * 64;
    const std::uint64_t from = start > lo ? start - lo : 0;
    const std::uint64_t to = end < lo + 64 ? end - lo : 64;
    if (from >= to) return 0;
    const std::uint64_t upper = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    return upper & ~((std::uint64_t{1} << from) - 1);
  }
  // Held bytes in [start, end).
  std::uint64_t heldIn(std::uint64_t start, std::uint64_t end) const {
    std::uint64_t n = 0;
    for (std::size_t i = start / 64; start < end && i <= (end - 1) / 64; ++i) n += std::popcount(word(i) & mask(i, start, end));
    return n;
  }
  // Offsets in [start, end) where a run of held bytes starts.
  std::uint64_t runStartsIn(std::uint64_t start, std::uint64_t end) const {
    std::uint64_t n = 0;
    for (std::size_t i = start / 64; start < end && i <= (end - 1) / 64; ++i) {
      const std::uint64_t before = (word(i) << 1) | (i > 0 ? word(i - 1) >> 63 : 0);
      n += std::popcount(word(i) & ~before & mask(i, start, end));
    }
    return n;
  }
  // Runs of held bytes that [start, end) overlaps or touches.
  std::size_t runsTouching(std::uint64_t start, std::uint64_t end) const {
    const std::uint64_t from = start > 0 ? start - 1 : 0;
    return static_cast<std::size_t>((has(from) ? 1 : 0) + runStartsIn(from + 1, end + 1));
  }
  std::uint64_t freshIn(std::uint64_t offset, std::uint64_t end) const {
    const std::uint64_t from = std::max(offset, readOffset);
    return end > from ? (end - from) - heldIn(from, end) : 0;
  }
  std::optional<DataBufferError> verdict(std::uint64_t offset, std::size_t n, bool fin) const {
    const std::uint64_t end = offset + n;
    if (!fin && finalSize && end > *finalSize) return DataBufferError::dataExceedsFinalSize(*finalSize, end);
    if (fin && !finalSize && highest > end) return DataBufferError::dataExceedsFinalSize(end, highest);
    if (fin && finalSize && *finalSize != end) return DataBufferError::finalSizeMismatch(*finalSize, end);
    const std::uint64_t fresh = freshIn(offset, end);
    if (n == 0 || end <= readOffset || fresh == 0) return std::nullopt;
    if (held + fresh > limit) return DataBufferError::bufferOverflow(limit, held + fresh);
    if (end - readOffset > limit) return DataBufferError::bufferOverflow(limit, end - readOffset);
    const std::size_t after = ranges + 1 - runsTouching(std::max(offset, readOffset), end);
    if (after > DataBuffer::kMaxRanges && after > ranges) return DataBufferError::tooManyRanges(DataBuffer::kMaxRanges, after);
    return std::nullopt;
  }
  // The insertion was refused: only a final size the same call fixed stays.
  void refused(std::uint64_t offset, std::size_t n, bool fin, const DataBufferError& e) {
    if (fin && !finalSize && e.kind() != DataBufferError::Kind::finalSizeMismatch &&
        e.kind() != DataBufferError::Kind::dataExceedsFinalSize) {
      finalSize = offset + n;
    }
  }
  void accepted(std::uint64_t offset, std::size_t n, bool fin) {
    const std::uint64_t end = offset + n;
    if (fin) finalSize = end;
    if (n == 0 || end <= readOffset) return;
    const std::uint64_t from = std::max(offset, readOffset);
    const std::uint64_t fresh = freshIn(from, end);
    if (fresh > 0) ranges = ranges + 1 - runsTouching(from, end);
    held += fresh;
    if (bits.size() < end / 64 + 1) bits.resize(end / 64 + 1, 0);
    for (std::size_t i = from / 64; i <= (end - 1) / 64; ++i) bits[i] |= mask(i, from, end);
    highest = std::max(highest, end);
  }
  // Consumes the run at the read position: where it started and how long it is.
  std::pair<std::uint64_t, std::uint64_t> read() {
    const std::uint64_t from = readOffset;
    if (!has(from)) return {from, 0};
    --ranges;
    std::uint64_t end = from;
    while (has(end)) {
      const std::uint64_t rest = ~word(end / 64) >> (end % 64);  // the next clear bit, from `end` on
      end += rest == 0 ? 64 - end % 64 : static_cast<std::uint64_t>(std::countr_zero(rest));
    }
    for (std::size_t i = from / 64; i <= (end - 1) / 64; ++i) bits[i] &= ~mask(i, from, end);
    held -= end - from;
    readOffset = end;
    return {from, end - from};
  }
};

enum class Sender : std::uint8_t {
  // Fragments of up to `maxFragment` bytes anywhere in the first `length` bytes.
  uniform,
  // A sender within the stream's window: fragments of up to `maxFragment`
  // bytes in order, some lost and sent again later, some duplicated and
  // some far ahead, and the FIN with the last.
  lossy,
  // Stream after stream: a burst of `length` bytes past a one-byte gap, the
  // gap's byte, all read at once; then, now and then, bytes in order that
  // nobody reads.
  burstsLeftUnread,
  // The same, with the bytes nobody reads past gaps nobody fills.
  burstsThenGapsLeftUnread,
};

struct ModelRow {
  const char* name;
  Sender sender;
  std::uint32_t seeds;
  int steps;
  std::size_t streams;
  std::uint64_t budgetLimit;  // 0: no budget
  std::uint64_t limitMin, limitSpread;    // each stream's limit
  std::uint64_t lengthMin, lengthSpread;  // each stream's length
  std::size_t maxFragment;
  unsigned readOneIn;  // a read at random moments, one step in this many
};

struct ModelStream {
  std::unique_ptr<DataBuffer> buffer;
  ByteMapModel model;
  std::uint64_t length;
  std::uint64_t cursor = 0;        // what a lossy sender sends next
  std::vector<Piece> lost;          // what it sends again
};

}  // namespace

// Differential check against a byte map: random fragments, reads, FINs and
// limits give the same bytes, errors and states, with every stream's memory
// and the shared budget within their bounds after every step. The rows with
// a budget and windows in the MiB range shrink windows while bytes wait past
// a gap and take kept windows again (counted, so the rows show they get
// there).
TEST(DataBuffer, MatchesAByteMapModel) {
  const ModelRow rows[] = {
      {"one stream, no budget, small windows", Sender::uniform, 40, 2000, 1, 0, 64, 512, 200, 2000, 40, 4},
      {"three streams sharing a budget, MiB windows, fragments past 16 KiB", Sender::lossy, 6, 3000, 3, 64 << 20,
       2 << 20, 2 << 20, 3 << 20, 4 << 20, 48 << 10, 6},
      {"three streams sharing a budget that binds", Sender::lossy, 6, 3000, 3, 384 << 10, 1 << 20, 1 << 20, 2 << 20,
       2 << 20, 40 << 10, 6},
      // Bursts read at once, then streams whose application stops reading: each stream keeps within
      // its own bound whatever the others hold.
      {"100 streams on a 20 MB budget, 1 MB bursts read at once, then bytes in order left unread",
       Sender::burstsLeftUnread, 1, 120000, 100, 20'000'000, 2 << 20, 1, 1 << 20, 1, 2400, 1},
      {"12 streams on a 2 MiB budget, 256 KiB bursts read at once, then bytes in order left unread",
       Sender::burstsLeftUnread, 3, 12000, 12, 2 << 20, 1 << 20, 1, 256 << 10, 1, 1200, 1},
      {"12 streams on a 2 MiB budget, 256 KiB bursts read at once, then bytes past gaps left unread",
       Sender::burstsThenGapsLeftUnread, 1, 12000, 12, 2 << 20, 1 << 20, 1, 256 << 10, 1, 1200, 1},
  };
  for (const ModelRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t farPieces = 0;  // the most pieces one stream held past its index
    for (std::uint32_t seed = 1; seed <= row.seeds; ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      const auto budget = row.budgetLimit != 0 ? std::make_shared<ReassemblyBudget>(row.budgetLimit) : nullptr;
      std::vector<ModelStream> streams(row.streams);
      for (ModelStream& s : streams) {
        const std::uint64_t limit = row.limitMin + rng() % row.limitSpread;
        s.buffer = std::make_unique<DataBuffer>(limit, budget);
        s.model.limit = limit;
        s.length = row.lengthMin + rng() % row.lengthSpread;
      }
      // One insertion, checked against the model; false when refused.
      const auto insert = [&](ModelStream& s, std::uint64_t offset, std::size_t n, bool fin) {
        const std::optional<DataBufferError> expected = s.model.verdict(offset, n, fin);
        std::optional<DataBufferError> actual;
        const std::int64_t before = s.buffer->bufferedBytes();
        try {
          s.buffer->insert(offset, patternBytes(offset, n), fin);
        } catch (const DataBufferError& e) {
          actual = e;
        }
        // The budget's verdict depends on where the bytes would go: a refusal names the limit and
        // a need past it, and changes nothing.
        if (!expected && actual && actual->kind() == DataBufferError::Kind::outOfOrderLimit && budget) {
          EXPECT_EQ(actual->first(), budget->limit());
          EXPECT_GT(actual->second(), budget->limit());
          EXPECT_EQ(s.buffer->bufferedBytes(), before);
          s.model.refused(offset, n, fin, *actual);
          return false;
        }
        EXPECT_EQ(actual.has_value(), expected.has_value()) << (actual ? actual->what() : "accepted");
        if (expected) {
          if (actual) {
            EXPECT_EQ(*actual, *expected) << actual->what();
          }
          s.model.refused(offset, n, fin, *expected);
          return false;
        }
        s.model.accepted(offset, n, fin);
        return true;
      };
      const auto read = [&](ModelStream& s) {
        // A peek shows the same bytes, also where they wrap around the window's end: both are the
        // stream's bytes at the read position, as many as the model reads (compared in place).
        const std::uint64_t at = s.model.readOffset;
        const auto peeked = s.buffer->peekContiguous();
        const std::size_t seenSize = peeked ? peeked->size() : 0;
        const bool seenRight = !peeked || sameBytes(at, *peeked);
        const auto got = s.buffer->readAllContiguous().value_or(std::vector<std::uint8_t>{});
        const auto [from, length] = s.model.read();
        EXPECT_EQ(seenSize, got.size());
        EXPECT_TRUE(seenRight) << "peeked bytes from " << at;
        EXPECT_EQ(got.size(), length);
        EXPECT_TRUE(sameBytes(from, got)) << "bytes from " << from;
      };
      // Every stream against its model and its memory bound; the budget holds what the streams are charged.
      // (Run after every step over every stream: each stream is compared in plain code, and the assertions
      // that name what differs run only for a stream that does.)
      const auto check = [&] {
        std::uint64_t charged = 0;
        for (const ModelStream& s : streams) {
          const DataBuffer& b = *s.buffer;
          const std::uint64_t allocated = b.memoryAllocated();
          const std::uint64_t bound = strictMemoryBound(b);
          const bool agrees = b.bufferedBytes() == static_cast<std::int64_t>(s.model.held) &&
                              b.segmentCount() == static_cast<std::int64_t>(s.model.ranges) &&
                              b.finalSize() == s.model.finalSize && allocated <= bound;
          if (!agrees) {
            ASSERT_EQ(b.bufferedBytes(), static_cast<std::int64_t>(s.model.held));
            ASSERT_EQ(b.segmentCount(), static_cast<std::int64_t>(s.model.ranges));
            ASSERT_EQ(b.finalSize(), s.model.finalSize);
            // Each stream within its own bound, whatever the others hold.
            ASSERT_LE(allocated, bound) << "contiguous " << b.contiguousBytesAvailable() << ", charged "
                                        << b.outOfOrderMemory() << ", " << b.pieceCount() << " pieces held, "
                                        << b.freePieceCount() << " free";
          }
          charged += b.outOfOrderMemory();
          farPieces = std::max<std::uint64_t>(farPieces, b.blockCount());
        }
        if (!budget) return;
        // Summed over the connection: the budget holds what the streams are charged, within its limit,
        // and keeps a few pieces within half of it.
        ASSERT_EQ(budget->held(), charged);
        ASSERT_LE(budget->held(), budget->limit());
        ASSERT_LE(budget->pooledBytes(), std::min<std::uint64_t>(budget->limit() / 2,
                                                                 ReassemblyBudget::kMaxPooledPieces * DataBuffer::kBlockSize));
      };
      std::size_t bursting = 0;  // burstsLeftUnread: the stream whose burst is under way
      for (int step = 0; step < row.steps; ++step) {
        if (row.sender == Sender::burstsLeftUnread || row.sender == Sender::burstsThenGapsLeftUnread) {
          // The stream bursting, or one whose burst was read: bytes in order (or past a gap) that
          // nobody reads.
          const bool unread = bursting == streams.size() || (bursting > 0 && rng() % 4 == 0);
          ModelStream& s = streams[unread ? rng() % bursting : bursting];
          if (unread) {
            const std::size_t n = 1 + rng() % 16;
            const std::uint64_t gap = row.sender == Sender::burstsThenGapsLeftUnread ? 1 + rng() % 64 : 0;
            if (insert(s, s.cursor + gap, n, false)) s.cursor += gap + n;
          } else if (s.cursor < s.length) {
            const std::uint64_t offset = std::max<std::uint64_t>(s.cursor, 1);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 + rng() % row.maxFragment, s.length - offset));
            if (insert(s, offset, n, false)) s.cursor = offset + n;
          } else {
            if (insert(s, 0, 1, false)) {
              read(s);
              ++bursting;
            }
          }
          check();
          if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
          continue;
        }
        ModelStream& s = streams[rng() % streams.size()];
        const unsigned what = rng() % 100;
        if (rng() % row.readOneIn == 0) {
          read(s);
        } else if (row.sender == Sender::uniform) {
          const std::uint64_t offset = rng() % s.length;
          insert(s, offset, rng() % row.maxFragment, rng() % 50 == 0);
        } else if (what < 65 && s.cursor < s.length) {
          // The next fragment in order, within the stream's window; one in six is lost.
          const std::uint64_t room = s.model.readOffset + s.model.limit - s.cursor;
          const std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>({1 + rng() % row.maxFragment, s.length - s.cursor, room}));
          if (n == 0) continue;
          const Piece p{s.cursor, n, s.cursor + n == s.length};
          s.cursor += n;
          if (rng() % 6 == 0 || !insert(s, p.offset, p.length, p.fin)) s.lost.push_back(p);
        } else if (what < 80 && !s.lost.empty()) {
          // A lost fragment again.
          const std::size_t i = rng() % s.lost.size();
          const Piece p = s.lost[i];
          s.lost.erase(s.lost.begin() + static_cast<std::ptrdiff_t>(i));
          if (!insert(s, p.offset, p.length, p.fin)) s.lost.push_back(p);
        } else {
          // A duplicate, or a fragment far ahead (or past the window), within the stream.
          const std::uint64_t span = s.model.limit + s.model.limit / 16;
          const std::uint64_t offset = s.model.readOffset + rng() % span;
          if (offset >= s.length) continue;
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 + rng() % row.maxFragment, s.length - offset));
          insert(s, offset, n, rng() % 200 == 0);
        }
        check();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
      }
      if (row.sender == Sender::lossy) {
        // Everything lost is sent again and the rest of each stream in order: every byte reads back.
        for (ModelStream& s : streams) {
          if (s.model.finalSize && *s.model.finalSize != s.length) continue;  // a FIN out of order ended it elsewhere
          std::sort(s.lost.begin(), s.lost.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
          for (const Piece& p : s.lost) {
            insert(s, p.offset, p.length, p.fin);
            read(s);
          }
          for (std::uint64_t o = s.cursor; o < s.length; o += 1200) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1200, s.length - o));
            insert(s, o, n, o + n == s.length);
            read(s);
          }
          EXPECT_TRUE(s.buffer->isComplete());
          EXPECT_LE(s.buffer->memoryAllocated(), DataBuffer::kRetainedCapacity);
          check();
        }
      }
      if (budget) {
        streams.clear();
        EXPECT_EQ(budget->held(), 0u);
      }
    }
    if (row.sender == Sender::lossy) {
      // The rows reach pieces held far out, past a stream's index.
      EXPECT_GT(farPieces, 0u);
    }
  }
}

// ---- loss of any shape ------------------------------------------------------------------

namespace {

constexpr std::size_t kPacket = 1200;

void putChecked(DataBuffer& b, std::uint64_t from, std::uint64_t to) {
  for (; from < to; from += kPacket) {
    put(b, from, static_cast<std::size_t>(std::min<std::uint64_t>(kPacket, to - from)));
    ASSERT_LE(b.memoryAllocated(), strictMemoryBound(b)) << "after bytes up to " << std::min<std::uint64_t>(from + kPacket, to);
  }
}

}  // namespace

// Packets lost with a chance, each repair arriving a number of packets later
// and, in some rows, itself lost again with the same chance (a gap held for
// several repair delays), the stream read after every packet: every byte
// reads back, the stream stays within its memory bound after every packet,
// and no received byte moves (what moves is the piece index's pointers, a
// pointer per piece about twice as the index doubles: a sixteenth of what
// arrives at most).
TEST(DataBufferMemory, LossOfAnyShapeMovesNoReceivedByte) {
  struct Row {
    unsigned lossPerMille;
    std::uint32_t delay;
    bool repairsLostAgain;
  };
  const Row rows[] = {{20, 200, false}, {100, 2000, false}, {20, 2000, true}, {100, 200, true}, {100, 2000, true}};
  constexpr std::uint32_t kPackets = 8000;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.lossPerMille / 10.0 << " % loss, repaired " << row.delay
                                      << " packets later" << (row.repairsLostAgain ? ", repairs lost again" : ""));
    std::mt19937 rng(row.lossPerMille * 7919 + row.delay);
    std::vector<std::uint32_t> order;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> repairs;  // (due once this packet was sent, packet)
    for (std::uint32_t i = 0; i < kPackets || !repairs.empty(); ++i) {
      if (i < kPackets) {
        if (rng() % 1000 < row.lossPerMille) repairs.emplace_back(i + row.delay, i);
        else order.push_back(i);
      }
      while (!repairs.empty() && repairs.front().first <= i) {
        const std::uint32_t packet = repairs.front().second;
        repairs.pop_front();
        if (row.repairsLostAgain && rng() % 1000 < row.lossPerMille) repairs.emplace_back(i + row.delay, packet);
        else order.push_back(packet);
      }
    }
    auto budget = std::make_shared<ReassemblyBudget>(20'000'000);
    DataBuffer b(kStreamWindow, budget);
    std::uint64_t readTo = 0;
    for (const std::uint32_t packet : order) {
      const std::uint64_t offset = std::uint64_t{packet} * kPacket;
      put(b, offset, kPacket, packet + 1 == kPackets);
      ASSERT_LE(b.memoryAllocated(), strictMemoryBound(b)) << "packet " << packet;
      if (auto bytes = b.readAllContiguous()) {
        ASSERT_TRUE(sameBytes(readTo, *bytes)) << "bytes from " << readTo;
        readTo += bytes->size();
      }
    }
    EXPECT_EQ(readTo, std::uint64_t{kPackets} * kPacket);
    EXPECT_TRUE(b.isComplete());
    EXPECT_LE(b.bytesMoved(), readTo / 16);
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_LE(b.memoryAllocated(), DataBuffer::kRetainedCapacity);
  }
}

// A peer that computes where the receive buffer's index reaches: a burst with
// bytes waiting past a gap behind it, the burst read at once (the index
// shrinks to what the bytes waiting justify), one byte at the read position,
// read, then rounds, each read alone: one byte at the far end and one at the
// read position. The far end starts anywhere from the index's reach to twice
// as far from the read position; whatever it does, the buffer stays within
// its bound and what it moves stays within a small multiple of what arrives.
TEST(DataBufferMemory, FarEndsAtTheIndexReachKeepTheHysteresis) {
  struct Case {
    const char* name;
    std::uint64_t burst;
    std::uint64_t gap;
    std::uint64_t waiting;
  };
  const Case cases[] = {
      {"900 KB burst, 80 KB gap, 240 KB waiting", 900000, 80000, 240000},
      {"192 KiB burst, 8 KiB gap, 64 KiB waiting", 192 << 10, 8 << 10, 64 << 10},
      {"8 MiB burst, 500 KiB gap, 1.5 MiB waiting", 8 << 20, 500 << 10, 1536 << 10},
  };
  constexpr int kRounds = 32;
  constexpr std::uint64_t kBound = 3;  // bytes moved per byte received in the rounds
  struct Setup {
    std::shared_ptr<ReassemblyBudget> budget;
    std::unique_ptr<DataBuffer> buffer;
    std::uint64_t readPosition = 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The burst, what waits past the gap, and a byte read: the window the rounds start with.
    const auto setup = [&] {
      Setup s{std::make_shared<ReassemblyBudget>(64 << 20), nullptr, c.burst};
      s.buffer = std::make_unique<DataBuffer>(kStreamWindow, s.budget);
      DataBuffer& b = *s.buffer;
      putChecked(b, 1, c.burst);
      putChecked(b, s.readPosition + c.gap, s.readPosition + c.gap + c.waiting);
      putChecked(b, 0, 1);
      // The burst reads back (compared with the stream's bytes in place, not with a copy built per setup).
      const auto burst = b.readAllContiguous();
      EXPECT_TRUE(burst && burst->size() == c.burst && sameBytes(0, *burst));
      putChecked(b, s.readPosition, s.readPosition + 1);
      EXPECT_EQ(b.readAllContiguous(), bufferBytes(s.readPosition, 1));
      ++s.readPosition;
      return s;
    };
    // How far from the read position the index reaches; every distance from there on for a while,
    // then in steps up to twice as far.
    const std::uint64_t room = [&] {
      const Setup s = setup();
      return s.buffer->windowEnd() - s.readPosition;
    }();
    ASSERT_GT(room, c.waiting);
    std::vector<std::uint64_t> distances;
    for (std::uint64_t d = room - 2; d <= room + 16; ++d) distances.push_back(d);
    for (std::uint64_t step = 1; step <= 16; ++step) distances.push_back(room + 16 + step * (room - 16) / 16);
    for (const std::uint64_t distance : distances) {
      SCOPED_TRACE(::testing::Message() << "the far end starts " << distance << " past the read position, the window "
                                        << room);
      Setup s = setup();
      DataBuffer& b = *s.buffer;
      std::uint64_t readPosition = s.readPosition;
      std::uint64_t far = readPosition + distance;
      const std::uint64_t movedBefore = b.bytesMoved();
      const std::uint64_t roomBefore = b.windowEnd() - readPosition;
      for (int round = 0; round < kRounds; ++round) {
        put(b, far++, 1);
        ASSERT_LE(b.memoryAllocated(), strictMemoryBound(b)) << "round " << round;
        put(b, readPosition, 1);
        ASSERT_LE(b.memoryAllocated(), strictMemoryBound(b)) << "round " << round;
        ASSERT_EQ(b.readAllContiguous(), bufferBytes(readPosition, 1)) << "round " << round;
        ++readPosition;
      }
      // At most one move of what the window spans (a far byte past its room), besides a small multiple of
      // what arrived.
      const std::uint64_t moved = b.bytesMoved() - movedBefore;
      if (moved > kBound * 2 * kRounds + roomBefore) {
        ADD_FAILURE() << moved << " bytes moved in " << kRounds << " rounds";
        break;  // the next distances fail alike
      }
    }
  }
}
