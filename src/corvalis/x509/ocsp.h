#pragma once
// OCSP (RFC 6960) messages: the request we post and the records a response is read into.

#include <cstdint>
#include <optional>
#include <vector>

#include "corvalis/x509/asn1_value.h"
#include "corvalis/x509/oid.h"
#include "corvalis/x509/revocation.h"
#include "corvalis/x509/x509_certificate.h"

namespace corvalis::x509 {

struct CertID {
    OID hashAlgorithm;
    Bytes issuerNameHash;
    Bytes issuerKeyHash;
    Bytes serialNumber;  // content octets of the INTEGER
};

struct OCSPResponse {
    enum class ResponseStatus : std::uint8_t {
        successful = 0,
        malformedRequest = 1,
        internalError = 2,
        tryLater = 3,
        sigRequired = 5,
        unauthorized = 6,
    };
    struct ResponseBytes {
        OID responseType;
        Bytes response;
    };

    ResponseStatus status = ResponseStatus::successful;
    std::optional<ResponseBytes> responseBytes;

    /// Throws ASN1Error or RevocationError.
    static OCSPResponse parse(std::span<const std::uint8_t> der);
};

struct BasicOCSPResponse {
    struct SingleResponse {
        struct RevokedInfo {
            TimePoint revocationTime;
            std::optional<std::uint8_t> reason;
        };
        enum class CertStatusKind { revoked, good, unknown };
        CertStatusKind certStatus = CertStatusKind::unknown;
        RevokedInfo revokedInfo;  // when revoked
        CertID certID;
        TimePoint thisUpdate;
        std::optional<TimePoint> nextUpdate;
    };

    TimePoint producedAt;
    std::vector<SingleResponse> responses;
    Bytes tbsResponseDataBytes;
    std::optional<ASN1Value> responderID;
    OID signatureAlgorithm;
    Bytes signature;
    std::vector<X509Certificate> certs;

    /// Throws ASN1Error, RevocationError or X509Error.
    static BasicOCSPResponse parse(std::span<const std::uint8_t> der);

private:
    static SingleResponse parseSingleResponse(const ASN1Value& value);
};

namespace OCSP {

/// The CertID of a certificate and its issuer, with SHA-256 hashes.
CertID certID(const X509Certificate& certificate, const X509Certificate& issuer);
/// The DER OCSPRequest for one certificate (no nonce, no signature).
Bytes buildRequest(const X509Certificate& certificate, const X509Certificate& issuer);
/// Reads one OCSPResponse, applies the acceptance checks of RFC 6960 section
/// 3.2 at the given time and gives the certificate's status. Throws RevocationError.
RevocationStatus verifyResponse(std::span<const std::uint8_t> der, const X509Certificate& certificate,
                                const X509Certificate& issuer, TimePoint now = currentTime());

}  // namespace OCSP

}  // namespace corvalis::x509
