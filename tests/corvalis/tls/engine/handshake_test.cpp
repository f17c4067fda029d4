// Our engine against itself in memory, in both roles: full handshakes, HelloRetryRequest,
// tickets, resumption and 0-RTT with the anti-replay window, client authentication, pinned keys,
// and the handler's framing and level rules.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvalis/common/crypto/key_exchange.h"
#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pair.h"
#include "engine_test_pki.h"

namespace corvalis::tls {
namespace {

using quic::EncryptionLevel;
using testing::EnginePKI;

using testing::clientConfig;
using testing::Pair;
using testing::serverConfig;
using testing::Side;

// Plays a client handler and a server handler against each other in one process and compares what
// each side recorded: traffic secrets by encryption level, raw handshake messages and completion
// flags. Pair carries the bytes, so a refusal on either side leaves run() as an exception, and the
// tests then check its kind, text or alert. Some tests skip run() and feed a handler or the client
// state machine by hand to reach its framing, level and state rules. The secret comparison leaves
// out the server secret at the 0-RTT level, where only the client sends.
void expectSameSecrets(const Side& a, const Side& b, EncryptionLevel level) {
    ASSERT_TRUE(a.keys.contains(level));
    ASSERT_TRUE(b.keys.contains(level));
    EXPECT_EQ(a.keys.at(level).clientSecret, b.keys.at(level).clientSecret);
    if (level != EncryptionLevel::zeroRTT) {
        EXPECT_EQ(a.keys.at(level).serverSecret, b.keys.at(level).serverSecret);
    }
}

TEST(EngineHandshake, FullHandshakeBothRolesAgree) {
    Pair pair(clientConfig(), serverConfig());
    pair.run();
    ASSERT_TRUE(pair.client.complete);
    ASSERT_TRUE(pair.server.complete);
    expectSameSecrets(pair.client, pair.server, EncryptionLevel::handshake);
    expectSameSecrets(pair.client, pair.server, EncryptionLevel::application);
    EXPECT_EQ(pair.client.handler->negotiatedALPN(), "h3");
    EXPECT_EQ(pair.server.handler->negotiatedALPN(), "h3");
    // The values cross over: each handler reports the bytes its peer sent, so the client reads 4,
    // 5 and the server reads 1, 2, 3.
    EXPECT_EQ(pair.client.handler->getPeerTransportParameters(), (Bytes{4, 5}));
    EXPECT_EQ(pair.server.handler->getPeerTransportParameters(), (Bytes{1, 2, 3}));
    EXPECT_EQ(pair.client.handler->exportKeyingMaterial("EXPORTER-test", std::nullopt, 32),
              pair.server.handler->exportKeyingMaterial("EXPORTER-test", std::nullopt, 32));
    // An absent context and an empty one must export the same bytes, as TLS 1.3 treats a missing
    // exporter context as zero length.
    EXPECT_EQ(pair.client.handler->exportKeyingMaterial("EXPORTER-test", std::nullopt, 32),
              pair.client.handler->exportKeyingMaterial("EXPORTER-test", Bytes{}, 32));
    // Key updates (RFC 9001 section 6.1): none before the handshake is confirmed, which a client
    // learns from HANDSHAKE_DONE and a server at completion; both sides then derive the same next
    // generation with "quic ku"; two updates return the phase to 0.
    EXPECT_TRUE(pair.server.handler->isHandshakeConfirmed());
    EXPECT_FALSE(pair.client.handler->isHandshakeConfirmed());
    // FAIL returns from the test after recording the failure, so a call that does not throw never
    // reaches the expectations further down.
    try {
        pair.client.handler->requestKeyUpdate();
        FAIL() << "key update before confirmation";
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Cannot request key update before handshake confirmed");
    }
    pair.client.handler->confirmHandshake();
    // A copy of the first application secrets. The update's secrets are derived from these, so the
    // expected values below start from here.
    const auto applicationKeys = pair.client.keys.at(EncryptionLevel::application);
    auto clientUpdate = pair.client.handler->requestKeyUpdate();
    auto serverUpdate = pair.server.handler->requestKeyUpdate();
    // The two updates exchange no message: each handler works out the next secrets from its own
    // state, and equal outputs show that the states agree.
    EXPECT_EQ(clientUpdate, serverUpdate);
    ASSERT_EQ(clientUpdate.size(), 1u);
    // The typed getter yields a pointer that is null when the output holds another kind, hence the
    // assertion before it is dereferenced.
    const auto* next = clientUpdate[0].get<KeysAvailableInfo>();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->clientSecret, quic::hkdfExpandLabel(*applicationKeys.clientSecret, "quic ku", {}, 32));
    EXPECT_EQ(next->serverSecret, quic::hkdfExpandLabel(*applicationKeys.serverSecret, "quic ku", {}, 32));
    // TLS has its own label for the next application secret. A result equal to that one would mean
    // that the QUIC label had not been used.
    EXPECT_NE(next->clientSecret, TLSKeySchedule().nextApplicationSecret(*applicationKeys.clientSecret));
    EXPECT_EQ(pair.client.handler->keyPhase(), 1);
    pair.client.handler->requestKeyUpdate();
    EXPECT_EQ(pair.client.handler->keyPhase(), 0);
    ASSERT_TRUE(pair.client.handler->peerCertificate());
}

// Moves both handlers to QUIC version 2 after the handshake and checks that the next secrets come
// from the version 2 label, which shows that the label is chosen when the update is made.
TEST(EngineHandshake, QuicVersion2KeyUpdatesUseItsLabel) {
    Pair pair(clientConfig(), serverConfig());
    pair.run();
    pair.client.handler->confirmHandshake();
    // Both sides must be switched before either updates. The label is an input of the derivation,
    // so with version 2 on one side only the two outputs would differ.
    pair.client.handler->setQUICVersion(quic::QUICVersion::v2());
    pair.server.handler->setQUICVersion(quic::QUICVersion::v2());
    const auto before = pair.server.keys.at(EncryptionLevel::application);
    const auto clientUpdate = pair.client.handler->requestKeyUpdate();
    EXPECT_EQ(clientUpdate, pair.server.handler->requestKeyUpdate());
    const auto* next = clientUpdate.at(0).get<KeysAvailableInfo>();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->clientSecret, quic::hkdfExpandLabel(*before.clientSecret, "quicv2 ku", {}, 32));
    EXPECT_EQ(next->serverSecret, quic::hkdfExpandLabel(*before.serverSecret, "quicv2 ku", {}, 32));
}

