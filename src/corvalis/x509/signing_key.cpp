/*
 * Maps between TLS signature schemes, crypto algorithms and key kinds, and builds signing and
 * verification keys on top of the crypto library. A key stores only the library's key object; its
 * kind and scheme are derived from that object's algorithm on request. Certificate keys arrive
 * through SubjectPublicKey::toVerificationKey, which picks the algorithm by OID and refuses what
 * it does not know. The TLSSignature functions sign and verify directly on library keys or raw
 * bytes and lay out the content a CertificateVerify message signs.
 */
#include "corvalis/x509/signing_key.h"

#include <string_view>

namespace corvalis::x509 {

namespace {

// Three schemes map to an algorithm. Any other, an RSA one for instance, throws and so stops the
// construction of a VerificationKey.
crypto::SignatureAlgorithm algorithmFor(tls::SignatureScheme scheme) {
    switch (scheme) {
        case tls::SignatureScheme::ecdsa_secp256r1_sha256: return crypto::SignatureAlgorithm::ecdsaP256Sha256;
        case tls::SignatureScheme::ecdsa_secp384r1_sha384: return crypto::SignatureAlgorithm::ecdsaP384Sha384;
        case tls::SignatureScheme::ed25519: return crypto::SignatureAlgorithm::ed25519;
        default: throw SignatureError::unsupportedScheme(scheme);
    }
}

// Serves both key classes, since SigningKey::Kind is an alias of VerificationKey::Kind. A new
// algorithm needs a case here, in schemeFor and in algorithmFor.
VerificationKey::Kind kindFor(crypto::SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case crypto::SignatureAlgorithm::ecdsaP256Sha256: return VerificationKey::Kind::p256;
        case crypto::SignatureAlgorithm::ecdsaP384Sha384: return VerificationKey::Kind::p384;
        case crypto::SignatureAlgorithm::ed25519: return VerificationKey::Kind::ed25519;
    }
    return VerificationKey::Kind::p256;
}

tls::SignatureScheme schemeFor(VerificationKey::Kind kind) {
    switch (kind) {
        case VerificationKey::Kind::p256: return tls::SignatureScheme::ecdsa_secp256r1_sha256;
        case VerificationKey::Kind::p384: return tls::SignatureScheme::ecdsa_secp384r1_sha384;
        case VerificationKey::Kind::ed25519: return tls::SignatureScheme::ed25519;
    }
    return tls::SignatureScheme::ecdsa_secp256r1_sha256;
}

}  // namespace

SignatureError SignatureError::unsupportedScheme(tls::SignatureScheme scheme) {
    return {Kind::unsupportedScheme, scheme, "unsupportedScheme(" + std::string(tls::name(scheme)) + ")"};
}

// The scheme is mapped while the arguments are evaluated, so an unsupported scheme throws before
// the key bytes are looked at.
VerificationKey::VerificationKey(std::span<const std::uint8_t> publicKeyBytes, tls::SignatureScheme scheme)
    : key_(crypto::SignaturePublicKey::fromPublicKeyBytes(algorithmFor(scheme), publicKeyBytes)) {}

VerificationKey VerificationKey::fromPublicKey(const SubjectPublicKey& publicKey) { return publicKey.toVerificationKey(); }

VerificationKey VerificationKey::fromCertificate(const X509Certificate& certificate) {
    return certificate.extractPublicKey();
}

// Parses the whole certificate first, so malformed DER fails with the parser's error before any
// key is extracted.
VerificationKey VerificationKey::fromCertificateData(std::span<const std::uint8_t> der) {
    return fromCertificate(X509Certificate::parse(der));
}

VerificationKey::Kind VerificationKey::kind() const { return kindFor(key_.algorithm()); }
tls::SignatureScheme VerificationKey::scheme() const { return schemeFor(kind()); }

SigningKey SigningKey::generateP256() {
    return SigningKey(crypto::SignaturePrivateKey::generate(crypto::SignatureAlgorithm::ecdsaP256Sha256));
}
SigningKey SigningKey::generateP384() {
    return SigningKey(crypto::SignaturePrivateKey::generate(crypto::SignatureAlgorithm::ecdsaP384Sha384));
}
SigningKey SigningKey::generateEd25519() {
    return SigningKey(crypto::SignaturePrivateKey::generate(crypto::SignatureAlgorithm::ed25519));
}

SigningKey::Kind SigningKey::kind() const { return kindFor(key_.algorithm()); }
// Derived from the key in two steps: a P-384 key gives Kind::p384, then ecdsa_secp384r1_sha384.
// With no scheme stored, the two cannot disagree.
tls::SignatureScheme SigningKey::scheme() const { return schemeFor(kind()); }

