#pragma once
// Decides whether a server certificate has been revoked, by OCSP: from a stapled
// response or online from the responder named in the certificate.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "corvalis/x509/ocsp.h"
#include "corvalis/x509/revocation.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::x509 {

class RevocationChecker {
public:
    RevocationChecker(RevocationCheckMode mode, std::chrono::milliseconds timeout,
                      std::shared_ptr<HTTPClient> httpClient = nullptr)
        : mode_(std::move(mode)), timeout_(timeout), httpClient_(std::move(httpClient)) {}

    [[nodiscard]] const RevocationCheckMode& mode() const { return mode_; }
    [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

    /// The status of the certificate by the mode's rules. Throws RevocationError
    /// (and the HTTP client's errors where the mode does not fold them).
    /// Without a time, responses are judged at the wall-clock time when they are read.
    [[nodiscard]] RevocationStatus checkRevocation(const X509Certificate& certificate, const X509Certificate& issuer,
                                                   const std::optional<Bytes>& ocspResponse = std::nullopt,
                                                   std::optional<TimePoint> now = std::nullopt) const;

    /// One OCSP response read and checked for the certificate (OCSP::verifyResponse).
    static RevocationStatus verifyOCSPResponse(std::span<const std::uint8_t> der, const X509Certificate& certificate,
                                               const X509Certificate& issuer, TimePoint now = currentTime()) {
        return OCSP::verifyResponse(der, certificate, issuer, now);
    }

private:
    [[nodiscard]] RevocationStatus fetchAndVerifyOCSP(const X509Certificate& certificate, const X509Certificate& issuer,
                                                      std::optional<TimePoint> now) const;

    RevocationCheckMode mode_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<HTTPClient> httpClient_;
};

/// The text of an error inside an undetermined status.
std::string revocationErrorText(const std::exception& error);

/// Validates the chain, then checks the leaf's revocation with its issuer:
/// revoked and unknown throw X509Error::certificateRevoked.
void validateWithRevocation(const X509Validator& validator, const X509Certificate& certificate,
                            const std::vector<X509Certificate>& intermediates, const RevocationChecker& checker,
                            const std::optional<Bytes>& ocspResponse = std::nullopt);

}  // namespace corvalis::x509
