// Differential fuzzing of the reassembly buffers of one connection against a
// byte-map model: up to three streams share one out-of-order budget, and every
// insertion must give the same verdict, every read the same bytes. The memory
// is checked against its bounds after every step: the range count, the
// connection's budget (what it holds is what the streams are charged, summed,
// never past its limit, the pieces it keeps within their bound), pieces only
// where bytes are (what a stream is charged past its gap is a piece for each
// of its pieces there, each holding a byte at least), and each stream's memory within twice what it must hold (the
// contiguous bytes and what is charged past the gap) with a small stream's
// room besides, right after every insertion as after every read, whatever
// its neighbours hold; once everything was read, that small room at most.
// Streams range from a few hundred bytes to several MiB with fragments up to
// 64 KiB, so their piece indexes grow, shrink while bytes wait past a gap, and
// leave pieces far out (the fuzzer says once when it first got there).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/quic/stream/data_buffer.h"
#include "../quic_transport/fuzz_input.h"

using corvalis::quic::DataBuffer;
using corvalis::quic::DataBufferError;
using corvalis::quic::ReassemblyBudget;

namespace {

struct BufferInput : corvalis::quic::fuzzing::FuzzInput {
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
};

// The stream's bytes follow from their offsets and repeat every 256 of them.
constexpr std::size_t kMaxFragment = 65535;
std::span<const std::uint8_t> streamBytes(std::uint64_t offset, std::size_t n) {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> out(kMaxFragment + 256);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
  }();
  return std::span<const std::uint8_t>(pattern).subspan(static_cast<std::size_t>(offset % 256), n);
}

[[noreturn]] void mismatch() { std::abort(); }

// The bytes one stream holds, a bit per offset from `baseWord` * 64 on (none
// below the read position), with the counts the buffer must agree with.
struct Model {
  std::vector<std::uint64_t> bits;
  std::uint64_t baseWord = 0;
  std::uint64_t held = 0;
  std::size_t ranges = 0;
  std::uint64_t readOffset = 0;
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> finalSize;

  std::uint64_t word(std::uint64_t i) const {
    return i >= baseWord && i - baseWord < bits.size() ? bits[static_cast<std::size_t>(i - baseWord)] : 0;
  }
  bool has(std::uint64_t o) const { return ((word(o / 64) >> (o % 64)) & 1) != 0; }
  static std::uint64_t mask(std::uint64_t i, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t lo = i * 64;
    const std::uint64_t from = start > lo ? start - lo : 0;
    const std::uint64_t to = end < lo + 64 ? end - lo : 64;
    if (from >= to) return 0;
    const std::uint64_t upper = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    return upper & ~((std::uint64_t{1} << from) - 1);
  }
  std::uint64_t heldIn(std::uint64_t start, std::uint64_t end) const {
    std::uint64_t n = 0;
    for (std::uint64_t i = start / 64; start < end && i <= (end - 1) / 64; ++i) {
      n += static_cast<std::uint64_t>(std::popcount(word(i) & mask(i, start, end)));
    }
    return n;
  }
  std::uint64_t runStartsIn(std::uint64_t start, std::uint64_t end) const {
    std::uint64_t n = 0;
    for (std::uint64_t i = start / 64; start < end && i <= (end - 1) / 64; ++i) {
      const std::uint64_t before = (word(i) << 1) | (i > 0 ? word(i - 1) >> 63 : 0);
      n += static_cast<std::uint64_t>(std::popcount(word(i) & ~before & mask(i, start, end)));
    }
    return n;
  }
  // Runs of held bytes that [start, end) overlaps or touches.
  std::size_t runsTouching(std::uint64_t start, std::uint64_t end) const {
    const std::uint64_t from = start > 0 ? start - 1 : 0;
    return static_cast<std::size_t>((has(from) ? 1 : 0) + runStartsIn(from + 1, end + 1));
  }
  void setRange(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t last = (end - 1) / 64;
    if (last - baseWord >= bits.size()) bits.resize(static_cast<std::size_t>(last - baseWord + 1), 0);
    for (std::uint64_t i = start / 64; i <= last; ++i) bits[static_cast<std::size_t>(i - baseWord)] |= mask(i, start, end);
  }
  void clearFrom(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t i = start / 64; start < end && i <= (end - 1) / 64; ++i) {
      if (i >= baseWord && i - baseWord < bits.size()) bits[static_cast<std::size_t>(i - baseWord)] &= ~mask(i, start, end);
    }
  }
  // The end of the run of held bytes from `o` (o itself when it is not held).
  std::uint64_t runEnd(std::uint64_t o) const {
    while (has(o)) {
      const std::uint64_t rest = ~word(o / 64) >> (o % 64);
      o += rest == 0 ? 64 - o % 64 : static_cast<std::uint64_t>(std::countr_zero(rest));
    }
    return o;
  }
  void consumed() {
    // Words below the read position hold nothing any more.
    const std::uint64_t below = readOffset / 64;
    if (below > baseWord + 4096) {
      const std::uint64_t drop = std::min<std::uint64_t>(below - baseWord, bits.size());
      bits.erase(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(drop));
      baseWord = below;
    }
  }
};

