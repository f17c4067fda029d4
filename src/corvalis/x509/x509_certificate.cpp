/*
 * Turns DER bytes into a certificate value and answers questions about it. parse reads the input
 * twice, first with OpenSSL, which must consume all of it, then with ASN1Parser, whose tree
 * supplies nearly all the fields that the accessors return. The result is one Fields object held
 * through a shared pointer to const, so copying a certificate is cheap and copies share the fields
 * as well as the results worked out later. Those results (the key, the self-signature outcome and
 * two decoded extensions) are each filled under a once_flag, so several threads may ask for them
 * at the same time. The remaining typed extension accessors look the extension up by OID and
 * decode it afresh on each call.
 */
#include "corvalis/x509/x509_certificate.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "corvalis/x509/asn1_parser.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::x509 {

// Filled by parse and reached only as const afterwards; the mutable members are the exception,
// each written inside the call_once of its own flag. The once_flags make the struct neither
// copyable nor movable, which is why parse builds it in place with make_shared.
struct X509Certificate::Fields {
    std::unique_ptr<X509, void (*)(X509*)> handle{nullptr, X509_free};
    Bytes der;
    Bytes tbs;
    int version = 0;
    Bytes serial;
    SignatureAlgorithmIdentifier signatureAlgorithm;
    X509Name issuer;
    X509Name subject;
    X509Validity validity;
    SubjectPublicKey publicKey;
    // Serialised by OpenSSL, while publicKey.subjectPublicKeyInfo holds the bytes taken from our
    // own parser's tree.
    Bytes spkiDER;
    Bytes signature;
    std::vector<CertificateExtension> extensions;

    // What is worked out from the fields on first use and then shared by every copy: the key
    // object (building one from its bytes costs more than a signature check), the outcome of
    // the self-signature check, and the two extensions whose lists can be long.
    mutable std::once_flag keyOnce;
    // Once keyOnce has run, exactly one of key and keyError is set.
    mutable std::optional<VerificationKey> key;
    mutable std::exception_ptr keyError;
    mutable std::once_flag selfSignatureOnce;
    // Null after selfSignatureOnce has run means that the signature verified.
    mutable std::exception_ptr selfSignatureError;
    mutable std::once_flag subjectAltNamesOnce;
    mutable std::shared_ptr<const SubjectAlternativeNames> subjectAltNames;
    mutable std::once_flag nameConstraintsOnce;
    mutable std::shared_ptr<const NameConstraints> nameConstraints;
};

namespace {

// The extensions the accessors read (made on first use: no order of static initialisation to rely on).
const OID& basicConstraintsOID() { static const OID oid{"2.5.29.19"}; return oid; }
const OID& keyUsageOID() { static const OID oid{"2.5.29.15"}; return oid; }
const OID& extendedKeyUsageOID() { static const OID oid{"2.5.29.37"}; return oid; }
const OID& subjectAltNameOID() { static const OID oid{"2.5.29.17"}; return oid; }
const OID& authorityKeyIdentifierOID() { static const OID oid{"2.5.29.35"}; return oid; }
const OID& subjectKeyIdentifierOID() { static const OID oid{"2.5.29.14"}; return oid; }
const OID& nameConstraintsOID() { static const OID oid{"2.5.29.30"}; return oid; }
const OID& authorityInformationAccessOID() { static const OID oid{"1.3.6.1.5.5.7.1.1"}; return oid; }

// Gives failures of both decoders one shape: an X509Error wrapping an ASN1Error, with the detail
// behind a fixed prefix. Being noreturn, it can serve as a plain guard statement in parse.
[[noreturn]] void fail(const std::string& detail) {
    throw X509Error::asn1Error(ASN1Error::invalidFormat("Failed to parse certificate: " + detail));
}

/// The library context certificates are decoded in: it holds only OpenSSL's null provider, so
/// the decoder finds no key decoder and leaves the subject public key as its bytes. In the
/// default context every certificate's key went through a decoder chain built afresh for it,
/// which cost several times the rest of the decoding; the key is built from its bytes only when
/// it is asked for (extractPublicKey). Without such a context the default one is used.
OSSL_LIB_CTX* structureOnlyContext() {
    // The initialiser of a function-local static runs once even when several threads arrive first
    // together. The context is kept for later calls and not freed here.
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        // Loading a provider explicitly stops OpenSSL from falling back to its default provider in
        // this context, so the null provider has to be loaded for the context to stay empty. If
        // that fails the context is dropped, and the null pointer returned instead selects the
        // default context.
        if (made != nullptr && OSSL_PROVIDER_load(made, "null") == nullptr) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        // A failed set-up leaves entries in this thread's error queue; openSSLErrorText would
        // otherwise report them as the reason a certificate was malformed.
        ERR_clear_error();
        return made;
    }();
    return context;
}

