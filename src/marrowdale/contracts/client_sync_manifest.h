#pragma once
// The release manifest client-sync-manifest.tsv: one managed file per line,
// section <TAB> name <TAB> size <TAB> sha256:<hex> <TAB> url_path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marrowdale::contracts {

struct ClientSyncManifestEntry {
    std::string section;   ///< "mods", "resourcepacks", "shaderpacks" or "tools"
    std::string name;      ///< plain file name inside the section's folder
    std::int64_t sizeBytes = 0;
    std::string sha256;    ///< 64 lower-case hex characters, without "sha256:"
    std::string urlPath;   ///< release-scoped download path, relative to the server base URL

    friend bool operator==(const ClientSyncManifestEntry&, const ClientSyncManifestEntry&) = default;
};

struct ClientSyncManifest {
    std::vector<ClientSyncManifestEntry> entries;  ///< in file order

    friend bool operator==(const ClientSyncManifest&, const ClientSyncManifest&) = default;
};

class ClientSyncManifestParser final {
public:
    ClientSyncManifestParser() = delete;

    /// Parses the whole text; throws ContractValidationError naming the first bad line.
    [[nodiscard]] static ClientSyncManifest parse(std::string_view text);

private:
    static void validateManifestFileName(std::string_view name, std::size_t lineNumber);
    static void validateManifestURLPath(std::string_view urlPath, std::string_view section,
                                        std::string_view name, std::size_t lineNumber);
};

}  // namespace marrowdale::contracts
