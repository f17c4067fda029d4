#include "marrowdale/client/sync_file_steps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <set>

#include <sys/stat.h>

#include "marrowdale/client/client_text.h"
#include "marrowdale/client/parallel_work.h"
#include "marrowdale/client/quarantine_folder.h"
#include "marrowdale/contracts/managed_client_section.h"
#include "marrowdale/contracts/regular_file.h"
#include "marrowdale/contracts/safe_path.h"
#include "marrowdale/contracts/utf8_text.h"
#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;
using contracts::ClientSyncManifest;
using contracts::ClientSyncManifestEntry;

namespace {

// One of the client's own markers, or none when it is missing, is not a regular file
// (a FIFO, a device, a folder, a link), is larger than `limit` or cannot be read: the run
// then goes on as if it were missing and writes it anew.
std::optional<std::string> readMarker(const fs::path& path, std::size_t limit) {
    try {
        return contracts::readRegularFile(path, limit, contracts::LinkHandling::refuse);
    } catch (const contracts::RegularFileError&) {
        return std::nullopt;
    }
}

std::string lowerExtension(const fs::path& name) {
    std::string ext = name.extension().string();
    if (!ext.empty() && ext.front() == '.') {
        ext.erase(ext.begin());
    }
    return contracts::asciiLowercased(ext);
}

/// The staging folder of one install step, removed with everything in it at the end.
class StagingFolder {
public:
    explicit StagingFolder(const fs::path& path) : path_(path) { fs::create_directories(path_); }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

std::size_t SyncFileSteps::verifyWorkers() { return std::min(usableProcessors(), kMaximumVerifyWorkers); }

fs::path SyncFileSteps::directory(const std::string& section) const {
    if (section == "mods" || section == "resourcepacks" || section == "shaderpacks") {
        return configuration_.minecraftDirectory / section;
    }
    if (section == "tools") {
        return configuration_.marrowdaleHome / "bin";
    }
    throw ClientSyncError::invalidSection(section);
}

void SyncFileSteps::createManagedDirectories() const {
    for (contracts::ManagedClientSection section : contracts::allManagedClientSections) {
        fs::create_directories(directory(std::string(contracts::rawValue(section))));
    }
    fs::create_directories(configuration_.minecraftDirectory / ".marrowdale");
}

ClientSyncManifest SyncFileSteps::readPreviousManifest() const {
    std::optional<std::string> text =
        readMarker(configuration_.minecraftDirectory / ".marrowdale" / "client-sync-manifest.tsv",
                   kManifestCopyReadLimit);
    if (!text || text->empty() || !isValidUTF8(*text)) {
        return ClientSyncManifest{};
    }
    return contracts::ClientSyncManifestParser::parse(*text);
}

fs::path SyncFileSteps::managedPath(const std::string& section, const std::string& name) const {
    std::map<std::string, contracts::SafePath> roots;
    return managedPath(roots, section, name);
}

const contracts::SafePath& SyncFileSteps::sectionRoot(std::map<std::string, contracts::SafePath>& roots,
                                                      const std::string& section) const {
    auto found = roots.find(section);
    if (found == roots.end()) {
        found = roots.emplace(section, contracts::SafePath(directory(section))).first;
    }
    return found->second;
}

fs::path SyncFileSteps::managedPath(std::map<std::string, contracts::SafePath>& roots, const std::string& section,
                                    const std::string& name) const {
    // The folder part must stay inside the section; the last component is taken as it
    // stands, so a symbolic link there is handled as the link it is.
    return sectionRoot(roots, section).validateEntry(directory(section) / name);
}

void SyncFileSteps::moveAside(const std::string& section, const fs::path& item) const {
    (void)moveIntoQuarantine(item, quarantineDirectory(section, runTime_));
}

bool SyncFileSteps::holds(const fs::path& path, std::int64_t size, const std::string& sha256) const {
    // One lstat gives the type (a link is not a regular file), the size and the digest key.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != size) {
        return false;
    }
    try {
        return digests_.digest(path, FileDigestCache::keyOf(st)) == sha256;
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t SyncFileSteps::removeStaleManagedFiles(const ClientSyncManifest& current) const {
    const ClientSyncManifest previous = readPreviousManifest();
    std::set<std::string> keys;
    for (const auto& entry : current.entries) {
        keys.insert(entry.section + "\t" + entry.name);
    }
    std::int64_t removed = 0;
    for (const auto& entry : previous.entries) {
        if (keys.count(entry.section + "\t" + entry.name) != 0) {
            continue;
        }
        const fs::path path = managedPath(entry.section, entry.name);
        if (!fs::exists(fs::symlink_status(path))) {
            continue;
        }
        if (holds(path, entry.sizeBytes, entry.sha256)) {
            fs::remove(path);
            ++removed;
        } else {
            // Not what this client installed there: kept, like any stray.
            moveAside(entry.section, path);
            ++setAside_;
        }
    }
    return removed;
}

fs::path SyncFileSteps::quarantineDirectory(const std::string& section,
                                            std::chrono::system_clock::time_point now) const {
    return quarantineFolderBeside(directory(section), now);
}

std::string SyncFileSteps::fileStamp(std::chrono::system_clock::time_point date) {
    return platform::formatCompactTimestamp(date);
}

std::int64_t SyncFileSteps::quarantineUnmanagedFiles(const ClientSyncManifest& current,
                                                     std::chrono::system_clock::time_point now) const {
    std::map<std::string, std::set<std::string>> names;
    for (const auto& entry : current.entries) {
        names[entry.section].insert(entry.name);
    }
    std::int64_t moved = 0;
    for (contracts::ManagedClientSection s : contracts::allManagedClientSections) {
        const std::string section(contracts::rawValue(s));
        const fs::path folder = directory(section);
        std::vector<fs::path> items;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            items.push_back(it->path());
        }
        if (ec) {
            continue;  // a folder that cannot be listed is passed over
        }
        const fs::path quarantine = quarantineDirectory(section, now);
        const std::set<std::string>& listed = names[section];
        for (const fs::path& item : items) {
            const std::string name = item.filename().string();
            if (name == ".DS_Store" || isQuarantineFolderOf(folder, name)) {
                continue;  // a quarantine folder inside the section is the client's own
            }
            if (section == "mods") {
                const std::string ext = lowerExtension(item.filename());
                if (ext != "jar" && ext != "zip") {
                    continue;
                }
            }
            if (listed.count(name) != 0) {
                continue;
            }
            (void)moveIntoQuarantine(item, quarantine);
            ++moved;
        }
    }
    return moved;
}

std::string SyncFileSteps::releaseURL(const std::string& serverURL, const std::string& path) {
    if (hasURLScheme(path) && parseURL(path)) {
        return path;
    }
    std::string relative = path;
    if (!relative.empty() && relative.front() == '/') {
        relative.erase(relative.begin());
    }
    return appendURLPath(serverURL, relative);
}

SyncFileSteps::InstallCounts SyncFileSteps::installFiles(const ClientSyncManifest& manifest,
                                                         std::stop_token stop) const {
    const std::size_t count = manifest.entries.size();
    // A stop hands out no further file to verify or download.
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    const std::stop_callback onStop(stop, [&stopped, &failed] {
        stopped = true;
        failed = true;
    });
    StagingFolder staging(configuration_.marrowdaleHome / "tmp" / ("sync-" + platform::makeUUIDv4()));

    // Per entry, in manifest order: its target, or the error that confining it gave.
    struct Slot {
        fs::path target;
        std::exception_ptr targetError;
        bool present = false;       // verified in place
        fs::path staged;            // downloaded file, in staging/<section>/<name>
        std::exception_ptr fetchError;
        bool stagedMatches = false;
        std::optional<FileDigestCache::Key> stagedKey;
    };
    std::vector<Slot> slots(count);
    std::map<std::string, contracts::SafePath> roots;
    for (std::size_t i = 0; i < count; ++i) {
        const ClientSyncManifestEntry& entry = manifest.entries[i];
        try {
            slots[i].target = managedPath(roots, entry.section, entry.name);
        } catch (...) {
            slots[i].targetError = std::current_exception();
        }
    }

    // Verify the files in place (read only), on a small pool. Only a regular file counts:
    // a link could make two entries share one file.
    forEachParallel(count, verifyWorkers(), stopped, [&](std::size_t i) {
        Slot& slot = slots[i];
        if (slot.targetError) {
            return;
        }
        const ClientSyncManifestEntry& entry = manifest.entries[i];
        slot.present = holds(slot.target, entry.sizeBytes, entry.sha256);  // unreadable: fetched again
    });
    if (stop.stop_requested()) {
        throw ClientSyncError::stopped();
    }

    // Download the others into staging with bounded parallelism; stop handing out new
    // downloads after the first failure (in manifest order nothing later would run) or a stop.
    std::vector<std::size_t> fetch;
    for (std::size_t i = 0; i < count; ++i) {
        if (!slots[i].targetError && !slots[i].present) {
            fetch.push_back(i);
        }
    }
    forEachParallel(fetch.size(), kDownloadWorkers, failed, [&](std::size_t k) {
        const std::size_t i = fetch[k];
        Slot& slot = slots[i];
        const ClientSyncManifestEntry& entry = manifest.entries[i];
        try {
            const fs::path folder = staging.path() / entry.section;
            fs::create_directories(folder);
            // The transfer stops one byte past the listed size: a longer body fails the
            // size check below like any other wrong file.
            const DownloadedFile downloaded =
                http_.download(releaseURL(configuration_.serverURL, entry.urlPath), {}, folder, entry.sizeBytes, stop);
            const fs::path staged = folder / entry.name;
            std::error_code ignored;
            fs::remove(staged, ignored);
            fs::rename(downloaded.path, staged);
            slot.staged = staged;
            // The digest of the bytes as they were written: the staged file is not read again.
            if (const auto key = FileDigestCache::keyOf(staged); key && key->size == downloaded.sizeBytes) {
                digests_.remember(*key, downloaded.sha256);
            }
            std::error_code ec;
            const auto size = fs::file_size(staged, ec);
            if (!ec && static_cast<std::int64_t>(size) == entry.sizeBytes) {
                slot.stagedKey = FileDigestCache::keyOf(staged);
                slot.stagedMatches = digests_.digest(staged) == entry.sha256;
            }
        } catch (...) {
            slot.fetchError = std::current_exception();
            failed = true;
        }
    });
    if (stop.stop_requested()) {
        throw ClientSyncError::stopped();  // nothing installed; the staging folder goes
    }

    // What this client installed at each name, by the applied-manifest copy.
    std::map<std::string, const ClientSyncManifestEntry*> installedBefore;
    const ClientSyncManifest previous = fetch.empty() ? ClientSyncManifest{} : readPreviousManifest();
    for (const auto& entry : previous.entries) {
        installedBefore[entry.section + "\t" + entry.name] = &entry;
    }

    // Apply in manifest order: the first failing entry ends the step, as a serial run would.
    InstallCounts counts;
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = slots[i];
        const ClientSyncManifestEntry& entry = manifest.entries[i];
        if (slot.targetError) {
            std::rethrow_exception(slot.targetError);
        }
        if (slot.present) {
            continue;
        }
        if (slot.fetchError) {
            std::rethrow_exception(slot.fetchError);
        }
        if (slot.staged.empty() || !slot.stagedMatches) {
            throw ClientSyncError::checksumMismatch(entry.section + "/" + entry.name);
        }
        const fs::path folder = slot.target.parent_path();
        fs::create_directories(folder);
        const fs::path temporary = platform::temporarySiblingPath(slot.target);
        platform::moveItem(slot.staged, temporary);
        try {
            // Replace only the file this client installed here; anything else goes aside.
            if (fs::exists(fs::symlink_status(slot.target))) {
                const auto known = installedBefore.find(entry.section + "\t" + entry.name);
                if (known == installedBefore.end() ||
                    !holds(slot.target, known->second->sizeBytes, known->second->sha256)) {
                    moveAside(entry.section, slot.target);
                }
            }
            // A reader of the managed name sees the old file or the new one, never neither.
            if (fs::exists(fs::symlink_status(slot.target))) {
                platform::replaceItemAt(slot.target, temporary);
            } else {
                platform::moveItem(temporary, slot.target);
            }
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
        if (entry.section == "tools") {
            platform::setPermissionBits(slot.target, 0755);
        }
        // The installed file is the verified one when it kept its inode (same file system).
        if (auto key = FileDigestCache::keyOf(slot.target);
            key && slot.stagedKey && key->device == slot.stagedKey->device && key->inode == slot.stagedKey->inode &&
            key->size == slot.stagedKey->size) {
            digests_.remember(*key, entry.sha256);
        }
        ++counts.downloaded;
    }
    counts.verified = static_cast<std::int64_t>(count);
    return counts;
}

void SyncFileSteps::sweepLeftovers() const {
    auto removeItem = [](const fs::path& item) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(item, ec);
        if (ec) {
            return;
        }
        if (fs::is_directory(status)) {
            fs::remove_all(item, ec);
        } else {
            fs::remove(item, ec);
        }
    };
    auto listing = [](const fs::path& folder) {
        std::vector<fs::path> items;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            items.push_back(it->path());
        }
        return items;
    };
    // Staging folders of interrupted runs.
    for (const fs::path& item : listing(configuration_.marrowdaleHome / "tmp")) {
        if (item.filename().string().rfind("sync-", 0) == 0) {
            removeItem(item);
        }
    }
    // Partial downloads of the loader installer and half-written notes of its runs (the
    // Java runtime's cache is swept under the runtime lock, which status checks take too).
    for (const fs::path& item : listing(configuration_.marrowdaleHome / "cache" / "neoforge")) {
        const std::string name = item.filename().string();
        if ((name.rfind(".", 0) == 0 && name.find(".download-") != std::string::npos) ||
            platform::isTemporarySiblingName(name)) {
            removeItem(item);
        }
    }
    // Hidden temporary files beside managed files, markers and settings files.
    std::vector<fs::path> folders;
    for (contracts::ManagedClientSection section : contracts::allManagedClientSections) {
        folders.push_back(directory(std::string(contracts::rawValue(section))));
    }
    const fs::path& game = configuration_.minecraftDirectory;
    folders.insert(folders.end(), {game / ".marrowdale", game, game / "config", game / "config" / "physicsmod"});
    for (const fs::path& folder : folders) {
        for (const fs::path& item : listing(folder)) {
            if (platform::isTemporarySiblingName(item.filename().string())) {
                removeItem(item);
            }
        }
    }
}

