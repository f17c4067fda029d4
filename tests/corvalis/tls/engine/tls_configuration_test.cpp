// The configuration's trust-anchor and key-file members, each checked by a handshake that
// needs what the member loaded: a client that trusts nothing cannot verify the server, and a
// server without its chain and key cannot answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/system_trust_store.h"
#include "corvalis/x509/x509_error.h"
#include "engine_test_pair.h"

namespace corvalis::tls {
namespace {

namespace fs = std::filesystem;
using testing::EnginePKI;
using testing::Pair;
using testing::serverConfig;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up only
// in what the caller does with the text.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files go into a subdirectory of the shared PKI directory, and a second write under the same name
// replaces the first. The stream is a temporary, so the file is flushed and closed before its path
// is returned.
fs::path writeText(const std::string& name, const std::string& text) {
    const fs::path dir = fs::path(EnginePKI::shared().dir) / "configuration";
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
}

/// A client for "localhost" that trusts nothing yet.
TLSConfiguration bareClient() { return TLSConfiguration::client("localhost", {"h3"}); }

/// True when the client completes a handshake with the test server.
bool verifiesServer(const TLSConfiguration& client, const TLSConfiguration& server = serverConfig()) {
    // Any exception from the setup or the run counts as "not verified", so false does not say why.
    // The tests therefore pair it with a true result from a configuration that differs in the
    // member under test.
    try {
        Pair pair(client, server);
        pair.run();
        // A run that ends without an exception but leaves either side unfinished is a failure too.
        return pair.client.complete && pair.server.complete;
    } catch (const std::exception&) {
        return false;
    }
}

// An unset list and an empty one both give an empty result. A test that must tell them apart has
// to check has_value() as well. A certificate without a common name shows as an empty string.
std::vector<std::string> subjects(const std::optional<std::vector<x509::X509Certificate>>& roots) {
    std::vector<std::string> out;
    if (roots) {
        for (const auto& root : *roots) out.push_back(root.subject().commonName().value_or(""));
    }
    return out;
}

/// Another certificate to stand in as an anchor that was there before.
x509::X509Certificate earlierAnchor() {
    return x509::PEMLoader::loadCACertificates(EnginePKI::shared().clientCert).at(0);
}

// Read from the CA file itself, so the expectations hold whatever name the test PKI gives its CA.
std::string caCommonName() {
    return x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert).at(0).subject().commonName().value_or("");
}

/// A PEM block whose body is Base64 of bytes that are no certificate.
const std::string kDamagedBlock = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";

// One way to add trust anchors. All ways start from the same PEM text, so a single test body can
// demand the same outcome from each.
struct TrustLoader {
    const char* name;
    std::function<void(TLSConfiguration&, const std::string& caPEM)> load;
};

// The file loader writes the text out first and the DER loader parses it into certificates first.
// In that last case the PEM parsing happens before the configuration is touched.
std::vector<TrustLoader> trustLoaders() {
    return {
        {"PEM file",
         [](TLSConfiguration& c, const std::string& pem) {
             c.loadTrustedCAs(TLSConfiguration::PEMFile{writeText("ca-file.pem", pem).string()});
         }},
        {"PEM text", [](TLSConfiguration& c, const std::string& pem) { c.loadTrustedCAs(TLSConfiguration::PEMString{pem}); }},
        {"DER list",
         [](TLSConfiguration& c, const std::string& pem) { c.addTrustedCAs(x509::PEMLoader::parseCertificates(pem)); }},
    };
}

// Each loader runs twice: on a client without anchors, and on one that already has an unrelated
// anchor, which must stay in front.
TEST(TLSConfigurationTrust, LoadedCAsLetTheClientVerifyTheServerAndFollowEarlierAnchors) {
    const std::string caPEM = readText(EnginePKI::shared().caCert);
    for (const TrustLoader& loader : trustLoaders()) {
        SCOPED_TRACE(loader.name);
        TLSConfiguration client = bareClient();
        // Control: without anchors the handshake fails, so the success after loading can only come
        // from what was loaded.
        EXPECT_FALSE(verifiesServer(client));
        loader.load(client, caPEM);
        EXPECT_EQ(subjects(client.trustedRootCertificates), std::vector<std::string>{caCommonName()});
        EXPECT_TRUE(verifiesServer(client));

        TLSConfiguration withEarlier = bareClient();
        withEarlier.trustedRootCertificates = std::vector{earlierAnchor()};
        const std::string earlierName = subjects(withEarlier.trustedRootCertificates).at(0);
        // The earlier anchor must not be enough by itself, or the success at the end would say
        // nothing about the loader.
        EXPECT_FALSE(verifiesServer(withEarlier));
        // Two certificates in one text: both are added, in the order of the text, behind the
        // anchor that was there.
        loader.load(withEarlier, caPEM + readText(EnginePKI::shared().serverCert));
        EXPECT_EQ(subjects(withEarlier.trustedRootCertificates),
                  (std::vector<std::string>{earlierName, caCommonName(), "localhost"}));
        EXPECT_TRUE(verifiesServer(withEarlier));
    }
}

TEST(TLSConfigurationTrust, ACertificateThatDoesNotParseAddsNothing) {
    const std::string caPEM = readText(EnginePKI::shared().caCert);
    for (const TrustLoader& loader : trustLoaders()) {
        SCOPED_TRACE(loader.name);
        // Run with the list unset and with one anchor in it, since a failed load must leave either
        // state as it was.
        for (bool hadAnchors : {false, true}) {
            TLSConfiguration client = bareClient();
            if (hadAnchors) client.trustedRootCertificates = std::vector{earlierAnchor()};
            const auto before = subjects(client.trustedRootCertificates);
            try {
                // The valid CA comes first and the damaged block second. A loader that added
                // certificates one at a time would already have kept the CA when it reached the
                // bad one, and the client would then verify the server.
                loader.load(client, caPEM + kDamagedBlock);
                FAIL() << "a damaged certificate was accepted";
            } catch (const x509::X509Error& e) {
                // The damaged block is valid PEM and Base64, so the error has to come from parsing
                // the certificate, which the message text confirms.
                EXPECT_NE(std::string(e.what()).find("Failed to parse certificate: "), std::string::npos) << e.what();
            }
            // subjects() treats an unset list and an empty one alike, so this catches a failed
            // load that leaves an empty list where there was none.
            EXPECT_EQ(client.trustedRootCertificates.has_value(), hadAnchors);
            EXPECT_EQ(subjects(client.trustedRootCertificates), before);
            EXPECT_FALSE(verifiesServer(client));
        }
    }
}

// A missing file and a text without PEM blocks are told apart by the error's kind. For the missing
// file the message is the path itself.
TEST(TLSConfigurationTrust, MissingOrEmptyCAFilesAreNamedAsSuch) {
    TLSConfiguration client = bareClient();
    const std::string missing = (fs::path(EnginePKI::shared().dir) / "no-such-ca.pem").string();
    try {
        client.loadTrustedCAs(TLSConfiguration::PEMFile{missing});
        FAIL();
    } catch (const x509::PEMLoader::PEMError& e) {
        EXPECT_EQ(e.kind(), x509::PEMLoader::PEMError::Kind::fileNotFound);
        EXPECT_EQ(e.message(), missing);
    }
    try {
        client.loadTrustedCAs(TLSConfiguration::PEMString{"no blocks here"});
        FAIL();
    } catch (const x509::PEMLoader::PEMError& e) {
        EXPECT_EQ(e.kind(), x509::PEMLoader::PEMError::Kind::noPEMBlockFound);
    }
    // The same client went through both failures, and its list was not even created.
    EXPECT_FALSE(client.trustedRootCertificates.has_value());
}

// Makes the test CA the system's trust source for one test. The roots are cached for the whole
// process, so the cache is cleared before the test, to drop roots read from elsewhere, and after
// it, so that later tests do not inherit the test CA.
class SystemTrustConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        x509::SystemTrustStore::clearCache();
        ::setenv("SSL_CERT_FILE", EnginePKI::shared().caCert.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        x509::SystemTrustStore::clearCache();
    }
};

