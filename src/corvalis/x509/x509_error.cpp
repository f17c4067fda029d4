/*
 * Builds X509Error values through one factory per kind and words their messages in a single place.
 * A factory creates an error that holds just its kind, fills the fields this kind uses, and passes
 * it to render, which composes what_ from them. The fields have to be set before render runs,
 * because what_ is not updated afterwards. A new kind therefore needs a case in render's switch
 * and a factory, and macros generate the factories that take one text, two texts or nothing.
 */
#include "corvalis/x509/x509_error.h"

namespace corvalis::x509 {

namespace {
// Hands back the kind it is given, so X509_TEXT_CASE has the same effect as the macros that pass
// Kind::name directly.
X509Error::Kind kindOf(X509Error::Kind k) { return k; }
}  // namespace

// Works on the factory's own object and returns a reference to it, from which the factory's result
// is then constructed. The reference must not be kept, since that object is a local or a
// temporary.
X509Error&& X509Error::render() && {
    using K = Kind;
    // There is no default label, so a compiler that warns about unhandled enumerators points out a
    // kind added without a text. Such a kind would leave what_ as it was constructed.
    switch (kind_) {
        case K::invalidCertificateStructure: what_ = "Invalid certificate structure: " + text_; break;
        case K::missingRequiredField: what_ = "Missing required field: " + text_; break;
        case K::invalidFieldValue: what_ = "Invalid value for " + text_ + ": " + second_; break;
        case K::unsupportedVersion: what_ = "Unsupported certificate version: " + std::to_string(n1_); break;
        // asn1_ is dereferenced without a test because the asn1Error factory sets it before
        // rendering. The two date cases below rely on their factories in the same way for time_.
        case K::asn1Error: what_ = "ASN.1 error: " + asn1_->description(); break;
        case K::unsupportedSignatureAlgorithm: what_ = "Unsupported signature algorithm: " + text_; break;
        case K::signatureVerificationFailed: what_ = "Signature verification failed: " + text_; break;
        case K::unsupportedPublicKeyAlgorithm: what_ = "Unsupported public key algorithm: " + text_; break;
        case K::invalidPublicKey: what_ = "Invalid public key: " + text_; break;
        case K::unsupportedCurve: what_ = "Unsupported elliptic curve: " + text_; break;
        case K::certificateExpired: what_ = "Certificate expired on " + formatDateText(*time_); break;
        case K::certificateNotYetValid: what_ = "Certificate not valid until " + formatDateText(*time_); break;
        case K::pathLengthExceeded:
            what_ = "Path length constraint exceeded: allowed " + std::to_string(n1_) + ", actual " + std::to_string(n2_);
            break;
        case K::invalidKeyUsage: what_ = "Invalid key usage: " + text_; break;
        // Names are quoted and separated by commas, as in ["a.example", "b.example"]; an empty
        // list reads []. The braces are required, since later case labels may not jump over the
        // initialisation of items.
        case K::hostnameMismatch: {
            std::string items = "[";
            for (std::size_t i = 0; i < list_.size(); ++i) {
                if (i > 0) items += ", ";
                items += "\"" + list_[i] + "\"";
            }
            items += "]";
            what_ = "Hostname mismatch: expected " + text_ + ", certificate has " + items;
            break;
        }
        case K::missingExtension: what_ = "Missing required extension: " + text_; break;
        case K::invalidExtension: what_ = "Invalid extension " + text_ + ": " + second_; break;
        case K::issuerNotFound: what_ = "Issuer certificate not found: " + text_; break;
        // These entries are joined without quotes or brackets, and an empty list reads "none", so
        // the message does not end after "found".
        case K::invalidExtendedKeyUsage: {
            std::string found;
            for (std::size_t i = 0; i < list_.size(); ++i) {
                if (i > 0) found += ", ";
                found += list_[i];
            }
            what_ = "Invalid Extended Key Usage: required " + text_ + ", found " + (list_.empty() ? "none" : found);
            break;
        }
        case K::malformedSAN: what_ = "Malformed Subject Alternative Name: " + text_ + " = " + second_; break;
        case K::nameConstraintsViolation: what_ = "Name Constraints violation: " + text_ + " - " + second_; break;
        case K::internalError: what_ = "Internal error: " + text_; break;
        // From here to the end of the switch the kinds carry no data and their text is fixed.
        case K::signatureAlgorithmMismatch: what_ = "Signature algorithm in TBSCertificate does not match outer signature"; break;
        case K::missingCurveParameter: what_ = "EC public key missing curve parameter"; break;
        case K::emptyChain: what_ = "Certificate chain is empty"; break;
        case K::untrustedRoot: what_ = "Certificate chain does not lead to a trusted root"; break;
        case K::notCA: what_ = "Certificate is not a CA but was used to sign another certificate"; break;
        case K::selfSignedNotTrusted: what_ = "Self-signed certificate is not in the trust store"; break;
        case K::certificateRevoked: what_ = "Certificate has been revoked"; break;
    }
    // Inside an &&-qualified member *this is still an lvalue, so the move is needed to bind it to
    // the return type.
    return std::move(*this);
}

// Makes the factory for a kind whose only data is one text. The argument names both the function
// and the enumerator, so the two must be spelled alike.
#define X509_TEXT_CASE(name)                          \
    X509Error X509Error::name(std::string text) {     \
        X509Error e(kindOf(Kind::name));              \
        e.text_ = std::move(text);                    \
        return std::move(e).render();                 \
    }
X509_TEXT_CASE(invalidCertificateStructure)
X509_TEXT_CASE(missingRequiredField)
X509_TEXT_CASE(unsupportedSignatureAlgorithm)
X509_TEXT_CASE(signatureVerificationFailed)
X509_TEXT_CASE(unsupportedPublicKeyAlgorithm)
X509_TEXT_CASE(invalidPublicKey)
X509_TEXT_CASE(unsupportedCurve)
X509_TEXT_CASE(invalidKeyUsage)
X509_TEXT_CASE(missingExtension)
X509_TEXT_CASE(issuerNotFound)
X509_TEXT_CASE(internalError)
#undef X509_TEXT_CASE

#define X509_PAIR_CASE(name)                                        \
    X509Error X509Error::name(std::string first, std::string second) { \
        X509Error e(Kind::name);                                    \
        e.text_ = std::move(first);                                 \
        e.second_ = std::move(second);                              \
        return std::move(e).render();                               \
    }
X509_PAIR_CASE(invalidFieldValue)
X509_PAIR_CASE(invalidExtension)
X509_PAIR_CASE(malformedSAN)
X509_PAIR_CASE(nameConstraintsViolation)
#undef X509_PAIR_CASE

#define X509_BARE_CASE(name) \
    X509Error X509Error::name() { return X509Error(Kind::name).render(); }
X509_BARE_CASE(signatureAlgorithmMismatch)
X509_BARE_CASE(missingCurveParameter)
X509_BARE_CASE(emptyChain)
X509_BARE_CASE(untrustedRoot)
X509_BARE_CASE(notCA)
X509_BARE_CASE(selfSignedNotTrusted)
X509_BARE_CASE(certificateRevoked)
#undef X509_BARE_CASE

X509Error X509Error::unsupportedVersion(std::int64_t version) {
    // e is a named local and render accepts only rvalues, hence std::move in the return. The
    // result is constructed from the returned reference before e is destroyed.
    X509Error e(Kind::unsupportedVersion);
    e.n1_ = version;
    return std::move(e).render();
}

X509Error X509Error::asn1Error(ASN1Error error) {
    X509Error e(Kind::asn1Error);
    e.asn1_ = std::move(error);
    return std::move(e).render();
}

X509Error X509Error::certificateExpired(TimePoint notAfter) {
    X509Error e(Kind::certificateExpired);
    // This is the end of the validity period, not the time of the check, so the message tells when
    // the certificate expired.
    e.time_ = notAfter;
    return std::move(e).render();
}

X509Error X509Error::certificateNotYetValid(TimePoint notBefore) {
    X509Error e(Kind::certificateNotYetValid);
    // The same field holds the start of the period here; the kind tells which end is meant.
    e.time_ = notBefore;
    return std::move(e).render();
}

// Both arguments have the same type, so swapping them would compile and only show in the message.
// Allowed 0 and actual 1 end it with "allowed 0, actual 1".
X509Error X509Error::pathLengthExceeded(std::int64_t allowed, std::int64_t actual) {
    X509Error e(Kind::pathLengthExceeded);
    e.n1_ = allowed;
    e.n2_ = actual;
    return std::move(e).render();
}

// The names appear in the message in the order given here.
X509Error X509Error::hostnameMismatch(std::string expected, std::vector<std::string> actual) {
    X509Error e(Kind::hostnameMismatch);
    e.text_ = std::move(expected);
    e.list_ = std::move(actual);
    return std::move(e).render();
}

// An empty found list is valid input and stands for a certificate that offers no usage.
X509Error X509Error::invalidExtendedKeyUsage(std::string required, std::vector<std::string> found) {
    X509Error e(Kind::invalidExtendedKeyUsage);
    e.text_ = std::move(required);
    e.list_ = std::move(found);
    return std::move(e).render();
}

}  // namespace corvalis::x509