std::optional<std::string> SyncFileSteps::readInstalledRelease() const {
    std::optional<std::string> text =
        readMarker(configuration_.minecraftDirectory / ".marrowdale" / "installed-release.txt",
                   kInstalledReleaseReadLimit);
    if (!text || !isValidUTF8(*text)) {
        return std::nullopt;
    }
    std::string id = trimWhitespaceAndNewlines(*text);
    if (id.empty()) {
        return std::nullopt;
    }
    return id;
}

void SyncFileSteps::writeMarker(const std::string& name, const std::string& text) const {
    const fs::path folder = configuration_.minecraftDirectory / ".marrowdale";
    fs::create_directories(folder);
    const fs::path marker = folder / name;
    // The readers take only a regular file; anything else there (a folder, a link, a FIFO)
    // would also stop the rename below, so it goes aside, never deleted.
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        (void)moveIntoQuarantine(marker, quarantineFolderBeside(folder, runTime_));
    }
    platform::writeFileAtomically(marker, text);
}

void SyncFileSteps::writeInstalledRelease(const std::string& releaseID) const {
    writeMarker("installed-release.txt", releaseID + "\n");
}

std::string SyncFileSteps::manifestText(const ClientSyncManifest& manifest) {
    std::string text;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const auto& e = manifest.entries[i];
        if (i > 0) {
            text += "\n";
        }
        text += e.section + "\t" + e.name + "\t" + std::to_string(e.sizeBytes) + "\tsha256:" + e.sha256 + "\t" +
                e.urlPath;
    }
    return text + "\n";
}

