// Chain validation against a test PKI made with openssl at test time; where the
// rules coincide, accept/reject agrees with `openssl verify -x509_strict`.

#include <gtest/gtest.h>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/x509_validator.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

using testing::CertSpec;
using testing::TestPKI;

// The extensions of every CA in the tests that sets no special ones. There is no pathlen, so these
// CAs put no limit on the depth below them. The string has no final newline: whoever appends a
// further extension must start it with "\n", as the nameConstraints cases do.
const std::string kValidatorCA = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid";
// Unlike kValidatorCA this ends in a newline, so the next extension is appended directly. It holds
// neither an extended key usage nor a subjectAltName; each leaf adds its own.
const std::string kValidatorLeafBase = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n"
                              "authorityKeyIdentifier=keyid\n";

// The subjectAltName comes last and without a newline, so a caller can extend the result in two
// ways: further names follow a comma inside `san`, and a further extension follows "\n" after the
// returned string.
std::string validatorServerLeaf(const std::string& san) { return kValidatorLeafBase + "extendedKeyUsage=serverAuth\nsubjectAltName=" + san; }

// The default for `at` is evaluated at each call, so options made without a time are valid for the
// moment they were made, not for program start.
X509ValidationOptions validatorServerOptions(const std::string& host, TimePoint at = currentTime()) {
    X509ValidationOptions o;
    o.requiredEKU = RequiredEKU::serverAuth;
    o.hostname = host;
    o.validationTime = at;
    return o;
}

// On acceptance `text` stays empty, so comparing it with an empty string checks for acceptance
// and, on failure, prints the reason for the rejection.
struct Outcome {
    bool accepted = false;
    std::string text;
};

// Looks the certificates up by name, hands the intermediates over in the order given, and turns an
// X509Error into its text. The validated chain is dropped; tests that inspect it call
// X509Validator themselves.
Outcome validate(const TestPKI& pki, const std::vector<std::string>& roots, const std::string& leaf,
                 const std::vector<std::string>& intermediates, const X509ValidationOptions& options) {
    std::vector<X509Certificate> trusted;
    for (const auto& r : roots) trusted.push_back(pki.cert(r));
    std::vector<X509Certificate> chain;
    for (const auto& i : intermediates) chain.push_back(pki.cert(i));
    // The leaf is loaded inside the try block, so an X509Error from parsing it counts as a
    // rejection too. Roots and intermediates are loaded before it, and an error there leaves the
    // function and fails the test. Other exception types are not caught either.
    try {
        (void)X509Validator(trusted, options).buildValidatedChain(pki.cert(leaf), chain);
        return {true, {}};
    } catch (const X509Error& e) {
        return {false, e.what()};
    }
}

/// openssl verify's verdict on the same question.
bool opensslAccepts(const TestPKI& pki, const std::vector<std::string>& roots, const std::string& leaf,
                    const std::vector<std::string>& intermediates, const std::string& host,
                    std::optional<TimePoint> at = std::nullopt) {
    // Only file paths are passed on, so openssl reads the certificates itself and its verdict does
    // not depend on the parser under test. An unset `at` is handed over as it is.
    std::vector<std::string> rootPaths, intermediatePaths;
    for (const auto& r : roots) rootPaths.push_back(pki.certPath(r));
    for (const auto& i : intermediates) intermediatePaths.push_back(pki.certPath(i));
    return testing::opensslVerifyAccepts(pki.dir(), rootPaths, pki.certPath(leaf), intermediatePaths, host, at);
}

// The parameter is the key type used for all certificates of one chain.
class ChainPerKeyType : public ::testing::TestWithParam<std::string> {};

