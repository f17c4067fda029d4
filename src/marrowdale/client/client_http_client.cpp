#include "marrowdale/client/client_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvalis/common/crypto/digest.h"
#include "marrowdale/contracts/utf8_text.h"

namespace marrowdale::client {

namespace {

// libcurl's process-wide set-up (its TLS library's too, which reads the system's TLS
// configuration) is made before the first transfer, not when a client is made or a URL
// parsed: the URL parser needs none of it, and a sync run checks its arguments and takes
// its run lock before anything goes over the network.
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

/// Write buffer of a file being downloaded: few, large writes to the file system.
constexpr long kFileBufferBytes = 256 * 1024;
/// Idle handles (each with its connections) kept for later requests of a client.
constexpr std::size_t kIdleHandles = 8;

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

/// The scheme a request for `url` starts with: the URL's own, https when it has none.
std::string startingScheme(const std::string& url) {
    std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
        return {};
    }
    char* scheme = nullptr;
    std::string out;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
        out = scheme;
    }
    curl_free(scheme);
    return contracts::asciiLowercased(out);
}

/// An in-memory body with a size limit.
struct BodySink {
    std::string body;
    std::int64_t limit = 0;
    bool exceeded = false;
};

size_t appendToBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (static_cast<std::int64_t>(sink->body.size() + n) > sink->limit) {
        sink->exceeded = true;
        return 0;  // stops the transfer (CURLE_WRITE_ERROR)
    }
    sink->body.append(data, n);
    return n;
}

/// Whether `folder` holds certificates under OpenSSL's hashed names ("1a2b3c4d.0"), the
/// form in which OpenSSL reads from it only the issuers a connection asks for.
bool holdsHashedCertificates(const char* folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
            std::all_of(name.begin() + 9, name.end(), digit)) {
            return true;
        }
    }
    return false;
}

/// The trust anchors of a transfer. SSL_CERT_FILE names a CA file (Debian's libcurl does
/// not read it by itself), with SSL_CERT_DIR's folder beside it. Without it the anchors
/// come from a folder of hashed certificates, SSL_CERT_DIR's or the one libcurl was built
/// with (Debian's /etc/ssl/certs, the same certificates as its bundle), in place of the CA
/// bundle: the bundle's 140-odd certificates are parsed for every new connection (about
/// 240 M instructions), the folder's only as a chain needs them. A folder without hashed
/// names leaves libcurl's bundle in use.
void applyTrustAnchors(CURL* easy) {
    const char* caFile = std::getenv("SSL_CERT_FILE");
    const char* caDir = std::getenv("SSL_CERT_DIR");
    if (caFile != nullptr && *caFile != '\0') {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
        if (caDir != nullptr && *caDir != '\0') {
            curl_easy_setopt(easy, CURLOPT_CAPATH, caDir);
        }
        return;
    }
    if (caDir != nullptr && *caDir != '\0') {
        if (holdsHashedCertificates(caDir)) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        }
        curl_easy_setopt(easy, CURLOPT_CAPATH, caDir);
        return;
    }
    static const bool builtInFolderServes = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr && info->capath != nullptr && holdsHashedCertificates(info->capath);
    }();
    if (builtInFolderServes) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);  // libcurl's own folder stays set
    }
}

/// Settings shared by every transfer: TLS verification on, the trust anchors (above),
/// https for a URL without a scheme, redirects only to http/https (only https after https).
void applyCommonOptions(CURL* easy, const std::string& url, char* errorBuffer) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that began encrypted is never led onto plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, startingScheme(url) == "http" ? "http,https" : "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    applyTrustAnchors(easy);
}

/// Time limits of the retried operations: a per-request idle limit, and a cap on the
/// whole transfer.
void applyPolicyLimits(CURL* easy, const ClientHTTPRetryPolicy& policy) {
    const double requestTimeout = policy.requestTimeoutSeconds();
    if (requestTimeout > 0) {
        const long seconds = std::max(1L, static_cast<long>(requestTimeout));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds);
        // Like a per-request idle limit: give up when nothing arrives for that long.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (const double resourceTimeout = policy.resourceTimeoutSeconds(); resourceTimeout > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(resourceTimeout));
    }
}

