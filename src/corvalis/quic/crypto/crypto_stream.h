#pragma once
// CRYPTO stream buffering (RFC 9000 sections 7.5 and 19.6, RFC 9001 section 4.1.3): one byte
// stream of TLS handshake data per encryption level. Received CRYPTO frames may arrive out of
// order, repeated or overlapping; they are put back into one contiguous stream, and data reaching
// too far beyond what has been read is refused. Outgoing handshake bytes get their stream offsets
// and are kept until the level is discarded: the sending side learns which ranges the peer
// acknowledged and which were lost, and sends lost ranges again before new bytes (and every
// unacknowledged byte again for a probe). Bytes are also kept so that they can be sent again
// after a Retry.
//
// The receiving side can also hand out whole TLS handshake messages; a message announcing more
// than maxHandshakeMessageSize bytes is refused instead of being collected without bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/quic_error.h"

namespace corvalis::quic {

struct CryptoStreamError {
    enum class Kind : std::uint8_t { bufferExceeded, invalidOffset, messageTooLarge };
    Kind kind;
    std::int64_t currentSize = 0;  // bufferExceeded: bytes buffered; messageTooLarge: announced length
    std::int64_t max = 0;          // the limit
    std::uint64_t offset = 0;      // invalidOffset

    static CryptoStreamError bufferExceeded(std::int64_t currentSize, std::int64_t max) {
        return {Kind::bufferExceeded, currentSize, max, 0};
    }
    static CryptoStreamError messageTooLarge(std::int64_t length, std::int64_t max) {
        return {Kind::messageTooLarge, length, max, 0};
    }
    /// CRYPTO_BUFFER_EXCEEDED for both limits.
    [[nodiscard]] TransportErrorCode transportErrorCode() const noexcept { return TransportErrorCode::cryptoBufferExceeded; }
    /// "bufferExceeded(currentSize: 10, max: 16384)" and the like.
    [[nodiscard]] std::string description() const;
    friend bool operator==(const CryptoStreamError&, const CryptoStreamError&) = default;
};

/// Received bytes of one level not yet read: segments in ascending offset order that neither
/// overlap nor touch.
class CryptoBuffer {
public:
    struct Segment {
        std::uint64_t offset;
        Bytes data;
        [[nodiscard]] std::uint64_t end() const noexcept { return offset + data.size(); }
    };

    /// Adds bytes at an offset. Where they overlap buffered bytes, the bytes of the segment that
    /// starts first are kept, and of two that start together those buffered first.
    void insert(std::uint64_t offset, ByteSpan data);
    /// Removes every buffered byte below offset.
    void consume(std::uint64_t upTo);
    /// Whether some buffered byte lies at or above offset.
    [[nodiscard]] bool hasDataAfter(std::uint64_t offset) const noexcept;

    [[nodiscard]] const std::vector<Segment>& segments() const noexcept { return segments_; }
    [[nodiscard]] std::int64_t totalBytes() const noexcept { return totalBytes_; }

private:
    std::vector<Segment> segments_;
    std::int64_t totalBytes_ = 0;
};

/// The receiving side of one level.
class CryptoStream {
public:
    static constexpr std::uint64_t defaultMaxBufferSize = 16384;

    explicit CryptoStream(std::uint64_t maxBufferSize = defaultMaxBufferSize) : maxBufferSize_(maxBufferSize) {}

    /// Buffers a frame's bytes beyond the read offset. bufferExceeded (nothing changes) when the
    /// frame ends more than maxBufferSize beyond the read offset. Empty frames and bytes already
    /// read are dropped.
    Result<void, CryptoStreamError> receive(const CryptoFrame& frame);
    /// The contiguous bytes at the read offset, moving past them; nothing when there are none.
    std::optional<Bytes> read();
    [[nodiscard]] std::optional<Bytes> peek() const;

    [[nodiscard]] std::uint64_t currentOffset() const noexcept { return readOffset_; }
    [[nodiscard]] bool hasPendingGaps() const noexcept;
    [[nodiscard]] bool isEmpty() const noexcept { return buffer_.segments().empty(); }
    [[nodiscard]] std::int64_t bufferedBytes() const noexcept { return buffer_.totalBytes(); }
    [[nodiscard]] std::uint64_t totalReceived() const noexcept { return totalReceived_; }
    [[nodiscard]] std::uint64_t maxBufferSize() const noexcept { return maxBufferSize_; }

private:
    CryptoBuffer buffer_;
    std::uint64_t readOffset_ = 0;
    std::uint64_t totalReceived_ = 0;
    std::uint64_t maxBufferSize_;
};

/// The sending side of one level: every byte handed over since the level started, the offset up
/// to which bytes went out, and the acknowledged and lost ranges below it.
class CryptoSendStream {
public:
    /// Half-open byte range [start, end).
    struct Range {
        std::uint64_t start;
        std::uint64_t end;
        friend bool operator==(const Range&, const Range&) = default;
    };