TEST_P(ChainPerKeyType, ValidChainIsAcceptedLikeOpenSSL) {
    TestPKI pki;
    const std::string key = GetParam();
    // The digest has to fit the signing key: SignatureAlgorithmRules expects a P-384 issuer that
    // signs with sha256 to be refused. All certificates here share one key type, so one digest
    // serves them all.
    const std::string digest = key == "P-384" ? "sha384" : "sha256";
    // A spec without an issuer gives a self-signed certificate, which is how the roots in these
    // tests are made.
    pki.make({.name = "root", .subject = "/O=Test/CN=Root " + key, .keyType = key, .extensions = kValidatorCA, .days = 3650,
              .digest = digest});
    pki.make({.name = "int", .subject = "/O=Test/CN=Intermediate", .keyType = key, .issuer = "root", .extensions = kValidatorCA,
              .digest = digest});
    pki.make({.name = "leaf", .subject = "/CN=api.zone.example", .keyType = key, .issuer = "int",
              .extensions = validatorServerLeaf("DNS:api.zone.example"), .digest = digest});
    std::vector<X509Certificate> roots{pki.cert("root")};
    const auto chain = X509Validator(roots, validatorServerOptions("api.zone.example"))
                           .buildValidatedChain(pki.cert("leaf"), {pki.cert("int")});
    // Leaf, intermediate, root. The call passes only the intermediate, so the third certificate
    // comes from the trust store.
    ASSERT_EQ(chain.chain.size(), 3u);
    // The full encodings are compared, because another certificate could carry the same subject
    // and key, as TheAnchorIsTheTrustedRootNotThePeersCopy shows.
    EXPECT_EQ(chain.root().derEncoded(), pki.cert("root").derEncoded());
    EXPECT_EQ(chain.leafIssuer()->subject(), pki.cert("int").subject());
    EXPECT_TRUE(opensslAccepts(pki, {"root"}, "leaf", {"int"}, "api.zone.example"));

    // The peer also sends the root: its copy anchors the chain.
    EXPECT_TRUE(validate(pki, {"root"}, "leaf", {"int", "root"}, validatorServerOptions("api.zone.example")).accepted);
    // Without the intermediate there is no issuer.
    const auto missing = validate(pki, {"root"}, "leaf", {}, validatorServerOptions("api.zone.example"));
    // The text names the issuer the leaf asks for, with the most specific attribute first: the
    // subject "/O=Test/CN=Intermediate" is printed as "CN=Intermediate,O=Test".
    EXPECT_EQ(missing.text, "Issuer certificate not found: CN=Intermediate,O=Test");
    EXPECT_FALSE(opensslAccepts(pki, {"root"}, "leaf", {}, "api.zone.example"));
    // A different trust store: untrusted root.
    pki.make({.name = "other", .subject = "/CN=Other Root", .keyType = key, .extensions = kValidatorCA, .digest = digest});
    // Since the peer sends the root as well, no issuer is missing and the path ends at a
    // self-signed certificate. The failure is therefore about trust, with a different text from
    // the case above.
    const auto untrusted = validate(pki, {"other"}, "leaf", {"int", "root"}, validatorServerOptions("api.zone.example"));
    EXPECT_EQ(untrusted.text, "Certificate chain does not lead to a trusted root");
    EXPECT_FALSE(opensslAccepts(pki, {"other"}, "leaf", {"int", "root"}, "api.zone.example"));
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, ChainPerKeyType, ::testing::Values("P-256", "P-384", "ED25519"));

/// One PKI for the single-fault cases: root, intermediate, and leaves.
class ChainCases : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the three certificates are generated only
    // once. Tests add their own to the same PKI and these stay there for later tests, so a new
    // certificate needs a name no other test in the suite uses.
    static void SetUpTestSuite() {
        pki_ = new TestPKI();
        pki_->make({.name = "root", .subject = "/CN=Case Root", .keyType = "P-384", .extensions = kValidatorCA, .days = 3650,
                    .digest = "sha384"});
        // The digest follows the signer's key, not the certificate's own. This P-256 intermediate
        // is signed by the P-384 root and needs sha384, while the leaf below it is signed with
        // P-256 and keeps the default.
        pki_->make({.name = "int", .subject = "/CN=Case Intermediate", .keyType = "P-256", .issuer = "root",
                    .extensions = kValidatorCA, .days = 365, .digest = "sha384"});
        // Ten days is far less than the 365 and 3650 of its issuers, so ValidityPeriod can move
        // the clock just past the leaf's end while both CAs are still valid.
        pki_->make({.name = "leaf", .subject = "/CN=api.zone.example", .issuer = "int",
                    .extensions = validatorServerLeaf("DNS:zone.example,DNS:*.zone.example"), .days = 10});
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Static because the suite-level set-up and tear-down run without a fixture object. The suite
    // owns the object and frees it in TearDownTestSuite.
    static TestPKI* pki_;

    // One row of a table of validations against "root". `expectedText` does double duty: it is the
    // exact error text, and its being empty is also the verdict expected from openssl. Rows where
    // the two validators differ on purpose must turn `compareWithOpenSSL` off. An unset `at` means
    // the present time.
    struct Case {
        std::string label;
        std::string leaf;
        std::vector<std::string> intermediates;
        std::string host;
        std::string expectedText;  // empty: accepted
        bool compareWithOpenSSL = true;
        std::optional<TimePoint> at;
    };

    void run(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Adds the label to any failure message, since all rows share the same check lines.
            // The checks do not abort, so one failing row does not hide the rows after it.
            SCOPED_TRACE(c.label);
            const auto outcome = validate(*pki_, {"root"}, c.leaf, c.intermediates,
                                          validatorServerOptions(c.host, c.at.value_or(currentTime())));
            EXPECT_EQ(outcome.text, c.expectedText);
            if (c.compareWithOpenSSL) {
                // Only accept or reject is compared, never the wording, which differs between the
                // two.
                EXPECT_EQ(opensslAccepts(*pki_, {"root"}, c.leaf, c.intermediates, c.host, c.at), c.expectedText.empty());
            }
        }
    }
};
TestPKI* ChainCases::pki_ = nullptr;