struct FuzzedStream {
  std::optional<DataBuffer> buffer;
  Model model;
  std::uint64_t limit = 0;
  std::uint64_t cursor = 0;  // where the next bytes in order go
};

// What a stream's receive buffer may have allocated at any moment, whatever
// its neighbours hold: twice what it must hold (the contiguous bytes and what
// is charged past its gap), with a small stream's free pieces and index and
// the first range's bookkeeping besides.
std::uint64_t memoryAllowed(const DataBuffer& b) {
  return 2 * (static_cast<std::uint64_t>(b.contiguousBytesAvailable()) + b.outOfOrderMemory()) +
         2 * DataBuffer::kRetainedCapacity + DataBuffer::kRangeOverhead;
}

void checkStream(const FuzzedStream& s) {
  const DataBuffer& b = *s.buffer;
  const Model& model = s.model;
  if (b.bufferedBytes() != static_cast<std::int64_t>(model.held)) mismatch();
  if (static_cast<std::size_t>(b.segmentCount()) != model.ranges) mismatch();
  if (model.ranges > DataBuffer::kMaxRanges) mismatch();
  if (b.finalSize() != model.finalSize) mismatch();
  // Pieces only where bytes are.
  if (b.pieceCount() > model.held) mismatch();
  // Past the gap: a charged piece for every piece that holds bytes there (at
  // least enough for them, at most one a byte), the pieces far out among
  // them, and the bookkeeping of every range.
  const std::uint64_t head = model.runEnd(model.readOffset);
  const std::uint64_t pastGap = model.held - (head - model.readOffset);
  const std::size_t rangesPastGap = model.ranges - (head > model.readOffset ? 1 : 0);
  const std::uint64_t rangeMemory = rangesPastGap * DataBuffer::kRangeOverhead;
  constexpr std::uint64_t kPieceCost = DataBuffer::kBlockSize + DataBuffer::kBlockOverhead;
  if (b.outOfOrderMemory() < rangeMemory || (b.outOfOrderMemory() - rangeMemory) % kPieceCost != 0) mismatch();
  const std::uint64_t charged = (b.outOfOrderMemory() - rangeMemory) / kPieceCost;
  if (charged > pastGap || charged * DataBuffer::kBlockSize < pastGap || b.blockCount() > charged) mismatch();
  // Each stream within its own bound, whatever its neighbours hold.
  if (b.memoryAllocated() > memoryAllowed(b)) mismatch();
}

}  // namespace

