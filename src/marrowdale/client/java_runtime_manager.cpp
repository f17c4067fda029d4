/*
 * Makes sure the Java runtime named by a requirement is installed under the data home and working,
 * and returns where it is. ensureInstalled drives it all under one file lock: it sweeps leftovers,
 * verifies what is already there, and only when that fails gets the archive, unpacks it with tar
 * into a private folder, moves the bundle into place and verifies it again. A runtime counts as
 * right when its java runs with -version and prints the required version. On success the outdated
 * runtimes are deleted and a marker text is written. A stop request travels as its own error kind,
 * because the other verification errors are taken to mean that the runtime is not the wanted one.
 */
#include "marrowdale/client/java_runtime_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/client/client_text.h"
#include "marrowdale/client/outside_artifact.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/platform/default_folders.h"
#include "marrowdale/platform/file_lock.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/process.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;

JavaRuntimeRequirement JavaRuntimeRequirement::standard() {
    const BuiltInSettings& s = builtInSettings();
    // The values are matched by position, so their order here must follow the order in which
    // JavaRuntimeRequirement takes them.
    return JavaRuntimeRequirement{s.javaVersion,     s.javaBuild,        s.javaVendor,
                                  s.javaArchiveName, s.javaArchiveSHA256, s.javaDownloadURL};
}

JavaRuntimeError JavaRuntimeError::downloadFailed(const std::string& url) {
    return JavaRuntimeError(Case::downloadFailed, "Java runtime download failed: " + url);
}
JavaRuntimeError JavaRuntimeError::archiveChecksumMismatch(const std::string& archiveName) {
    return JavaRuntimeError(Case::archiveChecksumMismatch, "Java runtime archive checksum mismatch: " + archiveName);
}
JavaRuntimeError JavaRuntimeError::extractionFailed(const std::string& detail) {
    return JavaRuntimeError(Case::extractionFailed, "Java runtime extraction failed: " + detail);
}
JavaRuntimeError JavaRuntimeError::javaVerificationFailed(const std::string& detail) {
    return JavaRuntimeError(Case::javaVerificationFailed, "Java runtime verification failed: " + detail);
}

// The one kind that findExtractedBundle and ensureInstalled rethrow instead of reading it as a
// runtime that does not fit. A new place that swallows verification errors has to let it through
// too.
JavaRuntimeError JavaRuntimeError::stopped(const std::string& step) {
    return JavaRuntimeError(Case::stopped, "Java runtime step stopped: " + step);
}

JavaRuntimeError JavaRuntimeError::digestNotConfigured() {
    return JavaRuntimeError(Case::digestNotConfigured,
                            "Java runtime archive digest is not configured: this build has no "
                            "MARROWDALE_JAVA_ARCHIVE_SHA256, so the archive cannot be verified");
}

