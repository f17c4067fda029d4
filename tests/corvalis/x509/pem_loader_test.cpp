// PEM and DER loading of certificates and private keys (PKCS#8, SEC1).

#include <gtest/gtest.h>

#include <functional>

#include "corvalis/x509/pem_loader.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

using PEMLoader::PEMError;
using testing::openssl;

// Both kind and message must match, so leaving out the message asserts that it is empty rather
// than ignoring it. An exception of another type is not caught here and fails the test that
// called.
void expectPEMError(const std::function<void()>& f, PEMError::Kind kind, const std::string& message = {}) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const PEMError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.message(), message);
    }
}

/// Signs with the loaded key and checks the signature with openssl's public key.
void expectKeyMatchesOpenSSL(const testing::TempDir& dir, const std::string& keyFile, const SigningKey& key) {
    // Openssl derives the public half from the same file on its own, which gives a reference that
    // doesn't depend on the loader. Each call overwrites pub.der in the given folder.
    openssl({"pkey", "-in", keyFile, "-pubout", "-outform", "DER", "-out", dir.file("pub.der")});
    const auto theirs = crypto::SignaturePublicKey::fromSubjectPublicKeyInfo(testing::readBytes(dir.file("pub.der")));
    // A fatal assertion returns from this helper only; the calling test goes on with its next
    // step.
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->publicKeyBytes(), key.publicKeyBytes());
    const Bytes message{1, 2, 3, 4};
    // Equal public bytes alone would not show that the loaded key can sign, so a signature made
    // with it is also verified under openssl's key.
    EXPECT_TRUE(theirs->verify(key.sign(message), message));
}

// Loads freshly generated keys in each supported encoding and checks both the detected scheme and
// the key itself.
TEST(PEMLoader, KeysFromOpenSSL) {
    testing::TempDir dir;
    struct Case {
        std::vector<std::string> command;
        tls::SignatureScheme scheme;
    };
    // The genpkey commands write PKCS#8 and the ecparam ones SEC1. Without -noout, ecparam also
    // writes an EC PARAMETERS block ahead of the key, which the loader has to pass over.
    const std::vector<Case> cases = {
        {{"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, tls::SignatureScheme::ecdsa_secp256r1_sha256},
        {{"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, tls::SignatureScheme::ecdsa_secp384r1_sha384},
        {{"genpkey", "-algorithm", "ED25519"}, tls::SignatureScheme::ed25519},
        {{"ecparam", "-name", "prime256v1", "-genkey"}, tls::SignatureScheme::ecdsa_secp256r1_sha256},
        {{"ecparam", "-name", "secp384r1", "-genkey"}, tls::SignatureScheme::ecdsa_secp384r1_sha384},
        {{"ecparam", "-name", "prime256v1", "-genkey", "-noout"}, tls::SignatureScheme::ecdsa_secp256r1_sha256},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.command) label += a + " ";
        // Adds the command to the failure messages raised in this pass of the loop, including
        // those from the helper.
        SCOPED_TRACE(label);
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {"-out", dir.file("k.pem")});
        openssl(args);
        const auto key = PEMLoader::loadPrivateKey(dir.file("k.pem"));
        EXPECT_EQ(key.scheme(), c.scheme);
        expectKeyMatchesOpenSSL(dir, dir.file("k.pem"), key);
    }
    // SEC1 wrapped in PKCS#8 by openssl pkcs8 -topk8.
    openssl({"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", dir.file("sec1.pem")});
    // The -nocrypt option is needed because pkcs8 -topk8 encrypts its output by default and would
    // ask for a password.
    openssl({"pkcs8", "-topk8", "-nocrypt", "-in", dir.file("sec1.pem"), "-out", dir.file("p8.pem")});
    expectKeyMatchesOpenSSL(dir, dir.file("p8.pem"), PEMLoader::loadPrivateKey(dir.file("p8.pem")));
}

// Pins the kind and exact text of each refusal, so rewording a loader message means updating these
// strings.
TEST(PEMLoader, RSAAndOtherRefusals) {
    testing::TempDir dir;
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir.file("rsa.pem")});
    // The expected text carries the OID's content bytes in upper-case hex, without the DER tag and
    // length.
    expectPEMError([&] { (void)PEMLoader::loadPrivateKey(dir.file("rsa.pem")); }, PEMError::Kind::unsupportedKeyType,
                   "Unknown key algorithm OID: 2A864886F70D010101");
    // The -traditional option writes the key under the RSA PRIVATE KEY label. The kind stays the
    // same as for PKCS#8, but the message now names the supported key types.
    openssl({"rsa", "-in", dir.file("rsa.pem"), "-traditional", "-out", dir.file("rsa1.pem")});
    expectPEMError([&] { (void)PEMLoader::loadPrivateKey(dir.file("rsa1.pem")); }, PEMError::Kind::unsupportedKeyType,
                   "RSA keys are not supported. Use ECDSA (P-256, P-384) or Ed25519.");
    openssl({"genpkey", "-algorithm", "ED25519", "-aes-128-cbc", "-pass", "pass:x", "-out", dir.file("enc.pem")});
    // An encrypted key sits under its own label, ENCRYPTED PRIVATE KEY, so the loader reports that
    // no block was found, with an empty message, rather than a decryption problem.
    expectPEMError([&] { (void)PEMLoader::loadPrivateKey(dir.file("enc.pem")); }, PEMError::Kind::noPEMBlockFound);
    // Here the key type is elliptic curve but the curve is not supported, so the message reports
    // the curve's OID.
    openssl({"ecparam", "-name", "secp521r1", "-genkey", "-noout", "-out", dir.file("p521.pem")});
    expectPEMError([&] { (void)PEMLoader::loadPrivateKey(dir.file("p521.pem")); }, PEMError::Kind::unsupportedKeyType,
                   "Unsupported curve OID: 2B81040023");
    // For a missing file the message is just the path.
    expectPEMError([&] { (void)PEMLoader::loadPrivateKey(dir.file("missing.pem")); }, PEMError::Kind::fileNotFound,
                   dir.file("missing.pem"));
}