// Reports the oldest entry of the calling thread's error queue and drops the others, so nothing
// stale is left for the next OpenSSL call. It has to run before anything else clears the queue.
std::string openSSLErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "malformed certificate";
    char buf[256];
    // Writes at most sizeof buf bytes including the terminating zero, so a long text is cut short.
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Splits the key info into its parts without judging whether the key can be used; that is left to
// toVerificationKey. A certificate with an RSA key therefore still parses, and the error comes
// only when its key is asked for.
SubjectPublicKey decodePublicKey(const ASN1Value& spki) {
    if (!spki.tag().isSequence() || spki.children().size() != 2) {
        throw ASN1Error::invalidFormat("Invalid SubjectPublicKeyInfo");
    }
    const ASN1Value& algorithm = spki.children()[0];
    if (!algorithm.tag().isSequence() || algorithm.children().empty()) {
        throw ASN1Error::invalidFormat("Invalid AlgorithmIdentifier");
    }
    SubjectPublicKey key;
    key.subjectPublicKeyInfo = spki.rawBytes();
    key.algorithm = algorithm.children()[0].asObjectIdentifier();
    // Parameters may be a curve OID (EC keys), a NULL (RSA) or absent (Ed25519). Only the OID form
    // sets namedCurve; the other two are not errors.
    if (algorithm.children().size() > 1 && algorithm.children()[1].tag().isObjectIdentifier()) {
        key.namedCurve = algorithm.children()[1].asObjectIdentifier();
    }
    key.keyBits = spki.children()[1].asBitString().data;
    return key;
}

// The wrapper is the [3] element, which must hold exactly one SEQUENCE. The extensions keep their
// order from the certificate, and firstExtension relies on that to return the earliest match.
std::vector<CertificateExtension> decodeExtensions(const ASN1Value& wrapper) {
    if (wrapper.children().size() != 1 || !wrapper.children()[0].tag().isSequence()) {
        throw ASN1Error::invalidFormat("Invalid Extensions");
    }
    std::vector<CertificateExtension> out;
    for (const auto& ext : wrapper.children()[0].children()) {
        const auto& ch = ext.children();
        if (!ext.tag().isSequence() || ch.size() < 2 || ch.size() > 3) throw ASN1Error::invalidFormat("Invalid Extension");
        CertificateExtension e;
        e.oid = ch[0].asObjectIdentifier();
        // The critical flag may be left out of the encoding: with two children e.critical keeps
        // its default and the value is ch[1], with three the flag is ch[1] and the value ch[2].
        // Reading the value from the back covers both.
        if (ch.size() == 3) e.critical = ch[1].asBoolean();
        e.value = ch.back().asOctetString();
        out.push_back(std::move(e));
    }
    return out;
}

// Writes two digits per byte and keeps leading zeros, so the bytes 01 AB give "01ab".
std::string hexLower(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

}  // namespace

// The parameters are kept in encoded form, so an explicit NULL gives the bytes 05 00 while absent
// parameters give an empty value. The defaulted operator== therefore treats the two as different.
SignatureAlgorithmIdentifier SignatureAlgorithmIdentifier::decode(const ASN1Value& value) {
    if (!value.tag().isSequence() || value.children().empty() || value.children().size() > 2) {
        throw ASN1Error::invalidFormat("Invalid AlgorithmIdentifier");
    }
    Bytes params;
    if (value.children().size() == 2) params = value.children()[1].rawBytes();
    return {value.children()[0].asObjectIdentifier(), std::move(params)};
}

// KnownOID also has values that are not accepted here, such as rsaEncryption, so the lookup result
// is narrowed to these four.
std::optional<KnownOID> SignatureAlgorithmIdentifier::knownAlgorithm() const {
    const auto known = knownOIDFromOID(algorithm_);
    if (known == KnownOID::ecdsaWithSHA256 || known == KnownOID::ecdsaWithSHA384 ||
        known == KnownOID::ecdsaWithSHA512 || known == KnownOID::ed25519) {
        return known;
    }
    return std::nullopt;
}