// useSystemTrustStore discards the anchors that were set, while addSystemTrustStore keeps them and
// creates the list if it is unset.
TEST_F(SystemTrustConfigurationTest, UseReplacesAndAddAppendsTheSystemRoots) {
    TLSConfiguration used = bareClient();
    used.trustedRootCertificates = std::vector{earlierAnchor()};
    EXPECT_FALSE(verifiesServer(used));
    used.useSystemTrustStore();
    EXPECT_EQ(subjects(used.trustedRootCertificates), std::vector<std::string>{caCommonName()});
    EXPECT_TRUE(verifiesServer(used));

    TLSConfiguration added = bareClient();
    added.addSystemTrustStore();
    EXPECT_EQ(subjects(added.trustedRootCertificates), std::vector<std::string>{caCommonName()});
    EXPECT_TRUE(verifiesServer(added));
    added.trustedRootCertificates = std::vector{earlierAnchor()};
    const std::string earlierName = subjects(added.trustedRootCertificates).at(0);
    // Called twice on purpose: the CA then stands in the list twice, and the duplicate does not
    // stop verification.
    added.addSystemTrustStore();
    added.addSystemTrustStore();
    EXPECT_EQ(subjects(added.trustedRootCertificates),
              (std::vector<std::string>{earlierName, caCommonName(), caCommonName()}))
        << "appended after what was there, duplicates kept";
    EXPECT_TRUE(verifiesServer(added));
}