// Leaves the server a single group that the client supports but did not send a share for in its
// first ClientHello, which forces the extra round trip.
TEST(EngineHandshake, HelloRetryRequestByServerGroupPreference) {
    TLSConfiguration server = serverConfig();
    server.supportedGroups = {NamedGroup::secp256r1};
    Pair pair(clientConfig(), server);
    pair.run();
    ASSERT_TRUE(pair.client.complete);
    ASSERT_TRUE(pair.server.complete);
    expectSameSecrets(pair.client, pair.server, EncryptionLevel::application);
    // The server's first answer was a HelloRetryRequest, and the client sent two ClientHellos.
    const auto* first = pair.server.outputs.front().get<HandshakeDataOutput>();
    ASSERT_TRUE(first);
    // The decoder takes the message body, so the 4-byte handshake header (1 byte of type, 3 bytes
    // of length) is cut off first. A HelloRetryRequest has the form of a ServerHello, which is why
    // the same decoder reads it.
    auto hello = ServerHello::decode(ByteSpan(first->data).subspan(4)).value();
    EXPECT_TRUE(hello.isHelloRetryRequest());
    EXPECT_EQ(hello.helloRetryRequestSelectedGroup(), NamedGroup::secp256r1);
}

TEST(EngineHandshake, HandshakesOnOneThreadWithSpareKeysNeverShareAKeyShare) {
    // Both sides on this thread take the thread's spare keys, which are made again after each
    // handshake as an endpoint does once a flight is out; X25519 directly, P-256 after a retry.
    for (const NamedGroup group : {NamedGroup::x25519, NamedGroup::secp256r1}) {
        SCOPED_TRACE(name(group));
        // Collects every public share seen for this group setting over all three rounds. It must
        // live outside the round loop, or reuse from one round to the next would go unnoticed.
        std::set<Bytes> shares;
        for (int round = 0; round < 3; ++round) {
            TLSConfiguration server = serverConfig();
            server.supportedGroups = {group};
            Pair pair(clientConfig(), server);
            pair.run();
            ASSERT_TRUE(pair.client.complete);
            expectSameSecrets(pair.client, pair.server, EncryptionLevel::application);
            // With X25519 this visits one ClientHello; with P-256 it visits two, the first one and
            // the one sent after the retry.
            for (const Bytes& message : pair.client.messagesAt(EncryptionLevel::initial)) {
                const auto hello = ClientHello::decode(ByteSpan(message).subspan(4)).value();
                ASSERT_TRUE(hello.keyShare());
                // insert reports false in second when the value is already in the set, so a share
                // that appears twice fails right here.
                EXPECT_TRUE(shares.insert(hello.keyShare()->clientShares.at(0).keyExchange).second);
            }
            // The last message at this level is the real ServerHello. After a retry the
            // HelloRetryRequest comes before it and carries no server share to compare.
            const Bytes serverHello = pair.server.messagesAt(EncryptionLevel::initial).back();
            const auto hello = ServerHello::decode(ByteSpan(serverHello).subspan(4)).value();
            ASSERT_TRUE(hello.keyShare());
            EXPECT_EQ(hello.keyShare()->serverShare.group, group);
            EXPECT_TRUE(shares.insert(hello.keyShare()->serverShare.keyExchange).second);

            const auto curve = group == NamedGroup::x25519 ? crypto::KeyAgreementCurve::x25519 : crypto::KeyAgreementCurve::p256;
            // The handshake has used up this curve's spare key. The refill is claimed before it is
            // made, and the next round then starts with a spare key in place again.
            EXPECT_FALSE(crypto::hasSpareKey(curve));
            EXPECT_TRUE(crypto::claimSpareKeyRefill());
            crypto::refillSpareKeys();
            EXPECT_TRUE(crypto::hasSpareKey(curve));
        }
        // Three rounds with one client and one server share give 3 x 2 = 6 values; with the retry
        // each round has two client shares and one server share, so 3 x 3 = 9.
        EXPECT_EQ(shares.size(), group == NamedGroup::x25519 ? 6u : 9u);
    }
}