void applyTransferLimits(CURL* easy, const HTTPTransferLimits& limits) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, std::max(1L, limits.connectSeconds));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, limits.lowSpeedBytesPerSecond));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, limits.lowSpeedSeconds));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L);
}

std::string transportDetail(CURLcode code, const char* errorBuffer) {
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') {
        return errorBuffer;
    }
    return curl_easy_strerror(code);
}

/// A file being written by a transfer: buffered, hashed as it is written, with an
/// optional size limit (negative: none); the errno of a failed write is kept.
class FileSink {
public:
    FileSink(FILE* file, std::int64_t limit)
        : file_(file), limit_(limit), hasher_(corvalis::crypto::DigestAlgorithm::sha256) {
        std::setvbuf(file_.get(), nullptr, _IOFBF, static_cast<size_t>(kFileBufferBytes));
    }

    static size_t write(char* data, size_t size, size_t count, void* user) {
        return static_cast<FileSink*>(user)->take(data, size * count);
    }

    /// Flushes and closes; false (with the errno kept) when that or a write failed.
    bool close() {
        if (!file_) {
            return writeErrno_ == 0;
        }
        errno = 0;
        if (std::fflush(file_.get()) != 0 && writeErrno_ == 0) {
            writeErrno_ = errno != 0 ? errno : EIO;
        }
        errno = 0;
        if (std::fclose(file_.release()) != 0 && writeErrno_ == 0) {
            writeErrno_ = errno != 0 ? errno : EIO;
        }
        return writeErrno_ == 0;
    }

    [[nodiscard]] int writeErrno() const { return writeErrno_; }
    [[nodiscard]] bool exceeded() const { return exceeded_; }
    [[nodiscard]] std::int64_t written() const { return written_; }
    [[nodiscard]] std::string digest() {
        corvalis::crypto::Sha256Digest digest{};
        hasher_.finish(digest);
        return corvalis::crypto::toHex(digest);
    }

private:
    struct Closer {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    size_t take(const char* data, size_t n) {
        size_t keep = n;
        if (limit_ >= 0 && written_ + static_cast<std::int64_t>(n) > limit_) {
            // Keep one byte past the limit, then stop the transfer.
            keep = static_cast<size_t>(limit_ + 1 - written_);
            exceeded_ = true;
        }
        if (keep > 0) {
            errno = 0;
            if (std::fwrite(data, 1, keep, file_.get()) != keep) {
                writeErrno_ = errno != 0 ? errno : EIO;
                return 0;
            }
            hasher_.update(std::string_view(data, keep));
            written_ += static_cast<std::int64_t>(keep);
        }
        return exceeded_ ? 0 : n;
    }

