#pragma once
// Explicit Congestion Notification for one QUIC connection (RFC 9000
// section 13.4): the ECN bits of a datagram, the counts of received marks
// per encryption level that go into ACK frames, and the validation of the
// counts that the peer reports back.
//
// Header-only and free of I/O so the connection core can own a manager
// without linking the socket layer. One thread owns a connection, so the
// manager does not lock.

#include <array>
#include <cstdint>
#include <optional>

#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/frame.h"

namespace corvalis::quic {

/// The two ECN bits of an IP header; the value is the bits themselves.
enum class ECNCodepoint : std::uint8_t { notECT = 0, ect0 = 2, ect1 = 1, ce = 3 };

/// The codepoint with the given two bits; nothing for a value above 3.
constexpr std::optional<ECNCodepoint> ecnCodepointFromRawValue(unsigned raw) noexcept {
    if (raw > 3) return std::nullopt;
    return static_cast<ECNCodepoint>(raw);
}

constexpr std::uint8_t rawValue(ECNCodepoint codepoint) noexcept { return static_cast<std::uint8_t>(codepoint); }

constexpr bool isCongestionExperienced(ECNCodepoint codepoint) noexcept { return codepoint == ECNCodepoint::ce; }

/// ECT(0), ECT(1) and CE: a CE mark also says the sender was ECN-capable.
constexpr bool isECNCapable(ECNCodepoint codepoint) noexcept { return codepoint != ECNCodepoint::notECT; }

/// Counts of ECT(0), ECT(1) and CE marks: the ECN section of an ACK frame.
struct ECNCountState {
    std::uint64_t ect0Count = 0;
    std::uint64_t ect1Count = 0;
    std::uint64_t ceCount = 0;

    constexpr ECNCountState() noexcept = default;
    constexpr ECNCountState(std::uint64_t ect0, std::uint64_t ect1, std::uint64_t ce) noexcept
        : ect0Count(ect0), ect1Count(ect1), ceCount(ce) {}
    constexpr explicit ECNCountState(const ECNCounts& counts) noexcept
        : ect0Count(counts.ect0Count), ect1Count(counts.ect1Count), ceCount(counts.ecnCECount) {}

    /// The sum of the three counts (saturating, so forged peer counts cannot wrap it).
    [[nodiscard]] constexpr std::uint64_t totalECN() const noexcept {
        std::uint64_t total = ect0Count;
        for (std::uint64_t part : {ect1Count, ceCount}) {
            total = part > UINT64_MAX - total ? UINT64_MAX : total + part;
        }
        return total;
    }

    /// Adds one to the counter of the codepoint; not-ECT changes nothing.
    constexpr void record(ECNCodepoint codepoint) noexcept {
        switch (codepoint) {
            case ECNCodepoint::ect0: ++ect0Count; break;
            case ECNCodepoint::ect1: ++ect1Count; break;
            case ECNCodepoint::ce: ++ceCount; break;
            case ECNCodepoint::notECT: break;
        }
    }

    [[nodiscard]] constexpr ECNCounts toECNCounts() const noexcept { return ECNCounts{ect0Count, ect1Count, ceCount}; }

    friend constexpr bool operator==(const ECNCountState&, const ECNCountState&) = default;
};

enum class ECNValidationState : std::uint8_t { unknown, testing, capable, failed };

/// The ECN state of one connection: received marks per level, the peer's
/// last accepted counts per level, validation and outgoing marking.
class ECNManager {
public:
    /// ACK feedback whose level total reaches this while testing makes the path capable.
    static constexpr std::uint64_t validationThreshold = 10;

    ECNManager() noexcept = default;

    /// Marking on; validation starts (again) from testing. The counts are kept.
    void enableECN() noexcept {
        markOutgoing_ = true;
        validationState_ = ECNValidationState::testing;
        testingPacketsAcked_ = 0;
    }

    void disableECN() noexcept {
        markOutgoing_ = false;
        validationState_ = ECNValidationState::failed;
    }

    /// ECT(0) while marking is on, otherwise not-ECT.
    [[nodiscard]] ECNCodepoint outgoingCodepoint() const noexcept {
        return markOutgoing_ ? outgoingCodepoint_ : ECNCodepoint::notECT;
    }

    /// Counts the mark of one received packet at its level.
    void recordIncoming(ECNCodepoint codepoint, EncryptionLevel level) noexcept {
        LocalEntry& entry = localCounts_[index(level)];
        entry.present = true;
        entry.counts.record(codepoint);
    }

    /// The level's counts for an ACK frame; nothing when no packet with an ECN mark arrived there.
    [[nodiscard]] std::optional<ECNCountState> countsForACK(EncryptionLevel level) const noexcept {
        const LocalEntry& entry = localCounts_[index(level)];
        if (!entry.present || entry.counts.totalECN() == 0) return std::nullopt;
        return entry.counts;
    }

    /// Checks the counts of an ACK frame at a level against the last ones
    /// accepted there. A count that went down fails validation (and stops
    /// marking) and returns 0; otherwise the counts are kept and the result
    /// is the number of newly reported CE marks.
    std::uint64_t processACKFeedback(const ECNCountState& counts, EncryptionLevel level) noexcept {
        ECNCountState& previous = peerCounts_[index(level)];
        if (counts.ect0Count < previous.ect0Count || counts.ect1Count < previous.ect1Count ||
            counts.ceCount < previous.ceCount) {
            validationState_ = ECNValidationState::failed;
            markOutgoing_ = false;
            return 0;
        }
        const std::uint64_t newCE = counts.ceCount - previous.ceCount;
        previous = counts;
        if (validationState_ == ECNValidationState::testing) {
            testingPacketsAcked_ = counts.totalECN();
            if (testingPacketsAcked_ >= validationThreshold) validationState_ = ECNValidationState::capable;
        }
        return newCE;
    }

    [[nodiscard]] ECNValidationState validationState() const noexcept { return validationState_; }
    [[nodiscard]] bool isEnabled() const noexcept { return markOutgoing_; }
    [[nodiscard]] bool isValidated() const noexcept { return validationState_ == ECNValidationState::capable; }
    /// The total of the peer's counts at the level of the last ACK examined while testing.
    [[nodiscard]] std::uint64_t testingPacketsAcked() const noexcept { return testingPacketsAcked_; }
    /// The last counts the peer reported at a level that passed the check (zeros before any).
    [[nodiscard]] ECNCountState peerCounts(EncryptionLevel level) const noexcept { return peerCounts_[index(level)]; }

private:
    struct LocalEntry {
        bool present = false;
        ECNCountState counts;
    };

    // Counts belong to a packet-number space (RFC 9000 section 13.4.1): 0-RTT
    // packets count with the application data they share their space with.
    static constexpr std::size_t index(EncryptionLevel level) noexcept {
        return level == EncryptionLevel::zeroRTT ? static_cast<std::size_t>(EncryptionLevel::application)
                                                 : static_cast<std::size_t>(level) & 3u;
    }

    std::array<ECNCountState, 4> peerCounts_{};
    std::array<LocalEntry, 4> localCounts_{};
    ECNValidationState validationState_ = ECNValidationState::unknown;
    std::uint64_t testingPacketsAcked_ = 0;
    bool markOutgoing_ = false;
    ECNCodepoint outgoingCodepoint_ = ECNCodepoint::ect0;
};

}  // namespace corvalis::quic