// One full handshake yields a ticket, which two later connections both present. The ticket store
// and the replay window are shared by all three server handlers, so what the second connection
// leaves behind decides the outcome of the third.
TEST(EngineHandshake, TicketResumptionAndZeroRttAcceptedOnceThenReplayRefused) {
    auto store = std::make_shared<SessionTicketStore>();
    auto cache = std::make_shared<ClientSessionCache>(4);
    TLSConfiguration serverConfiguration = serverConfig();
    // The window is held through a shared pointer in the configuration, so every Pair built from
    // it consults the same object. With a new window for each Pair the replay would be accepted.
    serverConfiguration.replayProtection = std::make_shared<ReplayProtection>(std::chrono::seconds(60), 1000);

    Pair first(clientConfig(), serverConfiguration);
    // The cache must be attached before the ticket arrives, as the client files the session under
    // this key while it processes the message. The lookup below uses the same key.
    first.client.handler->setSessionCache(cache, "localhost:443");
    first.server.handler->setServerTicketStore(store);
    first.run();
    ASSERT_TRUE(first.server.complete);
    // The ticket is issued after completion and is handed to the client directly at the
    // application level, because run() has already finished.
    const Bytes ticketMessage = first.server.handler->issueSessionTicket(16384, 3600);
    auto produced = first.client.handler->processHandshakeData(ticketMessage, EncryptionLevel::application);
    ASSERT_EQ(produced.size(), 1u);
    ASSERT_TRUE(produced[0].get<NewSessionTicketInfo>());
    // The session is taken out once and kept in this variable, so both resumptions offer the very
    // same ticket whatever the cache does with its entry.
    auto cached = cache->retrieveForEarlyData("localhost:443");
    ASSERT_TRUE(cached);

    // Resumes on a new connection. Refusing 0-RTT does not refuse the ticket: both sides still
    // complete, and they still agree on the application secrets.
    auto resume = [&](bool expectAccepted) {
        Pair pair(clientConfig(), serverConfiguration);
        pair.server.handler->setServerTicketStore(store);
        // Set before run(), since the offer of the ticket and of early data travels in the
        // ClientHello. The client therefore attempts 0-RTT in both calls; only the server's answer
        // differs.
        pair.client.handler->configureResumption(cached->sessionTicketData(), true);
        pair.run();
        ASSERT_TRUE(pair.client.complete);
        ASSERT_TRUE(pair.server.complete);
        EXPECT_TRUE(pair.client.handler->is0RTTAttempted());
        EXPECT_EQ(pair.client.handler->is0RTTAccepted(), expectAccepted);
        EXPECT_EQ(pair.server.handler->is0RTTAccepted(), expectAccepted);
        expectSameSecrets(pair.client, pair.server, EncryptionLevel::application);
        // A resumed handshake sends no certificate.
        EXPECT_FALSE(pair.client.handler->peerCertificates());
        if (expectAccepted) {
            expectSameSecrets(pair.client, pair.server, EncryptionLevel::zeroRTT);
            // Early data flows from client to server only, so there is no server secret at this
            // level.
            EXPECT_FALSE(pair.server.keys.at(EncryptionLevel::zeroRTT).serverSecret);
        } else {
            // A server that refuses early data must not report keys for it.
            EXPECT_FALSE(pair.server.keys.contains(EncryptionLevel::zeroRTT));
        }
    };
    // The order matters: this first use puts the ticket into the replay window, and the second use
    // is then refused early data.
    resume(true);
    resume(false);  // the same ticket again inside the window: a replay, 1-RTT only
}