std::optional<tls::SignatureScheme> SignatureAlgorithmIdentifier::signatureScheme() const {
    // knownAlgorithm never returns rsaEncryption, so that value can mean "none" here and ends in
    // the default branch. ecdsaWithSHA512 is a known algorithm without a case, so it gives nullopt
    // as well.
    switch (knownAlgorithm().value_or(KnownOID::rsaEncryption)) {
        case KnownOID::ecdsaWithSHA256: return tls::SignatureScheme::ecdsa_secp256r1_sha256;
        case KnownOID::ecdsaWithSHA384: return tls::SignatureScheme::ecdsa_secp384r1_sha384;
        case KnownOID::ed25519: return tls::SignatureScheme::ed25519;
        default: return std::nullopt;
    }
}

// The input is copied first, so the certificate does not depend on the caller's buffer. Whenever a
// step throws, the partly filled Fields is released by its shared pointer.
X509Certificate X509Certificate::parse(std::span<const std::uint8_t> der) {
    auto fields = std::make_shared<Fields>();
    fields->der.assign(der.begin(), der.end());

    // The decoder moves p past the bytes it has read, and the trailing-data check below depends on
    // that.
    const unsigned char* p = fields->der.data();
    auto* handle = reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(fields->der.size()),
                                                             ASN1_ITEM_rptr(X509), structureOnlyContext(), nullptr));
    if (handle == nullptr) fail(openSSLErrorText());
    // Owned by fields from here on, so a throw further down frees it; the raw pointer stays usable
    // until parse returns.
    fields->handle.reset(handle);
    // The decoder stops at the end of the outer SEQUENCE and ignores what follows. With a 500-byte
    // certificate and 3 extra bytes, p stops at offset 500 of 503 and the input is refused.
    if (p != fields->der.data() + fields->der.size()) fail("trailing data after the certificate");

    // An ASN1Error from any step of this second reading is turned into an X509Error by the catch
    // at the end.
    try {
        ASN1Parser parser(fields->der);
        const ASN1Value top = parser.parse();
        if (!top.tag().isSequence() || top.children().size() != 3) throw ASN1Error::invalidFormat("Invalid Certificate");
        const ASN1Value& tbs = top.children()[0];
        if (!tbs.tag().isSequence()) throw ASN1Error::invalidFormat("Invalid TBSCertificate");
        // The signature covers these exact bytes. Encoding the fields again could differ from the
        // input and make a good signature fail.
        fields->tbs = tbs.rawBytes();
        fields->signatureAlgorithm = SignatureAlgorithmIdentifier::decode(top.children()[1]);
        // A signature that cannot be read does not fail the parse; the other fields can still be
        // inspected.
        try {
            fields->signature = top.children()[2].asBitString().data;
        } catch (const ASN1Error&) {
            fields->signature.clear();
        }

        // The fields have no names in the encoding, only a fixed order, so i walks along them.
        // With the optional [0] version present the serial is t[1] and the public key t[6];
        // without it they are t[0] and t[5].
        const auto& t = tbs.children();
        std::size_t i = 0;
        fields->version = 0;
        if (i < t.size() && t[i].tag().isContext(0)) {
            const ASN1Value& v = t[i].child(0);
            const Bytes content = v.asInteger();
            // The encoded number is one less than the version it stands for. A missing field and
            // the single byte 00 both give 0; 01 and 02 both give 2.
            fields->version = (content.size() == 1 && content[0] == 0) ? 0 : 2;
            ++i;
        }
        // Six mandatory fields remain, from the serial to the public key. This one check covers
        // all the unguarded t[i] accesses up to the loop.
        if (t.size() < i + 6) throw ASN1Error::invalidFormat("Incomplete TBSCertificate");
        fields->serial = t[i].asPositiveInteger();
        ++i;  // serial
        ++i;  // inner signature algorithm
        fields->issuer = X509Name(DistinguishedName::decode(t[i++]));
        const ASN1Value& validity = t[i++];
        if (!validity.tag().isSequence() || validity.children().size() != 2) {
            throw ASN1Error::invalidFormat("Invalid Validity");
        }
        fields->validity = {validity.children()[0].asTime(), validity.children()[1].asTime()};
        fields->subject = X509Name(DistinguishedName::decode(t[i++]));
        fields->publicKey = decodePublicKey(t[i++]);
        // The optional fields are told apart by tag. Only [3] is used; the unique identifiers [1]
        // and [2] are passed over. Without [3] the extension list stays empty.
        for (; i < t.size(); ++i) {
            if (t[i].tag().isContext(3)) fields->extensions = decodeExtensions(t[i]);
        }
    } catch (const ASN1Error& e) {
        fail(e.description());
    }

    // The SubjectPublicKeyInfo as the parser serialises it.
    unsigned char* spki = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, hence the OPENSSL_free below,
    // which also accepts null. A length of zero or less leaves spkiDER empty without failing the
    // parse.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(handle), &spki);
    if (len > 0) fields->spkiDER.assign(spki, spki + len);
    OPENSSL_free(spki);
    ERR_clear_error();
    return X509Certificate(std::move(fields));
}

