// Differential fuzzing of the reassembly buffer against a byte-map model:
// every insertion must give the same verdict, every read the same bytes. The
// memory the buffer holds is checked against its bounds after every step: the
// range count, the connection's out-of-order budget, blocks only where bytes
// are, and a receive window that reaches past a gap no further than the bytes
// held justify; once everything was read, a small window at most.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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

std::uint8_t valueAt(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + 7); }

[[noreturn]] void mismatch() { std::abort(); }

// The bytes held, by offset (their values follow from the offset).
struct Model {
  std::vector<std::uint64_t> present;  // a bit per offset
  std::uint64_t held = 0;
  explicit Model(std::uint64_t span) : present(span / 64 + 1, 0) {}
  bool has(std::uint64_t o) const { return o / 64 < present.size() && ((present[o / 64] >> (o % 64)) & 1) != 0; }
  void add(std::uint64_t o) {
    if (!has(o)) ++held;
    present[o / 64] |= std::uint64_t{1} << (o % 64);
  }
  void remove(std::uint64_t o) {
    if (has(o)) --held;
    present[o / 64] &= ~(std::uint64_t{1} << (o % 64));
  }
};

// Runs of the model's bytes that [start, end) overlaps or touches.
std::size_t runsTouching(const Model& model, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t from = start > 0 ? start - 1 : 0;
  std::size_t runs = 0;
  for (std::uint64_t o = from; o <= end; ++o) {
    if (model.has(o) && (o == from || !model.has(o - 1))) ++runs;
  }
  return runs;
}

}  // namespace

