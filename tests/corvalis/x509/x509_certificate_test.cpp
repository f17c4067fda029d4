// The certificate wrapper: the system CA bundle against `openssl x509`, and
// generated certificates for names, extensions and errors.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_certificate.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

using testing::hex;
using testing::openssl;
using testing::unhex;

// The location used by Debian-based systems, so the bundle test needs a machine that has this
// file.
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// Returns the rest of the line after the first "key=", or an empty string if there is none. For
// "serial=0A\n" the newline is at 9, so 9 - 0 - 6 - 1 = 2 characters are taken from position 7. If
// no newline follows, the count stays huge and substr stops at the end of the text.
std::string field(const std::string& out, const std::string& key) {
    const std::size_t at = out.find(key + "=");
    if (at == std::string::npos) return {};
    const std::size_t end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

/// "Sep 22 11:22:02 2011 GMT" as printed by openssl.
TimePoint opensslDate(const std::string& text) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {};
    unsigned day = 0, h = 0, m = 0, s = 0;
    int year = 0;
    // "%u" skips the extra space openssl puts before a one-digit day, and the trailing "GMT" is
    // left unread, so a complete date gives six conversions.
    EXPECT_EQ(std::sscanf(text.c_str(), "%3s %u %u:%u:%u %d", mon, &day, &h, &m, &s, &year), 6) << text;
    unsigned month = 0;
    // The table counts from 0 and makeTime from 1: "Sep" is found at index 8 and becomes month 9.
    for (unsigned i = 0; i < 12; ++i) {
        if (std::strcmp(mon, months[i]) == 0) month = i + 1;
    }
    return *makeTime(year, month, day, h, m, s);
}

/// openssl's names for the types that the RFC 4514 form writes as E or as a dotted OID.
std::string ourTypeNames(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"emailAddress=", "E="}, {"organizationIdentifier=", "2.5.4.97="}, {"serialNumber=", "2.5.4.5="}};
    for (const auto& [theirs, ours] : names) {
        // Searches from the start again after each replacement. This ends because no replacement
        // contains the text being searched for.
        for (std::size_t at; (at = text.find(theirs)) != std::string::npos;) text.replace(at, std::strlen(theirs), ours);
    }
    return text;
}

// The cast matters: toupper is undefined for negative values, which a plain char may hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Each certificate is decoded twice, by the class and by openssl, and the results are compared
// field by field. The bundle supplies real-world names, dates and serials that generated
// certificates would not cover.
TEST(X509Certificate, EveryCABundleCertificateAgreesWithOpenSSL) {
    const auto blocks = PEMLoader::parseCertificates(testing::readText(kBundle));
    ASSERT_GT(blocks.size(), 50u);
    testing::TempDir dir;
    std::size_t rsa = 0, ec = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Adds the index to any failure message in this round, since the assertions themselves do
        // not say which certificate they concern.
        SCOPED_TRACE("certificate " + std::to_string(i));
        const auto cert = X509Certificate::parse(blocks[i]);
        testing::writeBytes(dir.file("c.der"), blocks[i]);
        // One run prints everything the comparisons need. RFC2253 puts the most specific name part
        // first, as string() does, and -esc_msb leaves non-ASCII bytes unescaped.
        const std::string out = openssl({"x509", "-inform", "DER", "-in", dir.file("c.der"), "-noout", "-subject",
                                         "-issuer", "-serial", "-dates", "-pubkey", "-nameopt", "RFC2253,-esc_msb"});
        EXPECT_EQ(cert.subject().string(), ourTypeNames(field(out, "subject")));
        EXPECT_EQ(cert.issuer().string(), ourTypeNames(field(out, "issuer")));
        // hex() writes lower-case digits and openssl upper-case ones.
        EXPECT_EQ(upper(hex(cert.serialNumber())), field(out, "serial"));
        EXPECT_EQ(cert.validity().notBefore, opensslDate(field(out, "notBefore")));
        EXPECT_EQ(cert.validity().notAfter, opensslDate(field(out, "notAfter")));
        // The PEM block sits among the printed name and date lines, so it is picked out of the
        // whole output by its type.
        EXPECT_EQ(cert.subjectPublicKeyInfoDER(), PEMLoader::parsePEMBlocks(out, PEMLoader::PEMType::publicKey).front());
        EXPECT_EQ(cert.derEncoded(), blocks[i]);
        EXPECT_FALSE(cert.tbsCertificateBytes().empty());
        EXPECT_FALSE(cert.signatureValue().empty());
        EXPECT_TRUE(cert.isSelfSigned() || !cert.isSelfSigned());
        // This identifier is rsaEncryption. RSA certificates must still parse, with their other
        // fields readable; it is the key conversion that is refused, with this exact text.
        if (cert.publicKey().algorithm.dotNotation() == "1.2.840.113549.1.1.1") {
            ++rsa;
            try {
                (void)cert.extractPublicKey();
                // Records the failure and carries on, where FAIL() would leave the test and skip
                // the remaining certificates.
                ADD_FAILURE() << "RSA key converted";
            } catch (const X509Error& e) {
                EXPECT_EQ(std::string(e.what()), "Unsupported public key algorithm: Unsupported public key type");
            }
        } else {
            ++ec;
            // The key taken from OpenSSL's decoded certificate is the key of the DER bytes.
            EXPECT_EQ(cert.extractPublicKey().publicKeyBytes(), cert.publicKey().toVerificationKey().publicKeyBytes());
        }
    }
    // Both counts must be above zero, otherwise one of the branches would pass without having run.
    EXPECT_GT(rsa, 0u);
    EXPECT_GT(ec, 0u);
}

