/*
 * Puts received CRYPTO bytes back in order per encryption level and tracks outgoing bytes until
 * the level is discarded. On receipt the manager picks the level's stream, which checks the window
 * and trims bytes already read before the buffer merges the rest; reading then takes the front
 * segment if it starts at the read offset. On sending, write stores chunks, frames are cut as
 * views into them, and acknowledgements and losses edit two range lists that decide what goes out
 * again. Offsets count from zero separately in each level and direction.
 */
#include "corvalis/quic/crypto/crypto_stream.h"

#include <algorithm>

namespace corvalis::quic {

std::string CryptoStreamError::description() const {
    switch (kind) {
        case Kind::bufferExceeded:
            return "bufferExceeded(currentSize: " + std::to_string(currentSize) + ", max: " + std::to_string(max) + ")";
        case Kind::invalidOffset: return "invalidOffset(" + std::to_string(offset) + ")";
        case Kind::messageTooLarge:
            return "messageTooLarge(length: " + std::to_string(currentSize) + ", max: " + std::to_string(max) + ")";
    }
    return "cryptoStreamError";
}

// Joins the new bytes to the segment before them or makes a new segment, then absorbs the later
// segments it reaches. With [0,5) and [8,12) buffered, inserting [4,10) extends the first to
// [0,10), then takes the last 2 bytes of the second: one segment [0,12), and totalBytes_ goes from
// 9 to 12.
void CryptoBuffer::insert(std::uint64_t offset, ByteSpan data) {
    if (data.empty()) return;
    std::uint64_t start = offset;
    ByteSpan bytes = data;
    // Segments starting at or before the new bytes keep theirs.
    auto next = std::upper_bound(segments_.begin(), segments_.end(), start,
                                 [](std::uint64_t o, const Segment& s) { return o < s.offset; });
    if (next != segments_.begin()) {
        Segment& prev = *(next - 1);
        if (prev.end() >= start + bytes.size()) return;  // wholly inside
        if (prev.end() >= start) {
            // Overlapping or touching: extend the earlier segment.
            const std::size_t skip = static_cast<std::size_t>(prev.end() - start);
            prev.data.insert(prev.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
            totalBytes_ += static_cast<std::int64_t>(bytes.size() - skip);
            // Growing prev.data leaves segments_ itself unchanged, so next is still valid and can
            // step back to the extended segment.
            --next;
        } else {
            // The returned iterator must replace next, since inserting may reallocate the vector.
            next = segments_.insert(next, Segment{start, Bytes(bytes.begin(), bytes.end())});
            totalBytes_ += static_cast<std::int64_t>(bytes.size());
        }
    } else {
        next = segments_.insert(next, Segment{start, Bytes(bytes.begin(), bytes.end())});
        totalBytes_ += static_cast<std::int64_t>(bytes.size());
    }
    // `next` is the segment now holding the new bytes; it starts first, so it wins every overlap
    // with the segments after it. Absorb those that it reaches or touches.
    Segment& cur = *next;
    auto it = next + 1;
    // One scan against the current end is enough: only the last absorbed segment can lengthen cur,
    // and the segment after that one did not touch it.
    auto firstKept = it;
    while (firstKept != segments_.end() && firstKept->offset <= cur.end()) ++firstKept;
    for (; it != firstKept; ++it) {
        // The whole segment is subtracted first, then the part that cur takes over is added back,
        // so overlapping bytes are counted once.
        totalBytes_ -= static_cast<std::int64_t>(it->data.size());
        if (it->end() > cur.end()) {
            const std::size_t skip = static_cast<std::size_t>(cur.end() - it->offset);
            totalBytes_ += static_cast<std::int64_t>(it->data.size() - skip);
            cur.data.insert(cur.data.end(), it->data.begin() + static_cast<std::ptrdiff_t>(skip), it->data.end());
        }
    }
    segments_.erase(next + 1, firstKept);
}

// Drops whole segments first, then trims the one that straddles upTo. With [0,4) and [6,10),
// consume(8) removes the first, cuts 2 bytes off the second and leaves [8,10).
void CryptoBuffer::consume(std::uint64_t upTo) {
    std::size_t drop = 0;
    while (drop < segments_.size() && segments_[drop].end() <= upTo) {
        totalBytes_ -= static_cast<std::int64_t>(segments_[drop].data.size());
        ++drop;
    }
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(drop));
    if (!segments_.empty() && segments_.front().offset < upTo) {
        Segment& s = segments_.front();
        const std::size_t cut = static_cast<std::size_t>(upTo - s.offset);
        s.data.erase(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(cut));
        s.offset = upTo;
        totalBytes_ -= static_cast<std::int64_t>(cut);
    }
}

// Segments are sorted and disjoint, so the last one has the highest end and is the only one to
// test.
bool CryptoBuffer::hasDataAfter(std::uint64_t offset) const noexcept {
    return !segments_.empty() && segments_.back().end() > offset;
}

Result<void, CryptoStreamError> CryptoStream::receive(const CryptoFrame& frame) {
    if (frame.data.empty()) return {};
    const std::uint64_t end = frame.offset + frame.data.size();
    // The limit is on stream position, not on bytes held, so a gap uses up window too. With a read
    // offset of 100 and a limit of 16384, a frame ending at 16484 fits and one ending at 16485 is
    // refused. Testing before any change keeps the stream as it was on failure.
    if (end > readOffset_ + maxBufferSize_) {
        return fail(CryptoStreamError::bufferExceeded(buffer_.totalBytes(), static_cast<std::int64_t>(maxBufferSize_)));
    }
    if (end <= readOffset_) return {};
    ByteSpan bytes = frame.data.span();
    std::uint64_t offset = frame.offset;
    // A frame [90,110) at read offset 100 loses its first 10 bytes. Without this the front segment
    // could start below readOffset_, and read(), which tests for equality, would return nothing
    // from then on.
    if (offset < readOffset_) {
        bytes = bytes.subspan(static_cast<std::size_t>(readOffset_ - offset));
        offset = readOffset_;
    }
    buffer_.insert(offset, bytes);
    // Bytes that repeat buffered but unread ones are counted again here, so this total can exceed
    // what the stream has delivered.
    totalReceived_ += bytes.size();
    return {};
}

// Touching segments are always merged, so the front segment holds the entire contiguous run.
// Moving readOffset_ also slides the window that receive() checks against.
std::optional<Bytes> CryptoStream::read() {
    const auto& segs = buffer_.segments();
    if (segs.empty() || segs.front().offset != readOffset_) return std::nullopt;
    Bytes out = segs.front().data;
    readOffset_ += out.size();
    buffer_.consume(readOffset_);
    return out;
}

std::optional<Bytes> CryptoStream::peek() const {
    const auto& segs = buffer_.segments();
    if (segs.empty() || segs.front().offset != readOffset_) return std::nullopt;
    return segs.front().data;
}

// Reports a hole exactly at the read offset. With [0,5) and [8,9) buffered and nothing read the
// answer is false; once read() has taken the first segment it becomes true.
bool CryptoStream::hasPendingGaps() const noexcept {
    const auto& segs = buffer_.segments();
    return buffer_.hasDataAfter(readOffset_) && (segs.empty() || segs.front().offset != readOffset_);
}

CryptoStreamManager::CryptoStreamManager(std::uint64_t maxBufferSize) : maxBufferSize_(maxBufferSize) {
    // 0-RTT is left out, so its slot stays empty and the receiving methods below test for that.
    for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::handshake, EncryptionLevel::application}) {
        receiveStreams_[index(level)].emplace(maxBufferSize);
    }
}

