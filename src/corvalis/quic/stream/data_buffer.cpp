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

void ReassemblyBudget::keepSpareWindow(std::vector<std::uint8_t>& window, const void* owner) noexcept {
  const std::size_t capacity = window.capacity();
  // The kept windows share half the limit with the windows lent out.
  const std::uint64_t share = spareShare();
  const std::uint64_t maxBytes = lentBytes_ < share ? share - lentBytes_ : 0;
  if (capacity == 0) return;
  if (capacity > maxBytes) {
    std::vector<std::uint8_t>().swap(window);
    return;
  }
  while (!spares_.empty() && (spares_.size() >= kMaxSpareWindows || spareBytes_ + capacity > maxBytes)) {
    dropSpareAt(0);
  }
  spares_.push_back(Spare{std::move(window), owner});  // room reserved: no allocation
  spareBytes_ += capacity;
  std::vector<std::uint8_t>().swap(window);
}

std::vector<std::uint8_t> ReassemblyBudget::takeSpareWindow(std::size_t minCapacity, std::size_t maxCapacity,
                                                            const void* taker) noexcept {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    const std::size_t capacity = spares_[i].window.capacity();
    if (spares_[i].owner != taker || capacity < minCapacity || capacity > maxCapacity) continue;
    if (!best || capacity < spares_[*best].window.capacity()) best = i;
  }
  if (!best) return {};
  ++spareWindowsTaken_;
  std::vector<std::uint8_t> window = std::move(spares_[*best].window);
  spareBytes_ -= window.capacity();
  spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(*best));
  return window;
}

bool ReassemblyBudget::lendWindow(std::size_t capacity) noexcept {
  const std::uint64_t share = spareShare();
  if (lentBytes_ + spareBytes_ > share || capacity > share - lentBytes_ - spareBytes_) return false;
  lentBytes_ += capacity;
  return true;
}

void ReassemblyBudget::endLoan(std::size_t capacity) noexcept { lentBytes_ -= capacity < lentBytes_ ? capacity : lentBytes_; }

void ReassemblyBudget::dropSpareWindows(const void* owner) noexcept {
  for (std::size_t i = spares_.size(); i-- > 0;) {
    if (spares_[i].owner == owner) dropSpareAt(i);
  }
}

void ReassemblyBudget::dropSpareAt(std::size_t index) noexcept {
  spareBytes_ -= spares_[index].window.capacity();
  spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(index));
}

DataBuffer::DataBuffer(std::uint64_t maxBufferSize, std::shared_ptr<ReassemblyBudget> budget)
    : maxBufferSize_(maxBufferSize), budget_(std::move(budget)) {}

DataBuffer::~DataBuffer() {
  endLoan();
  if (budget_) budget_->dropSpareWindows(this);
  settleCharge(0);
}

std::uint64_t DataBuffer::headEnd() const {
  const auto first = present_.first();
  return first && first->first == readOffset_ ? first->second : readOffset_;
}

std::uint64_t DataBuffer::chargeFor(std::uint64_t storageEnd, std::uint64_t headEnd, std::size_t blocks,
                                    std::size_t rangesPastGap) const noexcept {
  return (storageEnd > headEnd ? storageEnd - headEnd : 0) + blocks * (kBlockSize + kBlockOverhead) +
         rangesPastGap * kRangeOverhead;
}

std::size_t DataBuffer::rangesPastGap() const {
  return present_.size() - (headEnd() > readOffset_ ? 1 : 0);
}

void DataBuffer::noteMoved(std::uint64_t bytes) noexcept {
  bytesMoved_ += bytes;
  if (budget_) budget_->noteMoved(bytes);
}

std::vector<std::uint8_t> DataBuffer::freshWindow(std::size_t room) {
  std::vector<std::uint8_t> window;
  if (budget_) budget_->noteAllocated();
  window.reserve(room);
  window.resize(window.capacity());
  return window;
}

void DataBuffer::writeWindow(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) noexcept {
  if (n == 0) return;
  const std::size_t at = windowIndex(offset);
  const std::size_t first = std::min(n, window_.size() - at);
  std::memcpy(window_.data() + at, bytes, first);
  if (first < n) std::memcpy(window_.data(), bytes + first, n - first);
}

void DataBuffer::readWindow(std::uint64_t offset, std::uint8_t* out, std::size_t n) const noexcept {
  if (n == 0) return;
  const std::size_t at = windowIndex(offset);
  const std::size_t first = std::min(n, window_.size() - at);
  std::memcpy(out, window_.data() + at, first);
  if (first < n) std::memcpy(out + first, window_.data(), n - first);
}