// Borrowed: the pointer stays valid while some copy of this certificate exists, and the caller
// must not free it. The references returned by the accessors below follow the same rule.
const x509_st* X509Certificate::certificate() const { return fields_->handle.get(); }
const Bytes& X509Certificate::derEncoded() const { return fields_->der; }
const X509Name& X509Certificate::subject() const { return fields_->subject; }
const X509Name& X509Certificate::issuer() const { return fields_->issuer; }
int X509Certificate::version() const { return fields_->version; }
const Bytes& X509Certificate::serialNumber() const { return fields_->serial; }
const SignatureAlgorithmIdentifier& X509Certificate::signatureAlgorithm() const { return fields_->signatureAlgorithm; }
const X509Validity& X509Certificate::validity() const { return fields_->validity; }
const SubjectPublicKey& X509Certificate::publicKey() const { return fields_->publicKey; }
const Bytes& X509Certificate::subjectPublicKeyInfoDER() const { return fields_->spkiDER; }
const Bytes& X509Certificate::tbsCertificateBytes() const { return fields_->tbs; }
const Bytes& X509Certificate::signatureValue() const { return fields_->signature; }
const std::vector<CertificateExtension>& X509Certificate::extensions() const { return fields_->extensions; }

bool X509Certificate::isSelfSigned() const { return fields_->issuer == fields_->subject; }

// The result points into the shared fields and must not outlive them; it is null when no extension
// has this OID.
const CertificateExtension* X509Certificate::firstExtension(const OID& oid) const {
    for (const auto& e : fields_->extensions) {
        if (e.oid == oid) return &e;
    }
    return nullptr;
}

// An absent extension and one that throws ASN1Error while decoding both give nullopt. A caller
// that must tell them apart can ask extensionValue, which returns the bytes undecoded. Other
// exceptions pass through.
template <typename T>
std::optional<T> X509Certificate::decoded(const OID& oid) const {
    const CertificateExtension* e = firstExtension(oid);
    if (e == nullptr) return std::nullopt;
    try {
        return T::decode(e->value);
    } catch (const ASN1Error&) {
        return std::nullopt;
    }
}

// The exception is caught inside the lambda because one that escaped would leave the flag unset,
// and each later call would repeat the work. Once stored, it is rethrown to the first caller and
// to later ones alike.
VerificationKey X509Certificate::extractPublicKey() const {
    std::call_once(fields_->keyOnce, [this] {
        try {
            fields_->key = fields_->publicKey.toVerificationKey();
        } catch (...) {
            fields_->keyError = std::current_exception();
        }
    });
    if (fields_->keyError) std::rethrow_exception(fields_->keyError);
    return *fields_->key;
}

// The certificate is passed both as the signed one and as the signer. Nothing called from the
// lambda may come back to this method for the same certificate, since entering a once_flag that is
// already running can deadlock; extractPublicKey has a flag of its own.
void X509Certificate::verifySignedByOwnKey() const {
    std::call_once(fields_->selfSignatureOnce, [this] {
        try {
            verifyCertificateSignature(*this, *this);
        } catch (...) {
            fields_->selfSignatureError = std::current_exception();
        }
    });
    if (fields_->selfSignatureError) std::rethrow_exception(fields_->selfSignatureError);
}

// A missing or undecodable extension leaves the pointer null, and as the flag is set all the same,
// decoding is not tried again. The caller shares ownership, so the list may outlive the
// certificate.
std::shared_ptr<const SubjectAlternativeNames> X509Certificate::sharedSubjectAlternativeNames() const {
    std::call_once(fields_->subjectAltNamesOnce, [this] {
        if (auto decodedValue = decoded<SubjectAlternativeNames>(subjectAltNameOID())) {
            fields_->subjectAltNames = std::make_shared<const SubjectAlternativeNames>(std::move(*decodedValue));
        }
    });
    return fields_->subjectAltNames;
}

std::shared_ptr<const NameConstraints> X509Certificate::sharedNameConstraints() const {
    std::call_once(fields_->nameConstraintsOnce, [this] {
        if (auto decodedValue = decoded<NameConstraints>(nameConstraintsOID())) {
            fields_->nameConstraints = std::make_shared<const NameConstraints>(std::move(*decodedValue));
        }
    });
    return fields_->nameConstraints;
}

