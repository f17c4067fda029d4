#pragma once
// The server's memory of the sessions it issued tickets for. A ticket is a 32-byte random
// identity; the secrets stay here under that identity.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/engine/bytes_less.h"
#include "corvalis/tls/engine/engine_clock.h"
#include "corvalis/tls/engine/tls_key_schedule.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

struct StoredSession {
    Bytes resumptionMasterSecret;
    CipherSuite cipherSuite = CipherSuite::tls_aes_128_gcm_sha256;
    double createdAt = 0;  // wall-clock seconds
    std::uint32_t lifetime = 0;
    std::uint32_t ticketAgeAdd = 0;
    std::optional<std::string> alpn;
    std::uint32_t maxEarlyDataSize = 0;
    Bytes ticketNonce;
    /// The server's encoded QUIC transport parameters on the connection that earned the ticket:
    /// 0-RTT is refused when a limit has shrunk since (RFC 9000 section 7.4.1).
    std::optional<Bytes> transportParameters;

    /// 0 <= at - createdAt < lifetime.
    [[nodiscard]] bool isValid(double at) const noexcept;
    /// The age the client reports (obfuscatedAge - ticketAgeAdd mod 2^32) is within tolerance
    /// milliseconds of the real age. An age that does not fit 32 bits of milliseconds, or a
    /// creation time in the future, is refused.
    [[nodiscard]] bool isValidAge(std::uint32_t obfuscatedAge, double at, std::uint32_t tolerance) const noexcept;
    [[nodiscard]] Bytes derivePSK(ByteSpan ticketNonce, const TLSKeySchedule& keySchedule) const;
    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

struct PSKValidationResult {
    enum class Kind { valid, invalid, noPskOffered };
    Kind kind = Kind::noPskOffered;
    std::uint16_t index = 0;
    std::optional<StoredSession> session;
    Bytes psk;
    std::string reason;
};

class SessionTicketStore {
public:
    static constexpr std::size_t ticketIdentityLength = 32;
    static constexpr std::size_t nonceLength = 8;
    static constexpr std::uint32_t maxAdvertisedLifetime = 604800;

    explicit SessionTicketStore(std::optional<Bytes> ticketKey = std::nullopt, long maxTickets = 10000,
                                WallClock clock = systemWallClockNow);

    NewSessionTicket generateTicket(const StoredSession& session, std::optional<Bytes> nonce = std::nullopt);
    std::optional<StoredSession> lookupSession(ByteSpan ticketId);
    void removeSession(ByteSpan ticketId);
    void purgeExpired();
    void clear();
    [[nodiscard]] std::size_t count() const;
    [[nodiscard]] double now() const { return clock_(); }

    static bool validateBinder(const StoredSession& session, ByteSpan ticketNonce, ByteSpan truncatedTranscript,
                               ByteSpan binder, CipherSuite cipherSuite);
    /// The hash a binder covers: SHA-384 of the bytes for TLS_AES_256_GCM_SHA384, SHA-256 otherwise.
    static Bytes computeTranscriptHash(ByteSpan transcript, CipherSuite cipherSuite);

private:
    void evictOldSessions();

    mutable std::mutex mutex_;
    std::map<Bytes, StoredSession, BytesLess> sessions_;
    Bytes ticketKey_;
    long maxTickets_;
    WallClock clock_;
};

}  // namespace corvalis::tls
