#include "corvalis/quic/stream/data_buffer.h"

#include <algorithm>
#include <cstring>

namespace corvalis::quic {

namespace {
std::string errorText(DataBufferError::Kind kind, std::uint64_t a, std::uint64_t b) {
  switch (kind) {
    case DataBufferError::Kind::bufferOverflow:
      return "stream receive buffer overflow: limit " + std::to_string(a) + ", requested " + std::to_string(b);
    case DataBufferError::Kind::finalSizeMismatch:
      return "stream final size mismatch: expected " + std::to_string(a) + ", received " + std::to_string(b);
    case DataBufferError::Kind::dataExceedsFinalSize:
      return "stream data exceeds final size: final size " + std::to_string(a) + ", data end " + std::to_string(b);
  }
  return "stream receive buffer error";
}
}  // namespace

DataBufferError::DataBufferError(Kind kind, std::uint64_t a, std::uint64_t b)
    : kind_(kind), first_(a), second_(b), text_(errorText(kind, a, b)) {}

DataBuffer::DataBuffer(std::uint64_t maxBufferSize) : maxBufferSize_(maxBufferSize) {}

void DataBuffer::insert(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin) {
  const std::uint64_t end = offset + data.size();

  if (!fin && finalSize_ && end > *finalSize_) throw DataBufferError::dataExceedsFinalSize(*finalSize_, end);
  if (fin && !finalSize_) {
    // Bytes already read count too: a final size below them is as wrong as
    // one below buffered bytes.
    if (highestEnd_ > end) throw DataBufferError::dataExceedsFinalSize(end, highestEnd_);
    finalSize_ = end;
  } else if (fin && *finalSize_ != end) {
    throw DataBufferError::finalSizeMismatch(*finalSize_, end);
  }

  if (data.empty() || end <= readOffset_) return;
  if (offset < readOffset_) {
    data = data.subspan(static_cast<std::size_t>(readOffset_ - offset));
    offset = readOffset_;
  }

  const std::uint64_t newBytes = (end - offset) - present_.coveredIn(offset, end);
  if (newBytes == 0) return;
  const std::uint64_t total = static_cast<std::uint64_t>(totalBytes_) + newBytes;
  if (total > maxBufferSize_) throw DataBufferError::bufferOverflow(maxBufferSize_, total);
  if (end - readOffset_ > maxBufferSize_) throw DataBufferError::bufferOverflow(maxBufferSize_, end - readOffset_);

  const std::uint64_t needed = end - storageBase_;
  if (storage_.size() < needed) storage_.resize(static_cast<std::size_t>(needed));
  present_.forEachGap(offset, end, [&](std::uint64_t s, std::uint64_t e) {
    std::memcpy(storage_.data() + (s - storageBase_), data.data() + (s - offset), static_cast<std::size_t>(e - s));
  });
  present_.insert(offset, end);
  totalBytes_ += static_cast<std::int64_t>(newBytes);
  if (end > highestEnd_) highestEnd_ = end;
}

std::optional<std::vector<std::uint8_t>> DataBuffer::readContiguous() {
  const auto first = present_.first();
  if (!first || first->first != readOffset_) return std::nullopt;
  const std::uint64_t len = first->second - first->first;
  const auto* begin = storage_.data() + (readOffset_ - storageBase_);
  std::vector<std::uint8_t> out(begin, begin + len);
  present_.erase(first->first, first->second);
  totalBytes_ -= static_cast<std::int64_t>(len);
  readOffset_ += len;
  compact();
  return out;
}

std::optional<std::vector<std::uint8_t>> DataBuffer::readAllContiguous() {
  // Neighbouring ranges are always merged, so one step takes every readable byte.
  auto out = readContiguous();
  if (out && out->empty()) return std::nullopt;
  return out;
}

std::optional<std::span<const std::uint8_t>> DataBuffer::peekContiguous() const {
  const auto first = present_.first();
  if (!first || first->first != readOffset_) return std::nullopt;
  return std::span<const std::uint8_t>(storage_.data() + (readOffset_ - storageBase_),
                                       static_cast<std::size_t>(first->second - first->first));
}

void DataBuffer::compact() {
  const std::uint64_t consumed = readOffset_ - storageBase_;
  if (present_.empty()) {
    storage_.clear();
    storageBase_ = readOffset_;
    return;
  }
  if (consumed > 4096 && consumed > storage_.size() / 2) {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(consumed));
    storageBase_ = readOffset_;
  }
}

bool DataBuffer::hasGap() const {
  const auto first = present_.first();
  return first && readOffset_ < first->first;
}

bool DataBuffer::isComplete() const { return finalSize_ && readOffset_ == *finalSize_ && present_.empty(); }

std::int64_t DataBuffer::contiguousBytesAvailable() const {
  const auto first = present_.first();
  if (!first || first->first != readOffset_) return 0;
  return static_cast<std::int64_t>(first->second - first->first);
}

std::optional<std::uint64_t> DataBuffer::remainingBytes() const {
  if (!finalSize_) return std::nullopt;
  return readOffset_ > *finalSize_ ? 0 : *finalSize_ - readOffset_;
}

void DataBuffer::reset() {
  present_.clear();
  storage_.clear();
  storage_.shrink_to_fit();
  storageBase_ = 0;
  totalBytes_ = 0;
  readOffset_ = 0;
  highestEnd_ = 0;
  finalSize_.reset();
}

}  // namespace corvalis::quic
