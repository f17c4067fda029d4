#include "marrowdale/client/quarantine_folder.h"

#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/uuid.h"

#include <optional>

#include <sys/stat.h>

namespace marrowdale::client {

namespace fs = std::filesystem;

namespace {

/// The longest file name (in bytes) that common file systems accept.
constexpr std::size_t kNameLimit = 255;

constexpr const char* kQuarantineInfix = ".before-marrowdale-tern-";

/// The device of `path`, or of its nearest existing ancestor; none when nothing can be
/// looked at.
std::optional<dev_t> deviceOf(fs::path path) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            return st.st_dev;
        }
        if (!path.has_relative_path()) {
            return std::nullopt;
        }
        path = path.parent_path();
    }
}

/// Where a quarantine folder for an item that only a rename can move (a FIFO, a device, a
/// socket, on `device`) goes: `quarantine` when it lies on that file system; else a folder
/// of the same name beside the folder that really holds the item; else inside it.
fs::path quarantineOnDevice(const fs::path& item, const fs::path& quarantine, dev_t device) {
    if (deviceOf(quarantine) == device) {
        return quarantine;
    }
    std::error_code ec;
    const fs::path holder = fs::canonical(item.parent_path(), ec);
    if (ec) {
        return quarantine;  // the move fails there and says why
    }
    const fs::path beside = holder.parent_path() / quarantine.filename();
    if (holder.has_relative_path() && deviceOf(beside) == device) {
        return beside;
    }
    return holder / quarantine.filename();
}

}  // namespace

bool isQuarantineFolderOf(const fs::path& folder, const std::string& name) {
    return name.rfind(folder.filename().string() + kQuarantineInfix, 0) == 0;
}

fs::path quarantineFolderBeside(const fs::path& folder, std::chrono::system_clock::time_point now) {
    return folder.parent_path() / (folder.filename().string() + kQuarantineInfix +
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
    fs::path folder = quarantine;
    struct stat st {};
    if (::lstat(item.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        folder = quarantineOnDevice(item, quarantine, st.st_dev);
    }
    fs::create_directories(folder);
    const fs::path destination = unusedNameIn(folder, item.filename().string());
    platform::moveItem(item, destination);
    return destination;
}

}  // namespace marrowdale::client