    std::unique_ptr<FILE, Closer> file_;  // first: closed even when a later member fails
    std::int64_t limit_;
    corvalis::crypto::Hasher hasher_;
    std::int64_t written_ = 0;
    bool exceeded_ = false;
    int writeErrno_ = 0;
};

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
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        if (!released_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    /// Hands the open file over (to a FileSink, which closes it).
    FILE* takeFile() {
        FILE* file = file_;
        file_ = nullptr;
        return file;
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

ClientHTTPError ClientHTTPError::bodyTooLarge(std::string url, std::int64_t limit) {
    return ClientHTTPError(Case::bodyTooLarge, url,
                           "response from " + url + " is larger than " + std::to_string(limit) + " bytes");
}

ClientHTTPError ClientHTTPError::stopped(std::string url) {
    return ClientHTTPError(Case::stopped, url, "transfer from " + url + " stopped");
}

ClientHTTPError ClientHTTPError::fileWrite(std::string url, const std::filesystem::path& path, std::string reason) {
    ClientHTTPError error(Case::fileWrite, std::move(url), "cannot write " + path.string() + ": " + reason);
    error.transportCode_ = CURLE_WRITE_ERROR;
    return error;
}

bool ClientHTTPError::isRetryable() const {
    switch (kind_) {
    case Case::httpStatus:
        return status_ == 408 || status_ == 429 || (status_ >= 500 && status_ <= 599);
    case Case::emptyDownload:
    case Case::bodyTooLarge:
    case Case::fileWrite:
    case Case::stopped:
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

/// What a client and its copies share: the recorded protocol, the back-off sleep, and
/// the connection state of their requests: idle handles (each keeps its connections
/// open for the next request) and one share object for DNS answers and TLS sessions.
struct ClientHTTPClient::Shared {
    std::mutex mutex;
    std::optional<std::string> lastProtocol;
    std::function<void(std::uint64_t)> sleep;
    std::vector<CURL*> idle;
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];

    std::once_flag shareMade;

    Shared() = default;
    ~Shared() {
        for (CURL* easy : idle) {
            curl_easy_cleanup(easy);
        }
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->shareLocks[data].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->shareLocks[data].unlock();
    }

    /// The share object, made with the first transfer; nullptr when it cannot be made
    /// (each transfer then keeps its own DNS answers and TLS sessions).
    CURLSH* shareObject() {
        std::call_once(shareMade, [this] {
            ensureCurlInitialised();
            share = curl_share_init();
            if (share != nullptr) {
                curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lockShare);
                curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlockShare);
                curl_share_setopt(share, CURLSHOPT_USERDATA, this);
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            }
        });
        return share;
    }

    /// An idle handle (its live connections kept, its options cleared) or a new one.
    Easy acquire(const std::string& url) {
        CURLSH* const shared = shareObject();
        CURL* easy = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                easy = idle.back();
                idle.pop_back();
            }
        }
        if (easy != nullptr) {
            curl_easy_reset(easy);
        } else {
            easy = curl_easy_init();
            if (easy == nullptr) {
                throw ClientHTTPError::transport(CURLE_FAILED_INIT, url, "cannot create a transfer");
            }
        }
        if (shared != nullptr) {
            curl_easy_setopt(easy, CURLOPT_SHARE, shared);
        }
        return Easy(easy);
    }

    void giveBack(Easy easy) {
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleHandles) {
            idle.push_back(easy.release());
        }
    }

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

    /// The back-off pause; a stop request ends it at once.
    void wait(std::uint64_t nanoseconds, const std::stop_token& stop = {}) {
        std::function<void(std::uint64_t)> hook;
        {
            std::lock_guard lock(mutex);
            hook = sleep;
        }
        if (hook) {
            hook(nanoseconds);
        } else if (stop.stop_possible()) {
            std::mutex pauseMutex;
            std::condition_variable_any wake;
            std::unique_lock lock(pauseMutex);
            (void)wake.wait_for(lock, stop, std::chrono::nanoseconds(nanoseconds), [] { return false; });
        } else {
            std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
        }
    }
};

ClientHTTPClient::ClientHTTPClient(ClientHTTPRetryPolicy retryPolicy)
    : policy_(retryPolicy), shared_(std::make_shared<Shared>()) {}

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
/// error thrown unchanged. A stop request ends the retries: a failure that another
/// attempt would have followed ends as `stopped` (the stop cut the pause before that
/// attempt, whether it came before the pause began or during it); the last attempt's
/// failure, or one that is never retried, is thrown as it is.
template <typename Result, typename Attempt, typename Wait>
Result withRetries(const ClientHTTPRetryPolicy& policy, Attempt&& attempt, Wait&& wait,
                   const std::stop_token& stop = {}, const std::string& url = {}) {
    for (std::int64_t number = 1;; ++number) {
        try {
            return attempt();
        } catch (const ClientHTTPError& error) {
            if (number >= policy.maxAttempts() || !error.isRetryable()) {
                throw;
            }
        }
        if (stop.stop_requested()) {
            throw ClientHTTPError::stopped(url);
        }
        wait(policy.backoffNanoseconds(number));
        if (stop.stop_requested()) {
            throw ClientHTTPError::stopped(url);
        }
    }
}