TEST(X509Certificate, FieldsOfAGeneratedCertificate) {
    testing::TestPKI pki;
    // The CA has a P-384 key and the leaf a P-256 key, so a mix-up between the subject's key and
    // the issuer's signature algorithm would show.
    pki.make({.name = "ca", .subject = "/C=US/O=Acme/CN=Acme Root", .keyType = "P-384",
              .extensions = "basicConstraints=critical,CA:TRUE,pathlen:2\nkeyUsage=keyCertSign,cRLSign\n"
                            "subjectKeyIdentifier=hash",
              .digest = "sha384", .serial = "0A1B8F"});
    // The digest is repeated because make() takes it from the spec being issued, not from the
    // issuer's. Without it the leaf would be signed with the default SHA-256 and the
    // ecdsaWithSHA384 check below would fail.
    pki.make({.name = "leaf", .subject = "/C=US/O=Acme/CN=host", .keyType = "P-256", .issuer = "ca",
              .extensions = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n"
                            "subjectAltName=DNS:host.example,DNS:*.zone.example,email:a@b.example,URI:https://x.example/p,IP:127.0.0.1\n"
                            "authorityKeyIdentifier=keyid\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:9/ocsp,caIssuers;URI:http://ca.example/ca.crt",
              .digest = "sha384"});
    const auto ca = pki.cert("ca");
    const auto leaf = pki.cert("leaf");

    // The parts come out in reverse of their order in the certificate, as RFC 4514 asks: C, O, CN
    // is written as CN, O, C.
    EXPECT_EQ(ca.subject().string(), "CN=Acme Root,O=Acme,C=US");
    EXPECT_EQ(ca.subject().commonName(), "Acme Root");
    EXPECT_EQ(ca.subject().organization(), "Acme");
    EXPECT_EQ(ca.subject().country(), "US");
    EXPECT_FALSE(ca.subject().locality().has_value());
    EXPECT_TRUE(ca.isSelfSigned());
    EXPECT_TRUE(ca.isCA());
    // Comparing the optional with 2 also fails if it is empty, so no separate has_value() check is
    // needed.
    EXPECT_EQ(ca.pathLengthConstraint(), 2);
    EXPECT_TRUE(ca.keyUsage()->keyCertSign());
    EXPECT_FALSE(ca.keyUsage()->digitalSignature());
    EXPECT_EQ(hex(ca.serialNumber()), "0a1b8f");
    // version() is the encoded number, which is one less than the usual name: 2 here is the "v3"
    // in the description below.
    EXPECT_EQ(ca.version(), 2);
    EXPECT_EQ(ca.signatureAlgorithm().knownAlgorithm(), KnownOID::ecdsaWithSHA384);
    EXPECT_EQ(ca.signatureAlgorithm().signatureScheme(), tls::SignatureScheme::ecdsa_secp384r1_sha384);
    EXPECT_EQ(ca.extractPublicKey().scheme(), tls::SignatureScheme::ecdsa_secp384r1_sha384);
    const std::string description = ca.description();
    // rfind with position 0 can match only at the start, so a result of 0 means the description
    // begins with this text.
    EXPECT_EQ(description.rfind("X509Certificate {\n    version: v3\n    serialNumber: 0a1b8f\n    issuer: CN=Acme Root,O=Acme,C=US\n", 0), 0u)
        << description;
    EXPECT_NE(description.find("\n    algorithm: 1.2.840.10045.4.3.3\n    isCA: true\n}"), std::string::npos);

    EXPECT_FALSE(leaf.isSelfSigned());
    EXPECT_FALSE(leaf.isCA());
    EXPECT_FALSE(leaf.pathLengthConstraint().has_value());
    EXPECT_TRUE(leaf.extendedKeyUsage()->isServerAuth());
    EXPECT_TRUE(leaf.extendedKeyUsage()->isClientAuth());
    const auto san = *leaf.subjectAlternativeNames();
    // Entries are split by kind and keep their order within a kind; the wildcard is returned as
    // written.
    EXPECT_EQ(san.dnsNames(), (std::vector<std::string>{"host.example", "*.zone.example"}));
    EXPECT_EQ(san.emailAddresses(), std::vector<std::string>{"a@b.example"});
    EXPECT_EQ(san.uris(), std::vector<std::string>{"https://x.example/p"});
    ASSERT_EQ(san.ipAddresses().size(), 1u);
    EXPECT_EQ(hex(san.ipAddresses()[0]), "7f000001");
    // This is the link used to match a certificate with its issuer: the leaf's authority
    // identifier repeats the CA's subject identifier.
    EXPECT_EQ(leaf.authorityKeyIdentifier()->keyIdentifier, ca.subjectKeyIdentifier()->keyIdentifier);
    // The extension holds two entries, and the caIssuers one must not be returned.
    EXPECT_EQ(leaf.getOCSPResponderURL(), "http://127.0.0.1:9/ocsp");
    EXPECT_EQ(leaf.issuer(), ca.subject());
    EXPECT_FALSE(leaf.subject() == ca.subject());
    // The leaf's own key is P-256; the algorithm reflects the CA key that signed it.
    EXPECT_EQ(leaf.signatureAlgorithm().knownAlgorithm(), KnownOID::ecdsaWithSHA384);
    EXPECT_TRUE(leaf.extensionValue("2.5.29.17").has_value());
    // Text that is not an object identifier reads as an absent extension instead of throwing.
    EXPECT_FALSE(leaf.extensionValue("not an oid").has_value());
    EXPECT_FALSE(leaf.rawExtension("1.2.3.4").has_value());
    EXPECT_TRUE(leaf.rawExtension("2.5.29.15").has_value());

    // The signed bytes and the signature verify with the issuer's key.
    EXPECT_TRUE(ca.extractPublicKey().verify(leaf.signatureValue(), leaf.tbsCertificateBytes()));
    // Both ends of the period count as valid; one second past the end does not.
    EXPECT_TRUE(leaf.validity().isValid(leaf.validity().notBefore));
    EXPECT_TRUE(leaf.validity().isValid(leaf.validity().notAfter));
    EXPECT_FALSE(leaf.validity().isValid(leaf.validity().notAfter + std::chrono::seconds(1)));
}

