/*
 * Drives one QUIC stream in both directions, along with its errors and the recycling of its send
 * chunks. Outgoing bytes pass three marks: write() raises writtenEnd_, framing raises
 * state_.sendOffset up to it, and acknowledgements raise ackedPrefix_, below which segments are
 * released. Lost ranges wait in lost_ and go out again from the same segments, so frames are views
 * and the buffer must outlive their encoding. Incoming frames are checked against credit and final
 * size before they reach recvBuffer_, which read() drains. Resets and stop requests set flags that
 * takePendingControlFrames() turns into frames. DataStream and SendChunkPool take no lock, so
 * their callers must serialise access.
 */
#include "corvalis/quic/stream/data_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "corvalis/common/corvalis_logging.h"

namespace corvalis::quic {

namespace {

// Length of a QUIC variable-length integer, whose size doubles at each step: 63 takes 1 byte, 64
// takes 2, 16383 still 2, and 16384 takes 4.
std::uint64_t varintSize(std::uint64_t v) noexcept {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1ull << 30)) return 4;
  return 8;
}

const Logger& streamLogger() {
  // Never destroyed: an event loop may still log while the program ends.
  static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.stream.data"));
  return logger;
}

// Encoded size of a STREAM frame with an explicit length.
std::uint64_t frameSize(std::uint64_t id, std::uint64_t offset, std::uint64_t length) {
  // The leading 1 is the frame type byte. A zero offset is left out of the frame, so the first
  // frame of a stream has a shorter header than later ones.
  return 1 + varintSize(id) + (offset != 0 ? varintSize(offset) : 0) + varintSize(length) + length;
}

// Largest data length that fits `budget` together with its frame header, at
// most `cap`; the header estimate (with a 2-byte length) must be below the
// budget for any data to be cut at all.
std::uint64_t fitLength(std::uint64_t id, std::uint64_t offset, std::int64_t budget, std::uint64_t cap) {
  // Kept signed, so that a zero or negative budget fails the next test instead of wrapping to a
  // huge unsigned value.
  const std::int64_t estimate = static_cast<std::int64_t>(1 + varintSize(id) + 2 + (offset != 0 ? varintSize(offset) : 0));
  if (estimate >= budget) return 0;
  std::uint64_t take = std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(budget - estimate));
  // The estimate falls short once the length field needs 4 bytes. With id 4, offset 0 and budget
  // 20000, the estimate is 4 and take starts at 19996; that frame is 20002 bytes, so take drops by
  // 2 to 19994, which fits exactly. A short frame can leave a byte unused, as its length field
  // needs just 1.
  while (take > 0 && frameSize(id, offset, take) > static_cast<std::uint64_t>(budget)) {
    take -= std::min<std::uint64_t>(take, frameSize(id, offset, take) - static_cast<std::uint64_t>(budget));
  }
  return take;
}

}  // namespace

// ---- StreamError ----------------------------------------------------------------

StreamError StreamError::invalidState(std::string current, std::string operation) {
  // The text is built from both strings before they are moved into the fields below; the other
  // order would leave the message with moved-from strings.
  StreamError e(Kind::invalidState, "stream operation " + operation + " not allowed in state " + current);
  e.current_ = std::move(current);
  e.operation_ = std::move(operation);
  return e;
}

StreamError StreamError::flowControlViolation(std::uint64_t limit, std::uint64_t requested) {
  StreamError e(Kind::flowControlViolation, "stream flow control violation: limit " + std::to_string(limit) +
                                                ", requested " + std::to_string(requested));
  e.first_ = limit;
  e.second_ = requested;
  return e;
}

StreamError StreamError::streamReset(std::uint64_t errorCode) {
  StreamError e(Kind::streamReset, "stream reset with error code " + std::to_string(errorCode));
  e.first_ = errorCode;
  return e;
}

StreamError StreamError::bufferError(const DataBufferError& error) {
  // Keeps the whole buffer error next to its text, because transportErrorCode() picks the code
  // from the kind stored in it.
  StreamError e(Kind::bufferError, error.what());
  e.bufferError_ = error;
  return e;
}

StreamError StreamError::finalSizeMismatch(std::uint64_t expected, std::uint64_t received) {
  StreamError e(Kind::finalSizeMismatch, "stream final size mismatch: expected " + std::to_string(expected) +
                                             ", received " + std::to_string(received));
  e.first_ = expected;
  e.second_ = received;
  return e;
}

StreamError StreamError::streamIDMismatch(std::uint64_t expected, std::uint64_t received) {
  StreamError e(Kind::streamIDMismatch,
                "stream ID mismatch: expected " + std::to_string(expected) + ", received " + std::to_string(received));
  e.first_ = expected;
  e.second_ = received;
  return e;
}

StreamError StreamError::cannotSendOnReceiveOnlyStream() {
  return StreamError(Kind::cannotSendOnReceiveOnlyStream, "cannot send on a receive-only stream");
}

