// Key exchange and signing/verification keys of the handshake.

#include <gtest/gtest.h>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/key_exchange.h"
#include "corvalis/x509/signing_key.h"
#include "der_builders.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

// Exercises key agreement, signing and the recovery of verification keys from certificates, mostly
// as round trips: one side produces bytes and the other must accept them, then a near miss must be
// refused. The refusals are sorted by exception type, since callers see KeyExchangeError,
// SignatureError, CryptoError or X509Error depending on which layer notices the problem.
// Certificates come either from the openssl-backed TestPKI or, where a broken key is needed, from
// DER assembled in the test and signed with a generated key. The tests share no state, and fresh
// keys are generated throughout except for one fixed scalar.
TEST(KeyExchange, SharesGroupsAndAgreement) {
    for (const auto group : {tls::NamedGroup::x25519, tls::NamedGroup::secp256r1}) {
        const auto a = KeyExchange::generate(group);
        const auto b = KeyExchange::generate(group);
        EXPECT_EQ(a.group(), group);
        EXPECT_EQ(a.keyShareEntry().group, group);
        EXPECT_EQ(a.keyShareEntry().keyExchange, a.publicKeyBytes());
        const auto s1 = a.sharedSecret(b.publicKeyBytes());
        const auto s2 = b.sharedSecret(a.publicKeyBytes());
        EXPECT_EQ(s1.rawRepresentation(), s2.rawRepresentation());
        // Both groups give 32 bytes: the X25519 output, and for P-256 the x coordinate of the
        // shared point.
        EXPECT_EQ(s1.size(), 32u);
        // The one-call form makes its own key pair and returns the public half with the secret, so
        // b can recompute the same secret from ourPublicKeyBytes.
        const auto once = KeyExchange::performKeyAgreement(group, b.publicKeyBytes());
        EXPECT_EQ(once.sharedSecret.rawRepresentation(),
                  b.sharedSecret(once.ourPublicKeyBytes).rawRepresentation());
    }
    const auto p256 = KeyExchange::generate(tls::NamedGroup::secp256r1);
    // An uncompressed point is the prefix 0x04 and two 32-byte coordinates: 1 + 32 + 32 = 65.
    EXPECT_EQ(p256.publicKeyBytes().size(), 65u);
    EXPECT_EQ(p256.publicKeyBytes()[0], 0x04);
    // The codes are the NamedGroup values TLS puts on the wire, so a change here would break
    // interoperability even if both ends of this library still agreed.
    EXPECT_EQ(tls::codeOf(p256.keyShareEntry().group), 0x0017);
    EXPECT_EQ(KeyExchange::generate(tls::NamedGroup::x25519).publicKeyBytes().size(), 32u);
    EXPECT_EQ(tls::codeOf(KeyExchange::generate(tls::NamedGroup::x25519).keyShareEntry().group), 0x001D);
}

// Unsupported groups are refused at generation, before any key exists, and the error carries the
// group. Wrong peer keys are refused at agreement, by a different exception type for each curve.
TEST(KeyExchange, Failures) {
    for (const auto group : {tls::NamedGroup::secp384r1, tls::NamedGroup::secp521r1, tls::NamedGroup::x448}) {
        try {
            (void)KeyExchange::generate(group);
            // Reached only if nothing was thrown. FAIL ends the whole test, so the later groups
            // are not tried after a miss.
            FAIL();
        } catch (const KeyExchangeError& e) {
            EXPECT_EQ(e.kind(), KeyExchangeError::Kind::unsupportedGroup);
            EXPECT_EQ(e.group(), group);
        }
    }
    const auto x = KeyExchange::generate(tls::NamedGroup::x25519);
    // One byte below and one above the required 32, so a check of only one bound would be caught.
    for (const std::size_t n : {31u, 33u}) {
        try {
            (void)x.sharedSecret(Bytes(n, 9));
            FAIL();
        } catch (const KeyExchangeError& e) {
            EXPECT_EQ(e.kind(), KeyExchangeError::Kind::invalidPublicKey);
            EXPECT_EQ(e.message(), "X25519 public key must be 32 bytes");
        }
    }
    const auto p = KeyExchange::generate(tls::NamedGroup::secp256r1);
    // The bytes start with the right prefix 0x04 but are one short of 65. For P-256 the refusal
    // comes as a CryptoError, not as the KeyExchangeError that X25519 gives.
    EXPECT_THROW((void)p.sharedSecret(Bytes(64, 4)), crypto::CryptoError);
}

