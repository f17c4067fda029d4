#include "marrowdale/platform/file_operations.h"

#include "marrowdale/platform/platform_error.h"
#include "marrowdale/platform/uuid.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace marrowdale::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<LinkFunction> linkFunction{nullptr};

int callLink(const char* from, const char* to) {
    const LinkFunction function = linkFunction.load(std::memory_order_relaxed);
    return function != nullptr ? function(from, to) : ::link(from, to);
}

// Errors of a file system that has no hard links (or no permission bits) at all.
bool refusedByTheFileSystem(int errnum) {
    return errnum == EPERM || errnum == ENOSYS || errnum == EOPNOTSUPP || errnum == ENOTSUP ||
           errnum == EMLINK;
}

void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // best effort: some file systems refuse fsync on folders
        ::close(fd);
    }
}

[[noreturn]] void failWrite(const fs::path& target, const char* step, int errnum) {
    throw PlatformError(PlatformErrorCode::fileWriteFailed, describeErrno(target.string() + " (" + step + ")", errnum));
}

// Copies one regular file with its permission bits and flushes it; "" or what failed.
// The source is opened as a regular file only, and never waited for.
std::string copyRegularFile(const fs::path& source, const fs::path& destination) {
    const RegularFileOpening opening = openRegularFile(source, false);
    if (opening.outcome != RegularFileOpening::Outcome::opened) {
        return opening.error != 0 ? describeErrno("cannot read " + source.string(), opening.error)
                                  : "cannot read " + source.string() + ": not a regular file";
    }
    const int in = opening.descriptor;
    const struct stat& info = opening.status;
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int errnum = errno;
        ::close(in);
        return describeErrno("cannot write " + destination.string(), errnum);
    }
    std::string problem;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            problem = describeErrno("cannot read " + source.string(), errno);
            break;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n && problem.empty();) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                problem = describeErrno("cannot write " + destination.string(), errno);
            } else {
                done += w;
            }
        }
        if (!problem.empty()) {
            break;
        }
    }
    if (problem.empty() && ::fsync(out) != 0) {
        problem = describeErrno("cannot write " + destination.string(), errno);
    }
    if (::close(out) != 0 && problem.empty()) {
        problem = describeErrno("cannot write " + destination.string(), errno);
    }
    ::close(in);
    return problem;
}

// Copies a file, a symbolic link (as a link) or a folder with everything in it; "" or
// what failed, with the path it failed on.
std::string copyItem(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(source, ec);
    if (ec) {
        return source.string() + ": " + ec.message();
    }
    if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(source, ec);
        if (!ec) {
            fs::create_symlink(target, destination, ec);
        }
        return ec ? destination.string() + ": " + ec.message() : std::string();
    }
    if (fs::is_directory(status)) {
        if (::mkdir(destination.c_str(), 0700) != 0) {
            return describeErrno("cannot create " + destination.string(), errno);
        }
        for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
            std::string problem = copyItem(it->path(), destination / it->path().filename());
            if (!problem.empty()) {
                return problem;
            }
        }
        if (ec) {
            return source.string() + ": " + ec.message();
        }
        if (::chmod(destination.c_str(), static_cast<mode_t>(status.permissions()) & 07777) != 0 &&
            !refusedByTheFileSystem(errno)) {
            return describeErrno("cannot set the permissions of " + destination.string(), errno);
        }
        return std::string();
    }
    if (fs::is_regular_file(status)) {
        return copyRegularFile(source, destination);
    }
    return source.string() + ": not a file, folder or link";
}

} // namespace

fs::path temporarySiblingPath(const fs::path& target) {
    // The target's name is kept only up to a bound, cut at a character boundary, so the
    // temporary name stays within the file-name limit whatever the target's length.
    const std::string full = target.filename().string();
    std::size_t keep = std::min(full.size(), kTemporaryNameKeptBytes);
    while (keep > 0 && keep < full.size() && (static_cast<unsigned char>(full[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    // Built up by appending: g++ 12 at -O3 warns (-Wrestrict) on "literal" + string&&.
    std::string name(".");
    name.append(full, 0, keep).append(".tmp-").append(makeUUIDv4());
    return target.parent_path() / name;
}

bool isTemporarySiblingName(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') {
        return false;
    }
    // Earlier builds installed through "." + name + ".marrowdale-new".
    if (name.size() > 16 && name.ends_with(".marrowdale-new")) {
        return true;
    }
    constexpr std::string_view marker = ".tmp-";
    constexpr std::size_t uuidLength = 36;
    if (name.size() < 1 + marker.size() + uuidLength) {
        return false;
    }
    const std::string_view uuid = name.substr(name.size() - uuidLength);
    if (name.substr(name.size() - uuidLength - marker.size(), marker.size()) != marker) {
        return false;
    }
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

namespace {

// True when `target` itself (not a link) is a regular file holding exactly `contents`.
bool alreadyHolds(const fs::path& target, std::string_view contents) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != contents.size()) {
        return false;
    }
    const RegularFileOpening opening = openRegularFile(target, false);
    if (opening.outcome != RegularFileOpening::Outcome::opened) {
        return false;
    }
    const int fd = opening.descriptor;
    char buffer[1 << 16];
    std::size_t offset = 0;
    bool same = true;
    while (same) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            same = n == 0 && offset == contents.size();
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        same = offset + got <= contents.size() && contents.compare(offset, got, std::string_view(buffer, got)) == 0;
        offset += got;
    }
    ::close(fd);
    return same;
}

} // namespace

RegularFileOpening openRegularFile(const fs::path& path, bool followLinks) {
    RegularFileOpening result;
    auto fail = [&](int error) {
        result.outcome = error == ENOENT ? RegularFileOpening::Outcome::missing : RegularFileOpening::Outcome::failed;
        result.error = error;
        return result;
    };
    auto notRegular = [&](mode_t mode) {
        result.outcome = RegularFileOpening::Outcome::notRegularFile;
        result.error = S_ISDIR(mode) ? EISDIR : 0;
        return result;
    };
    // The type first, from the name: a FIFO or a device is never opened.
    struct stat before {};
    if ((followLinks ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
        return fail(errno);
    }
    if (!S_ISREG(before.st_mode)) {
        return notRegular(before.st_mode);
    }
    // Then without waiting, in case something else took the name in the meantime.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!followLinks) {
        flags |= O_NOFOLLOW;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP && !followLinks) {
            return notRegular(S_IFLNK);
        }
        return fail(errno);
    }
    if (::fstat(fd, &result.status) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (!S_ISREG(result.status.st_mode)) {
        ::close(fd);
        return notRegular(result.status.st_mode);
    }
    // Reads of a regular file never wait anyway; blocking mode is the plain one.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    result.outcome = RegularFileOpening::Outcome::opened;
    result.descriptor = fd;
    return result;
}

namespace {

// Writes `contents` to a new temporary file beside `target` (created with `createMode`, then
// given exactly `exactMode` when set) and flushes it; its path. On failure nothing is left.
fs::path writeFlushedSibling(const fs::path& target, std::string_view contents, mode_t createMode,
                             std::optional<mode_t> exactMode) {
    const fs::path temporary = temporarySiblingPath(target);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd < 0) {
        failWrite(target, "create", errno);
    }
    auto fail = [&](const char* step, int errnum) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        failWrite(target, step, errnum);
    };
    // A file system without permission bits of its own keeps the ones it shows.
    if (exactMode && ::fchmod(fd, *exactMode & 07777) != 0 && !refusedByTheFileSystem(errno)) {
        fail("chmod", errno);
    }
    for (std::size_t done = 0; done < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail("fsync", errno);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        fail("close", errno);
    }
    return temporary;
}

} // namespace

