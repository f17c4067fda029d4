#pragma once
// Where a run moves what it finds in its way and did not make itself: a dated folder
// beside the folder that held it, so nothing a player put there is ever deleted.

#include <chrono>
#include <filesystem>
#include <string>

namespace marrowdale::client {

/// "<folder's name>.before-marrowdale-tern-<yyyyMMdd-HHmmss>" beside `folder`, the time
/// in UTC.
std::filesystem::path quarantineFolderBeside(const std::filesystem::path& folder,
                                             std::chrono::system_clock::time_point now);

/// True when `name` is that of a quarantine folder of `folder` ("<folder's name>.before-
/// marrowdale-tern-…"): one made inside the folder itself is the client's own, not an item
/// of the folder.
bool isQuarantineFolderOf(const std::filesystem::path& folder, const std::string& name);

/// A name inside `folder` that nothing holds yet: the name itself, else "stem (n)ext" for
/// the first free n.
std::filesystem::path unusedNameIn(const std::filesystem::path& folder, const std::string& name);

/// Moves `item` (a file of any type or a folder) into `quarantine`, made when missing,
/// under its own name or the first free numbered one, and returns where it went. A FIFO,
/// a device or a socket can only be renamed, never copied: when `quarantine` lies on
/// another file system than such an item, it goes into a folder of the same name on the
/// item's own file system instead, beside the folder that really holds it (links
/// resolved), else inside that folder. Throws PlatformError(fileMoveFailed) or the file
/// system's error.
std::filesystem::path moveIntoQuarantine(const std::filesystem::path& item,
                                         const std::filesystem::path& quarantine);

}  // namespace marrowdale::client