// The leaf lists zone.example beside *.zone.example because the wildcard stands for exactly one
// label. It covers "api" in api.zone.example, but in a.b.zone.example it would have to cover
// "a.b", so that name is refused. The error text lists all names of the certificate in their
// order.
TEST_F(ChainCases, HostNamesAndWildcards) {
    run({
        {"wildcard label", "leaf", {"int"}, "api.zone.example", ""},
        {"exact name", "leaf", {"int"}, "zone.example", ""},
        {"case-insensitive", "leaf", {"int"}, "API.Zone.EXAMPLE", ""},
        {"wildcard spans one label only", "leaf", {"int"}, "a.b.zone.example",
         "Hostname mismatch: expected a.b.zone.example, certificate has [\"zone.example\", \"*.zone.example\"]"},
        {"wrong host", "leaf", {"int"}, "other.example",
         "Hostname mismatch: expected other.example, certificate has [\"zone.example\", \"*.zone.example\"]"},
    });
}

TEST_F(ChainCases, ValidityPeriod) {
    // The limits are read from the parsed certificate, not computed from the number of days, so
    // each row sits exactly on or next to a boundary. Certificate times have whole seconds, which
    // makes one second the smallest step: with notAfter = T, both T-1 and T pass and T+1 fails.
    const auto leaf = pki_->cert("leaf");
    run({
        // Both ends are inclusive here; openssl counts notAfter itself as expired.
        {"at notAfter", "leaf", {"int"}, "api.zone.example", "", false, leaf.validity().notAfter},
        {"just before notAfter", "leaf", {"int"}, "api.zone.example", "", true,
         leaf.validity().notAfter - std::chrono::seconds(1)},
        {"one second after notAfter", "leaf", {"int"}, "api.zone.example",
         "Certificate expired on " + formatDateText(leaf.validity().notAfter), true,
         leaf.validity().notAfter + std::chrono::seconds(1)},
        {"before notBefore", "leaf", {"int"}, "api.zone.example",
         "Certificate not valid until " + formatDateText(leaf.validity().notBefore), true,
         leaf.validity().notBefore - std::chrono::seconds(1)},
    });
}

