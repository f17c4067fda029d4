// Key exchange and signing/verification keys of the handshake.

#include <gtest/gtest.h>

#include "corvalis/x509/key_exchange.h"
#include "corvalis/x509/signing_key.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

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
        EXPECT_EQ(s1.size(), 32u);
        const auto once = KeyExchange::performKeyAgreement(group, b.publicKeyBytes());
        EXPECT_EQ(once.sharedSecret.rawRepresentation(),
                  b.sharedSecret(once.ourPublicKeyBytes).rawRepresentation());
    }
    const auto p256 = KeyExchange::generate(tls::NamedGroup::secp256r1);
    EXPECT_EQ(p256.publicKeyBytes().size(), 65u);
    EXPECT_EQ(p256.publicKeyBytes()[0], 0x04);
    EXPECT_EQ(tls::codeOf(p256.keyShareEntry().group), 0x0017);
    EXPECT_EQ(KeyExchange::generate(tls::NamedGroup::x25519).publicKeyBytes().size(), 32u);
    EXPECT_EQ(tls::codeOf(KeyExchange::generate(tls::NamedGroup::x25519).keyShareEntry().group), 0x001D);
}

TEST(KeyExchange, Failures) {
    for (const auto group : {tls::NamedGroup::secp384r1, tls::NamedGroup::secp521r1, tls::NamedGroup::x448}) {
        try {
            (void)KeyExchange::generate(group);
            FAIL();
        } catch (const KeyExchangeError& e) {
            EXPECT_EQ(e.kind(), KeyExchangeError::Kind::unsupportedGroup);
            EXPECT_EQ(e.group(), group);
        }
    }
    const auto x = KeyExchange::generate(tls::NamedGroup::x25519);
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
    EXPECT_THROW((void)p.sharedSecret(Bytes(64, 4)), crypto::CryptoError);
}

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
        changed[0] ^= 1;
        EXPECT_FALSE(key.verificationKey().verify(sig, changed));
        const VerificationKey fromBytes(key.publicKeyBytes(), scheme);
        EXPECT_TRUE(fromBytes.verify(sig, message));
    }
    EXPECT_EQ(SigningKey::generateP384().publicKeyBytes().size(), 97u);
    EXPECT_EQ(SigningKey::generateEd25519().publicKeyBytes().size(), 32u);
    EXPECT_THROW((void)SigningKey::generateP256().verificationKey().verify(Bytes(64, 1), message), crypto::CryptoError);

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
    EXPECT_THROW((void)VerificationKey(SigningKey::generateP256().publicKeyBytes(), tls::SignatureScheme::ecdsa_secp384r1_sha384),
                 crypto::CryptoError);
}

TEST(SigningKeys, TLSSignatureHelpers) {
    const Bytes hash(32, 0xAB);
    const Bytes content = TLSSignature::certificateVerifyContent(hash, true);
    ASSERT_EQ(content.size(), 130u);
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 64), Bytes(64, 0x20));
    EXPECT_EQ(std::string(content.begin() + 64, content.begin() + 97), "TLS 1.3, server CertificateVerify");
    EXPECT_EQ(content[97], 0x00);
    const Bytes client = TLSSignature::certificateVerifyContent(hash, false);
    EXPECT_EQ(std::string(client.begin() + 64, client.begin() + 97), "TLS 1.3, client CertificateVerify");

    Bytes scalar(32, 0);
    scalar[31] = 7;
    const Bytes sig = TLSSignature::sign(content, scalar, tls::SignatureScheme::ecdsa_secp256r1_sha256);
    const auto key = crypto::SignaturePrivateKey::fromRawPrivateKey(crypto::SignatureAlgorithm::ecdsaP256Sha256, scalar);
    EXPECT_TRUE(TLSSignature::verify(sig, content, key.publicKeyBytes(), tls::SignatureScheme::ecdsa_secp256r1_sha256));
    EXPECT_TRUE(TLSSignature::verify(TLSSignature::sign(content, key), content, key.publicKey()));
    EXPECT_THROW((void)TLSSignature::sign(content, scalar, tls::SignatureScheme::ed25519), SignatureError);
    EXPECT_THROW((void)TLSSignature::verify(sig, content, key.publicKeyBytes(), tls::SignatureScheme::ecdsa_secp384r1_sha384),
                 SignatureError);
}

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
    EXPECT_THROW((void)VerificationKey::fromCertificateData(Bytes{0x30, 0x00}), X509Error);
}

}  // namespace
}  // namespace corvalis::x509