TEST(PEMLoader, SEC1ScalarLengthDecidesWithoutParameters) {
    // Builds a minimal SEC1 key: a SEQUENCE holding the INTEGER 1 and an OCTET STRING with the
    // scalar, without the optional curve parameters. The body is 3 bytes of INTEGER, 2 of OCTET
    // STRING header and the scalar, so 48 gives 53. The single length byte is valid only while
    // that sum stays below 128.
    auto sec1 = [](std::size_t scalarLength) {
        Bytes der{0x30, static_cast<std::uint8_t>(5 + scalarLength), 0x02, 0x01, 0x01, 0x04,
                  static_cast<std::uint8_t>(scalarLength)};
        // Counting up from 1 gives a scalar that is not zero and, with its small leading byte,
        // lies below the group order of either curve.
        for (std::size_t i = 0; i < scalarLength; ++i) der.push_back(static_cast<std::uint8_t>(i + 1));
        return der;
    };
    // Encodes three bytes as four characters on one unwrapped line, counting absent bytes as zero
    // and marking them with '='. For example, {0x30, 0x00} becomes "MAA=", and the 55 bytes of
    // sec1(48) become 76 characters ending in "==".
    auto pem = [](const char* label, const Bytes& der) {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        for (std::size_t i = 0; i < der.size(); i += 3) {
            const std::uint32_t n = (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) |
                                    (i + 2 < der.size() ? der[i + 2] : 0);
            b64 += alphabet[(n >> 18) & 63];
            b64 += alphabet[(n >> 12) & 63];
            b64 += i + 1 < der.size() ? alphabet[(n >> 6) & 63] : '=';
            b64 += i + 2 < der.size() ? alphabet[n & 63] : '=';
        }
        return std::string("-----BEGIN ") + label + "-----\n" + b64 + "\n-----END " + label + "-----\n";
    };
    // With no curve named in the structure, 48 bytes select P-384 and 32 select P-256. The 20-byte
    // scalar below is tried as P-256 and refused for its length.
    EXPECT_EQ(PEMLoader::parsePrivateKey(pem("EC PRIVATE KEY", sec1(48))).scheme(), tls::SignatureScheme::ecdsa_secp384r1_sha384);
    EXPECT_EQ(PEMLoader::parsePrivateKey(pem("EC PRIVATE KEY", sec1(32))).scheme(), tls::SignatureScheme::ecdsa_secp256r1_sha256);
    expectPEMError([&] { (void)PEMLoader::parsePrivateKey(pem("EC PRIVATE KEY", sec1(20))); }, PEMError::Kind::invalidKeyFormat,
                   "Failed to create P-256 key: invalid private key: expected 32 bytes, got 20");
    // Truncated structures never read past the end.
    const Bytes full = sec1(32);
    // Tries each prefix from 0 to 38 of the 39 bytes. A prefix may load or be refused with
    // PEMError; an exception of any other type fails the test.
    for (std::size_t n = 0; n < full.size(); ++n) {
        try {
            (void)PEMLoader::parsePrivateKey(pem("EC PRIVATE KEY", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n))));
        } catch (const PEMError&) {
        }
    }
    // Two bytes are refused for their size before the tag counts. The next case has three bytes,
    // which gets it past that check and on to the wrong tag 0x31.
    expectPEMError([&] { (void)PEMLoader::parsePrivateKey(pem("PRIVATE KEY", Bytes{0x30, 0x00})); },
                   PEMError::Kind::asn1ParsingError, "Data too short");
    expectPEMError([&] { (void)PEMLoader::parsePrivateKey(pem("PRIVATE KEY", Bytes{0x31, 0x00, 0x00})); },
                   PEMError::Kind::asn1ParsingError, "Expected SEQUENCE");
}

