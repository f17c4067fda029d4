#pragma once
// Digests computed during one sync run, keyed by what identifies a file's content on
// disk (device, inode, size and modification time), so that the inventory reuses the
// digests of the verification instead of hashing every file twice.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace marrowdale::client {

class FileDigestCache {
public:
    struct Key {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtimeSeconds = 0;
        std::int64_t mtimeNanoseconds = 0;
        auto operator<=>(const Key&) const = default;
    };

    /// The key of a regular file (symbolic links followed), or none when it cannot be read.
    static std::optional<Key> keyOf(const std::filesystem::path& path);
    /// The key of the file that `st` describes.
    static Key keyOf(const struct stat& st);

    /// The SHA-256 of the file: the remembered one when the file's key is unchanged, else
    /// hashed now (SHA256Hasher) and remembered. Hashing errors pass on; what is not a
    /// regular file (a FIFO, a device, a folder) is refused without being opened.
    std::string digest(const std::filesystem::path& path);
    /// The same for a file whose key was just read: the file hashed must be that file (same
    /// device and inode), so nothing that took the name since is hashed in its place.
    std::string digest(const std::filesystem::path& path, const Key& key);
    /// Remembers a digest that was computed for this exact file (same key).
    void remember(const Key& key, const std::string& digest);
    [[nodiscard]] std::optional<std::string> lookup(const Key& key) const;

private:
    mutable std::mutex mutex_;
    std::map<Key, std::string> digests_;
};

}  // namespace marrowdale::client
