#pragma once
// The SHA-256 digest of a file, computed in-process and streaming.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace marrowdale::contracts {

class SHA256Hasher final {
public:
    SHA256Hasher() = delete;

    /// 64 lower-case hexadecimal characters. A file that cannot be opened or read, or that
    /// is not a regular file (a FIFO, a device, a folder: refused before it is opened),
    /// fails with ContractValidationError("sha256 command failed for " + path + ": " + reason).
    [[nodiscard]] static std::string hashFile(const std::filesystem::path& path);

    /// The same for the file a caller has just looked at: the file opened must be that one
    /// (same device and inode), else the call fails ("not the file that was checked")
    /// without reading it, so nothing swapped in at the name (a symbolic link, another
    /// file) is hashed in its place.
    [[nodiscard]] static std::string hashFile(const std::filesystem::path& path, std::uint64_t device,
                                              std::uint64_t inode);

    /// Bytes read per system call: a quarter megabyte stays in the processor's second-level
    /// cache between the copy into it and the digest over it.
    static constexpr std::size_t readBufferSize = std::size_t{1} << 18;

private:
    static std::string hashOpened(const std::filesystem::path& path,
                                  std::optional<std::pair<std::uint64_t, std::uint64_t>> expected);
};

}  // namespace marrowdale::contracts
