// The system trust store: the CA bundle (SSL_CERT_FILE honoured), cached once per process.

#include <gtest/gtest.h>

#include <cstdlib>

#include "corvalis/x509/system_trust_store.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

// Clears the cache and unsets the variable both before and after a test, because both belong to
// the process and outlive the test object. Without this, a list loaded by one test would be served
// to the next.
class SystemTrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        SystemTrustStore::clearCache();
        ::unsetenv("SSL_CERT_FILE");
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        SystemTrustStore::clearCache();
    }
};

TEST_F(SystemTrustStoreTest, LoadsTheSystemBundleOnce) {
    EXPECT_FALSE(SystemTrustStore::isCachePopulated());
    EXPECT_FALSE(SystemTrustStore::cachedRootCount().has_value());
    const auto roots = SystemTrustStore::loadSystemRoots();
    // The exact count depends on the machine's bundle, so only a lower bound is checked.
    EXPECT_GT(roots.size(), 50u);
    EXPECT_TRUE(SystemTrustStore::isCachePopulated());
    EXPECT_EQ(SystemTrustStore::cachedRootCount(), roots.size());

    // Later calls are served from the cache even when the source changes.
    testing::TestPKI pki;
    pki.make({.name = "r", .subject = "/CN=Only Root", .keyType = "ED25519"});
    ::setenv("SSL_CERT_FILE", pki.certPath("r").c_str(), 1);
    // The size tells which source was used: the new file holds one certificate, the cached list
    // more than fifty.
    EXPECT_EQ(SystemTrustStore::loadSystemRoots().size(), roots.size());
    // A forced reload reads the new source.
    const auto reloaded = SystemTrustStore::loadSystemRoots(true);
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0].subject().commonName(), "Only Root");
}

TEST_F(SystemTrustStoreTest, DamagedBlocksAreSkippedAndEmptyBundlesFail) {
    testing::TestPKI pki;
    pki.make({.name = "r", .subject = "/CN=Good Root", .keyType = "ED25519"});
    const std::string good = testing::readText(pki.certPath("r"));
    // The two damaged blocks fail at different stages: "!!!!" is not base64 at all, while "AAAA"
    // decodes to three zero bytes that are not a certificate.
    const std::string bundle = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + good;
    testing::writeText(pki.dir().file("bundle.pem"), bundle);
    ::setenv("SSL_CERT_FILE", pki.dir().file("bundle.pem").c_str(), 1);
    EXPECT_EQ(SystemTrustStore::loadSystemRoots().size(), 1u);

    // A bundle where nothing parses: the error, and a forced reload keeps the old list.
    testing::writeText(pki.dir().file("bad.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    ::setenv("SSL_CERT_FILE", pki.dir().file("bad.pem").c_str(), 1);
    try {
        (void)SystemTrustStore::loadSystemRoots(true);
        FAIL();
    } catch (const SystemTrustStoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No system root certificates found: No root certificates were loaded from the system trust store");
    }
    // The count is still that of bundle.pem, so the failed reload did not empty the cache.
    EXPECT_EQ(SystemTrustStore::cachedRootCount(), 1u);

    // With no old list to keep, a plain load has to read bad.pem and throw, and the failure must
    // not count as a populated cache.
    SystemTrustStore::clearCache();
    EXPECT_THROW((void)SystemTrustStore::loadSystemRoots(), SystemTrustStoreError);
    EXPECT_FALSE(SystemTrustStore::isCachePopulated());
    EXPECT_FALSE(SystemTrustStore::cachedRootCount().has_value());
    // Same unusable bundle, but this call answers with an empty list instead of throwing.
    EXPECT_TRUE(SystemTrustStore::cachedOrLoadedRootsOrEmpty().empty());

    ::setenv("SSL_CERT_FILE", pki.dir().file("missing.pem").c_str(), 1);
    // No forced reload is needed here, since the failed loads above left the cache empty.
    try {
        (void)SystemTrustStore::loadSystemRoots();
        FAIL();
    } catch (const SystemTrustStoreError& e) {
        EXPECT_EQ(e.kind(), SystemTrustStoreError::Kind::fileSystemError);
    }
}

}  // namespace
}  // namespace corvalis::x509
