#pragma once
// The retrying HTTP client of the client core, on libcurl.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "marrowdale/client/settings/built_in_settings.h"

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
        bodyTooLarge,   // "response from <url> is larger than <limit> bytes"
        fileWrite,      // "cannot write <path>: <reason>" (a download's local file)
        stopped,        // "transfer from <url> stopped" (the caller asked it to stop)
    };

    static ClientHTTPError httpStatus(long code, std::string url);
    static ClientHTTPError emptyDownload(std::string url);
    /// `code` is libcurl's CURLcode; `detail` its error text.
    static ClientHTTPError transport(int code, std::string url, std::string detail);
    static ClientHTTPError bodyTooLarge(std::string url, std::int64_t limit);
    /// `reason` is the system's text of the failed write ("No space left on device").
    static ClientHTTPError fileWrite(std::string url, const std::filesystem::path& path, std::string reason);
    static ClientHTTPError stopped(std::string url);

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

/// Limits of a transfer that has no whole-transfer time cap: it may take as long as it
/// keeps moving, and fails when it averages below `lowSpeedBytesPerSecond` for
/// `lowSpeedSeconds` (or cannot connect within `connectSeconds`), or when its body is
/// longer than `maximumBytes` (the built-in cap of an outside artefact unless told).
struct HTTPTransferLimits {
    long connectSeconds = 60;
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 60;
    std::int64_t maximumBytes = builtInSettings().outsideArtifactMaximumBytes;

    /// The Java runtime archive and the loader installer: large files on links of any speed.
    static HTTPTransferLimits outsideArtifact() { return {}; }
};

/// A file fetched by `download` with a size limit, hashed while it was written.
struct DownloadedFile {
    std::filesystem::path path;  ///< belongs to the caller
    std::int64_t sizeBytes = 0;  ///< bytes in the file
    std::string sha256;          ///< of exactly those bytes, 64 lower-case hex characters
    /// The body went on past the limit: the transfer was stopped and the file holds the
    /// first limit + 1 bytes (so it can never pass a size check against the limit).
    bool exceededLimit = false;
};

/// The retrying HTTP client. Requests of one client (and its copies) share a pool of
/// connections, TLS sessions and DNS answers, so a run's requests to one server reuse
/// a few connections; peer and host verification still apply to every transfer. A URL
/// without a scheme means https, and a request that starts on https follows redirects
/// only to https. Safe to use from several threads at once.
class ClientHTTPClient {
public:
    /// Largest body that `data` and `send` read into memory unless told otherwise: a
    /// release descriptor or any other JSON answer.
    static constexpr std::int64_t defaultBodyLimit = std::int64_t{1} << 20;
    /// Largest manifest body.
    static constexpr std::int64_t manifestBodyLimit = std::int64_t{32} << 20;

    explicit ClientHTTPClient(ClientHTTPRetryPolicy retryPolicy = ClientHTTPRetryPolicy());

    /// GET; returns the body. A body longer than `maximumBytes` fails with bodyTooLarge
    /// as soon as it is known (never retried). A request on `stop` ends it like a download's.
    [[nodiscard]] std::string data(const std::string& url, const HTTPHeaders& headers,
                                   std::int64_t maximumBytes = defaultBodyLimit, std::stop_token stop = {}) const;
    /// GET into a fresh temporary file in `directory` (the system's temporary folder
    /// when empty); the file then belongs to the caller.
    [[nodiscard]] std::filesystem::path download(const std::string& url, const HTTPHeaders& headers,
                                                 const std::filesystem::path& directory = {}) const;
    /// The same, hashing the body while it is written, and stopping the transfer once
    /// the body exceeds `maximumBytes` (the file then keeps maximumBytes + 1 bytes and
    /// the answer says so; that is not an error here). A request on `stop` ends the
    /// transfer within about a second, or the pause before another attempt at once, with
    /// ClientHTTPError::stopped (the partial file removed).
    [[nodiscard]] DownloadedFile download(const std::string& url, const HTTPHeaders& headers,
                                          const std::filesystem::path& directory, std::int64_t maximumBytes,
                                          std::stop_token stop = {}) const;
    /// Sends the prepared request; returns the body (limited and stopped like `data`).
    [[nodiscard]] std::string send(const HTTPRequest& request, std::int64_t maximumBytes = defaultBodyLimit,
                                   std::stop_token stop = {}) const;

    /// The protocol ("h3", "h2", "http/1.1") of the latest request that named one.
    [[nodiscard]] std::optional<std::string> lastNegotiatedProtocol() const;
    [[nodiscard]] const ClientHTTPRetryPolicy& retryPolicy() const { return policy_; }

    /// Replaces the back-off sleep (tests record the waits instead of sleeping).
    void setSleepFunction(std::function<void(std::uint64_t nanoseconds)> sleep);

    /// One GET of `url` into `destination`, no retry and no status check: the outside
    /// artefacts (Java runtime archive, loader installer) are fetched this way, with no
    /// time cap on the whole transfer but a low-speed limit. Transfer failures throw
    /// ClientHTTPError::transport; a body longer than `limits.maximumBytes` stops the
    /// transfer and throws ClientHTTPError::bodyTooLarge; a request on `stop` ends it
    /// within about a second with ClientHTTPError::stopped. On any failure `destination`
    /// is removed.
    static PlainDownloadResult plainDownload(const std::string& url, const std::filesystem::path& destination,
                                             const HTTPTransferLimits& limits = HTTPTransferLimits::outsideArtifact(),
                                             std::stop_token stop = {});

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

/// Scheme (lower case) and host (without brackets or port) of a URL; a URL without a
/// scheme is read as https. Empty strings when the URL does not have that shape.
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
