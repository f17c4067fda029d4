#include "corvalis/quic/stream/data_buffer.h"

#include <algorithm>
#include <bit>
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
    case DataBufferError::Kind::tooManyRanges:
      return "stream receive buffer too fragmented: limit " + std::to_string(a) + " ranges, requested " +
             std::to_string(b);
    case DataBufferError::Kind::outOfOrderLimit:
      return "out-of-order stream data over the connection's limit: limit " + std::to_string(a) +
             " bytes, requested " + std::to_string(b);
  }
  return "stream receive buffer error";
}
}  // namespace

DataBufferError::DataBufferError(Kind kind, std::uint64_t a, std::uint64_t b)
    : kind_(kind), first_(a), second_(b), text_(errorText(kind, a, b)) {}

ReassemblyBudget::~ReassemblyBudget() {
  while (std::uint8_t* p = takePiece()) delete[] p;
}

std::uint8_t* ReassemblyBudget::takePiece() noexcept {
  std::uint8_t* p = pool_;
  if (p != nullptr) {
    std::memcpy(&pool_, p, sizeof pool_);
    --pooled_;
  }
  return p;
}

bool ReassemblyBudget::keepPiece(std::uint8_t* piece) noexcept {
  if (pooledBytes() + kPieceSize > poolCapacity()) return false;
  std::memcpy(piece, &pool_, sizeof pool_);
  pool_ = piece;
  ++pooled_;
  return true;
}

DataBuffer::DataBuffer(std::uint64_t maxBufferSize, std::shared_ptr<ReassemblyBudget> budget)
    : maxBufferSize_(maxBufferSize), budget_(std::move(budget)) {}

DataBuffer::~DataBuffer() {
  releaseAll();
  settleCharge(0);
}

std::uint64_t DataBuffer::headEnd() const {
  const auto first = present_.first();
  return first && first->first == readOffset_ ? first->second : readOffset_;
}

std::uint64_t DataBuffer::firstPastGap(std::uint64_t head) const { return present_.nextStartAfter(head); }

std::uint64_t DataBuffer::chargeFor(std::size_t pieces, std::uint64_t head, std::uint64_t pastGap,
                                    std::size_t rangesPastGap) const noexcept {
  if (pastGap == UINT64_MAX) return 0;
  // Every piece that holds a byte past the gap is charged; the pieces below
  // the first of them hold only contiguous bytes (all of those hold some).
  const std::uint64_t base = readOffset_ / kBlockSize;
  const std::uint64_t headPieces =
      head > readOffset_ ? std::min((head - 1) / kBlockSize + 1, pastGap / kBlockSize) - base : 0;
  return (pieces - headPieces) * (kBlockSize + kBlockOverhead) + rangesPastGap * kRangeOverhead;
}

std::size_t DataBuffer::rangesPastGap() const { return present_.size() - (headEnd() > readOffset_ ? 1 : 0); }

void DataBuffer::noteMoved(std::uint64_t bytes) noexcept {
  bytesMoved_ += bytes;
  if (budget_) budget_->noteMoved(bytes);
}

DataBuffer::Piece DataBuffer::findFar(std::uint64_t piece) const {
  const auto it = far_.find(piece);
  return it == far_.end() ? nullptr : it->second;
}

DataBuffer::Piece DataBuffer::allocatePiece() {
  if (budget_) {
    if (Piece p = budget_->takePiece()) return p;
    budget_->notePieceAllocated();
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize).release();
}

void DataBuffer::trimFree() noexcept {
  // The free pieces a stream keeps: half as many as it holds, or a few for
  // the next packets; a stream read to its end keeps at most those few.
  const std::size_t keep = std::max(kRetainedPieces, pieces_ / 2);
  while (freeCount_ > keep) {
    Piece p = free_;
    std::memcpy(&free_, p, sizeof(Piece));
    --freeCount_;
    dropPiece(p);
  }
}

void DataBuffer::dropPiece(Piece p) noexcept {
  if (!budget_ || !budget_->keepPiece(p)) delete[] p;
}

DataBuffer::Piece DataBuffer::takeSlow(std::uint64_t piece) {
  if (const auto it = far_.find(piece); it != far_.end()) return it->second;
  // Past the index's reach: the index grows over the piece when it reaches no
  // further than twice the pieces held (or its least reach); a piece further
  // out is kept in the map.
  const std::uint64_t reach = piece - indexBase_ + 1;
  if (reach <= std::max<std::uint64_t>(kMinIndexPieces, 2 * (pieces_ + 1))) {
    reindex(static_cast<std::size_t>(reach));
    Piece& p = slot(piece);
    if (p == nullptr) {
      p = newPiece();
      ++pieces_;
    }
    return p;
  }
  Piece p = newPiece();
  far_.emplace(piece, p);
  ++pieces_;
  return p;
}