namespace {

// These OIDs are function-local statics: each is built on first use, with initialization that is
// safe across threads, and does not depend on the order in which globals are constructed.
const OID& ecPublicKeyOID() { static const OID oid{"1.2.840.10045.2.1"}; return oid; }
const OID& ed25519OID() { static const OID oid{"1.3.101.112"}; return oid; }
const OID& p256OID() { static const OID oid{"1.2.840.10045.3.1.7"}; return oid; }
const OID& p384OID() { static const OID oid{"1.3.132.0.34"}; return oid; }

/// The signature algorithm of an EC key on P-256 or P-384; nothing for any other key.
std::optional<crypto::SignatureAlgorithm> ecAlgorithm(const SubjectPublicKey& key) {
    // The algorithm OID says only that this is an EC key; the curve is a separate, optional field
    // and must be present before it is dereferenced below.
    if (key.algorithm != ecPublicKeyOID() || !key.namedCurve) return std::nullopt;
    if (*key.namedCurve == p256OID()) return crypto::SignatureAlgorithm::ecdsaP256Sha256;
    if (*key.namedCurve == p384OID()) return crypto::SignatureAlgorithm::ecdsaP384Sha384;
    return std::nullopt;
}

// An empty optional stands for a refused key, so unsupported types and undecodable keys end in the
// same X509Error.
VerificationKey verificationKeyOrThrow(std::optional<crypto::SignaturePublicKey> key) {
    if (!key) throw X509Error::unsupportedPublicKeyAlgorithm("Unsupported public key type");
    return VerificationKey(std::move(*key));
}

}  // namespace

/// Only the three supported key types convert; RSA, P-521 and every other key is refused
/// (the same way a key that does not decode is). An EC key is built straight from its point
/// and named curve, which costs a fraction of decoding the SubjectPublicKeyInfo again.
VerificationKey SubjectPublicKey::toVerificationKey() const {
    if (const auto ec = ecAlgorithm(*this)) {
        try {
            return VerificationKey(crypto::SignaturePublicKey::fromPublicKeyBytes(*ec, keyBits));
        } catch (const crypto::CryptoError&) {
            // Bytes that are no point of the curve surface as X509Error here, whereas the
            // VerificationKey constructor that takes raw bytes lets the CryptoError through.
            return verificationKeyOrThrow(std::nullopt);
        }
    }
    if (algorithm != ed25519OID()) return verificationKeyOrThrow(std::nullopt);
    // Ed25519 is decoded from the complete SubjectPublicKeyInfo rather than from keyBits; an empty
    // result is refused by the helper.
    return verificationKeyOrThrow(crypto::SignaturePublicKey::fromSubjectPublicKeyInfo(subjectPublicKeyInfo));
}

namespace TLSSignature {

// The algorithm comes from the key itself and is not checked here, so a P-384 key signs with its
// own algorithm.
std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const crypto::SignaturePrivateKey& privateKey) {
    return privateKey.sign(data);
}

std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, std::span<const std::uint8_t> privateKey,
                               tls::SignatureScheme scheme) {
    // Raw bytes carry no algorithm, so the scheme must name it. It is tested before the scalar is
    // read, and the key object lives only for this one call.
    if (scheme != tls::SignatureScheme::ecdsa_secp256r1_sha256) throw SignatureError::unsupportedScheme(scheme);
    return crypto::SignaturePrivateKey::fromRawPrivateKey(crypto::SignatureAlgorithm::ecdsaP256Sha256, privateKey)
        .sign(data);
}

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            const crypto::SignaturePublicKey& publicKey) {
    return publicKey.verify(signature, data);
}

bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
            std::span<const std::uint8_t> publicKey, tls::SignatureScheme scheme) {
    // The same restriction as in the raw-key sign: even ecdsa_secp384r1_sha384 and ed25519 throw
    // here rather than return false.
    if (scheme != tls::SignatureScheme::ecdsa_secp256r1_sha256) throw SignatureError::unsupportedScheme(scheme);
    return crypto::SignaturePublicKey::fromPublicKeyBytes(crypto::SignatureAlgorithm::ecdsaP256Sha256, publicKey)
        .verify(signature, data);
}

// isServer tells whose signature it is, so a client checking a server's message passes true. Both
// context strings are 33 bytes long: with a 32-byte hash the result is 64 + 33 + 1 + 32 = 130
// bytes, with a 48-byte hash 146.
std::vector<std::uint8_t> certificateVerifyContent(std::span<const std::uint8_t> transcriptHash, bool isServer) {
    std::vector<std::uint8_t> out(64, 0x20);
    const std::string_view context =
        isServer ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
    out.insert(out.end(), context.begin(), context.end());
    // The string_view leaves out the literal's terminator, so the separator byte has to be added
    // explicitly.
    out.push_back(0x00);
    out.insert(out.end(), transcriptHash.begin(), transcriptHash.end());
    return out;
}

}  // namespace TLSSignature

}  // namespace corvalis::x509
