/*
 * Carries one failure of certificate work as a kind plus a small set of shared payload slots: two
 * texts, a string list, two numbers, a time and a nested ASN1Error. The constructor is private, so
 * an error starts in one of the static factories, which share their names with the kinds. Callers
 * branch on kind() first and then read the slots that kind uses; the others keep their initial
 * values. As a std::exception it can also be caught generically and shown through what().
 */
#pragma once
// The error of all certificate work: parsing, signatures, chain validation, revocation.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/asn1_error.h"
#include "corvalis/x509/x509_time.h"

namespace corvalis::x509 {

class X509Error : public std::exception {
public:
    // Has to stay a scoped enum: the static factories below reuse the enumerator names, which
    // would clash in class scope with a plain enum.
    enum class Kind {
        invalidCertificateStructure,
        missingRequiredField,
        invalidFieldValue,
        unsupportedVersion,
        asn1Error,
        unsupportedSignatureAlgorithm,
        signatureVerificationFailed,
        unsupportedPublicKeyAlgorithm,
        invalidPublicKey,
        unsupportedCurve,
        certificateExpired,
        certificateNotYetValid,
        pathLengthExceeded,
        invalidKeyUsage,
        hostnameMismatch,
        missingExtension,
        invalidExtension,
        issuerNotFound,
        invalidExtendedKeyUsage,
        malformedSAN,
        nameConstraintsViolation,
        internalError,
        signatureAlgorithmMismatch,
        missingCurveParameter,
        emptyChain,
        untrustedRoot,
        notCA,
        selfSignedNotTrusted,
        certificateRevoked,
    };

    static X509Error invalidCertificateStructure(std::string text);
    static X509Error missingRequiredField(std::string text);
    static X509Error invalidFieldValue(std::string field, std::string reason);
    static X509Error unsupportedVersion(std::int64_t version);
    static X509Error asn1Error(ASN1Error error);
    static X509Error unsupportedSignatureAlgorithm(std::string text);
    static X509Error signatureVerificationFailed(std::string text);
    static X509Error unsupportedPublicKeyAlgorithm(std::string text);
    static X509Error invalidPublicKey(std::string text);
    static X509Error unsupportedCurve(std::string text);
    static X509Error certificateExpired(TimePoint notAfter);
    static X509Error certificateNotYetValid(TimePoint notBefore);
    // The validator passes the limit first and the count it found second: a maximum depth of 3 and
    // a chain of 5 certificates give (3, 4), because the leaf is not counted.
    static X509Error pathLengthExceeded(std::int64_t allowed, std::int64_t actual);
    static X509Error invalidKeyUsage(std::string text);
    static X509Error hostnameMismatch(std::string expected, std::vector<std::string> actual);
    static X509Error missingExtension(std::string text);
    static X509Error invalidExtension(std::string oid, std::string reason);
    static X509Error issuerNotFound(std::string issuer);
    static X509Error invalidExtendedKeyUsage(std::string required, std::vector<std::string> found);
    static X509Error malformedSAN(std::string type, std::string value);
    static X509Error nameConstraintsViolation(std::string name, std::string reason);
    static X509Error internalError(std::string text);
    static X509Error signatureAlgorithmMismatch();
    static X509Error missingCurveParameter();
    static X509Error emptyChain();
    static X509Error untrustedRoot();
    static X509Error notCA();
    static X509Error selfSignedNotTrusted();
    static X509Error certificateRevoked();

    [[nodiscard]] Kind kind() const { return kind_; }
    /// First text payload (message, field, expected, required, type, name, oid, issuer).
    [[nodiscard]] const std::string& text() const { return text_; }
    /// Second text payload (reason, value).
    [[nodiscard]] const std::string& secondText() const { return second_; }
    /// List payload of hostnameMismatch (actual) and invalidExtendedKeyUsage (found).
    [[nodiscard]] const std::vector<std::string>& list() const { return list_; }
    // Zero is also the initial value, so the number means something only for a kind whose factory
    // takes one.
    [[nodiscard]] std::int64_t firstNumber() const { return n1_; }
    [[nodiscard]] std::int64_t secondNumber() const { return n2_; }
    [[nodiscard]] std::optional<TimePoint> time() const { return time_; }
    [[nodiscard]] const std::optional<ASN1Error>& asn1() const { return asn1_; }

    [[nodiscard]] const std::string& description() const { return what_; }
    // Points into the stored text, so the call formats nothing and cannot throw; the pointer is
    // good only while this error lives unchanged.
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }

private:
    explicit X509Error(Kind kind) : kind_(kind) {}
    // Callable on an expiring error and returns a reference, not a new object, so the result must
    // be moved into a value before the temporary ends.
    X509Error&& render() &&;

    Kind kind_;
    std::string text_;
    std::string second_;
    std::vector<std::string> list_;
    std::int64_t n1_ = 0;
    std::int64_t n2_ = 0;
    std::optional<TimePoint> time_;
    std::optional<ASN1Error> asn1_;
    std::string what_;
};

}  // namespace corvalis::x509