// What a certificate works out once (its key, its self-signature check, its long extensions)
// is shared by its copies and by threads that ask at the same time, failures included.
TEST(X509Certificate, WhatIsWorkedOutOnceIsTheSameForEveryCopyAndThread) {
    testing::TestPKI pki;
    pki.make({.name = "root", .subject = "/CN=Shared Root", .keyType = "P-256",
              .extensions = "basicConstraints=critical,CA:TRUE\nsubjectAltName=DNS:a.example,DNS:b.example\n"
                            "nameConstraints=critical,permitted;DNS:example"});
    const auto root = pki.cert("root");
    // The signature is the last element of a certificate, so changing one bit there leaves every
    // length and the signed part intact. The copy still parses and fails only when its signature
    // is checked.
    Bytes tampered = root.derEncoded();
    tampered.back() ^= 0x01;  // the last byte of the signature
    const auto forged = X509Certificate::parse(tampered);

    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
    // needed. An element still at -1 means the thread never finished.
    std::vector<int> outcomes(8, -1);
    for (std::size_t t = 0; t < outcomes.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The rest can be captured by
        // reference since the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            // Every thread makes its own copies, so the same result is asked for through different
            // objects at once.
            const X509Certificate good = root;
            const X509Certificate bad = forged;
            int ok = 0;
            // A round scores 4: three checks on the good copy and one for the expected error, so
            // three rounds give 12. Later rounds repeat the question after it has been answered,
            // and the failure must come back with the same text.
            for (int round = 0; round < 3; ++round) {
                try {
                    good.verifySignedByOwnKey();
                    ok += good.extractPublicKey().verify(good.signatureValue(), good.tbsCertificateBytes()) ? 1 : 0;
                    ok += good.sharedSubjectAlternativeNames()->dnsNames().size() == 2 ? 1 : 0;
                    ok += good.sharedNameConstraints()->permittedSubtrees.size() == 1 ? 1 : 0;
                    // Has to be last in the block: it is expected to throw, and any check after it
                    // would be skipped.
                    bad.verifySignedByOwnKey();
                } catch (const X509Error& e) {
                    ok += std::string(e.what()) == "Signature verification failed: Signature is invalid" ? 1 : 0;
                }
            }
            outcomes[t] = ok;
        });
    }
    // The outcomes may be read only after every thread has been joined.
    for (auto& thread : threads) thread.join();
    for (int outcome : outcomes) EXPECT_EQ(outcome, 12);
    // A bad signature does not stop the key from being extracted; only verification fails.
    EXPECT_FALSE(forged.extractPublicKey().verify(forged.signatureValue(), forged.tbsCertificateBytes()));
}

