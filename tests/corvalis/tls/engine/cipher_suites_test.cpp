// Cipher-suite negotiation of our engine against itself: every suite in both roles (full
// handshake, HelloRetryRequest, resumption and 0-RTT, key updates and exporters with the suite's
// hash), server preference, refusals, and the PSK hash rule of RFC 8446 section 4.2.11.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/tls/server_hello.h"
#include "engine_test_pair.h"

namespace corvalis::tls {
namespace {

using quic::EncryptionLevel;
using testing::clientConfig;
using testing::Pair;
using testing::serverConfig;
using testing::Side;

// AES-128 and ChaCha20 share SHA-256, while AES-256 uses SHA-384. The resumption tests depend on
// this split: a ticket can move between the first two suites but not between either of them and
// AES-256.
constexpr CipherSuite kAes128 = CipherSuite::tls_aes_128_gcm_sha256;
constexpr CipherSuite kAes256 = CipherSuite::tls_aes_256_gcm_sha384;
constexpr CipherSuite kChaCha = CipherSuite::tls_chacha20_poly1305_sha256;

// The order of the list matters: it is the order the client puts on the wire, which the preference
// test compares entry by entry.
TLSConfiguration clientWith(std::vector<CipherSuite> suites) {
    TLSConfiguration configuration = clientConfig();
    configuration.cipherSuites = std::move(suites);
    return configuration;
}

TLSConfiguration serverWith(std::vector<CipherSuite> suites) {
    TLSConfiguration configuration = serverConfig();
    configuration.cipherSuites = std::move(suites);
    return configuration;
}

/// The decoded ClientHellos the client sent and the ServerHellos (HelloRetryRequest included) the
/// server sent, in order.
std::vector<ClientHello> clientHellos(const Side& client) {
    std::vector<ClientHello> hellos;
    // The client's later handshake messages travel at the handshake level, so what it sends at the
    // initial level is one ClientHello, or two after a retry. The four bytes skipped are the
    // handshake header: one type byte and a three-byte length.
    for (const Bytes& message : client.messagesAt(EncryptionLevel::initial))
        hellos.push_back(ClientHello::decode(ByteSpan(message).subspan(4)).value());
    return hellos;
}
// A HelloRetryRequest has the wire format of a ServerHello, so one decoder serves both. After a
// retry the list holds two entries, and the last is the real ServerHello.
std::vector<ServerHello> serverHellos(const Side& server) {
    std::vector<ServerHello> hellos;
    for (const Bytes& message : server.messagesAt(EncryptionLevel::initial))
        hellos.push_back(ServerHello::decode(ByteSpan(message).subspan(4)).value());
    return hellos;
}

/// Both sides completed with the suite: the same secrets of the suite's hash length at every level,
/// the packet protection of the suite in every keysAvailable, and the same exporter values.
void expectNegotiated(const Pair& pair, CipherSuite suite) {
    // The checks below read keys that exist only after a finished handshake. A fatal assertion
    // returns from this helper alone, so the calling test goes on after a failure here.
    ASSERT_TRUE(pair.client.complete);
    ASSERT_TRUE(pair.server.complete);
    EXPECT_EQ(pair.client.handler->negotiatedCipherSuite(), suite);
    EXPECT_EQ(pair.server.handler->negotiatedCipherSuite(), suite);
    const std::vector<ServerHello> hellos = serverHellos(pair.server);
    ASSERT_FALSE(hellos.empty());
    // back() rather than front(), because after a retry the first entry is the HelloRetryRequest.
    EXPECT_EQ(hellos.back().cipherSuite, suite);
    for (EncryptionLevel level : {EncryptionLevel::handshake, EncryptionLevel::application}) {
        SCOPED_TRACE(static_cast<int>(level));
        // at() throws when a side never reported keys for the level, which ends the test as a
        // failure instead of comparing default values.
        const KeysAvailableInfo& c = pair.client.keys.at(level);
        const KeysAvailableInfo& s = pair.server.keys.at(level);
        EXPECT_EQ(c.clientSecret, s.clientSecret);
        EXPECT_EQ(c.serverSecret, s.serverSecret);
        // Two empty secrets would compare equal above, so this check gives that comparison its
        // meaning and also guards the dereference in the next line.
        ASSERT_TRUE(c.clientSecret);
        // 32 bytes for the SHA-256 suites and 48 for AES-256-GCM. A key schedule run with the
        // wrong hash on both sides would still agree with itself, but would fail here.
        EXPECT_EQ(c.clientSecret->size(), hashLength(suite));
        EXPECT_EQ(c.cipherSuite, toQUICCipherSuite(suite));
        EXPECT_EQ(s.cipherSuite, toQUICCipherSuite(suite));
    }
    // The 40 bytes asked for exceed one SHA-256 output (32), so the expansion needs a second block
    // there, while a single SHA-384 output (48) covers them. Agreement with both an empty and a
    // non-empty context shows that the two sides treat the context alike.
    for (const Bytes& context : {Bytes{}, Bytes{1, 2, 3}}) {
        const Bytes exported = pair.client.handler->exportKeyingMaterial("EXPORTER-suite", context, 40);
        EXPECT_EQ(exported, pair.server.handler->exportKeyingMaterial("EXPORTER-suite", context, 40));
        EXPECT_EQ(exported.size(), 40u);
    }
}

// The expected QUIC suite is written out by hand. expectNegotiated compares against
// toQUICCipherSuite, so without this independent value a wrong mapping would be compared only with
// itself.
struct SuiteRow {
    const char* name;
    CipherSuite suite;
    quic::QUICCipherSuite quicSuite;
};
const SuiteRow kSuites[] = {
    {"AES_128_GCM_SHA256", kAes128, quic::QUICCipherSuite::aes128GcmSha256},
    {"AES_256_GCM_SHA384", kAes256, quic::QUICCipherSuite::aes256GcmSha384},
    {"CHACHA20_POLY1305_SHA256", kChaCha, quic::QUICCipherSuite::chacha20Poly1305Sha256},
};

TEST(CipherSuites, EachSuiteBothWaysWithKeyUpdatesInTheSuitesHash) {
    for (const SuiteRow& row : kSuites) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toQUICCipherSuite(row.suite), row.quicSuite);
        // Chosen by a server that allows only this suite, and offered alone by the client.
        for (bool restrictServer : {true, false}) {
            SCOPED_TRACE(restrictServer ? "server allows only the suite" : "client offers only the suite");
            // Exactly one side is restricted and the other keeps its default list, so each pass
            // also proves that the default list of the unrestricted side contains the suite.
            Pair pair(restrictServer ? clientConfig() : clientWith({row.suite}),
                      restrictServer ? serverWith({row.suite}) : serverConfig());
            pair.run();
            expectNegotiated(pair, row.suite);
            if (!restrictServer) {
                EXPECT_EQ(clientHellos(pair.client).front().cipherSuites, std::vector{row.suite});
            }

            // "quic ku" with the suite's hash (RFC 9001 section 6.1): 48-byte SHA-384 secrets for
            // AES-256-GCM, and packet keys of the suite from the next secrets.
            pair.client.handler->confirmHandshake();
            // The update outputs below are not passed to record, so the maps in Pair keep the
            // first generation of application secrets, from which the expected values are
            // computed.
            const KeysAvailableInfo before = pair.client.keys.at(EncryptionLevel::application);
            const auto clientUpdate = pair.client.handler->requestKeyUpdate();
            // No message passes between the sides here: each handler derives the next generation
            // from its own secrets, so equal outputs mean that both arrived at the same keys
            // independently.
            ASSERT_EQ(clientUpdate, pair.server.handler->requestKeyUpdate());
            const auto* next = clientUpdate.at(0).get<KeysAvailableInfo>();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->cipherSuite, row.quicSuite);
            // The client secret is checked against the bare label expansion and the server secret
            // against nextTrafficSecret, so both the label and the helper are pinned.
            EXPECT_EQ(next->clientSecret,
                      quic::hkdfExpandLabel(row.quicSuite, *before.clientSecret, "quic ku", {}, hashLength(row.suite)));
            EXPECT_EQ(next->serverSecret, quic::nextTrafficSecret(*before.serverSecret, quic::QUICVersion::v1(),
                                                                  row.quicSuite));
            EXPECT_EQ(next->serverSecret->size(), hashLength(row.suite));
        }
    }
}