namespace JavaRuntimeManager {

namespace {

// Both tests are needed: a folder usually carries the execute bit and would pass access alone.
// Symbolic links are followed, and a missing path or a dangling link gives false rather than an
// exception.
bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Deletes the entries of the runtime root whose name starts with "temurin-", except `keeping`.
// Other names, such as the lock file and the marker, do not match the prefix and stay. A root that
// cannot be opened is left as it is.
void removeStaleManagedJava(const fs::path& runtimeRoot, const std::string& keeping) {
    std::error_code ec;
    fs::directory_iterator it(runtimeRoot, ec);
    if (ec) {
        return;
    }
    // Paths are collected first and deleted afterwards, since whether a directory iterator still
    // shows entries removed during the walk is unspecified.
    std::vector<fs::path> stale;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("temurin-", 0) == 0 && name != keeping) {
            stale.push_back(entry.path());
        }
    }
    for (const auto& path : stale) {
        // A runtime that cannot be deleted does not fail the call; the next successful
        // ensureInstalled tries it again.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

void writeCurrentRuntimeMarker(const fs::path& marrowdaleHome, const fs::path& java, const std::string& output,
                               const JavaRuntimeRequirement& requirement) {
    fs::create_directories(marrowdaleHome / "java");
    // The marker holds one key=value per line, so line breaks in the version output are replaced
    // to keep "verified" on a single line: "a\nb" is written as "a | b".
    std::string joined;
    for (char c : output) {
        if (c == '\n') {
            joined += " | ";
        } else {
            joined.push_back(c);
        }
    }
    const std::string text = "vendor=" + requirement.vendor + "\nversion=" + requirement.version +
                             "\nbuild=" + requirement.build + "\njava=" + java.string() + "\nverified=" + joined;
    platform::writeFileAtomically(marrowdaleHome / "java" / "current-runtime.txt", text);
}

// Walks the unpacked tree and returns the first entry below which bundleJavaPath() leads to a java
// that passes verify. The archive's top folder may therefore have any name, but `folder` itself is
// never a candidate. None is returned when nothing fits or the walk fails.
std::optional<fs::path> findExtractedBundle(const fs::path& folder, const JavaRuntimeRequirement& requirement,
                                           const std::stop_token& stop) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        return std::nullopt;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        const fs::path candidate = it->path() / bundleJavaPath();
        // This cheap test comes first so that a process is started only where a java executable
        // really lies, not for each file of the archive.
        if (!isExecutableFile(candidate)) {
            continue;
        }
        try {
            (void)verify(candidate, requirement, stop);
            return it->path();
        } catch (const JavaRuntimeError& error) {
            // Without this, a stop would look like a bundle that does not fit, and the search
            // would go on and end as a failed extraction.
            if (error.kind() == JavaRuntimeError::Case::stopped) {
                throw;
            }
            // Not the runtime we want; keep looking.
        } catch (const std::exception&) {
            // Not the runtime we want; keep looking.
        }
    }
    return std::nullopt;
}

std::string noBundleMessage() {
    return platform::currentHostPlatform() == platform::HostPlatform::macOS
               ? "no macOS JDK bundle with Contents/Home/bin/java found"
               : "no Linux JDK with bin/java found";
}

// Shared by ExtractionFolder, which builds its names with it, and sweepInterruptedInstalls, which
// finds leftovers by it.
constexpr const char* kExtractionPrefix = "java-extract-";

