#pragma once
// The SHA-256 digest of a file, computed in-process and streaming.

#include <filesystem>
#include <string>

namespace marrowdale::contracts {

class SHA256Hasher final {
public:
    SHA256Hasher() = delete;

    /// 64 lower-case hexadecimal characters. A file that cannot be opened or read, or that
    /// is not a regular file (a FIFO, a device, a folder: refused before it is opened),
    /// fails with ContractValidationError("sha256 command failed for " + path + ": " + reason).
    [[nodiscard]] static std::string hashFile(const std::filesystem::path& path);

    /// Bytes read per system call: a quarter megabyte stays in the processor's second-level
    /// cache between the copy into it and the digest over it.
    static constexpr std::size_t readBufferSize = std::size_t{1} << 18;
};

}  // namespace marrowdale::contracts