Result<void, CryptoStreamError> CryptoStreamManager::receive(const CryptoFrame& frame, EncryptionLevel level) {
    auto& stream = receiveStreams_[index(level)];
    if (!stream) return {};
    return stream->receive(frame);
}

std::optional<Bytes> CryptoStreamManager::read(EncryptionLevel level) {
    auto& stream = receiveStreams_[index(level)];
    if (!stream) return std::nullopt;
    return stream->read();
}

std::optional<Bytes> CryptoStreamManager::peek(EncryptionLevel level) const {
    const auto& stream = receiveStreams_[index(level)];
    if (!stream) return std::nullopt;
    return stream->peek();
}

bool CryptoStreamManager::hasPendingGaps(EncryptionLevel level) const {
    const auto& stream = receiveStreams_[index(level)];
    return stream && stream->hasPendingGaps();
}

// Looks at the stream only: a partial message already moved to pendingMessages_ does not count, so
// this can be true while readHandshakeMessage still waits for the rest.
bool CryptoStreamManager::isReceiveBufferEmpty(EncryptionLevel level) const {
    const auto& stream = receiveStreams_[index(level)];
    return !stream || stream->isEmpty();
}

// Bytes that readHandshakeMessage has moved to pendingMessages_ count as read, so this can run
// ahead of the messages returned.
std::uint64_t CryptoStreamManager::readOffset(EncryptionLevel level) const {
    const auto& stream = receiveStreams_[index(level)];
    return stream ? stream->currentOffset() : 0;
}

