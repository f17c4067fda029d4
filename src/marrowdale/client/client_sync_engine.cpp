#include "marrowdale/client/client_sync_engine.h"

#include <cctype>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "marrowdale/client/client_defaults_inspector.h"
#include "marrowdale/client/client_run_defaults.h"
#include "marrowdale/client/client_text.h"
#include "marrowdale/client/control/client_webtransport_exchange.h"
#include "marrowdale/client/java_runtime_manager.h"
#include "marrowdale/client/neoforge_client_installer.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/client/sync_file_steps.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/minecraft_client_default_writer.h"
#include "marrowdale/contracts/utf8_text.h"
#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/file_lock.h"
#include "marrowdale/platform/host_info.h"
#include "marrowdale/platform/platform_error.h"
#include "marrowdale/platform/process.h"
#include "marrowdale/platform/thread_heap.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;
using contracts::ClientSyncManifest;
using contracts::CurrentRelease;

const char* const ClientSyncEngine::kGamePattern =
    "net\\.minecraft\\.client|com\\.mojang|Minecraft Launcher|Minecraft\\.app|minecraft\\.launcher";

namespace {

constexpr std::chrono::seconds kGameCheckLimit{30};
/// About what the database preparation's thread allocates from its own heap (the engine
/// when the program has not made it ahead, the file's catalog and the last run's log).
constexpr std::size_t kPreparationHeapBytes = std::size_t{12} << 20;

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool anyNeedsAttention(const std::vector<ClientDefaultHealthRow>& rows) {
    for (const auto& row : rows) {
        if (row.status == ClientDefaultStatus::missing || row.status == ClientDefaultStatus::mismatch) {
            return true;
        }
    }
    return false;
}

/// The status a failed run reports, by the kind of the error that ended it: a file, the
/// Java runtime's archive or the loader's installer that did not match its digest, or the
/// game running. Never read from the error's text, which may quote a file's name or a path.
std::string failedRunStatus(const std::exception_ptr& failure) {
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const ClientSyncError& error) {
        if (error.kind() == ClientSyncError::Case::minecraftRunning) {
            return "blocked_minecraft_running";
        }
        if (error.kind() == ClientSyncError::Case::checksumMismatch) {
            return "failed_checksum";
        }
    } catch (const JavaRuntimeError& error) {
        if (error.kind() == JavaRuntimeError::Case::archiveChecksumMismatch) {
            return "failed_checksum";
        }
    } catch (const NeoForgeClientInstallerError& error) {
        if (error.kind() == NeoForgeClientInstallerError::Case::installerChecksumMismatch) {
            return "failed_checksum";
        }
    } catch (...) {
    }
    return "error";
}

/// Keeps the run's database open in this process from its preparation to the run's
/// record; nothing when it cannot (the record then opens the file itself).
std::unique_ptr<contracts::DuckDBDatabase::KeepOpen> keepDatabaseOpen(const ClientStatusStore& store) {
    try {
        return std::make_unique<contracts::DuckDBDatabase::KeepOpen>(
            contracts::DuckDBDatabase(store.databaseURL(), false));
    } catch (const std::exception&) {
        return nullptr;
    }
}