TEST(CipherSuites, ServerPicksByItsOwnPreferenceAmongTheClientsSuites) {
    struct Row {
        const char* name;
        std::vector<CipherSuite> client;
        std::vector<CipherSuite> server;
        CipherSuite expected;
    };
    // The expected suite is the first entry of the server's list that the client also offers. In
    // the last row the server would like AES-128, the client does not offer it, and the next
    // entry, AES-256, is taken.
    const Row rows[] = {
        {"default server, client lists ChaCha20 first", {kChaCha, kAes256, kAes128}, {kAes128, kAes256, kChaCha}, kAes128},
        {"server prefers ChaCha20", {kAes128, kAes256, kChaCha}, {kChaCha, kAes128}, kChaCha},
        {"only overlap is AES-256", {kChaCha, kAes256}, {kAes128, kAes256}, kAes256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair(clientWith(row.client), serverWith(row.server));
        pair.run();
        expectNegotiated(pair, row.expected);
        // The client's order reached the server unchanged, so the result above comes from the
        // server's preference and not from a reordered offer.
        EXPECT_EQ(clientHellos(pair.client).front().cipherSuites, row.client);
    }
}

TEST(CipherSuites, NoCommonSuiteIsAHandshakeFailureAlert) {
    struct Row {
        const char* name;
        std::vector<CipherSuite> client;
        std::vector<CipherSuite> server;
    };
    const Row rows[] = {
        {"ChaCha20 against AES only", {kChaCha}, {kAes128, kAes256}},
        {"AES-256 against AES-128 and ChaCha20", {kAes256}, {kAes128, kChaCha}},
        {"AES-128 against AES-256", {kAes128}, {kAes256}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair(clientWith(row.client), serverWith(row.server));
        // The server's handler throws while it processes the ClientHello, and the exception passes
        // through the pump to this test. FAIL is reached only if run returns normally.
        try {
            pair.run();
            FAIL() << "handshake without a common suite";
        } catch (const TLSHandshakeError& e) {
            EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::noCipherSuiteMatch);
            EXPECT_EQ(alertFor(e), TLSAlert(AlertLevel::fatal, AlertDescription::handshakeFailure));
            // QUIC carries a TLS alert as 0x100 plus the alert number. handshake_failure is 40,
            // which is 0x28, giving 0x128.
            EXPECT_EQ(alertFor(e).quicErrorCode(), 0x128u);
        }
        // The exception leaves the pump before any server output is recorded, so the client never
        // receives an answer either.
        EXPECT_FALSE(pair.server.complete);
        EXPECT_FALSE(pair.client.complete);
    }
}

TEST(CipherSuites, HelloRetryRequestKeepsTheSuiteAndHashesClientHello1WithIt) {
    for (const SuiteRow& row : kSuites) {
        SCOPED_TRACE(row.name);
        TLSConfiguration server = serverWith({row.suite});
        server.supportedGroups = {NamedGroup::secp256r1};  // the client's first share is X25519
        Pair pair(clientConfig(), server);
        pair.run();
        // After a retry both transcripts start with a hash of the first ClientHello in place of
        // the message itself. Had the sides computed it differently, their traffic secrets would
        // differ here.
        expectNegotiated(pair, row.suite);
        const std::vector<ServerHello> hellos = serverHellos(pair.server);
        ASSERT_EQ(hellos.size(), 2u);
        EXPECT_TRUE(hellos[0].isHelloRetryRequest());
        // The retry must already name the final suite, because the hash that replaces the first
        // ClientHello depends on it.
        EXPECT_EQ(hellos[0].cipherSuite, row.suite);
        // The second ClientHello repeats the first one's suites (RFC 8446 section 4.1.2).
        const std::vector<ClientHello> sent = clientHellos(pair.client);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].cipherSuites, sent[0].cipherSuites);
    }
}

