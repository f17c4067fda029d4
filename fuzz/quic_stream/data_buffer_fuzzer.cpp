// Differential fuzzing of the reassembly buffer against a byte-map model:
// every insertion must give the same verdict, every read the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "corvalis/quic/stream/data_buffer.h"
#include "../quic_transport/fuzz_input.h"

using corvalis::quic::DataBuffer;
using corvalis::quic::DataBufferError;

namespace {

struct BufferInput : corvalis::quic::fuzzing::FuzzInput {
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
};

std::uint8_t valueAt(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + 7); }

[[noreturn]] void mismatch() { std::abort(); }

}  // namespace

extern "C" int dataBufferSequence(const std::uint8_t* data, std::size_t size) {
  BufferInput in{{data, size}};
  const std::uint64_t limit = 1 + in.u16() % 4096;
  DataBuffer buffer(limit);
  std::map<std::uint64_t, std::uint8_t> model;
  std::uint64_t readOffset = 0;
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> finalSize;
  std::vector<std::uint8_t> frame;

  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    if (op % 5 == 0) {
      auto got = buffer.readAllContiguous();
      std::vector<std::uint8_t> expect;
      while (true) {
        auto it = model.find(readOffset);
        if (it == model.end()) break;
        expect.push_back(it->second);
        model.erase(it);
        ++readOffset;
      }
      if (got.value_or(std::vector<std::uint8_t>{}) != expect) mismatch();
      if (buffer.isComplete() != (finalSize && readOffset == *finalSize && model.empty())) mismatch();
      continue;
    }
    const std::uint64_t offset = in.u16() % 8192;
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
    std::uint64_t fresh = 0;
    for (std::uint64_t o = offset > readOffset ? offset : readOffset; o < end; ++o) fresh += model.count(o) ? 0 : 1;
    if (!expected && length > 0 && end > readOffset && fresh > 0) {
      if (model.size() + fresh > limit) {
        expected = DataBufferError::bufferOverflow(limit, model.size() + fresh);
      } else if (end - readOffset > limit) {
        expected = DataBufferError::bufferOverflow(limit, end - readOffset);
      }
    }
    std::optional<DataBufferError> actual;
    try {
      buffer.insert(offset, frame, fin);
    } catch (const DataBufferError& e) {
      actual = e;
    }
    if (actual.has_value() != expected.has_value()) mismatch();
    if (expected) {
      if (!(*actual == *expected)) mismatch();
      if (fin && !finalSize && expected->kind() == DataBufferError::Kind::bufferOverflow) finalSize = end;
      continue;
    }
    if (fin) finalSize = end;
    for (std::uint64_t o = offset > readOffset ? offset : readOffset; o < end; ++o) model.emplace(o, valueAt(o));
    if (length > 0 && end > highest) highest = end;
    if (buffer.bufferedBytes() != static_cast<std::int64_t>(model.size())) mismatch();
    if (static_cast<std::uint64_t>(buffer.bufferedBytes()) > limit) mismatch();
  }
  return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return dataBufferSequence(data, size); }
#endif
