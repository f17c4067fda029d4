/*
 * Gathers the header masks that sealed packets owe and applies them together. add() stores only
 * positions, and apply() finds the bytes again through the batch, so the batch and the header
 * protection must stay alive until then. One cipher call serves all entries, hence they share
 * both.
 */
#include "corvalis/quic/endpoint/pending_header_masks.h"

#include <cstring>

namespace corvalis::quic {

namespace {

constexpr std::size_t sampleOffset = 4;  // after the packet number starts (RFC 9001 section 5.4.2)

}  // namespace

bool PendingHeaderMasks::add(DatagramBatch& batch, std::size_t datagram, std::size_t start,
                             std::size_t packetNumberOffset, std::size_t packetNumberLength,
                             const HeaderProtection& hp) noexcept {
    bool ok = true;
    // A 65th packet, or a change of batch or header protection, flushes first. The new packet is
    // recorded even if that flush fails.
    if (count_ == capacity || (count_ > 0 && (batch_ != &batch || hp_ != &hp))) ok = apply();
    batch_ = &batch;
    hp_ = &hp;
    owed_[count_++] = Owed{static_cast<std::uint32_t>(datagram), static_cast<std::uint32_t>(start),
                           static_cast<std::uint8_t>(packetNumberOffset), static_cast<std::uint8_t>(packetNumberLength)};
    return ok;
}

bool PendingHeaderMasks::apply() noexcept {
    const std::size_t n = count_;
    if (n == 0) return true;
    // Cleared first, so no packet is masked twice: the mask is an XOR, and a second pass would
    // undo it.
    count_ = 0;
    DatagramBatch& batch = *batch_;
    const auto packetNumberOf = [&](const Owed& owed) {
        return batch[owed.datagram].data() + owed.start + owed.packetNumberOffset;
    };
    // The samples side by side, then one call turns them into masks in place.
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(blocks_.data() + i * headerProtectionSampleLength, packetNumberOf(owed_[i]) + sampleOffset,
                    headerProtectionSampleLength);
    }
    const std::span<std::uint8_t> blocks(blocks_.data(), n * headerProtectionSampleLength);
    const bool together = hp_->masks(blocks, blocks);
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        const Owed& owed = owed_[i];
        std::uint8_t* packetNumber = packetNumberOf(owed);
        HeaderProtectionMask mask{};
        // If the joint call failed, each packet is tried alone, its sample read again from the
        // packet because the call worked in place on the blocks.
        if (together) {
            std::memcpy(mask.data(), blocks.data() + i * headerProtectionSampleLength, mask.size());
        } else if (!hp_->mask(std::span<const std::uint8_t>(packetNumber + sampleOffset, headerProtectionSampleLength),
                              mask)) {
            ok = false;
            continue;
        }
        applyHeaderMask(mask, batch[owed.datagram][owed.start],
                        std::span<std::uint8_t>(packetNumber, owed.packetNumberLength));
    }
    return ok;
}

}  // namespace corvalis::quic
