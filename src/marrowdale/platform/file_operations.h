#pragma once

#include <filesystem>
#include <string_view>

namespace marrowdale::platform {

// Writes `contents` to a new temporary file beside `target`, flushes it to
// disk, and renames it over `target`, so a reader sees either the old file or
// the whole new one. An existing target keeps its permission bits; a new one
// gets 0666 less the umask. The folder of `target` must exist. Throws
// PlatformError(fileWriteFailed); the temporary file is removed on failure.
void writeFileAtomically(const std::filesystem::path& target, std::string_view contents);

// Moves a file or a folder to `destination`, replacing an existing file
// there (a folder destination must not exist or be empty). When both lie on
// different file systems it copies into a temporary name beside the
// destination, renames that into place and then removes the source. Throws
// PlatformError(fileMoveFailed).
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// A name for a temporary item beside `target`: hidden, unique per call.
std::filesystem::path temporarySiblingPath(const std::filesystem::path& target);

} // namespace marrowdale::platform
