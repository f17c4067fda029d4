#pragma once
// Revocation check modes, statuses, reasons and errors, and the HTTP client
// interface through which OCSP answers are fetched online.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/x509_time.h"

namespace corvalis::x509 {

struct RevocationCheckMode {
    enum class Kind { ocsp, crl, none, ocspStapling, bestEffort };
    Kind kind = Kind::none;
    bool allowOnlineCheck = false;
    bool softFail = false;
    std::optional<std::string> cacheDirectory;

    static RevocationCheckMode ocsp(bool allowOnlineCheck, bool softFail) {
        return {Kind::ocsp, allowOnlineCheck, softFail, std::nullopt};
    }
    static RevocationCheckMode crl(std::optional<std::string> cacheDirectory, bool softFail) {
        return {Kind::crl, false, softFail, std::move(cacheDirectory)};
    }
    static RevocationCheckMode none() { return {Kind::none, false, false, std::nullopt}; }
    static RevocationCheckMode ocspStapling() { return {Kind::ocspStapling, false, false, std::nullopt}; }
    static RevocationCheckMode bestEffort() { return {Kind::bestEffort, false, false, std::nullopt}; }
};

/// CRLReason codes (RFC 5280); 7 is unused.
enum class RevocationReason : std::uint8_t {
    unspecified = 0,
    keyCompromise = 1,
    caCompromise = 2,
    affiliationChanged = 3,
    superseded = 4,
    cessationOfOperation = 5,
    certificateHold = 6,
    removeFromCRL = 8,
    privilegeWithdrawn = 9,
    aaCompromise = 10,
};
std::optional<RevocationReason> revocationReasonFromRaw(std::uint8_t raw);

struct RevocationStatus {
    enum class Kind { revoked, undetermined, good, unknown };
    Kind kind = Kind::unknown;
    std::optional<RevocationReason> reason;  // revoked
    std::optional<TimePoint> revokedAt;      // revoked
    std::string undeterminedReason;          // undetermined

    static RevocationStatus revoked(std::optional<RevocationReason> reason, std::optional<TimePoint> revokedAt) {
        return {Kind::revoked, reason, revokedAt, {}};
    }
    static RevocationStatus undetermined(std::string reason) { return {Kind::undetermined, {}, {}, std::move(reason)}; }
    static RevocationStatus good() { return {Kind::good, {}, {}, {}}; }
    static RevocationStatus unknown() { return {Kind::unknown, {}, {}, {}}; }

    friend bool operator==(const RevocationStatus&, const RevocationStatus&) = default;
};

class RevocationError : public std::exception {
public:
    enum class Kind { invalidOCSPResponse, ocspFetchFailed, invalidCRL, crlFetchFailed, noOCSPResponder,
                      noCRLDistributionPoint, timeout };

    static RevocationError invalidOCSPResponse(std::string message) { return {Kind::invalidOCSPResponse, std::move(message)}; }
    static RevocationError ocspFetchFailed(std::string message) { return {Kind::ocspFetchFailed, std::move(message)}; }
    static RevocationError invalidCRL(std::string message) { return {Kind::invalidCRL, std::move(message)}; }
    static RevocationError crlFetchFailed(std::string message) { return {Kind::crlFetchFailed, std::move(message)}; }
    static RevocationError noOCSPResponder() { return {Kind::noOCSPResponder, {}}; }
    static RevocationError noCRLDistributionPoint() { return {Kind::noCRLDistributionPoint, {}}; }
    static RevocationError timeout() { return {Kind::timeout, {}}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& message() const { return message_; }
    /// The case name, with the message in quotes for the cases that carry one:
    /// ocspFetchFailed("Invalid HTTP response: 404"), noCRLDistributionPoint.
    [[nodiscard]] const std::string& description() const { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    RevocationError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
    std::string text_;
};

struct HTTPResponse {
    std::vector<std::uint8_t> body;
    int statusCode = 0;
};

/// Thrown by an HTTPClient whose request ran out of time.
class HTTPTimeoutError : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "HTTP request timed out"; }
};

/// The HTTP client an embedding application supplies for online OCSP checks.
class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    /// An HTTP POST; throws on failure, HTTPTimeoutError when the limit runs out.
    virtual HTTPResponse post(const std::string& url, const std::vector<std::uint8_t>& body,
                              const std::string& contentType, std::chrono::milliseconds timeout) = 0;
    /// An HTTP GET under the same rules.
    virtual HTTPResponse get(const std::string& url, std::chrono::milliseconds timeout) = 0;
};

}  // namespace corvalis::x509
