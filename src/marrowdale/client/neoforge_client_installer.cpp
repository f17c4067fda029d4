/*
 * Brings the required NeoForge loader into a game directory by running its installer jar in a
 * child Java process, and does nothing when the loader is already there. ensureInstalled drives
 * the steps: check the disk, check the digest, obtain a verified jar, run it, then check the disk
 * again. The state that links one call to the next is a note file in the data home, written before
 * the child starts and removed after it succeeds. While that note stands, isInstalled answers
 * false whatever the game directory holds. Failures leave as NeoForgeClientInstallerError, apart
 * from those thrown by the download and file system calls, which pass through unchanged.
 */
#include "marrowdale/client/neoforge_client_installer.h"

#include "marrowdale/client/client_text.h"
#include "marrowdale/client/outside_artifact.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/process.h"

#include "corvalis/common/crypto/digest.h"

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace marrowdale::client {

namespace fs = std::filesystem;

NeoForgeClientRequirement NeoForgeClientRequirement::standard() {
    const BuiltInSettings& s = builtInSettings();
    // The values are matched to the fields by position, and all five are strings, so a changed
    // order in the struct would still compile and mix them up.
    return NeoForgeClientRequirement{s.neoForgeMinecraftVersion, s.neoForgeLoaderVersion, s.neoForgeInstallerName,
                                     s.neoForgeInstallerSHA256, s.neoForgeDownloadURL};
}

NeoForgeClientInstallerError NeoForgeClientInstallerError::installerDownloadFailed(const std::string& url) {
    return NeoForgeClientInstallerError(Case::installerDownloadFailed, "NeoForge installer download failed: " + url);
}
NeoForgeClientInstallerError NeoForgeClientInstallerError::installerChecksumMismatch(const std::string& name) {
    return NeoForgeClientInstallerError(Case::installerChecksumMismatch, "NeoForge installer checksum mismatch: " + name);
}
NeoForgeClientInstallerError NeoForgeClientInstallerError::installFailed(const std::string& detail) {
    return NeoForgeClientInstallerError(Case::installFailed, "NeoForge client install failed: " + detail);
}

NeoForgeClientInstallerError NeoForgeClientInstallerError::stopped() {
    return NeoForgeClientInstallerError(Case::stopped, "NeoForge client install stopped");
}

NeoForgeClientInstallerError NeoForgeClientInstallerError::digestNotConfigured() {
    return NeoForgeClientInstallerError(Case::digestNotConfigured,
                                        "NeoForge installer digest is not configured: this build has no "
                                        "MARROWDALE_NEOFORGE_INSTALLER_SHA256, so the installer cannot be verified");
}

namespace NeoForgeClientInstaller {

namespace {

// Leaves an existing profiles file untouched and writes the stub only when nothing has that name.
void ensureLauncherProfiles(const fs::path& minecraftDirectory) {
    const fs::path file = minecraftDirectory / "launcher_profiles.json";
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // The installer reads the file: a FIFO would hold it until its time limit.
        throw NeoForgeClientInstallerError::installFailed(file.string() + " is not a regular file");
    }
    // symlink_status does not follow links, so a dangling link counts as present and is not
    // replaced, although the stat above fails on it.
    if (!fs::exists(fs::symlink_status(file))) {
        platform::writeFileAtomically(file, kLauncherProfilesStub);
    }
}

// The game directory's full path, the same for every spelling of it that names the same
// folder the same way (relative, with "." or "..", a trailing separator, a link on the way).
fs::path fullGameDirectoryPath(const fs::path& minecraftDirectory) {
    std::error_code ec;
    fs::path full = fs::absolute(minecraftDirectory, ec);
    if (ec) {
        full = minecraftDirectory;
    } else if (fs::path resolved = fs::weakly_canonical(full, ec); !ec) {
        // weakly_canonical resolves links in the part of the path that exists and accepts a
        // missing tail, so a directory that is yet to be created gets a path too.
        full = std::move(resolved);
    }
    full = full.lexically_normal();
    // A trailing separator leaves an empty filename: "/games/mc/" becomes "/games/mc". The
    // has_relative_path test ends the loop at the root, whose parent is itself.
    while (full.has_relative_path() && full.filename().empty()) {
        full = full.parent_path();
    }
    return full;
}

void runInstaller(const fs::path& installer, const fs::path& javaExecutable, const fs::path& minecraftDirectory,
                  const fs::path& note, const std::stop_token& stop) {
    // Must come first: the stub is written into this directory, and the child uses it as its
    // working directory.
    fs::create_directories(minecraftDirectory);
    ensureLauncherProfiles(minecraftDirectory);
    // On disk before the installer can write anything: whatever ends this call or the
    // program before the installer completes leaves it.
    fs::create_directories(note.parent_path());
    platform::writeFileAtomically(note, fullGameDirectoryPath(minecraftDirectory).string() + "\n");
    platform::ProcessOptions options;
    options.timeLimit = kInstallerLimit;
    options.workingDirectory = minecraftDirectory;
    options.stop = stop;
    platform::ProcessResult result = platform::runProcess(
        javaExecutable.string(), {"-jar", installer.string(), "--install-client", minecraftDirectory.string()},
        options);
    // Stopped and timed out are told apart before the general failure test, so that each gets its
    // own error in place of the installer's output.
    if (result.termination == platform::ProcessTermination::stopped) {
        throw NeoForgeClientInstallerError::stopped();
    }
    if (result.termination == platform::ProcessTermination::timedOut) {
        throw NeoForgeClientInstallerError::installFailed(
            "installer did not finish within " + std::to_string(kInstallerLimit.count()) + " s and was stopped");
    }
    if (!result.succeeded()) {
        std::string detail = trimWhitespaceAndNewlines(decodeUTF8Lossy(result.output));
        if (result.termination == platform::ProcessTermination::signalled) {
            // For signal 9 with no output the detail reads "installer was stopped by signal 9";
            // any output follows after a colon.
            detail = "installer was stopped by signal " + std::to_string(result.exitStatus) +
                     (detail.empty() ? "" : ": " + detail);
        }
        throw NeoForgeClientInstallerError::installFailed(detail);
    }
    // The installer completed: its files prove the install again. (Should the removal not
    // last, the next call only runs the installer once more.)
    std::error_code ignored;
    // Reached only after success, since each failure above throws and so keeps the note. The
    // removal has to happen before ensureInstalled checks again, because isInstalled looks for the
    // note first.
    fs::remove(note, ignored);
}

}  // namespace

void requireConfiguredDigest(const NeoForgeClientRequirement& requirement) {
    if (!isConfiguredDigest(requirement.installerSHA256)) {
        throw NeoForgeClientInstallerError::digestNotConfigured();
    }
}

fs::path unfinishedInstallNote(const fs::path& minecraftDirectory, const fs::path& marrowdaleHome,
                               const NeoForgeClientRequirement& requirement) {
    const corvalis::crypto::Sha256Digest digest =
        corvalis::crypto::sha256(std::string_view(fullGameDirectoryPath(minecraftDirectory).native()));
    // The first 16 bytes of the digest give 32 hexadecimal characters. With loader version 1.2.3
    // the file is named "neoforge-1.2.3-", those 32 characters, then ".unfinished", so a note for
    // one loader version does not affect another.
    const std::string key = corvalis::crypto::toHex(std::span<const std::uint8_t>(digest).first(16));
    return marrowdaleHome / "cache/neoforge" / (requirement.launcherVersionID() + "-" + key + ".unfinished");
}

bool isInstalled(const fs::path& minecraftDirectory, const fs::path& marrowdaleHome,
                 const NeoForgeClientRequirement& requirement) {
    std::error_code ec;
    // A note that cannot be looked at counts as there: the installer runs again.
    if (fs::symlink_status(unfinishedInstallNote(minecraftDirectory, marrowdaleHome, requirement), ec).type() !=
        fs::file_type::not_found) {
        // A failed lookup yields file_type::none, which differs from not_found and so ends here as
        // well.
        return false;
    }
    const std::string id = requirement.launcherVersionID();
    if (fs::exists(minecraftDirectory / "versions" / id / (id + ".json"), ec)) {
        return true;
    }
    // Either trace is enough. A lookup error in these two checks counts as absent, which leads to
    // an installer run.
    return fs::exists(minecraftDirectory / "libraries/net/neoforged/neoforge" / requirement.loaderVersion, ec);
}

void ensureInstalled(const fs::path& minecraftDirectory, const fs::path& marrowdaleHome, const fs::path& javaExecutable,
                     const NeoForgeClientRequirement& requirement, std::stop_token stop) {
    if (isInstalled(minecraftDirectory, marrowdaleHome, requirement)) {
        return;
    }
    // Comes after the installed check, so a build without a digest still accepts a loader that is
    // already in place.
    requireConfiguredDigest(requirement);
    // Both callbacks have to throw: prepareOutsideArtifact carries on if they return, and after a
    // mismatch it would hand back the path of a file it has just removed. The stop token is copied
    // here because the installer run needs it too.
    const fs::path installer = prepareOutsideArtifact(
        marrowdaleHome,
        OutsideArtifact{requirement.installerName, requirement.installerSHA256, requirement.downloadURL,
                        "cache/neoforge"},
        [&] { throw NeoForgeClientInstallerError::installerDownloadFailed(requirement.downloadURL); },
        [&] { throw NeoForgeClientInstallerError::installerChecksumMismatch(requirement.installerName); },
        stop);
    runInstaller(installer, javaExecutable, minecraftDirectory,
                 unfinishedInstallNote(minecraftDirectory, marrowdaleHome, requirement), stop);
    // A successful exit alone is not taken as proof; the version file or library folder must exist
    // and the note must be gone.
    if (!isInstalled(minecraftDirectory, marrowdaleHome, requirement)) {
        throw NeoForgeClientInstallerError::installFailed("installer completed but " + requirement.launcherVersionID() +
                                                          " was not found in the Minecraft launcher versions folder");
    }
}

}  // namespace NeoForgeClientInstaller

}  // namespace marrowdale::client
