#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace marrowdale::platform {

// Writes `contents` to a new temporary file beside `target`, flushes it to
// disk, and renames it over `target`, so a reader sees either the old file or
// the whole new one. An existing target keeps its permission bits; a new one
// gets 0666 less the umask. The folder of `target` must exist. Throws
// PlatformError(fileWriteFailed); the temporary file is removed on failure. A target
// that is already a regular file holding exactly `contents` is left as it is.
void writeFileAtomically(const std::filesystem::path& target, std::string_view contents);

// Moves a file or a folder to `destination`, replacing an existing file
// there (a folder destination must not exist or be empty). When both lie on
// different file systems it copies into a temporary name beside the
// destination, renames that into place and then removes the source. Throws
// PlatformError(fileMoveFailed).
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// Replaces the item at `original` with the item at `replacement` in one step: a reader of
// `original` sees the old item or the new one, never neither. The result keeps the
// original regular file's permission bits; `replacement` is gone afterwards. `original`
// must exist (use moveItem for a new name). Returns `original`, now the new item. Throws
// PlatformError(fileMoveFailed) and then leaves the original in place.
std::filesystem::path replaceItemAt(const std::filesystem::path& original, const std::filesystem::path& replacement);

// How much of the target's name a temporary name keeps.
inline constexpr std::size_t kTemporaryNameKeptBytes = 96;

// A name for a temporary item beside `target`: hidden, unique per call:
// "." + the target's name (its first kTemporaryNameKeptBytes bytes at most, cut at a
// character boundary) + ".tmp-" + a UUID, so it fits the file-name limit whatever the
// target's length.
std::filesystem::path temporarySiblingPath(const std::filesystem::path& target);

// True for a name that temporarySiblingPath gives (or that earlier builds gave to an
// install in progress): what an interrupted write leaves behind.
bool isTemporarySiblingName(std::string_view name);

} // namespace marrowdale::platform