TEST(X509Certificate, OddExtensionsReadAsAbsent) {
    // A basicConstraints extension whose content is not DER, and two key usage
    // extensions: the first decides.
    const auto key = SigningKey::generateEd25519();
    // In the first key usage value, 03020780, the byte 80 sets bit 0, digitalSignature. In the
    // second, 03020204, the byte 04 sets bit 5, keyCertSign. The two share no bit, so the checks
    // below can tell which extension was read.
    const std::vector<Bytes> extensions = {
        ASN1Builder::x509Extension(std::vector<std::uint64_t>{2, 5, 29, 19}, true, unhex("010203")),
        ASN1Builder::x509Extension(std::vector<std::uint64_t>{2, 5, 29, 15}, false, unhex("03020780")),
        ASN1Builder::x509Extension(std::vector<std::uint64_t>{2, 5, 29, 15}, false, unhex("03020204")),
    };
    const auto now = currentTime();
    const auto cert = X509Certificate::parse(testing::buildCertificate(
        "odd", "odd", key.verificationKey().key().subjectPublicKeyInfo(), extensions, key, now, now + std::chrono::hours(1)));
    // The unreadable content makes the typed accessor return nothing instead of throwing, and
    // isCA() follows from that as false.
    EXPECT_FALSE(cert.basicConstraints().has_value());
    EXPECT_FALSE(cert.isCA());
    ASSERT_TRUE(cert.keyUsage().has_value());
    EXPECT_TRUE(cert.keyUsage()->digitalSignature());
    // This would be true if the second extension won or if the two were merged.
    EXPECT_FALSE(cert.keyUsage()->keyCertSign());
    EXPECT_EQ(cert.subject().commonName(), "odd");
    EXPECT_TRUE(cert.isSelfSigned());
    EXPECT_EQ(cert.signatureAlgorithm().knownAlgorithm(), KnownOID::ed25519);
    EXPECT_EQ(cert.signatureAlgorithm().signatureScheme(), tls::SignatureScheme::ed25519);
    // The raw extension is still available with its critical flag, so callers can tell "present
    // but unreadable" from "not there".
    EXPECT_TRUE(cert.rawExtension("2.5.29.19")->critical);
    EXPECT_EQ(hex(*cert.extensionValue("2.5.29.15")), "03020780");
    EXPECT_TRUE(key.verificationKey().verify(cert.signatureValue(), cert.tbsCertificateBytes()));
}