StreamError StreamError::cannotReceiveOnSendOnlyStream() {
  return StreamError(Kind::cannotReceiveOnSendOnlyStream, "cannot receive on a send-only stream");
}

// Maps the error to a wire code. A buffer error is judged by its inner kind, so exceeding the
// buffer reports the same code as exceeding the stream's credit.
std::uint64_t StreamError::transportErrorCode() const noexcept {
  switch (kind_) {
    case Kind::flowControlViolation: return 0x03;  // FLOW_CONTROL_ERROR
    case Kind::finalSizeMismatch: return 0x06;     // FINAL_SIZE_ERROR
    case Kind::bufferError:
      if (!bufferError_) return 0x06;
      switch (bufferError_->kind()) {
        case DataBufferError::Kind::bufferOverflow: return 0x03;
        // Data within credit that we decline to hold: the peer broke no rule
        // that has a code of its own, so the generic one (RFC 9000 section 20.1).
        case DataBufferError::Kind::tooManyRanges:
        case DataBufferError::Kind::outOfOrderLimit: return 0x01;  // INTERNAL_ERROR
        case DataBufferError::Kind::finalSizeMismatch:
        case DataBufferError::Kind::dataExceedsFinalSize: return 0x06;
      }
      return 0x06;
    case Kind::cannotReceiveOnSendOnlyStream:
    case Kind::cannotSendOnReceiveOnlyStream:
    case Kind::invalidState:
    case Kind::streamReset:
    case Kind::streamIDMismatch: return 0x05;  // STREAM_STATE_ERROR
  }
  return 0x01;
}

// ---- SendChunkPool ---------------------------------------------------------------

namespace {

// Chunks of the pools of connections that have gone, for the next connections' first writes. A
// program that makes a connection per exchange would otherwise allocate and free a chunk for
// every stream it writes on, and each such free merges every small block cached by the allocator.
class SpareChunks {
 public:
  // Bounds what idle memory the process keeps: 16 chunks of 18432 bytes, 294912 bytes in total.
  static constexpr std::size_t kCapacity = 16;

  // Returns null when nothing is spare, which SendChunkPool::take() reads as the cue to allocate.
  // The lock is needed because pools of different connections share this list.
  SendChunkPool::Chunk take() {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return nullptr;
    SendChunkPool::Chunk chunk = std::move(chunks_.back());
    chunks_.pop_back();
    return chunk;
  }

