#include "marrowdale/contracts/sha256_hasher.h"

#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/regular_file.h"

#include "corvalis/common/crypto/digest.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marrowdale::contracts {

namespace {

#if defined(MAP_POPULATE)
constexpr int kPopulate = MAP_POPULATE;
#else
constexpr int kPopulate = 0;
#endif

// One read buffer per thread, mapped from the system at its first file and unmapped when
// the thread ends: the buffers of a verification pool then leave nothing behind in the
// allocator's per-thread heaps (which kept about a megabyte each for the rest of a run).
// Its pages are made present when it is mapped, in one call, instead of by a fault on each
// page at the first read into it (a page fault costs tens of microseconds on a virtual
// machine, twenty times the price of the same page made present up front).
class ReadBuffer {
public:
    ReadBuffer() = default;
    ~ReadBuffer() {
        if (data_ != nullptr) ::munmap(data_, SHA256Hasher::readBufferSize);
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    std::uint8_t* get() {
        if (data_ == nullptr) {
            void* mapped = ::mmap(nullptr, SHA256Hasher::readBufferSize, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | kPopulate, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<std::uint8_t*>(mapped);
        }
        return data_;
    }

private:
    std::uint8_t* data_ = nullptr;
};

thread_local ReadBuffer threadReadBuffer;

[[noreturn]] void failed(const std::filesystem::path& path, int error) {
    throw ContractValidationError("sha256 command failed for " + path.string() + ": " + std::strerror(error));
}

}  // namespace

std::string SHA256Hasher::hashFile(const std::filesystem::path& path) { return hashOpened(path, std::nullopt); }

std::string SHA256Hasher::hashFile(const std::filesystem::path& path, std::uint64_t device, std::uint64_t inode) {
    return hashOpened(path, std::pair(device, inode));
}

std::string SHA256Hasher::hashOpened(const std::filesystem::path& path,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> expected) {
    // Only a regular file is hashed (a FIFO waits for a writer, a device may never end),
    // and nothing else is even opened.
    std::optional<RegularFile> opened;
    try {
        opened.emplace(RegularFile::open(path));
    } catch (const RegularFileError& error) {
        throw ContractValidationError("sha256 command failed for " + path.string() + ": " + error.reason());
    }
    const RegularFile& file = *opened;
    if (expected && (static_cast<std::uint64_t>(file.status().st_dev) != expected->first ||
                     static_cast<std::uint64_t>(file.status().st_ino) != expected->second)) {
        throw ContractValidationError("sha256 command failed for " + path.string() +
                                      ": not the file that was checked");
    }
    // Sequential access: the kernel reads ahead further. Advice only; failure changes nothing.
    (void)::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);

    corvalis::crypto::Hasher hasher(corvalis::crypto::DigestAlgorithm::sha256);
    std::uint8_t* const buffer = threadReadBuffer.get();
    while (true) {
        const ssize_t n = ::read(file.descriptor(), buffer, readBufferSize);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failed(path, errno);
        }
        hasher.update({buffer, static_cast<std::size_t>(n)});
    }
    corvalis::crypto::Sha256Digest digest{};
    hasher.finish(digest);
    const std::string hex = corvalis::crypto::toHex(digest);
    if (hex.empty()) throw ContractValidationError("could not parse sha256 for " + path.string());
    ContractValidation::requireSHA256(hex, "sha256");
    return hex;
}

}  // namespace marrowdale::contracts