TEST_F(ChainCases, LeafFaults) {
    // Each leaf in this test is signed by the sound intermediate and departs from a good server
    // leaf in one respect, so the expected text can only come from that one check.
    pki_->make({.name = "ip", .subject = "/CN=ip leaf", .issuer = "int", .extensions = validatorServerLeaf("IP:127.0.0.1")});
    pki_->make({.name = "client", .subject = "/CN=api.zone.example", .issuer = "int",
                .extensions = kValidatorLeafBase + "extendedKeyUsage=clientAuth\nsubjectAltName=DNS:api.zone.example"});
    // The value is a well-formed DER NULL. What counts is the critical flag: a validator that does
    // not know a critical extension must reject the certificate instead of ignoring it.
    pki_->make({.name = "critical", .subject = "/CN=api.zone.example", .issuer = "int",
                .extensions = validatorServerLeaf("DNS:api.zone.example") + "\n1.2.3.4=critical,DER:05:00"});
    // The extensions are spelled out because kValidatorLeafBase already contains digitalSignature.
    // The validator insists on that bit, and the row for this leaf is not compared with openssl.
    pki_->make({.name = "nods", .subject = "/CN=api.zone.example", .issuer = "int",
                .extensions = "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nsubjectKeyIdentifier=hash\n"
                              "authorityKeyIdentifier=keyid\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:api.zone.example"});
    // In the extended key usage row, the identifier ending in 3.1 is serverAuth, asked for by
    // validatorServerOptions, and the one ending in 3.2 is clientAuth, the only usage in the
    // certificate.
    run({
        // An IP literal host is compared with iPAddress entries (as -verify_ip does).
        {"IP SAN", "ip", {"int"}, "127.0.0.1", ""},
        {"IP SAN, another address", "ip", {"int"}, "127.0.0.2",
         "Hostname mismatch: expected 127.0.0.2, certificate has [\"127.0.0.1\"]"},
        {"clientAuth only", "client", {"int"}, "api.zone.example",
         "Invalid Extended Key Usage: required 1.3.6.1.5.5.7.3.1, found 1.3.6.1.5.5.7.3.2"},
        {"unknown critical extension", "critical", {"int"}, "api.zone.example",
         "Invalid extension 1.2.3.4: unrecognised critical extension"},
        {"no digitalSignature", "nods", {"int"}, "api.zone.example", "Invalid key usage: Certificate missing digitalSignature",
         false},
    });
}

TEST_F(ChainCases, CAFaults) {
    // It keeps keyCertSign on purpose, so that CA:FALSE is the only thing that stops it from being
    // an issuer.
    pki_->make({.name = "notca", .subject = "/CN=Not A CA", .issuer = "root",
                .extensions = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign,digitalSignature\n"
                              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid",
                .digest = "sha384"});
    pki_->make({.name = "under-notca", .subject = "/CN=api.zone.example", .issuer = "notca",
                .extensions = validatorServerLeaf("DNS:api.zone.example")});
    // With pathlen:0 this CA may issue leaves but no further CA. Below it come "below-len0" and
    // then the leaf "deep", which makes one intermediate under the constraint: allowed 0, actual
    // 1.
    pki_->make({.name = "len0", .subject = "/CN=Pathlen Zero", .issuer = "root",
                .extensions = "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n"
                              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid",
                .digest = "sha384"});
    pki_->make({.name = "below-len0", .subject = "/CN=Second Intermediate", .issuer = "len0", .extensions = kValidatorCA});
    pki_->make({.name = "deep", .subject = "/CN=api.zone.example", .issuer = "below-len0",
                .extensions = validatorServerLeaf("DNS:api.zone.example")});
    // Permits zone.example and the names below it. Each of the three leaves that follow asks for
    // its own name as host, so the host check would pass and only the constraint decides.
    pki_->make({.name = "nc", .subject = "/CN=Constrained", .issuer = "root",
                .extensions = kValidatorCA + "\nnameConstraints=critical,permitted;DNS:zone.example", .digest = "sha384"});
    pki_->make({.name = "nc-in", .subject = "/CN=api.zone.example", .issuer = "nc",
                .extensions = validatorServerLeaf("DNS:api.zone.example")});
    pki_->make({.name = "nc-out", .subject = "/CN=other.example", .issuer = "nc",
                .extensions = validatorServerLeaf("DNS:other.example")});
    // As plain text "badzone.example" ends in "zone.example", yet it is a different domain. A
    // comparison by bare suffix would let it through; the match has to begin at a label boundary.
    pki_->make({.name = "nc-badzone", .subject = "/CN=badzone.example", .issuer = "nc",
                .extensions = validatorServerLeaf("DNS:badzone.example")});
    run({
        {"CA:false intermediate", "under-notca", {"notca"}, "api.zone.example",
         "Certificate is not a CA but was used to sign another certificate"},
        {"path length exceeded", "deep", {"below-len0", "len0"}, "api.zone.example",
         "Path length constraint exceeded: allowed 0, actual 1"},
        {"within name constraints", "nc-in", {"nc"}, "api.zone.example", ""},
        {"outside name constraints", "nc-out", {"nc"}, "other.example",
         "Name Constraints violation: DNS:other.example - not within permitted Name Constraints"},
        {"suffix is not a subdomain", "nc-badzone", {"nc"}, "badzone.example",
         "Name Constraints violation: DNS:badzone.example - not within permitted Name Constraints"},
    });
}

