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
/// Before the installer starts, a note that it runs into this game directory is written
/// (unfinishedInstallNote) and made durable; it is removed once the installer has exited
/// with success. A run that does not get that far (stopped, timed out, failed, or the
/// program ended, even by SIGKILL) leaves the note for the next call, which runs the
/// installer again.
void ensureInstalled(const std::filesystem::path& minecraftDirectory, const std::filesystem::path& marrowdaleHome,
                     const std::filesystem::path& javaExecutable, const NeoForgeClientRequirement& requirement,
                     std::stop_token stop = {});

/// Throws digestNotConfigured when the requirement's installer digest is unset.
void requireConfiguredDigest(const NeoForgeClientRequirement& requirement);

/// True when the launcher version file or the loader's library folder exists, unless an
/// installer run of ours into this game directory began and did not complete (its note is
/// in the data home): the installer may write either before it finishes, so what a cut run
/// left proves nothing until a later run completes.
bool isInstalled(const std::filesystem::path& minecraftDirectory, const std::filesystem::path& marrowdaleHome,
                 const NeoForgeClientRequirement& requirement);

/// The note of an installer run into `minecraftDirectory` that has not completed: in the
/// data home's cache/neoforge, named after the launcher version and a digest of the game
/// directory's full path (so each game directory has its own), holding that path.
std::filesystem::path unfinishedInstallNote(const std::filesystem::path& minecraftDirectory,
                                            const std::filesystem::path& marrowdaleHome,
                                            const NeoForgeClientRequirement& requirement);

}  // namespace NeoForgeClientInstaller

}  // namespace marrowdale::client