TEST(CipherSuites, ServerHelloChangingTheRetrysSuiteIsRefused) {
    // A server that names AES-128 in its HelloRetryRequest and ChaCha20 in its ServerHello.
    TLSConfiguration server = serverWith({kAes128});
    server.supportedGroups = {NamedGroup::secp256r1};
    Pair pair(clientConfig(), server);
    // start, not run: the messages are handed over by hand so that the genuine second server
    // answer never reaches the client and the forged one can take its place.
    pair.start();
    const auto clientHello1 = pair.client.messagesAt(EncryptionLevel::initial);
    pair.server.record(pair.server.handler->processHandshakeData(clientHello1.at(0), EncryptionLevel::initial));
    const std::vector<Bytes> retry = pair.server.messagesAt(EncryptionLevel::initial);
    ASSERT_EQ(retry.size(), 1u);
    // The client now answers with its second ClientHello, which is left undelivered, and waits for
    // a ServerHello.
    pair.client.record(pair.client.handler->processHandshakeData(retry[0], EncryptionLevel::initial));
    // The share is a real one in the group the retry asked for, so the changed suite is the only
    // thing wrong with the forged message.
    const auto x = x509::KeyExchange::generate(NamedGroup::secp256r1);
    const Bytes forged = ServerHello(Bytes{}, kChaCha,
                                     {TLSExtension::supportedVersionsServer(TLSConstants::version13),
                                      TLSExtension::keyShareServer(x.keyShareEntry())})
                             .encodeAsHandshake();
    try {
        pair.client.handler->processHandshakeData(forged, EncryptionLevel::initial);
        FAIL() << "suite change after HelloRetryRequest accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::invalidExtension);
        // The error kind is shared with other refusals, such as the PSK mismatch at the end of
        // this file, so the exact text is what shows that this particular check fired.
        EXPECT_STREQ(e.what(),
                     "ServerHello cipher suite tls_chacha20_poly1305_sha256 differs from HelloRetryRequest "
                     "tls_aes_128_gcm_sha256");
        EXPECT_EQ(alertFor(e).alertDescription, AlertDescription::illegalParameter);
    }
}

