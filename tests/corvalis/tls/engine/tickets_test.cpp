// Session ticket store, anti-replay window, client session cache and the alert mapping of
// the engine's error, each driven by an explicit clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/tls/early_data_extension.h"
#include "corvalis/tls/engine/bytes_less.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls_output.h"

namespace corvalis::tls {
namespace {

using namespace std::chrono_literals;

// The creation time comes from the caller, not from the store's clock, so one test can mix
// sessions of different ages. Left at its default of 0, maxEarly gives a session whose ticket
// carries no extensions.
StoredSession session(double createdAt, std::uint32_t lifetime = 3600, std::uint32_t maxEarly = 0) {
    return StoredSession{Bytes(32, 5), CipherSuite::tls_aes_128_gcm_sha256, createdAt, lifetime, 77, "h3", maxEarly,
                         {}};
}

// Two lifetimes are at play: the one announced in the ticket, which is capped, and the one kept
// with the stored session, which is not and which decides when a lookup stops working.
TEST(SessionTicketStore, LifetimeCapEarlyDataAndLookupExpiry) {
    double now = 1000;
    // The lambda captures now by reference, so each later assignment to now moves the store's time
    // without waiting.
    SessionTicketStore store(std::nullopt, 10, [&] { return now; });
    NewSessionTicket ticket = store.generateTicket(session(1000, 700000));
    // 700000 s is cut to 604800 s, the seven days TLS 1.3 allows at most. The lookup below still
    // finds 700000 in the stored session.
    EXPECT_EQ(ticket.ticketLifetime, 604800u);
    EXPECT_EQ(ticket.ticket.size(), 32u);
    EXPECT_EQ(ticket.ticketNonce.size(), 8u);
    EXPECT_TRUE(ticket.extensions.empty());
    // The age is now 699999 s, one second short of the stored lifetime and well past the announced
    // 604800 s, so expiry follows the stored value.
    now = 1000 + 699999;
    ASSERT_TRUE(store.lookupSession(ticket.ticket));
    EXPECT_EQ(store.lookupSession(ticket.ticket)->lifetime, 700000u);
    now = 1000 + 700000;  // exactly the lifetime: gone, and removed
    EXPECT_FALSE(store.lookupSession(ticket.ticket));
    // The count drops because the failed lookup itself erased the expired entry; nothing else ran
    // in between.
    EXPECT_EQ(store.count(), 0u);

    // A non-zero early data limit adds exactly one extension, which carries that limit. The first
    // ticket, with a limit of 0, had none.
    NewSessionTicket early = store.generateTicket(session(now, 60, 16384));
    ASSERT_EQ(early.extensions.size(), 1u);
    EXPECT_EQ(early.extensions[0].get<EarlyDataExtension>()->maxEarlyDataSize(), 16384u);
    // The session is identical to the one before, so the ticket and the nonce must be made anew
    // for each call and not derived from the session.
    NewSessionTicket again = store.generateTicket(session(now, 60, 16384));
    EXPECT_NE(early.ticket, again.ticket);
    EXPECT_NE(early.ticketNonce, again.ticketNonce);
}

// Both stores hold at most three sessions and get a fourth. In the first nothing has expired at
// time 100, so the oldest, created at 10, makes room.
TEST(SessionTicketStore, EvictsExpiredFirstThenOldest) {
    double now = 100;
    SessionTicketStore store(std::nullopt, 3, [&] { return now; });
    auto t1 = store.generateTicket(session(10));
    auto t2 = store.generateTicket(session(20));
    auto t3 = store.generateTicket(session(30));
    store.generateTicket(session(40));
    EXPECT_EQ(store.count(), 3u);
    EXPECT_FALSE(store.lookupSession(t1.ticket));
    EXPECT_TRUE(store.lookupSession(t2.ticket));

    SessionTicketStore store2(std::nullopt, 3, [&] { return now; });
    auto a = store2.generateTicket(session(10));
    // Its age is 100 - 20 = 80 s against a lifetime of 50 s. The session in a is older still but
    // valid until 3610, so evicting purely by age would drop the wrong one.
    auto b = store2.generateTicket(session(20, 50));  // expired at 100
    auto c = store2.generateTicket(session(30));
    store2.generateTicket(session(40));
    // Counted before the lookups, because looking up an expired ticket removes it and would change
    // the number.
    EXPECT_EQ(store2.count(), 3u);
    EXPECT_TRUE(store2.lookupSession(a.ticket));
    EXPECT_FALSE(store2.lookupSession(b.ticket));
    (void)t3;
    (void)c;
}

// The age sent by a client is in milliseconds with ticketAgeAdd added modulo 2^32, while the times
// given to isValidAge are in seconds. The last argument is the allowed difference in milliseconds.
TEST(StoredSession, AgeToleranceIsInclusive) {
    StoredSession s = session(0);
    s.ticketAgeAdd = 0xFFFFF000u;
    // 0xFFFFF000 is 2^32 - 4096, so the sum comes out as 904. The check has to subtract in 32-bit
    // unsigned arithmetic to get 5000 back.
    const std::uint32_t obfuscated = 5000u + s.ticketAgeAdd;  // wraps
    EXPECT_TRUE(s.isValidAge(obfuscated, 5.0, 0));
    EXPECT_TRUE(s.isValidAge(obfuscated + 10000, 5.0, 10000));
    // The client claims 15001 ms and the real age is 5000 ms. The difference of 10001 is one past
    // the tolerance, where 10000 was still accepted.
    EXPECT_FALSE(s.isValidAge(obfuscated + 10001, 5.0, 10000));
    // At -1.0 the age is -1000 ms, only 6000 ms away from the claimed 5000 and so inside the
    // tolerance. The refusal therefore comes from the negative age and not from the difference.
    EXPECT_FALSE(s.isValidAge(obfuscated, -1.0, 10000));  // created in the future
}

// An ordered container needs a strict weak ordering. Agreement with std::less on each pair, in
// both directions and for a key against itself, shows that BytesLess keeps one for these keys.
TEST(BytesLess, OrdersAsTheByteStringsOwnComparison) {
    // The keys cover the empty string, prefixes of one another, 0x7f next to 0x80, where comparing
    // as signed bytes would reverse the order, and two runs of equal bytes that differ only in
    // length.
    const std::vector<Bytes> keys = {{},
                                     {0x00},
                                     {0x00, 0x00},
                                     {0x01},
                                     {0x01, 0x02},
                                     {0x01, 0x02, 0x03},
                                     {0x01, 0x03},
                                     {0x7f, 0xff},
                                     {0x80},
                                     {0xff},
                                     {0xff, 0x00},
                                     Bytes(32, 0x05),
                                     Bytes(33, 0x05)};
    for (const Bytes& a : keys) {
        for (const Bytes& b : keys) {
            EXPECT_EQ(BytesLess()(a, b), std::less<Bytes>()(a, b)) << hexString(a) << " < " << hexString(b);
        }
    }
}

// The request time is passed in with each call, so the window edges can be hit to the millisecond.
// An identifier is free again once its age reaches the full 60 s, not one millisecond sooner.
TEST(ReplayProtection, WindowEdgesAndFullWindowRefuses) {
    ManualClock clock{Instant{}};
    ReplayProtection guard(60s, 100000, clock);
    const Bytes id = ReplayProtection::createIdentifier(asBytes("ticket"));
    EXPECT_TRUE(guard.shouldAcceptEarlyData(id, Instant(0ms)));
    EXPECT_FALSE(guard.shouldAcceptEarlyData(id, Instant(59999ms)));
    // Acceptance at 60000 also restarts the window for this identifier. That is why the following
    // request, dated 30000, is refused even though its time lies before the entry.
    EXPECT_TRUE(guard.shouldAcceptEarlyData(id, Instant(60000ms)));
    EXPECT_FALSE(guard.shouldAcceptEarlyData(id, Instant(30000ms)));  // earlier request keeps the entry

    // A full window refuses new identifiers and forgets none, so no earlier one is re-admitted.
    ReplayProtection small(60s, 5);
    // Identifiers 0 to 4 are recorded at 0 to 4 ms, which uses up the capacity of five. Their
    // staggered times matter for the last check on this object.
    for (int i = 0; i < 5; ++i) {
        Bytes identifier{static_cast<std::uint8_t>(i)};
        EXPECT_TRUE(small.shouldAcceptEarlyData(identifier, Instant(std::chrono::milliseconds(i))));
    }
    // Identifier 5 was never seen, yet it is refused: evicting an entry to admit it would let that
    // entry's ticket be replayed within the window.
    EXPECT_FALSE(small.shouldAcceptEarlyData(Bytes{5}, Instant(5ms)));
    EXPECT_EQ(small.trackedCount(), 5u);
    EXPECT_TRUE(small.hasSeenTicket(Bytes{0}));
    EXPECT_FALSE(small.shouldAcceptEarlyData(Bytes{0}, Instant(6ms)));  // still a replay
    // Once the window has moved past the oldest entries there is room again.
    EXPECT_TRUE(small.shouldAcceptEarlyData(Bytes{5}, Instant(60000ms)));
    // At 60000 ms only identifier 0, recorded at 0 ms, has reached the window's length; the next
    // one is 59999 ms old. One leaves and one enters, so the count is five again.
    EXPECT_EQ(small.trackedCount(), 5u);

    // recordTicketUsed takes no time argument and reads the clock given to the constructor, so
    // this part moves the clock and not a parameter.
    ManualClock now{Instant{}};
    ReplayProtection recorded(60s, 2, now);
    recorded.recordTicketUsed(Bytes{1});
    recorded.recordTicketUsed(Bytes{2});
    recorded.recordTicketUsed(Bytes{3});  // full: not recorded, nothing forgotten
    EXPECT_EQ(recorded.trackedCount(), 2u);
    EXPECT_TRUE(recorded.hasSeenTicket(Bytes{1}));
    EXPECT_FALSE(recorded.hasSeenTicket(Bytes{3}));
    // Both entries were recorded at 0, so at exactly 60 s both have left the window and there is
    // room for ticket 3.
    now.set(Instant(60s));
    recorded.recordTicketUsed(Bytes{3});  // the old entries have left the window
    EXPECT_TRUE(recorded.hasSeenTicket(Bytes{3}));

    // Pins the identifier to a fixed 32-byte value. A change to the hash, or to what is fed into
    // it, would show here.
    EXPECT_EQ(hexString(ReplayProtection::createIdentifier(asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The overload taking a whole ticket must use only its opaque ticket bytes. The lifetime and
    // the age offset play no part, so both overloads give one identifier for the same ticket.
    NewSessionTicket ticket(1, 2, {}, Bytes{1, 2, 3}, {});
    EXPECT_EQ(ReplayProtection::createIdentifier(ticket), ReplayProtection::createIdentifier(ticket.ticket));
}

// The id becomes the single ticket byte, which lets tests name tickets by number. The age offset
// is the largest 32-bit value, so adding it to an age in milliseconds wraps and gives one less
// than the age.
NewSessionTicket ticketWith(std::uint32_t lifetime, std::vector<TLSExtension> extensions, std::uint8_t id) {
    return NewSessionTicket(lifetime, 0xFFFFFFFFu, Bytes{0, 0}, Bytes{id}, std::move(extensions));
}

// The limit counts sessions per server key. Plain retrieval prefers the newest session, while
// retrieval for early data takes the newest one that allows it, even if a fresher session without
// it exists.
TEST(ClientSessionCache, PerServerLimitEarlyDataChoiceAndRemoval) {
    double now = 500;
    ClientSessionCache cache(2, [&] { return now; });
    for (std::uint8_t i = 1; i <= 3; ++i)
        cache.storeTicket(ticketWith(3600, {}, i), Bytes(32, i), CipherSuite::tls_aes_128_gcm_sha256, "h3", "h:443");
    // With a limit of 2, storing tickets 1, 2 and 3 drops ticket 1. The list runs oldest first, so
    // index 0 is ticket 2 while retrieve gives ticket 3.
    ASSERT_EQ(cache.retrieveAll("h:443").size(), 2u);
    EXPECT_EQ(cache.retrieve("h:443")->ticket.ticket, Bytes{3});
    EXPECT_EQ(cache.retrieveAll("h:443")[0].ticket.ticket, Bytes{2});

    ClientSessionCache early(4, [&] { return now; });
    early.storeTicket(ticketWith(3600, {EarlyDataExtension::newSessionTicket(4096)}, 1), Bytes(32, 1),
                      CipherSuite::tls_aes_128_gcm_sha256, "h3", "s");
    early.storeTicket(ticketWith(3600, {}, 2), Bytes(32, 2), CipherSuite::tls_aes_128_gcm_sha256, "h3", "s");
    EXPECT_EQ(early.retrieve("s")->ticket.ticket, Bytes{2});
    EXPECT_EQ(early.retrieveForEarlyData("s")->ticket.ticket, Bytes{1});
    // With two early data extensions the first one counts: 0 comes before 1024, so the limit is 0,
    // and a limit of 0 means no early data.
    early.storeTicket(ticketWith(3600, {EarlyDataExtension::newSessionTicket(0),
                                        EarlyDataExtension::newSessionTicket(1024)}, 3),
                      Bytes(32, 3), CipherSuite::tls_aes_128_gcm_sha256, "h3", "t");
    EXPECT_FALSE(early.retrieve("t")->supportsEarlyData());
    EXPECT_EQ(early.retrieve("t")->maxEarlyDataSize(), 0u);

    // Ticket 2 arrives a second time with another secret. Sessions are matched by ticket bytes, so
    // one removal clears it and the second call finds nothing. Ticket 1 is what remains.
    early.storeTicket(ticketWith(3600, {}, 2), Bytes(32, 9), CipherSuite::tls_aes_128_gcm_sha256, "h3", "s");
    EXPECT_TRUE(early.removeSession(Bytes{2}, "s"));
    EXPECT_FALSE(early.removeSession(Bytes{2}, "s"));
    EXPECT_EQ(early.retrieveAll("s").size(), 1u);

    // Taking answers as retrieving does, and the session (every copy of its ticket) is gone.
    early.storeTicket(ticketWith(3600, {}, 4), Bytes(32, 4), CipherSuite::tls_aes_128_gcm_sha256, "h3", "s");
    early.storeTicket(ticketWith(3600, {EarlyDataExtension::newSessionTicket(4096)}, 1), Bytes(32, 1),
                      CipherSuite::tls_aes_128_gcm_sha256, "h3", "s");
    early.storeTicket(ticketWith(3600, {}, 5), Bytes(32, 5), CipherSuite::tls_aes_128_gcm_sha256, "h3", "s");
    EXPECT_EQ(early.takeForEarlyData("s")->ticket.ticket, Bytes{1});
    // Ticket 1 had been stored twice under this key. Had taking it removed only one copy, this
    // call would return the other and the same ticket could be used again.
    EXPECT_FALSE(early.takeForEarlyData("s"));
    EXPECT_EQ(early.take("s")->ticket.ticket, Bytes{5});
    EXPECT_EQ(early.take("s")->ticket.ticket, Bytes{4});
    EXPECT_FALSE(early.take("s"));
    EXPECT_FALSE(early.take("unknown"));

    // A lifetime of 0 has run out at age 0, so the session cannot be retrieved even though the
    // clock has not moved.
    ClientSessionCache zero(2, [&] { return now; });
    zero.storeTicket(ticketWith(0, {}, 1), Bytes(32, 1), CipherSuite::tls_aes_128_gcm_sha256, "h3", "z");
    EXPECT_FALSE(zero.retrieve("z"));
    // The server's key outlives its sessions: it is still counted with no usable session under it,
    // until purgeExpired drops it.
    EXPECT_EQ(zero.serverCount(), 1u);
    EXPECT_EQ(zero.sessionCount(), 0u);
    zero.purgeExpired();
    EXPECT_EQ(zero.serverCount(), 0u);
}

// A session taken out leaves every key, and one put back (never shown) goes where its
// freshness places it: behind every fresher one, and on a full list it displaces only an older
// one. Lists are written oldest first, as tickets (ids) under each key.
TEST(ClientSessionCache, TakenFromEveryKeyAndPutBackByFreshness) {
    // One session to store under a key. The id fills both the ticket byte and the secret, and
    // createdAt is explicit because it decides the order on the way back.
    struct Entry {
        const char* key;
        std::uint8_t id;
        double createdAt;
        std::uint32_t lifetime = 3600;
    };
    struct Case {
        const char* name;
        long limit;
        std::vector<Entry> before;
        std::uint8_t taken;            // the ticket taken: the newest under "a", or by its bytes
        bool byTicket;
        std::vector<Entry> meanwhile;  // stored while it was out
        double later;                  // seconds that pass while it was out
        // Expected ids by key. Its keys are also the ones checked for absence right after the
        // take, so a key left out here is not looked at.
        std::map<std::string, std::vector<std::uint8_t>> after;
    };
    // Worked example, "a full list gives up an older one": taking 2 leaves {1}, storing 3 makes
    // {1, 3}, which is full at 2. Ticket 2, created at 200, is fresher than 1 and older than 3, so
    // it displaces 1 and the result is {2, 3}.
    const Case cases[] = {
        {"alone, back in its place", 3, {{"a", 1, 100}, {"a", 2, 200}}, 2, false, {}, 0, {{"a", {1, 2}}}},
        {"behind a fresher one stored meanwhile", 3, {{"a", 1, 100}, {"a", 2, 200}}, 2, false, {{"a", 3, 300}}, 0,
         {{"a", {1, 2, 3}}}},
        {"a full list of fresher ones keeps them", 2, {{"a", 1, 100}, {"a", 2, 200}}, 2, false,
         {{"a", 3, 300}, {"a", 4, 400}}, 0, {{"a", {3, 4}}}},
        {"a full list gives up an older one", 2, {{"a", 1, 100}, {"a", 2, 200}}, 2, false, {{"a", 3, 300}}, 0,
         {{"a", {2, 3}}}},
        {"taken from every key, back under each", 3, {{"b", 2, 200}, {"a", 1, 100}, {"a", 2, 200}, {"b", 5, 500}}, 2,
         false, {}, 0, {{"a", {1, 2}}, {"b", {2, 5}}}},
        {"taken by its bytes from every key", 3, {{"a", 2, 200}, {"b", 4, 400}, {"b", 2, 200}}, 2, true,
         {{"a", 3, 300}}, 0, {{"a", {2, 3}}, {"b", {2, 4}}}},
        {"stored again meanwhile: one copy", 3, {{"a", 1, 100}, {"a", 2, 200}}, 2, false, {{"a", 2, 200}}, 0,
         {{"a", {1, 2}}}},
        {"expired meanwhile: gone", 3, {{"a", 1, 100}, {"a", 2, 200, 400}}, 2, false, {}, 200, {{"a", {1}}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // 550 lies after the latest createdAt, 500, and before 600, when the row with a lifetime
        // of 400 s expires. So every session is valid when it is taken, and only that row's ticket
        // has expired at 750.
        double now = 550;
        ClientSessionCache cache(row.limit, [&] { return now; });
        // Builds the session directly, since storeTicket has no parameter for a creation time.
        const auto store = [&](const Entry& e) {
            cache.store(CachedSession{ticketWith(e.lifetime, {}, e.id), Bytes(32, e.id),
                                      CipherSuite::tls_aes_128_gcm_sha256, "h3", e.createdAt, e.key},
                        e.key);
        };
        for (const Entry& e : row.before) store(e);
        // putBack gets nothing but this vector, so the take must record in it whatever is needed
        // to return the session under each key it was removed from.
        std::vector<TakenSession> taken;
        if (row.byTicket) {
            taken = cache.takeTicket(Bytes{row.taken});
        } else {
            ASSERT_EQ(cache.take("a", &taken)->ticket.ticket, Bytes{row.taken});
        }
        // This has to run before the meanwhile entries are stored, because one row stores the
        // taken ticket again in that step.
        for (const auto& [key, ids] : row.after) {
            for (const CachedSession& s : cache.retrieveAll(key)) EXPECT_NE(s.ticket.ticket, Bytes{row.taken}) << key;
        }
        for (const Entry& e : row.meanwhile) store(e);
        // Time passes after the other sessions are stored and before the return, so expiry is
        // judged at the moment of putBack.
        now += row.later;
        cache.putBack(taken);
        for (const auto& [key, ids] : row.after) {
            // Comparing the whole list of ids checks the order and the number of copies as well as
            // which tickets are there.
            std::vector<std::uint8_t> held;
            for (const CachedSession& s : cache.retrieveAll(key)) held.push_back(s.ticket.ticket.at(0));
            EXPECT_EQ(held, ids) << "under " << key;
        }
    }
}

TEST(CachedSession, ObfuscatedAgeAndTicketData) {
    CachedSession s{ticketWith(3600, {EarlyDataExtension::newSessionTicket(100)}, 1), Bytes(32, 0x11),
                    CipherSuite::tls_aes_128_gcm_sha256, "h3", 10.0, "example.com:443"};
    // 11.5 - 10.0 s is 1500 ms; adding 0xFFFFFFFF modulo 2^32 gives 1499.
    EXPECT_EQ(s.obfuscatedTicketAge(11.5), 1499u);
    SessionTicketData data = s.sessionTicketData();
    EXPECT_EQ(data.ticket, Bytes{1});
    // The resumption secret is not handed over as it is: the PSK is derived from it and the
    // ticket's nonce, {0, 0}, so each nonce gives its own key.
    EXPECT_EQ(data.resumptionPSK, TLSKeySchedule().deriveResumptionPSK(Bytes(32, 0x11), Bytes{0, 0}));
    EXPECT_EQ(data.maxEarlyDataSize, 100u);
    EXPECT_EQ(data.lifetime, 3600u);
    EXPECT_EQ(data.serverName, "example.com:443");
    EXPECT_EQ(data.alpn, "h3");
}

TEST(TLSError, AlertMapping) {
    struct Case {
        TLSError error;
        AlertLevel level;
        AlertDescription description;
    };
    // The code passed to handshakeFailed is read as a TLS alert number. 0 and 90 are the closing
    // alerts and stay warnings, 47 maps to its own description, and 200, which names no alert,
    // falls back to handshakeFailure.
    const Case cases[] = {
        {TLSError::handshakeFailed(0, "x"), AlertLevel::warning, AlertDescription::closeNotify},
        {TLSError::handshakeFailed(90, "x"), AlertLevel::warning, AlertDescription::userCanceled},
        {TLSError::handshakeFailed(200, "x"), AlertLevel::fatal, AlertDescription::handshakeFailure},
        {TLSError::handshakeFailed(47, "x"), AlertLevel::fatal, AlertDescription::illegalParameter},
        {TLSError::certificateVerificationFailed("x"), AlertLevel::fatal, AlertDescription::badCertificate},
        {TLSError::invalidTransportParameters("x"), AlertLevel::fatal, AlertDescription::illegalParameter},
        {TLSError::unexpectedMessage("x"), AlertLevel::fatal, AlertDescription::unexpectedMessage},
        {TLSError::internalError("x"), AlertLevel::fatal, AlertDescription::internalError},
        {TLSError::noCipherSuiteMatch(), AlertLevel::fatal, AlertDescription::handshakeFailure},
        {TLSError::noALPNMatch(), AlertLevel::fatal, AlertDescription::noApplicationProtocol},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.toAlert(), TLSAlert(c.level, c.description)) << c.error.what();
    }
    // QUIC carries a TLS alert as a CRYPTO_ERROR, 0x100 plus the alert number. For
    // no_application_protocol, 120, that is 0x178.
    EXPECT_EQ(TLSError::noALPNMatch().toAlert().quicErrorCode(), 0x100u + 120);
}

}  // namespace
}  // namespace corvalis::tls