// After the handshake, a NewSessionTicket that does not parse ends the connection with
// decode_error (RFC 8446 §6); the same ticket well formed is kept.
TEST(EngineHandshake, MalformedNewSessionTicketIsADecodeError) {
    // Wraps a body in a handshake header: the type, then the length as 24 bits with the high byte
    // first. A 4-byte body gets the length bytes 0, 0, 4.
    const auto message = [](std::uint8_t type, const Bytes& body) {
        Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    };
    // encode() gives the body without a header, so it goes through the helper above; the case
    // built with encodeMessage() already has its header.
    const Bytes good = NewSessionTicket(3600, 7, Bytes{1}, Bytes{9, 9, 9}, {}).encode();
    // The helper computes the header's length from the altered body, so the framing stays correct
    // and the extra byte is found only when the ticket is parsed.
    Bytes trailing = good;
    trailing.push_back(0);
    // With no extensions the body ends in a two-byte length of 00 00. Overwriting the last byte
    // makes it 00 08.
    Bytes longExtensions = good;
    longExtensions[longExtensions.size() - 1] = 8;  // the extensions' length says 8, none follow
    const std::uint8_t nst = static_cast<std::uint8_t>(HandshakeType::newSessionTicket);
    struct Case {
        const char* what;
        Bytes message;
    };
    // The first body stops after the four lifetime bytes, 14 * 256 + 16 = 3600 seconds. The second
    // has correct lengths throughout, but TLS requires a ticket of at least one byte.
    const std::vector<Case> cases = {
        {"lifetime only", message(nst, Bytes{0, 0, 14, 16})},
        {"empty ticket", NewSessionTicket(3600, 7, Bytes{1}, Bytes{}, {}).encodeMessage()},
        {"a byte after the extensions", message(nst, trailing)},
        {"extensions longer than the message", message(nst, longExtensions)},
    };
    for (const Case& c : cases) {
        // A new connection for each case, so that no case depends on the state a refused message
        // leaves behind.
        Pair pair(clientConfig(), serverConfig());
        pair.run();
        ASSERT_TRUE(pair.client.complete) << c.what;
        try {
            (void)pair.client.handler->processHandshakeData(c.message, EncryptionLevel::application);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(alertFor(e), TLSAlert(AlertLevel::fatal, AlertDescription::decodeError)) << c.what;
            // QUIC carries a TLS alert as 0x100 plus the alert's number. decode_error is 50, which
            // gives 0x132.
            EXPECT_EQ(alertFor(e).quicErrorCode(), 0x100u + 50) << c.what;
        }
    }
    // The counterpart to the refusals: the unaltered body, framed by the same helper, is accepted,
    // so the refusals above come from the changes to the body and not from the framing.
    Pair pair(clientConfig(), serverConfig());
    pair.run();
    const auto produced = pair.client.handler->processHandshakeData(message(nst, good), EncryptionLevel::application);
    ASSERT_EQ(produced.size(), 1u);
    ASSERT_TRUE(produced[0].get<NewSessionTicketInfo>());
    EXPECT_EQ(produced[0].get<NewSessionTicketInfo>()->ticket.ticket, (Bytes{9, 9, 9}));
}

