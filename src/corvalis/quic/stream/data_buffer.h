// Receive-side reassembly of one stream: puts out-of-order, duplicated and
// overlapping STREAM data back in order, enforces the final size and bounds
// the memory the stream may hold.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/quic/stream/interval_set.h"

namespace corvalis::quic {

class DataBufferError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    bufferOverflow,
    finalSizeMismatch,
    dataExceedsFinalSize,
    // Past the bounds on what a peer may make us hold for data that arrived
    // ahead of a gap: no flow-control rule was broken, the connection closes
    // because we will not hold more (RFC 9000 section 21.7).
    tooManyRanges,
    outOfOrderLimit,
  };

  static DataBufferError bufferOverflow(std::uint64_t maxSize, std::uint64_t requested) {
    return DataBufferError(Kind::bufferOverflow, maxSize, requested);
  }
  static DataBufferError finalSizeMismatch(std::uint64_t expected, std::uint64_t received) {
    return DataBufferError(Kind::finalSizeMismatch, expected, received);
  }
  static DataBufferError dataExceedsFinalSize(std::uint64_t finalSize, std::uint64_t receivedEnd) {
    return DataBufferError(Kind::dataExceedsFinalSize, finalSize, receivedEnd);
  }
  static DataBufferError tooManyRanges(std::uint64_t maxRanges, std::uint64_t requested) {
    return DataBufferError(Kind::tooManyRanges, maxRanges, requested);
  }
  static DataBufferError outOfOrderLimit(std::uint64_t limit, std::uint64_t requested) {
    return DataBufferError(Kind::outOfOrderLimit, limit, requested);
  }

  Kind kind() const noexcept { return kind_; }
  // bufferOverflow: (maxSize, requested); finalSizeMismatch: (expected,
  // received); dataExceedsFinalSize: (finalSize, receivedEnd);
  // tooManyRanges: (maxRanges, requested); outOfOrderLimit: (limit, requested
  // memory of the connection's out-of-order data).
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

// The memory the streams of one connection hold for data that arrived ahead
// of a gap, against one limit. Shared by the connection's receive buffers.
//
// It also keeps a few windows that streams gave back when they were read to
// their end after a burst (or shrank while bytes past a gap waited), so that
// the stream's next burst takes its window again, once it has grown to need
// about as much, instead of allocating a new one, also when other streams
// burst in between: at most `kMaxSpareWindows` windows, each only while the
// stream that gave it back lives.
//
// Half the limit is the spares' share: the kept windows and the windows lent
// to streams beyond what their bytes justify (a burst's window taken back
// whole by bytes into a window read empty) fit in it together, each counted by its capacity
// until it is given back or cut. The oldest kept windows go first to make
// room; a window the share cannot hold is freed.
class ReassemblyBudget {
 public:
  static constexpr std::size_t kMaxSpareWindows = 4;

  explicit ReassemblyBudget(std::uint64_t limit) : limit_(limit) { spares_.reserve(kMaxSpareWindows); }
  ReassemblyBudget(const ReassemblyBudget&) = delete;
  ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t held() const noexcept { return held_; }
  bool canTake(std::uint64_t bytes) const noexcept { return held_ <= limit_ && bytes <= limit_ - held_; }
  void take(std::uint64_t bytes) noexcept { held_ += bytes; }
  void give(std::uint64_t bytes) noexcept { held_ -= bytes < held_ ? bytes : held_; }

  // Keeps `window` (which is left empty) for reuse, given back by `owner`;
  // dropped when it does not fit the spares' share even without the older
  // ones.
  void keepSpareWindow(std::vector<std::uint8_t>& window, const void* owner) noexcept;
  // A window of `minCapacity` to `maxCapacity` bytes that `taker` gave back
  // (empty when none fits).
  std::vector<std::uint8_t> takeSpareWindow(std::size_t minCapacity, std::size_t maxCapacity,
                                            const void* taker) noexcept;
  // The windows `owner` gave back go (the stream ended or was reset).
  void dropSpareWindows(const void* owner) noexcept;
  // The kept windows' memory, and how many there are.
  std::size_t spareWindowCapacity() const noexcept { return spareBytes_; }
  std::size_t spareWindowCount() const noexcept { return spares_.size(); }
  // What the kept and the lent windows may hold together.
  std::uint64_t spareShare() const noexcept { return limit_ / 2; }
  // Counts a window of `capacity` a stream keeps beyond what its bytes
  // justify against the spares' share; false (nothing counted) when the
  // share has no room for it.
  bool lendWindow(std::size_t capacity) noexcept;
  // A lent window was given back, cut or freed.
  void endLoan(std::size_t capacity) noexcept;
  // The capacity of the windows lent out.
  std::uint64_t lentWindowCapacity() const noexcept { return lentBytes_; }
  // Bytes the connection's receive buffers moved inside their memory (a
  // window regrown or shrunk, blocks taken into a window), besides
  // the one copy in and the one copy out each received byte costs.
  std::uint64_t bytesMoved() const noexcept { return bytesMoved_; }
  void noteMoved(std::uint64_t bytes) noexcept { bytesMoved_ += bytes; }
  // How often the connection's receive buffers shrank a window while bytes
  // waited past a gap, and how often they took a kept window again.
  std::uint64_t windowsShrunk() const noexcept { return windowsShrunk_; }
  std::uint64_t spareWindowsTaken() const noexcept { return spareWindowsTaken_; }
  void noteShrunk() noexcept { ++windowsShrunk_; }
  // How many windows the connection's receive buffers allocated.
  std::uint64_t windowsAllocated() const noexcept { return windowsAllocated_; }
  void noteAllocated() noexcept { ++windowsAllocated_; }

