// Chain validation that fails closed: name constraints (wildcards, IP
// addresses, forms that cannot be checked, a bounded amount of work),
// extensions that do not decode or repeat, IP-literal hosts, self-issued CAs
// and alternative issuers. The PKI is made at test time with openssl, and with
// our own DER writer where openssl will not write the shape; each verdict is
// compared with `openssl verify -x509_strict -purpose sslserver` where openssl
// judges the case the same way (RFC 5280 sections 4.2 and 6.1).

#include <gtest/gtest.h>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/x509_validator.h"
#include "der_builders.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

using testing::CertSpec;
using testing::extension;
using testing::opensslVerifyAccepts;
using testing::p256SubjectPublicKeyInfo;
using testing::TestPKI;

// Drives X509Validator with small certificate hierarchies and compares its exact verdict text, and
// in most cases the accept or refuse decision of openssl too. Certificates that openssl can issue
// come from TestPKI and go through runCases as tables of names; those it will not write are
// assembled in the HandWrittenChain fixture and go through expect. Both routes end in ourVerdict,
// where an empty string means accepted. Within a test an issuer has to be made before the
// certificates it signs.
const std::string kFailClosedCA = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid";
// Ends with a newline so that a subjectAltName line can be appended directly. kFailClosedCA does
// not, which is why text added to it has to begin with one.
const std::string kFailClosedLeafBase = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n"
                              "authorityKeyIdentifier=keyid\nextendedKeyUsage=serverAuth\n";

std::string failClosedServerLeaf(const std::string& san) { return kFailClosedLeafBase + "subjectAltName=" + san; }
// The constraints are marked critical, and the text is put at the end so that a caller can let it
// refer to a section that follows.
std::string constrainedCA(const std::string& constraints) { return kFailClosedCA + "\nnameConstraints=critical," + constraints; }

// Asks for both the server purpose and the host name, so an accepted chain has passed these two
// checks as well as path validation.
X509ValidationOptions failClosedServerOptions(const std::string& host) {
    X509ValidationOptions o;
    o.requiredEKU = RequiredEKU::serverAuth;
    o.hostname = host;
    return o;
}

/// Our verdict: empty when accepted, else the error text.
std::string ourVerdict(const std::vector<X509Certificate>& roots, const X509Certificate& leaf,
                       const std::vector<X509Certificate>& intermediates, const std::string& host) {
    // Catches X509Error only. Another exception type would escape and fail the test instead of
    // passing for an ordinary refusal.
    try {
        (void)X509Validator(roots, failClosedServerOptions(host)).buildValidatedChain(leaf, intermediates);
        return {};
    } catch (const X509Error& e) {
        return e.what();
    }
}

// One row of a verdict table. Leaf and intermediates are the names given to TestPKI::make, and the
// host is what the client asks for.
struct Case {
    std::string label;
    std::string leaf;
    // Handed to the validator in this order, which matters in the path-building tests, where a
    // failing candidate is placed ahead of a good one.
    std::vector<std::string> intermediates;
    std::string host;
    std::string expectedText;  // empty: accepted
    // Set to false where openssl is known to decide differently, so that the row still fixes our
    // own verdict.
    bool compareWithOpenSSL = true;
};