void setLinkFunctionForTesting(LinkFunction function) {
    linkFunction.store(function, std::memory_order_relaxed);
}

bool moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    // link() refuses an existing name, where rename() would replace it.
    if (callLink(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            const int errnum = errno;
            ::unlink(to.c_str());
            errno = errnum;
            return false;
        }
        return true;
    }
    if (!refusedByTheFileSystem(errno)) {
        return false;
    }
    // No hard links here: the name is claimed by an exclusive create, which fails on
    // anything already there, and the file is renamed over that claim of ours.
    int claim = -1;
    do {
        claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (claim < 0 && errno == EINTR);
    if (claim < 0) {
        return false;
    }
    ::close(claim);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int errnum = errno;
        ::unlink(to.c_str());
        errno = errnum;
        return false;
    }
    return true;
}

void setPermissionBits(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode & 07777) != 0 && !refusedByTheFileSystem(errno)) {
        failWrite(path, "chmod", errno);
    }
}

void writeNewFileAtomically(const fs::path& target, std::string_view contents, mode_t mode) {
    const fs::path temporary = writeFlushedSibling(target, contents, 0600, mode);
    if (!moveWithoutReplacing(temporary, target)) {
        const int errnum = errno;
        ::unlink(temporary.c_str());
        failWrite(target, "link", errnum);
    }
    syncFolder(target.parent_path());
}

void writeFileAtomically(const fs::path& target, std::string_view contents) {
    if (alreadyHolds(target, contents)) {
        return; // nothing would change but the time stamps
    }
    mode_t mode = 0666;
    std::optional<mode_t> keptMode;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
        keptMode = mode;
    }
    const fs::path temporary = writeFlushedSibling(target, contents, mode, keptMode);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int errnum = errno;
        ::unlink(temporary.c_str());
        failWrite(target, "rename", errnum);
    }
    syncFolder(target.parent_path());
}

void moveItem(const fs::path& source, const fs::path& destination) {
    auto fail = [&](const std::string& why) {
        throw PlatformError(PlatformErrorCode::fileMoveFailed,
                            source.string() + " -> " + destination.string() + ": " + why);
    };
    if (::rename(source.c_str(), destination.c_str()) == 0) {
        return;
    }
    if (errno != EXDEV) {
        fail(std::strerror(errno));
    }
    std::error_code ec;
    const fs::path temporary = temporarySiblingPath(destination);
    auto status = fs::symlink_status(source, ec);
    if (ec) {
        fail(ec.message());
    }
    // Our own copy: the library's reports a full disk as an input/output error, and the
    // player should read what happened and where.
    const std::string problem = copyItem(source, temporary);
    if (!problem.empty()) {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        fail(problem);
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int errnum = errno;
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        fail(std::strerror(errnum));
    }
    syncFolder(destination.parent_path());
    fs::remove_all(source, ec);
    if (ec) {
        fail("copied, but the source could not be removed: " + ec.message());
    }
}

fs::path replaceItemAt(const fs::path& original, const fs::path& replacement) {
    auto fail = [&] {
        throw PlatformError(PlatformErrorCode::fileMoveFailed,
                            describeErrno(replacement.string() + " -> " + original.string(), errno));
    };
    struct stat originalInfo {};
    struct stat replacementInfo {};
    if (::lstat(original.c_str(), &originalInfo) != 0 || ::lstat(replacement.c_str(), &replacementInfo) != 0) {
        fail();
    }
    if (S_ISREG(originalInfo.st_mode) && S_ISREG(replacementInfo.st_mode) &&
        ::chmod(replacement.c_str(), originalInfo.st_mode & 07777) != 0 &&
        !refusedByTheFileSystem(errno)) {
        fail();
    }
    moveItem(replacement, original);
    return original;
}

} // namespace marrowdale::platform