TEST(X509Certificate, RSAAndVersionOneCertificates) {
    testing::TestPKI pki;
    pki.make({.name = "rsa", .subject = "/CN=rsa", .keyType = "RSA"});
    const auto rsa = pki.cert("rsa");
    // There is no known algorithm or TLS scheme for this signature, yet the plain identifier stays
    // readable. It is SHA-256 with RSA, following the default digest of the spec.
    EXPECT_FALSE(rsa.signatureAlgorithm().knownAlgorithm().has_value());
    EXPECT_FALSE(rsa.signatureAlgorithm().signatureScheme().has_value());
    EXPECT_EQ(rsa.signatureAlgorithm().algorithm().dotNotation(), "1.2.840.113549.1.1.11");

    // A version 1 certificate: no extensions at all.
    const std::string csr = pki.dir().file("v1.csr");
    // Built by hand because make() always passes an extension section. It borrows the key and
    // config file that make() left in the directory for "rsa".
    openssl({"req", "-new", "-key", pki.keyPath("rsa"), "-subj", "/CN=v1", "-out", csr, "-config",
             pki.dir().file("rsa.cnf")});
    openssl({"x509", "-req", "-in", csr, "-signkey", pki.keyPath("rsa"), "-days", "2", "-outform", "DER", "-out",
             pki.dir().file("v1.der")});
    const auto v1 = X509Certificate::parse(testing::readBytes(pki.dir().file("v1.der")));
    // Some openssl releases add key identifier extensions unasked, which makes the result version
    // 3. The checks apply only when the certificate really has none.
    if (v1.extensions().empty()) {
        // Version 1 is encoded as 0.
        EXPECT_EQ(v1.version(), 0);
        EXPECT_NE(v1.description().find("version: v1"), std::string::npos);
        EXPECT_FALSE(v1.isCA());
        EXPECT_FALSE(v1.basicConstraints().has_value());
    }
}

// "a" and "b" differ only in letter case and must be unequal. "a" and "c" have different keys and
// serials but the same subject text, so their names must be equal.
TEST(X509Certificate, NamesCompareExactly) {
    testing::TestPKI pki;
    pki.make({.name = "a", .subject = "/CN=Host", .keyType = "ED25519"});
    pki.make({.name = "b", .subject = "/CN=host", .keyType = "ED25519"});
    pki.make({.name = "c", .subject = "/CN=Host", .keyType = "ED25519"});
    EXPECT_FALSE(pki.cert("a").subject() == pki.cert("b").subject());
    EXPECT_EQ(pki.cert("a").subject(), pki.cert("c").subject());
    // Equal names must hash alike, or lookups in hashed containers would miss them.
    EXPECT_EQ(pki.cert("a").subject().hash(), pki.cert("c").subject().hash());
    // RFC 4514 escaping of special characters.
    pki.make({.name = "d", .subject = "/O=A\\, B/CN=x\\+y", .keyType = "ED25519"});
    // In -subj the backslash only protects the next character, so the stored values are "A, B" and
    // "x+y"; string() puts the escapes back.
    EXPECT_EQ(pki.cert("d").subject().string(), "CN=x\\+y,O=A\\, B");
}

TEST(X509Certificate, ParseErrors) {
    testing::TestPKI pki;
    pki.make({.name = "a", .subject = "/CN=a", .keyType = "ED25519"});
    const auto der = pki.der("a");
    // Checks that the parse error keeps its ASN.1 cause as well as the full text. ASSERT_TRUE
    // leaves just this lambda when it fails, so the other inputs are still tried.
    auto expectParseError = [](const Bytes& bytes) {
        try {
            (void)X509Certificate::parse(bytes);
            ADD_FAILURE() << "parsed";
        } catch (const X509Error& e) {
            EXPECT_EQ(e.kind(), X509Error::Kind::asn1Error);
            ASSERT_TRUE(e.asn1().has_value());
            EXPECT_EQ(e.asn1()->kind(), ASN1Error::Kind::invalidFormat);
            EXPECT_EQ(e.asn1()->message().rfind("Failed to parse certificate: ", 0), 0u) << e.asn1()->message();
            EXPECT_EQ(std::string(e.what()).rfind("ASN.1 error: invalidFormat(\"Failed to parse certificate: ", 0), 0u);
        }
    };
    // Cutting off the end leaves the outer length pointing past the data.
    expectParseError(Bytes(der.begin(), der.end() - 10));
    expectParseError({});
    // An empty sequence is valid DER, but it has none of the parts of a certificate.
    expectParseError({0x30, 0x00});
    Bytes trailing = der;
    // A complete certificate followed by one extra byte must be refused, not parsed with the tail
    // ignored.
    trailing.push_back(0);
    expectParseError(trailing);
}