void DataBuffer::endLoan() noexcept {
  if (lent_ != 0 && budget_) budget_->endLoan(lent_);
  lent_ = 0;
}

std::vector<std::uint8_t> DataBuffer::replaceWindow(std::vector<std::uint8_t> next) {
  // What the window spans from the read position on moves to the start of the other one.
  next.resize(next.capacity());
  const std::size_t spans = static_cast<std::size_t>(storageEnd_ - readOffset_);
  noteMoved(spans);
  if (spans != 0) readWindow(readOffset_, next.data(), spans);
  endLoan();
  window_.swap(next);
  origin_ = readOffset_;
  return next;
}

void DataBuffer::growStorage(std::uint64_t end, bool pastGap) {
  if (end - readOffset_ <= window_.size()) {
    storageEnd_ = end;
    return;
  }
  // A larger window: what it holds from the read position on moves into one
  // with room for as much again, or, past a gap, half as much again (a read
  // that leaves bytes past a gap shrinks a window more than half empty), so a
  // window growing a byte at a time moves its bytes once per third of its
  // size at most, not on every packet.
  const std::size_t needed = static_cast<std::size_t>(end - readOffset_);
  const std::size_t room = pastGap ? roomFor(needed) : 2 * needed;
  std::vector<std::uint8_t> larger;
  // A kept window serves when it is one a grow could make: room for half as
  // much again at least, no more than a fresh one gets. A larger one would
  // hold memory the window does not justify, and the next read would find it
  // more than twice what it spans and shrink it again.
  // Bytes into a window read empty (in order or past a gap) are the
  // exception: nothing moves, so the stream takes back its own window of its
  // last burst whatever its size (a stream streaming in bursts allocates
  // nothing per burst, and a loss after a read does not regrow the window
  // from a small one). One larger than a fresh one is lent: it counts against
  // the spares' share of the budget until it is given back read empty, and a
  // window the share has no room for is not taken.
  const bool readEmpty = present_.empty() && blocks_.empty();
  if (budget_) {
    larger = budget_->takeSpareWindow(roomFor(needed), readEmpty ? SIZE_MAX : room, this);
    if (larger.capacity() > room && !budget_->lendWindow(larger.capacity())) larger = {};
  }
  const std::size_t lent = larger.capacity() > room ? larger.capacity() : 0;
  // The window it replaces goes: smaller than what the stream needs now, it
  // would only push the windows of the stream's (or another's) next bursts
  // out of the spares.
  if (larger.capacity() == 0) larger = freshWindow(room);
  replaceWindow(std::move(larger));
  lent_ = lent;
  storageEnd_ = end;
}

void DataBuffer::settleWindow(std::uint64_t spanEnd) {
  // The window keeps room for at most twice what it spans from the read
  // position on (or a small window's room); a larger one (one taken back
  // whole, or read down to what waits past a gap) is cut.
  // A lent window is not cut: its capacity is counted until it is given back
  // read empty.
  if (lent_ != 0) return;
  const std::size_t spans = static_cast<std::size_t>(spanEnd - readOffset_);
  const std::size_t keep = std::max(spans, kRetainedCapacity);
  if (window_.capacity() <= 2 * keep) return;
  // The cut: to room for half as much again as the window spans, so that it
  // takes a quarter of its bytes read, or half its size received, before it
  // moves its bytes again.
  const std::size_t room = std::max(roomFor(spans), kRetainedCapacity);
  std::vector<std::uint8_t> smaller;
  // A kept window serves when it is one this shrink could make: the room
  // a fresh one gets at least (one that just holds what the window spans
  // would grow again at the next byte past its end), and no more than half
  // as much again as it keeps (a quarter is read before the next shrink).
  if (budget_) {
    smaller = budget_->takeSpareWindow(room, roomFor(keep), this);
    budget_->noteShrunk();
  }
  if (smaller.capacity() == 0) smaller = freshWindow(room);
  std::vector<std::uint8_t> old = replaceWindow(std::move(smaller));
  if (budget_) budget_->keepSpareWindow(old, this);
}

void DataBuffer::settleCharge(std::uint64_t charge) noexcept {
  if (budget_) {
    if (charge > charged_) budget_->take(charge - charged_);
    else budget_->give(charged_ - charge);
  }
  charged_ = charge;
}

