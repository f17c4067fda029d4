// Receive-side reassembly of one stream: puts out-of-order, duplicated and
// overlapping STREAM data back in order, enforces the final size and bounds
// the memory the stream may hold.
#pragma once

#include <cstdint>
#include <cstring>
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
// It also keeps a few pieces the streams gave up (at most `kMaxPooledPieces`,
// and within half the limit), so that a gap that opens after another closed
// takes pieces again instead of allocating them. A kept piece is a piece
// like any other; the kept ones are counted by their capacity.
class ReassemblyBudget {
 public:
  // The size of a receive buffer's pieces.
  static constexpr std::size_t kPieceSize = 4096;
  static constexpr std::size_t kMaxPooledPieces = 64;

  explicit ReassemblyBudget(std::uint64_t limit) : limit_(limit) {}
  ~ReassemblyBudget();
  ReassemblyBudget(const ReassemblyBudget&) = delete;
  ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t held() const noexcept { return held_; }
  bool canTake(std::uint64_t bytes) const noexcept { return held_ <= limit_ && bytes <= limit_ - held_; }
  void take(std::uint64_t bytes) noexcept { held_ += bytes; }
  void give(std::uint64_t bytes) noexcept { held_ -= bytes < held_ ? bytes : held_; }

  // Bytes the connection's receive buffers moved inside their memory (the
  // piece index regrown or shrunk), besides the one copy in and the one copy
  // out each received byte costs. Received bytes themselves never move.
  std::uint64_t bytesMoved() const noexcept { return bytesMoved_; }
  void noteMoved(std::uint64_t bytes) noexcept { bytesMoved_ += bytes; }
  // How many pieces the connection's receive buffers allocated.
  std::uint64_t piecesAllocated() const noexcept { return piecesAllocated_; }
  void notePieceAllocated() noexcept { ++piecesAllocated_; }

  // A kept piece (null when none is kept).
  std::uint8_t* takePiece() noexcept;
  // Keeps a piece a stream gave up; false (nothing kept) when there is no room.
  bool keepPiece(std::uint8_t* piece) noexcept;
  // The kept pieces' memory, and the most they may hold.
  std::uint64_t pooledBytes() const noexcept { return pooled_ * kPieceSize; }
  std::uint64_t poolCapacity() const noexcept {
    const std::uint64_t share = limit_ / 2 / kPieceSize;
    return (share < kMaxPooledPieces ? share : kMaxPooledPieces) * kPieceSize;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t bytesMoved_ = 0;
  std::uint64_t piecesAllocated_ = 0;
  std::uint8_t* pool_ = nullptr;  // each kept piece holds the next one's address
  std::size_t pooled_ = 0;
};

// Received bytes stay where they land: in pieces of `kBlockSize` bytes, piece
// i holding offsets [i * kBlockSize, (i + 1) * kBlockSize), allocated only
// where bytes arrived and given up once read. An interval set records which
// ranges hold data. Loss of any shape (gaps, repairs lost again, reordering)
// costs one copy in and one copy out per byte; the buffer grows by adding
// pieces, never by moving what it holds.
//
// The pieces near the read position are found through a ring of pointers
// (the piece index), one per piece from the read position's piece on; it
// reaches past a gap only while that is cheap, up to `kMinIndexPieces`
// pieces or twice the pieces held, so its memory follows the bytes held.
// Pieces further out (a peer leaving a gap it never fills) are kept in a map
// keyed by their number. When the index grows over them they join it: their
// pointers move, their bytes do not. The index grows geometrically and
// shrinks only once it is eight times the pieces held, so a piece's pointer
// moves a few times at most while its bytes stay (a few bytes a piece).
//
// A read gives its pieces back to the stream's few free pieces: at most half
// as many as the stream still holds, or `kRetainedPieces` (what a stream
// keeps for its next packets), the rest to the budget's few kept pieces or
// the allocator, so memory taken for a burst leaves once the burst has been
// read. A free piece is a piece like any other: reused, it is counted like a
// fresh one.
//
// Bounds: at most `kMaxRanges` separate ranges, and the memory for data
// past the first gap (every piece that holds such bytes, with its index
// entry and the allocator's headers, and the bookkeeping of every range past
// the gap) is charged to the connection's ReassemblyBudget when one is given.
// What a stream holds beyond that stays within twice the contiguous bytes
// and what it is charged, with `2 * kRetainedCapacity` besides.
class DataBuffer final : public ReceiveBuffer {
 public:
  // Each gap a sender that retransmits leaves open is a packet lost from
  // what it has in flight whose repair has not yet arrived: the losses of
  // about one round trip, a few hundred even at 10 % loss of a 2,000-packet
  // window. 1024 leaves room for that and for reordering; beyond it the
  // fragmentation is deliberate. At the bound a stream holds at most 1024
  // pieces past the gap for the ranges' first bytes.
  static constexpr std::size_t kMaxRanges = 1024;
  // The piece size.
  static constexpr std::uint64_t kBlockSize = ReassemblyBudget::kPieceSize;
  // What one piece costs besides its bytes: its index entry (a map node when
  // it lies far out) and the allocator's headers, charged with it.
  static constexpr std::uint64_t kBlockOverhead = 64;
  // What one range of the interval set costs: its map node with the
  // allocator's headers. Charged for every range past the first gap.
  static constexpr std::uint64_t kRangeOverhead = 64;
  // The memory a stream keeps once everything has been read: its free
  // pieces and the smallest piece index.
  static constexpr std::size_t kRetainedCapacity = 16384;
  // The piece index's least reach, in pieces: also how far past a gap it
  // reaches whatever the stream holds.
  static constexpr std::size_t kMinIndexPieces = 64;
  static constexpr std::size_t kRetainedPieces =
      (kRetainedCapacity - kMinIndexPieces * sizeof(void*)) / kBlockSize;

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
  // Bytes that span several pieces are gathered into one run for the peek.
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
  // Memory of the pieces that hold bytes, with the map entries of those
  // held far out.
  std::uint64_t memoryHeld() const noexcept { return pieces_ * kBlockSize + far_.size() * kBlockOverhead; }
  // Everything the buffer has allocated: the pieces (holding bytes or free),
  // the piece index, the far pieces' map entries, the range bookkeeping and
  // a gathered peek.
  std::uint64_t memoryAllocated() const noexcept {
    return (pieces_ + freeCount_) * kBlockSize + index_.capacity() * sizeof(void*) +
           far_.size() * kBlockOverhead + present_.size() * kRangeOverhead + peeked_.capacity();
  }
  // Pieces held far out, past the piece index.
  std::size_t blockCount() const noexcept { return far_.size(); }
  // Pieces that hold bytes, and free ones kept for the next bytes.
  std::size_t pieceCount() const noexcept { return pieces_; }
  std::size_t freePieceCount() const noexcept { return freeCount_; }
  // The offset just past the piece index's reach: bytes below it go in
  // without the index growing.
  std::uint64_t windowEnd() const noexcept { return (indexBase_ + index_.size()) * kBlockSize; }
  // Bytes this buffer moved inside its memory (see ReassemblyBudget::bytesMoved()).
  std::uint64_t bytesMoved() const noexcept { return bytesMoved_; }

