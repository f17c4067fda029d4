/*
 * Keeps received session tickets in one list per server identity and turns a cached one into the
 * data a later handshake needs. Storing appends and lookups work from the back, so the latest
 * ticket is preferred; stores and lookups drop expired sessions from the list they touch. One
 * mutex guards the map: public methods lock it, directly or through another public method, while
 * the private helpers expect it to be held. A take removes a ticket under every key, and the
 * record of what left can be handed to putBack.
 */
#include "corvalis/tls/engine/client_session_cache.h"

#include <algorithm>
#include <cmath>

#include "corvalis/tls/early_data_extension.h"

namespace corvalis::tls {

bool CachedSession::isValid(double at) const noexcept {
    // Valid from createdAt up to, but not including, createdAt + ticketLifetime: a lifetime of
    // 7200 holds at age 7199.9 and ends at 7200. A clock that reads earlier than createdAt gives a
    // negative age, which is invalid too.
    const double age = at - createdAt;
    return age >= 0 && age < static_cast<double>(ticket.ticketLifetime);
}

std::uint32_t CachedSession::maxEarlyDataSize() const noexcept {
    for (const TLSExtension& extension : ticket.extensions) {
        // The first early_data extension decides, even when it yields 0. The empty forms have no
        // size, hence the value_or.
        if (const auto* earlyData = extension.get<EarlyDataExtension>()) return earlyData->maxEarlyDataSize().value_or(0);
    }
    return 0;
}

bool CachedSession::supportsEarlyData() const noexcept { return maxEarlyDataSize() != 0; }

std::uint32_t CachedSession::obfuscatedTicketAge(double at) const noexcept {
    double ageMs = std::floor((at - createdAt) * 1000.0);
    // Written as a negation so that NaN, for which every comparison is false, also becomes 0.
    if (!(ageMs >= 0)) ageMs = 0;
    // The cap is 2^64 - 2048, the largest double below 2^64; converting anything larger to
    // uint64_t would be undefined.
    const auto age = static_cast<std::uint64_t>(std::min(ageMs, 18446744073709549568.0));
    // Cutting to 32 bits gives the modulo: an age of 5000 with ticketAgeAdd 4294967000 sums to
    // 4294972000 and yields 4704.
    return static_cast<std::uint32_t>(age + ticket.ticketAgeAdd);
}

Bytes CachedSession::derivePSK(const TLSKeySchedule& keySchedule) const {
    // The nonce sets apart the PSKs of tickets that share one resumption master secret.
    return keySchedule.hkdfExpandLabel(resumptionMasterSecret, "resumption", ticket.ticketNonce,
                                       keySchedule.hashLength());
}

SessionTicketData CachedSession::sessionTicketData() const {
    SessionTicketData data;
    data.ticket = ticket.ticket;
    // The schedule is built for the session's own suite, because its hash fixes both the
    // derivation and the length of the PSK.
    data.resumptionPSK = derivePSK(TLSKeySchedule(cipherSuite));
    data.maxEarlyDataSize = maxEarlyDataSize();
    data.ticketAgeAdd = ticket.ticketAgeAdd;
    data.receiveTime = createdAt;
    data.lifetime = ticket.ticketLifetime;
    data.cipherSuite = cipherSuite;
    data.serverName = serverIdentity;
    data.alpn = alpn;
    data.transportParameters = transportParameters;
    return data;
}

// A negative limit becomes 0, and with 0 store() drops each session as soon as it has appended it.
ClientSessionCache::ClientSessionCache(long maxSessionsPerServer, WallClock clock)
    : maxSessionsPerServer_(std::max(maxSessionsPerServer, 0L)), clock_(std::move(clock)) {}

void ClientSessionCache::store(const CachedSession& session, const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto& list = sessions_[identity];
    std::erase_if(list, [this](const CachedSession& s) { return !s.isValid(clock_()); });
    list.push_back(session);
    // The surplus goes from the front, where the earliest stored sessions are: with a limit of 4,
    // a fifth push makes the size 5 and erases exactly one.
    if (static_cast<long>(list.size()) > maxSessionsPerServer_)
        list.erase(list.begin(), list.begin() + (static_cast<long>(list.size()) - maxSessionsPerServer_));
}

void ClientSessionCache::storeTicket(const NewSessionTicket& ticket, Bytes resumptionMasterSecret,
                                     CipherSuite cipherSuite, std::optional<std::string> alpn,
                                     const std::string& serverIdentity,
                                     std::optional<Bytes> transportParameters) {
    // store() takes the mutex itself and std::mutex is not recursive, so this method must not hold
    // it.
    store(CachedSession{ticket, std::move(resumptionMasterSecret), cipherSuite, std::move(alpn), clock_(),
                        serverIdentity, std::move(transportParameters)},
          serverIdentity);
}

// Needs mutex_ held. Null means the key is unknown; a known key can still give an empty list,
// because pruning leaves the map entry in place, so callers that want the last element must check
// both.
std::vector<CachedSession>* ClientSessionCache::prunedList(const std::string& identity) {
    auto it = sessions_.find(identity);
    if (it == sessions_.end()) return nullptr;
    std::erase_if(it->second, [this](const CachedSession& s) { return !s.isValid(clock_()); });
    return &it->second;
}

std::optional<CachedSession> ClientSessionCache::retrieve(const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto* list = prunedList(identity);
    if (!list || list->empty()) return std::nullopt;
    return list->back();
}

std::vector<CachedSession> ClientSessionCache::retrieveAll(const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto* list = prunedList(identity);
    return list ? *list : std::vector<CachedSession>{};
}

std::optional<CachedSession> ClientSessionCache::retrieveForEarlyData(const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto* list = prunedList(identity);
    if (!list) return std::nullopt;
    // Walks from the latest stored to the earliest, so a newer session without early data is
    // passed over for an older one that has it.
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (it->supportsEarlyData()) return *it;
    return std::nullopt;
}

CachedSession ClientSessionCache::takeOut(const std::string& identity, std::vector<CachedSession>& list,
                                          std::vector<CachedSession>::iterator chosen,
                                          std::vector<TakenSession>* taken) {
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    CachedSession result = std::move(*chosen);
    list.erase(chosen);
    if (taken) taken->push_back(TakenSession{identity, result});
    // The chosen copy has already left its list, so it is not recorded twice. The span refers to
    // the local result rather than to a list element, since the elements are moved from and erased
    // while the comparison goes on.
    removeEverywhere(result.ticket.ticket, taken);
    return result;
}

void ClientSessionCache::removeEverywhere(ByteSpan ticket, std::vector<TakenSession>* taken) {
    for (auto& [identity, list] : sessions_) {
        for (auto it = list.begin(); it != list.end();) {
            if (!bytesEqual(it->ticket.ticket, ticket)) {
                ++it;
                continue;
            }
            if (taken) taken->push_back(TakenSession{identity, std::move(*it)});
            it = list.erase(it);
        }
    }
}

std::optional<CachedSession> ClientSessionCache::take(const std::string& identity, std::vector<TakenSession>* taken) {
    std::lock_guard lock(mutex_);
    auto* list = prunedList(identity);
    if (!list || list->empty()) return std::nullopt;
    return takeOut(identity, *list, std::prev(list->end()), taken);
}

std::optional<CachedSession> ClientSessionCache::takeForEarlyData(const std::string& identity,
                                                                  std::vector<TakenSession>* taken) {
    std::lock_guard lock(mutex_);
    auto* list = prunedList(identity);
    if (!list) return std::nullopt;
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
        // A reverse iterator's base() lies one past its element, so the next one's base() is the
        // element itself: for rbegin() that is end() - 1. The return leaves the loop at once,
        // because the erase invalidates its iterators.
        if (it->supportsEarlyData()) return takeOut(identity, *list, std::next(it).base(), taken);
    }
    return std::nullopt;
}