TEST_F(ChainCases, NameConstraintForms) {
    pki_->make({.name = "dot", .subject = "/CN=Dot Constrained", .issuer = "root",
                .extensions = kValidatorCA + "\nnameConstraints=critical,permitted;DNS:.zone.example", .digest = "sha384"});
    // This CA has no subjectAltName, so its commonName "Example Intermediate CA" is what gets
    // checked against the constraint of its issuer. The leaf below it lies inside the zone, so the
    // rejection can only come from the intermediate.
    pki_->make({.name = "under-dot", .subject = "/CN=Example Intermediate CA", .issuer = "dot", .extensions = kValidatorCA});
    pki_->make({.name = "leaf-under-dot", .subject = "/CN=api.zone.example", .issuer = "under-dot",
                .extensions = validatorServerLeaf("DNS:api.zone.example")});
    // Every name in the certificate must be permitted, not just the requested host. The host is
    // api.zone.example, and zone.example is there to test the leading-dot form on the zone itself.
    pki_->make({.name = "direct-dot", .subject = "/CN=zone.example", .issuer = "dot",
                .extensions = validatorServerLeaf("DNS:zone.example,DNS:api.zone.example")});
    // With only an excluded subtree, whatever lies outside it stays allowed: api.zone.example
    // falls under zone.example and is refused, api.other.example passes.
    pki_->make({.name = "excl", .subject = "/CN=Excluding", .issuer = "root",
                .extensions = kValidatorCA + "\nnameConstraints=critical,excluded;DNS:zone.example", .digest = "sha384"});
    pki_->make({.name = "excl-hit", .subject = "/CN=api.zone.example", .issuer = "excl",
                .extensions = validatorServerLeaf("DNS:api.zone.example")});
    pki_->make({.name = "excl-miss", .subject = "/CN=api.other.example", .issuer = "excl",
                .extensions = validatorServerLeaf("DNS:api.other.example")});
    pki_->make({.name = "email-only", .subject = "/CN=Email Constrained", .issuer = "root",
                .extensions = kValidatorCA + "\nnameConstraints=critical,permitted;email:zone.example", .digest = "sha384"});
    pki_->make({.name = "under-email", .subject = "/CN=api.other.example", .issuer = "email-only",
                .extensions = validatorServerLeaf("DNS:api.other.example")});
    run({
        // Intermediates below a constrained CA are checked like the leaf (by their
        // commonName when they have no dNSName); openssl does not apply DNS
        // constraints to a CA's commonName.
        {"intermediate outside leading-dot constraint", "leaf-under-dot", {"under-dot", "dot"}, "api.zone.example",
         "Name Constraints violation: DNS:Example Intermediate CA - not within permitted Name Constraints", false},
        // Here a leading-dot constraint also permits the zone itself; openssl
        // permits only names below it.
        {"leading-dot constraint permits the zone and below", "direct-dot", {"dot"}, "api.zone.example", "", false},
        {"excluded subtree", "excl-hit", {"excl"}, "api.zone.example",
         "Name Constraints violation: DNS:api.zone.example - excluded by Name Constraints"},
        {"outside the excluded subtree", "excl-miss", {"excl"}, "api.other.example", ""},
        // Only rfc822Name subtrees: the extension counts, and no dNSName restricts.
        {"email-only constraints leave DNS names free", "under-email", {"email-only"}, "api.other.example", ""},
    });
}

