#pragma once
// The NeoForge loader in the game directory, installed by NeoForge's own installer jar
// run on the managed Java runtime.

#include <chrono>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>

namespace marrowdale::client {

struct NeoForgeClientRequirement {
    std::string minecraftVersion;
    std::string loaderVersion;
    std::string installerName;
    std::string installerSHA256;
    std::string downloadURL;

    /// "neoforge-" + loaderVersion
    [[nodiscard]] std::string launcherVersionID() const { return "neoforge-" + loaderVersion; }
    bool operator==(const NeoForgeClientRequirement&) const = default;

    /// The loader the sync run ensures (built-in settings).
    static NeoForgeClientRequirement standard();
};

class NeoForgeClientInstallerError : public std::exception {
public:
    enum class Case { installerDownloadFailed, installerChecksumMismatch, installFailed, digestNotConfigured, stopped };
    static NeoForgeClientInstallerError installerDownloadFailed(const std::string& url);
    static NeoForgeClientInstallerError installerChecksumMismatch(const std::string& installerName);
    static NeoForgeClientInstallerError installFailed(const std::string& detail);
    /// The build carries no digest for the installer (the all-zero placeholder).
    static NeoForgeClientInstallerError digestNotConfigured();
    /// A stop request ended the installer (with everything it started).
    static NeoForgeClientInstallerError stopped();

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    NeoForgeClientInstallerError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Case kind_;
    std::string text_;
};

namespace NeoForgeClientInstaller {

inline constexpr std::chrono::seconds kInstallerLimit{900};

/// The stub launcher_profiles.json written before the installer runs when none exists.
inline constexpr const char* kLauncherProfilesStub = "{\n  \"profiles\": {},\n  \"settings\": {},\n  \"version\": 3\n}\n";

/// A request on `stop` ends the installer's download (ClientHTTPError::stopped), nothing
/// cached and nothing run, or the installer itself with its process group (stopped).
void ensureInstalled(const std::filesystem::path& minecraftDirectory, const std::filesystem::path& marrowdaleHome,
                     const std::filesystem::path& javaExecutable, const NeoForgeClientRequirement& requirement,
                     std::stop_token stop = {});

/// Throws digestNotConfigured when the requirement's installer digest is unset.
void requireConfiguredDigest(const NeoForgeClientRequirement& requirement);

/// True when the launcher version file or the loader's library folder exists.
bool isInstalled(const std::filesystem::path& minecraftDirectory, const NeoForgeClientRequirement& requirement);

}  // namespace NeoForgeClientInstaller

}  // namespace marrowdale::client
