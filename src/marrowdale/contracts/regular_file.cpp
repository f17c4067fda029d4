#include "marrowdale/contracts/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace marrowdale::contracts {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWith(RegularFileError::Case kind, const fs::path& path, int error) {
    throw RegularFileError(kind, path, std::strerror(error));
}

// Only a regular file passes. A folder is named as one, everything else alike.
void requireRegularFile(const fs::path& path, mode_t mode) {
    if (S_ISREG(mode)) {
        return;
    }
    if (S_ISDIR(mode)) {
        failWith(RegularFileError::Case::notRegularFile, path, EISDIR);
    }
    throw RegularFileError(RegularFileError::Case::notRegularFile, path, "not a regular file");
}

}  // namespace

RegularFileError::RegularFileError(Case kind, fs::path path, std::string reason)
    : kind_(kind),
      path_(std::move(path)),
      reason_(std::move(reason)),
      text_("cannot read " + path_.string() + ": " + reason_) {}

RegularFile RegularFile::open(const fs::path& path, LinkHandling links) {
    // The type first, from the name: a FIFO or a device is never opened (opening a FIFO
    // waits for a writer; opening some devices does something by itself).
    struct stat before {};
    const int looked = links == LinkHandling::follow ? ::stat(path.c_str(), &before)
                                                     : ::lstat(path.c_str(), &before);
    if (looked != 0) {
        const int error = errno;
        failWith(
            error == ENOENT ? RegularFileError::Case::missing : RegularFileError::Case::unreadable,
            path, error);
    }
    requireRegularFile(path, before.st_mode);

    // Then without blocking, in case something else took the name in the meantime; the
    // opened file's own type decides.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == LinkHandling::refuse) {
        flags |= O_NOFOLLOW;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && links == LinkHandling::refuse) {
            throw RegularFileError(RegularFileError::Case::notRegularFile, path,
                                   "not a regular file");
        }
        failWith(
            error == ENOENT ? RegularFileError::Case::missing : RegularFileError::Case::unreadable,
            path, error);
    }
    RegularFile file(fd, before, path);
    if (::fstat(fd, &file.status_) != 0) {
        failWith(RegularFileError::Case::unreadable, path, errno);
    }
    requireRegularFile(path, file.status_.st_mode);
    // Reads of a regular file never wait anyway; blocking mode is the plain one.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        failWith(RegularFileError::Case::unreadable, path, errno);
    }
    return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        path_ = std::move(other.path_);
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string RegularFile::readAll() {
    std::string contents;
    if (status_.st_size > 0) {
        contents.reserve(static_cast<std::size_t>(status_.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            contents.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return contents;
        } else if (errno != EINTR) {
            failWith(RegularFileError::Case::unreadable, path_, errno);
        }
    }
}

std::string readRegularFile(const fs::path& path, LinkHandling links) {
    return RegularFile::open(path, links).readAll();
}

std::optional<std::string> readRegularFileIfPresent(const fs::path& path, LinkHandling links) {
    try {
        return readRegularFile(path, links);
    } catch (const RegularFileError& error) {
        if (error.kind() == RegularFileError::Case::missing) {
            return std::nullopt;
        }
        throw;
    }
}

}  // namespace marrowdale::contracts
