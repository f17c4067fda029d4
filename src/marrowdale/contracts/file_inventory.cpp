/*
 * Measures a file below a root into a record of section, name, relative path, size and digest, and
 * codes that record as JSON. It also checks a file on disk against a size and digest expected of
 * it. Both paths take the size from the file's attributes and the digest from the shared hasher,
 * but measuring follows links while checking refuses them.
 */
#include "marrowdale/contracts/file_inventory.h"

#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/safe_path.h"
#include "marrowdale/contracts/sha256_hasher.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace marrowdale::contracts {

namespace {

// With followLink the attributes are those of the link's target, without it those of the link
// itself, which is how verify comes to see a link as no regular file. Failure throws, so a missing
// file can't pass for an empty one.
struct stat attributes(const std::filesystem::path& file, bool followLink) {
    struct stat st {};
    if ((followLink ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) != 0) {
        throw std::filesystem::filesystem_error("cannot read file attributes", file,
                                                std::error_code(errno, std::generic_category()));
    }
    return st;
}

}  // namespace

nlohmann::json FileInventoryEntry::toJson() const {
    return json_codec::ObjectWriter()
        .field("section", std::string(rawValue(section)))
        .field("name", name)
        .field("relativePath", relativePath)
        .field("sizeBytes", sizeBytes)
        .field("sha256", sha256)
        .take();
}

FileInventoryEntry FileInventoryEntry::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    const std::string sectionText = r.requiredString("section");
    const auto section = managedClientSectionFromRawValue(sectionText);
    // The text has the right JSON kind but names no section, so this is dataCorrupted, not
    // typeMismatch. For a record at files[2] the error points to files[2].section.
    if (!section) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, json_codec::childPath(path, "section"),
                                "unknown section \"" + sectionText + "\"");
    }
    return FileInventoryEntry{
        .section = *section,
        .name = r.requiredString("name"),
        .relativePath = r.requiredString("relativePath"),
        .sizeBytes = r.requiredInt64("sizeBytes"),
        .sha256 = r.requiredString("sha256"),
    };
}

FileInventoryEntry FileInventory::entry(const std::filesystem::path& file, ManagedClientSection section,
                                        const std::filesystem::path& root) {
    // Everything below uses the validated path, not the caller's, so the name, size, digest and
    // relative path all describe the same file.
    const std::filesystem::path child = SafePath(root).validateChild(file);
    const auto size = static_cast<std::int64_t>(attributes(child, true).st_size);
    std::string digest = SHA256Hasher::hashFile(child);
    return FileInventoryEntry{
        .section = section,
        .name = child.filename().string(),
        .relativePath = SafePath(root).relativePath(child),
        .sizeBytes = size,
        .sha256 = std::move(digest),
    };
}

bool FileInventory::verify(const std::filesystem::path& file, std::int64_t expectedSize,
                           std::string_view expectedSHA256) {
    // Without this check a malformed digest would simply compare unequal, and a caller's mistake
    // would look like a damaged file.
    ContractValidation::requireSHA256(expectedSHA256, "expectedSHA256");
    // Only a regular file can hold the expected bytes. Anything else at the name (a FIFO,
    // a device, a link, a folder) is the wrong file and is never opened: opening a FIFO
    // waits for a writer, and a device may read forever.
    const struct stat st = attributes(file, false);
    // The size goes first because it costs no read of the content; only a file of the right length
    // is hashed.
    if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != expectedSize) return false;
    return SHA256Hasher::hashFile(file) == expectedSHA256;
}

}  // namespace marrowdale::contracts
