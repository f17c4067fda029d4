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

/// A name inside `folder` that nothing holds yet: the name itself, else "stem (n)ext" for
/// the first free n.
std::filesystem::path unusedNameIn(const std::filesystem::path& folder, const std::string& name);

/// Moves `item` (a file of any type or a folder) into `quarantine`, made when missing,
/// under its own name or the first free numbered one, and returns where it went. Throws
/// PlatformError(fileMoveFailed) or the file system's error.
std::filesystem::path moveIntoQuarantine(const std::filesystem::path& item,
                                         const std::filesystem::path& quarantine);

}  // namespace marrowdale::client