/// Prepares the run's database on a thread of its own, joined when this goes: the
/// database engine is made (unless the program made it ahead), and the file opened, its
/// schema checked and the log the last run left folded into it, while the run fetches and
/// verifies. Kept open
/// (keepDatabaseOpen), the file is then ready for the record's statements; another
/// process that asks for it meanwhile is handed it, and the record opens it again. A
/// record due before the fold began (a stop requested) does not wait for it: the log is
/// left for the next run. Without a thread the record does it all.
std::jthread prepareDatabase(const ClientStatusStore& store) {
    try {
        return std::jthread([&store](std::stop_token stop) {
            // Making the engine or replaying a log allocates megabytes in small pieces here.
            platform::reserveThreadHeap(kPreparationHeapBytes);
            try {
                store.prepare(stop);
            } catch (const std::exception&) {
                // the record's own open reports what fails
            }
        });
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace

ClientSyncEngine::ClientSyncEngine(ClientSyncConfiguration configuration, std::shared_ptr<ClientControlServices> control)
    : configuration_(std::move(configuration)),
      store_(configuration_.databaseURL),
      http_(configuration_.retryPolicy),
      control_(control ? std::move(control) : defaultControlServices()) {}

std::string ClientSyncEngine::machineArchitecture() {
    std::string name = platform::machineName();
    return name.empty() ? "unknown" : name;
}

std::string ClientSyncEngine::validClientID(const std::optional<std::string>& raw) {
    if (std::optional<std::string> cleaned = cleanedClientID(raw.value_or(""))) {
        return *cleaned;
    }
    std::string fallback = "marrowdale-" + machineArchitecture();
    return fallback.size() > 128 ? fallback.substr(0, 128) : fallback;
}

bool ClientSyncEngine::minecraftIsRunning(const std::stop_token& stop) {
    platform::ProcessOptions options;
    options.timeLimit = kGameCheckLimit;
    options.stop = stop;
    platform::ProcessResult result;
    try {
        result = platform::runProcess("/usr/bin/pgrep", {"-f", kGamePattern}, options);
    } catch (const platform::PlatformError&) {
        return false;  // pgrep cannot start: counts as not running
    }
    if (result.termination == platform::ProcessTermination::stopped) {
        throw ClientSyncError::stopped();
    }
    if (result.termination == platform::ProcessTermination::timedOut) {
        throw ClientSyncError::childProcessTimedOut("pgrep", kGameCheckLimit.count());
    }
    return result.termination == platform::ProcessTermination::exited && result.exitStatus == 0;
}

std::string ClientSyncEngine::rawClientID() const {
    if (configuration_.clientID) {
        return *configuration_.clientID;
    }
    return platform::hostName().value_or("");
}

std::unique_ptr<ClientWebTransportControlChannel> ClientSyncEngine::requireWebTransportChannel(
    const std::string& token, const std::string& clientID, const std::stop_token& stop) {
    // The token travels on the control channel: never towards a server addressed in the clear.
    const std::optional<URLParts> url = parseURL(configuration_.serverURL);
    if (!url || (url->scheme != "https" && !isLoopbackHost(url->host))) {
        throw ClientSyncError::insecureServerURL(configuration_.serverURL);
    }
    const ClientControlChannelConfiguration channelConfiguration{configuration_.serverURL, clientID, token};
    contracts::WebTransportPreflightPayload preflight = control_->webTransportPreflight(channelConfiguration, stop);
    if (!preflight.ready) {
        throw contracts::ContractValidationError(
            preflight.unsupportedReason.value_or("WebTransport preflight is not ready"));
    }
    std::unique_ptr<ClientWebTransportControlChannel> channel = control_->channel(preflight, clientID, token);
    channel->stopOn(stop);
    return channel;
}

CurrentRelease ClientSyncEngine::fetchCurrentRelease(const std::stop_token& stop) {
    if (configuration_.hasToken()) {
        const std::string clientID = validClientID(rawClientID());
        return requireWebTransportChannel(*configuration_.clientAPIToken, clientID, stop)->currentRelease();
    }
    std::string body;
    try {
        body = http_.data(appendURLPath(configuration_.serverURL, "downloads/current-release.json"), {},
                          ClientHTTPClient::defaultBodyLimit, stop);
    } catch (const ClientHTTPError& error) {
        if (error.kind() == ClientHTTPError::Case::stopped) {
            throw;
        }
        body = http_.data(appendURLPath(configuration_.serverURL, "api/v1/releases/current"), {},
                          ClientHTTPClient::defaultBodyLimit, stop);
    }
    CurrentRelease release = CurrentRelease::fromJson(contracts::json_codec::parseDocument(body), "");
    contracts::CurrentReleaseValidator::validate(release);
    return release;
}

ClientSyncManifest ClientSyncEngine::fetchManifest(const CurrentRelease& release, const std::stop_token& stop) {
    const std::string body = http_.data(SyncFileSteps::releaseURL(configuration_.serverURL, release.manifestURL), {},
                                        ClientHTTPClient::manifestBodyLimit, stop);
    return contracts::ClientSyncManifestParser::parse(decodeUTF8Lossy(body));
}

contracts::MinecraftClientDefaults ClientSyncEngine::minecraftDefaults(const std::stop_token& stop) {
    if (!configuration_.manageJavaRuntime) {
        return standardDefaults(std::nullopt);
    }
    const JavaRuntimeStatus java =
        JavaRuntimeManager::ensureInstalled(configuration_.marrowdaleHome, JavaRuntimeRequirement::standard(), stop);
    NeoForgeClientInstaller::ensureInstalled(configuration_.minecraftDirectory, configuration_.marrowdaleHome,
                                             java.javaExecutableURL, NeoForgeClientRequirement::standard(), stop);
    return standardDefaults(java.javaExecutableURL.string());
}

ClientSyncResult ClientSyncEngine::sync(bool /*force*/, std::stop_token stop) {
    const auto stopHere = [&stop] {
        if (stop.stop_requested()) {
            throw ClientSyncError::stopped();
        }
    };
    const auto started = std::chrono::system_clock::now();
    const std::string startedAt = platform::formatInternetDateTime(started);
    const std::string runID = platform::makeUUIDv4();
    FileDigestCache digests;
    SyncFileSteps steps(configuration_, http_, digests, started);

    ClientSyncResult result;
    std::int64_t changedFiles = 0;
    std::vector<contracts::FileInventoryEntry> inventory;
    std::vector<ClientDefaultHealthRow> health;
    std::exception_ptr failure;
    std::optional<platform::FileLock> runLock;
    try {
        fs::create_directories(configuration_.marrowdaleHome);
        runLock = platform::FileLock::acquireUnlessStopped(configuration_.marrowdaleHome / ".sync.lock", stop);
    } catch (...) {
        failure = std::current_exception();  // recorded and reported like any failed run
    }
    if (!runLock && !failure) {
        // Stopped while another run held the lock: this run did nothing, and the database
        // is the other run's until it ends.
        throw ClientSyncError::stopped();
    }
    // Every write of the run takes the run's stop (a trial open of the database included),
    // its preparation's too.
    const ClientStatusStore store(configuration_.databaseURL, stop);
    // Once this run holds the run lock: a run waiting for another leaves its database alone.
    std::unique_ptr<contracts::DuckDBDatabase::KeepOpen> keptDatabase = keepDatabaseOpen(store);
    std::jthread databasePreparation = prepareDatabase(store);
    std::optional<std::string> installedRelease;

    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
        // Inside the run: whatever keeps the marker from being read ends in a recorded run.
        installedRelease = steps.readInstalledRelease();
        steps.sweepLeftovers();
        if (!configuration_.allowWhileMinecraftRunning && minecraftIsRunning(stop)) {
            throw ClientSyncError::minecraftRunning();
        }
        if (configuration_.manageJavaRuntime) {
            // An unset digest could only ever refuse what it downloads: refuse before fetching.
            JavaRuntimeManager::requireConfiguredDigest(JavaRuntimeRequirement::standard());
            const NeoForgeClientRequirement neoForge = NeoForgeClientRequirement::standard();
            if (!NeoForgeClientInstaller::isInstalled(configuration_.minecraftDirectory, configuration_.marrowdaleHome,
                                                      neoForge)) {
                NeoForgeClientInstaller::requireConfiguredDigest(neoForge);
            }
        }
        const CurrentRelease release = fetchCurrentRelease(stop);
        const ClientSyncManifest manifest = fetchManifest(release, stop);
        stopHere();
        steps.createManagedDirectories();
        const std::int64_t removed = steps.removeStaleManagedFiles(manifest);
        const std::int64_t quarantined =
            steps.setAsideCount() + steps.quarantineUnmanagedFiles(manifest, steps.runTime());
        const SyncFileSteps::InstallCounts counts = steps.installFiles(manifest, stop);
        stopHere();
        const contracts::MinecraftClientDefaults defaults = minecraftDefaults(stop);
        contracts::MinecraftClientDefaultWriter::apply(defaults, configuration_.minecraftDirectory);
        steps.writeInstalledRelease(release.releaseID);
        steps.writeCurrentManifest(manifest);
        inventory = steps.installedInventory(manifest);
        health = ClientDefaultsInspector::inspect(configuration_.minecraftDirectory, defaults);

        std::string message;
        if (counts.downloaded > 0) {
            message = "synced after " + std::to_string(counts.downloaded) + " download(s)";
        } else if (anyNeedsAttention(health)) {
            message = "files synced; client defaults need attention";
        } else {
            message = "all synced, no downloads required";
        }
        result = ClientSyncResult{runID,
                                  startedAt,
                                  platform::formatInternetDateTime(std::chrono::system_clock::now()),
                                  installedRelease,
                                  release.releaseID,
                                  "ok",
                                  static_cast<std::int64_t>(manifest.entries.size()),
                                  counts.verified,
                                  counts.downloaded,
                                  quarantined,
                                  message};
        changedFiles = removed + counts.downloaded + quarantined;
        databasePreparation.request_stop();
        result.warnings = store.record(result, health, inventory, http_.lastNegotiatedProtocol());
        keptDatabase.reset();
    } catch (const ClientHTTPError& error) {
        // A transfer the stop ended ends the run as stopped, whichever step it served.
        failure = error.kind() == ClientHTTPError::Case::stopped ? std::make_exception_ptr(ClientSyncError::stopped())
                                                                  : std::current_exception();
    } catch (const JavaRuntimeError& error) {
        // So does a child process the stop ended (tar, java -version, the loader installer).
        failure = error.kind() == JavaRuntimeError::Case::stopped ? std::make_exception_ptr(ClientSyncError::stopped())
                                                                   : std::current_exception();
    } catch (const NeoForgeClientInstallerError& error) {
        failure = error.kind() == NeoForgeClientInstallerError::Case::stopped
                      ? std::make_exception_ptr(ClientSyncError::stopped())
                      : std::current_exception();
    } catch (const ControlRequestStopped&) {
        failure = std::make_exception_ptr(ClientSyncError::stopped());  // so does a control request
    } catch (const contracts::DuckDBOpenStopped&) {
        failure = std::make_exception_ptr(ClientSyncError::stopped());  // and a trial open of the database
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        const std::vector<ClientDefaultHealthRow> failedHealth =
            ClientDefaultsInspector::inspect(configuration_.minecraftDirectory, standardDefaults(std::nullopt));
        const ClientSyncResult failed{runID,
                                      startedAt,
                                      platform::formatInternetDateTime(std::chrono::system_clock::now()),
                                      installedRelease,
                                      installedRelease.value_or("unknown"),
                                      "error",
                                      0,
                                      0,
                                      0,
                                      0,
                                      errorText(failure)};
        databasePreparation.request_stop();
        std::vector<std::string> warnings;
        try {
            warnings = store.record(failed, failedHealth, {}, http_.lastNegotiatedProtocol());
        } catch (const std::exception&) {
            // The error that ended the run is what the caller receives; what the record
            // would have logged is still told (and left for the next record to log).
            warnings = store.untoldWarnings();
        }
        keptDatabase.reset();
        // A stopped run ends without the round trips of a report.
        if (configuration_.reportToServer && !stop.stop_requested()) {
            report(store, failed, 0, {}, failedHealth, http_.lastNegotiatedProtocol(), stop, failure);
        }
        if (databasePreparation.joinable()) {
            databasePreparation.join();
        }
        for (std::string& warning : recordLaterSetAsides(store, runID)) {
            warnings.push_back(std::move(warning));
        }
        if (!warnings.empty()) {
            throw ClientSyncFailedWithWarnings(failure, std::move(warnings));
        }
        std::rethrow_exception(failure);
    }

    if (configuration_.reportToServer) {
        report(store, result, changedFiles, inventory, health, http_.lastNegotiatedProtocol(), stop, nullptr);
    }
    if (databasePreparation.joinable()) {
        databasePreparation.join();
    }
    for (std::string& warning : recordLaterSetAsides(store, runID)) {
        result.warnings.push_back(std::move(warning));
    }
    return result;
}

std::vector<std::string> ClientSyncEngine::recordLaterSetAsides(const ClientStatusStore& store,
                                                                const std::string& runID) const {
    // What a write after the run's record moved aside (the report's, or a preparation that
    // came late) goes with the run's result: once the program ends, nothing else would
    // tell of it or log it.
    try {
        return store.recordSetAsides(runID);
    } catch (const std::exception&) {
        return store.untoldWarnings();  // (left for the next record of this process to log)
    }
}

void ClientSyncEngine::report(const ClientStatusStore& store, const ClientSyncResult& result,
                              std::int64_t changedFiles, const std::vector<contracts::FileInventoryEntry>& inventory,
                              const std::vector<ClientDefaultHealthRow>& defaultsHealth,
                              const std::optional<std::string>& networkProtocol, const std::stop_token& stop,
                              std::exception_ptr failure) {
    if (!configuration_.hasToken() || stop.stop_requested()) {
        return;
    }
    // A stop ends the report where it is: what was not sent is not a failure of the server's.
    auto remember = [&](const char* key, const std::string& text) {
        if (stop.stop_requested()) {
            return;
        }
        try {
            store.recordClientState(key, text);
        } catch (const std::exception&) {
        }
    };
    const std::string clientID = validClientID(rawClientID());
    const std::string status = result.result == "ok"
                                   ? (anyNeedsAttention(defaultsHealth) ? "needs_defaults_repair" : "synced")
                                   : failedRunStatus(failure);
    contracts::ClientStatusReport statusReport;
    statusReport.clientID = clientID;
    statusReport.reportedAt = result.finishedAt;
    statusReport.installedReleaseID = result.targetReleaseID;
    statusReport.targetReleaseID = result.targetReleaseID;
    statusReport.status = status;
    statusReport.manifestEntries = result.manifestEntries;
    statusReport.changedFiles = changedFiles;
    if (result.result != "ok") {
        statusReport.lastError = result.message;
    }
    statusReport.message = networkProtocol ? result.message + " transport=" + *networkProtocol : result.message;
    statusReport.osSummary = platform::operatingSystemVersionText();
    statusReport.arch = machineArchitecture();

    std::unique_ptr<ClientWebTransportControlChannel> channel;
    try {
        channel = requireWebTransportChannel(*configuration_.clientAPIToken, clientID, stop);
    } catch (const std::exception& e) {
        remember("last_webtransport_report_error", e.what());
        return;
    }
    try {
        (void)channel->reportStatus(statusReport, "sync_run_report");
    } catch (const std::exception& e) {
        remember("last_webtransport_report_error", e.what());
    }
    if (stop.stop_requested()) {
        return;
    }
    try {
        contracts::ClientInventoryUpload upload;
        upload.clientID = clientID;
        upload.reportedAt = result.finishedAt;
        for (const auto& entry : inventory) {
            upload.files.push_back(contracts::ClientInventoryFile{std::string(contracts::rawValue(entry.section)),
                                                                  entry.name, entry.sizeBytes, entry.sha256,
                                                                  "verified"});
        }
        (void)channel->uploadInventory(upload);
    } catch (const std::exception& e) {
        remember("last_webtransport_inventory_error", e.what());
    }
    if (stop.stop_requested()) {
        return;
    }
    try {
        contracts::ClientDefaultsEventUpload upload;
        upload.clientID = clientID;
        upload.reportedAt = result.finishedAt;
        upload.defaultsOK = !anyNeedsAttention(defaultsHealth);
        for (const auto& row : defaultsHealth) {
            upload.events.push_back(
                contracts::ClientDefaultsEvent{row.id, rawValue(row.status), row.desiredValue, row.observedValue});
        }
        (void)channel->uploadDefaultsEvents(upload);
    } catch (const std::exception& e) {
        remember("last_webtransport_defaults_error", e.what());
    }
}

contracts::MinecraftClientDefaults ClientSyncEngine::standardDefaults(const std::optional<std::string>& javaExecutablePath) {
    return standardClientDefaults(javaExecutablePath);
}

}  // namespace marrowdale::client