// The first call fills the cache from the test CA. The variable is then pointed at an empty
// bundle, so any call that reads the source again fails, and one that succeeds must have used the
// cache.
TEST_F(SystemTrustConfigurationTest, TheCacheServesLaterCallsAndAFailedLoadChangesNothing) {
    TLSConfiguration first = bareClient();
    first.useSystemTrustStore();
    // The source changes: without a forced reload the cached roots are used.
    const fs::path empty = writeText("empty-bundle.pem", "");
    ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
    TLSConfiguration cached = bareClient();
    cached.useSystemTrustStore();
    EXPECT_TRUE(verifiesServer(cached));

    TLSConfiguration forced = bareClient();
    // An anchor is set beforehand so that a failed reload which replaced, cleared or extended the
    // list would be visible.
    forced.trustedRootCertificates = std::vector{earlierAnchor()};
    const auto before = subjects(forced.trustedRootCertificates);
    // Passing true skips the cache and reads the empty bundle, which counts as an error because it
    // yields no root.
    EXPECT_THROW(forced.useSystemTrustStore(true), x509::SystemTrustStoreError);
    EXPECT_THROW(forced.addSystemTrustStore(true), x509::SystemTrustStoreError);
    EXPECT_EQ(subjects(forced.trustedRootCertificates), before);
    EXPECT_EQ(x509::SystemTrustStore::cachedRootCount(), 1u) << "a failed reload keeps the cache";
}