void SyncFileSteps::writeCurrentManifest(const ClientSyncManifest& manifest) const {
    writeMarker("client-sync-manifest.tsv", manifestText(manifest));
}

std::vector<contracts::FileInventoryEntry> SyncFileSteps::installedInventory(const ClientSyncManifest& manifest) const {
    std::vector<contracts::FileInventoryEntry> inventory;
    inventory.reserve(manifest.entries.size());
    std::map<std::string, contracts::SafePath> roots;
    // The folders of the entries, each confined once (a release keeps hundreds of files in
    // a few folders): a regular file in a confined folder is confined as it stands, which is
    // what confining the whole path would make of it. A name that is a link, or is not
    // there, is confined in full.
    std::map<std::pair<std::string, fs::path>, contracts::SafePath::Confined> folders;
    for (const auto& entry : manifest.entries) {
        std::optional<contracts::ManagedClientSection> section =
            contracts::managedClientSectionFromRawValue(entry.section);
        if (!section) {
            continue;
        }
        const fs::path candidate = directory(entry.section) / entry.name;
        const fs::path name = candidate.filename();
        contracts::SafePath::Confined confined;
        std::optional<FileDigestCache::Key> key;
        if (!name.empty() && name != "." && name != "..") {
            auto folder = folders.find({entry.section, candidate.parent_path()});
            if (folder == folders.end()) {
                folder = folders
                             .emplace(std::pair(entry.section, candidate.parent_path()),
                                      sectionRoot(roots, entry.section).confine(candidate.parent_path()))
                             .first;
            }
            confined.child = folder->second.child / name;
            struct stat st {};
            if (::lstat(confined.child.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                key = FileDigestCache::keyOf(st);
                confined.relativePath = folder->second.relativePath == "."
                                            ? name.string()
                                            : folder->second.relativePath + "/" + name.string();
            }
        }
        if (!key) {
            confined = sectionRoot(roots, entry.section).confine(candidate);
            // One stat gives the size and the key of the digest the verification left.
            key = FileDigestCache::keyOf(confined.child);
        }
        const fs::path& child = confined.child;
        contracts::FileInventoryEntry item;
        item.section = *section;
        item.name = child.filename().string();
        item.relativePath = std::move(confined.relativePath);
        item.sizeBytes = key ? key->size : static_cast<std::int64_t>(fs::file_size(child));
        item.sha256 = key ? digests_.digest(child, *key) : digests_.digest(child);
        inventory.push_back(std::move(item));
    }
    return inventory;
}

}  // namespace marrowdale::client