TEST_F(ChainCases, BadSignature) {
    auto der = pki_->der("leaf");
    // The signature is the last field of a certificate, so a byte five from the end lies within
    // it. Flipping one bit leaves the lengths and the signed part untouched, so the certificate
    // still parses and only the signature check can fail.
    der[der.size() - 5] ^= 0x01;  // inside the signature
    const auto leaf = X509Certificate::parse(der);
    try {
        (void)X509Validator({pki_->cert("root")}, validatorServerOptions("api.zone.example"))
            .buildValidatedChain(leaf, {pki_->cert("int")});
        FAIL();
    } catch (const X509Error& e) {
        // Checks the kind of error, so a rejection for some other reason does not pass for a
        // detected bad signature.
        EXPECT_EQ(e.kind(), X509Error::Kind::signatureVerificationFailed);
    }
    testing::writeBytes(pki_->dir().file("badsig.der"), der);
    // Converts the altered DER into the file that certPath names, so opensslAccepts can find
    // "badsig" although make() never created it.
    testing::openssl({"x509", "-inform", "DER", "-in", pki_->dir().file("badsig.der"), "-out", pki_->certPath("badsig")});
    EXPECT_FALSE(opensslAccepts(*pki_, {"root"}, "badsig", {"int"}, "api.zone.example"));
}

TEST_F(ChainCases, ServerCertificateWithoutHostNameFails) {
    auto options = validatorServerOptions("x");
    // A server check without a host name has to fail, not skip the name comparison; otherwise a
    // forgotten setting would accept a certificate for any host.
    options.hostname.reset();
    const auto outcome = validate(*pki_, {"root"}, "leaf", {"int"}, options);
    EXPECT_EQ(outcome.text,
              "Hostname mismatch: expected (no server name configured), certificate has [\"zone.example\", \"*.zone.example\"]");
    // Client certificates need no host name, so the same options now pass. The extended key usage
    // check is switched off because this leaf carries only serverAuth.
    options.requiredEKU = RequiredEKU::clientAuth;
    options.checkExtendedKeyUsage = false;
    EXPECT_TRUE(validate(*pki_, {"root"}, "leaf", {"int"}, options).accepted);
}

TEST(ChainBuilding, CrossSignedRoot) {
    TestPKI pki;
    pki.make({.name = "old", .subject = "/CN=Old Root", .extensions = kValidatorCA, .days = 3650});
    pki.make({.name = "new", .subject = "/CN=New Root", .extensions = kValidatorCA, .days = 3650});
    // The new root's name and key, signed by the old root.
    pki.make({.name = "cross", .subject = "/CN=New Root", .issuer = "old", .extensions = kValidatorCA, .reuseKeyOf = "new"});
    // Signed with the key that "new" and "cross" share and naming their common subject as issuer,
    // so either of the two can stand above it.
    pki.make({.name = "int", .subject = "/CN=Issuing CA", .issuer = "new", .extensions = kValidatorCA});
    pki.make({.name = "leaf", .subject = "/CN=a.example", .issuer = "int", .extensions = validatorServerLeaf("DNS:a.example")});

    // Trusting the new root: the cross certificate stands for it.
    std::vector<X509Certificate> roots{pki.cert("new")};
    const auto chain = X509Validator(roots, validatorServerOptions("a.example"))
                           .buildValidatedChain(pki.cert("leaf"), {pki.cert("int"), pki.cert("cross")});
    // The trusted root takes the place of the cross certificate: leaf, issuing CA, new root. Had
    // the path run through the cross certificate, it would have ended at the old root, which is
    // not trusted here.
    ASSERT_EQ(chain.chain.size(), 3u);
    EXPECT_EQ(chain.root().derEncoded(), pki.cert("new").derEncoded());
    EXPECT_TRUE(opensslAccepts(pki, {"new"}, "leaf", {"int", "cross"}, "a.example"));
    // Trusting only the old root: leaf, issuing CA, cross certificate, old root.
    const auto viaOld = X509Validator({pki.cert("old")}, validatorServerOptions("a.example"))
                            .buildValidatedChain(pki.cert("leaf"), {pki.cert("int"), pki.cert("cross")});
    ASSERT_EQ(viaOld.chain.size(), 4u);
    EXPECT_EQ(viaOld.root().subject(), pki.cert("old").subject());
    EXPECT_TRUE(opensslAccepts(pki, {"old"}, "leaf", {"int", "cross"}, "a.example"));
}