TEST_F(SystemTrustConfigurationTest, EffectiveRootsFallBackToTheSystemOnlyWhenNothingIsConfigured) {
    const Bytes caDER = x509::PEMLoader::loadCertificate(EnginePKI::shared().caCert);
    // One combination of the two places where anchors can be configured, parsed certificates and
    // DER bytes, with the peer verification flag.
    struct Case {
        const char* name;
        std::optional<std::vector<x509::X509Certificate>> roots;
        std::optional<std::vector<Bytes>> derAnchors;
        bool verifyPeer;
        std::vector<std::string> expected;
    };
    const std::string ca = caCommonName();
    const std::string earlier = earlierAnchor().subject().commonName().value_or("");
    // Parsed roots are used if there are any, then DER anchors, and the system roots only when
    // both are empty and the peer is verified. DER anchors that fail to parse give an empty result
    // without the fallback: something was configured, so trust is not widened to the system's
    // roots.
    const std::vector<Case> cases = {
        {"parsed roots win", std::vector{earlierAnchor()}, std::vector<Bytes>{caDER}, true, {earlier}},
        {"empty roots, DER anchors", std::vector<x509::X509Certificate>{}, std::vector<Bytes>{caDER}, true, {ca}},
        {"DER anchors that do not parse", std::nullopt, std::vector<Bytes>{Bytes{0x30, 0x00}}, true, {}},
        {"nothing configured, verifying", std::vector<x509::X509Certificate>{}, std::nullopt, true, {ca}},
        {"nothing configured, not verifying", std::vector<x509::X509Certificate>{}, std::nullopt, false, {}},
        {"empty DER anchors, verifying", std::nullopt, std::vector<Bytes>{}, true, {ca}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that no row depends on roots loaded by an earlier one.
        x509::SystemTrustStore::clearCache();
        TLSConfiguration configuration = bareClient();
        configuration.trustedRootCertificates = c.roots;
        configuration.trustedCACertificates = c.derAnchors;
        configuration.verifyPeer = c.verifyPeer;
        EXPECT_EQ(subjects(configuration.effectiveTrustedRootsWithSystemFallback()), c.expected);
    }
    // A system source that cannot be read gives no anchors, not an error.
    x509::SystemTrustStore::clearCache();
    ::setenv("SSL_CERT_FILE", (fs::path(EnginePKI::shared().dir) / "missing.pem").c_str(), 1);
    EXPECT_TRUE(bareClient().effectiveTrustedRootsWithSystemFallback().empty());
    // The failed read leaves the cache unfilled, so a later call can try the source again instead
    // of being served an empty set.
    EXPECT_FALSE(x509::SystemTrustStore::isCachePopulated());
}

// The paths alone do not make a working server: the handshake fails with paths and succeeds with
// the copy that holds the loaded chain and key.
TEST(TLSConfigurationKeyFiles, WithLoadedCertificatesGivesAServingCopy) {
    const auto& pki = EnginePKI::shared();
    TLSConfiguration paths;
    paths.certificatePath = pki.serverCert;
    paths.privateKeyPath = pki.serverKey;
    const TLSConfiguration loaded = paths.withLoadedCertificates();
    EXPECT_FALSE(paths.certificateChain.has_value()) << "the original is not changed";
    EXPECT_FALSE(paths.signingKey.has_value());
    ASSERT_TRUE(loaded.certificateChain.has_value());
    EXPECT_EQ(*loaded.certificateChain, x509::PEMLoader::loadCertificates(pki.serverCert));
    EXPECT_TRUE(loaded.signingKey.has_value());
    EXPECT_FALSE(verifiesServer(testing::clientConfig(), paths));
    EXPECT_TRUE(verifiesServer(testing::clientConfig(), loaded));

    // The factory reads the files at once, so its result can serve without a further load, and a
    // missing key file is reported here and not during a handshake.
    const TLSConfiguration made = TLSConfiguration::server(pki.serverCert, pki.serverKey, {"h3"});
    EXPECT_EQ(made.alpnProtocols, std::vector<std::string>{"h3"});
    EXPECT_TRUE(verifiesServer(testing::clientConfig(), made));
    EXPECT_THROW((void)TLSConfiguration::server(pki.serverCert, pki.dir + "/missing-key.pem", {"h3"}),
                 x509::PEMLoader::PEMError);
}

// Loading needs both paths, and it runs unless chain and key are both present already.
TEST(TLSConfigurationKeyFiles, LoadingReadsOnlyWhatIsMissingAndFailsWithoutChanges) {
    const auto& pki = EnginePKI::shared();
    const std::string missing = pki.dir + "/missing.pem";

    // With no key path nothing is loaded, although the certificate file is readable, and no error
    // is raised.
    TLSConfiguration onlyCertificate;
    onlyCertificate.certificatePath = pki.serverCert;
    EXPECT_FALSE(onlyCertificate.withLoadedCertificates().certificateChain.has_value());

    // Chain and key both there: the paths are not read at all.
    TLSConfiguration complete = serverConfig();
    // Neither path exists, so reading either would throw. A successful handshake shows that the
    // chain and key already held were used.
    complete.certificatePath = missing;
    complete.privateKeyPath = missing;
    EXPECT_TRUE(verifiesServer(testing::clientConfig(), complete.withLoadedCertificates()));

    // A chain without its key: both are read again, the chain replaced.
    TLSConfiguration chainOnly;
    // These three bytes are no certificate. If they survived the load, the handshake below could
    // not succeed.
    chainOnly.certificateChain = std::vector<Bytes>{Bytes{1, 2, 3}};
    chainOnly.certificatePath = pki.serverCert;
    chainOnly.privateKeyPath = pki.serverKey;
    const TLSConfiguration reloaded = chainOnly.withLoadedCertificates();
    EXPECT_EQ(*reloaded.certificateChain, x509::PEMLoader::loadCertificates(pki.serverCert));
    EXPECT_TRUE(verifiesServer(testing::clientConfig(), reloaded));

    // A key file that cannot be read: thrown, nothing changed.
    TLSConfiguration broken;
    // The certificate file is good and only the key is missing, so a load that stored the chain
    // before reading the key would leave it behind.
    broken.certificatePath = pki.serverCert;
    broken.privateKeyPath = missing;
    EXPECT_THROW((void)broken.withLoadedCertificates(), x509::PEMLoader::PEMError);
    // loadFromPaths changes the object it is called on, unlike withLoadedCertificates, so the two
    // checks below matter most for this call.
    EXPECT_THROW(broken.loadFromPaths(), x509::PEMLoader::PEMError);
    EXPECT_FALSE(broken.certificateChain.has_value());
    EXPECT_FALSE(broken.signingKey.has_value());
}

}  // namespace
}  // namespace corvalis::tls