// Both sides authenticate: the server demands a certificate and checks it against the test CA, and
// the client supplies a chain with the key for it.
TEST(EngineHandshake, ClientAuthentication) {
    TLSConfiguration server = serverConfig();
    server.requireClientCertificate = true;
    server.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
    TLSConfiguration client = clientConfig();
    auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().clientCert, EnginePKI::shared().clientKey);
    // Only the key is moved out. The chain is copied because the comparison at the end still reads
    // it from the loaded object.
    client.signingKey = std::move(loaded.signingKey);
    client.certificateChain = loaded.certificateChain;
    Pair pair(client, server);
    pair.run();
    ASSERT_TRUE(pair.server.complete);
    ASSERT_TRUE(pair.server.handler->peerCertificates());
    // The leaf comes first in the chain on both sides, so comparing the front elements shows that
    // the server saw the client's own certificate.
    EXPECT_EQ(pair.server.handler->peerCertificates()->front(), loaded.certificateChain.front());
    expectSameSecrets(pair.client, pair.server, EncryptionLevel::application);
}

TEST(EngineHandshake, ClientWithoutCertificateIsRefusedWithCertificateRequired) {
    TLSConfiguration server = serverConfig();
    server.requireClientCertificate = true;
    Pair pair(clientConfig(), server);
    // The server's refusal passes through run() as an exception, so the whole exchange sits inside
    // the try block.
    try {
        pair.run();
        FAIL() << "handshake completed";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::certificateRequired);
        EXPECT_EQ(alertFor(e).alertDescription, AlertDescription::certificateRequired);
    }
}

// A pinned public key takes the place of both the chain check and the name check. The first client
// uses a host name that the certificate does not contain and is given no roots here, yet it
// completes.
TEST(EngineHandshake, PinnedKeyReplacesChainValidation) {
    const auto serverKey = x509::PEMLoader::loadPrivateKey(EnginePKI::shared().serverKey);
    TLSConfiguration client = TLSConfiguration::client("any.name.example", {"h3"});
    client.expectedPeerPublicKey = serverKey.publicKeyBytes();
    Pair pair(client, serverConfig());
    pair.run();
    EXPECT_TRUE(pair.client.complete);

    // Here the name does match the certificate and only the pin is wrong, which shows that a good
    // name cannot make up for a wrong key. The refusal counts as a failed signature, not as a bad
    // certificate.
    TLSConfiguration wrong = TLSConfiguration::client("localhost", {"h3"});
    wrong.expectedPeerPublicKey = x509::PEMLoader::loadPrivateKey(EnginePKI::shared().otherKey).publicKeyBytes();
    Pair bad(wrong, serverConfig());
    try {
        bad.run();
        FAIL() << "wrong pin accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::signatureVerificationFailed);
        EXPECT_EQ(alertFor(e).alertDescription, AlertDescription::decryptError);
    }
}

TEST(EngineHandshake, HostNameMismatchFails) {
    Pair pair(clientConfig("wrong.example"), serverConfig());
    try {
        pair.run();
        FAIL() << "mismatched host accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::certificateVerificationFailed);
        // The whole text is compared, so both the expected name and the list of names in the
        // certificate are part of what this test fixes.
        EXPECT_STREQ(e.what(), "Hostname mismatch: expected wrong.example, certificate has [\"localhost\"]");
        // bad_certificate is alert 42, which QUIC carries as 0x100 + 42 = 0x12A.
        EXPECT_EQ(alertFor(e).quicErrorCode(), 0x100u + 42);
    }
}

