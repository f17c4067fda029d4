#pragma once
// Per-server memory of the session tickets a client received, oldest first.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/engine/engine_clock.h"
#include "corvalis/tls/engine/tls_key_schedule.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/session_ticket_data.h"

namespace corvalis::tls {

struct CachedSession {
    NewSessionTicket ticket;
    Bytes resumptionMasterSecret;
    CipherSuite cipherSuite = CipherSuite::tls_aes_128_gcm_sha256;
    std::optional<std::string> alpn;
    double createdAt = 0;
    std::string serverIdentity;
    /// The server's encoded transport parameters on the connection that received the ticket.
    std::optional<Bytes> transportParameters;

    [[nodiscard]] bool isValid(double at) const noexcept;
    /// max_early_data_size of the first early_data extension of the ticket, 0 without one.
    [[nodiscard]] std::uint32_t maxEarlyDataSize() const noexcept;
    [[nodiscard]] bool supportsEarlyData() const noexcept;
    /// Whole milliseconds since createdAt plus ticketAgeAdd, modulo 2^32 (an age before
    /// createdAt counts as 0).
    [[nodiscard]] std::uint32_t obfuscatedTicketAge(double at) const noexcept;
    [[nodiscard]] Bytes derivePSK(const TLSKeySchedule& keySchedule) const;
    [[nodiscard]] SessionTicketData sessionTicketData() const;
};

/// A session taken out of a cache, with the key it was kept under there.
struct TakenSession {
    std::string identity;
    CachedSession session;
};

class ClientSessionCache {
public:
    explicit ClientSessionCache(long maxSessionsPerServer, WallClock clock = systemWallClockNow);

    void store(const CachedSession& session, const std::string& identity);
    void storeTicket(const NewSessionTicket& ticket, Bytes resumptionMasterSecret, CipherSuite cipherSuite,
                     std::optional<std::string> alpn, const std::string& serverIdentity,
                     std::optional<Bytes> transportParameters = std::nullopt);
    std::optional<CachedSession> retrieve(const std::string& identity);
    std::vector<CachedSession> retrieveAll(const std::string& identity);
    std::optional<CachedSession> retrieveForEarlyData(const std::string& identity);
    /// As retrieve, and the session leaves the cache in the same step, with every copy of its
    /// ticket under every key: a ticket is shown to one server once, so no two callers can be
    /// handed it. `taken`, when given, receives every session that left, with its key (what
    /// putBack takes).
    std::optional<CachedSession> take(const std::string& identity, std::vector<TakenSession>* taken = nullptr);
    /// As retrieveForEarlyData, taking the session out as take does.
    std::optional<CachedSession> takeForEarlyData(const std::string& identity,
                                                  std::vector<TakenSession>* taken = nullptr);
    /// Every session with these ticket bytes leaves the cache, under every key; answers them.
    std::vector<TakenSession> takeTicket(ByteSpan ticket);
    /// Puts sessions taken out and never shown back, each under its key, where its freshness
    /// (createdAt) places it among the sessions there: every fresher one is still offered before
    /// it, and on a full list it displaces only the oldest, never a fresher one (else it stays
    /// out). One already there again, or no longer valid, is not put back.
    void putBack(const std::vector<TakenSession>& taken);
    bool hasSession(const std::string& identity);
    void remove(const std::string& identity);
    /// Whether a session with these ticket bytes was there.
    bool removeSession(ByteSpan ticket, const std::string& identity);
    void purgeExpired();
    void clear();
    [[nodiscard]] std::size_t serverCount() const;
    [[nodiscard]] std::size_t sessionCount() const;
    [[nodiscard]] double now() const { return clock_(); }

private:
    std::vector<CachedSession>* prunedList(const std::string& identity);
    /// Takes `chosen` (in `list`, under `identity`) and every other copy of its ticket out.
    CachedSession takeOut(const std::string& identity, std::vector<CachedSession>& list,
                          std::vector<CachedSession>::iterator chosen, std::vector<TakenSession>* taken);
    /// Moves every session with these ticket bytes, under every key, to `taken` (or drops it).
    void removeEverywhere(ByteSpan ticket, std::vector<TakenSession>* taken);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<CachedSession>> sessions_;
    long maxSessionsPerServer_;
    WallClock clock_;
};

}  // namespace corvalis::tls