// Loads the roots once, then for each row gathers the intermediates twice: as parsed certificates
// for our validator and as file paths for openssl. Root names must already exist in the PKI.
void runCases(const TestPKI& pki, const std::vector<std::string>& roots, const std::vector<Case>& cases) {
    std::vector<X509Certificate> trusted;
    std::vector<std::string> rootPaths;
    for (const auto& r : roots) {
        trusted.push_back(pki.cert(r));
        rootPaths.push_back(pki.certPath(r));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<X509Certificate> chain;
        std::vector<std::string> paths;
        for (const auto& i : c.intermediates) {
            chain.push_back(pki.cert(i));
            paths.push_back(pki.certPath(i));
        }
        // EXPECT rather than ASSERT, so a failing row does not hide the ones after it.
        EXPECT_EQ(ourVerdict(trusted, pki.cert(c.leaf), chain, c.host), c.expectedText);
        if (c.compareWithOpenSSL) {
            // openssl is compared only on accept or refuse. The reasons may differ, since its
            // error text is not looked at.
            EXPECT_EQ(opensslVerifyAccepts(pki.dir(), rootPaths, pki.certPath(c.leaf), paths, c.host), c.expectedText.empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Name constraints

TEST(FailClosedNameConstraints, WildcardIsCheckedAsEveryNameItCanMatch) {
    // A wildcard is a set of names, so it collides with an exclusion as soon as one name it can
    // match is excluded. *.example.com can stand for bar.example.com, and the certificate is
    // refused even when the host asked for is foo.example.com, because the constraint judges the
    // certificate and not the connection.
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=NC Root", .extensions = kFailClosedCA, .days = 3650});
    pki.make({.name = "excl", .subject = "/CN=Excluding bar", .issuer = "root",
              .extensions = constrainedCA("excluded;DNS:bar.example.com")});
    // The leading-dot spelling must not open a gap: the wildcard can still reach into this subtree
    // and is refused like the plain form.
    pki.make({.name = "excl-dot", .subject = "/CN=Excluding dot bar", .issuer = "root",
              .extensions = constrainedCA("excluded;DNS:.bar.example.com")});
    pki.make({.name = "wild", .subject = "/CN=wild", .issuer = "excl", .extensions = failClosedServerLeaf("DNS:*.example.com")});
    pki.make({.name = "wild-dot", .subject = "/CN=wild", .issuer = "excl-dot", .extensions = failClosedServerLeaf("DNS:*.example.com")});
    // Names matched here end in other.example.com, so none can fall under bar.example.com, and the
    // leaf is accepted.
    pki.make({.name = "wild-other", .subject = "/CN=wild", .issuer = "excl",
              .extensions = failClosedServerLeaf("DNS:*.other.example.com")});
    // Whatever replaces the star lies below the excluded name, so here a comparison of the literal
    // text refuses it too, and openssl agrees.
    pki.make({.name = "wild-deeper", .subject = "/CN=wild", .issuer = "excl",
              .extensions = failClosedServerLeaf("DNS:*.bar.example.com")});
    runCases(pki, {"root"},
             {
                 // openssl compares the wildcard as literal text and accepts these two.
                 {"wildcard can match the excluded name", "wild", {"excl"}, "bar.example.com",
                  "Name Constraints violation: DNS:*.example.com - excluded by Name Constraints", false},
                 {"the same wildcard for another host", "wild", {"excl"}, "foo.example.com",
                  "Name Constraints violation: DNS:*.example.com - excluded by Name Constraints", false},
                 {"leading-dot exclusion", "wild-dot", {"excl-dot"}, "bar.example.com",
                  "Name Constraints violation: DNS:*.example.com - excluded by Name Constraints", false},
                 {"wildcard below the excluded subtree", "wild-deeper", {"excl"}, "x.bar.example.com",
                  "Name Constraints violation: DNS:*.bar.example.com - excluded by Name Constraints"},
                 {"wildcard elsewhere", "wild-other", {"excl"}, "x.other.example.com", ""},
             });
}

TEST(FailClosedNameConstraints, IPAddressConstraintsAreEnforced) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=IP Root", .extensions = kFailClosedCA, .days = 3650});
    pki.make({.name = "ten", .subject = "/CN=Ten Only", .issuer = "root",
              .extensions = constrainedCA("permitted;IP:10.0.0.0/255.0.0.0")});
    // Two exclusions, one for each address family. The IPv6 mask is all ones, so it covers the
    // single address ::1.
    pki.make({.name = "no-loop", .subject = "/CN=No Loopback", .issuer = "root",
              .extensions = constrainedCA("excluded;IP:127.0.0.0/255.0.0.0,excluded;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")});
    pki.make({.name = "in-ten", .subject = "/CN=in ten", .issuer = "ten", .extensions = failClosedServerLeaf("IP:10.1.2.3")});
    pki.make({.name = "out-ten", .subject = "/CN=out of ten", .issuer = "ten", .extensions = failClosedServerLeaf("IP:192.168.1.1")});
    // The only permitted subtree is IPv4, yet an IPv6 address is a name of the same iPAddress
    // form. It therefore has to lie within a permitted subtree, cannot, and is refused.
    pki.make({.name = "v6-under-ten", .subject = "/CN=v6", .issuer = "ten", .extensions = failClosedServerLeaf("IP:fd00::1")});
    pki.make({.name = "loop4", .subject = "/CN=loop4", .issuer = "no-loop", .extensions = failClosedServerLeaf("IP:127.0.0.1")});
    pki.make({.name = "loop6", .subject = "/CN=loop6", .issuer = "no-loop", .extensions = failClosedServerLeaf("IP:::1")});
    pki.make({.name = "public", .subject = "/CN=public", .issuer = "no-loop", .extensions = failClosedServerLeaf("IP:192.0.2.7")});
    runCases(pki, {"root"},
             {
                 {"inside the permitted network", "in-ten", {"ten"}, "10.1.2.3", ""},
                 {"outside the permitted network", "out-ten", {"ten"}, "192.168.1.1",
                  "Name Constraints violation: IP:192.168.1.1 - not within permitted Name Constraints"},
                 {"another family is not within an IPv4 subtree", "v6-under-ten", {"ten"}, "fd00::1",
                  "Name Constraints violation: IP:fd00::1 - not within permitted Name Constraints"},
                 {"excluded IPv4 network", "loop4", {"no-loop"}, "127.0.0.1",
                  "Name Constraints violation: IP:127.0.0.1 - excluded by Name Constraints"},
                 {"excluded IPv6 address", "loop6", {"no-loop"}, "::1",
                  "Name Constraints violation: IP:::1 - excluded by Name Constraints"},
                 {"outside the excluded networks", "public", {"no-loop"}, "192.0.2.7", ""},
             });
}

TEST(FailClosedNameConstraints, FormsThatCannotBeCheckedRejectNamesOfThatForm) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=Form Root", .extensions = kFailClosedCA, .days = 3650});
    // The validator does not evaluate email constraints. A certificate below this CA is refused
    // once it carries an email name, whichever domain that name is in, because skipping the
    // constraint would accept names the CA ruled out.
    pki.make({.name = "email", .subject = "/CN=Email Constrained", .issuer = "root",
              .extensions = constrainedCA("permitted;email:zone.example")});
    pki.make({.name = "uri", .subject = "/CN=URI Constrained", .issuer = "root",
              .extensions = constrainedCA("excluded;URI:.evil.example")});
    pki.make({.name = "email-out", .subject = "/CN=api.zone.example", .issuer = "email",
              .extensions = failClosedServerLeaf("DNS:api.zone.example,email:ops@other.example")});
    // This address may well satisfy the constraint, but the answer is still a refusal. It is the
    // price of not evaluating the form, and the reason its row is not compared with openssl.
    pki.make({.name = "email-in", .subject = "/CN=api.zone.example", .issuer = "email",
              .extensions = failClosedServerLeaf("DNS:api.zone.example,email:ops@zone.example")});
    // An emailAddress attribute in the subject counts as an email name, so leaving the address out
    // of the subjectAltName does not avoid the constraint.
    pki.make({.name = "email-subject", .subject = "/CN=api.zone.example/emailAddress=ops@other.example", .issuer = "email",
              .extensions = failClosedServerLeaf("DNS:api.zone.example")});
    // With no email name there is nothing the constraint could apply to, and the chain is
    // accepted.
    pki.make({.name = "dns-only", .subject = "/CN=api.zone.example", .issuer = "email",
              .extensions = failClosedServerLeaf("DNS:api.zone.example")});
    // The exclusion of a URI subtree follows the same rule as the permitted email one: a URI name
    // being present is enough to refuse.
    pki.make({.name = "uri-leaf", .subject = "/CN=api.zone.example", .issuer = "uri",
              .extensions = failClosedServerLeaf("DNS:api.zone.example,URI:https://www.evil.example/")});
    runCases(pki, {"root"},
             {
                 {"email outside an email constraint", "email-out", {"email"}, "api.zone.example",
                  "Name Constraints violation: email:ops@other.example - name constraints of this form cannot be checked"},
                 // openssl evaluates rfc822Name constraints and accepts this one; we refuse what we cannot evaluate.
                 {"email inside an email constraint", "email-in", {"email"}, "api.zone.example",
                  "Name Constraints violation: email:ops@zone.example - name constraints of this form cannot be checked",
                  false},
                 {"emailAddress in the subject", "email-subject", {"email"}, "api.zone.example",
                  "Name Constraints violation: email:ops@other.example - name constraints of this form cannot be checked"},
                 {"no name of the form", "dns-only", {"email"}, "api.zone.example", ""},
                 {"URI constraint with a URI name", "uri-leaf", {"uri"}, "api.zone.example",
                  "Name Constraints violation: URI:https://www.evil.example/ - name constraints of this form cannot be "
                  "checked"},
             });
}

TEST(FailClosedNameConstraints, DirectoryNameConstraintsApplyToTheSubject) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=Dir Root", .extensions = kFailClosedCA, .days = 3650});
    // The dirName value names a configuration section, which is appended after the extension
    // lines. Extension lines added behind it would land in [acme] instead.
    pki.make({.name = "dir", .subject = "/O=Acme/CN=Acme CA", .issuer = "root",
              .extensions = kFailClosedCA + "\nnameConstraints=critical,permitted;dirName:acme\n[acme]\nO=Acme"});
    // The permitted name is the single attribute O=Acme, and this subject begins with it. The
    // further commonName does not matter.
    pki.make({.name = "acme", .subject = "/O=Acme/CN=api.acme.example", .issuer = "dir",
              .extensions = failClosedServerLeaf("DNS:api.acme.example")});
    // Differs from the accepted leaf in the organization only, so the refusal must come from the
    // subject. The error shows the attributes in reverse order, with CN first.
    pki.make({.name = "other", .subject = "/O=Other/CN=api.acme.example", .issuer = "dir",
              .extensions = failClosedServerLeaf("DNS:api.acme.example")});
    runCases(pki, {"root"},
             {
                 {"subject within the directory subtree", "acme", {"dir"}, "api.acme.example", ""},
                 {"subject outside the directory subtree", "other", {"dir"}, "api.acme.example",
                  "Name Constraints violation: DirName:CN=api.acme.example,O=Other - not within permitted Name "
                  "Constraints"},
             });
}

TEST(FailClosedNameConstraints, CommonNameIdentityIsADNSName) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=CN Root", .extensions = kFailClosedCA, .days = 3650});
    // The excluded name has no leading dot and covers the name itself and those below it, such as
    // api.zone.example.
    pki.make({.name = "excl", .subject = "/CN=Excluding", .issuer = "root",
              .extensions = constrainedCA("excluded;DNS:zone.example")});
    pki.make({.name = "perm", .subject = "/CN=Permitting", .issuer = "root",
              .extensions = constrainedCA("permitted;DNS:other.example")});
    // Without a subjectAltName the commonName serves as the host identity. It then has to obey the
    // DNS constraints as well, or a constrained CA could issue for a forbidden host by leaving the
    // SAN out.
    const std::string noSAN = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth";
    pki.make({.name = "cn-excl", .subject = "/CN=api.zone.example", .issuer = "excl", .extensions = noSAN});
    // The commonName is not under other.example. Treating it as an unconstrained directory
    // attribute would let this leaf through.
    pki.make({.name = "cn-perm", .subject = "/CN=api.zone.example", .issuer = "perm", .extensions = noSAN});
    runCases(pki, {"root"},
             {
                 {"excluded commonName", "cn-excl", {"excl"}, "api.zone.example",
                  "Name Constraints violation: DNS:api.zone.example - excluded by Name Constraints"},
                 {"commonName outside the permitted subtree", "cn-perm", {"perm"}, "api.zone.example",
                  "Name Constraints violation: DNS:api.zone.example - not within permitted Name Constraints"},
             });
}