// A client for an IP address names no server in its ClientHello (server_name carries host
// names only); the certificate is still checked against the address, among its IP entries.
TEST(EngineHandshake, AnIPAddressHostSendsNoServerNameAndIsCheckedAgainstTheCertificatesAddresses) {
    struct Case {
        std::string host;
        bool namesServer;
        bool certificateMatches;
    };
    for (const Case& c : std::vector<Case>{{"localhost", true, true},
                                           {"127.0.0.1", false, true},
                                           {"::1", false, true},
                                           {"127.0.0.2", false, false},
                                           {"::ffff:127.0.0.1", false, false},
                                           {"2001:db8::7", false, false}}) {
        SCOPED_TRACE(c.host);
        Pair pair(clientConfig(c.host), serverConfig());
        // Stays empty when the handshake succeeds. The exception is caught without ending the
        // case, because the ClientHello is examined either way.
        std::string failure;
        try {
            pair.run();
        } catch (const TLSHandshakeError& e) {
            failure = e.what();
        }
        // The client recorded its ClientHello before it saw a certificate, so the message is here
        // even when the handshake failed later.
        const std::vector<Bytes> hellos = pair.client.messagesAt(EncryptionLevel::initial);
        ASSERT_FALSE(hellos.empty());
        const auto hello = ClientHello::decode(ByteSpan(hellos.front()).subspan(4)).value();
        const auto* serverName = hello.findExtension<ServerNameExtension>();
        if (c.namesServer) {
            ASSERT_NE(serverName, nullptr);
            EXPECT_EQ(serverName->hostName, c.host);
        } else {
            EXPECT_EQ(serverName, nullptr);
        }
        EXPECT_EQ(pair.client.complete, c.certificateMatches) << failure;
        // Only the start of the text is compared, as the rest lists what the certificate contains.
        if (!c.certificateMatches) {
            EXPECT_TRUE(failure.starts_with("Hostname mismatch: expected " + c.host)) << failure;
        }
    }
}

// The handler's framing rules, driven by a real server flight.
struct ServerFlight {
    // The server's answer, kept back from the client so that a test can deliver it in pieces or at
    // another level.
    Bytes serverHello;
    Pair pair{clientConfig(), serverConfig()};
    // Steps the exchange by hand and stops halfway: the server has answered, but the client has
    // been given nothing and still waits for a ServerHello. Both handlers must be started before
    // any data is processed, since starting fixes the role.
    ServerFlight() {
        pair.server.record(pair.server.handler->startHandshake(false));
        pair.client.record(pair.client.handler->startHandshake(true));
        // A reference into the client's outputs. It stays valid because the next call records on
        // the server's side only.
        const auto& hello = *pair.client.outputs[0].get<HandshakeDataOutput>();
        pair.server.record(pair.server.handler->processHandshakeData(hello.data, EncryptionLevel::initial));
        serverHello = pair.server.outputs[0].get<HandshakeDataOutput>()->data;
    }
};

TEST(TLS13Handler, SplitMessagesNeedMoreDataAndLevelChecks) {
    ServerFlight flight;
    TLS13Handler& client = *flight.pair.client.handler;
    const Bytes& sh = flight.serverHello;
    // Two bytes do not even fill the 4-byte header, so there is nothing to report yet.
    EXPECT_TRUE(client.processHandshakeData(ByteSpan(sh).first(2), EncryptionLevel::initial).empty());
    // Bytes 2 to 11 bring the total to 12. The header is now complete and the body is not, which
    // is reported as one NeedMoreData.
    auto middle = client.processHandshakeData(ByteSpan(sh).subspan(2, 10), EncryptionLevel::initial);
    ASSERT_EQ(middle.size(), 1u);
    EXPECT_TRUE(middle[0].get<NeedMoreData>());
    // The remainder completes the message. That it parses shows that the earlier pieces were kept
    // and joined in order.
    auto rest = client.processHandshakeData(ByteSpan(sh).subspan(12), EncryptionLevel::initial);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].get<KeysAvailableInfo>()->level, EncryptionLevel::handshake);

    // A second flight is needed, as the first client has already taken its ServerHello and moved
    // on.
    ServerFlight other;
    try {
        other.pair.client.handler->processHandshakeData(other.serverHello, EncryptionLevel::handshake);
        FAIL();
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Message serverHello received at handshake level, expected initial");
    }
    try {
        // QUIC changes keys through the packet's key phase and does not allow the TLS KeyUpdate
        // message, so the type is refused even at the application level.
        const Bytes keyUpdate = HandshakeCodec::encode(HandshakeType::keyUpdate, Bytes{0});
        other.pair.client.handler->processHandshakeData(keyUpdate, EncryptionLevel::application);
        FAIL();
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Unexpected message type keyUpdate for client");
    }
    try {
        // QUIC does not use EndOfEarlyData either, so the server refuses it although the handshake
        // level is where the client's messages are due.
        const Bytes endOfEarlyData = HandshakeCodec::encode(HandshakeType::endOfEarlyData, Bytes{});
        other.pair.server.handler->processHandshakeData(endOfEarlyData, EncryptionLevel::handshake);
        FAIL();
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Unexpected message type endOfEarlyData for server");
    }
}