// Each key type has to report its scheme, verify its own signature and be rebuilt from its raw
// public bytes. The end of the test separates a signature that is merely wrong (false) from input
// that cannot be used (an exception).
TEST(SigningKeys, SignVerifyAndSchemes) {
    const std::vector<std::pair<SigningKey, tls::SignatureScheme>> keys = {
        {SigningKey::generateP256(), tls::SignatureScheme::ecdsa_secp256r1_sha256},
        {SigningKey::generateP384(), tls::SignatureScheme::ecdsa_secp384r1_sha384},
        {SigningKey::generateEd25519(), tls::SignatureScheme::ed25519},
    };
    const Bytes message{'h', 'e', 'l', 'l', 'o'};
    for (const auto& [key, scheme] : keys) {
        EXPECT_EQ(key.scheme(), scheme);
        EXPECT_EQ(key.verificationKey().scheme(), scheme);
        const Bytes sig = key.sign(message);
        EXPECT_TRUE(key.verificationKey().verify(sig, message));
        Bytes changed = message;
        // Flips one bit, turning "hello" into "iello". The signature stays well formed, so verify
        // must return false and not throw.
        changed[0] ^= 1;
        EXPECT_FALSE(key.verificationKey().verify(sig, changed));
        // Raw public bytes do not say which algorithm they belong to, so the scheme has to be
        // given with them.
        const VerificationKey fromBytes(key.publicKeyBytes(), scheme);
        EXPECT_TRUE(fromBytes.verify(sig, message));
    }
    // A P-384 point is 1 + 48 + 48 = 97 bytes, while an Ed25519 key is a bare 32-byte string
    // without a prefix.
    EXPECT_EQ(SigningKey::generateP384().publicKeyBytes().size(), 97u);
    EXPECT_EQ(SigningKey::generateEd25519().publicKeyBytes().size(), 32u);
    // An ECDSA signature is a DER SEQUENCE starting with 0x30. Sixty-four bytes of 0x01 cannot be
    // read as one, so this throws where a wrong but readable signature gives false.
    EXPECT_THROW((void)SigningKey::generateP256().verificationKey().verify(Bytes(64, 1), message), crypto::CryptoError);

    // The same 65 bytes are passed for each scheme, and the error must name the scheme, so the
    // refusal is tied to the scheme and not to the key bytes.
    for (const auto scheme : {tls::SignatureScheme::rsa_pss_rsae_sha256, tls::SignatureScheme::ecdsa_secp521r1_sha512,
                              tls::SignatureScheme::ed448, tls::SignatureScheme::rsa_pkcs1_sha256}) {
        try {
            (void)VerificationKey(Bytes(65, 4), scheme);
            FAIL();
        } catch (const SignatureError& e) {
            EXPECT_EQ(e.kind(), SignatureError::Kind::unsupportedScheme);
            EXPECT_EQ(e.scheme(), scheme);
        }
    }
    // Here the scheme is supported but the key is not one of its keys: 65 bytes where P-384 takes
    // 97. The error therefore comes from the crypto layer as a CryptoError.
    EXPECT_THROW((void)VerificationKey(SigningKey::generateP256().publicKeyBytes(), tls::SignatureScheme::ecdsa_secp384r1_sha384),
                 crypto::CryptoError);
}