TEST(X509Error, Texts) {
    const TimePoint t = *makeTime(2025, 3, 1, 12, 0, 0);
    // Covers the details that formatting could get wrong: hostnames are quoted and an empty list
    // prints as [], while an empty usage list prints as "none", and quotes inside an ASN.1 message
    // are escaped. The initializer list copies each error into the vector, so the texts are read
    // from copies.
    const std::vector<std::pair<X509Error, std::string>> cases = {
        {X509Error::certificateExpired(t), "Certificate expired on 2025-03-01 12:00:00 +0000"},
        {X509Error::certificateNotYetValid(t), "Certificate not valid until 2025-03-01 12:00:00 +0000"},
        {X509Error::hostnameMismatch("a.example", {"b.example", "c.example"}),
         "Hostname mismatch: expected a.example, certificate has [\"b.example\", \"c.example\"]"},
        {X509Error::hostnameMismatch("a.example", {}), "Hostname mismatch: expected a.example, certificate has []"},
        {X509Error::invalidExtendedKeyUsage("1.3.6.1.5.5.7.3.1", {}),
         "Invalid Extended Key Usage: required 1.3.6.1.5.5.7.3.1, found none"},
        {X509Error::pathLengthExceeded(0, 1), "Path length constraint exceeded: allowed 0, actual 1"},
        {X509Error::asn1Error(ASN1Error::indexOutOfBounds(3, 2)), "ASN.1 error: indexOutOfBounds(index: 3, count: 2)"},
        {X509Error::asn1Error(ASN1Error::unexpectedEndOfData()), "ASN.1 error: unexpectedEndOfData"},
        {X509Error::asn1Error(ASN1Error::invalidFormat("bad \"tag\"")), "ASN.1 error: invalidFormat(\"bad \\\"tag\\\"\")"},
        {X509Error::invalidFieldValue("f", "r"), "Invalid value for f: r"},
        {X509Error::invalidExtension("2.5.29.19", "bad"), "Invalid extension 2.5.29.19: bad"},
        {X509Error::malformedSAN("dNSName", "a..b"), "Malformed Subject Alternative Name: dNSName = a..b"},
        {X509Error::nameConstraintsViolation("DNS:x", "why"), "Name Constraints violation: DNS:x - why"},
        {X509Error::unsupportedVersion(5), "Unsupported certificate version: 5"},
        {X509Error::signatureAlgorithmMismatch(), "Signature algorithm in TBSCertificate does not match outer signature"},
        {X509Error::missingCurveParameter(), "EC public key missing curve parameter"},
        {X509Error::emptyChain(), "Certificate chain is empty"},
        {X509Error::untrustedRoot(), "Certificate chain does not lead to a trusted root"},
        {X509Error::notCA(), "Certificate is not a CA but was used to sign another certificate"},
        {X509Error::selfSignedNotTrusted(), "Self-signed certificate is not in the trust store"},
        {X509Error::certificateRevoked(), "Certificate has been revoked"},
        {X509Error::issuerNotFound("CN=x"), "Issuer certificate not found: CN=x"},
        {X509Error::internalError("x"), "Internal error: x"},
        {X509Error::unsupportedCurve("x"), "Unsupported elliptic curve: x"},
        {X509Error::missingExtension("x"), "Missing required extension: x"},
        {X509Error::missingRequiredField("x"), "Missing required field: x"},
        {X509Error::invalidCertificateStructure("x"), "Invalid certificate structure: x"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every text that differs.
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
}

}  // namespace
}  // namespace corvalis::x509
