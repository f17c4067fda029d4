// The revocation step: after the server's Certificate the engine asks its driver for a
// revocation answer instead of fetching OCSP itself, holds the rest of the flight, and resumes
// when the driver answers "good", fails on "revoked" or "unknown", and times out when the driver
// reports a time past the deadline without an answer. Also: the engine reads no key or
// certificate file per connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "corvalis/tls/handshake_codec.h"
#include "corvalis/x509/revocation_checker.h"
#include "engine_test_pair.h"

namespace corvalis::tls {
namespace {

using quic::EncryptionLevel;
using testing::clientConfig;
using testing::Pair;
using testing::serverConfig;

/// An HTTP client the engine must never call: the driver, not the engine, goes online.
class UnreachableHTTPClient final : public x509::HTTPClient {
public:
    x509::HTTPResponse post(const std::string&, const std::vector<std::uint8_t>&, const std::string&,
                            std::chrono::milliseconds) override {
        ++calls;
        return {{}, 404};
    }
    x509::HTTPResponse get(const std::string&, std::chrono::milliseconds) override {
        ++calls;
        return {{}, 404};
    }
    int calls = 0;
};

struct PendingCheck {
    std::shared_ptr<UnreachableHTTPClient> http = std::make_shared<UnreachableHTTPClient>();
    Pair pair;
    std::optional<RevocationCheckRequest> request;

    explicit PendingCheck(x509::RevocationCheckMode mode)
        : pair([&] {
              TLSConfiguration client = clientConfig();
              client.revocationCheckMode = mode;
              client.revocationHTTPClient = http;
              return client;
          }(),
               serverConfig()) {
        pair.run();
        const auto* asked = pair.client.outputs.back().get<RevocationCheckRequest>();
        if (!asked) throw std::runtime_error("no revocation request");
        request = *asked;
    }
    /// Hands the client's new handshake messages to the server.
    void deliverClientFlight(const std::vector<TLSOutput>& produced) {
        pair.client.record(produced);
        for (const TLSOutput& output : produced)
            if (const auto* data = output.get<HandshakeDataOutput>())
                pair.server.record(pair.server.handler->processHandshakeData(data->data, data->level));
    }
};

TEST(RevocationStep, HandshakeWaitsForTheDriverAndGoesOnWhenItAnswersGood) {
    PendingCheck check(x509::RevocationCheckMode::ocsp(true, false));
    TLS13Handler& client = *check.pair.client.handler;
    // The request names the server's certificate and its issuer; nothing went online.
    EXPECT_EQ(check.request->certificate.derEncoded(), check.pair.client.handler->peerCertificates()->front());
    EXPECT_EQ(check.request->issuer.derEncoded(),
              x509::PEMLoader::loadCACertificates(testing::EnginePKI::shared().caCert).front().derEncoded());
    EXPECT_EQ(check.request->timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(check.http->calls, 0);
    EXPECT_TRUE(client.isAwaitingRevocation());
    ASSERT_EQ(client.nextTimeout(), check.request->deadline);
    // No Finished went out while the answer is outstanding, and more data is only held.
    EXPECT_FALSE(check.pair.client.complete);
    EXPECT_FALSE(check.pair.server.complete);
    EXPECT_TRUE(check.pair.client.messagesAt(EncryptionLevel::handshake).empty());
    EXPECT_TRUE(client.processHandshakeData(Bytes{}, EncryptionLevel::handshake).empty());
    EXPECT_TRUE(client.handleTimeout(check.request->deadline - std::chrono::milliseconds(1)).empty());

    const auto resumed =
        client.provideRevocationStatus(x509::RevocationStatus::good(), check.request->deadline - std::chrono::seconds(1));
    ASSERT_FALSE(resumed.empty());
    const auto* finished = resumed.front().get<HandshakeDataOutput>();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->level, EncryptionLevel::handshake);
    EXPECT_EQ(finished->data[0], static_cast<std::uint8_t>(HandshakeType::finished));
    check.deliverClientFlight(resumed);
    EXPECT_TRUE(check.pair.client.complete);
    EXPECT_TRUE(check.pair.server.complete);
    EXPECT_FALSE(client.isAwaitingRevocation());
    EXPECT_FALSE(client.nextTimeout());
    EXPECT_EQ(check.http->calls, 0);
}

TEST(RevocationStep, DriverAnswersThatFailTheHandshake) {
    struct Case {
        const char* what;
        x509::RevocationStatus status;
        const char* text;
    };
    const Case cases[] = {
        {"revoked without reason", x509::RevocationStatus::revoked(std::nullopt, std::nullopt),
         "Certificate revoked (reason: unspecified)"},
        {"revoked for key compromise",
         x509::RevocationStatus::revoked(x509::RevocationReason::keyCompromise, std::nullopt),
         "Certificate revoked (reason: keyCompromise)"},
        {"unknown", x509::RevocationStatus::unknown(), "Certificate revocation status unknown"},
    };
    for (const Case& c : cases) {
        PendingCheck check(x509::RevocationCheckMode::ocsp(true, false));
        try {
            check.pair.client.handler->provideRevocationStatus(c.status, check.request->deadline -
                                                                             std::chrono::milliseconds(1));
            ADD_FAILURE() << c.what << " accepted";
        } catch (const TLSHandshakeError& e) {
            EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::certificateVerificationFailed) << c.what;
            EXPECT_STREQ(e.what(), c.text) << c.what;
            EXPECT_EQ(alertFor(e).alertDescription, AlertDescription::badCertificate) << c.what;
        }
        EXPECT_FALSE(check.pair.client.complete) << c.what;
    }
    // An undetermined answer passes, as good does.
    PendingCheck undetermined(x509::RevocationCheckMode::bestEffort());
    undetermined.deliverClientFlight(undetermined.pair.client.handler->provideRevocationStatus(
        x509::RevocationStatus::undetermined("All revocation check methods failed"),
        undetermined.request->deadline - std::chrono::milliseconds(1)));
    EXPECT_TRUE(undetermined.pair.server.complete);
}

TEST(RevocationStep, DriverThatNeverAnswersTimesOut) {
    // Hard fail: the designed time-out error, with nothing sent.
    {
        PendingCheck check(x509::RevocationCheckMode::ocsp(true, false));
        TLS13Handler& client = *check.pair.client.handler;
        try {
            client.handleTimeout(check.request->deadline);
            FAIL() << "time-out ignored";
        } catch (const x509::RevocationError& e) {
            EXPECT_EQ(e.kind(), x509::RevocationError::Kind::timeout);
            EXPECT_STREQ(e.what(), "timeout");
            EXPECT_EQ(alertFor(e).alertDescription, AlertDescription::badCertificate);
        }
        EXPECT_FALSE(check.pair.client.complete);
    }
    // An answer that comes at or after the deadline is too late: the same time-out.
    {
        PendingCheck check(x509::RevocationCheckMode::ocsp(true, false));
        try {
            check.pair.client.handler->provideRevocationStatus(x509::RevocationStatus::good(), check.request->deadline);
            FAIL() << "late answer taken";
        } catch (const x509::RevocationError& e) {
            EXPECT_STREQ(e.what(), "timeout");
        }
    }
    // Soft fail and best effort fold the time-out into an undetermined status: the handshake goes on.
    for (const auto& mode : {x509::RevocationCheckMode::ocsp(true, true), x509::RevocationCheckMode::bestEffort()}) {
        PendingCheck check(mode);
        check.deliverClientFlight(
            check.pair.client.handler->handleTimeout(check.request->deadline + std::chrono::seconds(1)));
        EXPECT_TRUE(check.pair.client.complete);
        EXPECT_TRUE(check.pair.server.complete);
    }
}

TEST(RevocationStep, ModesThatNeedNoNetworkAreDecidedInline) {
    struct Case {
        const char* what;
        x509::RevocationCheckMode mode;
        bool withHTTPClient;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"stapling only, nothing stapled", x509::RevocationCheckMode::ocspStapling(), true,
         "Certificate revocation status unknown"},
        {"ocsp, no online check, soft fail", x509::RevocationCheckMode::ocsp(false, true), true, std::nullopt},
        {"ocsp online without an HTTP client", x509::RevocationCheckMode::ocsp(true, false), false,
         "ocspFetchFailed(\"No HTTP client configured for online OCSP check\")"},
        {"CRL, soft fail", x509::RevocationCheckMode::crl(std::nullopt, true), true, std::nullopt},
    };
    for (const Case& c : cases) {
        auto http = std::make_shared<UnreachableHTTPClient>();
        TLSConfiguration client = clientConfig();
        client.revocationCheckMode = c.mode;
        if (c.withHTTPClient) client.revocationHTTPClient = http;
        Pair pair(client, serverConfig());
        try {
            pair.run();
            EXPECT_FALSE(c.failure) << c.what;
            EXPECT_TRUE(pair.server.complete) << c.what;
        } catch (const std::exception& e) {
            EXPECT_EQ(c.failure, std::string(e.what())) << c.what;
        }
        for (const TLSOutput& output : pair.client.outputs) EXPECT_FALSE(output.get<RevocationCheckRequest>()) << c.what;
        EXPECT_EQ(http->calls, 0) << c.what;
    }
}

