#pragma once

#include <sys/stat.h>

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

// Writes `contents` to a new file at `target` with the permission bits `mode` (where the
// file system keeps them); `target` must not exist yet. The bytes go to a temporary file
// beside it that is then given the name without replacing anything (moveWithoutReplacing),
// so `target` never holds part of `contents`, and an item already at `target` makes the
// call fail. Throws PlatformError(fileWriteFailed).
void writeNewFileAtomically(const std::filesystem::path& target, std::string_view contents, mode_t mode);

// Gives the file at `from` the name `to` instead, never replacing an item at `to`; both
// lie in one folder (or at least on one file system). A hard link to the new name, then
// the old one removed, where the file system has hard links; where link() is refused
// (EPERM, ENOSYS, EOPNOTSUPP, EMLINK: exFAT, FAT, many FUSE and network file systems) the
// name is created exclusively (O_EXCL) and the file renamed over that empty claim, so
// the name still holds either nothing of ours or the whole file. False with errno set on
// failure (EEXIST when `to` is taken); `from` is then still there.
bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the permission bits of the item at `path` (following a link) where its file system
// keeps them; one that has none of its own (exFAT, FAT, many FUSE and network file systems
// refuse with EPERM, ENOSYS or EOPNOTSUPP) keeps the bits it shows. Throws
// PlatformError(fileWriteFailed) for any other failure.
void setPermissionBits(const std::filesystem::path& path, mode_t mode);

// The link() that this layer calls; tests put one in its place that refuses, as the file
// systems above do. Null puts ::link back.
using LinkFunction = int (*)(const char* from, const char* to);
void setLinkFunctionForTesting(LinkFunction function);

// What opening a file that this program did not write itself found.
struct RegularFileOpening {
    enum class Outcome {
        opened,          // `descriptor` is open, read-only; the caller closes it
        missing,         // nothing at the path
        notRegularFile,  // a folder (`error` is EISDIR), a FIFO, a device, a socket, or a
                         // symbolic link when links are refused (`error` is 0)
        failed,          // `error` says why
    };
    Outcome outcome = Outcome::failed;
    int descriptor = -1;
    int error = 0;
    struct stat status {};  // the open file's own status (fstat)
};

// Opens a regular file for reading, and nothing else: the type is looked at before the
// open (a FIFO would wait for a writer, some devices act when opened), the open itself
// never waits (O_NONBLOCK: a FIFO swapped in meanwhile, a file another program holds a
// lease on), and the opened file's own type decides. The descriptor is in blocking mode,
// closed on exec. With `followLinks` false a symbolic link at the last component is
// refused (O_NOFOLLOW).
RegularFileOpening openRegularFile(const std::filesystem::path& path, bool followLinks);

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
