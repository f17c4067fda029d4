#include "marrowdale/client/client_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace marrowdale::client {

namespace {

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool curlSupportsHTTP3() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_HTTP3) != 0;
}

std::optional<std::string> protocolName(long version) {
    switch (version) {
    case CURL_HTTP_VERSION_1_0:
        return "http/1.0";
    case CURL_HTTP_VERSION_1_1:
        return "http/1.1";
    case CURL_HTTP_VERSION_2_0:
        return "h2";
#ifdef CURL_HTTP_VERSION_3
    case CURL_HTTP_VERSION_3:
        return "h3";
#endif
    default:
        return std::nullopt;
    }
}

size_t appendToString(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t appendToFile(char* data, size_t size, size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

/// Settings shared by every transfer: TLS verification on, the CA file from
/// SSL_CERT_FILE when set (Debian's libcurl does not read it by itself), redirects
/// only to http/https, time-outs.
void applyCommonOptions(CURL* easy, const std::string& url, double requestTimeout, double resourceTimeout,
                        char* errorBuffer) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
    }
    if (const char* caDir = std::getenv("SSL_CERT_DIR"); caDir != nullptr && *caDir != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAPATH, caDir);
    }
    if (requestTimeout > 0) {
        const long seconds = std::max(1L, static_cast<long>(requestTimeout));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds);
        // Like a per-request idle limit: give up when nothing arrives for that long.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (resourceTimeout > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(resourceTimeout));
    }
}

std::string transportDetail(CURLcode code, const char* errorBuffer) {
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') {
        return errorBuffer;
    }
    return curl_easy_strerror(code);
}

/// A temporary file that removes itself unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& directory) {
        std::filesystem::path dir = directory.empty() ? std::filesystem::temp_directory_path() : directory;
        std::string pattern = (dir / ".marrowdale-download-XXXXXX").string();
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create temporary file in " + dir.string());
        }
        path_ = pattern;
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            int err = errno;
            ::close(fd);
            std::filesystem::remove(path_);
            throw std::system_error(err, std::generic_category(), "cannot open " + path_.string());
        }
    }
    ~TemporaryFile() {
        closeFile();
        if (!released_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    FILE* file() { return file_; }
    bool closeFile() {
        if (file_ == nullptr) {
            return true;
        }
        bool ok = std::fflush(file_) == 0;
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        return ok;
    }
    std::filesystem::path release() {
        released_ = true;
        return path_;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    FILE* file_ = nullptr;
    bool released_ = false;
};

}  // namespace

// ---- policy ----------------------------------------------------------------

ClientHTTPRetryPolicy::ClientHTTPRetryPolicy(std::int64_t maxAttempts, double requestTimeoutSeconds,
                                             std::uint64_t baseDelayNanoseconds)
    : maxAttempts_(maxAttempts < 1 ? 1 : maxAttempts),
      requestTimeoutSeconds_(requestTimeoutSeconds),
      baseDelayNanoseconds_(baseDelayNanoseconds) {}

double ClientHTTPRetryPolicy::resourceTimeoutSeconds() const {
    return requestTimeoutSeconds_ > 900.0 ? requestTimeoutSeconds_ : 900.0;
}

std::uint64_t ClientHTTPRetryPolicy::backoffNanoseconds(std::int64_t attempt) const {
    const std::int64_t exponent = std::min<std::int64_t>(std::max<std::int64_t>(attempt - 1, 0), 4);
    return baseDelayNanoseconds_ * (std::uint64_t{1} << exponent);
}

// ---- errors ----------------------------------------------------------------

ClientHTTPError::ClientHTTPError(Case kind, std::string url, std::string text)
    : kind_(kind), url_(std::move(url)), text_(std::move(text)) {}

ClientHTTPError ClientHTTPError::httpStatus(long code, std::string url) {
    ClientHTTPError error(Case::httpStatus, url, "HTTP " + std::to_string(code) + " for " + url);
    error.status_ = code;
    return error;
}

ClientHTTPError ClientHTTPError::emptyDownload(std::string url) {
    return ClientHTTPError(Case::emptyDownload, url, "empty download from " + url);
}

ClientHTTPError ClientHTTPError::transport(int code, std::string url, std::string detail) {
    ClientHTTPError error(Case::transport, url, "request to " + url + " failed: " + detail);
    error.transportCode_ = code;
    return error;
}

bool ClientHTTPError::isRetryable() const {
    switch (kind_) {
    case Case::httpStatus:
        return status_ == 408 || status_ == 429 || (status_ >= 500 && status_ <= 599);
    case Case::emptyDownload:
        return false;
    case Case::transport:
        switch (static_cast<CURLcode>(transportCode_)) {
        case CURLE_OPERATION_TIMEDOUT:     // timed out
        case CURLE_COULDNT_RESOLVE_HOST:   // cannot find host / DNS lookup failed
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:        // cannot connect to host
        case CURLE_SEND_ERROR:             // network connection lost
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:      // secure connection failed
            return true;
        default:
            return false;
        }
    }
    return false;
}

// ---- client ----------------------------------------------------------------

struct ClientHTTPClient::Shared {
    std::mutex mutex;
    std::optional<std::string> lastProtocol;
    std::function<void(std::uint64_t)> sleep;

    void record(CURL* easy) {
        long version = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) {
            return;
        }
        std::optional<std::string> name = protocolName(version);
        if (!name || name->empty()) {
            return;
        }
        std::lock_guard lock(mutex);
        lastProtocol = std::move(name);
    }

    void wait(std::uint64_t nanoseconds) {
        std::function<void(std::uint64_t)> hook;
        {
            std::lock_guard lock(mutex);
            hook = sleep;
        }
        if (hook) {
            hook(nanoseconds);
        } else {
            std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
        }
    }
};