// The second value of the pair is where reading stopped, which from offset 0 equals the bytes
// used. 0x81 announces one more length byte, so {0x81, 0x80} gives 128 after 2 bytes, while 0x05
// is the length itself.
TEST(PEMLoader, LengthReader) {
    EXPECT_EQ(PEMLoader::parseASN1Length(Bytes{0x81, 0x80}, 0), (std::pair<std::int64_t, std::size_t>{128, 2}));
    // In BER, 0x80 marks an indefinite length; this reader takes it as zero length in one byte.
    EXPECT_EQ(PEMLoader::parseASN1Length(Bytes{0x80}, 0), (std::pair<std::int64_t, std::size_t>{0, 1}));
    EXPECT_EQ(PEMLoader::parseASN1Length(Bytes{0x05}, 0), (std::pair<std::int64_t, std::size_t>{5, 1}));
    // Reading starts at offset 1, where 0x82 announces two length bytes that are not there.
    expectPEMError([] { (void)PEMLoader::parseASN1Length(Bytes{0x00, 0x82}, 1); }, PEMError::Kind::asn1ParsingError,
                   "Length extends beyond data");
    expectPEMError([] { (void)PEMLoader::parseASN1Length(Bytes{}, 0); }, PEMError::Kind::asn1ParsingError,
                   "Unexpected end of data");
}

TEST(PEMLoader, CertificateBlocks) {
    testing::TestPKI pki;
    pki.make({.name = "a", .subject = "/CN=a", .keyType = "ED25519"});
    pki.make({.name = "b", .subject = "/CN=b", .keyType = "P-256"});
    const std::string a = testing::readText(pki.certPath("a"));
    const std::string b = testing::readText(pki.certPath("b"));
    const std::string key = testing::readText(pki.keyPath("b"));
    // Free text and a private key surround the certificates, so the loader must pick blocks by
    // label and keep file order: a first, then b.
    const std::string mixed = "comment line\n" + a + key + b;
    testing::writeText(pki.dir().file("mixed.pem"), mixed);
    const auto blocks = PEMLoader::loadCertificates(pki.dir().file("mixed.pem"));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], pki.der("a"));
    EXPECT_EQ(blocks[1], pki.der("b"));
    // The same text serves the key parser, which skips the certificate ahead of the key.
    EXPECT_EQ(PEMLoader::parsePrivateKey(mixed).scheme(), tls::SignatureScheme::ecdsa_secp256r1_sha256);
    const auto both = PEMLoader::loadCertificateAndKey(pki.dir().file("mixed.pem"), pki.keyPath("b"));
    EXPECT_EQ(both.certificateChain.size(), 2u);
    EXPECT_EQ(PEMLoader::loadCACertificates(pki.dir().file("mixed.pem")).size(), 2u);

    std::string spaced = a;
    // The offset lands after the first four base64 characters of the body. Spaces and line breaks
    // there are tolerated, while the tab inserted at the same place below is refused.
    spaced.insert(spaced.find('\n') + 5, " \r\n ");
    EXPECT_EQ(PEMLoader::parseCertificates(spaced).front(), pki.der("a"));
    std::string tabbed = a;
    tabbed.insert(tabbed.find('\n') + 5, "\t");
    expectPEMError([&] { (void)PEMLoader::parseCertificates(tabbed); }, PEMError::Kind::base64DecodingFailed);
    // The cut removes the end marker but keeps the whole body, so the error concerns the missing
    // marker and not the data.
    expectPEMError([&] { (void)PEMLoader::parseCertificates(a.substr(0, a.find("-----END"))); },
                   PEMError::Kind::invalidPEMFormat, "Missing end marker for CERTIFICATE");
    expectPEMError([&] { (void)PEMLoader::parseCertificates(key); }, PEMError::Kind::noPEMBlockFound);
    // A broken certificate block is passed over while a key is looked for.
    EXPECT_NO_THROW((void)PEMLoader::parsePrivateKey(a.substr(0, a.find("-----END")) + key));

    // A damaged second certificate: the CA loader throws and returns none.
    std::string damaged = b;
    // Changes the tenth base64 character to another valid one, so decoding still succeeds and the
    // fault shows only when the certificate is parsed. That character holds bits 54 to 59, which
    // fall in bytes 6 and 7 counted from zero, near the start of the DER. Choosing between 'A' and
    // 'B' guarantees a real change.
    damaged[damaged.find('\n') + 10] = damaged[damaged.find('\n') + 10] == 'A' ? 'B' : 'A';
    // Good certificates stand on both sides of the damaged one, so a loader that skipped it or
    // stopped early without throwing would reach the ADD_FAILURE below.
    const std::string three = a + damaged + a;
    try {
        (void)PEMLoader::parseCACertificates(three);
        ADD_FAILURE();
    } catch (const X509Error& e) {
        // The error is an X509Error, not a PEMError, because it arises in certificate parsing
        // after the PEM layer has succeeded.
        EXPECT_EQ(e.kind(), X509Error::Kind::asn1Error);
    }
    // An empty list is valid input and gives an empty result, unlike PEM text without a
    // certificate, which parseCertificates refuses.
    EXPECT_TRUE(PEMLoader::parseCACertificates(std::vector<Bytes>{}).empty());
}

}  // namespace
}  // namespace corvalis::x509
