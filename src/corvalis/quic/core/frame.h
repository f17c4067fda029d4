#pragma once
// The value model of QUIC frames (RFC 9000 section 19, RFC 9221 DATAGRAM).
//
// Byte payloads are ByteViews: a decoded frame views the packet buffer it
// was read from, and a frame built for sending views the sender's buffer.
// Copy what must outlive that buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/common/inline_vector.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/encryption_level.h"

namespace corvalis::quic {

/// The 26 frame kinds with their wire codes. `stream` stands for 0x08-0x0f.
enum class FrameType : std::uint64_t {
    padding = 0x00,
    ping = 0x01,
    ack = 0x02,
    ackECN = 0x03,
    resetStream = 0x04,
    stopSending = 0x05,
    crypto = 0x06,
    newToken = 0x07,
    stream = 0x08,
    maxData = 0x10,
    maxStreamData = 0x11,
    maxStreamsBidi = 0x12,
    maxStreamsUni = 0x13,
    dataBlocked = 0x14,
    streamDataBlocked = 0x15,
    streamsBlockedBidi = 0x16,
    streamsBlockedUni = 0x17,
    newConnectionID = 0x18,
    retireConnectionID = 0x19,
    pathChallenge = 0x1a,
    pathResponse = 0x1b,
    connectionClose = 0x1c,
    connectionCloseApp = 0x1d,
    handshakeDone = 0x1e,
    datagram = 0x30,
    datagramWithLength = 0x31,
};

constexpr std::uint64_t rawValue(FrameType t) noexcept { return static_cast<std::uint64_t>(t); }
/// The kind for one of the 26 codes; nothing otherwise (0x09-0x0f included).
std::optional<FrameType> frameTypeFromRawValue(std::uint64_t raw) noexcept;
/// Allowed in Initial and Handshake packets.
bool validInInitial(FrameType t) noexcept;
bool validInHandshake(FrameType t) noexcept;
bool isAckEliciting(FrameType t) noexcept;

struct PaddingFrame {
    std::size_t count = 1;  // PADDING bytes in one run
    friend bool operator==(const PaddingFrame&, const PaddingFrame&) = default;
};

struct PingFrame {
    friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

/// One Gap and ACK Range Length pair as on the wire; the first element of
/// an ACK's list carries the First ACK Range (its gap is not transmitted).
struct AckRange {
    std::uint64_t gap = 0;
    std::uint64_t rangeLength = 0;
    friend bool operator==(const AckRange&, const AckRange&) = default;
};

struct ECNCounts {
    std::uint64_t ect0Count = 0;
    std::uint64_t ect1Count = 0;
    std::uint64_t ecnCECount = 0;
    friend bool operator==(const ECNCounts&, const ECNCounts&) = default;
};

using AckRangeList = InlineVector<AckRange, 8>;

struct AckFrame {
    std::uint64_t largestAcknowledged = 0;
    std::uint64_t ackDelay = 0;  // the wire field, already scaled by the sender's exponent
    AckRangeList ackRanges;      // wire order, highest range first
    std::optional<ECNCounts> ecnCounts;
    friend bool operator==(const AckFrame&, const AckFrame&) = default;
};

struct ResetStreamFrame {
    std::uint64_t streamID = 0;
    std::uint64_t applicationErrorCode = 0;
    std::uint64_t finalSize = 0;
    friend bool operator==(const ResetStreamFrame&, const ResetStreamFrame&) = default;
};

struct StopSendingFrame {
    std::uint64_t streamID = 0;
    std::uint64_t applicationErrorCode = 0;
    friend bool operator==(const StopSendingFrame&, const StopSendingFrame&) = default;
};

struct CryptoFrame {
    std::uint64_t offset = 0;
    ByteView data;
    friend bool operator==(const CryptoFrame&, const CryptoFrame&) = default;
};

struct NewTokenFrame {
    ByteView token;
    friend bool operator==(const NewTokenFrame&, const NewTokenFrame&) = default;
};

struct StreamFrame {
    std::uint64_t streamID = 0;
    std::uint64_t offset = 0;
    ByteView data;
    bool fin = false;
    bool hasLength = true;  // false: the data runs to the end of the packet

    /// 0x08 | OFF (offset != 0) | LEN (hasLength) | FIN.
    [[nodiscard]] std::uint8_t frameTypeByte() const noexcept {
        return static_cast<std::uint8_t>(0x08 | (offset != 0 ? 0x04 : 0) | (hasLength ? 0x02 : 0) | (fin ? 0x01 : 0));
    }
    friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};

struct MaxDataFrame {
    std::uint64_t maxData = 0;
    friend bool operator==(const MaxDataFrame&, const MaxDataFrame&) = default;
};

struct MaxStreamDataFrame {
    std::uint64_t streamID = 0;
    std::uint64_t maxStreamData = 0;
    friend bool operator==(const MaxStreamDataFrame&, const MaxStreamDataFrame&) = default;
};

struct MaxStreamsFrame {
    std::uint64_t maxStreams = 0;
    bool isBidirectional = true;
    friend bool operator==(const MaxStreamsFrame&, const MaxStreamsFrame&) = default;
};

struct DataBlockedFrame {
    std::uint64_t dataLimit = 0;
    friend bool operator==(const DataBlockedFrame&, const DataBlockedFrame&) = default;
};

struct StreamDataBlockedFrame {
    std::uint64_t streamID = 0;
    std::uint64_t streamDataLimit = 0;
    friend bool operator==(const StreamDataBlockedFrame&, const StreamDataBlockedFrame&) = default;
};

struct StreamsBlockedFrame {
    std::uint64_t streamLimit = 0;
    bool isBidirectional = true;
    friend bool operator==(const StreamsBlockedFrame&, const StreamsBlockedFrame&) = default;
};

/// invalidStatelessResetTokenLength(actual:expected:).
struct FrameError {
    int actual;
    int expected;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

struct NewConnectionIDFrame {
    using StatelessResetToken = std::array<std::uint8_t, 16>;

