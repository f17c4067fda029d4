#include "marrowdale/client/outside_artifact.h"

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/contracts/sha256_hasher.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;

bool isConfiguredDigest(const std::string& sha256) {
    if (sha256.size() != 64) {
        return false;
    }
    bool allZero = true;
    for (char c : sha256) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
        allZero = allZero && c == '0';
    }
    return !allZero;
}

fs::path prepareOutsideArtifact(const fs::path& marrowdaleHome, const OutsideArtifact& artifact,
                                const std::function<void()>& downloadFailed,
                                const std::function<void()>& checksumMismatch) {
    const fs::path inBin = marrowdaleHome / "bin" / artifact.fileName;
    if (fs::exists(inBin)) {
        if (contracts::SHA256Hasher::hashFile(inBin) == artifact.sha256) {
            return inBin;
        }
    }
    const fs::path cacheDir = marrowdaleHome / artifact.cacheFolder;
    fs::create_directories(cacheDir);
    const fs::path cached = cacheDir / artifact.fileName;
    if (fs::exists(cached)) {
        if (contracts::SHA256Hasher::hashFile(cached) == artifact.sha256) {
            return cached;
        }
        std::error_code ignored;
        fs::remove_all(cached, ignored);
    }
    const fs::path partial = cacheDir / ("." + artifact.fileName + ".download-" + platform::makeUUIDv4());
    PlainDownloadResult answer;
    try {
        answer = ClientHTTPClient::plainDownload(artifact.downloadURL, partial);
    } catch (...) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
    if (answer.status < 200 || answer.status > 299) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        downloadFailed();
    }
    fs::rename(partial, cached);
    bool matches = false;
    if (fs::exists(cached)) {
        matches = contracts::SHA256Hasher::hashFile(cached) == artifact.sha256;
    }
    if (!matches) {
        std::error_code ignored;
        fs::remove(cached, ignored);
        checksumMismatch();
    }
    return cached;
}

}  // namespace marrowdale::client