TEST(ChainBuilding, TheAnchorIsTheTrustedRootNotThePeersCopy) {
    TestPKI pki;
    // digitalSignature is there for the last part of this test, where the root itself stands in
    // the leaf's place. Without it that case could end in the key usage error instead of the name
    // mismatch.
    const std::string rootExtensions =
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\nsubjectKeyIdentifier=hash";
    pki.make({.name = "root", .subject = "/CN=Root", .extensions = rootExtensions, .days = 3650});
    pki.make({.name = "leaf", .subject = "/CN=a.example", .issuer = "root", .extensions = validatorServerLeaf("DNS:a.example")});
    // The peer sends a re-issued copy of the root (same name and key) that has expired.
    pki.make({.name = "stale", .subject = "/CN=Root", .extensions = kValidatorCA + "\nnameConstraints=critical,excluded;DNS:a.example",
              .days = 1, .reuseKeyOf = "root"});
    // Three days on, the peer's one-day copy has expired, while the root and the leaf are still
    // valid. The copy also excludes a.example, so using it in any way would make validation fail.
    const auto later = currentTime() + std::chrono::hours(24 * 3);
    const auto chain = X509Validator({pki.cert("root")}, validatorServerOptions("a.example", later))
                           .buildValidatedChain(pki.cert("leaf"), {pki.cert("stale")});
    EXPECT_EQ(chain.root().derEncoded(), pki.cert("root").derEncoded());

    // A leaf that carries the root's name and key but no valid signature: the
    // trusted root itself is what stands in the chain, with its own names.
    const auto forger = SigningKey::generateP256();
    const auto root = pki.cert("root");
    const Bytes san = ASN1Builder::x509Extension(std::vector<std::uint64_t>{2, 5, 29, 17}, false,
                                                 ASN1Builder::sequence({ASN1Builder::encode(ASN1Tag::contextSpecific(2, false),
                                                                                            Bytes{'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'})}));
    auto forged = X509Certificate::parse(testing::buildCertificate("Root", "Somebody", root.subjectPublicKeyInfoDER(), {san},
                                                                   forger, currentTime() - std::chrono::hours(1),
                                                                   currentTime() + std::chrono::hours(1)));
    try {
        (void)X509Validator({root}, validatorServerOptions("a.example")).buildValidatedChain(forged, {});
        FAIL() << "forged leaf accepted";
    } catch (const X509Error& e) {
        // The names listed are those of the trusted root, which has no subjectAltName and so falls
        // back to its commonName "Root". The a.example inside the forged certificate never counts.
        EXPECT_EQ(std::string(e.what()), "Hostname mismatch: expected a.example, certificate has [\"Root\"]");
    }
}

TEST(ChainBuilding, SelfSignedLeafAndDepthLimit) {
    TestPKI pki;
    pki.make({.name = "self", .subject = "/CN=self.example", .extensions = validatorServerLeaf("DNS:self.example")});
    const auto self = validate(pki, {}, "self", {}, validatorServerOptions("self.example"));
    EXPECT_EQ(self.text, "Self-signed certificate is not in the trust store");
    // With this option the self-signed leaf is accepted although the trust store is empty.
    auto allow = validatorServerOptions("self.example");
    allow.allowSelfSigned = true;
    EXPECT_TRUE(validate(pki, {}, "self", {}, allow).accepted);

    // Root, three intermediates, leaf; a depth limit of 2 is exceeded.
    pki.make({.name = "r", .subject = "/CN=R", .extensions = kValidatorCA, .days = 3650});
    pki.make({.name = "i1", .subject = "/CN=I1", .issuer = "r", .extensions = kValidatorCA});
    pki.make({.name = "i2", .subject = "/CN=I2", .issuer = "i1", .extensions = kValidatorCA});
    pki.make({.name = "i3", .subject = "/CN=I3", .issuer = "i2", .extensions = kValidatorCA});
    pki.make({.name = "l", .subject = "/CN=l.example", .issuer = "i3", .extensions = validatorServerLeaf("DNS:l.example")});
    // With three intermediates the text reports 3 against the limit of 2. The second run raises
    // the limit to 4 and also reverses the list, which shows that the peer may send its
    // intermediates in any order.
    auto shallow = validatorServerOptions("l.example");
    shallow.maxChainDepth = 2;
    EXPECT_EQ(validate(pki, {"r"}, "l", {"i1", "i2", "i3"}, shallow).text,
              "Path length constraint exceeded: allowed 2, actual 3");
    shallow.maxChainDepth = 4;
    EXPECT_TRUE(validate(pki, {"r"}, "l", {"i3", "i2", "i1"}, shallow).accepted);
}