ClientHTTPClient::ClientHTTPClient(ClientHTTPRetryPolicy retryPolicy)
    : policy_(retryPolicy), shared_(std::make_shared<Shared>()) {
    ensureCurlInitialised();
}

void ClientHTTPClient::setSleepFunction(std::function<void(std::uint64_t)> sleep) {
    std::lock_guard lock(shared_->mutex);
    shared_->sleep = std::move(sleep);
}

std::optional<std::string> ClientHTTPClient::lastNegotiatedProtocol() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastProtocol;
}

namespace {

/// Runs `attempt` under the policy: back-off between retryable failures, the last
/// error thrown unchanged.
template <typename Result, typename Attempt, typename Wait>
Result withRetries(const ClientHTTPRetryPolicy& policy, Attempt&& attempt, Wait&& wait) {
    for (std::int64_t number = 1;; ++number) {
        try {
            return attempt();
        } catch (const ClientHTTPError& error) {
            if (number >= policy.maxAttempts() || !error.isRetryable()) {
                throw;
            }
        }
        wait(policy.backoffNanoseconds(number));
    }
}

struct Transfer {
    Easy easy;
    List headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

void prepareTransfer(Transfer& transfer, const std::string& url, const HTTPHeaders& headers,
                     const ClientHTTPRetryPolicy& policy) {
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) {
        throw ClientHTTPError::transport(CURLE_FAILED_INIT, url, "cannot create a transfer");
    }
    CURL* easy = transfer.easy.get();
    applyCommonOptions(easy, url, policy.requestTimeoutSeconds(), policy.resourceTimeoutSeconds(),
                       transfer.errorBuffer);
    // Ask for the newest protocol the library has; fall back silently.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     curlSupportsHTTP3() ? static_cast<long>(CURL_HTTP_VERSION_3) : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            curl_slist_free_all(list);
            throw ClientHTTPError::transport(CURLE_OUT_OF_MEMORY, url, "cannot build request headers");
        }
        list = next;
    }
    transfer.headers.reset(list);
    if (list != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    }
}