/// A ticket for the suite from a first handshake, through the client session cache.
struct Issued {
    // Held by shared pointer because the first Pair ends with the constructor, while a later
    // server needs the same store to recognise the ticket.
    std::shared_ptr<SessionTicketStore> store = std::make_shared<SessionTicketStore>();
    std::shared_ptr<ClientSessionCache> cache = std::make_shared<ClientSessionCache>(4);
    TLSConfiguration serverConfiguration;

    // A server limited to one suite forces the first handshake, and with it the ticket, onto that
    // suite.
    explicit Issued(CipherSuite suite) : serverConfiguration(serverWith({suite})) {
        serverConfiguration.replayProtection = std::make_shared<ReplayProtection>(std::chrono::seconds(60), 1000);
        Pair first(clientConfig(), serverConfiguration);
        // The cache and the store must be in place before the ticket is issued and received below.
        // The key string has to match the one ticket() looks up.
        first.client.handler->setSessionCache(cache, "localhost:443");
        first.server.handler->setServerTicketStore(store);
        first.run();
        // Issued only after run, because the resumption secret covers the transcript up to the
        // client's Finished. The ticket comes back as bytes and not through the recorded outputs,
        // so the pump would not carry it and it is handed to the client directly.
        const Bytes ticket = first.server.handler->issueSessionTicket(0xffffffff, 3600);
        first.client.record(first.client.handler->processHandshakeData(ticket, EncryptionLevel::application));
    }
    [[nodiscard]] SessionTicketData ticket() const { return cache->retrieve("localhost:443")->sessionTicketData(); }
};

TEST(CipherSuites, ResumptionAndZeroRttInEachSuite) {
    for (const SuiteRow& row : kSuites) {
        SCOPED_TRACE(row.name);
        Issued issued(row.suite);
        const SessionTicketData ticket = issued.ticket();
        EXPECT_EQ(ticket.cipherSuite, row.suite);
        // The PSK is derived with the ticket suite's hash and has its length: 48 bytes for
        // AES-256, 32 for the other two.
        EXPECT_EQ(ticket.resumptionPSK.size(), hashLength(row.suite));
        // The client offers the ticket's suite first, then its own list without repeating it.
        Pair pair(clientConfig(), serverConfig());
        pair.server.handler->setServerTicketStore(issued.store);
        pair.client.handler->configureResumption(ticket, true);
        pair.run();
        // The server has the same unrestricted configuration in each row, so its own preference
        // alone would give one suite for all three. The ticket is what makes the result follow the
        // row.
        expectNegotiated(pair, row.suite);
        const std::vector<CipherSuite> offered = clientHellos(pair.client).front().cipherSuites;
        // With an AES-256 ticket the offer is AES-256 followed by the two other suites. Listing
        // the ticket's suite a second time would make four entries.
        ASSERT_EQ(offered.size(), 3u);
        EXPECT_EQ(offered.front(), row.suite);
        EXPECT_FALSE(pair.client.handler->peerCertificates());  // resumed: no certificate
        EXPECT_TRUE(pair.client.handler->is0RTTAccepted());
        EXPECT_TRUE(pair.server.handler->is0RTTAccepted());
        // Only the client's secret is compared, since early data flows from client to server
        // alone.
        EXPECT_EQ(pair.client.keys.at(EncryptionLevel::zeroRTT).clientSecret,
                  pair.server.keys.at(EncryptionLevel::zeroRTT).clientSecret);
        EXPECT_EQ(pair.server.keys.at(EncryptionLevel::zeroRTT).cipherSuite, row.quicSuite);
        EXPECT_EQ(pair.client.keys.at(EncryptionLevel::zeroRTT).clientSecret->size(), hashLength(row.suite));
    }
}

