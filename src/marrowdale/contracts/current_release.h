#pragma once
// The release descriptor: which client release is current and where its files lie.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct CurrentRelease {
    std::string releaseID;                        ///< "release_id"
    std::string createdAt;                        ///< "created_at"
    std::optional<std::string> activatedAt;       ///< "activated_at"
    std::string status;                           ///< "status"
    std::optional<std::string> minecraftVersion;  ///< "minecraft_version"
    std::optional<std::string> loaderVersion;     ///< "loader_version"
    std::string serverKey;                        ///< "server_key"
    std::string manifestURL;                      ///< "manifest_url"
    std::string clientZipURL;                     ///< "client_zip_url"
    std::string clientZipSHA256;                  ///< "client_zip_sha256"
    std::string mrpackURL;                        ///< "mrpack_url"
    std::string mrpackSHA256;                     ///< "mrpack_sha256"
    std::string notes;                            ///< "notes"

    friend bool operator==(const CurrentRelease&, const CurrentRelease&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static CurrentRelease fromJson(const nlohmann::json& value, const std::string& path);
};

class CurrentReleaseValidator final {
public:
    CurrentReleaseValidator() = delete;

    /// Reads a descriptor from a JSON document without validating it (JsonDecodingError).
    [[nodiscard]] static CurrentRelease decode(std::string_view bytes);

    /// Throws ContractValidationError for the first rule that the descriptor breaks.
    static void validate(const CurrentRelease& release);

private:
    static void validateRelativeReleaseURL(std::string_view path, std::string_view releaseID,
                                           const std::optional<std::string_view>& expectedSuffix,
                                           const std::optional<std::string_view>& expectedExtension,
                                           std::string_view field);
};

}  // namespace marrowdale::contracts