long performAndCheck(Transfer& transfer, const std::string& url) {
    CURLcode code = curl_easy_perform(transfer.easy.get());
    if (code != CURLE_OK) {
        throw ClientHTTPError::transport(code, url, transportDetail(code, transfer.errorBuffer));
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

std::string ClientHTTPClient::data(const std::string& url, const HTTPHeaders& headers) const {
    return send(HTTPRequest{"GET", url, headers, {}});
}

std::string ClientHTTPClient::send(const HTTPRequest& request) const {
    const std::string reportedURL = request.url.empty() ? std::string("file:///") : request.url;
    return withRetries<std::string>(
        policy_,
        [&] {
            Transfer transfer;
            prepareTransfer(transfer, request.url, request.headers, policy_);
            CURL* easy = transfer.easy.get();
            std::string body;
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
            if (request.method == "HEAD") {
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            } else if (request.method != "GET") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
            long status = 0;
            try {
                status = performAndCheck(transfer, reportedURL);
            } catch (...) {
                shared_->record(easy);
                throw;
            }
            shared_->record(easy);
            if (status < 200 || status > 299) {
                throw ClientHTTPError::httpStatus(status, reportedURL);
            }
            return body;
        },
        [&](std::uint64_t ns) { shared_->wait(ns); });
}

std::filesystem::path ClientHTTPClient::download(const std::string& url, const HTTPHeaders& headers,
                                                 const std::filesystem::path& directory) const {
    return withRetries<std::filesystem::path>(
        policy_,
        [&] {
            Transfer transfer;
            prepareTransfer(transfer, url, headers, policy_);
            CURL* easy = transfer.easy.get();
            TemporaryFile file(directory);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToFile);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, file.file());
            long status = 0;
            try {
                status = performAndCheck(transfer, url);
            } catch (...) {
                shared_->record(easy);
                throw;
            }
            shared_->record(easy);
            if (status < 200 || status > 299) {
                throw ClientHTTPError::httpStatus(status, url);
            }
            if (!file.closeFile()) {
                throw ClientHTTPError::transport(CURLE_WRITE_ERROR, url, "cannot write " + file.path().string());
            }
            std::error_code ec;
            auto size = std::filesystem::file_size(file.path(), ec);
            if (ec || size == 0) {
                throw ClientHTTPError::emptyDownload(url);
            }
            return file.release();
        },
        [&](std::uint64_t ns) { shared_->wait(ns); });
}

PlainDownloadResult ClientHTTPClient::plainDownload(const std::string& url, const std::filesystem::path& destination) {
    ensureCurlInitialised();
    Transfer transfer;
    ClientHTTPRetryPolicy policy(1, 60.0, 0);
    prepareTransfer(transfer, url, {}, policy);
    CURL* easy = transfer.easy.get();
    FILE* out = std::fopen(destination.c_str(), "wb");
    if (out == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + destination.string());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    long status = 0;
    try {
        status = performAndCheck(transfer, url);
    } catch (...) {
        std::fclose(out);
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw;
    }
    if (std::fclose(out) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + destination.string());
    }
    return PlainDownloadResult{status};
}

// ---- URL helpers -----------------------------------------------------------

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncodeSegment(const std::string& segment) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : segment) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string appendURLPath(const std::string& baseURL, const std::string& relativePath) {
    std::string out = baseURL;
    // Keep any query or fragment out of the way: a base URL carries none here.
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    size_t start = 0;
    while (start <= relativePath.size()) {
        size_t end = relativePath.find('/', start);
        if (end == std::string::npos) {
            end = relativePath.size();
        }
        std::string segment = relativePath.substr(start, end - start);
        if (!segment.empty()) {
            out.push_back('/');
            out.append(percentEncodeSegment(segment));
        }
        start = end + 1;
    }
    if (!relativePath.empty() && relativePath.back() == '/') {
        out += "/";
    }
    return out;
}

bool hasURLScheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            return true;
        }
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return false;
}

std::optional<URLParts> parseURL(const std::string& url) {
    ensureCurlInitialised();
    std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    URLParts parts;
    auto get = [&](CURLUPart part, std::string& out) {
        char* value = nullptr;
        if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK && value != nullptr) {
            out = value;
        }
        curl_free(value);
    };
    get(CURLUPART_SCHEME, parts.scheme);
    get(CURLUPART_HOST, parts.host);
    get(CURLUPART_PORT, parts.port);
    get(CURLUPART_PATH, parts.path);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    return parts;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8 written as a dotted quad.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) {
        return a == 127 && b <= 255 && c <= 255 && d <= 255;
    }
    return false;
}

}  // namespace marrowdale::client
