#pragma once
// CRYPTO stream buffering (RFC 9000 sections 7.5 and 19.6, RFC 9001 section 4.1.3): one byte
// stream of TLS handshake data per encryption level. Received CRYPTO frames may arrive out of
// order, repeated or overlapping; they are put back into one contiguous stream, and data reaching
// too far beyond what has been read is refused. Outgoing handshake bytes get their stream offsets
// and are kept so that they can be sent again after a Retry.
//
// The receiving side can also hand out whole TLS handshake messages; a message announcing more
// than maxHandshakeMessageSize bytes is refused instead of being collected without bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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

    /// Numbers bytes to send with their stream offsets and cuts them into frames of at most
    /// maxFrameSize data bytes (at least 1). The frames view the manager's copy of the bytes,
    /// which stays valid until the level is discarded.
    std::vector<CryptoFrame> createFrames(ByteSpan data, EncryptionLevel level, std::size_t maxFrameSize);
    [[nodiscard]] std::uint64_t sendOffset(EncryptionLevel level) const;
    /// Every byte handed to createFrames at the level since it started or was last discarded.
    [[nodiscard]] Bytes getDataForRetry(EncryptionLevel level) const;

    /// Returns the level to its starting state; frames created at it before no longer view valid bytes.
    void discardLevel(EncryptionLevel level);

private:
    static std::size_t index(EncryptionLevel level) noexcept { return static_cast<std::size_t>(level); }

    std::uint64_t maxBufferSize_;
    mutable std::mutex receiveMutex_;
    std::array<std::optional<CryptoStream>, 4> receiveStreams_;
    std::array<Bytes, 4> pendingMessages_;
    mutable std::mutex sendOffsetMutex_;
    std::array<std::uint64_t, 4> sendOffsets_{};
    mutable std::mutex sentDataMutex_;
    std::array<std::deque<Bytes>, 4> sentData_;
};

}  // namespace corvalis::quic
