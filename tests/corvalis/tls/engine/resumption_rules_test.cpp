// RFC 8446 rules of HelloRetryRequest, PSK resumption and 0-RTT, our engine against itself in
// memory: the cookie round trip, resumption after a retry, binders, psk_key_exchange_modes, when
// 0-RTT may be accepted, and the transport parameters a ticket remembers (RFC 9000 section 7.4.1).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/server_hello.h"
#include "engine_test_pair.h"
#include "handshake_failure.h"

namespace corvalis::tls {
namespace {

using quic::EncryptionLevel;
using testing::clientConfig;
using testing::handshakeFailure;
using testing::Pair;
using testing::serverConfig;
using Kind = TLSHandshakeError::Kind;

// The cookie extension's number in RFC 8446. The codec hands a cookie over as an UnknownExtension,
// so the tests recognise it by this raw number.
constexpr std::uint16_t cookieType = 44;
// In QUIC a ticket allows 0-RTT by carrying this one value as its max_early_data_size. Tests that
// want plain resumption pass 0 to next() instead.
constexpr std::uint32_t quicEarlyData = 0xFFFFFFFFu;  // RFC 9001 section 4.6.1

// The result points into the given vector, so the decoded hello must stay alive while the pointer
// is used. Null means that there is no cookie.
const UnknownExtension* cookieOf(const std::vector<TLSExtension>& extensions) {
    for (const TLSExtension& extension : extensions)
        if (const auto* unknown = extension.get<UnknownExtension>(); unknown && unknown->type == cookieType)
            return unknown;
    return nullptr;
}

// A handshake message starts with one type byte and a three-byte length. decode() takes the body
// behind these four bytes, so the message must be at least that long.
ClientHello decodeClientHello(const Bytes& message) {
    return ClientHello::decode(ByteSpan(message).subspan(4)).value();
}

// Also decodes a HelloRetryRequest, which has the wire format of a ServerHello; callers tell the
// two apart with isHelloRetryRequest().
ServerHello decodeServerHello(const Bytes& message) {
    return ServerHello::decode(ByteSpan(message).subspan(4)).value();
}

// Compares the type byte alone, so messages must not be empty. The resumption tests use it to look
// for the server's Certificate, which a full handshake sends at the handshake level and a resumed
// one leaves out.
bool hasMessage(const testing::Side& side, EncryptionLevel level, HandshakeType type) {
    for (const Bytes& message : side.messagesAt(level))
        if (message[0] == static_cast<std::uint8_t>(type)) return true;
    return false;
}

/// A rewrite of what the client sends that changes only its n-th ClientHello (counting from 1).
auto rewriteClientHello(int n, std::function<void(ClientHello&)> change) {
    // The count lives inside the returned closure, so every Pair needs a rewrite of its own. The
    // || raises it for ClientHellos alone: with n = 2 the first makes seen 1 and passes unchanged,
    // the second makes it 2 and is rewritten.
    return [n, change, seen = 0](const Bytes& message, EncryptionLevel) mutable {
        if (message[0] != static_cast<std::uint8_t>(HandshakeType::clientHello) || ++seen != n) return message;
        ClientHello hello = decodeClientHello(message);
        change(hello);
        // The receiver gets these new bytes while the sender has hashed its old ones, and a binder
        // in the message is not computed again. Tests therefore expect an error or look at the
        // server's choice, not at a completed handshake.
        return hello.encodeAsHandshake();
    };
}

TLSConfiguration retryingServer() {
    TLSConfiguration configuration = serverConfig();
    // With secp256r1 as the server's one group, the client's first share is of no use and the
    // server has to answer with a HelloRetryRequest.
    configuration.supportedGroups = {NamedGroup::secp256r1};  // our client's first share is X25519
    return configuration;
}

/// One completed connection that earned tickets from a shared store; each call of next() issues
/// a fresh ticket and returns what the client made of it.
struct TicketSource {
    // Shared so that a later server can be given the same store and recognise the tickets issued
    // here.
    std::shared_ptr<SessionTicketStore> store = std::make_shared<SessionTicketStore>();
    std::shared_ptr<ClientSessionCache> cache = std::make_shared<ClientSessionCache>(16);
    // Stays alive as long as the source does, because next() issues further tickets on this
    // finished connection.
    std::unique_ptr<Pair> first;

