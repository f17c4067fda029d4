#include "marrowdale/client/quarantine_folder.h"

#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;

namespace {

/// The longest file name (in bytes) that common file systems accept.
constexpr std::size_t kNameLimit = 255;

}  // namespace

fs::path quarantineFolderBeside(const fs::path& folder, std::chrono::system_clock::time_point now) {
    return folder.parent_path() / (folder.filename().string() + ".before-marrowdale-tern-" +
                                   platform::formatCompactTimestamp(now));
}

fs::path unusedNameIn(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    if (!fs::exists(fs::symlink_status(candidate))) {
        return candidate;
    }
    const fs::path plain(name);
    // A hidden name without extension (".config") keeps its whole name as the stem.
    std::string stem = plain.stem().string();
    std::string ext = plain.extension().string();
    if (stem.empty()) {
        stem = name;
        ext.clear();
    }
    for (int n = 2; n < 100000; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")" + ext;
        std::string base = stem;
        if (base.size() + suffix.size() > kNameLimit) {
            // Keep the numbered name within the file-name limit, cut at a character boundary.
            std::size_t keep = kNameLimit > suffix.size() ? kNameLimit - suffix.size() : 0;
            while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
                --keep;
            }
            base.resize(keep);
        }
        candidate = folder / (base + suffix);
        if (!fs::exists(fs::symlink_status(candidate))) {
            return candidate;
        }
    }
    return folder / platform::makeUUIDv4();
}

fs::path moveIntoQuarantine(const fs::path& item, const fs::path& quarantine) {
    fs::create_directories(quarantine);
    const fs::path destination = unusedNameIn(quarantine, item.filename().string());
    platform::moveItem(item, destination);
    return destination;
}

}  // namespace marrowdale::client