// Checks the content a CertificateVerify signature covers, then the sign and verify helpers in
// both forms: raw bytes with a scheme, and key objects that already know their algorithm.
TEST(SigningKeys, TLSSignatureHelpers) {
    const Bytes hash(32, 0xAB);
    const Bytes content = TLSSignature::certificateVerifyContent(hash, true);
    // 64 spaces, a 33-character context string, one zero byte and the 32-byte hash: 64 + 33 + 1 +
    // 32 = 130.
    ASSERT_EQ(content.size(), 130u);
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 64), Bytes(64, 0x20));
    EXPECT_EQ(std::string(content.begin() + 64, content.begin() + 97), "TLS 1.3, server CertificateVerify");
    EXPECT_EQ(content[97], 0x00);
    // Only the word "server" or "client" differs, and both have six letters, so the offsets 64 and
    // 97 hold for either side. The difference keeps a signature by one side from passing as the
    // other's.
    const Bytes client = TLSSignature::certificateVerifyContent(hash, false);
    EXPECT_EQ(std::string(client.begin() + 64, client.begin() + 97), "TLS 1.3, client CertificateVerify");

    Bytes scalar(32, 0);
    // The scalar is big-endian, so setting the last byte makes the private key the number 7. The
    // same scalar builds the key object below, whose public key must then match the raw-scalar
    // signature.
    scalar[31] = 7;
    const Bytes sig = TLSSignature::sign(content, scalar, tls::SignatureScheme::ecdsa_secp256r1_sha256);
    const auto key = crypto::SignaturePrivateKey::fromRawPrivateKey(crypto::SignatureAlgorithm::ecdsaP256Sha256, scalar);
    EXPECT_TRUE(TLSSignature::verify(sig, content, key.publicKeyBytes(), tls::SignatureScheme::ecdsa_secp256r1_sha256));
    EXPECT_TRUE(TLSSignature::verify(TLSSignature::sign(content, key), content, key.publicKey()));
    EXPECT_THROW((void)TLSSignature::sign(content, scalar, tls::SignatureScheme::ed25519), SignatureError);
    // The signature is sound but the scheme names another curve than the key. The helper throws a
    // SignatureError here instead of returning false.
    EXPECT_THROW((void)TLSSignature::verify(sig, content, key.publicKeyBytes(), tls::SignatureScheme::ecdsa_secp384r1_sha384),
                 SignatureError);
}

// The scheme follows from the key type found in the certificate: a P-384 key gives
// ecdsa_secp384r1_sha384. An RSA key is refused, although its certificate parses.
TEST(SigningKeys, VerificationKeyFromCertificates) {
    testing::TestPKI pki;
    pki.make({.name = "ec", .subject = "/CN=ec", .keyType = "P-384", .digest = "sha384"});
    pki.make({.name = "rsa", .subject = "/CN=rsa", .keyType = "RSA"});
    EXPECT_EQ(VerificationKey::fromCertificateData(pki.der("ec")).scheme(), tls::SignatureScheme::ecdsa_secp384r1_sha384);
    try {
        (void)VerificationKey::fromCertificate(pki.cert("rsa"));
        FAIL();
    } catch (const X509Error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported public key algorithm: Unsupported public key type");
    }
    // An empty SEQUENCE is well-formed DER but holds none of a certificate's fields, so this fails
    // in the certificate structure and not in the DER reading.
    EXPECT_THROW((void)VerificationKey::fromCertificateData(Bytes{0x30, 0x00}), X509Error);
}

// A certificate's key is built from its SubjectPublicKeyInfo bytes: for each key type openssl
// makes, the key verifies the certificate's own signature and encodes back to the same
// SubjectPublicKeyInfo, on every copy and on a second certificate parsed from the same bytes.
TEST(SigningKeys, CertificateKeysAreTheKeysOfTheirSubjectPublicKeyInfo) {
    testing::TestPKI pki;
    const std::vector<std::pair<std::string, std::string>> types{{"P-256", "sha256"}, {"P-384", "sha384"}, {"ED25519", "sha256"}};
    for (const auto& [type, digest] : types) {
        SCOPED_TRACE(type);
        // No issuer is named, so the certificate is self-signed. That is what lets its own key
        // verify its signature below.
        pki.make({.name = type, .subject = "/CN=" + type, .keyType = type, .digest = digest});
        const X509Certificate certificate = pki.cert(type);
        const VerificationKey key = certificate.extractPublicKey();
        EXPECT_TRUE(key.verify(certificate.signatureValue(), certificate.tbsCertificateBytes()));
        // Compares the re-encoded key with the certificate's bytes as a whole, so a lost or
        // changed algorithm parameter would show as well as a wrong point.
        EXPECT_EQ(key.key().subjectPublicKeyInfo(), certificate.subjectPublicKeyInfoDER());
        EXPECT_EQ(certificate.subjectPublicKeyInfoDER(), certificate.publicKey().subjectPublicKeyInfo);
        EXPECT_EQ(VerificationKey::fromCertificateData(pki.der(type)).publicKeyBytes(), key.publicKeyBytes());
    }
}