/// A name-constraints configuration section with `count` entries.
std::string manyNames(const std::string& prefix, const std::string& section, std::size_t count) {
    // Starts with a newline and a section header, so the result can directly follow the @section
    // reference.
    std::string text = "\n[" + section + "]\n";
    for (std::size_t i = 0; i < count; ++i) {
        // Keys count from 1 and hosts from 0, so DNS.1 is host0.many.example. The keys have to
        // differ for openssl to keep them as separate entries.
        text += prefix + std::to_string(i + 1) + " = host" + std::to_string(i) + ".many.example\n";
    }
    return text;
}

TEST(FailClosedNameConstraints, WorkIsBounded) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=Budget Root", .extensions = kFailClosedCA, .days = 3650});
    // No exclusion is a suffix of a many.example name, so the amount of work is the only ground
    // for refusing the leaves below this CA.
    std::string excluded = "\n[nc]\n";
    for (std::size_t i = 0; i < 2048; ++i) excluded += "excluded;DNS." + std::to_string(i) + " = x" + std::to_string(i) + ".other.example\n";
    pki.make({.name = "big", .subject = "/CN=Many Constraints", .issuer = "root",
              .extensions = kFailClosedCA + "\nnameConstraints=critical,@nc" + excluded});
    // 2048 names times 2048 constraints is 4,194,304 comparisons, over the limit here and over
    // that of openssl.
    pki.make({.name = "many", .subject = "/CN=host0.many.example", .issuer = "big",
              .extensions = kFailClosedLeafBase + "subjectAltName=@alt" + manyNames("DNS.", "alt", 2048)});
    // 488 names against 2048 constraints: 999,424 comparisons, within the budget.
    pki.make({.name = "fewer", .subject = "/CN=host0.many.example", .issuer = "big",
              .extensions = kFailClosedLeafBase + "subjectAltName=@alt" + manyNames("DNS.", "alt", 488)});
    // One name more gives 489 * 2048 = 1,001,472. That is above our 1,000,000 but below 2^20 =
    // 1,048,576, so openssl still accepts this leaf.
    pki.make({.name = "budget-just-over", .subject = "/CN=host0.many.example", .issuer = "big",
              .extensions = kFailClosedLeafBase + "subjectAltName=@alt" + manyNames("DNS.", "alt", 489)});
    // Long constraints count once per 256 bytes: 200 of them, each some 2.6 kB.
    std::string label(60, 'l');
    std::string longName;
    // 43 labels of 60 letters with their dots, plus "example", come to 43 * 61 + 7 = 2630
    // characters.
    for (int i = 0; i < 43; ++i) longName += label + ".";
    longName += "example";
    std::string longExcluded = "\n[nc]\n";
    // The index in front makes the names distinct. With three digits the first label reaches 3 +
    // 60 = 63 characters, the longest a DNS label may be, so neither the count nor the label can
    // grow freely.
    for (int i = 0; i < 200; ++i) longExcluded += "excluded;DNS." + std::to_string(i) + " = " + std::to_string(i) + longName + "\n";
    pki.make({.name = "long", .subject = "/CN=Long Constraints", .issuer = "root",
              .extensions = kFailClosedCA + "\nnameConstraints=critical,@nc" + longExcluded});
    // By plain count this is only 488 * 200 = 97,600 comparisons. The leaf is refused only if long
    // constraints weigh more.
    pki.make({.name = "under-long", .subject = "/CN=host0.many.example", .issuer = "long",
              .extensions = kFailClosedLeafBase + "subjectAltName=@alt" + manyNames("DNS.", "alt", 488)});
    std::int64_t weight = 0;
    // Each name is 2631 to 2633 characters, and integer division by 256 gives 10, so each
    // constraint weighs 11. The sum is 2200, and 488 * 2200 = 1,073,600 exceeds the limit.
    for (int i = 0; i < 200; ++i) weight += 1 + static_cast<std::int64_t>((std::to_string(i) + longName).size() / 256);
    const std::string longText = "Name Constraints violation: " + std::to_string(488 * weight) +
                                 " name comparisons - more than the limit of 1000000";
    runCases(pki, {"root"},
             {
                 {"488 names against 200 long constraints", "under-long", {"long"}, "host0.many.example", longText, false},
                 {"2048 names against 2048 constraints", "many", {"big"}, "host0.many.example",
                  "Name Constraints violation: 4194304 name comparisons - more than the limit of 1000000"},
                 {"just within the budget", "fewer", {"big"}, "host0.many.example", ""},
                 // openssl's own limit is 2^20 comparisons.
                 {"just over the budget", "budget-just-over", {"big"}, "host0.many.example",
                  "Name Constraints violation: 1001472 name comparisons - more than the limit of 1000000", false},
             });
}