 private:
  struct Spare {
    std::vector<std::uint8_t> window;
    const void* owner;
  };
  void dropSpareAt(std::size_t index) noexcept;

  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::vector<Spare> spares_;  // oldest first
  std::size_t spareBytes_ = 0;
  std::uint64_t lentBytes_ = 0;
  std::uint64_t bytesMoved_ = 0;
  std::uint64_t windowsShrunk_ = 0;
  std::uint64_t spareWindowsTaken_ = 0;
  std::uint64_t windowsAllocated_ = 0;
};

// Received bytes near the read position are kept in one window, a ring that
// holds the bytes from the read position on where they land: a read frees
// room for the bytes after the window's end without moving anything. An
// interval set records which of its ranges hold data. Data arriving in
// order, and the gaps loss opens, cost one copy in and one copy out, and no
// allocation once the window has grown.
//
// The window reaches past a gap only while that is cheap: up to
// `kDenseSpan` bytes past the gap, or up to twice the bytes held past it.
// Bytes further out (a peer leaving a gap it never fills) go into blocks of
// `kBlockSize` bytes keyed by offset, allocated only where bytes arrived, so
// the memory follows the bytes held, not the highest offset. When the window
// grows over them, their bytes move into it and the blocks go.
//
// Bounds: at most `kMaxRanges` separate ranges, and the memory for data
// past the first gap (the window past its contiguous start, the blocks, and
// the bookkeeping of every range past the gap) is charged to the
// connection's ReassemblyBudget when one is given.
//
// The window's memory follows what it holds: once everything in it has been
// read, a window of at most `kRetainedCapacity` bytes stays for the next
// packets, and a larger one (grown by a burst) leaves the stream; while bytes
// past a gap remain, the window keeps room for at most twice what it spans
// from the read position (or `kRetainedCapacity`). It changes size with
// hysteresis: it shrinks only once more than half of it is no longer needed,
// to half as much again as it still spans, and past a gap it grows by half
// again, so a peer that holds a gap open and adds and takes a byte at a time
// makes the window move its bytes once per many packets. A window that
// leaves goes to the budget's spares, where the stream's next burst finds it
// again. A kept window is taken only where a fresh one of its size would be
// made: with room for at least half as much again as it must hold, and no
// larger than the window a grow or a shrink would allocate, so a reused
// window keeps the hysteresis (a peer that computes the sizes cannot swap a
// large and a tight window on every packet).
//
// One exception moves nothing: bytes into a window read empty, in order or
// past a gap, take the stream's own window back whatever its size (a stream
// streaming in bursts allocates nothing per burst, and a loss after the
// stream was read empty does not regrow its window from a small one). Such a
// window is lent: it counts against the spares' share of the budget by its
// capacity until it is given back read empty, and a take the share has no
// room for takes a fresh window sized for the bytes instead. A lent window is
// not cut (it is charged whole, so a cut would only move bytes), and it
// leaves only read empty, so a peer cannot make it swap with a tight one on
// every packet. So the memory of a connection's streams beyond twice what
// each must hold, with the kept windows, stays within the spares' share
// after every operation.
class DataBuffer final : public ReceiveBuffer {
 public:
  // Each gap a sender that retransmits leaves open is a packet lost from
  // what it has in flight whose repair has not yet arrived: the losses of
  // about one round trip, a few hundred even at 10 % loss of a 2,000-packet
  // window. 1024 leaves room for that and for reordering; beyond it the
  // fragmentation is deliberate. At the bound a stream holds at most 1024
  // block-sized pieces, or a window at least half full.
  static constexpr std::size_t kMaxRanges = 1024;
  static constexpr std::uint64_t kDenseSpan = 16384;
  static constexpr std::uint64_t kBlockSize = 256;
  // What one block costs besides its bytes: the map node and the allocator's
  // headers, charged with it.
  static constexpr std::uint64_t kBlockOverhead = 64;
  // What one range of the interval set costs: its map node with the
  // allocator's headers. Charged for every range past the first gap.
  static constexpr std::uint64_t kRangeOverhead = 64;
  // The window capacity a stream keeps once everything has been read; a
  // larger one (grown by a burst) is given back.
  static constexpr std::size_t kRetainedCapacity = 16384;