 private:
  using Piece = std::uint8_t*;

  std::uint64_t headEnd() const;
  // Where the first byte past the first gap lies (UINT64_MAX: none), given
  // where the contiguous bytes end.
  std::uint64_t firstPastGap(std::uint64_t headEnd) const;
  // What is charged for `pieces` pieces holding bytes, given where the
  // contiguous bytes end and where the bytes past the gap start.
  std::uint64_t chargeFor(std::size_t pieces, std::uint64_t headEnd, std::uint64_t pastGap,
                          std::size_t rangesPastGap) const noexcept;
  std::size_t rangesPastGap() const;
  bool inIndex(std::uint64_t piece) const noexcept { return piece - indexBase_ < index_.size(); }
  Piece& slot(std::uint64_t piece) noexcept { return index_[static_cast<std::size_t>(piece & (index_.size() - 1))]; }
  Piece slot(std::uint64_t piece) const noexcept { return index_[static_cast<std::size_t>(piece & (index_.size() - 1))]; }
  Piece find(std::uint64_t piece) const {
    return inIndex(piece) ? index_[static_cast<std::size_t>(piece & (index_.size() - 1))] : findFar(piece);
  }
  Piece findFar(std::uint64_t piece) const;
  // The piece for offsets of piece number `piece`, taken when there is none.
  Piece take(std::uint64_t piece) {
    if (!inIndex(piece)) return takeSlow(piece);
    Piece& p = slot(piece);
    if (p == nullptr) {
      p = newPiece();
      ++pieces_;
    }
    return p;
  }
  Piece takeSlow(std::uint64_t piece);
  // Piece `piece`, `p`, has had all its bytes read or dropped.
  void release(std::uint64_t piece, Piece p) {
    if (inIndex(piece)) slot(piece) = nullptr;
    else far_.erase(piece);
    --pieces_;
    freePiece(p);
  }
  Piece newPiece() {
    if (free_ == nullptr) return allocatePiece();
    Piece p = free_;
    std::memcpy(&free_, p, sizeof(Piece));
    --freeCount_;
    return p;
  }
  Piece allocatePiece();
  // A piece the stream no longer keeps goes to the budget's kept ones, or is freed.
  void dropPiece(Piece p) noexcept;
  void freePiece(Piece p) noexcept {
    std::memcpy(p, &free_, sizeof(Piece));
    free_ = p;
    ++freeCount_;
  }
  // The index reaches `pieces` pieces from its base (at least), taking in the
  // far pieces it now reaches.
  void reindex(std::size_t pieces);
  void adoptFarPieces();
  // The index shrinks with the pieces held (with hysteresis), to its least
  // reach when nothing is held.
  void settleIndex();
  void trimFree() noexcept;
  void settleCharge(std::uint64_t charge) noexcept;
  void noteMoved(std::uint64_t bytes) noexcept;
  void copyIn(std::uint64_t start, std::uint64_t end, const std::uint8_t* bytes);
  void copyOut(std::uint64_t start, std::uint64_t end, std::uint8_t* out) const;
  void releaseAll() noexcept;

  IntervalSet present_;  // buffered, unread ranges (all >= readOffset_)
  // The piece index: piece i in [indexBase_, indexBase_ + size) at
  // index_[i % size] (size a power of two), null where no byte is held.
  std::vector<Piece> index_;
  std::uint64_t indexBase_ = 0;  // readOffset_ / kBlockSize
  std::map<std::uint64_t, Piece> far_;  // pieces at or past the index's reach
  Piece free_ = nullptr;  // free pieces, each holding the next one's address
  std::size_t freeCount_ = 0;
  std::size_t pieces_ = 0;  // pieces that hold bytes
  mutable std::vector<std::uint8_t> peeked_;  // a peek gathered from several pieces
  std::int64_t totalBytes_ = 0;
  std::uint64_t readOffset_ = 0;
  std::uint64_t highestEnd_ = 0;  // highest end offset of any byte accepted
  std::optional<std::uint64_t> finalSize_;
  std::uint64_t maxBufferSize_;
  std::shared_ptr<ReassemblyBudget> budget_;
  std::uint64_t charged_ = 0;
  std::uint64_t bytesMoved_ = 0;
};

}  // namespace corvalis::quic
