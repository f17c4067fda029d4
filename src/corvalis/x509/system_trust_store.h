#pragma once
// The operating system's trusted root certificates, read once per process from
// OpenSSL's default verify locations (the system CA bundle; SSL_CERT_FILE wins).

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/x509_certificate.h"

namespace corvalis::x509 {

class SystemTrustStoreError : public std::exception {
public:
    enum class Kind {
        noRootsFound,
        platformRootsNotEnumerable,
        securityFrameworkError,
        fileSystemError,
        parseError,
        unsupportedPlatform,
    };

    static SystemTrustStoreError noRootsFound(std::string message);
    static SystemTrustStoreError platformRootsNotEnumerable(std::string message);
    static SystemTrustStoreError securityFrameworkError(std::string message);
    static SystemTrustStoreError fileSystemError(std::string message);
    static SystemTrustStoreError parseError(std::string message);
    static SystemTrustStoreError unsupportedPlatform();

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::string& description() const { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    SystemTrustStoreError(Kind kind, std::string message, std::string text)
        : kind_(kind), message_(std::move(message)), text_(std::move(text)) {}
    Kind kind_;
    std::string message_;
    std::string text_;
};

namespace SystemTrustStore {

/// The system roots, from the process-wide cache unless forceReload is set or
/// nothing is cached. Throws SystemTrustStoreError; a failed load keeps the cache.
std::vector<X509Certificate> loadSystemRoots(bool forceReload = false);
bool isCachePopulated();
std::optional<std::size_t> cachedRootCount();
void clearCache();
/// The file the roots are read from: $SSL_CERT_FILE, else OpenSSL's default bundle.
std::string rootsFilePath();
/// One read of the roots file, no caching. Blocks that do not parse are skipped.
std::vector<X509Certificate> loadPlatformRoots();
/// The roots from the cache, else a fresh load stored in the cache; an empty
/// list when loading fails (for callers that fall back to the system roots).
std::vector<X509Certificate> cachedOrLoadedRootsOrEmpty();

}  // namespace SystemTrustStore

}  // namespace corvalis::x509