Result<std::optional<Bytes>, CryptoStreamError> CryptoStreamManager::readHandshakeMessage(EncryptionLevel level) {
    auto& stream = receiveStreams_[index(level)];
    if (!stream) return std::optional<Bytes>{};
    Bytes& pending = pendingMessages_[index(level)];
    // Move the contiguous bytes out of the stream so that its window keeps moving while a large
    // message is collected; what is held here stays below one message plus one window.
    auto checkHeader = [&]() -> Result<std::size_t, CryptoStreamError> {
        // Zero means that the 4-byte header is not complete yet; a real size is at least 4.
        if (pending.size() < 4) return std::size_t{0};
        // The length is big-endian after the type byte: 00 01 02 gives 258, so the message needs
        // 262 bytes.
        const std::size_t length = static_cast<std::size_t>(pending[1]) << 16 |
                                   static_cast<std::size_t>(pending[2]) << 8 | pending[3];
        // Refused on the header alone, before the body is collected. The header stays in pending,
        // so later calls fail the same way until the level is discarded.
        if (length > maxHandshakeMessageSize) {
            return fail(CryptoStreamError::messageTooLarge(static_cast<std::int64_t>(length),
                                                           static_cast<std::int64_t>(maxHandshakeMessageSize)));
        }
        return 4 + length;
    };
    // Pending bytes are tested before the stream is read, so several messages that arrived
    // together come out one per call. When the stream runs dry, the partial message stays in
    // pending for the next call.
    for (;;) {
        CORVALIS_TRY(const std::size_t need, checkHeader());
        if (need != 0 && pending.size() >= need) break;
        auto more = stream->read();
        if (!more) return std::optional<Bytes>{};
        pending.insert(pending.end(), more->begin(), more->end());
    }
    CORVALIS_TRY(const std::size_t need, checkHeader());
    Bytes message(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
    // What remains is the start of the next message and must stay at the front, where checkHeader
    // expects a header.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
    return std::optional<Bytes>(std::move(message));
}

namespace {

// Size of a QUIC variable-length integer: two bits of the first byte give the length, leaving 6,
// 14, 30 or 62 bits for the value. So 63 takes 1 byte and 64 takes 2.
std::size_t varintLength(std::uint64_t v) noexcept {
    return v < 64 ? 1 : v < 16384 ? 2 : v < (1ull << 30) ? 4 : 8;
}

using Range = CryptoSendStream::Range;

// Adds [start, end) to a sorted list of disjoint ranges, merging what touches.
void addRange(std::vector<Range>& list, std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // The strict comparison also finds a range that ends exactly at start, so neighbours merge:
    // adding [10,20) to [0,10) and [20,30) leaves the single range [0,30).
    auto first = std::lower_bound(list.begin(), list.end(), start,
                                  [](const Range& r, std::uint64_t v) { return r.end < v; });
    auto last = first;
    while (last != list.end() && last->start <= end) {
        start = std::min(start, last->start);
        end = std::max(end, last->end);
        ++last;
    }
    first = list.erase(first, last);
    list.insert(first, Range{start, end});
}

// Removes [start, end) from a sorted list of disjoint ranges.
void removeRange(std::vector<Range>& list, std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // Unlike in addRange, a range that only touches start is skipped, as it has nothing to remove.
    auto it = std::lower_bound(list.begin(), list.end(), start,
                               [](const Range& r, std::uint64_t v) { return r.end <= v; });
    while (it != list.end() && it->start < end) {
        if (it->start < start && it->end > end) {  // split
            // The upper part is copied before the list changes, since insert may invalidate the
            // iterator. Removing [4,6) from [0,10) leaves [0,4) and [6,10).
            const Range upper{end, it->end};
            it->end = start;
            list.insert(it + 1, upper);
            return;
        }
        if (it->start < start) {
            it->end = start;
            ++it;
        } else if (it->end > end) {
            it->start = end;
            return;
        } else {
            it = list.erase(it);
        }
    }
}

}  // namespace

void CryptoSendStream::write(ByteSpan data) {
    // Skipping empty writes keeps chunkStarts_ strictly ascending, which the searches for a chunk
    // by offset rely on.
    if (data.empty()) return;
    chunkStarts_.push_back(writtenEnd_);
    // Appending to a deque does not move its existing elements, so views in frames already handed
    // out survive later writes.
    chunks_.emplace_back(data.begin(), data.end());
    writtenEnd_ += data.size();
}

// Bytes from offset to the end of its chunk; offset must be below writtenEnd_. With chunks of 100
// and 50 bytes, offset 120 falls in the second and gives 100 + 50 - 120 = 30.
std::uint64_t CryptoSendStream::chunkRoomAt(std::uint64_t offset) const {
    auto it = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    const std::size_t i = static_cast<std::size_t>(it - chunkStarts_.begin()) - 1;
    return chunkStarts_[i] + chunks_[i].size() - offset;
}

// The range must lie within one chunk, so callers first limit length by chunkRoomAt.
ByteView CryptoSendStream::view(std::uint64_t offset, std::uint64_t length) const {
    auto it = std::upper_bound(chunkStarts_.begin(), chunkStarts_.end(), offset);
    const std::size_t i = static_cast<std::size_t>(it - chunkStarts_.begin()) - 1;
    const Bytes& chunk = chunks_[i];
    return ByteView(ByteSpan(chunk).subspan(static_cast<std::size_t>(offset - chunkStarts_[i]),
                                            static_cast<std::size_t>(length)));
}

std::optional<CryptoFrame> CryptoSendStream::nextFrame(std::size_t maxEncodedSize) {
    const bool retransmit = !lost_.empty();
    const std::uint64_t offset = retransmit ? lost_.front().start : sendOffset_;
    const std::uint64_t available = retransmit ? lost_.front().end - offset : writtenEnd_ - offset;
    if (available == 0) return std::nullopt;
    // A frame ends at the chunk boundary because its view must be contiguous. This comes after the
    // empty test since chunkRoomAt needs an offset that was written.
    std::uint64_t length = std::min(available, chunkRoomAt(offset));
    // Type byte, Offset and Length fields, then the data.
    const std::size_t fixed = 1 + varintLength(offset);
    if (maxEncodedSize <= fixed + 1) return std::nullopt;
    std::size_t room = maxEncodedSize - fixed;
    // The Length field is sized for the largest length possible here, so the frame may fall a byte
    // or so short but never exceeds the limit. For 500 bytes at offset 0 and a limit of 100: 98
    // remain after type and offset, 2 go to Length, and 96 data bytes fill the frame exactly.
    room -= varintLength(std::min<std::uint64_t>(length, room));
    if (room == 0) return std::nullopt;
    length = std::min<std::uint64_t>(length, room);
    if (retransmit) {
        // The range leaves lost_ as soon as it is handed out; if this copy is lost as well, onLost
        // must bring it back.
        removeRange(lost_, offset, offset + length);
    } else {
        sendOffset_ += length;
    }
    return CryptoFrame{offset, view(offset, length)};
}

std::vector<CryptoFrame> CryptoSendStream::takeNewFrames(std::size_t maxFrameSize) {
    std::vector<CryptoFrame> frames;
    // A size of zero would give empty frames and never advance sendOffset_, so the loop would not
    // end.
    if (maxFrameSize == 0) maxFrameSize = 1;
    while (sendOffset_ < writtenEnd_) {
        const std::uint64_t n =
            std::min<std::uint64_t>({maxFrameSize, writtenEnd_ - sendOffset_, chunkRoomAt(sendOffset_)});
        frames.push_back(CryptoFrame{sendOffset_, view(sendOffset_, n)});
        sendOffset_ += n;
    }
    return frames;
}

void CryptoSendStream::onAcked(std::uint64_t offset, std::uint64_t length) {
    // Clamping to sendOffset_ ignores acknowledgement of bytes that were never sent.
    const std::uint64_t end = std::min(offset + length, sendOffset_);
    if (offset >= end) return;
    addRange(acked_, offset, end);
    // A late acknowledgement cancels a retransmission that is still waiting.
    removeRange(lost_, offset, end);
}

void CryptoSendStream::onLost(std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t end = std::min(offset + length, sendOffset_);
    if (offset >= end) return;
    // Only the parts never acknowledged go out again.
    std::uint64_t at = offset;
    auto it = std::lower_bound(acked_.begin(), acked_.end(), offset,
                               [](const Range& r, std::uint64_t v) { return r.end <= v; });
    for (; at < end; ++it) {
        if (it == acked_.end() || it->start >= end) {
            addRange(lost_, at, end);
            break;
        }
        if (it->start > at) addRange(lost_, at, it->start);
        at = std::max(at, it->end);
    }
}

// Ranges already waiting in lost_ merge with the new ones, so repeated calls queue nothing twice.
void CryptoSendStream::requeueUnacknowledged() { onLost(0, sendOffset_); }

bool CryptoSendStream::isFullyAcknowledged() const noexcept {
    if (writtenEnd_ == 0) return true;
    // Touching ranges are merged, so full acknowledgement always shows as one range from 0 to
    // writtenEnd_.
    return acked_.size() == 1 && acked_.front().start == 0 && acked_.front().end == writtenEnd_;
}

Bytes CryptoSendStream::allBytes() const {
    Bytes out;
    out.reserve(static_cast<std::size_t>(writtenEnd_));
    for (const Bytes& chunk : chunks_) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

void CryptoStreamManager::write(ByteSpan data, EncryptionLevel level) { sendStreams_[index(level)].write(data); }

bool CryptoStreamManager::hasDataToSend(EncryptionLevel level) const {
    return sendStreams_[index(level)].hasDataToSend();
}

std::optional<CryptoFrame> CryptoStreamManager::nextFrame(EncryptionLevel level, std::size_t maxEncodedSize) {
    return sendStreams_[index(level)].nextFrame(maxEncodedSize);
}

// Offsets mean something only within their level, so level must be the one the frame was sent at;
// otherwise unrelated bytes would be marked.
void CryptoStreamManager::onFrameAcked(EncryptionLevel level, std::uint64_t offset, std::uint64_t length) {
    sendStreams_[index(level)].onAcked(offset, length);
}

void CryptoStreamManager::onFrameLost(EncryptionLevel level, std::uint64_t offset, std::uint64_t length) {
    sendStreams_[index(level)].onLost(offset, length);
}

void CryptoStreamManager::requeueUnacknowledged(EncryptionLevel level) {
    sendStreams_[index(level)].requeueUnacknowledged();
}

// Bytes written earlier but not yet sent come out ahead of data. Lost ranges are not included;
// they wait for nextFrame.
std::vector<CryptoFrame> CryptoStreamManager::createFrames(ByteSpan data, EncryptionLevel level,
                                                           std::size_t maxFrameSize) {
    CryptoSendStream& stream = sendStreams_[index(level)];
    stream.write(data);
    return stream.takeNewFrames(maxFrameSize);
}

std::uint64_t CryptoStreamManager::sendOffset(EncryptionLevel level) const {
    return sendStreams_[index(level)].sendOffset();
}

Bytes CryptoStreamManager::getDataForRetry(EncryptionLevel level) const {
    return sendStreams_[index(level)].allBytes();
}

void CryptoStreamManager::discardLevel(EncryptionLevel level) {
    receiveStreams_[index(level)].emplace(maxBufferSize_);
    // A leftover partial message would otherwise be joined to the first bytes of the restarted
    // stream and be read as its header.
    pendingMessages_[index(level)].clear();
    sendStreams_[index(level)] = CryptoSendStream{};
}

}  // namespace corvalis::quic
