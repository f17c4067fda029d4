/*
 * Settles a certificate's revocation status from an OCSP response handed in by the caller or from
 * one fetched over HTTP. The mode decides which source is tried and whether a failed fetch is
 * thrown or becomes an undetermined status. Both sources end in OCSP::verifyResponse, so they are
 * judged alike. validateWithRevocation builds the chain first, then hands its leaf and the
 * certificate after it to the checker.
 */
#include "corvalis/x509/revocation_checker.h"

namespace corvalis::x509 {

std::string revocationErrorText(const std::exception& error) {
    if (const auto* r = dynamic_cast<const RevocationError*>(&error)) return r->description();
    return error.what();
}

RevocationStatus RevocationChecker::fetchAndVerifyOCSP(const X509Certificate& certificate, const X509Certificate& issuer,
                                                       std::optional<TimePoint> now) const {
    // Client and responder URL are both checked before the request is built, so a missing one
    // costs no network traffic.
    if (!httpClient_) throw RevocationError::ocspFetchFailed("No HTTP client configured for online OCSP check");
    const auto url = certificate.getOCSPResponderURL();
    if (!url) throw RevocationError::noOCSPResponder();
    const Bytes request = OCSP::buildRequest(certificate, issuer);
    HTTPResponse response;
    try {
        response = httpClient_->post(*url, request, "application/ocsp-request", timeout_);
    } catch (const HTTPTimeoutError&) {
        // Only the timeout is translated; other exceptions of the client reach the caller with
        // their own type.
        throw RevocationError::timeout();
    }
    if (response.statusCode != 200) {
        throw RevocationError::ocspFetchFailed("Invalid HTTP response: " + std::to_string(response.statusCode));
    }
    // Without a given time, the clock is read after the answer has arrived, so the time spent on
    // the request counts.
    return OCSP::verifyResponse(response.body, certificate, issuer, now.value_or(currentTime()));
}

RevocationStatus RevocationChecker::checkRevocation(const X509Certificate& certificate, const X509Certificate& issuer,
                                                    const std::optional<Bytes>& ocspResponse,
                                                    std::optional<TimePoint> now) const {
    using Kind = RevocationCheckMode::Kind;
    // Dereferences the optional, so each use below must first test that a response is present.
    auto verifyStapled = [&] { return OCSP::verifyResponse(*ocspResponse, certificate, issuer, now.value_or(currentTime())); };
    switch (mode_.kind) {
        case Kind::none: return RevocationStatus::good();
        case Kind::crl: {
            const RevocationError error = RevocationError::noCRLDistributionPoint();
            if (mode_.softFail) return RevocationStatus::undetermined("CRL check failed: " + error.description());
            throw error;
        }
        case Kind::ocspStapling:
            if (!ocspResponse) return RevocationStatus::unknown();
            return verifyStapled();
        case Kind::ocsp: {
            if (ocspResponse) {
                const RevocationStatus stapled = verifyStapled();
                // Only unknown moves on to the online check; undetermined is final here. This
                // verification sits outside the try below, so softFail does not fold what it
                // throws.
                if (stapled.kind != RevocationStatus::Kind::unknown) return stapled;
            }
            if (!mode_.allowOnlineCheck) {
                if (mode_.softFail) return RevocationStatus::undetermined("No OCSP response available");
                return RevocationStatus::unknown();
            }
            try {
                return fetchAndVerifyOCSP(certificate, issuer, now);
            } catch (const std::exception& e) {
                if (!mode_.softFail) throw;
                return RevocationStatus::undetermined("OCSP fetch failed: " + revocationErrorText(e));
            }
        }
        case Kind::bestEffort: {
            if (ocspResponse) {
                const RevocationStatus stapled = verifyStapled();
                // Stricter than the ocsp mode: an undetermined stapled answer also leads to an
                // online attempt.
                if (stapled.kind == RevocationStatus::Kind::good || stapled.kind == RevocationStatus::Kind::revoked) {
                    return stapled;
                }
            }
            try {
                const RevocationStatus online = fetchAndVerifyOCSP(certificate, issuer, now);
                if (online.kind == RevocationStatus::Kind::good || online.kind == RevocationStatus::Kind::revoked) {
                    return online;
                }
            } catch (const std::exception&) {
            }
            return RevocationStatus::undetermined("All revocation check methods failed");
        }
    }
    return RevocationStatus::unknown();
}

void validateWithRevocation(const X509Validator& validator, const X509Certificate& certificate,
                            const std::vector<X509Certificate>& intermediates, const RevocationChecker& checker,
                            const std::optional<Bytes>& ocspResponse) {
    const ValidatedChain chain = validator.buildValidatedChain(certificate, intermediates);
    // A chain of one certificate has no separate issuer to check against, so the checker is not
    // consulted.
    if (chain.chain.size() < 2) return;
    const RevocationStatus status = checker.checkRevocation(chain.leaf(), chain.chain[1], ocspResponse);
    // Undetermined passes like good, which is how a soft-failed check lets validation succeed.
    if (status.kind == RevocationStatus::Kind::revoked || status.kind == RevocationStatus::Kind::unknown) {
        throw X509Error::certificateRevoked();
    }
}

}  // namespace corvalis::x509
