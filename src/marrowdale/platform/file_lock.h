#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace marrowdale::platform {

// An exclusive advisory lock (flock) on a lock file, held for the object's
// life. Other processes, and other FileLock objects of this process, that ask
// for the same file wait until it is released. The lock file is created when
// missing (its folder must exist) and is left in place.
class FileLock {
public:
    // Waits until the lock is held. Throws PlatformError(fileLockFailed).
    static FileLock acquire(const std::filesystem::path& lockFile);
    // Waits until the lock is held or a stop is requested on `stop`; nothing when the
    // stop came first (seen within about a tenth of a second). Without a token that can be
    // stopped, the same as acquire(). Throws PlatformError(fileLockFailed).
    static std::optional<FileLock> acquireUnlessStopped(const std::filesystem::path& lockFile,
                                                        std::stop_token stop);
    // Takes the lock only when it is free at once.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& lockFile);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const noexcept { return fd_ >= 0; }
    void release() noexcept;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace marrowdale::platform