/// Progress callback of a transfer that a stop token may end: a non-zero answer aborts it
/// (CURLE_ABORTED_BY_CALLBACK). libcurl calls it at least about once a second, also
/// while nothing arrives.
int abortWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

/// Lets a request on `stop` end the transfer on `easy` (the token must outlive it).
void abortTransferOnStop(CURL* easy, const std::stop_token& stop) {
    if (stop.stop_possible()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abortWhenStopped);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
}

/// One transfer on a handle of the client's pool; the handle goes back when it ends.
struct Transfer {
    Transfer(Easy handle, std::function<void(Easy)> giveBack)
        : easy(std::move(handle)), giveBack_(std::move(giveBack)) {}
    ~Transfer() {
        if (easy && giveBack_) {
            // Nothing of this transfer may stay pointed at by the handle.
            curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 1L);
            curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, nullptr);
            giveBack_(std::move(easy));
        }
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Easy easy;
    List headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};

private:
    std::function<void(Easy)> giveBack_;
};

void prepareTransfer(Transfer& transfer, const std::string& url, const HTTPHeaders& headers) {
    CURL* easy = transfer.easy.get();
    applyCommonOptions(easy, url, transfer.errorBuffer);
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

long responseStatus(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

std::string ClientHTTPClient::data(const std::string& url, const HTTPHeaders& headers, std::int64_t maximumBytes,
                                   std::stop_token stop) const {
    return send(HTTPRequest{"GET", url, headers, {}}, maximumBytes, std::move(stop));
}

std::string ClientHTTPClient::send(const HTTPRequest& request, std::int64_t maximumBytes, std::stop_token stop) const {
    const std::string reportedURL = request.url.empty() ? std::string("file:///") : request.url;
    const std::shared_ptr<Shared> shared = shared_;
    return withRetries<std::string>(
        policy_,
        [&] {
            if (stop.stop_requested()) {
                throw ClientHTTPError::stopped(reportedURL);
            }
            Transfer transfer(shared->acquire(reportedURL), [shared](Easy easy) { shared->giveBack(std::move(easy)); });
            prepareTransfer(transfer, request.url, request.headers);
            CURL* easy = transfer.easy.get();
            applyPolicyLimits(easy, policy_);
            BodySink sink;
            sink.limit = maximumBytes;
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToBody);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
            // A body announced as too long is refused before it is read.
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximumBytes));
            if (request.method == "HEAD") {
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            } else if (request.method != "GET") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
            abortTransferOnStop(easy, stop);
            const CURLcode code = curl_easy_perform(easy);
            shared->record(easy);
            if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
                throw ClientHTTPError::stopped(reportedURL);
            }
            if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
                throw ClientHTTPError::bodyTooLarge(reportedURL, maximumBytes);
            }
            if (code != CURLE_OK) {
                throw ClientHTTPError::transport(code, reportedURL, transportDetail(code, transfer.errorBuffer));
            }
            const long status = responseStatus(easy);
            if (status < 200 || status > 299) {
                throw ClientHTTPError::httpStatus(status, reportedURL);
            }
            return std::move(sink.body);
        },
        [&](std::uint64_t ns) { shared->wait(ns, stop); }, stop, reportedURL);
}

std::filesystem::path ClientHTTPClient::download(const std::string& url, const HTTPHeaders& headers,
                                                 const std::filesystem::path& directory) const {
    return download(url, headers, directory, -1).path;
}

