#pragma once
// An HTTPClient over libcurl, for online OCSP checks.

#include "corvalis/x509/revocation.h"

namespace corvalis::x509 {

class CurlHTTPClient : public HTTPClient {
public:
    /// The largest response body read (OCSP responses are small).
    static constexpr std::size_t maxResponseBytes = 1 << 20;

    HTTPResponse post(const std::string& url, const std::vector<std::uint8_t>& body, const std::string& contentType,
                      std::chrono::milliseconds timeout) override;
    HTTPResponse get(const std::string& url, std::chrono::milliseconds timeout) override;
};

/// A transfer that failed for a reason other than the time limit.
class HTTPClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace corvalis::x509
