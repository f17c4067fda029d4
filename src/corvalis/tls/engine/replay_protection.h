#pragma once
// Server-side anti-replay guard for 0-RTT (RFC 8446 section 8): ticket identifiers seen
// within a sliding window of a monotonic clock.
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/engine/bytes_less.h"
#include "corvalis/tls/engine/engine_clock.h"
#include "corvalis/tls/new_session_ticket.h"

namespace corvalis::tls {

class ReplayProtection {
public:
    /// clock is read only by recordTicketUsed and purgeExpired; it must outlive the guard.
    ReplayProtection(Duration windowDuration, long maxEntries, const Clock& clock = SystemClock::instance());

    /// False when the identifier was accepted within the window before requestTime, or when the
    /// window already holds maxEntries identifiers; otherwise records it at requestTime and
    /// answers true.
    bool shouldAcceptEarlyData(ByteSpan ticketIdentifier, Instant requestTime);
    void recordTicketUsed(ByteSpan identifier);
    [[nodiscard]] bool hasSeenTicket(ByteSpan identifier) const;
    void purgeExpired();
    void clear();
    [[nodiscard]] std::size_t trackedCount() const;
    [[nodiscard]] Instant now() const { return clock_->now(); }

    static Bytes createIdentifier(ByteSpan bytes);
    static Bytes createIdentifier(const NewSessionTicket& ticket);

private:
    void cleanupExpired(Instant now);

    mutable std::mutex mutex_;
    std::map<Bytes, Instant, BytesLess> seenTickets_;
    Duration windowDuration_;
    long maxEntries_;
    const Clock* clock_;
};

/// Problems with 0-RTT data met by the QUIC connection layer.
class QUICEarlyDataError : public std::runtime_error {
public:
    enum class Kind {
        invalidFrameIn0RTT,
        earlyDataTooLarge,
        earlyDataRejected,
        replayDetected,
        earlyDataNotSupported,
        sessionExpired,
    };
    explicit QUICEarlyDataError(Kind kind, std::string detail = {}, std::uint32_t maxAllowed = 0,
                                long attempted = 0);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint32_t maxAllowed() const noexcept { return maxAllowed_; }
    [[nodiscard]] long attempted() const noexcept { return attempted_; }

private:
    Kind kind_;
    std::uint32_t maxAllowed_;
    long attempted_;
};

}  // namespace corvalis::tls