    explicit TicketSource(TLSConfiguration server = serverConfig(), Bytes serverParameters = Bytes{4, 5}) {
        first = std::make_unique<Pair>(clientConfig(), std::move(server));
        // The transport parameters travel inside the handshake and are remembered by the tickets,
        // so they have to be set before run().
        first->server.handler->setLocalTransportParameters(std::move(serverParameters));
        first->client.handler->setSessionCache(cache, "localhost:443");
        first->server.handler->setServerTicketStore(store);
        first->run();
        // EXPECT and not ASSERT, since the fatal gtest macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(first->server.complete);
    }
    SessionTicketData next(std::uint32_t maxEarlyDataSize = quicEarlyData) {
        const Bytes message = first->server.handler->issueSessionTicket(maxEarlyDataSize, 3600);
        // Processing the message files the ticket in the cache under the name given to
        // setSessionCache. The lookup below must use the same name, and its result is dereferenced
        // without a check, so a ticket that was not stored breaks the test here.
        first->client.record(first->client.handler->processHandshakeData(message, EncryptionLevel::application));
        return cache->retrieve("localhost:443")->sessionTicketData();
    }
};

// --- HelloRetryRequest cookie ---------------------------------------------------------------

TEST(HelloRetryRequest, ServerCookieIsEchoedByOurClient) {
    Pair pair(clientConfig(), retryingServer());
    pair.run();
    ASSERT_TRUE(pair.client.complete);
    ASSERT_TRUE(pair.server.complete);
    const auto serverInitial = pair.server.messagesAt(EncryptionLevel::initial);
    const auto clientInitial = pair.client.messagesAt(EncryptionLevel::initial);
    // Two ClientHellos mean exactly one retry. The fatal check also guards the indexing below.
    ASSERT_EQ(clientInitial.size(), 2u);
    const ServerHello retry = decodeServerHello(serverInitial.front());
    ASSERT_TRUE(retry.isHelloRetryRequest());
    const UnknownExtension* sent = cookieOf(retry.extensions);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->data.size(), 34u);  // 2-byte length and 32 random bytes
    const ClientHello first = decodeClientHello(clientInitial[0]);
    const ClientHello second = decodeClientHello(clientInitial[1]);
    // Without a cookie in the first hello, the one in the second can only have come from the
    // retry.
    EXPECT_FALSE(cookieOf(first.extensions));
    const UnknownExtension* echoed = cookieOf(second.extensions);
    ASSERT_TRUE(echoed);
    // Compares the whole extension body, length prefix included.
    EXPECT_EQ(echoed->data, sent->data);
}

TEST(HelloRetryRequest, ClientEchoesAForeignCookieUnchanged) {
    // Drives the client state machine without a server, so that the retry can carry a cookie our
    // own server would not make.
    ClientStateMachine machine;
    machine.startHandshake(clientConfig(), Bytes{}, std::nullopt);
    // A two-byte length of 5 and then five bytes, where our server's cookie has 32: the client
    // must not count on a certain size.
    const Bytes cookie{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    const Bytes retry =
        ServerHello::helloRetryRequest({}, CipherSuite::tls_aes_128_gcm_sha256,
                                       {TLSExtension::supportedVersionsServer(TLSConstants::version13),
                                        TLSExtension(KeyShareExtension{KeyShareHelloRetryRequest{NamedGroup::secp256r1}}),
                                        TLSExtension(UnknownExtension{cookieType, cookie})})
            .encode();
    const auto produced = machine.processServerHello(retry);
    // One output, the second ClientHello. No keys come with it, since the two sides share no
    // secret yet.
    ASSERT_EQ(produced.size(), 1u);
    const ClientHello second = decodeClientHello(produced[0].get<HandshakeDataOutput>()->data);
    ASSERT_TRUE(cookieOf(second.extensions));
    EXPECT_EQ(cookieOf(second.extensions)->data, cookie);
}

TEST(HelloRetryRequest, SecondClientHelloWithoutOrWithAnotherCookieIsRefused) {
    struct Case {
        const char* what;
        std::function<void(ClientHello&)> change;
        TLSHandshakeError error;
        AlertDescription alert;
    };
    const Case cases[] = {
        {"cookie left out",
         [](ClientHello& hello) {
             // The rest of the hello stays as it was, so the server can object to nothing but the
             // absent cookie.
             std::erase_if(hello.extensions, [](const TLSExtension& e) { return e.rawType() == cookieType; });
         },
         TLSHandshakeError(Kind::missingExtension, "cookie"), AlertDescription::missingExtension},
        {"cookie changed",
         [](ClientHello& hello) {
             for (TLSExtension& extension : hello.extensions) {
                 if (const auto* unknown = extension.get<UnknownExtension>(); unknown && unknown->type == cookieType) {
                     UnknownExtension forged = *unknown;
                     // Flipping one bit of the last byte leaves the length prefix right, so the
                     // extension still parses and just the comparison with the sent cookie can
                     // fail.
                     forged.data.back() ^= 0x01;
                     // get() gives read-only access, so the change is made on a copy that then
                     // replaces the extension at its old position.
                     extension = TLSExtension(forged);
                 }
             }
         },
         TLSHandshakeError(Kind::invalidExtension, "Cookie in second ClientHello does not match HelloRetryRequest"),
         AlertDescription::illegalParameter},
    };
    for (const Case& c : cases) {
        Pair pair(clientConfig(), retryingServer());
        // The rewrite is built anew for each case, which starts its count at zero. It targets the
        // second ClientHello, the one that answers the retry.
        const TLSHandshakeError error = handshakeFailure([&] { pair.runWith(rewriteClientHello(2, c.change)); });
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(alertFor(error).alertDescription, c.alert) << c.what;
        EXPECT_FALSE(pair.server.complete) << c.what;
    }
}

// --- Resumption and binders -------------------------------------------------------------------

TEST(Resumption, AfterHelloRetryRequestTheBinderCoversTheWholeTranscript) {
    TicketSource tickets;
    const SessionTicketData ticket = tickets.next(0);
    Pair pair(clientConfig(), retryingServer());
    pair.server.handler->setServerTicketStore(tickets.store);
    // The false means resumption without early data; resumeWithEarlyData() passes true here.
    pair.client.handler->configureResumption(ticket, false);
    pair.run();
    ASSERT_TRUE(pair.client.complete);
    ASSERT_TRUE(pair.server.complete);
    const auto serverInitial = pair.server.messagesAt(EncryptionLevel::initial);
    // The retry and the real ServerHello, in this order; the PSK answer is in the second.
    ASSERT_EQ(serverInitial.size(), 2u);
    EXPECT_TRUE(decodeServerHello(serverInitial[0]).isHelloRetryRequest());
    const ServerHello hello = decodeServerHello(serverInitial[1]);
    const auto* psk = hello.findExtension<PreSharedKeyExtension>();
    ASSERT_TRUE(psk && psk->serverHello());
    // The client offered a single ticket, so its index is 0.
    EXPECT_EQ(psk->serverHello()->selectedIdentity, 0);
    // Resumed: no certificate travelled.
    EXPECT_FALSE(hasMessage(pair.server, EncryptionLevel::handshake, HandshakeType::certificate));
    EXPECT_FALSE(pair.client.handler->peerCertificates());
    // The application keys depend on the transcript hash, so equal keys show that both sides
    // hashed the same messages. After a retry this transcript starts with a message_hash that
    // stands for the first ClientHello, followed by the HelloRetryRequest, and the second hello's
    // binder covers both.
    EXPECT_EQ(pair.client.keys.at(EncryptionLevel::application), pair.server.keys.at(EncryptionLevel::application));
    // The second ClientHello re-offers the ticket with psk_key_exchange_modes and no early_data.
    const ClientHello second = decodeClientHello(pair.client.messagesAt(EncryptionLevel::initial).at(1));
    EXPECT_TRUE(second.preSharedKey());
    EXPECT_TRUE(second.findExtension<PskKeyExchangeModesExtension>());
    // RFC 8446 forbids early data in the ClientHello that follows a retry.
    EXPECT_FALSE(second.earlyData());
}

TEST(Resumption, BinderThatDoesNotVerifyIsDecryptError) {
    TicketSource tickets;
    // Both paths are tried because the binder is computed over different input: the truncated
    // ClientHello alone, or the retry transcript in front of it.
    for (bool afterRetry : {false, true}) {
        SessionTicketData ticket = tickets.next(0);
        ticket.resumptionPSK.front() ^= 0x80;  // the identity is known, the key is not its key
        Pair pair(clientConfig(), afterRetry ? retryingServer() : serverConfig());
        pair.server.handler->setServerTicketStore(tickets.store);
        pair.client.handler->configureResumption(ticket, false);
        const TLSHandshakeError error = handshakeFailure([&] { pair.run(); });
        EXPECT_EQ(error.kind(), Kind::decryptionFailed) << afterRetry;
        EXPECT_EQ(alertFor(error), TLSAlert(AlertLevel::fatal, AlertDescription::decryptError)) << afterRetry;
        // QUIC reports a TLS alert as 0x100 plus its number: decrypt_error is 51, or 0x33, which
        // gives 0x133.
        EXPECT_EQ(alertFor(error).quicErrorCode(), 0x100u + 51);
    }
}

TEST(Resumption, PskKeyExchangeModesDecideWhetherThePskIsUsed) {
    TicketSource tickets;
    {
        Pair pair(clientConfig(), serverConfig());
        pair.server.handler->setServerTicketStore(tickets.store);
        pair.client.handler->configureResumption(tickets.next(0), false);
        const TLSHandshakeError error = handshakeFailure([&] {
            pair.runWith(rewriteClientHello(1, [](ClientHello& hello) {
                std::erase_if(hello.extensions, [](const TLSExtension& e) {
                    return e.extensionType() == TLSExtensionType::pskKeyExchangeModes;
                });
            }));
        });
        // Removing the extension also makes the binder wrong, since the binder covers it. Getting
        // missingExtension and not decryptionFailed shows that the server looks for the modes
        // before it verifies the binder.
        EXPECT_EQ(error, TLSHandshakeError(Kind::missingExtension, "psk_key_exchange_modes"));
        EXPECT_EQ(alertFor(error).alertDescription, AlertDescription::missingExtension);
    }
    {
        // psk_ke alone: this server does not do PSK without (EC)DHE, so the ticket is not used and
        // the server sends its certificate.
        Pair pair(clientConfig(), serverConfig());
        pair.server.handler->setServerTicketStore(tickets.store);
        pair.client.handler->configureResumption(tickets.next(0), false);
        // The pair is declared outside the try block, so the messages the server sent can still be
        // read after the client has given up.
        try {
            pair.runWith(rewriteClientHello(1, [](ClientHello& hello) {
                for (TLSExtension& extension : hello.extensions)
                    if (extension.extensionType() == TLSExtensionType::pskKeyExchangeModes)
                        extension = TLSExtension::pskKeyExchangeModesList({PskKeyExchangeMode::psk_ke});
            }));
        } catch (const TLSHandshakeError&) {
            // The client's transcript differs from the rewritten one; only the server's choice matters.
        }
        const auto serverInitial = pair.server.messagesAt(EncryptionLevel::initial);
        // A single ServerHello: giving up the PSK leads straight to a full handshake, without a
        // retry.
        ASSERT_EQ(serverInitial.size(), 1u);
        EXPECT_FALSE(decodeServerHello(serverInitial[0]).findExtension<PreSharedKeyExtension>());
        EXPECT_TRUE(hasMessage(pair.server, EncryptionLevel::handshake, HandshakeType::certificate));
    }
}

// What a handshake tells of itself: resumed on both sides when the server takes the ticket (no
// Certificate, while the ClientHello still carries its X25519 share and offers psk_dhe_ke only, with
// no early data), full on both when the server's store does not know the ticket.
TEST(Resumption, BothSidesTellAResumedHandshakeFromAFullOne) {
    TicketSource tickets;
    // The connection that earns the tickets had none to offer, so it is a full handshake itself.
    EXPECT_FALSE(tickets.first->client.handler->isResumed());
    EXPECT_FALSE(tickets.first->server.handler->isResumed());
    for (const bool known : {true, false}) {
        Pair pair(clientConfig(), serverConfig());
        // The empty store makes the ticket unknown to the server. This must not be an error: the
        // handshake completes as a full one with a Certificate.
        pair.server.handler->setServerTicketStore(known ? tickets.store : std::make_shared<SessionTicketStore>());
        pair.client.handler->configureResumption(tickets.next(0), false);
        pair.run();
        ASSERT_TRUE(pair.client.complete && pair.server.complete) << known;
        EXPECT_EQ(pair.client.handler->isResumed(), known);
        EXPECT_EQ(pair.server.handler->isResumed(), known);
        EXPECT_EQ(hasMessage(pair.server, EncryptionLevel::handshake, HandshakeType::certificate), !known);
        const auto initial = pair.client.messagesAt(EncryptionLevel::initial);
        ASSERT_EQ(initial.size(), 1u);
        const ClientHello hello = decodeClientHello(initial[0]);
        ASSERT_NE(hello.keyShare(), nullptr);
        // The share is sent in both cases. psk_dhe_ke needs it when the ticket is taken, and the
        // full handshake needs it when it is not.
        EXPECT_NE(hello.keyShare()->keyShare(NamedGroup::x25519), nullptr);
        const auto* modes = hello.findExtension<PskKeyExchangeModesExtension>();
        ASSERT_NE(modes, nullptr);
        EXPECT_EQ(modes->keModes, std::vector<PskKeyExchangeMode>{PskKeyExchangeMode::psk_dhe_ke});
        EXPECT_FALSE(hello.earlyData());
    }
}

// --- 0-RTT --------------------------------------------------------------------------------------

struct ZeroRttOutcome {
    bool complete = false;
    bool resumed = false;
    bool clientAccepted = false;
    bool serverAccepted = false;
    // The server announces keys for the 0-RTT level when it accepts early data, so a refusal must
    // leave this false.
    bool serverZeroRttKeys = false;
    bool earlyDataInEncryptedExtensions = false;
};

// Runs one resumption that offers early data and collects what both sides made of it. The default
// parameters equal those of TicketSource, so transport limits do not cause a refusal unless a test
// passes others.
ZeroRttOutcome resumeWithEarlyData(const std::shared_ptr<SessionTicketStore>& store, const SessionTicketData& ticket,
                                   TLSConfiguration client, TLSConfiguration server,
                                   Bytes serverParameters = Bytes{4, 5}) {
    Pair pair(std::move(client), std::move(server));
    pair.server.handler->setLocalTransportParameters(std::move(serverParameters));
    pair.server.handler->setServerTicketStore(store);
    pair.client.handler->configureResumption(ticket, true);
    pair.run();
    ZeroRttOutcome outcome;
    outcome.complete = pair.client.complete && pair.server.complete;
    // A handshake that stopped early may lack a Certificate too, so this value means resumption
    // only together with complete.
    outcome.resumed = !hasMessage(pair.server, EncryptionLevel::handshake, HandshakeType::certificate);
    outcome.clientAccepted = pair.client.handler->is0RTTAccepted();
    outcome.serverAccepted = pair.server.handler->is0RTTAccepted();
    outcome.serverZeroRttKeys = pair.server.keys.contains(EncryptionLevel::zeroRTT);
    // The server tells the client that it accepts 0-RTT by putting early_data into
    // EncryptedExtensions.
    for (const Bytes& message : pair.server.messagesAt(EncryptionLevel::handshake))
        if (message[0] == static_cast<std::uint8_t>(HandshakeType::encryptedExtensions))
            outcome.earlyDataInEncryptedExtensions =
                EncryptedExtensions::decode(ByteSpan(message).subspan(4)).value().findExtension<EarlyDataExtension>();
    // Without this check a client that never offered early data would look the same as one that
    // was refused.
    EXPECT_TRUE(pair.client.handler->is0RTTAttempted());
    return outcome;
}

// Refusing 0-RTT must not cost the resumption: the handshake still completes with the PSK, while
// both sides, the server's keys and EncryptedExtensions agree that no early data was taken.
void expectRefusedButResumed(const ZeroRttOutcome& outcome, const char* what) {
    EXPECT_TRUE(outcome.complete) << what;
    EXPECT_TRUE(outcome.resumed) << what;
    EXPECT_FALSE(outcome.clientAccepted) << what;
    EXPECT_FALSE(outcome.serverAccepted) << what;
    EXPECT_FALSE(outcome.serverZeroRttKeys) << what;
    EXPECT_FALSE(outcome.earlyDataInEncryptedExtensions) << what;
}

TLSConfiguration replayGuardedServer(std::vector<std::string> alpn = {"h3", "hq"}) {
    TLSConfiguration configuration = serverConfig();
    configuration.alpnProtocols = std::move(alpn);
    // Held by shared pointer, so copies of this configuration use one replay window. The tests
    // count on it when they pass the same configuration to several connections. The second
    // argument is the number of tickets the window has room for.
    configuration.replayProtection = std::make_shared<ReplayProtection>(std::chrono::seconds(60), 1000);
    return configuration;
}

TEST(ZeroRtt, AcceptedOnceThenRefusedAsReplay) {
    // Copied into the ticket source and into both resumptions below, which thus share one replay
    // window. That is how the second connection can know that the ticket was used by the first.
    TLSConfiguration server = replayGuardedServer();
    TicketSource tickets(server);
    const SessionTicketData ticket = tickets.next();
    const ZeroRttOutcome first = resumeWithEarlyData(tickets.store, ticket, clientConfig(), server);
    EXPECT_TRUE(first.complete && first.resumed);
    EXPECT_TRUE(first.clientAccepted);
    EXPECT_TRUE(first.serverAccepted);
    EXPECT_TRUE(first.serverZeroRttKeys);
    EXPECT_TRUE(first.earlyDataInEncryptedExtensions);
    expectRefusedButResumed(resumeWithEarlyData(tickets.store, ticket, clientConfig(), server), "replay");
}

TEST(ZeroRtt, RefusedForChangedAlpnAfterRetryOrShrunkTransportLimits) {
    TLSConfiguration server = replayGuardedServer();
    TicketSource tickets(server);

    TLSConfiguration otherALPN = clientConfig();
    otherALPN.alpnProtocols = {"hq"};  // the ticket's connection negotiated h3
    expectRefusedButResumed(resumeWithEarlyData(tickets.store, tickets.next(), otherALPN, server), "ALPN changed");

    // Only the groups differ from the server that gave the ticket, so the retry is the reason for
    // the refusal. The client did attempt 0-RTT in its first hello and has to drop it in the
    // second.
    TLSConfiguration retrying = server;
    retrying.supportedGroups = {NamedGroup::secp256r1};
    expectRefusedButResumed(resumeWithEarlyData(tickets.store, tickets.next(), clientConfig(), retrying),
                            "after HelloRetryRequest");

    // The ticket was earned while the server advertised {4, 5}; other bytes that do not decode as
    // transport parameters cannot be compared and refuse 0-RTT.
    expectRefusedButResumed(resumeWithEarlyData(tickets.store, tickets.next(), clientConfig(), server, Bytes{9}),
                            "transport parameters changed");
    // And the same ticket with unchanged parameters is still accepted (nothing consumed it).
    const SessionTicketData fresh = tickets.next();
    // The counterpart to the refusals above: with the same server and nothing changed, 0-RTT
    // works.
    const ZeroRttOutcome ok = resumeWithEarlyData(tickets.store, fresh, clientConfig(), server);
    EXPECT_TRUE(ok.serverAccepted && ok.clientAccepted);
}

TEST(ZeroRtt, TicketRemembersTransportLimitsAndRefusesWhenOneShrank) {
    quic::TransportParameters parameters;
    parameters.initialMaxData = 100000;
    parameters.initialMaxStreamsBidi = 10;
    parameters.activeConnectionIDLimit = 4;
    parameters.maxDatagramFrameSize = 1200;
    // Real encoded parameters, unlike the {4, 5} used elsewhere, so that the server can decode
    // them and compare the limits one by one.
    const Bytes issued = quic::TransportParameterCodec::encode(parameters);
    TLSConfiguration server = replayGuardedServer();
    TicketSource tickets(server, issued);

    // Both ends keep the server's parameters of the ticket's connection.
    const SessionTicketData ticket = tickets.next();
    EXPECT_EQ(ticket.transportParameters, issued);
    // Fatal because back() on an empty list is undefined.
    ASSERT_FALSE(tickets.first->client.tickets.empty());
    EXPECT_EQ(tickets.first->client.tickets.back().transportParameters, issued);

    struct Case {
        const char* what;
        std::function<void(quic::TransportParameters&)> change;
        bool accepted;
    };
    // A limit may stay or rise but not fall, as early data was sent under the remembered values:
    // from 100000, initial_max_data may become 200000 but not 99999. The idle timeout changes the
    // bytes without lowering a compared limit, so 0-RTT stays accepted. A dropped datagram size
    // counts as lowered from 1200. The uni stream case changes a field not set above, so it needs
    // a default greater than 1.
    const Case cases[] = {
        {"unchanged values, another encoding", [](quic::TransportParameters& p) { p.maxIdleTimeout = 5000; }, true},
        {"limits raised", [](quic::TransportParameters& p) { p.initialMaxData = 200000; }, true},
        {"initial_max_data lowered", [](quic::TransportParameters& p) { p.initialMaxData = 99999; }, false},
        {"initial_max_streams_bidi lowered", [](quic::TransportParameters& p) { p.initialMaxStreamsBidi = 9; }, false},
        {"initial_max_stream_data_uni lowered",
         [](quic::TransportParameters& p) { p.initialMaxStreamDataUni = 1; }, false},
        {"active_connection_id_limit lowered", [](quic::TransportParameters& p) { p.activeConnectionIDLimit = 3; },
         false},
        {"max_datagram_frame_size dropped", [](quic::TransportParameters& p) { p.maxDatagramFrameSize.reset(); },
         false},
    };
    for (const Case& c : cases) {
        // Starts from the original parameters each time, so that one case does not carry over into
        // the next.
        quic::TransportParameters now = parameters;
        c.change(now);
        // Every case takes a new ticket. A second use of one that was accepted would be refused as
        // a replay, whatever the limits are.
        const ZeroRttOutcome outcome = resumeWithEarlyData(tickets.store, tickets.next(), clientConfig(), server,
                                                           quic::TransportParameterCodec::encode(now));
        EXPECT_TRUE(outcome.complete && outcome.resumed) << c.what;
        EXPECT_EQ(outcome.serverAccepted, c.accepted) << c.what;
        EXPECT_EQ(outcome.clientAccepted, c.accepted) << c.what;
    }
}

TEST(ZeroRtt, OnlyTheFirstIdentityMayCarryEarlyData) {
    TLSConfiguration server = replayGuardedServer();
    TicketSource tickets(server);
    const SessionTicketData ticket = tickets.next();

    // A ClientHello offering an unknown identity first and the ticket second, with early_data.
    TLS13Handler client(clientConfig());
    client.setLocalTransportParameters(Bytes{1});
    client.configureResumption(ticket, true);
    ClientHello hello = decodeClientHello(client.startHandshake(true).front().get<HandshakeDataOutput>()->data);
    ASSERT_TRUE(hello.earlyData());
    // Keeps the identity together with the ticket age that the client computed for it.
    const PskIdentity real = hello.preSharedKey()->identities.front();
    hello.extensions.pop_back();  // pre_shared_key is last
    // The first identity is made up and matches nothing in the store. The binders start as 32-byte
    // placeholders, the size of a SHA-256 result, so that the encoded lengths are already final
    // when the hash is taken.
    OfferedPsks offered{{PskIdentity{Bytes(32, 0xEE), 1234}, real}, {Bytes(32, 0), Bytes(32, 0)}};
    // Works on a copy, so hello keeps no pre_shared_key and the second call does not append
    // another one.
    auto encodeWith = [&](const OfferedPsks& psks) {
        ClientHello copy = hello;
        copy.extensions.push_back(TLSExtension::preSharedKeyClient(psks));
        return copy.encodeAsHandshake();
    };
    const Bytes placeholder = encodeWith(offered);
    TLSKeySchedule schedule(CipherSuite::tls_aes_128_gcm_sha256);
    // The binder's key chain starts at the ticket's PSK: early secret, then binder key, then the
    // finished key that authenticates the hash.
    schedule.deriveEarlySecret(ticket.resumptionPSK);
    const Bytes finishedKey = schedule.hkdfExpandLabel(schedule.deriveBinderKey(true), "finished", {}, 32);
    // A binder covers the hello up to the list of binders, whose own length field is left out as
    // well. For two SHA-256 binders that cuts 2 + 2 * (1 + 32) = 68 bytes off the end.
    const ByteSpan truncated(placeholder.data(), placeholder.size() - offered.bindersSize());
    const auto truncatedHash = crypto::sha256(truncated);
    // The binder of the unknown identity stays a placeholder, so the handshake succeeds only if
    // the server verifies the binder of the identity it selects.
    offered.binders[1] = schedule.finishedVerifyData(finishedKey, Bytes(truncatedHash.begin(), truncatedHash.end()));
    // The real binder is as long as its placeholder, so the bytes in front of the list are the
    // ones that were hashed.
    const Bytes message = encodeWith(offered);

    TLS13Handler serverHandler(server);
    // The same bytes as on the ticket's connection, which leaves the identity's position as the
    // reason to refuse 0-RTT.
    serverHandler.setLocalTransportParameters(Bytes{4, 5});
    serverHandler.setServerTicketStore(tickets.store);
    serverHandler.startHandshake(false);
    const auto produced = serverHandler.processHandshakeData(message, EncryptionLevel::initial);
    const ServerHello serverHello = decodeServerHello(produced.front().get<HandshakeDataOutput>()->data);
    const auto* selected = serverHello.findExtension<PreSharedKeyExtension>();
    ASSERT_TRUE(selected && selected->serverHello());
    EXPECT_EQ(selected->serverHello()->selectedIdentity, 1);  // resumed with the second identity
    for (const TLSOutput& output : produced) {
        if (const auto* keys = output.get<KeysAvailableInfo>()) {
            // Keys for other levels are expected here, as the handshake itself goes on.
            EXPECT_NE(keys->level, EncryptionLevel::zeroRTT);
        }
        if (const auto* data = output.get<HandshakeDataOutput>();
            data && data->data[0] == static_cast<std::uint8_t>(HandshakeType::encryptedExtensions)) {
            EXPECT_FALSE(
                EncryptedExtensions::decode(ByteSpan(data->data).subspan(4)).value().findExtension<EarlyDataExtension>());
        }
    }
    // The refusal did not use up the ticket's place in the replay window.
    const ZeroRttOutcome later = resumeWithEarlyData(tickets.store, ticket, clientConfig(), server);
    // Had the ticket been recorded as used above, the server would take this connection for a
    // replay.
    EXPECT_TRUE(later.serverAccepted);
}

TEST(ZeroRtt, FullReplayWindowRefusesEarlyData) {
    TLSConfiguration server = serverConfig();
    // Room for one ticket. The first accepted one fills the window for 60 seconds, so the second
    // connection, which follows at once, finds no place and must go on without early data.
    server.replayProtection = std::make_shared<ReplayProtection>(std::chrono::seconds(60), 1);
    TicketSource tickets(server);
    EXPECT_TRUE(resumeWithEarlyData(tickets.store, tickets.next(), clientConfig(), server).serverAccepted);
    // A different ticket, never used: the window is full and refuses rather than forgetting.
    expectRefusedButResumed(resumeWithEarlyData(tickets.store, tickets.next(), clientConfig(), server), "full window");
}

}  // namespace
}  // namespace corvalis::tls