    void write(ByteSpan data);
    [[nodiscard]] bool hasDataToSend() const noexcept { return !lost_.empty() || sendOffset_ < writtenEnd_; }
    /// The next CRYPTO frame whose encoding fits maxEncodedSize: the lowest lost range first, then
    /// bytes never sent. The frame views this stream's bytes, which stay valid until the level is
    /// discarded. Nothing when nothing waits or the room is too small for one byte.
    std::optional<CryptoFrame> nextFrame(std::size_t maxEncodedSize);
    /// Frames of at most maxFrameSize data bytes for every byte never sent.
    std::vector<CryptoFrame> takeNewFrames(std::size_t maxFrameSize);
    void onAcked(std::uint64_t offset, std::uint64_t length);
    void onLost(std::uint64_t offset, std::uint64_t length);
    /// Every byte sent and not acknowledged goes out again before new bytes.
    void requeueUnacknowledged();

    [[nodiscard]] std::uint64_t sendOffset() const noexcept { return sendOffset_; }
    [[nodiscard]] std::uint64_t writtenEnd() const noexcept { return writtenEnd_; }
    /// Every byte written is sent and acknowledged.
    [[nodiscard]] bool isFullyAcknowledged() const noexcept;
    [[nodiscard]] const std::vector<Range>& lostRanges() const noexcept { return lost_; }
    [[nodiscard]] const std::vector<Range>& ackedRanges() const noexcept { return acked_; }
    [[nodiscard]] Bytes allBytes() const;

private:
    ByteView view(std::uint64_t offset, std::uint64_t length) const;
    std::uint64_t chunkRoomAt(std::uint64_t offset) const;

    std::deque<Bytes> chunks_;              // written bytes, in order; never moved once stored
    std::vector<std::uint64_t> chunkStarts_;
    std::uint64_t writtenEnd_ = 0;
    std::uint64_t sendOffset_ = 0;          // bytes below went out at least once
    std::vector<Range> acked_;              // ascending, disjoint, not touching
    std::vector<Range> lost_;               // ascending, disjoint; never acknowledged bytes
};

class CryptoStreamManager {
public:
    /// The largest TLS handshake message body readHandshakeMessage collects.
    static constexpr std::size_t maxHandshakeMessageSize = 65536;

    explicit CryptoStreamManager(std::uint64_t maxBufferSize = CryptoStream::defaultMaxBufferSize);

    /// Buffers a CRYPTO frame of a level. A level without a receive stream (0-RTT) drops it.
    Result<void, CryptoStreamError> receive(const CryptoFrame& frame, EncryptionLevel level);
    std::optional<Bytes> read(EncryptionLevel level);
    [[nodiscard]] std::optional<Bytes> peek(EncryptionLevel level) const;
    [[nodiscard]] bool hasPendingGaps(EncryptionLevel level) const;
    [[nodiscard]] bool isReceiveBufferEmpty(EncryptionLevel level) const;
    [[nodiscard]] std::uint64_t readOffset(EncryptionLevel level) const;

    /// The next complete TLS handshake message of a level (type, 24-bit length, body), or nothing
    /// while it is incomplete. messageTooLarge when a message announces a body above
    /// maxHandshakeMessageSize. Do not mix with read() on the same level.
    Result<std::optional<Bytes>, CryptoStreamError> readHandshakeMessage(EncryptionLevel level);

    // ---- sending, frames built when a packet is built ----------------------------------------

    /// Queues handshake bytes to send at a level.
    void write(ByteSpan data, EncryptionLevel level);
    [[nodiscard]] bool hasDataToSend(EncryptionLevel level) const;
    /// The next CRYPTO frame of a level whose encoding fits maxEncodedSize: lost ranges first,
    /// then new bytes. Encode it into the packet being built before the next call; record it in
    /// the sent-frame ledger so that its acknowledgement or loss comes back here.
    std::optional<CryptoFrame> nextFrame(EncryptionLevel level, std::size_t maxEncodedSize);
    /// The peer acknowledged, or lost, the bytes of a CRYPTO frame sent at a level.
    void onFrameAcked(EncryptionLevel level, std::uint64_t offset, std::uint64_t length);
    void onFrameLost(EncryptionLevel level, std::uint64_t offset, std::uint64_t length);
    /// A probe: every byte of the level sent and not acknowledged is sent again first.
    void requeueUnacknowledged(EncryptionLevel level);
    [[nodiscard]] const CryptoSendStream& sendStream(EncryptionLevel level) const { return sendStreams_[index(level)]; }

    /// Queues bytes to send and cuts every not yet sent byte of the level into frames of at most
    /// maxFrameSize data bytes (at least 1), at consecutive offsets. The frames view the manager's
    /// copy of the bytes, which stays valid until the level is discarded.
    std::vector<CryptoFrame> createFrames(ByteSpan data, EncryptionLevel level, std::size_t maxFrameSize);
    /// The offset up to which bytes of the level were handed out in frames.
    [[nodiscard]] std::uint64_t sendOffset(EncryptionLevel level) const;
    /// Every byte queued at the level since it started or was last discarded.
    [[nodiscard]] Bytes getDataForRetry(EncryptionLevel level) const;

    /// Returns the level to its starting state; frames created at it before no longer view valid bytes.
    void discardLevel(EncryptionLevel level);

private:
    static std::size_t index(EncryptionLevel level) noexcept { return static_cast<std::size_t>(level); }

    std::uint64_t maxBufferSize_;
    std::array<std::optional<CryptoStream>, 4> receiveStreams_;
    std::array<Bytes, 4> pendingMessages_;
    std::array<CryptoSendStream, 4> sendStreams_;
};

}  // namespace corvalis::quic