DownloadedFile ClientHTTPClient::download(const std::string& url, const HTTPHeaders& headers,
                                          const std::filesystem::path& directory, std::int64_t maximumBytes,
                                          std::stop_token stop) const {
    const std::shared_ptr<Shared> shared = shared_;
    return withRetries<DownloadedFile>(
        policy_,
        [&] {
            if (stop.stop_requested()) {
                throw ClientHTTPError::stopped(url);
            }
            Transfer transfer(shared->acquire(url), [shared](Easy easy) { shared->giveBack(std::move(easy)); });
            prepareTransfer(transfer, url, headers);
            CURL* easy = transfer.easy.get();
            applyPolicyLimits(easy, policy_);
            TemporaryFile file(directory);
            FileSink sink(file.takeFile(), maximumBytes);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FileSink::write);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
            abortTransferOnStop(easy, stop);
            const CURLcode code = curl_easy_perform(easy);
            shared->record(easy);
            const bool closed = sink.close();
            if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
                throw ClientHTTPError::stopped(url);
            }
            if (sink.writeErrno() != 0 || !closed) {
                throw ClientHTTPError::fileWrite(url, file.path(), std::strerror(sink.writeErrno()));
            }
            if (code != CURLE_OK && !sink.exceeded()) {
                throw ClientHTTPError::transport(code, url, transportDetail(code, transfer.errorBuffer));
            }
            const long status = responseStatus(easy);
            if (status < 200 || status > 299) {
                throw ClientHTTPError::httpStatus(status, url);
            }
            if (sink.written() == 0) {
                throw ClientHTTPError::emptyDownload(url);
            }
            DownloadedFile result;
            result.sizeBytes = sink.written();
            result.sha256 = sink.digest();
            result.exceededLimit = sink.exceeded();
            result.path = file.release();
            return result;
        },
        [&](std::uint64_t ns) { shared->wait(ns, stop); }, stop, url);
}

PlainDownloadResult ClientHTTPClient::plainDownload(const std::string& url, const std::filesystem::path& destination,
                                                    const HTTPTransferLimits& limits, std::stop_token stop) {
    if (stop.stop_requested()) {
        throw ClientHTTPError::stopped(url);
    }
    ensureCurlInitialised();
    Transfer transfer(Easy(curl_easy_init()), {});
    if (!transfer.easy) {
        throw ClientHTTPError::transport(CURLE_FAILED_INIT, url, "cannot create a transfer");
    }
    prepareTransfer(transfer, url, {});
    CURL* easy = transfer.easy.get();
    applyTransferLimits(easy, limits);
    FILE* out = std::fopen(destination.c_str(), "wb");
    if (out == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + destination.string());
    }
    FileSink sink(out, limits.maximumBytes);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FileSink::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // A body announced as too long is refused before it is read; one that only turns out
    // too long is stopped one byte past the cap.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maximumBytes));
    abortTransferOnStop(easy, stop);
    const CURLcode code = curl_easy_perform(easy);
    const bool closed = sink.close();
    auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
    };
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
        discard();
        throw ClientHTTPError::stopped(url);
    }
    if (sink.exceeded() || code == CURLE_FILESIZE_EXCEEDED) {
        discard();
        throw ClientHTTPError::bodyTooLarge(url, limits.maximumBytes);
    }
    if (sink.writeErrno() != 0 || !closed) {
        discard();
        throw ClientHTTPError::fileWrite(url, destination, std::strerror(sink.writeErrno()));
    }
    if (code != CURLE_OK) {
        discard();
        throw ClientHTTPError::transport(code, url, transportDetail(code, transfer.errorBuffer));
    }
    return PlainDownloadResult{responseStatus(easy)};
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
    // RFC 3986 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":", ASCII only.
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !alpha(text[0])) {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return true;
        }
        if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return false;
}

std::optional<URLParts> parseURL(const std::string& url) {
    std::unique_ptr<CURLU, URLDeleter> handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) !=
        CURLUE_OK) {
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
    parts.scheme = contracts::asciiLowercased(parts.scheme);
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