TEST(TLS13Handler, BufferLimitKeepsEarlierContent) {
    TLS13Handler handler(clientConfig());
    handler.startHandshake(true);
    // A header announcing a body of 65532 bytes, then the body one byte short: 65536 bytes held.
    Bytes bytes{static_cast<std::uint8_t>(HandshakeType::encryptedExtensions), 0x00, 0xFF, 0xFC};
    // The length 0x00FFFC is 65532, so the full message takes 65536 bytes. The resize leaves 4 +
    // 65531 = 65535 bytes in hand, one short of complete.
    bytes.resize(65535, 0);
    EXPECT_EQ(handler.processHandshakeData(bytes, EncryptionLevel::handshake).size(), 1u);
    // An empty input adds nothing, yet it still yields NeedMoreData: the unfinished message is
    // still buffered.
    EXPECT_TRUE(handler.processHandshakeData(Bytes{}, EncryptionLevel::handshake)[0].get<NeedMoreData>());
    try {
        // Two more bytes would make 65537, one beyond the full message. As 65535 bytes were
        // accepted, the limit lies at 65535 or 65536.
        handler.processHandshakeData(Bytes{0, 0}, EncryptionLevel::handshake);
        FAIL();
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Handshake buffer exceeded maximum size");
    }
}

// A handler counts as a client until startHandshake sets the role. Calls that need a finished
// handshake fail with an error that names the missing step.
TEST(TLS13Handler, NewHandlerDefaultsAndEarlyCalls) {
    TLS13Handler handler(TLSConfiguration{});
    EXPECT_TRUE(handler.isClient());
    EXPECT_TRUE(handler.getLocalTransportParameters().empty());
    handler.startHandshake(false);
    EXPECT_FALSE(handler.isClient());
    try {
        (void)handler.exportKeyingMaterial("x", std::nullopt, 16);
        FAIL();
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Cannot export keying material before handshake complete");
    }
    try {
        // Completion is checked before confirmation: this handler gets the message about
        // completion, while a completed but unconfirmed client gets the other one.
        handler.requestKeyUpdate();
        FAIL();
    } catch (const TLSError& e) {
        EXPECT_STREQ(e.what(), "Cannot request key update before handshake complete");
    }
}

// Drives the state machine without a handler, so the ServerHello can be built by hand and given to
// it as a bare body.
TEST(ClientStateMachine, RefusesASuiteItDidNotOfferAtServerHello) {
    TLSConfiguration configuration = clientConfig();
    configuration.cipherSuites = {CipherSuite::tls_aes_128_gcm_sha256, CipherSuite::tls_chacha20_poly1305_sha256};
    ClientStateMachine machine;
    machine.startHandshake(configuration, Bytes{}, std::nullopt);
    // A real X25519 share keeps the rest of the ServerHello acceptable, which leaves the suite as
    // the thing to refuse.
    auto share = x509::KeyExchange::generate(NamedGroup::x25519);
    ServerHello hello(Bytes{}, CipherSuite::tls_aes_256_gcm_sha384,
                      {TLSExtension::supportedVersionsServer(TLSConstants::version13),
                       TLSExtension::keyShareServer(share.keyShareEntry())});
    try {
        machine.processServerHello(hello.encode());
        FAIL();
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::noCipherSuiteMatch);
        EXPECT_EQ(alertFor(e), TLSAlert(AlertLevel::fatal, AlertDescription::handshakeFailure));
    }
    // The refused message must not advance the machine, so it is still waiting for a ServerHello.
    EXPECT_EQ(machine.handshakeState(), ClientHandshakeState::waitServerHello);
}

}  // namespace
}  // namespace corvalis::tls
