#include "corvalis/tls/engine/replay_protection.h"

#include <algorithm>
#include <vector>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::tls {

ReplayProtection::ReplayProtection(MonotonicInstant windowDuration, long maxEntries, MonotonicClock clock)
    : windowDuration_(windowDuration), maxEntries_(maxEntries), clock_(std::move(clock)) {}

void ReplayProtection::cleanupExpired(MonotonicInstant now) {
    const MonotonicInstant cutoff = now - windowDuration_;
    std::erase_if(seenTickets_, [cutoff](const auto& entry) { return !(entry.second > cutoff); });
}

void ReplayProtection::evictOldest() {
    std::vector<std::pair<Bytes, MonotonicInstant>> order(seenTickets_.begin(), seenTickets_.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::size_t n = static_cast<std::size_t>(std::max(1L, maxEntries_ / 10));
    for (std::size_t i = 0; i < std::min(n, order.size()); ++i) seenTickets_.erase(order[i].first);
}

bool ReplayProtection::shouldAcceptEarlyData(ByteSpan ticketIdentifier, MonotonicInstant requestTime) {
    std::lock_guard lock(mutex_);
    cleanupExpired(requestTime);
    Bytes key(ticketIdentifier.begin(), ticketIdentifier.end());
    if (seenTickets_.contains(key)) return false;
    seenTickets_[std::move(key)] = requestTime;
    if (static_cast<long>(seenTickets_.size()) > maxEntries_) evictOldest();
    return true;
}

void ReplayProtection::recordTicketUsed(ByteSpan identifier) {
    std::lock_guard lock(mutex_);
    seenTickets_[Bytes(identifier.begin(), identifier.end())] = clock_();
    if (static_cast<long>(seenTickets_.size()) > maxEntries_) {
        cleanupExpired(clock_());
        evictOldest();
    }
}

bool ReplayProtection::hasSeenTicket(ByteSpan identifier) const {
    std::lock_guard lock(mutex_);
    return seenTickets_.contains(Bytes(identifier.begin(), identifier.end()));
}

void ReplayProtection::purgeExpired() {
    std::lock_guard lock(mutex_);
    cleanupExpired(clock_());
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

QUICEarlyDataError::QUICEarlyDataError(Kind kind, std::string detail, std::uint32_t maxAllowed, long attempted)
    : std::runtime_error(detail.empty() ? earlyDataErrorName(kind) : detail),
      kind_(kind),
      maxAllowed_(maxAllowed),
      attempted_(attempted) {}

}  // namespace corvalis::tls
