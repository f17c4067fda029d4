/*
 * Keeps issued sessions in a map keyed by each ticket's random identity and decides whether a
 * returning ticket may still be used. generateTicket fills the map, making room first when it is
 * full. lookupSession hands back a copy, and validateBinder can then recompute the binder from
 * that session's secret and nonce. Methods that touch the map take mutex_ themselves, except
 * evictOldSessions, which relies on its caller holding it.
 */
#include "corvalis/tls/engine/session_ticket_store.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvalis/common/crypto/random.h"
#include "corvalis/tls/early_data_extension.h"
#include "corvalis/tls/engine/tls_output.h"
#include "corvalis/tls/psk_binder_helper.h"

namespace corvalis::tls {

// A negative age, from a clock set back past createdAt, is refused, and a lifetime of 0 is never
// valid. With a lifetime of 60, an age of 59.9 passes and 60 does not.
bool StoredSession::isValid(double at) const noexcept {
    const double age = at - createdAt;
    return age >= 0 && age < static_cast<double>(lifetime);
}

bool StoredSession::isValidAge(std::uint32_t obfuscatedAge, double at, std::uint32_t tolerance) const noexcept {
    const double ageMs = std::floor((at - createdAt) * 1000.0);
    // The negated test also catches NaN. Both bounds must come before the cast, since converting
    // an out-of-range double to an integer is undefined.
    if (!(ageMs >= 0) || ageMs > 4294967295.0) return false;
    const auto age = static_cast<std::uint32_t>(ageMs);
    // Unsigned subtraction undoes the client's addition across the wrap: an age of 5000 with
    // ticketAgeAdd 4294967290 arrives as 4994, and 4994 - 4294967290 gives 5000 again.
    const std::uint32_t expected = obfuscatedAge - ticketAgeAdd;
    const std::uint32_t difference = age > expected ? age - expected : expected - age;
    return difference <= tolerance;
}

Bytes StoredSession::derivePSK(ByteSpan nonce, const TLSKeySchedule& keySchedule) const {
    return keySchedule.hkdfExpandLabel(resumptionMasterSecret, "resumption", nonce, keySchedule.hashLength());
}

SessionTicketStore::SessionTicketStore(std::optional<Bytes> ticketKey, long maxTickets, WallClock clock)
    : ticketKey_(ticketKey ? std::move(*ticketKey) : crypto::randomBytes(32)),
      maxTickets_(maxTickets),
      clock_(std::move(clock)) {}

NewSessionTicket SessionTicketStore::generateTicket(const StoredSession& session, std::optional<Bytes> nonce) {
    Bytes identity = crypto::randomBytes(ticketIdentityLength);
    Bytes ticketNonce = nonce ? std::move(*nonce) : crypto::randomBytes(nonceLength);
    StoredSession stored = session;
    // The client derives its PSK from the nonce in the ticket, so the stored copy must hold that
    // same nonce, whatever session.ticketNonce held.
    stored.ticketNonce = ticketNonce;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<long>(sessions_.size()) >= maxTickets_) evictOldSessions();
        sessions_[identity] = stored;
    }
    std::vector<TLSExtension> extensions;
    if (session.maxEarlyDataSize != 0)
        extensions.emplace_back(EarlyDataExtension::newSessionTicket(session.maxEarlyDataSize));
    return NewSessionTicket(std::min(session.lifetime, maxAdvertisedLifetime), session.ticketAgeAdd,
                            std::move(ticketNonce), std::move(identity), std::move(extensions));
}

// Expired sessions go first; live ones are dropped, oldest first, only if that frees too little.
// It must not lock, because std::mutex is not recursive and generateTicket already holds it.
void SessionTicketStore::evictOldSessions() {
    const double now = clock_();
    std::erase_if(sessions_, [now](const auto& entry) { return !entry.second.isValid(now); });
    if (static_cast<long>(sessions_.size()) < maxTickets_) return;
    std::vector<std::pair<Bytes, double>> order;
    for (const auto& [id, session] : sessions_) order.emplace_back(id, session.createdAt);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // The extra 1 leaves room for the insertion that follows: 10000 live sessions at a limit of
    // 10000 give an excess of 1, so the oldest goes.
    const long excess = static_cast<long>(sessions_.size()) - std::max(maxTickets_, 0L) + 1;
    const auto toRemove = std::min<std::size_t>(order.size(), static_cast<std::size_t>(std::max(excess, 0L)));
    for (std::size_t i = 0; i < toRemove; ++i) sessions_.erase(order[i].first);
}

// A hit stays in the map, so the same ticket can be found again until it expires, is evicted or is
// removed. An expired entry is erased on the way.
std::optional<StoredSession> SessionTicketStore::lookupSession(ByteSpan ticketId) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(Bytes(ticketId.begin(), ticketId.end()));
    if (it == sessions_.end()) return std::nullopt;
    if (!it->second.isValid(clock_())) {
        sessions_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

void SessionTicketStore::removeSession(ByteSpan ticketId) {
    std::lock_guard lock(mutex_);
    sessions_.erase(Bytes(ticketId.begin(), ticketId.end()));
}

void SessionTicketStore::purgeExpired() {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    std::erase_if(sessions_, [now](const auto& entry) { return !entry.second.isValid(now); });
}

void SessionTicketStore::clear() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

std::size_t SessionTicketStore::count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Follows the client's own derivation: PSK from secret and nonce, early secret, binder key,
// finished key, then an HMAC over the transcript hash. The hash is that of the cipherSuite
// argument; session.cipherSuite is not consulted.
bool SessionTicketStore::validateBinder(const StoredSession& session, ByteSpan ticketNonce,
                                        ByteSpan truncatedTranscript, ByteSpan binder, CipherSuite cipherSuite) {
    try {
        TLSKeySchedule keySchedule(cipherSuite);
        Bytes psk = keySchedule.hkdfExpandLabel(session.resumptionMasterSecret, "resumption", ticketNonce,
                                                keySchedule.hashLength());
        keySchedule.deriveEarlySecret(psk);
        const Bytes binderKey = keySchedule.deriveBinderKey(true);
        const PSKBinderHelper helper(cipherSuite);
        const Bytes finishedKey = helper.hkdfExpandLabel(binderKey, "finished", {}, keySchedule.hashLength());
        const Bytes hash = computeTranscriptHash(truncatedTranscript, cipherSuite);
        return PSKBinderHelper::constantTimeCompare(helper.hmac(finishedKey, hash), binder);
    } catch (const TLSKeyScheduleError&) {
        return false;
    }
}

Bytes SessionTicketStore::computeTranscriptHash(ByteSpan transcript, CipherSuite cipherSuite) {
    return transcriptHashOf(cipherSuite, transcript);
}

}  // namespace corvalis::tls