void DataBuffer::copyToBlocks(std::uint64_t start, std::uint64_t end, const std::uint8_t* bytes) {
  while (start < end) {
    const std::uint64_t index = start / kBlockSize;
    const std::uint64_t blockEnd = (index + 1) * kBlockSize;
    const std::uint64_t pieceEnd = end < blockEnd ? end : blockEnd;
    auto& block = blocks_[index];
    if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
    std::memcpy(block.get() + (start - index * kBlockSize), bytes, static_cast<std::size_t>(pieceEnd - start));
    bytes += pieceEnd - start;
    start = pieceEnd;
  }
}

void DataBuffer::copyBlocksToWindow(std::uint64_t start, std::uint64_t end) {
  while (start < end) {
    const std::uint64_t index = start / kBlockSize;
    const std::uint64_t blockEnd = (index + 1) * kBlockSize;
    const std::uint64_t pieceEnd = end < blockEnd ? end : blockEnd;
    const auto& block = blocks_.at(index);
    writeWindow(start, block.get() + (start - index * kBlockSize), static_cast<std::size_t>(pieceEnd - start));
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

  const std::uint64_t oldStorageEnd = storageEnd_;
  const std::uint64_t oldHeadEnd = headEnd();
  // The common case: the next bytes in order, nothing held past them.
  if (offset == oldHeadEnd && oldStorageEnd == oldHeadEnd && present_.size() <= 1 && blocks_.empty()) {
    growStorage(end, false);
    writeWindow(offset, data.data(), data.size());
    present_.insert(offset, end);
    totalBytes_ += static_cast<std::int64_t>(newBytes);
    if (end > highestEnd_) highestEnd_ = end;
    return;
  }

  const std::size_t ranges = present_.size() + 1 - present_.touching(offset, end);
  if (ranges > kMaxRanges && ranges > present_.size()) throw DataBufferError::tooManyRanges(kMaxRanges, ranges);

  // Where the window ends after this insertion: over the new bytes when that
  // is cheap, and always over the contiguous bytes from the read position.
  const std::uint64_t newHeadEnd = offset <= oldHeadEnd ? present_.runEndFrom(end) : oldHeadEnd;
  // Only bytes past the contiguous ones justify reaching past a gap.
  const std::uint64_t aheadOfGap = total - (newHeadEnd - readOffset_);
  std::uint64_t newStorageEnd = oldStorageEnd;
  if (end > newStorageEnd && (end - newHeadEnd <= kDenseSpan || end - newHeadEnd <= 2 * aheadOfGap)) {
    newStorageEnd = end;
  }
  if (newHeadEnd > newStorageEnd) newStorageEnd = newHeadEnd;

  // Blocks this insertion adds and those the grown window frees.
  std::size_t blocks = blocks_.size();
  if (newStorageEnd > oldStorageEnd) {
    for (auto it = blocks_.begin(); it != blocks_.end() && (it->first + 1) * kBlockSize <= newStorageEnd; ++it) {
      --blocks;
    }
  }
  if (end > newStorageEnd) {
    const std::uint64_t from = offset > newStorageEnd ? offset : newStorageEnd;
    std::optional<std::uint64_t> lastCounted;  // gaps come in order; two may share a block
    present_.forEachGap(from, end, [&](std::uint64_t s, std::uint64_t e) {
      for (std::uint64_t index = s / kBlockSize; index <= (e - 1) / kBlockSize; ++index) {
        if (lastCounted && index <= *lastCounted) continue;
        lastCounted = index;
        if (!blocks_.contains(index)) ++blocks;
      }
    });
  }
  const std::uint64_t charge = chargeFor(newStorageEnd, newHeadEnd, blocks, ranges - (newHeadEnd > readOffset_ ? 1 : 0));
  if (budget_ && charge > charged_ && !budget_->canTake(charge - charged_)) {
    throw DataBufferError::outOfOrderLimit(budget_->limit(), budget_->held() + (charge - charged_));
  }

  // A window larger than what it spans needs is cut before anything joins it
  // past a gap: sized for where this insertion leaves the window, so that the
  // insertion does not grow it again. A lent window stays whole.
  settleWindow(newStorageEnd);
  if (newStorageEnd > oldStorageEnd) {
    growStorage(newStorageEnd, newStorageEnd > newHeadEnd);
    // Bytes held in blocks below the new window end move into the window.
    present_.forEachCovered(oldStorageEnd, newStorageEnd, [&](std::uint64_t s, std::uint64_t e) {
      noteMoved(e - s);
      copyBlocksToWindow(s, e);
    });
    for (auto it = blocks_.begin(); it != blocks_.end() && (it->first + 1) * kBlockSize <= newStorageEnd;) {
      it = blocks_.erase(it);
    }
  }
  present_.forEachGap(offset, end, [&](std::uint64_t s, std::uint64_t e) {
    const std::uint8_t* bytes = data.data() + (s - offset);
    const std::uint64_t inWindow = e < newStorageEnd ? e : newStorageEnd;
    if (s < inWindow) writeWindow(s, bytes, static_cast<std::size_t>(inWindow - s));
    if (e > newStorageEnd) {
      const std::uint64_t from = s > newStorageEnd ? s : newStorageEnd;
      copyToBlocks(from, e, bytes + (from - s));
    }
  });
  present_.insert(offset, end);
  totalBytes_ += static_cast<std::int64_t>(newBytes);
  if (end > highestEnd_) highestEnd_ = end;
  if (newStorageEnd > oldStorageEnd && newStorageEnd % kBlockSize != 0) {
    // The block the window now ends in goes too when nothing past the window is in it.
    const std::uint64_t index = newStorageEnd / kBlockSize;
    if (blocks_.contains(index) && present_.coveredIn(newStorageEnd, (index + 1) * kBlockSize) == 0) {
      blocks_.erase(index);
    }
  }
  settleCharge(chargeFor(newStorageEnd, newHeadEnd, blocks_.size(), rangesPastGap()));
}

std::optional<std::vector<std::uint8_t>> DataBuffer::readContiguous() {
  const auto first = present_.first();
  if (!first || first->first != readOffset_) return std::nullopt;
  const std::uint64_t len = first->second - first->first;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(len));
  const std::size_t at = windowIndex(readOffset_);
  const std::size_t firstPiece = std::min(static_cast<std::size_t>(len), window_.size() - at);
  out.insert(out.end(), window_.begin() + static_cast<std::ptrdiff_t>(at),
             window_.begin() + static_cast<std::ptrdiff_t>(at + firstPiece));
  out.insert(out.end(), window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(len - firstPiece));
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
  const std::size_t len = static_cast<std::size_t>(first->second - first->first);
  if (windowIndex(readOffset_) + len > window_.size()) {
    // The readable bytes wrap around the window's end: turn the window so
    // that they start at its beginning (the bytes stay what they are).
    std::rotate(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(windowIndex(readOffset_)),
                window_.end());
    origin_ = readOffset_;
  }
  return std::span<const std::uint8_t>(window_.data() + windowIndex(readOffset_), len);
}