// ---------------------------------------------------------------------------
// IP-literal hosts

TEST(FailClosedHostNames, IPLiteralsMatchOnlyIPAddressEntries) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=Host Root", .extensions = kFailClosedCA, .days = 3650});
    // Both address entries sit beside a DNS name. The mismatch text for an address host lists just
    // the addresses, so localhost does not appear there.
    pki.make({.name = "ips", .subject = "/CN=localhost", .issuer = "root",
              .extensions = failClosedServerLeaf("DNS:localhost,IP:127.0.0.1,IP:::1")});
    // The addresses are present only as dNSName text and as the commonName. A match by text would
    // accept them, so the expected list of candidates is empty.
    pki.make({.name = "dns-ip", .subject = "/CN=127.0.0.1", .issuer = "root",
              .extensions = failClosedServerLeaf("DNS:127.0.0.1,DNS:::1")});
    // Has no subjectAltName, so the commonName fallback would apply to a DNS host. For an address
    // host it must not.
    pki.make({.name = "cn-ip", .subject = "/CN=127.0.0.1", .issuer = "root",
              .extensions = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth"});
    // 0:0:0:0:0:0:0:1 matches the entry ::1, which requires comparing address values instead of
    // their spelling.
    runCases(pki, {"root"},
             {
                 {"IPv4 in an iPAddress entry", "ips", {}, "127.0.0.1", ""},
                 {"IPv6 in an iPAddress entry", "ips", {}, "::1", ""},
                 {"IPv6 written out in full", "ips", {}, "0:0:0:0:0:0:0:1", ""},
                 {"another address", "ips", {}, "127.0.0.2",
                  "Hostname mismatch: expected 127.0.0.2, certificate has [\"127.0.0.1\", \"::1\"]"},
                 {"dNSName text is not an address", "dns-ip", {}, "127.0.0.1",
                  "Hostname mismatch: expected 127.0.0.1, certificate has []"},
                 {"dNSName text is not an IPv6 address", "dns-ip", {}, "::1",
                  "Hostname mismatch: expected ::1, certificate has []"},
                 {"the commonName is not an address", "cn-ip", {}, "127.0.0.1",
                  "Hostname mismatch: expected 127.0.0.1, certificate has []"},
             });
}

// ---------------------------------------------------------------------------
// Extensions that do not decode, are empty, or appear twice (written with our
// own DER writer: openssl will not produce them).

Bytes dnsSAN(const std::string& name) {
    // Writes the name as a primitive [2], the dNSName choice of a general name, inside a SEQUENCE.
    // The bytes go in unchecked.
    return ASN1Builder::sequence({ASN1Builder::encode(ASN1Tag::contextSpecific(2, false), Bytes(name.begin(), name.end()))});
}

// Builds a two-certificate chain, root and leaf, from raw DER so that a test can put arbitrary
// bytes into an extension. The two share a root name, rootKey_ and rootKeyId(), so that apart from
// the extension under test the chain is well formed. Tests normally call leaf() and pass the
// result to expect(); one calls makeRoot() first to change the trusted root.
class HandWrittenChain : public ::testing::Test {
protected:
    void SetUp() override {
        const auto now = currentTime();
        // Starts an hour back, so a small clock difference does not make the certificates not yet
        // valid.
        notBefore_ = now - std::chrono::hours(1);
        notAfter_ = now + std::chrono::hours(24);
        // Must come after the validity times are set, because makeRoot writes them into the
        // certificate.
        makeRoot({});
    }

    // Builds the root again under the same key and name, and replaces both the DER and the PEM
    // file. Leaves made before or after such a call verify against it, but expect sees only the
    // latest root.
    void makeRoot(const std::vector<Bytes>& extraExtensions) {
        // Key usage 0x06 with one unused bit is binary 0000011 and sets bits 5 and 6, keyCertSign
        // and cRLSign. The first is needed for the root to sign the leaf.
        std::vector<Bytes> extensions{extension("2.5.29.19", true, ASN1Builder::sequence({ASN1Builder::boolean(true)})),
                                      extension("2.5.29.15", true, ASN1Builder::bitString(Bytes{0x06}, 1)),
                                      extension("2.5.29.14", false, ASN1Builder::octetString(rootKeyId()))};
        extensions.insert(extensions.end(), extraExtensions.begin(), extraExtensions.end());
        // Subject and issuer names are equal and the signing key belongs to the certificate
        // itself, which makes it self-signed.
        rootDER_ = testing::buildCertificate("Written Root", "Written Root", p256SubjectPublicKeyInfo(rootKey_), extensions,
                                             rootKey_, notBefore_, notAfter_);
        rootPath_ = writePEM("root", rootDER_);
    }

    // A fixed value instead of a key hash. The root's subject key identifier and the leaf's
    // authority key identifier both use it, and they have to agree for the root to match as
    // issuer.
    static Bytes rootKeyId() { return Bytes(20, 0xA5); }

    std::string writePEM(const std::string& name, const Bytes& der) {
        testing::writeBytes(dir_.file(name + ".der"), der);
        const std::string pem = dir_.file(name + ".pem");
        // openssl converts the file, so the outer certificate has to be well formed. Broken
        // extension values still get through, since they are carried as opaque bytes inside an
        // OCTET STRING.
        testing::openssl({"x509", "-inform", "DER", "-in", dir_.file(name + ".der"), "-out", pem});
        return pem;
    }

    /// A leaf for host api.zone.example (also its commonName) with the standard
    /// extensions, the one under test replacing or joining them.
    Bytes leaf(const std::vector<Bytes>& extraExtensions, const std::string& replacedOID = "") {
        std::vector<Bytes> extensions;
        // Key usage 0x80 with seven unused bits sets bit 0, digitalSignature. The authority key
        // identifier is a primitive [0] holding the root's identifier.
        const std::vector<std::pair<std::string, Bytes>> standard = {
            {"2.5.29.19", ASN1Builder::sequence({})},
            {"2.5.29.15", ASN1Builder::bitString(Bytes{0x80}, 7)},
            {"2.5.29.37", ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.3.6.1.5.5.7.3.1"))})},
            {"2.5.29.17", dnsSAN("api.zone.example")},
            {"2.5.29.14", ASN1Builder::octetString(Bytes(20, 0x5A))},
            {"2.5.29.35", ASN1Builder::sequence({ASN1Builder::contextSpecific(0, rootKeyId(), false)})},
        };
        for (const auto& [oid, value] : standard) {
            // Drops the standard extension that the test supplies itself. With no replacedOID the
            // standard one stays, so an extra with the same identifier makes a duplicate. Only key
            // usage is marked critical.
            if (oid != replacedOID) extensions.push_back(extension(oid, oid == "2.5.29.15", value));
        }
        // Extras go last, so in the duplicate tests the good extension comes first and a reader
        // that stops at the first match would miss the second.
        extensions.insert(extensions.end(), extraExtensions.begin(), extraExtensions.end());
        return testing::buildCertificate("api.zone.example", "Written Root", p256SubjectPublicKeyInfo(leafKey_), extensions,
                                         rootKey_, notBefore_, notAfter_);
    }

    void expect(const std::string& label, const Bytes& leafDER, const std::string& expectedText, bool compare = true) {
        SCOPED_TRACE(label);
        // Parsed on each call, so a root replaced by makeRoot takes effect.
        const auto root = X509Certificate::parse(rootDER_);
        EXPECT_EQ(ourVerdict({root}, X509Certificate::parse(leafDER), {}, "api.zone.example"), expectedText);
        if (compare) {
            // The leaf is written out only when openssl is asked. The same file name is used each
            // time, which works because the comparison is finished before the next call.
            EXPECT_EQ(opensslVerifyAccepts(dir_, {rootPath_}, writePEM("leaf", leafDER), {}, "api.zone.example"),
                      expectedText.empty());
        }
    }

    testing::TempDir dir_;
    // Generated with the fixture object, before SetUp runs, and not replaced afterwards. This lets
    // makeRoot change the root without invalidating signatures.
    SigningKey rootKey_ = SigningKey::generateP256();
    SigningKey leafKey_ = SigningKey::generateP256();
    TimePoint notBefore_;
    TimePoint notAfter_;
    // Holds the same certificate as the file at rootPath_: the bytes are for our parser, the file
    // for openssl. Both are set together in makeRoot.
    Bytes rootDER_;
    std::string rootPath_;
};

// The control: it shows that the hand-built chain passes unchanged, so a refusal elsewhere comes
// from the altered extension.
TEST_F(HandWrittenChain, WellFormedLeafIsAccepted) { expect("control", leaf({}), ""); }

TEST_F(HandWrittenChain, ExtensionsThatDoNotDecodeReject) {
    const Bytes garbage{0x30, 0x05, 0x02, 0x01};  // a SEQUENCE whose content runs past its end
    // Extensions whose content affects the verdict. A reader that treated an undecodable one as
    // absent would drop the restriction it carries.
    const std::vector<std::pair<std::string, std::string>> relied = {
        {"2.5.29.19", "basic constraints"},   {"2.5.29.15", "key usage"},
        {"2.5.29.37", "extended key usage"},  {"2.5.29.17", "subject alternative name"},
        {"2.5.29.30", "name constraints"},    {"2.5.29.35", "authority key identifier"},
        {"2.5.29.14", "subject key identifier"},
    };
    for (const auto& [oid, label] : relied) {
        // The broken value replaces the standard extension, so the error cannot be about a
        // duplicate. It is not marked critical, and is refused regardless. Name constraints are
        // not among the standard extensions, so there the value is simply added.
        expect(label + " does not decode", leaf({extension(oid, false, garbage)}, oid),
               "Invalid extension " + oid + ": malformed value");
    }
}

TEST_F(HandWrittenChain, EmptyExtensionsReject) {
    // These values decode as DER but say nothing: a SEQUENCE without elements, a BIT STRING with
    // only its unused-bits byte, or a zero-length identifier. They get the same error as malformed
    // ones, so emptiness is not read as no restriction.
    const std::vector<std::tuple<std::string, std::string, Bytes>> empties = {
        {"2.5.29.17", "no general names", ASN1Builder::sequence({})},
        {"2.5.29.37", "no key purposes", ASN1Builder::sequence({})},
        {"2.5.29.15", "no key usage bits", ASN1Builder::bitString(Bytes{}, 0)},
        {"2.5.29.30", "no subtrees", ASN1Builder::sequence({})},
        {"2.5.29.30", "an empty permitted list",
         ASN1Builder::sequence({ASN1Builder::contextSpecific(0, Bytes{}, true)})},
        {"2.5.29.35", "no key identifier or issuer", ASN1Builder::sequence({})},
        {"2.5.29.35", "an empty key identifier",
         ASN1Builder::sequence({ASN1Builder::contextSpecific(0, Bytes{}, false)})},
        {"2.5.29.14", "an empty key identifier", ASN1Builder::octetString(Bytes{})},
    };
    for (const auto& [oid, label, value] : empties) {
        // openssl accepts an empty name constraints extension and an empty
        // subject key identifier; the other cases it refuses too.
        const bool compare = oid != "2.5.29.30" && oid != "2.5.29.14";
        // Key usage keeps its critical mark, as in the standard leaf, while the others are written
        // as not critical.
        expect(oid + " with " + label, leaf({extension(oid, oid == "2.5.29.15", value)}, oid),
               "Invalid extension " + oid + ": malformed value", compare);
    }
}

// The added extensions leave the standard ones in place because leaf gets no replacedOID. Refusing
// the repeat avoids having to choose which copy counts.
TEST_F(HandWrittenChain, RepeatedExtensionsReject) {
    // A second subject alternative name that a lenient reader might use instead.
    expect("two subject alternative names", leaf({extension("2.5.29.17", false, dnsSAN("evil.example"))}),
           "Invalid extension 2.5.29.17: extension appears more than once");
    // The second copy is identical to the first. The repeat itself is the error, not a
    // disagreement between the two.
    expect("two extended key usages",
           leaf({extension("2.5.29.37", false,
                           ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.3.6.1.5.5.7.3.1"))}))}),
           "Invalid extension 2.5.29.37: extension appears more than once");
    expect("an unknown extension twice",
           leaf({extension("1.2.3.4", false, ASN1Builder::null()), extension("1.2.3.4", false, ASN1Builder::null())}),
           "Invalid extension 1.2.3.4: extension appears more than once", false);  // openssl checks only the ones it knows
}

TEST_F(HandWrittenChain, CommonNameFallbackNoLongerHidesABrokenSubjectAlternativeName) {
    // The SAN names another host and does not decode; the commonName names ours.
    Bytes broken = dnsSAN("evil.example");
    // The SEQUENCE before this byte is complete, and a reader that looked only at the first value
    // would not notice the rest. Ignoring the whole extension would be worse, as the commonName
    // matches the host and would be accepted.
    broken.push_back(0x00);  // trailing byte after the SEQUENCE
    expect("trailing data in the SAN", leaf({extension("2.5.29.17", false, broken)}, "2.5.29.17"),
           "Invalid extension 2.5.29.17: malformed value");
}

TEST_F(HandWrittenChain, AnEmptyDNSNameConstraintCoversEveryName) {
    // excludedSubtrees with one empty dNSName: no DNS name may be used below.
    const Bytes emptyDNS = ASN1Builder::sequence({ASN1Builder::encode(ASN1Tag::contextSpecific(2, false), Bytes{})});
    // The constraint sits in the trusted root itself, so this also shows that a root's own
    // constraints bind the leaf. An empty name is a suffix of every DNS name, hence the exclusion
    // covers api.zone.example.
    makeRoot({extension("2.5.29.30", true,
                        ASN1Builder::sequence({ASN1Builder::contextSpecific(1, emptyDNS, true)}))});
    expect("empty excluded dNSName", leaf({}),
           "Name Constraints violation: DNS:api.zone.example - excluded by Name Constraints");
}

// ---------------------------------------------------------------------------
// Path building

TEST(FailClosedPaths, SelfIssuedIntermediateFromAKeyRollover) {
    TestPKI pki;
    // The old and the new root key carry the same name; the link certificate
    // holds the new key, signed by the old one (self-issued, not self-signed).
    pki.make({.name = "old", .subject = "/O=Rollover/CN=Rollover Root", .extensions = kFailClosedCA, .days = 3650});
    // Same name as the old root but a separate key, so a search by name alone cannot tell the two
    // apart.
    pki.make({.name = "new", .subject = "/O=Rollover/CN=Rollover Root", .extensions = kFailClosedCA, .days = 3650});
    // Subject and issuer are equal here, yet the signature is by the old key. A path builder that
    // took equal names for a root would stop at this certificate and miss the old root.
    pki.make({.name = "link", .subject = "/O=Rollover/CN=Rollover Root", .issuer = "old", .extensions = kFailClosedCA,
              .reuseKeyOf = "new"});
    pki.make({.name = "int", .subject = "/O=Rollover/CN=Issuing CA", .issuer = "new", .extensions = kFailClosedCA});
    pki.make({.name = "leaf", .subject = "/CN=a.example", .issuer = "int", .extensions = failClosedServerLeaf("DNS:a.example")});
    // The order of the intermediates must not matter. Without the link, the old root still matches
    // the issuer name of "int", so the failure is a bad signature and not a missing issuer.
    runCases(pki, {"old"},
             {
                 {"old root trusted, link sent", "leaf", {"int", "link"}, "a.example", ""},
                 {"link first in the list", "leaf", {"link", "int"}, "a.example", ""},
                 {"without the link", "leaf", {"int"}, "a.example", "Signature verification failed: Signature is invalid"},
             });
    // With the new root trusted, the extra link certificate must not get in the way.
    runCases(pki, {"new"}, {{"new root trusted", "leaf", {"int", "link"}, "a.example", ""}});

    const auto chain = X509Validator({pki.cert("old")}, failClosedServerOptions("a.example"))
                           .buildValidatedChain(pki.cert("leaf"), {pki.cert("int"), pki.cert("link")});
    // Leaf, issuing CA, link and old root, in that order. The link at index 2 proves that the path
    // went through it.
    ASSERT_EQ(chain.chain.size(), 4u);
    EXPECT_EQ(chain.chain[2].derEncoded(), pki.cert("link").derEncoded());
    EXPECT_EQ(chain.root().derEncoded(), pki.cert("old").derEncoded());
}

TEST(FailClosedPaths, PathLengthDoesNotCountSelfIssuedCAs) {
    TestPKI pki;
    pki.make({.name = "old", .subject = "/CN=Len Root", .extensions = kFailClosedCA, .days = 3650});
    pki.make({.name = "new", .subject = "/CN=Len Root", .extensions = kFailClosedCA, .days = 3650});
    // A path length of 0 allows no further intermediate below this CA, apart from self-issued
    // ones.
    const std::string len0 = "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n"
                             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid";
    pki.make({.name = "top", .subject = "/CN=Top CA", .issuer = "old", .extensions = len0});
    // Issued by Top CA to the name Top CA, so it is self-issued. It borrows the key of "new",
    // which plays no other part in the path. Counting it would put one CA below a limit of 0 and
    // refuse the chain.
    pki.make({.name = "top-new", .subject = "/CN=Top CA", .issuer = "top", .extensions = len0, .reuseKeyOf = "new"});
    pki.make({.name = "leaf", .subject = "/CN=a.example", .issuer = "top-new", .extensions = failClosedServerLeaf("DNS:a.example")});
    runCases(pki, {"old"}, {{"pathlen 0 above a self-issued CA", "leaf", {"top-new", "top"}, "a.example", ""}});
}

TEST(FailClosedPaths, AnotherCandidateIssuerIsTriedWhenOneFails) {
    TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=Alt Root", .extensions = kFailClosedCA, .days = 3650});
    pki.make({.name = "stranger", .subject = "/CN=Stranger Root", .extensions = kFailClosedCA, .days = 3650});
    pki.make({.name = "int", .subject = "/CN=Alt Intermediate", .issuer = "root", .extensions = kFailClosedCA});
    // The same intermediate (name and key) issued again: by a root nobody
    // trusts, and by the trusted root for one day only.
    pki.make({.name = "int-cross", .subject = "/CN=Alt Intermediate", .issuer = "stranger", .extensions = kFailClosedCA,
              .reuseKeyOf = "int"});
    // Lets a candidate fail by date instead of by issuer or signature, in the validity check
    // further down.
    pki.make({.name = "int-short", .subject = "/CN=Alt Intermediate", .issuer = "root", .extensions = kFailClosedCA, .days = 1,
              .reuseKeyOf = "int"});
    // Another CA of the same name with its own key.
    pki.make({.name = "impostor", .subject = "/CN=Alt Intermediate", .issuer = "root", .extensions = kFailClosedCA});
    pki.make({.name = "leaf", .subject = "/CN=a.example", .issuer = "int", .extensions = failClosedServerLeaf("DNS:a.example")});
    const std::string notFound = "Issuer certificate not found: CN=Stranger Root";
    // "impostor" has the right name and a valid issuer but the wrong key, so only the leaf's
    // signature exposes it.
    runCases(pki, {"root"},
             {
                 // openssl follows the first matching untrusted issuer and gives up.
                 {"cross-signed copy first", "leaf", {"int-cross", "int"}, "a.example", "", false},
                 {"only the cross-signed copy", "leaf", {"int-cross"}, "a.example", notFound},
                 {"impostor first", "leaf", {"impostor", "int"}, "a.example", ""},
                 // The copy whose key identifier matches comes first; the impostor's
                 // signature fails next; the first candidate's error is reported.
                 {"all fail", "leaf", {"int-cross", "impostor"}, "a.example", notFound},
             });

    // Validity: three days on, the one-day copy has expired and the other is tried.
    auto later = failClosedServerOptions("a.example");
    // Three days are past the one-day copy, while the leaf, "int" and the root must still be valid
    // for the first check to pass.
    later.validationTime = currentTime() + std::chrono::hours(72);
    const std::vector<X509Certificate> roots{pki.cert("root")};
    // The short-lived copy comes first, so success means that it was passed over for the second.
    EXPECT_NO_THROW((void)X509Validator(roots, later).buildValidatedChain(pki.cert("leaf"), {pki.cert("int-short"), pki.cert("int")}));
    try {
        (void)X509Validator(roots, later).buildValidatedChain(pki.cert("leaf"), {pki.cert("int-short")});
        ADD_FAILURE() << "expired intermediate accepted";
    } catch (const X509Error& e) {
        // With no alternative left, the expiry itself is reported.
        EXPECT_EQ(e.kind(), X509Error::Kind::certificateExpired);
    }

    // A few candidates per step: a good issuer behind four failing ones is not reached.
    std::vector<X509Certificate> many(4, pki.cert("int-cross"));
    many.push_back(pki.cert("int"));
    EXPECT_EQ(ourVerdict(roots, pki.cert("leaf"), many, "a.example"), notFound);
    many.erase(many.begin());
    EXPECT_EQ(ourVerdict(roots, pki.cert("leaf"), many, "a.example"), "");
}

TEST(FailClosedPaths, TwoRootsOfOneNameWithoutKeyIdentifiers) {
    TestPKI pki;
    // Requests no key identifiers, so the name is all that links the leaf to a root, and both
    // roots fit.
    const std::string bareCA = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign";
    pki.make({.name = "first", .subject = "/CN=Twin Root", .extensions = bareCA, .days = 3650});
    pki.make({.name = "second", .subject = "/CN=Twin Root", .extensions = bareCA, .days = 3650});
    pki.make({.name = "leaf", .subject = "/CN=a.example", .issuer = "second",
              .extensions = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                            "subjectAltName=DNS:a.example"});
    // The wrong root is listed first. Its signature check fails, and the second root of that name
    // has to be tried before giving up.
    runCases(pki, {"first", "second"}, {{"the second root signed it", "leaf", {}, "a.example", ""}});
}

}  // namespace
}  // namespace corvalis::x509
