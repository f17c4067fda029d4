#pragma once
// The managed Java runtime in the data home: one verified Temurin runtime of an exact
// version, installed from the vendor's archive and recorded in java/current-runtime.txt.

#include <chrono>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>

namespace marrowdale::client {

struct JavaRuntimeRequirement {
    std::string version;        // as the version output prints it between quotes, 25.0.3
    std::string build;          // 9
    std::string vendor;         // Eclipse Temurin
    std::string archiveName;
    std::string archiveSHA256;
    std::string downloadURL;

    /// "temurin-" + version + "+" + build
    [[nodiscard]] std::string managedDirectoryName() const { return "temurin-" + version + "+" + build; }
    bool operator==(const JavaRuntimeRequirement&) const = default;

    /// The runtime the sync run ensures (built-in settings).
    static JavaRuntimeRequirement standard();
};

struct JavaRuntimeStatus {
    std::filesystem::path javaExecutableURL;
    std::string versionOutput;
    bool repaired = false;
    bool operator==(const JavaRuntimeStatus&) const = default;
};

class JavaRuntimeError : public std::exception {
public:
    enum class Case { downloadFailed, archiveChecksumMismatch, extractionFailed, javaVerificationFailed,
                      digestNotConfigured, stopped };
    static JavaRuntimeError downloadFailed(const std::string& url);
    static JavaRuntimeError archiveChecksumMismatch(const std::string& archiveName);
    static JavaRuntimeError extractionFailed(const std::string& detail);
    static JavaRuntimeError javaVerificationFailed(const std::string& detail);
    /// The build carries no digest for the archive (the all-zero placeholder).
    static JavaRuntimeError digestNotConfigured();
    /// A stop request ended the step's child process (`step`: what it ran).
    static JavaRuntimeError stopped(const std::string& step);

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    JavaRuntimeError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Case kind_;
    std::string text_;
};

namespace JavaRuntimeManager {

/// Time limits of the child processes.
inline constexpr std::chrono::seconds kVersionCheckLimit{60};
inline constexpr std::chrono::seconds kExtractionLimit{600};

/// Where the `java` executable sits inside an unpacked runtime bundle on this platform:
/// Contents/Home/bin/java on macOS, bin/java on Linux.
std::filesystem::path bundleJavaPath();

/// Makes sure the required runtime is installed, verified and recorded. Holds the data
/// home's runtime lock (java/.install.lock) for the whole call. A request on `stop` ends
/// the wait for that lock (ClientSyncError::stopped), the archive's download
/// (ClientHTTPError::stopped), nothing installed or cached, or the child process under way
/// (`tar`, `java -version`) with its process group (stopped).
JavaRuntimeStatus ensureInstalled(const std::filesystem::path& marrowdaleHome, const JavaRuntimeRequirement& requirement,
                                  std::stop_token stop = {});

/// Throws digestNotConfigured when the requirement's archive digest is unset, so that
/// nothing is downloaded only to be refused.
void requireConfiguredDigest(const JavaRuntimeRequirement& requirement);

/// Runs `java -version`; returns its trimmed output or throws javaVerificationFailed (or
/// stopped when `stop` ends it).
std::string verify(const std::filesystem::path& javaExecutable, const JavaRuntimeRequirement& requirement,
                   const std::stop_token& stop = {});

}  // namespace JavaRuntimeManager

}  // namespace marrowdale::client