extern "C" int dataBufferSequence(const std::uint8_t* data, std::size_t size) {
  BufferInput in{{data, size}};
  const std::uint8_t mode = in.byte();
  // Small windows; stream-sized ones with offsets far apart (where sparse bytes
  // go into blocks); or windows of 1 to 5 MiB with fragments up to 64 KiB.
  enum class Windows : std::uint8_t { small, sparse, large };
  const Windows windows = (mode & 3) == 0 ? Windows::small : (mode & 3) == 1 ? Windows::sparse : Windows::large;
  const std::size_t streamCount = 1 + (mode >> 3) % 3;
  // Half the runs with a budget that never binds: then it must never refuse.
  const bool budgetBinds = (mode & 4) != 0;
  auto budget = std::make_shared<ReassemblyBudget>(budgetBinds ? 1 + (static_cast<std::uint64_t>(in.u16()) << 4)
                                                               : UINT64_MAX / 2);
  const std::uint64_t spread = windows == Windows::sparse ? 1 + in.byte() % 64 : 1;
  std::vector<FuzzedStream> streams(streamCount);
  const auto open = [&](FuzzedStream& s) {
    switch (windows) {
      case Windows::small: s.limit = 1 + in.u16() % 4096; break;
      case Windows::sparse: s.limit = 1 + (static_cast<std::uint64_t>(in.u16()) << 8); break;
      case Windows::large: s.limit = (1 << 20) + (static_cast<std::uint64_t>(in.u16()) << 6); break;
    }
    s.buffer.emplace(s.limit, budget);
    s.model = Model{};
    s.cursor = 0;
  };
  for (FuzzedStream& s : streams) open(s);
  // Whether the runs got to pieces held far out (said once).
  static bool toldFar = false;

  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    FuzzedStream& s = streams[(op >> 4) % streamCount];
    Model& model = s.model;
    if (op == 0xfe) {
      // The connection closes: bytes past the first gap go, the contiguous ones stay.
      s.buffer->dropPastGap();
      const std::uint64_t head = model.runEnd(model.readOffset);
      model.clearFrom(head, (model.baseWord + model.bits.size()) * 64);
      model.held = head - model.readOffset;
      model.ranges = head > model.readOffset ? 1 : 0;
      if (s.buffer->outOfOrderMemory() != 0 || s.buffer->blockCount() != 0) mismatch();
      if (s.buffer->pieceCount() > model.held / DataBuffer::kBlockSize + 2) mismatch();
    } else if (op == 0xff) {
      // The stream ends; a new one takes its place. What it held goes back.
      const std::uint64_t charged = s.buffer->outOfOrderMemory();
      const std::uint64_t before = budget->held();
      s.buffer.reset();
      if (budget->held() != before - charged) mismatch();
      open(s);
    } else if (op % 5 == 0) {
      auto got = s.buffer->readAllContiguous();
      const std::uint64_t from = model.readOffset;
      const std::uint64_t end = model.runEnd(from);
      if (end > from) {
        --model.ranges;
        model.clearFrom(from, end);
        model.held -= end - from;
        model.readOffset = end;
        model.consumed();
      }
      const std::size_t length = got ? got->size() : 0;
      if (length != end - from) mismatch();
      for (std::size_t i = 0; i < length; i += kMaxFragment) {
        const std::size_t n = std::min(kMaxFragment, length - i);
        if (std::memcmp(got->data() + i, streamBytes(from + i, n).data(), n) != 0) mismatch();
      }
      // Everything read: at most a small stream's room stays.
      if (model.held == 0 && s.buffer->memoryAllocated() > DataBuffer::kRetainedCapacity) mismatch();
      if (s.buffer->isComplete() != (model.finalSize && model.readOffset == *model.finalSize && model.held == 0)) {
        mismatch();
      }
    } else {
      // Where: the next bytes in order, ahead of them, from the read position, or anywhere.
      const std::uint8_t where = (op >> 2) & 3;
      const bool large = windows == Windows::large;
      const std::size_t length = large ? in.u16() % (kMaxFragment + 1) : in.byte() % 200;
      std::uint64_t offset = 0;
      switch (where) {
        case 0: offset = s.cursor; break;
        case 1: offset = s.cursor + (large ? static_cast<std::uint64_t>(in.u16()) << 4 : in.byte()); break;
        case 2: offset = model.readOffset + (large ? static_cast<std::uint64_t>(in.u16()) << 2 : in.byte()); break;
        default:
          offset = large ? static_cast<std::uint64_t>(in.u16()) << 6
                         : (in.u16() % 8192) * spread + (windows == Windows::sparse ? in.byte() : 0);
      }
      const bool fin = in.byte() >= 0xf8;
      const std::uint64_t end = offset + length;

      std::optional<DataBufferError> expected;
      if (!fin && model.finalSize && end > *model.finalSize) {
        expected = DataBufferError::dataExceedsFinalSize(*model.finalSize, end);
      } else if (fin && !model.finalSize && model.highest > end) {
        expected = DataBufferError::dataExceedsFinalSize(end, model.highest);
      } else if (fin && model.finalSize && *model.finalSize != end) {
        expected = DataBufferError::finalSizeMismatch(*model.finalSize, end);
      }
      const std::uint64_t from = std::max(offset, model.readOffset);
      const std::uint64_t fresh = end > from ? (end - from) - model.heldIn(from, end) : 0;
      if (!expected && length > 0 && end > model.readOffset && fresh > 0) {
        if (model.held + fresh > s.limit) {
          expected = DataBufferError::bufferOverflow(s.limit, model.held + fresh);
        } else if (end - model.readOffset > s.limit) {
          expected = DataBufferError::bufferOverflow(s.limit, end - model.readOffset);
        } else {
          const std::size_t after = model.ranges + 1 - model.runsTouching(from, end);
          if (after > DataBuffer::kMaxRanges && after > model.ranges) {
            expected = DataBufferError::tooManyRanges(DataBuffer::kMaxRanges, after);
          }
        }
      }
      std::optional<DataBufferError> actual;
      try {
        s.buffer->insert(offset, streamBytes(offset, length), fin);
      } catch (const DataBufferError& e) {
        actual = e;
      }
      // The budget's verdict depends on where the bytes would go; a refusal
      // must name the limit and a need past it, and change nothing.
      const bool refusedByBudget = !expected && actual && actual->kind() == DataBufferError::Kind::outOfOrderLimit;
      if (refusedByBudget) {
        if (!budgetBinds || actual->first() != budget->limit() || actual->second() <= budget->limit()) mismatch();
        if (s.buffer->bufferedBytes() != static_cast<std::int64_t>(model.held)) mismatch();
        if (fin && !model.finalSize) model.finalSize = end;
      } else {
        if (actual.has_value() != expected.has_value()) mismatch();
        if (expected) {
          if (!(*actual == *expected)) mismatch();
          if (fin && !model.finalSize && expected->kind() != DataBufferError::Kind::finalSizeMismatch &&
              expected->kind() != DataBufferError::Kind::dataExceedsFinalSize) {
            model.finalSize = end;
          }
        } else {
          if (fin) model.finalSize = end;
          if (fresh > 0 && end > model.readOffset) {
            model.ranges = model.ranges + 1 - model.runsTouching(from, end);
            model.setRange(from, end);
            model.held += fresh;
          }
          if (length > 0 && end > model.highest) model.highest = end;
          if (where == 0) s.cursor = end;
        }
      }
      if (where == 0 && actual) s.cursor = end;  // the bytes in order go on past a refused fragment too
    }

    // Bounds on what every stream and the connection hold: each stream
    // within its own, and the charges summed against the budget.
    std::uint64_t charged = 0;
    bool far = false;
    for (const FuzzedStream& each : streams) {
      checkStream(each);
      charged += each.buffer->outOfOrderMemory();
      far = far || each.buffer->blockCount() > 0;
    }
    if (budget->held() != charged) mismatch();
    if (budget->held() > budget->limit()) mismatch();
    // The pieces the connection keeps, within their few and half the limit.
    if (budget->pooledBytes() > budget->poolCapacity() || budget->poolCapacity() > budget->limit() / 2) mismatch();
#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
    if (!toldFar && far) {
      toldFar = true;
      std::fprintf(stderr, "data_buffer_fuzzer: pieces were held past a stream's index\n");
    }
#else
    (void)toldFar;
    (void)far;
#endif
  }
  streams.clear();
  if (budget->held() != 0) mismatch();
  return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return dataBufferSequence(data, size); }
#endif
