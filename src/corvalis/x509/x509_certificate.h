#pragma once
// One X.509 certificate: decoded by OpenSSL's parser, with its exact DER bytes
// and the fields the stack relies on read by our own DER reader. OpenSSL decodes the
// structure only; the subject public key is built from its bytes when it is first asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvalis/tls/tls_code_points.h"
#include "corvalis/x509/certificate_extensions.h"
#include "corvalis/x509/x509_error.h"
#include "corvalis/x509/x509_name.h"
#include "corvalis/x509/x509_time.h"

struct x509_st;

namespace corvalis::x509 {

class VerificationKey;

struct X509Validity {
    TimePoint notBefore;
    TimePoint notAfter;
    /// Both ends inclusive.
    [[nodiscard]] bool isValid(TimePoint time) const { return notBefore <= time && time <= notAfter; }
};

class SignatureAlgorithmIdentifier {
public:
    SignatureAlgorithmIdentifier() = default;
    SignatureAlgorithmIdentifier(OID algorithm, Bytes parameters)
        : algorithm_(std::move(algorithm)), parameters_(std::move(parameters)) {}
    /// Reads an AlgorithmIdentifier SEQUENCE; throws ASN1Error.
    static SignatureAlgorithmIdentifier decode(const ASN1Value& value);

    /// The algorithm's object identifier.
    [[nodiscard]] const OID& algorithm() const { return algorithm_; }
    /// The encoding of the parameters, empty when absent.
    [[nodiscard]] const Bytes& parameters() const { return parameters_; }
    /// ecdsaWithSHA256/384/512 or ed25519; nothing for every other algorithm.
    [[nodiscard]] std::optional<KnownOID> knownAlgorithm() const;
    /// The TLS scheme for ECDSA P-256/SHA-256, P-384/SHA-384 and Ed25519.
    [[nodiscard]] std::optional<tls::SignatureScheme> signatureScheme() const;

    friend bool operator==(const SignatureAlgorithmIdentifier&, const SignatureAlgorithmIdentifier&) = default;

private:
    OID algorithm_;
    Bytes parameters_;
};

/// The subject public key of a certificate.
struct SubjectPublicKey {
    /// The DER SubjectPublicKeyInfo.
    Bytes subjectPublicKeyInfo;
    OID algorithm;
    /// The parameters' OID when they are one (the named curve of an EC key).
    std::optional<OID> namedCurve;
    /// The subjectPublicKey BIT STRING data.
    Bytes keyBits;

    /// A P-256, P-384 or Ed25519 key; any other key throws
    /// X509Error::unsupportedPublicKeyAlgorithm("Unsupported public key type").
    [[nodiscard]] VerificationKey toVerificationKey() const;
};

class X509Certificate {
public:
    struct RawExtension {
        OID oid;
        bool critical = false;
        Bytes value;
    };

    /// Throws X509Error::asn1Error(invalidFormat("Failed to parse certificate: ...")).
    static X509Certificate parse(std::span<const std::uint8_t> der);

    /// OpenSSL's decoded structure. It carries no decoded public key and no algorithm provider:
    /// ask extractPublicKey() for the key.
    [[nodiscard]] const x509_st* certificate() const;
    [[nodiscard]] const Bytes& derEncoded() const;
    [[nodiscard]] const X509Name& subject() const;
    [[nodiscard]] const X509Name& issuer() const;
    /// 0 for a version 1 certificate, 2 for anything else.
    [[nodiscard]] int version() const;
    /// Big-endian magnitude of the serial number.
    [[nodiscard]] const Bytes& serialNumber() const;
    [[nodiscard]] const SignatureAlgorithmIdentifier& signatureAlgorithm() const;
    [[nodiscard]] const X509Validity& validity() const;
    [[nodiscard]] const SubjectPublicKey& publicKey() const;
    /// Serialised SubjectPublicKeyInfo; empty when the key cannot be serialised.
    [[nodiscard]] const Bytes& subjectPublicKeyInfoDER() const;
    /// The signed bytes exactly as they stood in the input.
    [[nodiscard]] const Bytes& tbsCertificateBytes() const;
    /// The signature bits; empty when they cannot be read.
    [[nodiscard]] const Bytes& signatureValue() const;
    [[nodiscard]] const std::vector<CertificateExtension>& extensions() const;

    /// Issuer name equals subject name (no signature is checked).
    [[nodiscard]] bool isSelfSigned() const;
    [[nodiscard]] bool isCA() const;
    [[nodiscard]] std::optional<std::int64_t> pathLengthConstraint() const;
    [[nodiscard]] std::optional<BasicConstraints> basicConstraints() const;
    [[nodiscard]] std::optional<KeyUsage> keyUsage() const;
    [[nodiscard]] std::optional<ExtendedKeyUsage> extendedKeyUsage() const;
    [[nodiscard]] std::optional<SubjectAlternativeNames> subjectAlternativeNames() const;
    [[nodiscard]] std::optional<AuthorityKeyIdentifier> authorityKeyIdentifier() const;
    [[nodiscard]] std::optional<SubjectKeyIdentifier> subjectKeyIdentifier() const;
    [[nodiscard]] std::optional<NameConstraints> nameConstraints() const;
    [[nodiscard]] std::optional<AuthorityInformationAccess> authorityInformationAccess() const;

    /// Value bytes of the first extension with that OID.
    [[nodiscard]] std::optional<Bytes> extensionValue(std::string_view dottedOID) const;
    [[nodiscard]] std::optional<Bytes> extensionValue(const OID& oid) const;
    [[nodiscard]] std::optional<RawExtension> rawExtension(std::string_view dottedOID) const;

    /// The key as a VerificationKey (see SubjectPublicKey::toVerificationKey). The key object
    /// is built once per certificate and shared by its copies.
    [[nodiscard]] VerificationKey extractPublicKey() const;
    /// Throws as verifyCertificateSignature(*this, *this) does: whether the certificate's own
    /// key signed it. Worked out once per certificate.
    void verifySignedByOwnKey() const;
    /// The subjectAltName and nameConstraints extensions, decoded once per certificate; null
    /// when the extension is absent or does not decode.
    [[nodiscard]] std::shared_ptr<const SubjectAlternativeNames> sharedSubjectAlternativeNames() const;
    [[nodiscard]] std::shared_ptr<const NameConstraints> sharedNameConstraints() const;
    /// The first OCSP responder URI of the Authority Information Access extension.
    [[nodiscard]] std::optional<std::string> getOCSPResponderURL() const;

    [[nodiscard]] std::string description() const;

private:
    struct Fields;
    explicit X509Certificate(std::shared_ptr<const Fields> fields) : fields_(std::move(fields)) {}
    [[nodiscard]] const CertificateExtension* firstExtension(const OID& oid) const;
    template <typename T>
    [[nodiscard]] std::optional<T> decoded(const OID& oid) const;

    std::shared_ptr<const Fields> fields_;
};

/// True when the text parses as an RFC 3986 URI with a scheme.
bool isURIWithScheme(std::string_view text);

}  // namespace corvalis::x509
