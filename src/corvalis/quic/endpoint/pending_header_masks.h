#pragma once
// Header masks that the 1-RTT packets of one round of sending still owe. Each packet is sealed as
// it is built; the masks of all of them come from one cipher call when the round ends, instead of
// one call per packet (the library's per-call cost is most of an AES header mask).

#include <array>
#include <cstddef>
#include <cstdint>

#include "corvalis/quic/crypto/packet_protection.h"
#include "corvalis/quic/endpoint/datagram_batch.h"

namespace corvalis::quic {

/// A fixed number of owed masks, so that nothing is allocated per packet; when it is full, the
/// masks owed so far are applied at once and it starts again.
class PendingHeaderMasks {
public:
    static constexpr std::size_t capacity = 64;

    /// The packet that starts `start` bytes into datagram `datagram` of `batch` owes the mask of
    /// `hp`: its packet number is `packetNumberLength` bytes at `packetNumberOffset` from the
    /// packet's start, its sample 4 bytes after that. Only a packet that stays in the batch may
    /// owe a mask. Masks owed to another batch or header protection, or a full array, are applied
    /// first: false when that failed for some packet.
    bool add(DatagramBatch& batch, std::size_t datagram, std::size_t start, std::size_t packetNumberOffset,
             std::size_t packetNumberLength, const HeaderProtection& hp) noexcept;
    /// Masks every packet that owes its mask. False when the library failed for some packet: its
    /// header stays unmasked, so the peer cannot open it and it counts as lost.
    bool apply() noexcept;
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

private:
    struct Owed {
        std::uint32_t datagram = 0;
        std::uint32_t start = 0;
        std::uint8_t packetNumberOffset = 0;
        std::uint8_t packetNumberLength = 0;
    };

    DatagramBatch* batch_ = nullptr;
    const HeaderProtection* hp_ = nullptr;
    std::size_t count_ = 0;
    std::array<Owed, capacity> owed_{};
    std::array<std::uint8_t, capacity * headerProtectionSampleLength> blocks_{};
};

}  // namespace corvalis::quic