TEST(CipherSuites, ATicketIsUsedOnlyWithASuiteOfItsHash) {
    struct Row {
        const char* name;
        CipherSuite ticketSuite;
        std::vector<CipherSuite> resumingServer;
        bool resumed;
        CipherSuite negotiated;
    };
    // A PSK is tied to the hash of its suite. A ChaCha20 ticket (SHA-256) therefore works under
    // AES-128, but an AES-256 ticket (SHA-384) does not, and the server falls back to the first
    // suite in its list.
    const Row rows[] = {
        // Same hash (SHA-256): the PSK is used with the server's suite; early data needs the
        // ticket's own suite, so it is refused.
        {"ChaCha20 ticket, AES-128 server", kChaCha, {kAes128}, true, kAes128},
        {"AES-128 ticket, ChaCha20 server", kAes128, {kChaCha}, true, kChaCha},
        // Different hash: a full handshake.
        {"AES-256 ticket, AES-128 server", kAes256, {kAes128, kChaCha}, false, kAes128},
        {"AES-128 ticket, AES-256 server", kAes128, {kAes256}, false, kAes256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Issued issued(row.ticketSuite);
        Pair pair(clientConfig(), serverWith(row.resumingServer));
        pair.server.handler->setServerTicketStore(issued.store);
        // Early data is requested in every row, so the checks below show a refusal and not merely
        // a client that never tried.
        pair.client.handler->configureResumption(issued.ticket(), true);
        pair.run();
        expectNegotiated(pair, row.negotiated);
        // A resumed handshake carries no server certificate, so its absence on the client side is
        // the sign that the PSK was used.
        EXPECT_EQ(!pair.client.handler->peerCertificates().has_value(), row.resumed);
        EXPECT_FALSE(pair.client.handler->is0RTTAccepted());
        EXPECT_FALSE(pair.server.handler->is0RTTAccepted());
        // Only the server is checked: the client sends its hello, and may derive early keys,
        // before it can learn of the refusal.
        EXPECT_FALSE(pair.server.keys.contains(EncryptionLevel::zeroRTT));
    }
}

TEST(CipherSuites, ATicketWhoseSuiteTheClientNoLongerOffersIsNotSent) {
    Issued issued(kAes256);
    // The server is unrestricted and shares the ticket store, so it is the client's own list that
    // keeps the ticket out of the hello.
    Pair pair(clientWith({kAes128}), serverConfig());
    pair.server.handler->setServerTicketStore(issued.store);
    pair.client.handler->configureResumption(issued.ticket(), true);
    pair.run();
    expectNegotiated(pair, kAes128);
    const ClientHello hello = clientHellos(pair.client).front();
    EXPECT_EQ(hello.cipherSuites, std::vector{kAes128});
    EXPECT_FALSE(hello.preSharedKey());
    // Early data depends on a PSK, so leaving out the ticket must also cancel the 0-RTT that was
    // requested.
    EXPECT_FALSE(pair.client.handler->is0RTTAttempted());
}

TEST(CipherSuites, ServerPskSelectionWithAHashTheTicketDoesNotHaveIsRefused) {
    // A server answering a ChaCha20 ticket's PSK with AES-256 (SHA-384): the client refuses it.
    Issued issued(kChaCha);
    Pair pair(clientConfig(), serverConfig());
    pair.server.handler->setServerTicketStore(issued.store);
    pair.client.handler->configureResumption(issued.ticket(), false);
    // Only the ClientHello with the PSK is produced. It is never delivered, and the forged answer
    // stands in for the server's.
    pair.start();
    const auto x = x509::KeyExchange::generate(NamedGroup::x25519);
    // AES-256 is among the suites the client offers and index 0 selects the one ticket it sent.
    // Each part is valid alone; only the pairing of PSK and hash is wrong.
    const Bytes forged = ServerHello(Bytes{}, kAes256,
                                     {TLSExtension::supportedVersionsServer(TLSConstants::version13),
                                      TLSExtension::keyShareServer(x.keyShareEntry()),
                                      TLSExtension::preSharedKeyServer(0)})
                             .encodeAsHandshake();
    try {
        pair.client.handler->processHandshakeData(forged, EncryptionLevel::initial);
        FAIL() << "PSK with a suite of another hash accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::invalidExtension);
        EXPECT_STREQ(e.what(),
                     "Cipher suite mismatch: PSK uses tls_chacha20_poly1305_sha256, server selected "
                     "tls_aes_256_gcm_sha384");
    }
}

}  // namespace
}  // namespace corvalis::tls
