#pragma once
// The retrying HTTP client of the client core, on libcurl.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowdale::client {

/// Attempts, per-request time-out and base back-off delay of every operation.
class ClientHTTPRetryPolicy {
public:
    ClientHTTPRetryPolicy(std::int64_t maxAttempts = 4, double requestTimeoutSeconds = 300.0,
                          std::uint64_t baseDelayNanoseconds = 700'000'000ULL);

    [[nodiscard]] std::int64_t maxAttempts() const { return maxAttempts_; }
    [[nodiscard]] double requestTimeoutSeconds() const { return requestTimeoutSeconds_; }
    [[nodiscard]] std::uint64_t baseDelayNanoseconds() const { return baseDelayNanoseconds_; }

    /// Limit of one whole transfer: the request time-out, but never below 900 s.
    [[nodiscard]] double resourceTimeoutSeconds() const;
    /// Wait after failed attempt `attempt` (1-based): base * 2^min(attempt - 1, 4).
    [[nodiscard]] std::uint64_t backoffNanoseconds(std::int64_t attempt) const;

    bool operator==(const ClientHTTPRetryPolicy&) const = default;

private:
    std::int64_t maxAttempts_;
    double requestTimeoutSeconds_;
    std::uint64_t baseDelayNanoseconds_;
};

/// Failures of the HTTP client. `what()` is the user-visible text.
class ClientHTTPError : public std::exception {
public:
    enum class Case {
        httpStatus,     // "HTTP <code> for <url>"
        emptyDownload,  // "empty download from <url>"
        transport,      // the transfer itself failed (connect, TLS, time-out, ...)
    };

    static ClientHTTPError httpStatus(long code, std::string url);
    static ClientHTTPError emptyDownload(std::string url);
    /// `code` is libcurl's CURLcode; `detail` its error text.
    static ClientHTTPError transport(int code, std::string url, std::string detail);

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] long statusCode() const { return status_; }
    [[nodiscard]] int transportCode() const { return transportCode_; }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    /// 408, 429 and 5xx, and transfer failures that a later attempt may not meet.
    [[nodiscard]] bool isRetryable() const;

private:
    ClientHTTPError(Case kind, std::string url, std::string text);
    Case kind_;
    long status_ = 0;
    int transportCode_ = 0;
    std::string url_;
    std::string text_;
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

/// A request that the caller prepared completely.
struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    HTTPHeaders headers;
    std::string body;
};

/// Answer of a single, unretried GET into a file (status 0 when the transfer failed).
struct PlainDownloadResult {
    long status = 0;
};

class ClientHTTPClient {
public:
    explicit ClientHTTPClient(ClientHTTPRetryPolicy retryPolicy = ClientHTTPRetryPolicy());

    /// GET; returns the body.
    [[nodiscard]] std::string data(const std::string& url, const HTTPHeaders& headers) const;
    /// GET into a fresh temporary file in `directory` (the system's temporary folder
    /// when empty); the file then belongs to the caller.
    [[nodiscard]] std::filesystem::path download(const std::string& url, const HTTPHeaders& headers,
                                                 const std::filesystem::path& directory = {}) const;
    /// Sends the prepared request; returns the body.
    [[nodiscard]] std::string send(const HTTPRequest& request) const;

    /// The protocol ("h3", "h2", "http/1.1") of the latest request that named one.
    [[nodiscard]] std::optional<std::string> lastNegotiatedProtocol() const;
    [[nodiscard]] const ClientHTTPRetryPolicy& retryPolicy() const { return policy_; }

    /// Replaces the back-off sleep (tests record the waits instead of sleeping).
    void setSleepFunction(std::function<void(std::uint64_t nanoseconds)> sleep);

    /// One GET of `url` into `destination`, no retry and no status check: the outside
    /// artefacts (Java runtime archive, loader installer) are fetched this way. Transfer
    /// failures throw ClientHTTPError::transport.
    static PlainDownloadResult plainDownload(const std::string& url, const std::filesystem::path& destination);

private:
    struct Shared;
    ClientHTTPRetryPolicy policy_;
    std::shared_ptr<Shared> shared_;
};

/// Appends a "/"-separated relative path to a base URL, one segment at a time, with
/// every byte outside the unreserved set percent-encoded. A base with or without a
/// trailing slash gives the same result.
[[nodiscard]] std::string appendURLPath(const std::string& baseURL, const std::string& relativePath);

/// True when the text has a URL scheme ("https:", "http:", ...) before any "/".
[[nodiscard]] bool hasURLScheme(const std::string& text);

/// Scheme (lower case) and host (without brackets or port) of an absolute URL; empty
/// strings when the URL does not have that shape.
struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
};
[[nodiscard]] std::optional<URLParts> parseURL(const std::string& url);

/// True for 127.0.0.0/8, ::1 and "localhost".
[[nodiscard]] bool isLoopbackHost(const std::string& host);

}  // namespace marrowdale::client