std::vector<TakenSession> ClientSessionCache::takeTicket(ByteSpan ticket) {
    std::lock_guard lock(mutex_);
    std::vector<TakenSession> taken;
    // The bytes may live in a session this takes out: they are read from a copy.
    const Bytes bytes(ticket.begin(), ticket.end());
    removeEverywhere(bytes, &taken);
    return taken;
}

void ClientSessionCache::putBack(const std::vector<TakenSession>& taken) {
    std::lock_guard lock(mutex_);
    for (const TakenSession& entry : taken) {
        const CachedSession& session = entry.session;
        if (!session.isValid(clock_())) continue;
        auto& list = sessions_[entry.identity];
        std::erase_if(list, [this](const CachedSession& s) { return !s.isValid(clock_()); });
        const bool there = std::any_of(list.begin(), list.end(), [&session](const CachedSession& s) {
            return bytesEqual(s.ticket.ticket, session.ticket.ticket);
        });
        if (there) continue;
        if (static_cast<long>(list.size()) >= maxSessionsPerServer_) {
            // Full: only one at most as fresh makes room, the oldest.
            const auto oldest = std::min_element(list.begin(), list.end(),
                                                 [](const CachedSession& a, const CachedSession& b) {
                                                     return a.createdAt < b.createdAt;
                                                 });
            // With a limit of 0 the list is empty and min_element answers end(), so nothing goes
            // in. Otherwise, with the oldest at 100, a returning session from 90 stays out while
            // one from 100 or later replaces it.
            if (oldest == list.end() || oldest->createdAt > session.createdAt) continue;
            list.erase(oldest);
        }
        // Behind every session at least as old, ahead of every fresher one (the list runs oldest first).
        std::size_t at = list.size();
        while (at > 0 && list[at - 1].createdAt > session.createdAt) --at;
        // With createdAt 10, 20, 30 in the list and 20 coming back, at falls from 3 to 2 and
        // stops, giving 10, 20, 20, 30 with the returned one third.
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), session);
    }
}

// Relies on retrieve(), which locks and also prunes, so asking can shrink the list.
bool ClientSessionCache::hasSession(const std::string& identity) { return retrieve(identity).has_value(); }

void ClientSessionCache::remove(const std::string& identity) {
    std::lock_guard lock(mutex_);
    sessions_.erase(identity);
}

// Touches one key only, unlike takeTicket, and does not prune first, so an expired match also
// counts as found.
bool ClientSessionCache::removeSession(ByteSpan ticket, const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(identity);
    if (it == sessions_.end()) return false;
    return std::erase_if(it->second, [ticket](const CachedSession& s) { return bytesEqual(s.ticket.ticket, ticket); }) > 0;
}

void ClientSessionCache::purgeExpired() {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        std::erase_if(it->second, [this](const CachedSession& s) { return !s.isValid(clock_()); });
        // Here emptied keys leave the map too, which ordinary pruning does not do. erase() hands
        // back the next valid iterator, as the erased one cannot be advanced.
        it = it->second.empty() ? sessions_.erase(it) : std::next(it);
    }
}

void ClientSessionCache::clear() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

// Counts keys, including those whose lists have become empty and await purgeExpired().
std::size_t ClientSessionCache::serverCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Expired sessions that nothing has pruned yet are included.
std::size_t ClientSessionCache::sessionCount() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [identity, list] : sessions_) total += list.size();
    return total;
}

}  // namespace corvalis::tls
