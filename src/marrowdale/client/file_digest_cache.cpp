#include "marrowdale/client/file_digest_cache.h"

#include "marrowdale/contracts/sha256_hasher.h"

namespace marrowdale::client {

std::optional<FileDigestCache::Key> FileDigestCache::keyOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return keyOf(st);
}

FileDigestCache::Key FileDigestCache::keyOf(const struct stat& st) {
    return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size),
#if defined(__APPLE__)
               static_cast<std::int64_t>(st.st_mtimespec.tv_sec), static_cast<std::int64_t>(st.st_mtimespec.tv_nsec)
#else
               static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)
#endif
    };
}

std::string FileDigestCache::digest(const std::filesystem::path& path) {
    if (const std::optional<Key> before = keyOf(path)) {
        return digest(path, *before);
    }
    return contracts::SHA256Hasher::hashFile(path);
}

std::string FileDigestCache::digest(const std::filesystem::path& path, const Key& before) {
    if (auto known = lookup(before)) {
        return *known;
    }
    // The file opened must be the one the key was read from: whatever took its name since
    // (a symbolic link, another file) is refused, not hashed in its place.
    std::string digest = contracts::SHA256Hasher::hashFile(path, before.device, before.inode);
    // Only remember it when the file did not change while it was read.
    if (keyOf(path) == before) {
        remember(before, digest);
    }
    return digest;
}

void FileDigestCache::remember(const Key& key, const std::string& digest) {
    std::lock_guard lock(mutex_);
    digests_[key] = digest;
}

std::optional<std::string> FileDigestCache::lookup(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = digests_.find(key);
    if (it == digests_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace marrowdale::client
