/*
 * Turns raw CRL reason codes into the enum, and renders each revocation error once, at
 * construction, as the text that what() and description() later return.
 */
#include "corvalis/x509/revocation.h"

#include "corvalis/x509/asn1_error.h"

namespace corvalis::x509 {

std::optional<RevocationReason> revocationReasonFromRaw(std::uint8_t raw) {
    // Codes 0 to 6 and 8 to 10 pass. 7 and 11, for example, have no enumerator and give nothing,
    // so the cast yields named values only.
    if (raw == 7 || raw > 10) return std::nullopt;
    return static_cast<RevocationReason>(raw);
}

RevocationError::RevocationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    switch (kind_) {
        case Kind::invalidOCSPResponse: text_ = "invalidOCSPResponse(" + quotedText(message_) + ")"; break;
        case Kind::ocspFetchFailed: text_ = "ocspFetchFailed(" + quotedText(message_) + ")"; break;
        case Kind::invalidCRL: text_ = "invalidCRL(" + quotedText(message_) + ")"; break;
        case Kind::crlFetchFailed: text_ = "crlFetchFailed(" + quotedText(message_) + ")"; break;
        case Kind::noOCSPResponder: text_ = "noOCSPResponder"; break;
        case Kind::noCRLDistributionPoint: text_ = "noCRLDistributionPoint"; break;
        case Kind::timeout: text_ = "timeout"; break;
    }
}

}  // namespace corvalis::x509
