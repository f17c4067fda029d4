#pragma once
// The file steps of a sync run: managed folders, stale files, quarantine, the verified
// staged install, the two markers and the inventory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/client/file_digest_cache.h"
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/file_inventory.h"

namespace marrowdale::client {

class SyncFileSteps {
public:
    /// Present files are verified on this many threads, missing ones downloaded on this many.
    static constexpr std::size_t kVerifyWorkers = 4;
    static constexpr std::size_t kDownloadWorkers = 4;

    struct InstallCounts {
        std::int64_t verified = 0;
        std::int64_t downloaded = 0;
    };

    SyncFileSteps(const ClientSyncConfiguration& configuration, const ClientHTTPClient& http, FileDigestCache& digests)
        : configuration_(configuration), http_(http), digests_(digests) {}

    /// The folder of a section; ClientSyncError::invalidSection for any other name.
    [[nodiscard]] std::filesystem::path directory(const std::string& section) const;
    void createManagedDirectories() const;
    /// The applied-manifest copy, or an empty manifest when it is missing, unreadable,
    /// not UTF-8 or empty; a damaged copy fails with the parser's error.
    [[nodiscard]] contracts::ClientSyncManifest readPreviousManifest() const;
    /// Deletes what the previous manifest listed and this one does not; returns the count.
    std::int64_t removeStaleManagedFiles(const contracts::ClientSyncManifest& current) const;
    /// Moves unlisted items of the managed folders into dated quarantine folders beside
    /// them; nothing already in a quarantine folder is ever replaced. Returns the count.
    std::int64_t quarantineUnmanagedFiles(const contracts::ClientSyncManifest& current,
                                          std::chrono::system_clock::time_point now) const;
    [[nodiscard]] std::filesystem::path quarantineDirectory(const std::string& section,
                                                            std::chrono::system_clock::time_point now) const;
    /// Verifies every entry and downloads what is missing or wrong through a staging
    /// folder. Work runs in parallel; installs, counts and failures follow manifest order.
    InstallCounts installFiles(const contracts::ClientSyncManifest& manifest) const;

    [[nodiscard]] std::optional<std::string> readInstalledRelease() const;
    void writeInstalledRelease(const std::string& releaseID) const;
    void writeCurrentManifest(const contracts::ClientSyncManifest& manifest) const;
    [[nodiscard]] std::vector<contracts::FileInventoryEntry> installedInventory(
        const contracts::ClientSyncManifest& manifest) const;

    /// The applied-manifest text: one line per entry, a final line feed.
    [[nodiscard]] static std::string manifestText(const contracts::ClientSyncManifest& manifest);
    /// URL of a release path: used as it stands when it has a scheme, else appended to the
    /// server URL (one leading "/" dropped).
    [[nodiscard]] static std::string releaseURL(const std::string& serverURL, const std::string& path);

private:
    const ClientSyncConfiguration& configuration_;
    const ClientHTTPClient& http_;
    FileDigestCache& digests_;
};

}  // namespace marrowdale::client
