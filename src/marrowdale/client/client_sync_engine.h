#pragma once
// One sync run: from the server's current release to the installed files, the client
// defaults, the markers, the local record and the server report.

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "marrowdale/client/client_default_health.h"
#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/client_status_store.h"
#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/client/control/client_control_channel.h"
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/current_release.h"
#include "marrowdale/contracts/file_inventory.h"
#include "marrowdale/contracts/minecraft_client_defaults.h"

namespace marrowdale::client {

class ClientSyncEngine {
public:
    /// Touches neither the file system nor the network. Without `control`, the control
    /// channel of this build is used.
    explicit ClientSyncEngine(ClientSyncConfiguration configuration,
                              std::shared_ptr<ClientControlServices> control = nullptr);

    /// One complete run. Runs on one data home are serialised by an advisory lock
    /// (data home/.sync.lock): a second run waits. `force` changes nothing. A request on
    /// `stop` ends the run with ClientSyncError::stopped: seen between its steps, between
    /// files and in every wait (within about a second): the run lock and the Java runtime
    /// lock, the control channel's preflight, name resolution and requests, each transfer
    /// (the release, the manifest, the files, the Java runtime archive and the loader
    /// installer), and each child process (pgrep, tar, java -version, the loader installer),
    /// killed with its group. The stopped run is recorded in the local database but not
    /// reported to the server; a run stopped while it waited for the run lock did nothing
    /// and ends without a record (the database belongs to the run that holds the lock).
    /// After a run that succeeded, a stop ends its report to the server where it is; the
    /// run's result stands.
    /// A run that fails throws its failure, or ClientSyncFailedWithWarnings around it when it
    /// has warnings.
    ClientSyncResult sync(bool force, std::stop_token stop = {});

    [[nodiscard]] const ClientSyncConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] const ClientStatusStore& store() const { return store_; }

    /// The game or its launcher is running (pgrep over full command lines). A request on
    /// `stop` ends pgrep and throws ClientSyncError::stopped.
    static bool minecraftIsRunning(const std::stop_token& stop = {});
    /// The command-line pattern of the game check.
    static const char* const kGamePattern;

    /// A client id of 8 to 128 characters: letters, numbers and . _ : @ - kept, everything
    /// else one "-", separators trimmed; else "marrowdale-" + machine name.
    static std::string validClientID(const std::optional<std::string>& raw);
    /// The machine's hardware name as `uname -m` prints it, or "unknown".
    static std::string machineArchitecture();
    /// The run's standard client defaults (built-in values), with the given Java path.
    static contracts::MinecraftClientDefaults standardDefaults(const std::optional<std::string>& javaExecutablePath);

private:
    contracts::CurrentRelease fetchCurrentRelease(const std::stop_token& stop);
    contracts::ClientSyncManifest fetchManifest(const contracts::CurrentRelease& release, const std::stop_token& stop);
    std::unique_ptr<ClientWebTransportControlChannel> requireWebTransportChannel(const std::string& token,
                                                                                 const std::string& clientID,
                                                                                 const std::stop_token& stop);
    contracts::MinecraftClientDefaults minecraftDefaults(const std::stop_token& stop);
    std::string rawClientID() const;
    /// Logs what the writes after the run's record moved aside as the run's warnings, and
    /// returns those not told yet (also when that write fails).
    std::vector<std::string> recordLaterSetAsides(const ClientStatusStore& store, const std::string& runID) const;
    /// Sends the run's report; `failure` is what ended a run that failed (its kind, never
    /// its text, decides the reported status).
    void report(const ClientStatusStore& store, const ClientSyncResult& result, std::int64_t changedFiles,
                const std::vector<contracts::FileInventoryEntry>& inventory,
                const std::vector<ClientDefaultHealthRow>& defaultsHealth,
                const std::optional<std::string>& networkProtocol, const std::stop_token& stop,
                std::exception_ptr failure);

    ClientSyncConfiguration configuration_;
    ClientStatusStore store_;
    ClientHTTPClient http_;
    std::shared_ptr<ClientControlServices> control_;
};

}  // namespace marrowdale::client
