#pragma once
// The file steps of a sync run: managed folders, stale files, quarantine, the verified
// staged install, the two markers and the inventory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/client/file_digest_cache.h"
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/file_inventory.h"
#include "marrowdale/contracts/safe_path.h"

namespace marrowdale::client {

class SyncFileSteps {
public:
    /// Present files are verified on one thread per usable processor, up to this many
    /// (hashing is bound by the processors and by memory bandwidth).
    static constexpr std::size_t kMaximumVerifyWorkers = 8;
    /// Missing files are downloaded on this many.
    static constexpr std::size_t kDownloadWorkers = 4;
    /// The most read of the installed-release marker (an id and a line feed) and of the
    /// applied-manifest copy (a line per managed file); a larger one counts as unreadable.
    static constexpr std::size_t kInstalledReleaseReadLimit = std::size_t{1} << 20;
    static constexpr std::size_t kManifestCopyReadLimit = std::size_t{16} << 20;
    /// The threads that verify present files on this machine.
    [[nodiscard]] static std::size_t verifyWorkers();

    struct InstallCounts {
        std::int64_t verified = 0;
        std::int64_t downloaded = 0;
    };

    SyncFileSteps(const ClientSyncConfiguration& configuration, const ClientHTTPClient& http, FileDigestCache& digests,
                  std::chrono::system_clock::time_point runTime = std::chrono::system_clock::now())
        : configuration_(configuration), http_(http), digests_(digests), runTime_(runTime) {}

    /// The run's time: it names the run's quarantine folders.
    [[nodiscard]] std::chrono::system_clock::time_point runTime() const { return runTime_; }

    /// Removes what interrupted earlier runs left behind: staging folders in the data
    /// home's tmp folder and hidden temporary files beside managed files and settings.
    /// Call only while holding the run lock. Failures are passed over.
    void sweepLeftovers() const;

    /// The folder of a section; ClientSyncError::invalidSection for any other name.
    [[nodiscard]] std::filesystem::path directory(const std::string& section) const;
    void createManagedDirectories() const;
    /// The applied-manifest copy, or an empty manifest when it is missing, unreadable,
    /// not UTF-8 or empty; a damaged copy fails with the parser's error.
    [[nodiscard]] contracts::ClientSyncManifest readPreviousManifest() const;
    /// Deletes what the previous manifest listed and this one does not, when it is still
    /// the file this client installed there (same size and digest); anything else at such
    /// a name (another file, a folder, a symbolic link) is moved into the run's quarantine
    /// folder instead. Returns the number deleted; setAsideCount() counts the moved ones.
    std::int64_t removeStaleManagedFiles(const contracts::ClientSyncManifest& current) const;
    /// Items that removeStaleManagedFiles moved into quarantine instead of deleting them.
    [[nodiscard]] std::int64_t setAsideCount() const { return setAside_; }
    /// Moves unlisted items of the managed folders into dated quarantine folders beside
    /// them; nothing already in a quarantine folder is ever replaced. Returns the count.
    std::int64_t quarantineUnmanagedFiles(const contracts::ClientSyncManifest& current,
                                          std::chrono::system_clock::time_point now) const;
    [[nodiscard]] std::filesystem::path quarantineDirectory(const std::string& section,
                                                            std::chrono::system_clock::time_point now) const;
    /// The stamp in quarantine folder names: the date in UTC as "yyyyMMdd-HHmmss".
    [[nodiscard]] static std::string fileStamp(std::chrono::system_clock::time_point date);
    /// Verifies every entry and downloads what is missing or wrong through a staging
    /// folder. Work runs in parallel; installs, counts and failures follow manifest order.
    /// Only a regular file counts as verified. What stands at a target is replaced only
    /// when it is the file this client installed there (the previous manifest's size and
    /// digest); anything else is first moved into the run's quarantine folder. A stop
    /// request ends the step before it installs anything (ClientSyncError::stopped): no file
    /// is verified or downloaded after it, a download under way ends within about a second,
    /// and the staging folder goes with what it held.
    InstallCounts installFiles(const contracts::ClientSyncManifest& manifest, std::stop_token stop = {}) const;

    [[nodiscard]] std::optional<std::string> readInstalledRelease() const;
    /// The two markers. Whatever stands at a marker's name and is not a regular file (a
    /// folder, a link, a FIFO) is moved into the run's quarantine folder beside
    /// .marrowdale first, so the marker can be written.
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
    /// The managed path of an entry: its folder + name, the folder confined to the
    /// section's folder; the name itself is not resolved (a link there is not followed).
    [[nodiscard]] std::filesystem::path managedPath(const std::string& section, const std::string& name) const;
    /// The same with the section's root already made (`roots` keeps one per section).
    [[nodiscard]] std::filesystem::path managedPath(std::map<std::string, contracts::SafePath>& roots,
                                                    const std::string& section, const std::string& name) const;
    /// The confinement root of a section, made once per step.
    const contracts::SafePath& sectionRoot(std::map<std::string, contracts::SafePath>& roots,
                                           const std::string& section) const;
    /// Moves `item` into the run's quarantine folder of `section` under a free name.
    void moveAside(const std::string& section, const std::filesystem::path& item) const;
    /// Writes one marker in .marrowdale, moving aside what is not a regular file there.
    void writeMarker(const std::string& name, const std::string& text) const;
    /// True when `path` is a regular file of exactly this size and digest.
    bool holds(const std::filesystem::path& path, std::int64_t size, const std::string& sha256) const;

    const ClientSyncConfiguration& configuration_;
    const ClientHTTPClient& http_;
    FileDigestCache& digests_;
    std::chrono::system_clock::time_point runTime_;
    mutable std::int64_t setAside_ = 0;
};

}  // namespace marrowdale::client
