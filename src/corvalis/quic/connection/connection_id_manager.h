#pragma once
// The connection IDs of one connection beyond those of the handshake
// (RFC 9000 section 5.1): the IDs this endpoint issues with their stateless
// reset tokens, and the IDs the peer issues, bounded by this endpoint's
// active_connection_id_limit.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/quic_error.h"
#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

class ConnectionIDError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { invalidLength, duplicateSequenceNumber, exceededConnectionIDLimit };
    static ConnectionIDError invalidLength(int length);
    static ConnectionIDError duplicateSequenceNumber(std::uint64_t sequenceNumber);
    static ConnectionIDError exceededConnectionIDLimit(std::uint64_t limit, std::int64_t current);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::int64_t length() const noexcept { return static_cast<std::int64_t>(first_); }
    [[nodiscard]] std::uint64_t sequenceNumber() const noexcept { return first_; }
    [[nodiscard]] std::uint64_t limit() const noexcept { return first_; }
    [[nodiscard]] std::int64_t current() const noexcept { return second_; }
    /// CONNECTION_ID_LIMIT_ERROR for a peer beyond the limit, PROTOCOL_VIOLATION for a reused
    /// sequence number, INTERNAL_ERROR for an impossible length.
    [[nodiscard]] TransportErrorCode transportErrorCode() const noexcept;

private:
    ConnectionIDError(Kind kind, std::string text, std::uint64_t first, std::int64_t second)
        : std::runtime_error(std::move(text)), kind_(kind), first_(first), second_(second) {}
    Kind kind_;
    std::uint64_t first_;
    std::int64_t second_;
};

class ConnectionIDManager {
public:
    struct IssuedConnectionID {
        ConnectionID connectionID;
        std::uint64_t sequenceNumber = 0;
        NewConnectionIDFrame::StatelessResetToken statelessResetToken{};
        Instant issuedAt{};
        bool isRetired = false;
    };
    struct PeerConnectionID {
        ConnectionID connectionID;
        std::uint64_t sequenceNumber = 0;
        NewConnectionIDFrame::StatelessResetToken statelessResetToken{};
        Instant receivedAt{};
    };

    explicit ConnectionIDManager(std::uint64_t activeConnectionIDLimit = 2) : activeConnectionIDLimit_(activeConnectionIDLimit) {}

    [[nodiscard]] std::uint64_t activeConnectionIDLimit() const noexcept { return activeConnectionIDLimit_; }

    /// With a reset key the ID's stateless reset token is derived from it (so that the endpoint
    /// can answer for the ID after losing the connection); without one it is random.
    NewConnectionIDFrame issueNewConnectionID(int length, Instant now, const std::optional<Bytes>& resetKey = std::nullopt);
    /// Applies a peer's NEW_CONNECTION_ID; returns the peer IDs that its Retire Prior To removed
    /// (their reset tokens are no longer valid).
    std::vector<PeerConnectionID> handleNewConnectionID(const NewConnectionIDFrame& frame, Instant now);
    /// The issued ID of that number, marked retired, when it was active; the record is dropped (a
    /// peer that keeps retiring IDs does not grow the map).
    std::optional<IssuedConnectionID> handleRetireConnectionID(std::uint64_t sequenceNumber);
    [[nodiscard]] std::vector<IssuedConnectionID> activeIssuedCIDs() const;
    [[nodiscard]] const IssuedConnectionID* issued(std::uint64_t sequenceNumber) const;
    [[nodiscard]] std::optional<ConnectionID> activePeerConnectionID() const { return activePeerCID_; }
    bool switchToConnectionID(std::uint64_t sequenceNumber);
    [[nodiscard]] std::vector<PeerConnectionID> availablePeerCIDs() const;
    /// Removes a stored peer ID; the RETIRE_CONNECTION_ID frame and the removed record, or nothing.
    std::optional<Frame> retirePeerConnectionID(std::uint64_t sequenceNumber,
                                                std::optional<PeerConnectionID>* removed = nullptr);
    [[nodiscard]] const std::set<std::uint64_t>& retiredSequences() const noexcept { return retiredSequences_; }
    /// Whether a peer sequence number was retired here: listed, or below the point up to which
    /// every number not stored counts as retired.
    [[nodiscard]] bool isRetiredPeerSequence(std::uint64_t sequenceNumber) const;
    /// Records a peer sequence number as retired without it ever being stored.
    void markPeerSequenceRetired(std::uint64_t sequenceNumber);
    /// The most retired peer sequence numbers listed one by one; beyond it the lowest are folded
    /// into "everything below N is retired".
    static constexpr std::size_t maxListedRetiredSequences = 64;
    [[nodiscard]] std::uint64_t nextSequenceNumber() const noexcept { return nextSequenceNumber_; }

private:
    std::uint64_t activeConnectionIDLimit_;
    std::map<std::uint64_t, IssuedConnectionID> issuedCIDs_;
    std::uint64_t nextSequenceNumber_ = 1;
    std::map<std::uint64_t, PeerConnectionID> peerCIDs_;
    std::optional<ConnectionID> activePeerCID_;
    std::set<std::uint64_t> retiredSequences_;
    std::uint64_t retiredBelow_ = 0;

    void addRetiredSequence(std::uint64_t sequenceNumber);
};

}  // namespace corvalis::quic
