#pragma once
// One installed managed file, and the checks of a file against its expected size and digest.

#include "marrowdale/contracts/managed_client_section.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct FileInventoryEntry {
    ManagedClientSection section = ManagedClientSection::mods;  ///< "section"
    std::string name;                                           ///< "name": last component, links resolved
    std::string relativePath;                                   ///< "relativePath": "/"-separated, from the root
    std::int64_t sizeBytes = 0;                                 ///< "sizeBytes"
    std::string sha256;                                         ///< "sha256": 64 lower-case hex characters

    friend bool operator==(const FileInventoryEntry&, const FileInventoryEntry&) = default;

    /// camelCase keys; the section travels as its name.
    [[nodiscard]] nlohmann::json toJson() const;
    static FileInventoryEntry fromJson(const nlohmann::json& value, const std::string& path);
};

class FileInventory final {
public:
    FileInventory() = delete;

    /// Confines the file to the root, reads its size and digest. Errors: SafePath's,
    /// the file system's (std::filesystem::filesystem_error) and the hasher's.
    [[nodiscard]] static FileInventoryEntry entry(const std::filesystem::path& file, ManagedClientSection section,
                                                  const std::filesystem::path& root);

    /// True when the file is a regular file with the expected size and digest; false on a
    /// difference (anything but a regular file at the path, a link included, and a wrong
    /// size are answered without opening it). A malformed expected digest fails first with
    /// "expectedSHA256 must be lowercase 64-character SHA256 hex"; a missing file throws.
    [[nodiscard]] static bool verify(const std::filesystem::path& file, std::int64_t expectedSize,
                                     std::string_view expectedSHA256);
};

}  // namespace marrowdale::contracts