extern "C" int dataBufferSequence(const std::uint8_t* data, std::size_t size) {
  BufferInput in{{data, size}};
  const std::uint8_t mode = in.byte();
  // Small windows, or stream-sized ones with offsets far apart (where sparse
  // bytes go into blocks).
  const bool wide = (mode & 1) != 0;
  const std::uint64_t limit = wide ? 1 + (static_cast<std::uint64_t>(in.u16()) << 8) : 1 + in.u16() % 4096;
  const std::uint64_t spread = wide ? 1 + in.byte() % 64 : 1;
  // Half the runs with a budget that never binds: then it must never refuse.
  const bool budgetBinds = (mode & 2) != 0;
  auto budget = std::make_shared<ReassemblyBudget>(budgetBinds ? 1 + (static_cast<std::uint64_t>(in.u16()) << 4)
                                                               : UINT64_MAX / 2);
  std::optional<DataBuffer> buffer(std::in_place, limit, budget);
  // Offsets stay below 8192 * spread + 255 + 200.
  Model model(8192 * spread + 512);
  std::uint64_t readOffset = 0;
  std::uint64_t highest = 0;
  std::uint64_t peakHeld = 0;
  std::size_t modelRanges = 0;
  std::optional<std::uint64_t> finalSize;
  std::vector<std::uint8_t> frame;

  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    if (op == 0xfe) {
      // The connection closes: bytes past the first gap go, the contiguous ones stay.
      buffer->dropPastGap();
      std::uint64_t head = readOffset;
      while (model.has(head)) ++head;
      for (std::uint64_t o = head; o / 64 < model.present.size(); ++o) {
        if (o % 64 == 0 && model.present[o / 64] == 0) {
          o += 63;
          continue;
        }
        model.remove(o);
      }
      modelRanges = head > readOffset ? 1 : 0;
      if (buffer->bufferedBytes() != static_cast<std::int64_t>(model.held)) mismatch();
      if (buffer->outOfOrderMemory() != 0 || buffer->blockCount() != 0) mismatch();
    } else if (op % 5 == 0) {
      auto got = buffer->readAllContiguous();
      std::vector<std::uint8_t> expect;
      if (model.has(readOffset)) --modelRanges;
      while (model.has(readOffset)) {
        expect.push_back(valueAt(readOffset));
        model.remove(readOffset);
        ++readOffset;
      }
      if (got.value_or(std::vector<std::uint8_t>{}) != expect) mismatch();
      // Everything read: at most a small window stays.
      if (model.held == 0 && buffer->memoryAllocated() > DataBuffer::kRetainedCapacity) mismatch();
      if (buffer->isComplete() != (finalSize && readOffset == *finalSize && model.held == 0)) mismatch();
    } else {
      const std::uint64_t offset = (in.u16() % 8192) * spread + (wide ? in.byte() : 0);
      const std::size_t length = in.byte() % 200;
      const bool fin = (op & 0x80) != 0 && (op & 0x40) != 0;
      const std::uint64_t end = offset + length;
      frame.resize(length);
      for (std::size_t i = 0; i < length; ++i) frame[i] = valueAt(offset + i);

      std::optional<DataBufferError> expected;
      if (!fin && finalSize && end > *finalSize) {
        expected = DataBufferError::dataExceedsFinalSize(*finalSize, end);
      } else if (fin && !finalSize && highest > end) {
        expected = DataBufferError::dataExceedsFinalSize(end, highest);
      } else if (fin && finalSize && *finalSize != end) {
        expected = DataBufferError::finalSizeMismatch(*finalSize, end);
      }
      const std::uint64_t from = std::max(offset, readOffset);
      std::uint64_t fresh = 0;
      for (std::uint64_t o = from; o < end; ++o) fresh += model.has(o) ? 0 : 1;
      if (!expected && length > 0 && end > readOffset && fresh > 0) {
        if (model.held + fresh > limit) {
          expected = DataBufferError::bufferOverflow(limit, model.held + fresh);
        } else if (end - readOffset > limit) {
          expected = DataBufferError::bufferOverflow(limit, end - readOffset);
        } else {
          const std::size_t after = modelRanges + 1 - runsTouching(model, from, end);
          if (after > DataBuffer::kMaxRanges && after > modelRanges) {
            expected = DataBufferError::tooManyRanges(DataBuffer::kMaxRanges, after);
          }
        }
      }
      std::optional<DataBufferError> actual;
      try {
        buffer->insert(offset, frame, fin);
      } catch (const DataBufferError& e) {
        actual = e;
      }
      // The budget's verdict depends on where the bytes would go; a refusal
      // must name the limit and a need past it, and change nothing.
      const bool refusedByBudget = !expected && actual && actual->kind() == DataBufferError::Kind::outOfOrderLimit;
      if (refusedByBudget) {
        if (!budgetBinds || actual->first() != budget->limit() || actual->second() <= budget->limit()) mismatch();
        if (buffer->bufferedBytes() != static_cast<std::int64_t>(model.held)) mismatch();
        if (fin && !finalSize) finalSize = end;
      } else {
        if (actual.has_value() != expected.has_value()) mismatch();
        if (expected) {
          if (!(*actual == *expected)) mismatch();
          if (fin && !finalSize && expected->kind() != DataBufferError::Kind::finalSizeMismatch &&
              expected->kind() != DataBufferError::Kind::dataExceedsFinalSize) {
            finalSize = end;
          }
        } else {
          if (fin) finalSize = end;
          if (fresh > 0 && end > readOffset) modelRanges = modelRanges + 1 - runsTouching(model, from, end);
          for (std::uint64_t o = from; o < end; ++o) model.add(o);
          if (length > 0 && end > highest) highest = end;
          if (buffer->bufferedBytes() != static_cast<std::int64_t>(model.held)) mismatch();
          if (static_cast<std::uint64_t>(buffer->bufferedBytes()) > limit) mismatch();
        }
      }
    }

    // Bounds on what is held.
    const std::uint64_t held = model.held;
    peakHeld = std::max(peakHeld, held);
    if (static_cast<std::size_t>(buffer->segmentCount()) != modelRanges) mismatch();
    if (modelRanges > DataBuffer::kMaxRanges) mismatch();
    if (budget->held() != buffer->outOfOrderMemory()) mismatch();
    if (budget->held() > budget->limit()) mismatch();
    // Blocks only where bytes are (one more may straddle the window's end).
    if (buffer->blockCount() > held + 1) mismatch();
    // Every range past the first gap is charged for its bookkeeping.
    const std::size_t rangesPastGap = modelRanges - (model.has(readOffset) ? 1 : 0);
    const std::uint64_t blockMemory = buffer->blockCount() * (DataBuffer::kBlockSize + DataBuffer::kBlockOverhead) +
                                      rangesPastGap * DataBuffer::kRangeOverhead;
    if (buffer->outOfOrderMemory() < blockMemory) mismatch();
    const std::uint64_t windowPastGap = buffer->outOfOrderMemory() - blockMemory;
    if (windowPastGap > std::max(DataBuffer::kDenseSpan, 2 * peakHeld)) mismatch();
    if (op == 0xff) {
      // The stream ends: everything it held goes back.
      buffer.reset();
      if (budget->held() != 0) mismatch();
      break;
    }
  }
  buffer.reset();
  if (budget->held() != 0) mismatch();
  return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return dataBufferSequence(data, size); }
#endif
