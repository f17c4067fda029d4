/*
 * Loads the root certificates from the CA bundle file that OpenSSL's defaults or its environment
 * variable name, and keeps them in a process-wide cache. loadPlatformRoots reads and parses the
 * file and touches no cache; loadSystemRoots and cachedOrLoadedRootsOrEmpty look in the cache
 * first and store what they load. They differ on failure: the first throws, the second returns an
 * empty list. Callers receive copies, so clearing or reloading the cache does not affect lists
 * already handed out.
 */
#include "corvalis/x509/system_trust_store.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "corvalis/x509/pem_loader.h"

namespace corvalis::x509 {

SystemTrustStoreError SystemTrustStoreError::noRootsFound(std::string message) {
    // The text must be built before the return statement, which moves message away; the other
    // factories follow the same order.
    std::string text = "No system root certificates found: " + message;
    return {Kind::noRootsFound, std::move(message), std::move(text)};
}
SystemTrustStoreError SystemTrustStoreError::platformRootsNotEnumerable(std::string message) {
    std::string text = "Platform roots not enumerable: " + message;
    return {Kind::platformRootsNotEnumerable, std::move(message), std::move(text)};
}
SystemTrustStoreError SystemTrustStoreError::securityFrameworkError(std::string message) {
    std::string text = "Security framework error: " + message;
    return {Kind::securityFrameworkError, std::move(message), std::move(text)};
}
SystemTrustStoreError SystemTrustStoreError::fileSystemError(std::string message) {
    std::string text = "File system error: " + message;
    return {Kind::fileSystemError, std::move(message), std::move(text)};
}
SystemTrustStoreError SystemTrustStoreError::parseError(std::string message) {
    std::string text = "Certificate parse error: " + message;
    return {Kind::parseError, std::move(message), std::move(text)};
}
SystemTrustStoreError SystemTrustStoreError::unsupportedPlatform() {
    return {Kind::unsupportedPlatform, {}, "System trust store loading is not supported on this platform"};
}

namespace SystemTrustStore {

namespace {

// rootsMutex guards roots and flagMutex guards populated. No function here holds both at once, so
// no lock order is needed.
struct Cache {
    std::mutex rootsMutex;
    std::optional<std::vector<X509Certificate>> roots;
    std::mutex flagMutex;
    bool populated = false;
};

Cache& cache() {
    // Never destroyed: an event loop may still read it while the program ends.
    static Cache& instance = *new Cache();
    return instance;
}

void store(const std::vector<X509Certificate>& roots) {
    {
        // The inner scope releases rootsMutex before flagMutex is taken; clearCache works the same
        // way.
        std::lock_guard lock(cache().rootsMutex);
        cache().roots = roots;
    }
    std::lock_guard lock(cache().flagMutex);
    cache().populated = true;
}

std::optional<std::vector<X509Certificate>> cached() {
    std::lock_guard lock(cache().rootsMutex);
    // The copy is made while the lock is still held, so the caller can use it without locking.
    return cache().roots;
}

}  // namespace

std::string rootsFilePath() {
    // OpenSSL supplies the variable's name. A variable set to an empty string counts as unset and
    // falls back to the built-in path.
    if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
    return X509_get_default_cert_file();
}

std::vector<X509Certificate> loadPlatformRoots() {
    const std::string path = rootsFilePath();
    std::string text;
    try {
        text = PEMLoader::readFile(path);
    } catch (const PEMLoader::PEMError& e) {
        throw SystemTrustStoreError::fileSystemError("Cannot read the CA bundle at " + path + ": " + e.what());
    }
    // Each block on its own: one damaged block or certificate costs only itself.
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<X509Certificate> roots;
    std::size_t pos = 0;
    while (true) {
        const std::size_t b = text.find(begin, pos);
        if (b == std::string::npos) break;
        const std::size_t e = text.find(end, b + begin.size());
        // A block without an end marker stops the scan, but the roots read before it are kept.
        if (e == std::string::npos) break;
        std::string body;
        for (char c : std::string_view(text).substr(b + begin.size(), e - b - begin.size())) {
            // Line breaks and spaces are dropped because decodeBase64 is strict and would refuse
            // them.
            if (c != '\n' && c != '\r' && c != ' ') body += c;
        }
        // The position must advance before the decoding below, since the continue would otherwise
        // find the same damaged block again without end.
        pos = e + end.size();
        const auto der = PEMLoader::decodeBase64(body);
        if (!der) continue;
        try {
            roots.push_back(X509Certificate::parse(*der));
        } catch (const X509Error&) {
        }
    }
    // An empty result throws instead of returning, so an empty list does not reach the cache.
    if (roots.empty()) throw SystemTrustStoreError::noRootsFound("No root certificates were loaded from the system trust store");
    return roots;
}

std::vector<X509Certificate> loadSystemRoots(bool forceReload) {
    if (!forceReload) {
        if (auto roots = cached()) return *roots;
    }
    // Loading runs without a lock, so two threads may both read the file and the later store wins.
    // If a forced reload throws, the earlier cache stays in place.
    auto roots = loadPlatformRoots();
    store(roots);
    return roots;
}

bool isCachePopulated() {
    std::lock_guard lock(cache().flagMutex);
    return cache().populated;
}

std::optional<std::size_t> cachedRootCount() {
    std::lock_guard lock(cache().rootsMutex);
    // Nothing means that no roots are cached, which is distinct from a count of zero.
    if (!cache().roots) return std::nullopt;
    return cache().roots->size();
}

void clearCache() {
    {
        std::lock_guard lock(cache().rootsMutex);
        cache().roots.reset();
    }
    std::lock_guard lock(cache().flagMutex);
    cache().populated = false;
}

std::vector<X509Certificate> cachedOrLoadedRootsOrEmpty() {
    if (auto roots = cached()) return *roots;
    try {
        auto roots = loadPlatformRoots();
        store(roots);
        return roots;
    } catch (const SystemTrustStoreError&) {
        // The failure is not stored, so the next call tries the file again.
        return {};
    }
}

}  // namespace SystemTrustStore

}  // namespace corvalis::x509