  explicit DataBuffer(std::uint64_t maxBufferSize, std::shared_ptr<ReassemblyBudget> budget = nullptr);
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;
  ~DataBuffer() override;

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
  // Drops every byte past the first gap (the connection closed: the gap will
  // never fill); the contiguous bytes stay readable.
  void dropPastGap();

  std::uint64_t readOffset() const noexcept { return readOffset_; }
  std::optional<std::uint64_t> finalSize() const noexcept { return finalSize_; }
  std::uint64_t maxBufferSize() const noexcept { return maxBufferSize_; }
  // Highest end offset of any byte accepted so far, read or not.
  std::uint64_t highestReceivedEnd() const noexcept { return highestEnd_; }
  // Memory held for data past the first gap, as charged to the budget.
  std::uint64_t outOfOrderMemory() const noexcept { return charged_; }
  // Memory of what the receive window spans from the read position and of
  // the blocks.
  std::uint64_t memoryHeld() const noexcept {
    return (storageEnd_ - readOffset_) + blocks_.size() * (kBlockSize + kBlockOverhead);
  }
  // Everything the buffer has allocated: the window's whole capacity, the
  // blocks and the range bookkeeping.
  std::uint64_t memoryAllocated() const noexcept {
    return window_.capacity() + blocks_.size() * (kBlockSize + kBlockOverhead) + present_.size() * kRangeOverhead;
  }
  std::size_t blockCount() const noexcept { return blocks_.size(); }
  // The offset just past the window's room: bytes below it go in without
  // the window moving.
  std::uint64_t windowEnd() const noexcept { return readOffset_ + window_.size(); }
  // Bytes this buffer moved inside its memory (see ReassemblyBudget::bytesMoved()).
  std::uint64_t bytesMoved() const noexcept { return bytesMoved_; }

 private:
  std::uint64_t headEnd() const;
  std::uint64_t chargeFor(std::uint64_t storageEnd, std::uint64_t headEnd, std::size_t blocks,
                          std::size_t rangesPastGap) const noexcept;
  std::size_t rangesPastGap() const;
  // The window capacity that leaves room for half as much again as `spans` bytes.
  static std::size_t roomFor(std::size_t spans) noexcept { return spans + spans / 2; }
  // A new window with room for at least `room` bytes.
  std::vector<std::uint8_t> freshWindow(std::size_t room);
  // Where offset `offset` (within the window's room) lies in the window.
  std::size_t windowIndex(std::uint64_t offset) const noexcept {
    return static_cast<std::size_t>((offset - origin_) % window_.size());
  }
  void writeWindow(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) noexcept;
  void readWindow(std::uint64_t offset, std::uint8_t* out, std::size_t n) const noexcept;
  // Grows the window to end at `end`, in a window the budget keeps when one
  // fits. `pastGap`: the window reaches past a gap.
  void growStorage(std::uint64_t end, bool pastGap);
  // What the window spans moves into `next`, which becomes the window; the
  // old window is returned.
  std::vector<std::uint8_t> replaceWindow(std::vector<std::uint8_t> next);
  // A window larger than twice what it spans up to `spanEnd` (or a small
  // window's room) is cut to room for half as much again.
  void settleWindow(std::uint64_t spanEnd);
  // The window is no longer lent: the share gets its room back.
  void endLoan() noexcept;
  void settleCharge(std::uint64_t charge) noexcept;
  void copyToBlocks(std::uint64_t start, std::uint64_t end, const std::uint8_t* bytes);
  void copyBlocksToWindow(std::uint64_t start, std::uint64_t end);
  void compact();
  void noteMoved(std::uint64_t bytes) noexcept;

  IntervalSet present_;  // buffered, unread ranges (all >= readOffset_)
  // The window: offset o in [readOffset_, readOffset_ + size) at index
  // (o - origin_) % size. It holds the offsets below storageEnd_; a peek
  // turns it so that the readable bytes do not wrap.
  mutable std::vector<std::uint8_t> window_;
  mutable std::uint64_t origin_ = 0;
  std::uint64_t storageEnd_ = 0;
  // Bytes at or past storageEnd_: block i holds offsets [i * kBlockSize, (i + 1) * kBlockSize).
  std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> blocks_;
  std::int64_t totalBytes_ = 0;
  std::uint64_t readOffset_ = 0;
  std::uint64_t highestEnd_ = 0;  // highest end offset of any byte accepted
  std::optional<std::uint64_t> finalSize_;
  std::uint64_t maxBufferSize_;
  std::shared_ptr<ReassemblyBudget> budget_;
  std::uint64_t charged_ = 0;
  std::uint64_t lent_ = 0;  // the window's capacity the spares' share lends it
  std::uint64_t bytesMoved_ = 0;
};

}  // namespace corvalis::quic
