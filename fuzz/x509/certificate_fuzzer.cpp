// Certificate parsing and every accessor, the name checks, a self-anchored
// validation, and chains built around the input: its to-be-signed part signed
// again by a fuzz root (once as the leaf, once as a CA with a key of ours
// above a fixed leaf), so the validator's checks past the signatures (name
// constraints, path building, host names) see the input's extensions.

#include <cstddef>
#include <cstdint>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/asn1_parser.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_validator.h"
#include "../../tests/corvalis/x509/der_builders.h"

using namespace corvalis::x509;

namespace {

using corvalis::x509::testing::extension;
using corvalis::x509::testing::p256SubjectPublicKeyInfo;

// An input that parses as a certificate is read through its accessors, validated against itself,
// and then handed to validateChains, which builds two signed chains around it. Those chains use
// two P-256 keys, made on first use and kept for the life of the process: rootKey signs the root,
// the re-signed input and the CA, while caKey is put into the CA and signs the fixed leaf. Because
// the signatures and issuer names are made to match, what the validator decides depends on the
// rest of the input's content. An input that does not parse ends the run early.
const SigningKey& rootKey() {
    static const SigningKey key = SigningKey::generateP256();
    return key;
}
const SigningKey& caKey() {
    static const SigningKey key = SigningKey::generateP256();
    return key;
}

// Wraps a to-be-signed part with an ECDSA-with-SHA256 signature, the algorithm that goes with the
// P-256 keys. Only the outer algorithm field is written here; a part taken from the input keeps
// its own inner one, which may name something else.
Bytes signedCertificate(const Bytes& tbs, const SigningKey& key) {
    const Bytes algorithm = ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.4.3.2"))});
    return ASN1Builder::sequence({tbs, algorithm, ASN1Builder::bitString(key.sign(tbs))});
}

Bytes tbsOf(const Bytes& issuerName, const Bytes& subjectName, const Bytes& spki, const std::vector<Bytes>& extensions) {
    const TimePoint now = currentTime();
    // The integer 2 under context tag 0 means version 3, which a certificate needs in order to
    // carry the extensions placed under tag 3.
    return ASN1Builder::sequence({
        ASN1Builder::contextSpecific(0, ASN1Builder::integer(std::int64_t{2}), true),
        ASN1Builder::integer(std::int64_t{0x4242}),
        ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.4.3.2"))}),
        issuerName,
        ASN1Builder::sequence({ASN1Builder::utcTime(now - std::chrono::hours(1)), ASN1Builder::utcTime(now + std::chrono::hours(1))}),
        subjectName,
        spki,
        ASN1Builder::contextSpecific(3, ASN1Builder::sequence(extensions), true),
    });
}

/// The input's to-be-signed part with its SubjectPublicKeyInfo replaced.
std::optional<Bytes> withKey(const Bytes& tbs, const Bytes& spki) {
    // A part that does not parse becomes nullopt rather than an exception, so the caller can tell
    // that there is no CA to build.
    try {
        ASN1Parser parser(tbs);
        const ASN1Value value = parser.parse();
        std::vector<Bytes> children;
        for (const auto& child : value.children()) children.push_back(child.rawBytes());
        // The version field is optional and shifts what follows. With it the order is version,
        // serial, algorithm, issuer, validity, subject, key, so the key is at index 6; without it,
        // at index 5.
        const std::size_t index = !value.children().empty() && value.children()[0].tag().isContext(0) ? 6 : 5;
        if (children.size() <= index) return std::nullopt;
        children[index] = spki;
        return ASN1Builder::sequence(children);
    } catch (const ASN1Error&) {
        return std::nullopt;
    }
}

void validateChains(const X509Certificate& input) {
    X509ValidationOptions options;
    options.requiredEKU = RequiredEKU::serverAuth;
    options.hostname = "api.zone.example";
    // The input's own dates are signed unchanged, so checking them would let an expired input stop
    // validation early.
    options.checkValidity = false;
    // Basic constraints with the CA flag and no path length, then key usage: 0x06 with one unused
    // bit sets bits 5 and 6, certificate signing and CRL signing.
    const std::vector<Bytes> caExtensions{extension("2.5.29.19", true, ASN1Builder::sequence({ASN1Builder::boolean(true)})),
                                          extension("2.5.29.15", true, ASN1Builder::bitString(Bytes{0x06}, 1))};
    try {
        // A root named as the input's issuer, and the input as its leaf.
        const Bytes& issuer = input.issuer().derEncoded();
        // The root bears the input's issuer name as both issuer and subject, so the name link from
        // leaf to root holds whatever that name is.
        const auto root = X509Certificate::parse(
            signedCertificate(tbsOf(issuer, issuer, p256SubjectPublicKeyInfo(rootKey()), caExtensions), rootKey()));
        const auto leaf = X509Certificate::parse(signedCertificate(input.tbsCertificateBytes(), rootKey()));
        // One DNS name, one IPv4 and one IPv6 address. Each host has its own try block, so a
        // rejection for one does not skip the others.
        for (const char* host : {"api.zone.example", "127.0.0.1", "::1"}) {
            options.hostname = host;
            try {
                (void)X509Validator({root}, options).buildValidatedChain(leaf, {leaf, root});
            } catch (const X509Error&) {
            }
        }
        // The loop leaves "::1" behind, which is not among the names of the fixed leaf below.
        options.hostname = "api.zone.example";

        // The input as a CA holding a key of ours, above a leaf with names of every checked form.
        const auto caTBS = withKey(input.tbsCertificateBytes(), p256SubjectPublicKeyInfo(caKey()));
        if (!caTBS) return;
        // The CA keeps the input's subject and extensions but holds the public half of caKey, so a
        // leaf signed with caKey verifies under it.
        const auto ca = X509Certificate::parse(signedCertificate(*caTBS, rootKey()));
        // Context tags 2, 7 and 1 are the DNS name, IP address and e-mail forms of a subject
        // alternative name, giving name constraints of each of these kinds something to match.
        const Bytes san = ASN1Builder::sequence({
            ASN1Builder::encode(ASN1Tag::contextSpecific(2, false), Bytes{'*', '.', 'z', 'o', 'n', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}),
            ASN1Builder::encode(ASN1Tag::contextSpecific(2, false), Bytes{'a', 'p', 'i', '.', 'z', 'o', 'n', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}),
            ASN1Builder::encode(ASN1Tag::contextSpecific(7, false), Bytes{127, 0, 0, 1}),
            ASN1Builder::encode(ASN1Tag::contextSpecific(1, false), Bytes{'a', '@', 'z', 'o', 'n', 'e', '.', 'e', 'x'}),
        });
        // Key usage 0x80 with seven unused bits is digitalSignature alone, and the extended usage
        // is serverAuth, as requiredEKU asks.
        const std::vector<Bytes> leafExtensions{
            extension("2.5.29.15", true, ASN1Builder::bitString(Bytes{0x80}, 7)),
            extension("2.5.29.37", false, ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.3.6.1.5.5.7.3.1"))})),
            extension("2.5.29.17", false, san),
        };
        const Bytes leafName = ASN1Builder::sequence({ASN1Builder::set({ASN1Builder::sequence(
            {ASN1Builder::objectIdentifier(OID("2.5.4.3")), ASN1Builder::utf8String("api.zone.example")})})});
        const auto fixedLeaf = X509Certificate::parse(
            signedCertificate(tbsOf(ca.subject().derEncoded(), leafName, p256SubjectPublicKeyInfo(caKey()), leafExtensions), caKey()));
        // The candidates hold the CA twice and the original input, which shares its subject, so
        // path building has to deal with duplicates and with several issuers of one name.
        try {
            (void)X509Validator({root}, options).buildValidatedChain(fixedLeaf, {ca, input, ca});
        } catch (const X509Error&) {
        }
    } catch (const X509Error&) {
        // A name or to-be-signed part that does not make a certificate again.
    } catch (const ASN1Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Optional so that the certificate can be created inside the try block and still be used after
    // it.
    std::optional<X509Certificate> parsed;
    try {
        parsed = X509Certificate::parse({data, size});
    } catch (const X509Error&) {
        return 0;
    }
    // The accessors below run outside any try block, so an exception from one of them leaves the
    // entry point and ends the run as a crash. Key extraction is the exception: it may refuse the
    // input with X509Error.
    const X509Certificate& c = *parsed;
    (void)c.subject().string();
    (void)c.issuer().string();
    (void)c.subject().commonName();
    (void)c.subject().organization();
    (void)c.subject().organizationalUnit();
    (void)c.subject().country();
    (void)c.subject().stateOrProvince();
    (void)c.subject().locality();
    (void)c.subject().hash();
    (void)c.version();
    (void)c.serialNumber();
    (void)c.signatureAlgorithm().knownAlgorithm();
    (void)c.signatureAlgorithm().signatureScheme();
    (void)c.validity().isValid(currentTime());
    (void)c.subjectPublicKeyInfoDER();
    (void)c.tbsCertificateBytes();
    (void)c.signatureValue();
    (void)c.isSelfSigned();
    (void)c.isCA();
    (void)c.pathLengthConstraint();
    (void)c.keyUsage();
    (void)c.extendedKeyUsage();
    (void)c.subjectAlternativeNames();
    (void)c.authorityKeyIdentifier();
    (void)c.subjectKeyIdentifier();
    (void)c.nameConstraints();
    (void)c.getOCSPResponderURL();
    (void)c.extensionValue("2.5.29.17");
    (void)c.rawExtension("2.5.29.19");
    (void)c.description();
    (void)presentedDNSIdentifiers(c);
    try {
        (void)c.extractPublicKey();
    } catch (const X509Error&) {
    }
    X509ValidationOptions options;
    options.requiredEKU = RequiredEKU::serverAuth;
    options.hostname = "api.zone.example";
    options.allowSelfSigned = true;
    try {
        X509Validator({}, options).validateSingle(c);
    } catch (const X509Error&) {
    }
    // Here the input is the only root, the leaf and the only candidate, so path building meets a
    // certificate that may name itself as issuer.
    try {
        (void)X509Validator({c}, options).buildValidatedChain(c, {c});
    } catch (const X509Error&) {
    }
    validateChains(c);
    return 0;
}
