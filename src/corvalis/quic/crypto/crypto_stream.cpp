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
            --next;
        } else {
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
    auto firstKept = it;
    while (firstKept != segments_.end() && firstKept->offset <= cur.end()) ++firstKept;
    for (; it != firstKept; ++it) {
        totalBytes_ -= static_cast<std::int64_t>(it->data.size());
        if (it->end() > cur.end()) {
            const std::size_t skip = static_cast<std::size_t>(cur.end() - it->offset);
            totalBytes_ += static_cast<std::int64_t>(it->data.size() - skip);
            cur.data.insert(cur.data.end(), it->data.begin() + static_cast<std::ptrdiff_t>(skip), it->data.end());
        }
    }
    segments_.erase(next + 1, firstKept);
}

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

bool CryptoBuffer::hasDataAfter(std::uint64_t offset) const noexcept {
    return !segments_.empty() && segments_.back().end() > offset;
}

Result<void, CryptoStreamError> CryptoStream::receive(const CryptoFrame& frame) {
    if (frame.data.empty()) return {};
    const std::uint64_t end = frame.offset + frame.data.size();
    if (end > readOffset_ + maxBufferSize_) {
        return fail(CryptoStreamError::bufferExceeded(buffer_.totalBytes(), static_cast<std::int64_t>(maxBufferSize_)));
    }
    if (end <= readOffset_) return {};
    ByteSpan bytes = frame.data.span();
    std::uint64_t offset = frame.offset;
    if (offset < readOffset_) {
        bytes = bytes.subspan(static_cast<std::size_t>(readOffset_ - offset));
        offset = readOffset_;
    }
    buffer_.insert(offset, bytes);
    totalReceived_ += bytes.size();
    return {};
}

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

bool CryptoStream::hasPendingGaps() const noexcept {
    const auto& segs = buffer_.segments();
    return buffer_.hasDataAfter(readOffset_) && (segs.empty() || segs.front().offset != readOffset_);
}

CryptoStreamManager::CryptoStreamManager(std::uint64_t maxBufferSize) : maxBufferSize_(maxBufferSize) {
    for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::handshake, EncryptionLevel::application}) {
        receiveStreams_[index(level)].emplace(maxBufferSize);
    }
}

Result<void, CryptoStreamError> CryptoStreamManager::receive(const CryptoFrame& frame, EncryptionLevel level) {
    std::lock_guard lock(receiveMutex_);
    auto& stream = receiveStreams_[index(level)];
    if (!stream) return {};
    return stream->receive(frame);
}

std::optional<Bytes> CryptoStreamManager::read(EncryptionLevel level) {
    std::lock_guard lock(receiveMutex_);
    auto& stream = receiveStreams_[index(level)];
    if (!stream) return std::nullopt;
    return stream->read();
}

std::optional<Bytes> CryptoStreamManager::peek(EncryptionLevel level) const {
    std::lock_guard lock(receiveMutex_);
    const auto& stream = receiveStreams_[index(level)];
    if (!stream) return std::nullopt;
    return stream->peek();
}

bool CryptoStreamManager::hasPendingGaps(EncryptionLevel level) const {
    std::lock_guard lock(receiveMutex_);
    const auto& stream = receiveStreams_[index(level)];
    return stream && stream->hasPendingGaps();
}

bool CryptoStreamManager::isReceiveBufferEmpty(EncryptionLevel level) const {
    std::lock_guard lock(receiveMutex_);
    const auto& stream = receiveStreams_[index(level)];
    return !stream || stream->isEmpty();
}

std::uint64_t CryptoStreamManager::readOffset(EncryptionLevel level) const {
    std::lock_guard lock(receiveMutex_);
    const auto& stream = receiveStreams_[index(level)];
    return stream ? stream->currentOffset() : 0;
}

Result<std::optional<Bytes>, CryptoStreamError> CryptoStreamManager::readHandshakeMessage(EncryptionLevel level) {
    std::lock_guard lock(receiveMutex_);
    auto& stream = receiveStreams_[index(level)];
    if (!stream) return std::optional<Bytes>{};
    Bytes& pending = pendingMessages_[index(level)];
    // Move the contiguous bytes out of the stream so that its window keeps moving while a large
    // message is collected; what is held here stays below one message plus one window.
    auto checkHeader = [&]() -> Result<std::size_t, CryptoStreamError> {
        if (pending.size() < 4) return std::size_t{0};
        const std::size_t length = static_cast<std::size_t>(pending[1]) << 16 |
                                   static_cast<std::size_t>(pending[2]) << 8 | pending[3];
        if (length > maxHandshakeMessageSize) {
            return fail(CryptoStreamError::messageTooLarge(static_cast<std::int64_t>(length),
                                                           static_cast<std::int64_t>(maxHandshakeMessageSize)));
        }
        return 4 + length;
    };
    for (;;) {
        CORVALIS_TRY(const std::size_t need, checkHeader());
        if (need != 0 && pending.size() >= need) break;
        auto more = stream->read();
        if (!more) return std::optional<Bytes>{};
        pending.insert(pending.end(), more->begin(), more->end());
    }
    CORVALIS_TRY(const std::size_t need, checkHeader());
    Bytes message(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(need));
    return std::optional<Bytes>(std::move(message));
}

std::vector<CryptoFrame> CryptoStreamManager::createFrames(ByteSpan data, EncryptionLevel level,
                                                           std::size_t maxFrameSize) {
    std::vector<CryptoFrame> frames;
    if (data.empty()) return frames;
    if (maxFrameSize == 0) maxFrameSize = 1;
    ByteSpan stored;
    {
        std::lock_guard lock(sentDataMutex_);
        auto& chunks = sentData_[index(level)];
        chunks.emplace_back(data.begin(), data.end());
        stored = chunks.back();
    }
    std::lock_guard lock(sendOffsetMutex_);
    std::uint64_t& offset = sendOffsets_[index(level)];
    frames.reserve((stored.size() + maxFrameSize - 1) / maxFrameSize);
    for (std::size_t at = 0; at < stored.size(); at += maxFrameSize) {
        const std::size_t n = std::min(maxFrameSize, stored.size() - at);
        frames.push_back(CryptoFrame{offset, ByteView(stored.subspan(at, n))});
        offset += n;
    }
    return frames;
}

std::uint64_t CryptoStreamManager::sendOffset(EncryptionLevel level) const {
    std::lock_guard lock(sendOffsetMutex_);
    return sendOffsets_[index(level)];
}

Bytes CryptoStreamManager::getDataForRetry(EncryptionLevel level) const {
    std::lock_guard lock(sentDataMutex_);
    Bytes out;
    for (const Bytes& chunk : sentData_[index(level)]) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

void CryptoStreamManager::discardLevel(EncryptionLevel level) {
    {
        std::lock_guard lock(receiveMutex_);
        receiveStreams_[index(level)].emplace(maxBufferSize_);
        pendingMessages_[index(level)].clear();
    }
    {
        std::lock_guard lock(sendOffsetMutex_);
        sendOffsets_[index(level)] = 0;
    }
    std::lock_guard lock(sentDataMutex_);
    sentData_[index(level)].clear();
}

}  // namespace corvalis::quic