void DataBuffer::reindex(std::size_t reach) {
  std::size_t size = std::bit_ceil(std::max(reach, kMinIndexPieces));
  if (size > index_.size() && size < 2 * index_.size()) size = 2 * index_.size();
  if (size == index_.size()) return;
  std::vector<Piece> next(size, nullptr);
  std::uint64_t moved = 0;
  for (std::uint64_t i = indexBase_; i < indexBase_ + index_.size(); ++i) {
    Piece p = index_[static_cast<std::size_t>(i & (index_.size() - 1))];
    if (p == nullptr) continue;
    ++moved;
    // A smaller index: what it no longer reaches goes to the map.
    if (i - indexBase_ < size) next[static_cast<std::size_t>(i & (size - 1))] = p;
    else far_.emplace(i, p);
  }
  noteMoved(moved * sizeof(Piece));
  index_.swap(next);
  adoptFarPieces();
}

void DataBuffer::settleIndex() {
  if (present_.empty()) {
    // Nothing held: a stream keeps the least index and a few free pieces.
    if (index_.size() > kMinIndexPieces) std::vector<Piece>(kMinIndexPieces, nullptr).swap(index_);
    return;
  }
  // The index shrinks once it is eight times what the pieces held need.
  const std::size_t justified = std::max(kMinIndexPieces, 2 * pieces_);
  if (index_.size() > 4 * justified) reindex(justified);
}

void DataBuffer::adoptFarPieces() {
  std::uint64_t moved = 0;
  while (!far_.empty() && inIndex(far_.begin()->first)) {
    slot(far_.begin()->first) = far_.begin()->second;
    far_.erase(far_.begin());
    ++moved;
  }
  if (moved != 0) noteMoved(moved * sizeof(Piece));
}

void DataBuffer::releaseAll() noexcept {
  for (Piece& p : index_) {
    if (p != nullptr) dropPiece(std::exchange(p, nullptr));
  }
  for (auto& [i, p] : far_) dropPiece(p);
  far_.clear();
  pieces_ = 0;
  while (free_ != nullptr) {
    Piece p = free_;
    std::memcpy(&free_, p, sizeof(Piece));
    dropPiece(p);
  }
  freeCount_ = 0;
  std::vector<Piece>().swap(index_);
  std::vector<std::uint8_t>().swap(peeked_);
}

void DataBuffer::settleCharge(std::uint64_t charge) noexcept {
  if (budget_) {
    if (charge > charged_) budget_->take(charge - charged_);
    else budget_->give(charged_ - charge);
  }
  charged_ = charge;
}

void DataBuffer::copyIn(std::uint64_t start, std::uint64_t end, const std::uint8_t* bytes) {
  while (start < end) {
    const std::uint64_t piece = start / kBlockSize;
    const std::uint64_t pieceEnd = std::min(end, (piece + 1) * kBlockSize);
    std::memcpy(take(piece) + (start - piece * kBlockSize), bytes, static_cast<std::size_t>(pieceEnd - start));
    bytes += pieceEnd - start;
    start = pieceEnd;
  }
}

void DataBuffer::copyOut(std::uint64_t start, std::uint64_t end, std::uint8_t* out) const {
  while (start < end) {
    const std::uint64_t piece = start / kBlockSize;
    const std::uint64_t pieceEnd = std::min(end, (piece + 1) * kBlockSize);
    std::memcpy(out, find(piece) + (start - piece * kBlockSize), static_cast<std::size_t>(pieceEnd - start));
    out += pieceEnd - start;
    start = pieceEnd;
  }
}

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
  if (peeked_.capacity() != 0) std::vector<std::uint8_t>().swap(peeked_);

  const std::uint64_t oldHeadEnd = headEnd();
  // The common case: the next bytes in order, nothing held past them.
  if (offset == oldHeadEnd && (present_.empty() || (present_.size() == 1 && oldHeadEnd > readOffset_))) {
    copyIn(offset, end, data.data());
    present_.insert(offset, end);
    totalBytes_ += static_cast<std::int64_t>(newBytes);
    if (end > highestEnd_) highestEnd_ = end;
    return;
  }

  const std::size_t ranges = present_.size() + 1 - present_.touching(offset, end);
  if (ranges > kMaxRanges && ranges > present_.size()) throw DataBufferError::tooManyRanges(kMaxRanges, ranges);

  // What the buffer is charged once the bytes are in: the pieces they add,
  // where the contiguous bytes then end and where the bytes past the gap start.
  std::size_t pieces = pieces_;
  for (std::uint64_t piece = offset / kBlockSize; piece <= (end - 1) / kBlockSize; ++piece) {
    if (find(piece) == nullptr) ++pieces;
  }
  const std::uint64_t newHeadEnd = offset <= oldHeadEnd ? present_.runEndFrom(end) : oldHeadEnd;
  const std::uint64_t pastGap = std::min(present_.nextStartAfter(newHeadEnd), offset > newHeadEnd ? offset : UINT64_MAX);
  const std::uint64_t charge = chargeFor(pieces, newHeadEnd, pastGap, ranges - (newHeadEnd > readOffset_ ? 1 : 0));
  if (budget_ && charge > charged_ && !budget_->canTake(charge - charged_)) {
    throw DataBufferError::outOfOrderLimit(budget_->limit(), budget_->held() + (charge - charged_));
  }

  present_.forEachGap(offset, end, [&](std::uint64_t s, std::uint64_t e) { copyIn(s, e, data.data() + (s - offset)); });
  present_.insert(offset, end);
  totalBytes_ += static_cast<std::int64_t>(newBytes);
  if (end > highestEnd_) highestEnd_ = end;
  // The contiguous bytes are always within the index's reach (then every
  // piece past it holds bytes past the gap).
  if (newHeadEnd > readOffset_ && !inIndex((newHeadEnd - 1) / kBlockSize)) {
    reindex(static_cast<std::size_t>((newHeadEnd - 1) / kBlockSize - indexBase_ + 1));
  }
  settleCharge(charge);
}

