/*
 * Remembers ticket identifiers with the time each was recorded, and refuses early data for one
 * that is still remembered. Entries live in one map under one mutex, and the public methods that
 * touch the map take the lock themselves. Times come either from the caller or from clock_, and
 * they are compared with each other, so both must follow the same time line. The file also builds
 * the exception that describes early data problems.
 */
#include "corvalis/tls/engine/replay_protection.h"

#include <algorithm>
#include <vector>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::tls {

ReplayProtection::ReplayProtection(Duration windowDuration, long maxEntries, const Clock& clock)
    : windowDuration_(windowDuration), maxEntries_(maxEntries), clock_(&clock) {}

// The caller must already hold mutex_; it is not recursive, so locking again here would deadlock.
// An entry exactly one window old is dropped: with a 10 s window and now at 100 s the cutoff is 90
// s, so an entry at 90 s goes and one at 91 s stays.
void ReplayProtection::cleanupExpired(Instant now) {
    const Instant cutoff = now - windowDuration_;
    std::erase_if(seenTickets_, [cutoff](const auto& entry) { return !(entry.second > cutoff); });
}

// Lookup and insertion happen under one lock, so of two simultaneous requests with the same
// identifier at most one gets true. A maxEntries_ of zero or less refuses every request.
bool ReplayProtection::shouldAcceptEarlyData(ByteSpan ticketIdentifier, Instant requestTime) {
    std::lock_guard lock(mutex_);
    cleanupExpired(requestTime);
    Bytes key(ticketIdentifier.begin(), ticketIdentifier.end());
    // A refused repeat leaves the stored time alone, so retrying does not extend the window.
    if (seenTickets_.contains(key)) return false;
    // A full window refuses: forgetting an identifier inside its window would admit its replay.
    if (static_cast<long>(seenTickets_.size()) >= maxEntries_) return false;
    seenTickets_[std::move(key)] = requestTime;
    return true;
}

void ReplayProtection::recordTicketUsed(ByteSpan identifier) {
    std::lock_guard lock(mutex_);
    const Instant now = clock_->now();
    Bytes key(identifier.begin(), identifier.end());
    // A known identifier skips the capacity test because overwriting its time adds no entry.
    // Expired entries are swept here only when a new identifier meets a full map.
    if (!seenTickets_.contains(key) && static_cast<long>(seenTickets_.size()) >= maxEntries_) {
        cleanupExpired(now);
        // Still full: nothing is forgotten to make room.
        if (static_cast<long>(seenTickets_.size()) >= maxEntries_) return;
    }
    seenTickets_[std::move(key)] = now;
}

bool ReplayProtection::hasSeenTicket(ByteSpan identifier) const {
    std::lock_guard lock(mutex_);
    return seenTickets_.contains(Bytes(identifier.begin(), identifier.end()));
}

void ReplayProtection::purgeExpired() {
    std::lock_guard lock(mutex_);
    cleanupExpired(clock_->now());
}

void ReplayProtection::clear() {
    std::lock_guard lock(mutex_);
    seenTickets_.clear();
}

std::size_t ReplayProtection::trackedCount() const {
    std::lock_guard lock(mutex_);
    return seenTickets_.size();
}

Bytes ReplayProtection::createIdentifier(ByteSpan bytes) {
    // Hashing gives map keys of 32 bytes whatever the input length.
    const auto digest = crypto::sha256(bytes);
    return Bytes(digest.begin(), digest.end());
}

Bytes ReplayProtection::createIdentifier(const NewSessionTicket& ticket) { return createIdentifier(ticket.ticket); }

namespace {
const char* earlyDataErrorName(QUICEarlyDataError::Kind kind) {
    switch (kind) {
        case QUICEarlyDataError::Kind::invalidFrameIn0RTT: return "invalidFrameIn0RTT";
        case QUICEarlyDataError::Kind::earlyDataTooLarge: return "earlyDataTooLarge";
        case QUICEarlyDataError::Kind::earlyDataRejected: return "earlyDataRejected";
        case QUICEarlyDataError::Kind::replayDetected: return "replayDetected";
        case QUICEarlyDataError::Kind::earlyDataNotSupported: return "earlyDataNotSupported";
        case QUICEarlyDataError::Kind::sessionExpired: return "sessionExpired";
    }
    return "";
}
}  // namespace

// what() returns the detail text when there is one, otherwise the name of the kind.
QUICEarlyDataError::QUICEarlyDataError(Kind kind, std::string detail, std::uint32_t maxAllowed, long attempted)
    : std::runtime_error(detail.empty() ? earlyDataErrorName(kind) : detail),
      kind_(kind),
      maxAllowed_(maxAllowed),
      attempted_(attempted) {}

}  // namespace corvalis::tls
