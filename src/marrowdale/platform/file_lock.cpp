/*
 * Holds an exclusive flock() through an open descriptor, which a FileLock owns and closes. Both
 * acquire() and tryAcquire() open the file anew, so two locks in one process exclude each other
 * just as two processes do. acquireUnlessStopped() polls tryAcquire() when its token can be
 * stopped, and otherwise blocks in acquire(). An fd_ of -1 means nothing is held, the state that a
 * move or release() leaves behind.
 */
#include "marrowdale/platform/file_lock.h"

#include "marrowdale/platform/platform_error.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace marrowdale::platform {

namespace {

int openLockFile(const std::filesystem::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw PlatformError(PlatformErrorCode::fileLockFailed, describeErrno(lockFile.string(), errno));
    }
    return fd;
}

} // namespace

FileLock FileLock::acquire(const std::filesystem::path& lockFile) {
    int fd = openLockFile(lockFile);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // errno is saved first, since close() may overwrite it.
            int errnum = errno;
            ::close(fd);
            throw PlatformError(PlatformErrorCode::fileLockFailed, describeErrno(lockFile.string(), errnum));
        }
    }
    return FileLock(fd);
}

std::optional<FileLock> FileLock::acquireUnlessStopped(const std::filesystem::path& lockFile,
                                                      std::stop_token stop) {
    if (!stop.stop_possible()) {
        return acquire(lockFile);
    }
    // flock() has no wait that a stop could end: the lock is asked for without waiting, and
    // asked again after each short pause until it is free or the stop comes.
    constexpr std::chrono::milliseconds kRetryPause{100};
    std::mutex mutex;
    std::condition_variable_any wake;
    // The stop is tested before each attempt, so one requested before the call gives nothing even
    // when the lock is free.
    while (!stop.stop_requested()) {
        if (std::optional<FileLock> lock = tryAcquire(lockFile)) {
            return lock;
        }
        // The predicate is constantly false, so only the timeout or a stop ends the wait. The
        // mutex guards no data; the condition variable just needs one.
        std::unique_lock held(mutex);
        (void)wake.wait_for(held, stop, kRetryPause, [] { return false; });
    }
    return std::nullopt;
}

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& lockFile) {
    int fd = openLockFile(lockFile);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int errnum = errno;
        if (errnum == EINTR) {
            continue;
        }
        ::close(fd);
        if (errnum == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw PlatformError(PlatformErrorCode::fileLockFailed, describeErrno(lockFile.string(), errnum));
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the other is taken over; otherwise its
        // descriptor would leak and stay locked.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() noexcept {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace marrowdale::platform
