// Receive-side reassembly of one stream: puts out-of-order, duplicated and
// overlapping STREAM data back in order, enforces the final size and bounds
// the memory the stream may hold.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvalis/quic/stream/interval_set.h"

namespace corvalis::quic {

class DataBufferError : public std::exception {
 public:
  enum class Kind : std::uint8_t { bufferOverflow, finalSizeMismatch, dataExceedsFinalSize };

  static DataBufferError bufferOverflow(std::uint64_t maxSize, std::uint64_t requested) {
    return DataBufferError(Kind::bufferOverflow, maxSize, requested);
  }
  static DataBufferError finalSizeMismatch(std::uint64_t expected, std::uint64_t received) {
    return DataBufferError(Kind::finalSizeMismatch, expected, received);
  }
  static DataBufferError dataExceedsFinalSize(std::uint64_t finalSize, std::uint64_t receivedEnd) {
    return DataBufferError(Kind::dataExceedsFinalSize, finalSize, receivedEnd);
  }

  Kind kind() const noexcept { return kind_; }
  // bufferOverflow: (maxSize, requested); finalSizeMismatch: (expected,
  // received); dataExceedsFinalSize: (finalSize, receivedEnd).
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const DataBufferError& a, const DataBufferError& b) noexcept {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_;
  }

 private:
  DataBufferError(Kind kind, std::uint64_t a, std::uint64_t b);

  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string text_;
};

// The abstract surface of a receive buffer.
class ReceiveBuffer {
 public:
  virtual ~ReceiveBuffer() = default;
  virtual void insert(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual std::optional<std::vector<std::uint8_t>> readContiguous() = 0;
  virtual bool isComplete() const = 0;
  virtual std::int64_t contiguousBytesAvailable() const = 0;
  virtual bool isEmpty() const = 0;
  virtual std::int64_t bufferedBytes() const = 0;
  virtual bool finalSizeKnown() const = 0;
  virtual void reset() = 0;
};

// Received bytes are kept in one window that starts at the read position; an
// interval set records which of its ranges hold data. Inserting a fragment
// copies its new bytes once and costs O(log n) in the number of buffered
// ranges. The window never reaches further than `maxBufferSize` bytes past
// the read position, so memory stays bounded whatever the gaps.
class DataBuffer final : public ReceiveBuffer {
 public:
  explicit DataBuffer(std::uint64_t maxBufferSize);

  // Throws DataBufferError; a failed insertion changes nothing but a final
  // size fixed by the same call.
  void insert(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin) override;

  std::optional<std::vector<std::uint8_t>> readContiguous() override;
  std::optional<std::vector<std::uint8_t>> readAllContiguous();
  // The readable bytes, without consuming them; valid until the next change.
  std::optional<std::span<const std::uint8_t>> peekContiguous() const;

  bool hasGap() const;
  bool isComplete() const override;
  bool finalSizeKnown() const override { return finalSize_.has_value(); }
  std::int64_t contiguousBytesAvailable() const override;
  std::int64_t bufferedBytes() const override { return totalBytes_; }
  bool isEmpty() const override { return present_.empty(); }
  std::int64_t segmentCount() const { return static_cast<std::int64_t>(present_.size()); }
  std::optional<std::uint64_t> remainingBytes() const;
  void reset() override;

  std::uint64_t readOffset() const noexcept { return readOffset_; }
  std::optional<std::uint64_t> finalSize() const noexcept { return finalSize_; }
  std::uint64_t maxBufferSize() const noexcept { return maxBufferSize_; }
  // Highest end offset of any byte accepted so far, read or not.
  std::uint64_t highestReceivedEnd() const noexcept { return highestEnd_; }

 private:
  void compact();

  IntervalSet present_;               // buffered, unread ranges (all >= readOffset_)
  std::vector<std::uint8_t> storage_;  // storage_[i] holds offset storageBase_ + i
  std::uint64_t storageBase_ = 0;
  std::int64_t totalBytes_ = 0;
  std::uint64_t readOffset_ = 0;
  std::uint64_t highestEnd_ = 0;  // highest end offset of any byte accepted
  std::optional<std::uint64_t> finalSize_;
  std::uint64_t maxBufferSize_;
};

}  // namespace corvalis::quic