std::optional<BasicConstraints> X509Certificate::basicConstraints() const { return decoded<BasicConstraints>(basicConstraintsOID()); }
std::optional<KeyUsage> X509Certificate::keyUsage() const { return decoded<KeyUsage>(keyUsageOID()); }
std::optional<ExtendedKeyUsage> X509Certificate::extendedKeyUsage() const { return decoded<ExtendedKeyUsage>(extendedKeyUsageOID()); }
// Copies the whole list; code that only reads it can avoid that with
// sharedSubjectAlternativeNames.
std::optional<SubjectAlternativeNames> X509Certificate::subjectAlternativeNames() const {
    if (auto names = sharedSubjectAlternativeNames()) return *names;
    return std::nullopt;
}
std::optional<AuthorityKeyIdentifier> X509Certificate::authorityKeyIdentifier() const {
    return decoded<AuthorityKeyIdentifier>(authorityKeyIdentifierOID());
}
std::optional<SubjectKeyIdentifier> X509Certificate::subjectKeyIdentifier() const {
    return decoded<SubjectKeyIdentifier>(subjectKeyIdentifierOID());
}
std::optional<NameConstraints> X509Certificate::nameConstraints() const {
    if (auto constraints = sharedNameConstraints()) return *constraints;
    return std::nullopt;
}
std::optional<AuthorityInformationAccess> X509Certificate::authorityInformationAccess() const {
    return decoded<AuthorityInformationAccess>(authorityInformationAccessOID());
}

// A missing or undecodable BasicConstraints counts as not being a CA.
bool X509Certificate::isCA() const {
    const auto bc = basicConstraints();
    return bc && bc->isCA;
}

// nullopt means either "not a CA" or "a CA without a limit", so callers need isCA to tell which.
// Zero is a real limit: no further intermediate CA may follow below.
std::optional<std::int64_t> X509Certificate::pathLengthConstraint() const {
    const auto bc = basicConstraints();
    if (!bc || !bc->isCA) return std::nullopt;
    return bc->pathLenConstraint;
}

std::optional<Bytes> X509Certificate::extensionValue(const OID& oid) const {
    const CertificateExtension* e = firstExtension(oid);
    if (e == nullptr) return std::nullopt;
    return e->value;
}

// Text that makes the OID constructor throw ASN1Error gives the same nullopt as an absent
// extension.
std::optional<Bytes> X509Certificate::extensionValue(std::string_view dottedOID) const {
    try {
        return extensionValue(OID(dottedOID));
    } catch (const ASN1Error&) {
        return std::nullopt;
    }
}

std::optional<X509Certificate::RawExtension> X509Certificate::rawExtension(std::string_view dottedOID) const {
    try {
        const CertificateExtension* e = firstExtension(OID(dottedOID));
        if (e == nullptr) return std::nullopt;
        return RawExtension{e->oid, e->critical, e->value};
    } catch (const ASN1Error&) {
        return std::nullopt;
    }
}

bool isURIWithScheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Explicit ranges are used because isalpha depends on the locale and is undefined for negative
    // char values; bytes above 0x7F fail here.
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!alpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two more characters. In a text of length 5 with '%' at index 3, i +
            // 2 is 5, so it is refused before reading past the end.
            if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
            i += 2;
        } else if (!alpha(c) && !digit(c) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> X509Certificate::getOCSPResponderURL() const {
    const auto aia = authorityInformationAccess();
    if (!aia) return std::nullopt;
    const OID ocsp{"1.3.6.1.5.5.7.48.1"};
    // The first OCSP entry that holds a URI decides: if its text fails the check, the result is
    // nullopt and later entries are not tried. Entries with another access method or another kind
    // of name are skipped.
    for (const auto& d : aia->descriptions) {
        if (d.accessMethod == ocsp && d.accessLocation.kind == GeneralName::Kind::uniformResourceIdentifier) {
            if (!isURIWithScheme(d.accessLocation.text)) return std::nullopt;
            return d.accessLocation.text;
        }
    }
    return std::nullopt;
}

std::string X509Certificate::description() const {
    std::string text = "X509Certificate {\n    version: v";
    // parse stores only 0 or 2, so two labels are enough.
    text += version() == 0 ? "1" : "3";
    text += "\n    serialNumber: " + hexLower(serialNumber());
    text += "\n    issuer: " + issuer().string();
    text += "\n    subject: " + subject().string();
    text += "\n    validity: " + formatDateText(validity().notBefore) + " - " + formatDateText(validity().notAfter);
    text += "\n    algorithm: " + signatureAlgorithm().algorithm().dotNotation();
    text += "\n    isCA: ";
    text += isCA() ? "true" : "false";
    text += "\n}";
    return text;
}

}  // namespace corvalis::x509
