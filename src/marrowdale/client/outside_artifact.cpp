#include "marrowdale/client/outside_artifact.h"

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/quarantine_folder.h"
#include "marrowdale/contracts/sha256_hasher.h"
#include "marrowdale/platform/uuid.h"

#include <chrono>

#include <sys/stat.h>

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

namespace {

/// What stands at an artefact's slot (symbolic links followed).
enum class SlotContent { nothing, regularFile, somethingElse };

SlotContent slotContent(const fs::path& slot) {
    struct stat st {};
    if (::stat(slot.c_str(), &st) != 0) {
        return SlotContent::nothing;
    }
    return S_ISREG(st.st_mode) ? SlotContent::regularFile : SlotContent::somethingElse;
}

/// True when a regular file with the artefact's digest stands at `slot`. Anything there
/// that is not a regular file (a FIFO, a device, a folder) is not the artefact and is in
/// the way: it is moved into a dated quarantine folder beside its folder, never opened
/// and never deleted, and the slot is free for a good copy.
bool holdsArtifact(const fs::path& slot, const OutsideArtifact& artifact) {
    switch (slotContent(slot)) {
        case SlotContent::nothing:
            return false;
        case SlotContent::somethingElse:
            (void)moveIntoQuarantine(slot, quarantineFolderBeside(slot.parent_path(), std::chrono::system_clock::now()));
            return false;
        case SlotContent::regularFile:
            break;
    }
    return contracts::SHA256Hasher::hashFile(slot) == artifact.sha256;
}

}  // namespace

fs::path prepareOutsideArtifact(const fs::path& marrowdaleHome, const OutsideArtifact& artifact,
                                const std::function<void()>& downloadFailed,
                                const std::function<void()>& checksumMismatch, std::stop_token stop) {
    const fs::path inBin = marrowdaleHome / "bin" / artifact.fileName;
    if (holdsArtifact(inBin, artifact)) {
        return inBin;
    }
    const fs::path cacheDir = marrowdaleHome / artifact.cacheFolder;
    fs::create_directories(cacheDir);
    const fs::path cached = cacheDir / artifact.fileName;
    if (holdsArtifact(cached, artifact)) {
        return cached;
    }
    if (slotContent(cached) == SlotContent::regularFile) {
        // A file that does not match (a damaged copy, an earlier version): downloaded anew.
        std::error_code ignored;
        fs::remove(cached, ignored);
    }
    const fs::path partial = cacheDir / ("." + artifact.fileName + ".download-" + platform::makeUUIDv4());
    PlainDownloadResult answer;
    try {
        answer = ClientHTTPClient::plainDownload(artifact.downloadURL, partial, HTTPTransferLimits::outsideArtifact(),
                                                 std::move(stop));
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