// A certificate whose EC key is not a point of its curve still parses (nothing but the
// structure is checked then); asking for its key fails as for any key that cannot be used.
TEST(SigningKeys, CertificatesWithBrokenECKeysParseButGiveNoKey) {
    // One key plays two parts: it signs each certificate built here, and its point is the subject
    // key in the usable cases. The extracted key can therefore verify the certificate's signature.
    const SigningKey issuer = SigningKey::generateP256();
    const Bytes p256 = issuer.publicKeyBytes();
    const Bytes p384 = SigningKey::generateP384().publicKeyBytes();
    Bytes offCurve = p256;
    // For a given x only y and p - y lie on the curve, so flipping the low bit of y moves the
    // point off it while length and prefix stay right.
    offCurve.back() ^= 0x01;
    // The compressed form keeps x and replaces y by its parity: prefix 0x02 for an even y, 0x03
    // for an odd one. With a last byte of 0x5B, for example, 0x5B & 1 is 1 and the prefix becomes
    // 0x03.
    Bytes compressed(p256.begin(), p256.begin() + 33);
    compressed[0] = static_cast<std::uint8_t>(0x02 | (p256.back() & 1));
    // Takes curve and point separately so that they can contradict each other, which
    // p256SubjectPublicKeyInfo does not allow.
    const auto spki = [](const std::string& curve, const Bytes& point) {
        return ASN1Builder::sequence({ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.2.1")),
                                                             ASN1Builder::objectIdentifier(OID(curve))}),
                                      ASN1Builder::bitString(point)});
    };
    // Builds and parses a certificate around any key info. The algorithm appears twice, inside the
    // signed part and after it, and both must be the same; the signature covers exactly the bytes
    // of tbs.
    const auto certificateWith = [&](const Bytes& subjectPublicKeyInfo) {
        const Bytes algorithm = ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.4.3.2"))});
        const TimePoint now = currentTime();
        // The fields stand in the order X.509 fixes: version (2 means v3), serial, algorithm,
        // issuer, validity, subject, key info. The validity runs from an hour ago to an hour
        // ahead.
        const Bytes tbs = ASN1Builder::sequence({
            ASN1Builder::contextSpecific(0, ASN1Builder::integer(std::int64_t{2}), true),
            ASN1Builder::integer(std::int64_t{7}), algorithm, testing::nameWithCN("issuer"),
            ASN1Builder::sequence({ASN1Builder::utcTime(now - std::chrono::hours(1)), ASN1Builder::utcTime(now + std::chrono::hours(1))}),
            testing::nameWithCN("subject"), subjectPublicKeyInfo});
        return X509Certificate::parse(ASN1Builder::sequence({tbs, algorithm, ASN1Builder::bitString(issuer.sign(tbs))}));
    };
    const std::string p256OID = "1.2.840.10045.3.1.7", p384OID = "1.3.132.0.34", p521OID = "1.3.132.0.35";
    struct Case {
        std::string label;
        Bytes subjectPublicKeyInfo;
        bool usable;
    };
    // Each unusable row breaks one thing: the point's position, its length for the named curve (97
    // bytes for P-256, 65 for P-384), its presence, or the curve itself.
    const std::vector<Case> cases{
        {"P-256 point", spki(p256OID, p256), true},
        {"compressed P-256 point", spki(p256OID, compressed), true},
        {"point off the curve", spki(p256OID, offCurve), false},
        {"P-384 point named as P-256", spki(p256OID, p384), false},
        {"P-256 point named as P-384", spki(p384OID, p256), false},
        {"empty point", spki(p256OID, {}), false},
        {"P-521 curve", spki(p521OID, p256), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Parsing has to succeed for the broken keys too; an exception here would leave the test
        // uncaught and fail it.
        const X509Certificate certificate = certificateWith(c.subjectPublicKeyInfo);
        EXPECT_EQ(certificate.subjectPublicKeyInfoDER(), c.subjectPublicKeyInfo);
        if (c.usable) {
            // Both usable rows are compared with the uncompressed point, so a compressed key must
            // come out expanded to its 65 bytes.
            EXPECT_EQ(certificate.extractPublicKey().publicKeyBytes(), p256);
            EXPECT_TRUE(certificate.extractPublicKey().verify(certificate.signatureValue(), certificate.tbsCertificateBytes()));
            continue;
        }
        // Asks twice, because the second call must fail in the same way and not return something
        // left behind by the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                (void)certificate.extractPublicKey();
                ADD_FAILURE() << "a key was built";
            } catch (const X509Error& e) {
                EXPECT_EQ(std::string(e.what()), "Unsupported public key algorithm: Unsupported public key type");
            }
        }
    }
}

}  // namespace
}  // namespace corvalis::x509
