#pragma once
// Several QUIC packets in one UDP datagram (RFC 9000 section 12.2), and
// packing frames into packets that fit the path's datagram size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/packet_type.h"
#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

/// Splits a received datagram into its packets without decrypting: a
/// long-header packet ends where its Length field says, a short-header
/// packet runs to the end of the datagram. Long-header types are read
/// under each packet's own version.
namespace CoalescedPacketParser {

struct PacketInfo {
    ByteSpan data;       // a view into the datagram
    bool isLongHeader;
    std::size_t offset;  // of the packet's first byte in the datagram
};

/// Fails as a whole on the first malformed packet. `out` is replaced and
/// its storage reused; the connection-ID length is not needed for splitting.
Result<void, WireError> parse(ByteSpan datagram, std::size_t dcidLength, std::vector<PacketInfo>& out);
/// As a receiver reads a datagram (RFC 9000 section 12.2): the packets up to
/// the first that cannot be split off go to `out`, and that packet's error is
/// returned; it ends the datagram, the packets before it stand. An empty
/// datagram fails with nothing in `out`.
Result<void, WireError> parseLeading(ByteSpan datagram, std::vector<PacketInfo>& out);
Result<std::vector<PacketInfo>, WireError> parse(ByteSpan datagram, std::size_t dcidLength);
Result<std::vector<ByteSpan>, WireError> splitPackets(ByteSpan datagram, std::size_t dcidLength);

}  // namespace CoalescedPacketParser

/// Collects sealed packets into one datagram under a size cap.
class CoalescedPacketBuilder {
public:
    explicit CoalescedPacketBuilder(std::size_t maxDatagramSize) : maxDatagramSize_(maxDatagramSize) {}

    /// Adds the packet when it fits; otherwise changes nothing.
    bool addPacket(ByteSpan packet);
    /// All added packets, in order.
    [[nodiscard]] Bytes build() const;
    void clear() noexcept;

    /// The packets that fit, in order, up to the first that does not; nothing
    /// when none fits.
    static std::optional<Bytes> coalesce(std::span<const Bytes> packets, std::size_t maxDatagramSize);

    [[nodiscard]] std::size_t maxDatagramSize() const noexcept { return maxDatagramSize_; }
    [[nodiscard]] const std::vector<Bytes>& packets() const noexcept { return packets_; }
    [[nodiscard]] std::size_t currentSize() const noexcept { return currentSize_; }
    [[nodiscard]] std::size_t packetCount() const noexcept { return packets_.size(); }
    [[nodiscard]] std::size_t totalSize() const noexcept { return currentSize_; }
    [[nodiscard]] std::size_t remainingSpace() const noexcept { return maxDatagramSize_ - currentSize_; }
    [[nodiscard]] bool isEmpty() const noexcept { return packets_.empty(); }

private:
    std::size_t maxDatagramSize_;
    std::vector<Bytes> packets_;
    std::size_t currentSize_ = 0;
};

/// The order of packets in a datagram: Initial, Handshake, 0-RTT, 1-RTT.
namespace CoalescedPacketOrder {
int sortOrder(PacketType type) noexcept;
/// Stable sort by sortOrder.
void sort(std::vector<std::pair<PacketType, Bytes>>& packets);
}  // namespace CoalescedPacketOrder

namespace MTUFramePacker {

struct Batch {
    std::vector<Frame> frames;
    std::size_t totalSize = 0;
    bool isOversized = false;  // a single frame larger than the payload room
};

/// Worst-case bytes a packet at this level spends outside its frames
/// (4-byte packet number, 2-byte Length field, 16-byte tag). An Initial
/// counts its token: a client repeating a Retry token sends it in every
/// Initial.
std::size_t packetOverhead(EncryptionLevel level, std::size_t dcidLength, std::size_t scidLength,
                           std::size_t tokenLength = 0) noexcept;
/// maxDatagramSize minus the overhead, or 0.
std::size_t maxPayload(EncryptionLevel level, std::size_t maxDatagramSize, std::size_t dcidLength,
                       std::size_t scidLength, std::size_t tokenLength = 0) noexcept;
/// Greedy, in order: frames are never split, reordered or dropped.
std::vector<Batch> pack(std::span<const Frame> frames, std::size_t maxPayload);

}  // namespace MTUFramePacker

}  // namespace corvalis::quic