    std::uint64_t sequenceNumber = 0;
    std::uint64_t retirePriorTo = 0;
    ConnectionID connectionID;
    StatelessResetToken statelessResetToken{};

    /// Fails unless the token is exactly 16 bytes.
    static Result<NewConnectionIDFrame, FrameError> make(std::uint64_t sequenceNumber, std::uint64_t retirePriorTo,
                                                         const ConnectionID& connectionID, ByteSpan token) noexcept;
    friend bool operator==(const NewConnectionIDFrame&, const NewConnectionIDFrame&) = default;
};

struct RetireConnectionIDFrame {
    std::uint64_t sequenceNumber = 0;
    friend bool operator==(const RetireConnectionIDFrame&, const RetireConnectionIDFrame&) = default;
};

struct PathChallengeFrame {
    std::array<std::uint8_t, 8> data{};
    friend bool operator==(const PathChallengeFrame&, const PathChallengeFrame&) = default;
};

struct PathResponseFrame {
    std::array<std::uint8_t, 8> data{};
    friend bool operator==(const PathResponseFrame&, const PathResponseFrame&) = default;
};

struct ConnectionCloseFrame {
    std::uint64_t errorCode = 0;
    std::optional<std::uint64_t> frameType;  // transport close only
    std::string reasonPhrase;
    bool isApplicationError = false;

    ConnectionCloseFrame() = default;
    /// An application close never keeps a frame type.
    ConnectionCloseFrame(std::uint64_t errorCode, std::optional<std::uint64_t> frameType, std::string reasonPhrase,
                         bool isApplicationError)
        : errorCode(errorCode),
          frameType(isApplicationError ? std::nullopt : frameType),
          reasonPhrase(std::move(reasonPhrase)),
          isApplicationError(isApplicationError) {}
    friend bool operator==(const ConnectionCloseFrame&, const ConnectionCloseFrame&) = default;
};

struct HandshakeDoneFrame {
    friend bool operator==(const HandshakeDoneFrame&, const HandshakeDoneFrame&) = default;
};

struct DatagramFrame {
    ByteView data;
    bool hasLength = true;  // type 0x31; false: 0x30, data runs to the end of the packet
    friend bool operator==(const DatagramFrame&, const DatagramFrame&) = default;
};

/// One frame of any kind.
class Frame {
public:
    using Payload = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                                 NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                                 DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame,
                                 RetireConnectionIDFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                                 HandshakeDoneFrame, DatagramFrame>;

    Frame() = default;
    template <class T>
        requires std::is_constructible_v<Payload, T&&> && (!std::is_same_v<std::decay_t<T>, Frame>)
    Frame(T&& payload) : payload(std::forward<T>(payload)) {}

    Payload payload;

    template <class T>
    [[nodiscard]] bool is() const noexcept { return std::holds_alternative<T>(payload); }
    template <class T>
    [[nodiscard]] const T* getIf() const noexcept { return std::get_if<T>(&payload); }
    template <class T>
    [[nodiscard]] T* getIf() noexcept { return std::get_if<T>(&payload); }
    template <class T>
    [[nodiscard]] const T& get() const { return std::get<T>(payload); }
    template <class V>
    decltype(auto) visit(V&& visitor) const { return std::visit(std::forward<V>(visitor), payload); }

    /// ackECN for an ACK with ECN counts, the Bidi/Uni kind for MAX_STREAMS and
    /// STREAMS_BLOCKED, connectionCloseApp for an application close,
    /// datagramWithLength for a DATAGRAM with a length.
    [[nodiscard]] FrameType frameType() const noexcept;
    /// Every frame but PADDING, ACK and CONNECTION_CLOSE (RFC 9002 section 2), told from the
    /// alternative alone: this is asked of every frame of every packet sent and received.
    [[nodiscard]] bool isAckEliciting() const noexcept {
        return !is<PaddingFrame>() && !is<AckFrame>() && !is<ConnectionCloseFrame>();
    }
    /// May this frame travel in a packet at this level?
    [[nodiscard]] bool isValid(EncryptionLevel level) const noexcept;

    friend bool operator==(const Frame&, const Frame&) = default;
};

/// Whether any of the frames elicits an acknowledgement (a packet of them is then ack-eliciting).
inline bool anyAckEliciting(std::span<const Frame> frames) noexcept {
    for (const Frame& f : frames) {
        if (f.isAckEliciting()) return true;
    }
    return false;
}

}  // namespace corvalis::quic
