/*
 * Keeps two sets of connection IDs, each in a map keyed by sequence number: those issued to the
 * peer and those received from it. Issuing builds a record and the frame that announces it; a
 * peer's frame first retires old IDs, then stores the new one within the limit. Retired peer
 * numbers go into a bounded set plus a floor, which isRetiredPeerSequence reads together with the
 * stored IDs.
 */
#include "corvalis/quic/connection/connection_id_manager.h"

#include <algorithm>

#include "corvalis/common/crypto/random.h"
#include "corvalis/quic/connection/stateless_reset.h"

namespace corvalis::quic {

ConnectionIDError ConnectionIDError::invalidLength(int length) {
    // Widened through a signed type so that length() gives a negative length back unchanged.
    return {Kind::invalidLength, "Connection ID error: invalidLength(" + std::to_string(length) + ")",
            static_cast<std::uint64_t>(static_cast<std::int64_t>(length)), 0};
}
ConnectionIDError ConnectionIDError::duplicateSequenceNumber(std::uint64_t sequenceNumber) {
    return {Kind::duplicateSequenceNumber,
            "Connection ID error: duplicateSequenceNumber(sequenceNumber: " + std::to_string(sequenceNumber) + ")",
            sequenceNumber, 0};
}
ConnectionIDError ConnectionIDError::exceededConnectionIDLimit(std::uint64_t limit, std::int64_t current) {
    return {Kind::exceededConnectionIDLimit,
            "Connection ID error: exceededConnectionIDLimit(limit: " + std::to_string(limit) +
                ", current: " + std::to_string(current) + ")",
            limit, current};
}
TransportErrorCode ConnectionIDError::transportErrorCode() const noexcept {
    switch (kind_) {
        case Kind::exceededConnectionIDLimit: return TransportErrorCode::connectionIDLimitError;
        case Kind::duplicateSequenceNumber: return TransportErrorCode::protocolViolation;
        case Kind::invalidLength: break;
    }
    return TransportErrorCode::internalError;
}

// Throws for a length that yields no ID, before a sequence number is used up, so a failed call
// leaves the manager as it was.
NewConnectionIDFrame ConnectionIDManager::issueNewConnectionID(int length, Instant now, const std::optional<Bytes>& resetKey) {
    const std::optional<ConnectionID> id = ConnectionID::random(length);
    if (!id) throw ConnectionIDError::invalidLength(length);
    IssuedConnectionID issued;
    issued.connectionID = *id;
    if (resetKey) {
        issued.statelessResetToken = StatelessResetToken::generate(*resetKey, *id).data;
    } else {
        crypto::fillRandom(issued.statelessResetToken);
    }
    issued.sequenceNumber = nextSequenceNumber_++;
    issued.issuedAt = now;
    issuedCIDs_[issued.sequenceNumber] = issued;
    NewConnectionIDFrame frame;
    frame.sequenceNumber = issued.sequenceNumber;
    frame.retirePriorTo = 0;
    frame.connectionID = issued.connectionID;
    frame.statelessResetToken = issued.statelessResetToken;
    return frame;
}

std::vector<ConnectionIDManager::PeerConnectionID> ConnectionIDManager::handleNewConnectionID(
    const NewConnectionIDFrame& frame, Instant now) {
    // A retransmitted frame is harmless and changes nothing; the same number with another ID or
    // token is an error.
    if (const auto it = peerCIDs_.find(frame.sequenceNumber); it != peerCIDs_.end()) {
        if (it->second.connectionID == frame.connectionID && it->second.statelessResetToken == frame.statelessResetToken)
            return {};
        throw ConnectionIDError::duplicateSequenceNumber(frame.sequenceNumber);
    }
    std::vector<PeerConnectionID> removed;
    // One pass over the stored IDs, however large Retire Prior To is.
    for (auto it = peerCIDs_.begin(); it != peerCIDs_.end();) {
        // Retiring comes before the limit check because it frees room. With a limit of 2 and IDs 1
        // and 2 stored, frame 3 with Retire Prior To 2 drops 1 and fits.
        if (it->first < frame.retirePriorTo) {
            addRetiredSequence(it->first);
            removed.push_back(it->second);
            it = peerCIDs_.erase(it);
        } else {
            ++it;
        }
    }
    if (peerCIDs_.size() >= activeConnectionIDLimit_) {
        // The reported count includes the ID that was refused.
        throw ConnectionIDError::exceededConnectionIDLimit(activeConnectionIDLimit_,
                                                           static_cast<std::int64_t>(peerCIDs_.size()) + 1);
    }
    PeerConnectionID peer;
    peer.connectionID = frame.connectionID;
    peer.sequenceNumber = frame.sequenceNumber;
    peer.statelessResetToken = frame.statelessResetToken;
    peer.receivedAt = now;
    peerCIDs_[frame.sequenceNumber] = peer;
    // The first ID stored becomes the active one; later ones wait for switchToConnectionID.
    if (!activePeerCID_) activePeerCID_ = frame.connectionID;
    return removed;
}

std::optional<ConnectionIDManager::IssuedConnectionID> ConnectionIDManager::handleRetireConnectionID(
    std::uint64_t sequenceNumber) {
    const auto it = issuedCIDs_.find(sequenceNumber);
    if (it == issuedCIDs_.end()) return std::nullopt;
    IssuedConnectionID retired = it->second;
    retired.isRetired = true;
    issuedCIDs_.erase(it);
    return retired;
}

// Copies, in ascending sequence number, the order of the map.
std::vector<ConnectionIDManager::IssuedConnectionID> ConnectionIDManager::activeIssuedCIDs() const {
    std::vector<IssuedConnectionID> out;
    for (const auto& [seq, issued] : issuedCIDs_)
        if (!issued.isRetired) out.push_back(issued);
    return out;
}

// The pointer goes into the map: it survives the issuing of further IDs but dangles once
// handleRetireConnectionID drops this one.
const ConnectionIDManager::IssuedConnectionID* ConnectionIDManager::issued(std::uint64_t sequenceNumber) const {
    const auto it = issuedCIDs_.find(sequenceNumber);
    return it == issuedCIDs_.end() ? nullptr : &it->second;
}

// An unknown number returns false and leaves the active ID as it was.
bool ConnectionIDManager::switchToConnectionID(std::uint64_t sequenceNumber) {
    const auto it = peerCIDs_.find(sequenceNumber);
    if (it == peerCIDs_.end()) return false;
    activePeerCID_ = it->second.connectionID;
    return true;
}

std::vector<ConnectionIDManager::PeerConnectionID> ConnectionIDManager::availablePeerCIDs() const {
    std::vector<PeerConnectionID> out;
    for (const auto& [seq, peer] : peerCIDs_) out.push_back(peer);
    return out;
}

std::optional<Frame> ConnectionIDManager::retirePeerConnectionID(std::uint64_t sequenceNumber,
                                                                 std::optional<PeerConnectionID>* removed) {
    const auto it = peerCIDs_.find(sequenceNumber);
    if (it == peerCIDs_.end()) return std::nullopt;
    // Copied out before the erase, which destroys the record. When the number is unknown, the
    // caller's optional is not written.
    if (removed) *removed = it->second;
    peerCIDs_.erase(it);
    addRetiredSequence(sequenceNumber);
    return Frame(RetireConnectionIDFrame{sequenceNumber});
}

bool ConnectionIDManager::isRetiredPeerSequence(std::uint64_t sequenceNumber) const {
    if (retiredSequences_.count(sequenceNumber) != 0) return true;
    // Below the floor every number is retired, except the IDs still stored.
    return sequenceNumber < retiredBelow_ && peerCIDs_.count(sequenceNumber) == 0;
}

void ConnectionIDManager::markPeerSequenceRetired(std::uint64_t sequenceNumber) { addRetiredSequence(sequenceNumber); }

// Keeps every listed number at or above the floor, so a number below it needs no entry.
void ConnectionIDManager::addRetiredSequence(std::uint64_t sequenceNumber) {
    if (sequenceNumber < retiredBelow_) return;
    retiredSequences_.insert(sequenceNumber);
    if (retiredSequences_.size() <= maxListedRetiredSequences) return;
    // Fold the lowest half into the floor. A number below it that never arrived counts as retired
    // too: should it come, it is retired at once, which costs the peer one ID and nothing else.
    auto middle = retiredSequences_.begin();
    // With 0 to 64 listed, 65 in all, middle is the element 32: the floor becomes 32, 0 to 31 are
    // erased and 33 numbers stay listed.
    std::advance(middle, static_cast<std::ptrdiff_t>(retiredSequences_.size() / 2));
    retiredBelow_ = *middle;
    retiredSequences_.erase(retiredSequences_.begin(), middle);
}

}  // namespace corvalis::quic