TEST(ChainBuilding, SignatureAlgorithmRules) {
    TestPKI pki;
    pki.make({.name = "p384", .subject = "/CN=P384 Root", .keyType = "P-384", .extensions = kValidatorCA, .days = 3650,
              .digest = "sha384"});
    // The digest is tied to the issuer's curve. The leaf is signed by a P-384 key with sha256, and
    // that pairing is refused with the algorithm mismatch text.
    pki.make({.name = "leaf256", .subject = "/CN=a.example", .issuer = "p384", .extensions = validatorServerLeaf("DNS:a.example"),
              .digest = "sha256"});
    EXPECT_EQ(validate(pki, {"p384"}, "leaf256", {}, validatorServerOptions("a.example")).text,
              "Signature algorithm in TBSCertificate does not match outer signature");
    pki.make({.name = "p256", .subject = "/CN=P256 Root", .extensions = kValidatorCA, .days = 3650});
    // The identifier in the expected text is ECDSA with SHA-512, which is refused as an algorithm.
    pki.make({.name = "leaf512", .subject = "/CN=a.example", .issuer = "p256", .extensions = validatorServerLeaf("DNS:a.example"),
              .digest = "sha512"});
    EXPECT_EQ(validate(pki, {"p256"}, "leaf512", {}, validatorServerOptions("a.example")).text,
              "Unsupported signature algorithm: 1.2.840.10045.4.3.4");
    // An RSA root can still be parsed and put in the trust store, as validate loads it outside its
    // try block. The error appears only when its key is needed to check the leaf's signature.
    pki.make({.name = "rsa", .subject = "/CN=RSA Root", .keyType = "RSA", .extensions = kValidatorCA, .days = 3650});
    pki.make({.name = "underrsa", .subject = "/CN=a.example", .issuer = "rsa", .extensions = validatorServerLeaf("DNS:a.example")});
    EXPECT_EQ(validate(pki, {"rsa"}, "underrsa", {}, validatorServerOptions("a.example")).text,
              "Invalid public key: Failed to extract issuer public key: Unsupported public key algorithm: Unsupported public key type");
}

TEST(NameChecks, DNSNameSyntaxAndURIs) {
    TestPKI pki;
    pki.make({.name = "r", .subject = "/CN=R", .extensions = kValidatorCA, .days = 3650});
    // Pairs of a subjectAltName and its expected error, empty for acceptance. A wildcard must be
    // the whole leftmost label, a label may not be empty or begin or end with a hyphen, and 64
    // letters is one more than the 63 a DNS label may have. A URI needs a scheme: "urn:" is one,
    // while host.example/path has none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DNS:*.zone.example,URI:urn:example:thing", ""},
        {"DNS:a.*.zone.example", "Malformed Subject Alternative Name: dNSName = a.*.zone.example"},
        {"DNS:*a.zone.example", "Malformed Subject Alternative Name: dNSName = *a.zone.example"},
        {"DNS:-a.zone.example", "Malformed Subject Alternative Name: dNSName = -a.zone.example"},
        {"DNS:a-.zone.example", "Malformed Subject Alternative Name: dNSName = a-.zone.example"},
        {"DNS:a..zone.example", "Malformed Subject Alternative Name: dNSName = a..zone.example"},
        {"DNS:" + std::string(64, 'a') + ".example", "Malformed Subject Alternative Name: dNSName = " + std::string(64, 'a') + ".example"},
        {"URI:host.example/path", "Malformed Subject Alternative Name: uniformResourceIdentifier = host.example/path"},
    };
    int n = 0;
    for (const auto& [san, text] : cases) {
        SCOPED_TRACE(san);
        const std::string name = "l" + std::to_string(n++);
        // The well-formed ok.example is added to every certificate and used as the host, so the
        // name check itself would pass. A rejection thus shows that one malformed entry spoils the
        // whole certificate, even if another entry matches.
        pki.make({.name = name, .subject = "/CN=x", .issuer = "r", .extensions = validatorServerLeaf(san + ",DNS:ok.example")});
        EXPECT_EQ(validate(pki, {"r"}, name, {}, validatorServerOptions("ok.example")).text, text);
    }
}

}  // namespace
}  // namespace corvalis::x509