TEST(RevocationStep, RequestRunsTheCheckerForTheDriver) {
    PendingCheck check(x509::RevocationCheckMode::ocsp(true, true));
    // The test certificates name no OCSP responder: with soft fail the checker's answer is
    // undetermined, and it did not need the HTTP client for that.
    const x509::RevocationStatus status = check.request->run();
    EXPECT_EQ(status, x509::RevocationStatus::undetermined("OCSP fetch failed: noOCSPResponder"));
    check.deliverClientFlight(check.pair.client.handler->provideRevocationStatus(
        status, check.request->deadline - std::chrono::milliseconds(1)));
    EXPECT_TRUE(check.pair.server.complete);
}

TEST(TLSConfiguration, ServerKeyAndChainAreReadOnceWhenTheConfigurationIsMade) {
    const auto& pki = testing::EnginePKI::shared();
    const std::filesystem::path dir = std::filesystem::path(pki.dir) / "read-once";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(pki.serverCert, dir / "cert.pem", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(pki.serverKey, dir / "key.pem", std::filesystem::copy_options::overwrite_existing);
    TLSConfiguration server;
    server.certificatePath = (dir / "cert.pem").string();
    server.privateKeyPath = (dir / "key.pem").string();

    // Paths alone are not read by a connection: without a loaded key there is no certificate.
    {
        Pair pair(clientConfig(), server);
        try {
            pair.run();
            FAIL() << "handshake without a loaded certificate";
        } catch (const TLSHandshakeError& e) {
            EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::certificateRequired);
        }
    }
    server.loadFromPaths();
    std::filesystem::remove_all(dir);
    for (int connection = 0; connection < 2; ++connection) {
        Pair pair(clientConfig(), server);
        pair.run();
        EXPECT_TRUE(pair.client.complete && pair.server.complete) << connection;
    }
}

}  // namespace
}  // namespace corvalis::tls
