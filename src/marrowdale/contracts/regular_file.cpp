/*
 * Opens a path as a regular file and reads its bytes under a caller's limit, turning each failure
 * into a RegularFileError. The platform call does the opening, and its outcome is mapped to an
 * error kind or to a RegularFile that owns the descriptor. Reading then uses that descriptor and
 * the status taken with it, not the path, and the two free functions combine both steps.
 */
#include "marrowdale/contracts/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "marrowdale/platform/file_operations.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace marrowdale::contracts {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWith(RegularFileError::Case kind, const fs::path& path, int error) {
    throw RegularFileError(kind, path, std::strerror(error));
}

[[noreturn]] void tooLarge(const fs::path& path, std::size_t limit) {
    throw RegularFileError(RegularFileError::Case::tooLarge, path,
                           "larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

// The message is built from the members because the parameters have been moved from by then; this
// relies on text_ being declared after path_ and reason_.
RegularFileError::RegularFileError(Case kind, fs::path path, std::string reason)
    : kind_(kind),
      path_(std::move(path)),
      reason_(std::move(reason)),
      text_("cannot read " + path_.string() + ": " + reason_) {}

RegularFile RegularFile::open(const fs::path& path, LinkHandling links) {
    using Outcome = platform::RegularFileOpening::Outcome;
    const platform::RegularFileOpening opening = platform::openRegularFile(path, links == LinkHandling::follow);
    switch (opening.outcome) {
        case Outcome::opened:
            break;
        case Outcome::missing:
            failWith(RegularFileError::Case::missing, path, opening.error);
        case Outcome::notRegularFile:
            // A nonzero error has system text worth showing; with zero, strerror would describe no
            // failure, so a fixed reason is used.
            if (opening.error != 0) {
                failWith(RegularFileError::Case::notRegularFile, path, opening.error);  // a folder
            }
            throw RegularFileError(RegularFileError::Case::notRegularFile, path, "not a regular file");
        case Outcome::failed:
            failWith(RegularFileError::Case::unreadable, path, opening.error);
    }
    return RegularFile(opening.descriptor, opening.status, path);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    // Without this test a self-move would close the descriptor the object still needs.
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

std::string RegularFile::readAll(std::size_t limit) {
    // The size the file reports is checked before anything is set aside for it (a sparse
    // file can report terabytes), and the bytes read are counted against the limit too.
    if (status_.st_size > 0 && static_cast<std::uintmax_t>(status_.st_size) > limit) {
        tooLarge(path_, limit);
    }
    std::string contents;
    // A reported size of zero does not end the read, since some files, such as those in /proc,
    // report zero yet have content.
    if (status_.st_size > 0) {
        contents.reserve(static_cast<std::size_t>(status_.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            // The contents never exceed the limit, so the subtraction cannot wrap. With a limit of
            // 10 and 8 bytes held, a read of 2 is accepted and a read of 3 throws.
            if (static_cast<std::size_t>(n) > limit - contents.size()) {
                tooLarge(path_, limit);
            }
            contents.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // A read of zero bytes is the end of the file; a read interrupted by a signal (EINTR)
            // falls through and is tried again.
            return contents;
        } else if (errno != EINTR) {
            failWith(RegularFileError::Case::unreadable, path_, errno);
        }
    }
}

std::string readRegularFile(const fs::path& path, std::size_t limit, LinkHandling links) {
    return RegularFile::open(path, links).readAll(limit);
}

std::optional<std::string> readRegularFileIfPresent(const fs::path& path, std::size_t limit, LinkHandling links) {
    try {
        return readRegularFile(path, limit, links);
    } catch (const RegularFileError& error) {
        if (error.kind() == RegularFileError::Case::missing) {
            return std::nullopt;
        }
        throw;
    }
}

}  // namespace marrowdale::contracts