void DataBuffer::compact() {
  if (present_.empty()) {
    storageEnd_ = readOffset_;
    origin_ = readOffset_;
    blocks_.clear();
    // Everything was read: a window a burst grew goes to the spares; a small
    // one stays for the next packets.
    if (window_.capacity() > kRetainedCapacity) {
      endLoan();
      std::vector<std::uint8_t> old;
      old.swap(window_);
      if (budget_) budget_->keepSpareWindow(old, this);
    }
    if (charged_ != 0) settleCharge(0);
    return;
  }
  // Bytes past a gap remain.
  settleWindow(storageEnd_);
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
  blocks_.clear();
  const std::uint64_t past = present_.coveredIn(head, UINT64_MAX);
  if (past > 0) {
    present_.erase(head, UINT64_MAX);
    totalBytes_ -= static_cast<std::int64_t>(past);
  }
  if (present_.empty()) {
    endLoan();
    std::vector<std::uint8_t>().swap(window_);
    storageEnd_ = readOffset_;
    origin_ = readOffset_;
  } else if (storageEnd_ > head) {
    // The window keeps room for the contiguous bytes alone, from the read position on.
    storageEnd_ = head;
    std::vector<std::uint8_t> kept;
    kept.reserve(static_cast<std::size_t>(head - readOffset_));
    replaceWindow(std::move(kept));
  }
  settleCharge(0);
}

void DataBuffer::reset() {
  endLoan();
  if (budget_) budget_->dropSpareWindows(this);
  present_.clear();
  std::vector<std::uint8_t>().swap(window_);
  blocks_.clear();
  settleCharge(0);
  origin_ = 0;
  storageEnd_ = 0;
  totalBytes_ = 0;
  readOffset_ = 0;
  highestEnd_ = 0;
  finalSize_.reset();
}

}  // namespace corvalis::quic