std::optional<std::vector<std::uint8_t>> DataBuffer::readContiguous() {
  const auto first = present_.first();
  if (!first || first->first != readOffset_) return std::nullopt;
  const std::uint64_t end = first->second;
  const std::uint64_t last = end / kBlockSize;
  std::vector<std::uint8_t> out;
  // The bytes go out; the pieces read through go too.
  if (const std::uint64_t piece = readOffset_ / kBlockSize; piece == (end - 1) / kBlockSize) {
    // All in one piece (the common case of a stream read as it arrives).
    const Piece p = find(piece);
    out.assign(p + (readOffset_ - piece * kBlockSize), p + (end - piece * kBlockSize));
    if (piece < last) release(piece, p);
  } else {
    out.reserve(static_cast<std::size_t>(end - readOffset_));
    for (std::uint64_t at = readOffset_; at < end;) {
      const std::uint64_t atPiece = at / kBlockSize;
      const std::uint64_t base = atPiece * kBlockSize;
      const std::uint64_t pieceEnd = std::min(end, base + kBlockSize);
      const Piece q = find(atPiece);
      out.insert(out.end(), q + (at - base), q + (pieceEnd - base));
      if (atPiece < last) release(atPiece, q);
      at = pieceEnd;
    }
  }
  present_.erase(readOffset_, end);
  totalBytes_ -= static_cast<std::int64_t>(end - readOffset_);
  if (peeked_.capacity() != 0) std::vector<std::uint8_t>().swap(peeked_);
  // The piece the read ends in goes when nothing unread is in it.
  const bool rest = !present_.empty();
  if (!rest || present_.nextStartAfter(end - 1) >= (last + 1) * kBlockSize) {
    if (const Piece p = find(last)) release(last, p);
  }
  readOffset_ = end;
  indexBase_ = last;
  if (!rest) {
    if (index_.size() > kMinIndexPieces) settleIndex();
    if (freeCount_ > kRetainedPieces) trimFree();
    if (charged_ != 0) settleCharge(0);
    return out;
  }
  adoptFarPieces();
  settleIndex();
  trimFree();
  const std::uint64_t head = headEnd();
  settleCharge(chargeFor(pieces_, head, firstPastGap(head), rangesPastGap()));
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
  const std::size_t len = static_cast<std::size_t>(first->second - first->first);
  const std::uint64_t piece = readOffset_ / kBlockSize;
  if ((first->second - 1) / kBlockSize == piece) {
    return std::span<const std::uint8_t>(find(piece) + (readOffset_ - piece * kBlockSize), len);
  }
  // The readable bytes span several pieces: gathered into one run.
  peeked_.resize(len);
  copyOut(readOffset_, first->second, peeked_.data());
  return std::span<const std::uint8_t>(peeked_.data(), len);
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

void DataBuffer::dropPastGap() {
  const std::uint64_t head = headEnd();
  const std::uint64_t past = present_.coveredIn(head, UINT64_MAX);
  if (past > 0) {
    present_.erase(head, UINT64_MAX);
    totalBytes_ -= static_cast<std::int64_t>(past);
  }
  if (peeked_.capacity() != 0) std::vector<std::uint8_t>().swap(peeked_);
  // Every piece past the last one with contiguous bytes goes.
  const std::uint64_t keepBelow = head > readOffset_ ? (head - 1) / kBlockSize + 1 : readOffset_ / kBlockSize;
  for (std::uint64_t i = indexBase_; i < indexBase_ + index_.size(); ++i) {
    const Piece p = index_[static_cast<std::size_t>(i & (index_.size() - 1))];
    if (i >= keepBelow && p != nullptr) release(i, p);
  }
  while (!far_.empty()) release(far_.rbegin()->first, far_.rbegin()->second);
  settleIndex();
  trimFree();
  settleCharge(0);
}

void DataBuffer::reset() {
  releaseAll();
  present_.clear();
  settleCharge(0);
  indexBase_ = 0;
  totalBytes_ = 0;
  readOffset_ = 0;
  highestEnd_ = 0;
  finalSize_.reset();
}

}  // namespace corvalis::quic