/// A private folder in the data home's tmp folder (beside the runtimes' file system, and
/// swept under the runtime lock when an interrupted install left it), removed with
/// everything in it when the step ends.
class ExtractionFolder {
public:
    explicit ExtractionFolder(const fs::path& marrowdaleHome)
        : path_(marrowdaleHome / "tmp" / (kExtractionPrefix + platform::makeUUIDv4())) {
        fs::create_directories(path_);
    }
    // Errors are ignored because the destructor also runs while an exception unwinds, where a
    // second one would end the program. What could not be removed is left to the next sweep.
    ~ExtractionFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    ExtractionFolder(const ExtractionFolder&) = delete;
    ExtractionFolder& operator=(const ExtractionFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// What an interrupted install left: extraction folders, partial archive downloads and
/// temporary marker files. Only called while holding the runtime lock.
void sweepInterruptedInstalls(const fs::path& marrowdaleHome) {
    {
        std::error_code ec;
        std::vector<fs::path> leftovers;
        // A missing folder sets `ec` and ends the loop at once, so a first run with nothing to
        // sweep passes quietly.
        for (fs::directory_iterator it(marrowdaleHome / "java", ec), end; !ec && it != end; it.increment(ec)) {
            if (platform::isTemporarySiblingName(it->path().filename().string())) {
                leftovers.push_back(it->path());
            }
        }
        for (const auto& path : leftovers) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    for (const auto& [folder, prefix] : {std::pair<fs::path, std::string>{marrowdaleHome / "tmp", kExtractionPrefix},
                                         std::pair<fs::path, std::string>{marrowdaleHome / "cache/java", "."}}) {
        std::error_code ec;
        std::vector<fs::path> leftovers;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The prefix "." also marks the download cache, where a name must contain ".download-"
            // as well: ".jdk.tar.gz.download-1" is removed, while "jdk.tar.gz" and ".notes" stay.
            // In tmp the extraction prefix alone decides.
            if (name.rfind(prefix, 0) == 0 && (prefix != "." || name.find(".download-") != std::string::npos)) {
                leftovers.push_back(it->path());
            }
        }
        for (const auto& path : leftovers) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
}

// Unpacks `archive` and puts the fitting bundle at `target`. Whatever is at `target` is replaced,
// but only after a bundle in the private folder has passed verify, so a failing tar or an
// unsuitable archive does not touch it here.
void install(const fs::path& marrowdaleHome, const fs::path& archive, const fs::path& target,
             const JavaRuntimeRequirement& requirement, const std::stop_token& stop) {
    ExtractionFolder folder(marrowdaleHome);
    platform::ProcessOptions options;
    options.timeLimit = kExtractionLimit;
    options.stop = stop;
    // The extracted files are ours whoever owned them in the archive: a file system without
    // ownership (exFAT, FAT, a share) refuses to give them to another user.
    platform::ProcessResult result = platform::runProcess(
        "/usr/bin/tar", {"-xzf", archive.string(), "--no-same-owner", "-C", folder.path().string()},
        options);
    // Stop and time limit are looked at before the general failure, so that each gets its own
    // error instead of tar's output, which may be empty or cut short.
    if (result.termination == platform::ProcessTermination::stopped) {
        throw JavaRuntimeError::stopped("tar");
    }
    if (result.termination == platform::ProcessTermination::timedOut) {
        throw JavaRuntimeError::extractionFailed("tar did not finish within " +
                                                 std::to_string(kExtractionLimit.count()) + " s and was stopped");
    }
    if (!result.succeeded()) {
        std::string detail = trimWhitespaceAndNewlines(decodeUTF8Lossy(result.output));
        if (result.termination == platform::ProcessTermination::signalled) {
            // For a signalled process `exitStatus` is read as the signal number: 9 with no output
            // gives "tar was stopped by signal 9", and any output follows after a colon.
            detail = "tar was stopped by signal " + std::to_string(result.exitStatus) +
                     (detail.empty() ? "" : ": " + detail);
        }
        throw JavaRuntimeError::extractionFailed(detail);
    }
    std::optional<fs::path> bundle = findExtractedBundle(folder.path(), requirement, stop);
    if (!bundle) {
        throw JavaRuntimeError::extractionFailed(noBundleMessage());
    }
    fs::create_directories(target.parent_path());
    {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    }
    // The bundle has to leave the extraction folder before this function returns, because the
    // folder's destructor deletes what is still inside.
    platform::moveItem(*bundle, target);
    platform::setPermissionBits(target / bundleJavaPath(), 0755);
}

}  // namespace

void requireConfiguredDigest(const JavaRuntimeRequirement& requirement) {
    if (!isConfiguredDigest(requirement.archiveSHA256)) {
        throw JavaRuntimeError::digestNotConfigured();
    }
}

// Relative on purpose: joined with "/" to a bundle folder, an absolute path would replace the
// folder instead of extending it.
fs::path bundleJavaPath() {
    return platform::currentHostPlatform() == platform::HostPlatform::macOS ? fs::path("Contents/Home/bin/java")
                                                                            : fs::path("bin/java");
}

// Runs the executable with -version and returns its trimmed output. Throws the stopped kind when
// `stop` ended the process, and javaVerificationFailed when the file is not executable, runs past
// the limit, fails or reports another version.
std::string verify(const fs::path& javaExecutable, const JavaRuntimeRequirement& requirement,
                   const std::stop_token& stop) {
    if (!isExecutableFile(javaExecutable)) {
        throw JavaRuntimeError::javaVerificationFailed(javaExecutable.string() + " is not executable");
    }
    platform::ProcessOptions options;
    options.timeLimit = kVersionCheckLimit;
    options.stop = stop;
    platform::ProcessResult result = platform::runProcess(javaExecutable.string(), {"-version"}, options);
    if (result.termination == platform::ProcessTermination::stopped) {
        throw JavaRuntimeError::stopped(javaExecutable.string() + " -version");
    }
    if (result.termination == platform::ProcessTermination::timedOut) {
        // The count is printed followed by "s", so kVersionCheckLimit must stay in seconds for the
        // message to be true; the same goes for kExtractionLimit in install.
        throw JavaRuntimeError::javaVerificationFailed(
            javaExecutable.string() + " -version did not finish within " + std::to_string(kVersionCheckLimit.count()) +
            " s and was stopped");
    }
    const std::string output = decodeUTF8Lossy(result.output);
    const std::string trimmed = trimWhitespaceAndNewlines(output);
    if (!result.succeeded()) {
        throw JavaRuntimeError::javaVerificationFailed(trimmed);
    }
    // Either form is enough. For version 21.0.2, both `openjdk version "21.0.2"` and `version
    // 21.0.2` pass.
    if (output.find("\"" + requirement.version + "\"") == std::string::npos &&
        output.find("version " + requirement.version) == std::string::npos) {
        throw JavaRuntimeError::javaVerificationFailed(trimmed);
    }
    return trimmed;
}

JavaRuntimeStatus ensureInstalled(const fs::path& marrowdaleHome, const JavaRuntimeRequirement& requirement,
                                  std::stop_token stop) {
    const fs::path runtimeRoot = marrowdaleHome / "java";
    fs::create_directories(runtimeRoot);
    // The lock is held until this function returns, covering the sweep, the checks, the install
    // and the marker. Without it, one run's sweep could delete the folder another is unpacking
    // into. A stop while waiting gives ClientSyncError, whereas a stop during verify or tar gives
    // JavaRuntimeError, so callers meet both.
    const std::optional<platform::FileLock> lock =
        platform::FileLock::acquireUnlessStopped(runtimeRoot / ".install.lock", stop);
    if (!lock) {
        throw ClientSyncError::stopped();  // stopped while another run or check installed
    }
    sweepInterruptedInstalls(marrowdaleHome);

    const fs::path target = runtimeRoot / requirement.managedDirectoryName();
    const fs::path java = target / bundleJavaPath();
    std::optional<std::string> installed;
    try {
        installed = verify(java, requirement, stop);
    } catch (const JavaRuntimeError& error) {
        // A stop must not pass for a missing runtime, or the code below would go on to delete the
        // installed one.
        if (error.kind() == JavaRuntimeError::Case::stopped) {
            throw;
        }
        // Not installed or not the right runtime: (re)install below.
    } catch (const std::exception&) {
        // Not installed or not the right runtime: (re)install below.
    }
    if (installed) {
        // A working runtime stays whatever happens to the bookkeeping below.
        removeStaleManagedJava(runtimeRoot, requirement.managedDirectoryName());
        writeCurrentRuntimeMarker(marrowdaleHome, java, *installed, requirement);
        return JavaRuntimeStatus{java, *installed, false};
    }
    // Asked for only now, so a build without a digest still works with a runtime that is already
    // installed. It also comes before the removal below, so the old folder is not deleted when no
    // archive could be accepted.
    requireConfiguredDigest(requirement);
    // symlink_status looks at the link itself, so a dangling link at `target` counts as existing
    // and is cleared away; remove_all deletes such a link, not what it points to.
    const bool existed = fs::exists(fs::symlink_status(target));
    if (existed) {
        fs::remove_all(target);
    }
    const fs::path archive = prepareOutsideArtifact(
        marrowdaleHome,
        OutsideArtifact{requirement.archiveName, requirement.archiveSHA256, requirement.downloadURL, "cache/java"},
        [&] { throw JavaRuntimeError::downloadFailed(requirement.downloadURL); },
        [&] { throw JavaRuntimeError::archiveChecksumMismatch(requirement.archiveName); }, stop);
    install(marrowdaleHome, archive, target, requirement, stop);
    // Checked again at its final place, since the earlier check ran in the extraction folder.
    // Other versions are deleted only after this passes.
    std::string output = verify(java, requirement, stop);
    removeStaleManagedJava(runtimeRoot, requirement.managedDirectoryName());
    writeCurrentRuntimeMarker(marrowdaleHome, java, output, requirement);
    // The last field is true only when something already at `target` was replaced; a first install
    // and an untouched working runtime both report false.
    return JavaRuntimeStatus{java, output, existed};
}

}  // namespace JavaRuntimeManager

}  // namespace marrowdale::client
