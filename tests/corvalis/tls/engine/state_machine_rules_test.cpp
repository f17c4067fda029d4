// Configuration defaults and the state machines' refusals, each with the error the peer's
// alert is derived from.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/engine/client_state_machine.h"
#include "corvalis/tls/engine/server_state_machine.h"
#include "corvalis/tls/engine/tls13_provider.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "handshake_failure.h"

namespace corvalis::tls {
namespace {

using Kind = TLSHandshakeError::Kind;
using testing::handshakeFailure;

TEST(TLSConfiguration, DefaultsAndTrustAnchors) {
    TLSConfiguration configuration;
    EXPECT_EQ(configuration.alpnProtocols, std::vector<std::string>{"h3"});
    EXPECT_EQ(configuration.supportedGroups, (std::vector<NamedGroup>{NamedGroup::x25519, NamedGroup::secp256r1}));
    EXPECT_TRUE(configuration.verifyPeer);
    EXPECT_EQ(configuration.revocationCheckMode.kind, x509::RevocationCheckMode::Kind::none);
    EXPECT_FALSE(configuration.serverName || configuration.expectedPeerPublicKey || configuration.signingKey);
    EXPECT_TRUE(configuration.effectiveTrustedRoots().empty());

    const auto& pki = testing::EnginePKI::shared();
    configuration.trustedRootCertificates = std::vector<x509::X509Certificate>{};
    configuration.trustedCACertificates =
        std::vector<Bytes>{x509::PEMLoader::loadCertificate(pki.caCert), Bytes{0x30, 0x03, 0x01, 0x02}};
    EXPECT_EQ(configuration.effectiveTrustedRoots().size(), 1u);

    TLSConfiguration paths;
    paths.certificatePath = pki.serverCert;
    paths.privateKeyPath = pki.serverKey;
    EXPECT_TRUE(paths.hasCertificate());
}

Bytes serverHelloBody(CipherSuite suite, std::vector<TLSExtension> extensions, bool retry = false) {
    return retry ? ServerHello::helloRetryRequest({}, suite, std::move(extensions)).encode()
                 : ServerHello(Bytes{}, suite, std::move(extensions)).encode();
}

TEST(ClientStateMachine, ServerHelloRefusals) {
    auto started = [] {
        // A client that offers AES-128-GCM alone.
        TLSConfiguration configuration = TLSConfiguration::client("localhost", {"h3"});
        configuration.cipherSuites = {CipherSuite::tls_aes_128_gcm_sha256};
        auto machine = std::make_unique<ClientStateMachine>();
        machine->startHandshake(configuration, Bytes{}, std::nullopt);
        return machine;
    };
    const auto x25519 = x509::KeyExchange::generate(NamedGroup::x25519);
    const auto p256 = x509::KeyExchange::generate(NamedGroup::secp256r1);
    const TLSExtension v13 = TLSExtension::supportedVersionsServer(TLSConstants::version13);

    auto m = started();
    EXPECT_EQ(handshakeFailure([&] { m->startHandshake(TLSConfiguration{}, Bytes{}, std::nullopt); }),
              TLSHandshakeError(Kind::unexpectedMessage, "Handshake already started"));
    EXPECT_EQ(handshakeFailure([&] {
                  m->processServerHello(serverHelloBody(CipherSuite::tls_chacha20_poly1305_sha256,
                                                        {v13, TLSExtension::keyShareServer(x25519.keyShareEntry())}));
              }).kind(),
              Kind::noCipherSuiteMatch);
    EXPECT_EQ(handshakeFailure([&] {
                  m->processServerHello(serverHelloBody(CipherSuite::tls_aes_256_gcm_sha384,
                                                        {v13, TLSExtension::keyShareServer(x25519.keyShareEntry())}));
              }).kind(),
              Kind::noCipherSuiteMatch);
    EXPECT_EQ(handshakeFailure([&] {
                  m->processServerHello(serverHelloBody(CipherSuite::tls_aes_128_gcm_sha256,
                                                        {TLSExtension::keyShareServer(x25519.keyShareEntry())}));
              }).kind(),
              Kind::unsupportedVersion);
    EXPECT_EQ(handshakeFailure([&] { m->processServerHello(serverHelloBody(CipherSuite::tls_aes_128_gcm_sha256, {v13})); }),
              TLSHandshakeError(Kind::missingExtension, "key_share"));
    EXPECT_EQ(handshakeFailure([&] {
                  m->processServerHello(serverHelloBody(CipherSuite::tls_aes_128_gcm_sha256,
                                                        {v13, TLSExtension::keyShareServer(p256.keyShareEntry())}));
              }).kind(),
              Kind::noKeyShareMatch);
    EXPECT_EQ(handshakeFailure([&] {
                  m->processServerHello(serverHelloBody(CipherSuite::tls_aes_128_gcm_sha256,
                                                        {v13, TLSExtension::keyShareServer(x25519.keyShareEntry()),
                                                         TLSExtension::preSharedKeyServer(0)}));
              }),
              TLSHandshakeError(Kind::invalidExtension, "Invalid PSK selection: 0"));
    EXPECT_EQ(m->handshakeState(), ClientHandshakeState::waitServerHello);

    auto retry = [&](NamedGroup group) {
        return serverHelloBody(CipherSuite::tls_aes_128_gcm_sha256,
                               {v13, TLSExtension(KeyShareExtension{KeyShareHelloRetryRequest{group}})}, true);
    };
    // RFC 8446 sections 4.1.4 and 4.2.8: a HelloRetryRequest is checked like a ServerHello, and
    // the group it asks for must be one offered in supported_groups but not already in key_share.
    struct RetryCase {
        const char* what;
        Bytes body;
        TLSHandshakeError error;
    };
    const RetryCase retryCases[] = {
        {"group never offered", retry(NamedGroup::secp384r1),
         TLSHandshakeError(Kind::invalidExtension, "HelloRetryRequest selected a group not offered in supported_groups")},
        {"group already in key_share", retry(NamedGroup::x25519),
         TLSHandshakeError(Kind::invalidExtension, "HelloRetryRequest selected a group already offered in key_share")},
        {"no supported_versions",
         serverHelloBody(CipherSuite::tls_aes_128_gcm_sha256,
                         {TLSExtension(KeyShareExtension{KeyShareHelloRetryRequest{NamedGroup::secp256r1}})}, true),
         TLSHandshakeError(Kind::unsupportedVersion)},
        {"session id not echoed",
         ServerHello::helloRetryRequest(Bytes{1, 2, 3}, CipherSuite::tls_aes_128_gcm_sha256,
                                        {v13, TLSExtension(KeyShareExtension{KeyShareHelloRetryRequest{
                                                  NamedGroup::secp256r1}})})
             .encode(),
         TLSHandshakeError(Kind::invalidExtension, "ServerHello legacy_session_id_echo does not match ClientHello")},
    };
    for (const RetryCase& c : retryCases) {
        auto r = started();
        const TLSHandshakeError error = handshakeFailure([&] { r->processServerHello(c.body); });
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(alertFor(error).alertDescription, c.error.kind() == Kind::unsupportedVersion
                                                        ? AlertDescription::protocolVersion
                                                        : AlertDescription::illegalParameter)
            << c.what;
        EXPECT_EQ(r->handshakeState(), ClientHandshakeState::waitServerHello) << c.what;
    }
    auto h = started();
    auto second = h->processServerHello(retry(NamedGroup::secp256r1));
    ASSERT_EQ(second.size(), 1u);
    const auto& data = *second[0].get<HandshakeDataOutput>();
    const ClientHello hello2 = ClientHello::decode(ByteSpan(data.data).subspan(4)).value();
    ASSERT_TRUE(hello2.keyShare());
    EXPECT_EQ(hello2.keyShare()->clientShares.at(0).keyExchange.size(), 65u);
    EXPECT_EQ(hello2.cipherSuites, std::vector<CipherSuite>{CipherSuite::tls_aes_128_gcm_sha256});
    EXPECT_EQ(handshakeFailure([&] { h->processServerHello(retry(NamedGroup::secp256r1)); }),
              TLSHandshakeError(Kind::unexpectedMessage, "Received second HelloRetryRequest"));
    EXPECT_EQ(handshakeFailure([&] { h->processCertificate(Bytes{0, 0, 0, 0}); }),
              TLSHandshakeError(Kind::unexpectedMessage, "Unexpected Certificate"));
    EXPECT_EQ(handshakeFailure([&] { h->processServerFinished(Bytes(32, 0)); }),
              TLSHandshakeError(Kind::unexpectedMessage,
                                "Unexpected Finished in state waitServerHelloRetry; server must complete "
                                "Certificate/CertificateVerify sequence first"));
}

TEST(ServerStateMachine, ClientHelloRefusals) {
    auto loaded = x509::PEMLoader::loadCertificateAndKey(testing::EnginePKI::shared().serverCert,
                                                         testing::EnginePKI::shared().serverKey);
    // A server that allows AES-128-GCM alone.
    TLSConfiguration configuration =
        TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"});
    configuration.cipherSuites = {CipherSuite::tls_aes_128_gcm_sha256};
    const auto share = x509::KeyExchange::generate(NamedGroup::x25519);
    auto hello = [&](std::vector<CipherSuite> suites, bool withParameters, bool withALPN) {
        std::vector<TLSExtension> extensions{TLSExtension::supportedVersionsClient({TLSConstants::version13}),
                                             TLSExtension::supportedGroupsList({NamedGroup::x25519}),
                                             TLSExtension::keyShareClient({share.keyShareEntry()})};
        if (withALPN) extensions.push_back(TLSExtension::alpnProtocols({"hq", "h3"}));
        if (withParameters) extensions.emplace_back(QUICTransportParametersExtension{Bytes{1}});
        return ClientHello(Bytes{}, std::move(suites), std::move(extensions)).encode();
    };
    auto run = [&](const Bytes& body) {
        ServerStateMachine machine(configuration, nullptr);
        (void)machine.processClientHello(body, Bytes{}, Instant{});
    };
    EXPECT_EQ(handshakeFailure([&] {
                  run(hello({CipherSuite::tls_aes_256_gcm_sha384, CipherSuite::tls_chacha20_poly1305_sha256}, true,
                            true));
              }).kind(),
              Kind::noCipherSuiteMatch);
    EXPECT_EQ(handshakeFailure([&] { run(hello({CipherSuite::tls_aes_128_gcm_sha256}, false, true)); }),
              TLSHandshakeError(Kind::missingExtension, "quic_transport_parameters"));
    const TLSHandshakeError noALPN = handshakeFailure([&] { run(hello({CipherSuite::tls_aes_128_gcm_sha256}, true, false)); });
    EXPECT_EQ(noALPN.kind(), Kind::noALPNMatch);
    EXPECT_EQ(alertFor(noALPN).quicErrorCode(), 0x100u + 120);

    ServerStateMachine machine(configuration, nullptr);
    auto [response, outputs] = machine.processClientHello(hello({CipherSuite::tls_aes_128_gcm_sha256}, true, true), Bytes{}, Instant{});
    EXPECT_EQ(machine.negotiatedALPN(), "h3");
    EXPECT_EQ(response.messages.size(), 5u);  // ServerHello, EncryptedExtensions, Certificate, CertificateVerify, Finished
    EXPECT_EQ(handshakeFailure([&] { machine.processClientCertificate(Bytes{0, 0, 0, 0}); }),
              TLSHandshakeError(Kind::unexpectedMessage, "Unexpected client Certificate"));
    EXPECT_EQ(handshakeFailure([&] { machine.processClientFinished(Bytes(32, 0)); }).kind(), Kind::finishedVerificationFailed);
    EXPECT_EQ(machine.handshakeState(), ServerHandshakeState::waitFinished);
    EXPECT_EQ(handshakeFailure([&] { machine.generateNewSessionTicket(); }),
              TLSHandshakeError(Kind::internalError, "Cannot generate ticket before handshake completion"));
}

// The terminal state of either machine carries the error that ended the handshake; two states
// are equal when they are the same case and, when failed, their errors are equal.
TEST(HandshakeStates, FailedCarriesItsErrorAndEqualityFollowsIt) {
    const TLSHandshakeError a(Kind::unexpectedMessage, "a");
    const ClientHandshakeState failedA = ClientHandshakeState::failedWith(a);
    ASSERT_NE(failedA.error(), nullptr);
    EXPECT_EQ(*failedA.error(), a);
    EXPECT_EQ(failedA.error()->toAlert(), a.toAlert());
    EXPECT_EQ(failedA.kind(), ClientHandshakeState::failed);
    EXPECT_EQ(ClientHandshakeState(ClientHandshakeState::connected).error(), nullptr);
    EXPECT_THROW(ClientHandshakeState{ClientHandshakeState::failed}, std::invalid_argument)
        << "a failed state without its error cannot be made";

    struct Case {
        const char* what;
        ClientHandshakeState left;
        ClientHandshakeState right;
        bool equal;
    };
    const Case cases[] = {
        {"failed with equal errors", failedA,
         ClientHandshakeState::failedWith(TLSHandshakeError(Kind::unexpectedMessage, "a")), true},
        {"failed with another text", failedA,
         ClientHandshakeState::failedWith(TLSHandshakeError(Kind::unexpectedMessage, "b")), false},
        {"failed with another case, same text", failedA,
         ClientHandshakeState::failedWith(TLSHandshakeError(Kind::decodeError, "a")), false},
        {"failed with a case without text", ClientHandshakeState::failedWith(TLSHandshakeError(Kind::noALPNMatch)),
         ClientHandshakeState::failedWith(TLSHandshakeError(Kind::noALPNMatch)), true},
        {"failed and connected", failedA, ClientHandshakeState::connected, false},
        {"connected and connected", ClientHandshakeState::connected, ClientHandshakeState::connected, true},
        {"connected and start", ClientHandshakeState::connected, ClientHandshakeState::start, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.left == c.right, c.equal);
        EXPECT_EQ(c.right == c.left, c.equal);
    }

    const ServerHandshakeState serverFailed =
        ServerHandshakeState::failedWith(TLSHandshakeError(Kind::certificateRequired));
    EXPECT_EQ(serverFailed, ServerHandshakeState::failedWith(TLSHandshakeError(Kind::certificateRequired)));
    EXPECT_FALSE(serverFailed == ServerHandshakeState::connected);
    EXPECT_EQ(serverFailed.error()->toAlert().alertDescription, AlertDescription::certificateRequired);
    EXPECT_EQ(name(serverFailed), "failed");
    std::ostringstream printed;
    printed << failedA;
    EXPECT_EQ(printed.str(), "failed: a");
}

// Comparing a state with a bare case asks whether the state is in that case; a failed state
// is `failed` whatever its error. A comparison never throws.
TEST(HandshakeStates, ComparingWithABareCaseAsksForTheCase) {
    const ClientHandshakeState failed = ClientHandshakeState::failedWith(TLSHandshakeError(Kind::decodeError, "x"));
    const ClientHandshakeState connected = ClientHandshakeState::connected;
    struct Case {
        const char* what;
        const ClientHandshakeState& state;
        ClientHandshakeState::Case against;
        bool equal;
    };
    const Case cases[] = {
        {"failed and failed", failed, ClientHandshakeState::failed, true},
        {"failed and connected", failed, ClientHandshakeState::connected, false},
        {"connected and failed", connected, ClientHandshakeState::failed, false},
        {"connected and connected", connected, ClientHandshakeState::connected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.state == c.against, c.equal);
        EXPECT_EQ(c.against == c.state, c.equal);
        EXPECT_EQ(c.state != c.against, !c.equal);
    }
    const ServerHandshakeState serverFailed = ServerHandshakeState::failedWith(TLSHandshakeError(Kind::internalError));
    EXPECT_TRUE(serverFailed == ServerHandshakeState::failed);
    EXPECT_FALSE(serverFailed == ServerHandshakeState::connected);
}

}  // namespace
}  // namespace corvalis::tls
