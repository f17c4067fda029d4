#pragma once
// Reading a file this program did not just write itself. Whatever stands at the path is
// looked at before it is opened and again once it is open, and only a regular file is
// read: opening never waits (a FIFO would wait for a writer), a device or a FIFO is never
// opened, and a folder is named as one. Every read states the most it takes: a file
// larger than that is refused before anything is allocated for it.

#include <sys/stat.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace marrowdale::contracts {

/// Whether a symbolic link in the last component of the path is followed or refused.
enum class LinkHandling { follow, refuse };

class RegularFileError : public std::exception {
  public:
    enum class Case {
        missing,         // nothing at the path
        notRegularFile,  // a FIFO, a device, a socket, a folder (or a link, when refused)
        unreadable,      // opening or reading failed
        tooLarge,        // larger than the reader takes
    };

    RegularFileError(Case kind, std::filesystem::path path, std::string reason);

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    /// The reason alone: the system's text ("No such file or directory", "Is a directory",
    /// "Permission denied"…), "not a regular file" or "larger than <n> bytes".
    [[nodiscard]] const std::string& reason() const { return reason_; }
    /// "cannot read <path>: <reason>"
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

  private:
    Case kind_;
    std::filesystem::path path_;
    std::string reason_;
    std::string text_;
};

/// An open regular file: read-only, closed on exec, reads that block as usual.
class RegularFile {
  public:
    /// Throws RegularFileError.
    static RegularFile open(const std::filesystem::path& path,
                            LinkHandling links = LinkHandling::follow);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    [[nodiscard]] int descriptor() const { return fd_; }
    /// The open file's own status (fstat).
    [[nodiscard]] const struct stat& status() const { return status_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    /// Every byte from the current position to the end, at most `limit` of them. Throws
    /// RegularFileError: tooLarge when the file is (or grows) larger than `limit`,
    /// unreadable when a read fails.
    [[nodiscard]] std::string readAll(std::size_t limit);

  private:
    RegularFile(int fd, const struct stat& status, std::filesystem::path path)
        : fd_(fd), status_(status), path_(std::move(path)) {}

    int fd_ = -1;
    struct stat status_ {};
    std::filesystem::path path_;
};

/// The whole file, at most `limit` bytes. Throws RegularFileError (missing, not a regular
/// file, unreadable, too large).
[[nodiscard]] std::string readRegularFile(const std::filesystem::path& path, std::size_t limit,
                                          LinkHandling links = LinkHandling::follow);

/// The whole file, or none when nothing is at the path. Throws RegularFileError for
/// anything else that keeps it from being read.
[[nodiscard]] std::optional<std::string> readRegularFileIfPresent(
    const std::filesystem::path& path, std::size_t limit, LinkHandling links = LinkHandling::follow);

}  // namespace marrowdale::contracts