  // Moves chunks out of the caller's vector until that is empty or this list is full. What stays
  // behind is still owned by the caller and is freed with its vector.
  void give(std::vector<SendChunkPool::Chunk>& chunks) {
    std::lock_guard lock(mutex_);
    if (chunks_.capacity() == 0) chunks_.reserve(kCapacity);
    while (!chunks.empty() && chunks_.size() < kCapacity) {
      chunks_.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<SendChunkPool::Chunk> chunks_;
};

SpareChunks& spareChunks() {
  // Never destroyed: a pool may go after static destruction began.
  static auto* spare = new SpareChunks;
  return *spare;
}

}  // namespace

SendChunkPool::~SendChunkPool() {
  if (!free_.empty()) spareChunks().give(free_);
}

// Looks in the pool's own list first, which needs no lock, then in the shared spares, and
// allocates last. The bytes are not cleared in any of these cases, so a reader must stay within
// what was written to the chunk.
SendChunkPool::Chunk SendChunkPool::take() {
  if (free_.empty()) {
    if (Chunk chunk = spareChunks().take()) return chunk;
    return std::make_unique_for_overwrite<std::uint8_t[]>(DataStream::kChunkAllocation);
  }
  // Takes the chunk given back last, whose memory is the likeliest to be in cache still.
  Chunk chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

void SendChunkPool::give(Chunk chunk) {
  // Returning here destroys the by-value argument, which frees the chunk.
  if (free_.size() >= kCapacity) return;
  if (free_.capacity() == 0) free_.reserve(kCapacity);
  free_.push_back(std::move(chunk));
}

// ---- DataStream -----------------------------------------------------------------

DataStream::DataStream(std::uint64_t id, bool isClient, std::uint64_t initialSendMaxData,
                       std::uint64_t initialRecvMaxData, std::uint64_t maxBufferSize, StreamPriority priority,
                       std::shared_ptr<SendChunkPool> chunkPool, std::shared_ptr<ReassemblyBudget> reassemblyBudget)
    : id_(id),
      isLocallyInitiated_(StreamID::isClientInitiated(id) == isClient),
      state_(id, initialSendMaxData, initialRecvMaxData),
      recvBuffer_(maxBufferSize, std::move(reassemblyBudget)),
      chunkPool_(std::move(chunkPool)),
      priority_(priority) {}

DataStream::~DataStream() {
  // Without a pool the segments' own pointers free the chunks, so there is nothing to hand back
  // first.
  if (chunkPool_) dropSendBuffer();
}

std::unique_ptr<std::uint8_t[]> DataStream::newChunk() {
  if (chunkPool_) return chunkPool_->take();
  return std::make_unique_for_overwrite<std::uint8_t[]>(kChunkAllocation);
}

StreamState DataStream::state() const {
  return state_;
}

StreamPriority DataStream::priority() const {
  return priority_;
}

void DataStream::setPriority(StreamPriority priority) {
  priority_ = priority;
}

bool DataStream::canSendLocked() const { return !isReceiveOnly() && state_.canSend(); }
bool DataStream::canReceiveLocked() const { return !isSendOnly() && state_.canReceive(); }

bool DataStream::canSend() const {
  return canSendLocked();
}

bool DataStream::canReceive() const {
  return canReceiveLocked();
}

// A bidirectional stream needs both halves done; a one-way stream is judged by the half it has.
bool DataStream::isClosed() const {
  const RecvState rs = state_.recvState;
  // After a stop request the application no longer reads, so dataRead may not be reached. A known
  // final size is enough then, since no further bytes can change the flow-control count.
  const bool recvDone = rs == RecvState::dataRead || rs == RecvState::resetRecvd || rs == RecvState::resetRead ||
                        (stopSendingRequested_ && state_.finalSize.has_value());
  const bool sendDone = state_.sendState == SendState::dataRecvd || state_.sendState == SendState::resetRecvd;
  if (isBidirectional()) return recvDone && sendDone;
  return isLocallyInitiated_ ? sendDone : recvDone;
}

std::uint64_t DataStream::sendWindow() const {
  return state_.sendCapacity();
}

std::int64_t DataStream::pendingSendBytes() const {
  return static_cast<std::int64_t>(writtenEnd_ - state_.sendOffset);
}

// Tells whether something waits, not whether it may go: credit is not looked at here.
// hasNewBytesToSend() adds the stream's window.
bool DataStream::hasDataToSendLocked() const {
  if (resetStreamSent_ || resetPending_) return false;
  return writtenEnd_ > state_.sendOffset || (finQueued_ && !state_.finSent) || !lost_.empty() || finLost_;
}

bool DataStream::hasDataToSend() const {
  return hasDataToSendLocked();
}

bool DataStream::hasDataToRead() const {
  return recvBuffer_.contiguousBytesAvailable() > 0;
}

// A FIN alone is not enough, as it can overtake earlier data; the buffer must also report that it
// is complete.
bool DataStream::isReceiveComplete() const {
  return state_.finReceived && (state_.recvState == RecvState::dataRecvd || state_.recvState == RecvState::dataRead ||
                                recvBuffer_.isComplete());
}

bool DataStream::isResetByPeer() const {
  return resetStreamReceived_;
}

std::int64_t DataStream::bufferedReadBytes() const {
  return recvBuffer_.bufferedBytes();
}

bool DataStream::needsResetStream() const {
  return stopSendingReceived_ && !resetStreamSent_;
}

std::optional<std::uint64_t> DataStream::stopSendingErrorCode() const {
  return stopSendingReceived_ ? stopSendingErrorCode_ : std::nullopt;
}

bool DataStream::acceptsWrites() const {
  // Comparing with <= relies on the order of SendState, as write() and finish() do. Adding or
  // moving a state there affects all three.
  return !isReceiveOnly() && state_.sendState <= SendState::send && !stopSendingReceived_ && !resetPending_ &&
         !resetStreamSent_;
}

std::uint64_t DataStream::unacknowledgedBytes() const {
  // Sent bytes less the acknowledged ones. With sendOffset 1000, ackedPrefix_ 300 and an
  // acknowledged range [500, 700), the result is 1000 - 300 - 200 = 500.
  return state_.sendOffset - ackedPrefix_ - acked_.coveredIn(ackedPrefix_, state_.sendOffset);
}

// ---- receive side ----

void DataStream::receive(const StreamFrame& frame) {
  if (frame.streamID != id_) throw StreamError::streamIDMismatch(id_, frame.streamID);
  if (isSendOnly()) throw StreamError::cannotReceiveOnSendOnlyStream();
  const RecvState rs = state_.recvState;
  // Retransmissions may still arrive after the stream has ended or was reset. They are ignored
  // before any check, so they cannot raise an error.
  if (rs == RecvState::dataRecvd || rs == RecvState::dataRead || rs == RecvState::resetRecvd ||
      rs == RecvState::resetRead) {
    return;
  }
  const std::uint64_t end = frame.offset + frame.data.size();
  // The limit is an absolute offset, not a count per frame. With recvMaxData 1000, 100 bytes at
  // offset 900 end at 1000 and pass, while 101 bytes throw. This comes before the insert, so a
  // violating frame leaves the buffer untouched.
  if (end > state_.recvMaxData) throw StreamError::flowControlViolation(state_.recvMaxData, end);
  // A final size below data already received is a final-size error, whether
  // or not those bytes have been read.
  if (frame.fin && end < state_.recvOffset) {
    throw StreamError::bufferError(DataBufferError::dataExceedsFinalSize(end, state_.recvOffset));
  }
  if (stopSendingRequested_) {
    // Nobody reads any more: the bytes are checked, counted and dropped.
    if (state_.finalSize && end > *state_.finalSize) {
      throw StreamError::bufferError(DataBufferError::dataExceedsFinalSize(*state_.finalSize, end));
    }
    if (frame.fin && state_.finalSize && *state_.finalSize != end) {
      throw StreamError::bufferError(DataBufferError::finalSizeMismatch(*state_.finalSize, end));
    }
  } else {
    // Rewraps the buffer's exception, so that callers handle one error type and can ask it for a
    // transport code.
    try {
      recvBuffer_.insert(frame.offset, frame.data.span(), frame.fin);
    } catch (const DataBufferError& e) {
      throw StreamError::bufferError(e);
    }
  }
  if (frame.fin) {
    state_.finReceived = true;
    state_.finalSize = end;
    // The end is now known, but gaps below it may remain, so frames are still accepted in this
    // state.
    state_.recvState = RecvState::sizeKnown;
  }
  // Highest offset seen, not the contiguous end. It rises even across a gap, and the final-size
  // checks here and in handleResetStream() compare with it.
  if (end > state_.recvOffset) state_.recvOffset = end;
}

std::optional<std::vector<std::uint8_t>> DataStream::read() {
  const RecvState rs = state_.recvState;
  // Once the FIN has come, buffered data must stay readable, hence the two extra states. No value
  // means that the stream cannot be read in its present state.
  if (!(canReceiveLocked() || rs == RecvState::sizeKnown || rs == RecvState::dataRecvd)) return std::nullopt;
  if (isSendOnly()) return std::nullopt;
  auto bytes = recvBuffer_.readAllContiguous();
  // This is the one place that sets dataRead, which isClosed() waits for. A stream that carried
  // just a FIN therefore still needs a read() call, and peek() does not replace it.
  if (recvBuffer_.isComplete() && state_.finReceived) state_.recvState = RecvState::dataRead;
  return bytes;
}

std::optional<std::span<const std::uint8_t>> DataStream::peek() const {
  return recvBuffer_.peekContiguous();
}

// ---- send side ----

void DataStream::write(std::span<const std::uint8_t> data, std::shared_ptr<const void> keepAlive) {
  if (isReceiveOnly()) throw StreamError::cannotSendOnReceiveOnlyStream();
  if (state_.sendState > SendState::send) {
    throw StreamError::invalidState(std::string(toString(state_.sendState)), "write");
  }
  if (stopSendingReceived_) throw StreamError::streamReset(stopSendingErrorCode_.value_or(0));
  // Reset by this side: nothing more goes out, so the bytes are not kept.
  if (resetPending_ || resetStreamSent_) return;
  if (!data.empty()) {
    if (keepAlive) {
      // Lent bytes become a segment of their own with no chunk, so later copied writes cannot be
      // appended to it.
      pushSegment(SendSegment{writtenEnd_, writtenEnd_ + data.size(), data.data(), nullptr, std::move(keepAlive)});
      writtenEnd_ += data.size();
    } else {
      copyIntoSendBuffer(data);
    }
  }
  // Happens for an empty write too, which adds no bytes but still opens the sending state.
  if (state_.sendState == SendState::ready) state_.sendState = SendState::send;
}

// Fills the last chunk before starting another. A write of 20000 bytes into an empty buffer puts
// 16384 in the first chunk and 3616 in a second, whose first 2048 are also copied behind the first
// chunk's end.
void DataStream::copyIntoSendBuffer(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    // A new chunk is needed when nothing is held, when the last segment is lent memory, or when
    // the last chunk is full.
    if (segmentsHead_ == segments_.size() || !segments_.back().chunk || segments_.back().isFullChunk()) {
      auto chunk = newChunk();
      // The address is taken before the chunk is moved into the segment, since the moved-from
      // pointer would be null.
      const std::uint8_t* bytes = chunk.get();
      pushSegment(SendSegment{writtenEnd_, writtenEnd_, bytes, std::move(chunk), nullptr});
    }
    SendSegment& last = segments_.back();
    const std::size_t inChunk = static_cast<std::size_t>(last.end - last.start);
    const std::size_t n = std::min(kChunkSize - inChunk, data.size() - pos);
    std::memcpy(last.chunk.get() + inChunk, data.data() + pos, n);
    // A full chunk just before keeps a copy of this one's first bytes.
    if (inChunk < kChunkSpill && segments_.size() - segmentsHead_ >= 2) {
      SendSegment& before = segments_[segments_.size() - 2];
      if (before.isFullChunk()) {
        std::memcpy(before.chunk.get() + kChunkSize + inChunk, data.data() + pos, std::min(n, kChunkSpill - inChunk));
      }
    }
    last.end += n;
    pos += n;
    writtenEnd_ += n;
  }
}

void DataStream::pushSegment(SendSegment segment) {
  // Released segments are removed just when push_back would have to reallocate, and the freed
  // slots are reused. This shifts indexes and invalidates references to segments, so none may be
  // held across this call.
  if (segments_.size() == segments_.capacity() && segmentsHead_ > 0) {
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(segmentsHead_));
    segmentsHead_ = 0;
  }
  segments_.push_back(std::move(segment));
}

void DataStream::finish() {
  if (isReceiveOnly()) throw StreamError::cannotSendOnReceiveOnlyStream();
  if (state_.sendState >= SendState::dataSent) {
    throw StreamError::invalidState(std::string(toString(state_.sendState)), "finish");
  }
  // Only notes the wish to end. The state moves to dataSent when framing puts the FIN into a
  // frame, which may be much later if credit is short.
  finQueued_ = true;
}

const DataStream::SendSegment& DataStream::segmentAt(std::uint64_t offset, std::size_t* index) const {
  // New bytes are sent from the last segment; only a range sent again searches.
  std::size_t i = segments_.size() - 1;
  if (segments_[i].start > offset) {
    // Finds the first segment that starts after the offset and steps back one. With starts 0,
    // 16384 and 32768, offset 20000 finds the third, so the second is used. The search skips the
    // released segments at the front.
    const auto it = std::upper_bound(segments_.begin() + static_cast<std::ptrdiff_t>(segmentsHead_), segments_.end(),
                                     offset, [](std::uint64_t o, const SendSegment& s) { return o < s.start; });
    i = static_cast<std::size_t>(it - segments_.begin()) - 1;
  }
  if (index != nullptr) *index = i;
  return segments_[i];
}

// How many bytes from `offset` one view may cover: to the end of its segment, and from a full
// chunk on through its copy of the next chunk's first bytes.
std::uint64_t DataStream::chunkRoomAt(std::uint64_t offset) const {
  // At the written end there may be no segment at all, so this must come before segmentAt().
  if (offset >= writtenEnd_) return 0;
  std::size_t i = 0;
  const SendSegment& s = segmentAt(offset, &i);
  std::uint64_t room = s.end - offset;
  // With chunks [0, 16384) and [16384, 20000), offset 16000 has 384 bytes left in its own chunk
  // plus 2048 copied ones, so one view may cover 2432 bytes. A lent segment in between has no such
  // copy and ends the view.
  if (s.isFullChunk() && i + 1 < segments_.size() && segments_[i + 1].chunk) {
    room += std::min<std::uint64_t>(kChunkSpill, segments_[i + 1].end - segments_[i + 1].start);
  }
  return room;
}

ByteView DataStream::viewOf(std::uint64_t offset, std::uint64_t length) const {
  // A frame with just a FIN can be built after the buffer was emptied, when there is no segment to
  // look up. For other lengths the caller must stay within chunkRoomAt(), as the view is one
  // unbroken piece of memory.
  if (length == 0) return ByteView();
  const SendSegment& s = segmentAt(offset);
  return ByteView(s.bytes + (offset - s.start), static_cast<std::size_t>(length));
}

namespace {
// These overloads let one template body fill either kind of list.
void put(std::vector<StreamFrame>& out, const StreamFrame& f) { out.push_back(f); }
void put(std::vector<Frame>& out, const StreamFrame& f) { out.emplace_back(f); }
}  // namespace

bool DataStream::hasCreditFreeFrames() const {
  if (resetStreamSent_ || resetPending_ || isReceiveOnly()) return false;
  return !lost_.empty() || finLost_ || (finQueued_ && !state_.finSent && writtenEnd_ == state_.sendOffset);
}

bool DataStream::hasNewBytesToSend() const {
  if (resetStreamSent_ || resetPending_ || isReceiveOnly()) return false;
  // Looks at the stream's own window. The connection's limit is not known here and comes in as
  // newDataLimit when frames are made.
  return writtenEnd_ > state_.sendOffset && state_.sendCapacity() > 0;
}

template <class Out>
std::int64_t DataStream::appendCreditFreeFramesTo(std::int64_t maxBytes, Out& out) {
  if (resetStreamSent_ || resetPending_ || isReceiveOnly()) return 0;
  std::int64_t budget = maxBytes;
  // Lost ranges go out again before any new data; they were counted against
  // flow control when first sent.
  while (budget > 0 && (!lost_.empty() || finLost_)) {
    if (!lost_.empty()) {
      // Copies the bounds, because the erase below changes the set they came from.
      const auto [start, end] = *lost_.first();
      const std::uint64_t take = fitLength(id_, start, budget, std::min(end - start, chunkRoomAt(start)));
      // No data fits any more. Leaving the loop is required, as another pass would find the same
      // range and budget and never end.
      if (take == 0) break;
      // A lost FIN rides on lost bytes when they reach the end of the stream. With sendOffset 5000
      // and [4000, 5000) lost, a frame that fits 600 bytes goes without it, and the next one with
      // [4600, 5000) carries it.
      const bool fin = finLost_ && state_.finSent && start + take == state_.sendOffset;
      put(out, StreamFrame{id_, start, viewOf(start, take), fin, true});
      lost_.erase(start, start + take);
      if (fin) finLost_ = false;
      budget -= static_cast<std::int64_t>(frameSize(id_, start, take));
    } else {
      // Just the FIN was lost, or its bytes have been acknowledged since, so it goes out again in
      // an empty frame at the final offset.
      const std::uint64_t at = state_.sendOffset;
      const auto size = static_cast<std::int64_t>(frameSize(id_, at, 0));
      if (size > budget) break;
      put(out, StreamFrame{id_, at, ByteView(), true, true});
      finLost_ = false;
      budget -= size;
    }
  }
  // A FIN after every byte went out needs no credit either.
  if (finQueued_ && !state_.finSent && writtenEnd_ == state_.sendOffset) {
    const std::uint64_t at = state_.sendOffset;
    const auto size = static_cast<std::int64_t>(frameSize(id_, at, 0));
    if (size <= budget) {
      put(out, StreamFrame{id_, at, ByteView(), true, true});
      state_.finSent = true;
      state_.sendState = SendState::dataSent;
      budget -= size;
    }
  }
  return maxBytes - budget;
}

template <class Out>
std::int64_t DataStream::appendNewFramesTo(std::int64_t maxBytes, std::uint64_t newDataLimit, Out& out) {
  if (resetStreamSent_ || resetPending_ || isReceiveOnly()) return 0;
  std::int64_t budget = maxBytes;
  // The smaller of both limits applies to the whole call and shrinks with each frame, so several
  // frames together cannot exceed it.
  std::uint64_t window = std::min(state_.sendCapacity(), newDataLimit);
  const Logger& log = streamLogger();
  // Checked first so that the message is not built when tracing is off.
  if (log.isEnabled(LogLevel::trace)) {
    log.log(LogLevel::trace, "Stream " + std::to_string(id_) + " generateFrames: pending=" +
              std::to_string(writtenEnd_ - state_.sendOffset) + ", sendMaxData=" + std::to_string(state_.sendMaxData) +
              ", sendOffset=" + std::to_string(state_.sendOffset) + ", availableWindow=" + std::to_string(window), "QUICStream/DataStream", __func__, __LINE__);
  }
  while (true) {
    const std::uint64_t offset = state_.sendOffset;
    const std::uint64_t remaining = writtenEnd_ - offset;
    const bool finToSend = finQueued_ && !state_.finSent;
    if (remaining == 0 && !finToSend) break;
    const std::int64_t estimate =
        static_cast<std::int64_t>(1 + varintSize(id_) + 2 + (offset != 0 ? varintSize(offset) : 0));
    if (estimate >= budget) break;
    const std::uint64_t take = fitLength(id_, offset, budget, std::min({remaining, window, chunkRoomAt(offset)}));
    bool fin = false;
    if (take > 0) {
      fin = finQueued_ && offset + take == writtenEnd_;
    } else {
      // Nothing fits or credit has run out. An empty frame is right just for a FIN with no bytes
      // left before it; otherwise the FIN would cut off unsent data.
      if (!(finToSend && remaining == 0)) break;
      fin = true;
    }
    put(out, StreamFrame{id_, offset, viewOf(offset, take), fin, true});
    // Appending a frame counts as sending it. A caller that drops one must report it through
    // onDataLost(), or its bytes will not go out again.
    state_.sendOffset = offset + take;
    window -= take;
    if (fin) {
      state_.finSent = true;
      state_.sendState = SendState::dataSent;
    }
    budget -= static_cast<std::int64_t>(frameSize(id_, offset, take));
    if (fin) break;
  }
  return maxBytes - budget;
}

// The templates are defined in this source file, so these overloads are what instantiates them for
// callers elsewhere.
std::int64_t DataStream::appendCreditFreeFrames(std::int64_t maxBytes, std::vector<Frame>& out) {
  return appendCreditFreeFramesTo(maxBytes, out);
}
std::int64_t DataStream::appendCreditFreeFrames(std::int64_t maxBytes, std::vector<StreamFrame>& out) {
  return appendCreditFreeFramesTo(maxBytes, out);
}
std::int64_t DataStream::appendNewFrames(std::int64_t maxBytes, std::uint64_t newDataLimit, std::vector<Frame>& out) {
  return appendNewFramesTo(maxBytes, newDataLimit, out);
}
std::int64_t DataStream::appendNewFrames(std::int64_t maxBytes, std::uint64_t newDataLimit,
                                         std::vector<StreamFrame>& out) {
  return appendNewFramesTo(maxBytes, newDataLimit, out);
}

std::vector<StreamFrame> DataStream::generateFrames(std::int64_t maxBytes, std::uint64_t newDataLimit) {
  std::vector<StreamFrame> frames;
  // Retransmissions take the budget first and new data gets the rest: of 1200 bytes with 300 used
  // here, 900 remain.
  const std::int64_t used = appendCreditFreeFramesTo(maxBytes, frames);
  appendNewFramesTo(maxBytes - used, newDataLimit, frames);
  return frames;
}

void DataStream::updateSendMaxData(std::uint64_t value) {
  // Limits only rise here, because an update delayed in the network can arrive after a newer,
  // larger one.
  if (value > state_.sendMaxData) state_.sendMaxData = value;
}

void DataStream::updateRecvMaxData(std::uint64_t value) {
  if (value > state_.recvMaxData) state_.recvMaxData = value;
}

void DataStream::handleStopSending(std::uint64_t errorCode) {
  if (isReceiveOnly()) return;  // nothing of ours travels on it
  stopSendingReceived_ = true;
  stopSendingErrorCode_ = errorCode;
  // Unsent bytes are dropped; the peer is answered with a RESET_STREAM that
  // carries the same code.
  writtenEnd_ = state_.sendOffset;
  lost_.clear();
  finLost_ = false;
  dropSendBuffer();
  // A reset that was sent already, or a stream whose data and FIN were all acknowledged, needs no
  // answer.
  if (!resetStreamSent_ && state_.sendState != SendState::dataRecvd) {
    resetPending_ = true;
    resetStreamErrorCode_ = errorCode;
  }
}

void DataStream::handleResetStream(std::uint64_t errorCode, std::uint64_t finalSize) {
  // The checks come before the duplicate test, so a repeated reset with a different final size
  // still throws. They also come before any change, so a throw leaves the stream as it was.
  if (finalSize > state_.recvMaxData) throw StreamError::flowControlViolation(state_.recvMaxData, finalSize);
  if (state_.finalSize && *state_.finalSize != finalSize) {
    throw StreamError::finalSizeMismatch(*state_.finalSize, finalSize);
  }
  if (finalSize < state_.recvOffset) throw StreamError::finalSizeMismatch(state_.recvOffset, finalSize);
  if (resetStreamReceived_) return;
  resetStreamReceived_ = true;
  peerResetErrorCode_ = errorCode;
  state_.finalSize = finalSize;
  // Counts the bytes up to the final size as received, even those that never came, because the
  // sender used flow-control credit for them.
  state_.recvOffset = finalSize;
  recvBuffer_.reset();
  state_.recvState = RecvState::resetRecvd;
  // The peer has ended its side, so asking it to stop has no use any more.
  stopSendingPending_ = false;
}

// Hands the frame to the caller directly instead of queueing it as requestReset() does. It clears
// resetPending_, so that takePendingControlFrames() does not produce a second one.
std::optional<ResetStreamFrame> DataStream::generateResetStream(std::uint64_t errorCode) {
  const SendState ss = state_.sendState;
  if (resetStreamSent_) return std::nullopt;
  // A finished or already reset sending side gives no frame, unless the peer asked for one with
  // STOP_SENDING.
  if ((ss == SendState::dataRecvd || ss == SendState::resetSent || ss == SendState::resetRecvd) &&
      !stopSendingReceived_) {
    return std::nullopt;
  }
  resetStreamSent_ = true;
  resetPending_ = false;
  resetStreamErrorCode_ = errorCode;
  writtenEnd_ = state_.sendOffset;
  lost_.clear();
  finLost_ = false;
  state_.sendState = SendState::resetSent;
  return ResetStreamFrame{id_, errorCode, state_.sendOffset};
}

std::optional<StopSendingFrame> DataStream::generateStopSending(std::uint64_t errorCode) {
  if (isSendOnly() || !state_.canReceive()) return std::nullopt;
  // Builds the frame without recording the request, so isReceiveStopped() and loss recovery do not
  // know of it. requestStopSending() is the call that does.
  return StopSendingFrame{id_, errorCode};
}

void DataStream::requestReset(std::uint64_t errorCode) {
  // The first reset keeps its error code; later requests change nothing.
  if (isReceiveOnly() || resetStreamSent_ || resetPending_) return;
  if (state_.sendState == SendState::dataRecvd) return;
  resetPending_ = true;
  resetStreamErrorCode_ = errorCode;
  // Unsent bytes are given up at once. With resetPending_ set, framing returns early, so
  // sendOffset cannot move before the reset goes out with it as the final size.
  writtenEnd_ = state_.sendOffset;
  lost_.clear();
  finLost_ = false;
  dropSendBuffer();
}

void DataStream::requestStopSending(std::uint64_t errorCode) {
  if (isSendOnly() || !state_.canReceive()) return;
  stopSendingRequested_ = true;
  stopSendingPending_ = true;
  stopSendingRequestCode_ = errorCode;
  // What is buffered will never be read.
  recvBuffer_.reset();
}

bool DataStream::hasPendingControlFrames() const {
  return resetPending_ || (stopSendingPending_ && state_.canReceive());
}

void DataStream::takePendingControlFrames(std::vector<Frame>& out) {
  if (resetPending_) {
    resetPending_ = false;
    resetStreamSent_ = true;
    // After a lost reset was queued again this runs a second time. Code and sendOffset are
    // unchanged since the first, so the repeated frame carries the same final size.
    if (state_.sendState != SendState::resetRecvd) state_.sendState = SendState::resetSent;
    out.emplace_back(ResetStreamFrame{id_, resetStreamErrorCode_.value_or(0), state_.sendOffset});
  }
  if (stopSendingPending_) {
    // Cleared even when no frame follows, since a receiving side that has ended has no more use
    // for the request.
    stopSendingPending_ = false;
    if (state_.canReceive()) out.emplace_back(StopSendingFrame{id_, stopSendingRequestCode_});
  }
}

// ---- acknowledgement and loss ----

void DataStream::releaseAckedChunks() {
  // Joins ranges that now touch the prefix. With a prefix of 2400 and [2400, 3600) acknowledged
  // earlier out of order, the prefix moves on to 3600 and the range is dropped.
  while (auto first = acked_.first()) {
    if (first->first > ackedPrefix_) break;
    ackedPrefix_ = std::max(ackedPrefix_, first->second);
    acked_.erase(first->first, first->second);
  }
  while (segmentsHead_ < segments_.size()) {
    SendSegment& front = segments_[segmentsHead_];
    // Segments are released whole and in order, so one that is partly acknowledged stays, and so
    // do those behind it.
    if (front.end > ackedPrefix_) break;
    // The chunk that writes still fill stays for them.
    if (front.chunk && !front.isFullChunk() && segmentsHead_ + 1 == segments_.size()) break;
    releaseSegment(front);
    ++segmentsHead_;
  }
  if (segmentsHead_ == segments_.size()) {
    segments_.clear();
    segmentsHead_ = 0;
  }
  // The FIN can be acknowledged before earlier data is, so both are needed before the sending side
  // counts as done.
  if (state_.finSent && finAcked_ && ackedPrefix_ >= state_.sendOffset && state_.sendState == SendState::dataSent) {
    state_.sendState = SendState::dataRecvd;
  }
}

// A chunk goes back to the pool if there is one and is freed otherwise. For lent bytes, dropping
// keepAlive ends this stream's hold on the writer's memory.
void DataStream::releaseSegment(SendSegment& segment) {
  if (segment.chunk && chunkPool_) chunkPool_->give(std::move(segment.chunk));
  segment.chunk.reset();
  segment.keepAlive.reset();
}

void DataStream::dropSendBuffer() {
  for (std::size_t i = segmentsHead_; i < segments_.size(); ++i) releaseSegment(segments_[i]);
  segments_.clear();
  segmentsHead_ = 0;
}

void DataStream::acknowledgeData(std::uint64_t upTo) {
  // Clamped to what was sent, so that a larger value cannot release bytes still waiting to go out.
  const std::uint64_t end = std::min(upTo, state_.sendOffset);
  acked_.insert(0, end);
  lost_.erase(0, end);
  // Covering the whole sent range also confirms the FIN if it was sent, as this call has no
  // separate flag for it.
  if (upTo >= state_.sendOffset && state_.finSent) {
    finAcked_ = true;
    finLost_ = false;
  }
  releaseAckedChunks();
}

void DataStream::onDataAcknowledged(std::uint64_t offset, std::uint64_t length, bool fin) {
  if (length > 0) {
    if (offset <= ackedPrefix_) {
      ackedPrefix_ = std::max(ackedPrefix_, offset + length);  // in-order: no range to keep
    } else {
      acked_.insert(offset, offset + length);
    }
    // An acknowledgement can come late for a range already taken as lost; removing it here saves a
    // needless retransmission.
    if (!lost_.empty()) lost_.erase(offset, offset + length);
  }
  if (fin) {
    finAcked_ = true;
    finLost_ = false;
  }
  releaseAckedChunks();
}

void DataStream::onDataLost(std::uint64_t offset, std::uint64_t length, bool fin) {
  // After a reset the data is not sent again, and its segments may be gone.
  if (resetStreamSent_ || resetPending_ || stopSendingReceived_) return;
  const std::uint64_t start = std::max(offset, ackedPrefix_);
  const std::uint64_t end = offset + length;
  if (start < end) {
    // Queues just the parts not acknowledged meanwhile. With a prefix of 300 and [500, 700)
    // acknowledged, a loss of [200, 800) queues [300, 500) and [700, 800).
    acked_.forEachGap(start, end, [&](std::uint64_t s, std::uint64_t e) { lost_.insert(s, e); });
  }
  if (fin && !finAcked_) finLost_ = true;
}

void DataStream::acknowledgeReset() {
  if (resetStreamSent_) {
    state_.sendState = SendState::resetRecvd;
    resetPending_ = false;
  }
}

void DataStream::onResetLost() {
  // Puts the reset back in the queue unless it was acknowledged by another copy. resetStreamSent_
  // stays set, so no stream data is framed in between.
  if (resetStreamSent_ && state_.sendState != SendState::resetRecvd) resetPending_ = true;
}

void DataStream::onStopSendingLost() {
  // The request is repeated just while the peer could still send; after its reset there is nothing
  // left to stop.
  if (stopSendingRequested_ && state_.canReceive()) stopSendingPending_ = true;
}

}  // namespace corvalis::quic
