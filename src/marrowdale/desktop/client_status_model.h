#pragma once
// What the status window shows and what its controls do, in plain C++: the status
// configuration, the last snapshot, the busy flags of a refresh and of a sync, the last
// sync and control-channel messages, and the control watcher. Every member is used on
// one thread (the GUI thread); the work runs through the executor's background side and
// its results come back through the executor's main side.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "marrowdale/client/client_status_types.h"
#include "marrowdale/client/client_sync_configuration.h"

namespace marrowdale::desktop {

/// Where the model's work runs and where its results are applied.
class ModelExecutor {
public:
    virtual ~ModelExecutor() = default;
    /// Runs `work` away from the main thread.
    virtual void runInBackground(std::function<void()> work) = 0;
    /// Queues `work` to run on the main thread later (never inline).
    virtual void postToMain(std::function<void()> work) = 0;
};

/// The operations the model starts; the defaults are the client core's.
struct ModelServices {
    /// One status check, recorded in the local database, ended early by a request on the
    /// token; never throws.
    std::function<client::ClientStatusSnapshot(const client::ClientStatusConfiguration&, std::stop_token)>
        checkAndRecord;
    /// One sync run with force, ended early by a request on the token; throws its failure.
    std::function<client::ClientSyncResult(const client::ClientSyncConfiguration&, std::stop_token)> sync;
    /// The control watcher: runs until stopped; logs one line per call (a line that begins
    /// with ClientControlWatcher::kWarningPrefix tells of a database moved aside, one with
    /// ClientControlWatcher::kSyncWarningPrefix of a warning of a sync it ran); throws its
    /// failure.
    std::function<void(const client::ClientSyncConfiguration&, std::stop_token,
                       const std::function<void(const std::string&)>&)>
        watch;

    static ModelServices standard();
};

enum class ModelProperty { serverURL, snapshot, isRefreshing, isSyncing, syncMessage, controlMessage };

class ClientStatusModel {
public:
    static constexpr const char* kWaitingForCredentials = "Control channel waiting for client credentials.";
    static constexpr const char* kControlConnected = "Control channel connected.";
    static constexpr const char* kSyncFailedPrefix = "Sync failed: ";
    /// Each warning of a sync run (see ClientSyncResult::warnings) follows its message on a
    /// line of its own, after this; those of a status check (ClientStatusSnapshot::warnings)
    /// and the watcher's lines about files moved aside (its warning lines and its sync
    /// warning lines, whole) follow the sync message that is shown, or become the sync
    /// message. The lines stay
    /// until the next sync starts; a warning the model has shown once is not shown again,
    /// whichever operation hands it over again.
    static constexpr const char* kWarningPrefix = "Warning: ";
    static constexpr const char* kControlStoppedPrefix = "Control channel stopped: ";

    ClientStatusModel(client::ClientStatusConfiguration configuration, std::shared_ptr<ModelExecutor> executor,
                      ModelServices services = ModelServices::standard());
    ~ClientStatusModel();
    ClientStatusModel(const ClientStatusModel&) = delete;
    ClientStatusModel& operator=(const ClientStatusModel&) = delete;

    [[nodiscard]] const std::string& serverURL() const { return serverURL_; }
    [[nodiscard]] const std::optional<client::ClientStatusSnapshot>& snapshot() const { return snapshot_; }
    [[nodiscard]] bool isRefreshing() const { return isRefreshing_; }
    [[nodiscard]] bool isSyncing() const { return isSyncing_; }
    [[nodiscard]] const std::optional<std::string>& syncMessage() const { return syncMessage_; }
    [[nodiscard]] const std::optional<std::string>& controlMessage() const { return controlMessage_; }
    [[nodiscard]] const client::ClientStatusConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] bool hasControlTask() const { return controlStop_ != nullptr; }

    /// Observers hear of every change of a property, after it is stored. Returns the
    /// observer's id for unobserve(); an observer that outlives its target must be removed.
    std::uint64_t observe(std::function<void(ModelProperty)> observer);
    /// Removes an observer; unknown ids are ignored.
    void unobserve(std::uint64_t id);

    /// The server-URL field's text (nothing else reads it until applyServerURL()).
    void setServerURL(const std::string& text);
    /// Starts one status check unless one is running.
    void refresh();
    /// Takes the server-URL field's text when it is an http or https URL, then restarts the
    /// control watcher and asks for a refresh; anything else is ignored silently.
    void applyServerURL();
    /// (Re)starts the control watcher, or shows that no client API token is set.
    void startControlWatcher();
    /// Starts one sync run unless one is running; the model's end asks it to stop.
    void syncNow();

    /// The sync configuration of "Sync Now" and the watcher, built afresh on each call.
    [[nodiscard]] client::ClientSyncConfiguration syncConfiguration() const;
    /// The http or https URL in the text, or none.
    [[nodiscard]] static std::optional<std::string> acceptedServerURL(const std::string& text);
    /// A sync message that is a failure (shown red).
    [[nodiscard]] static bool isFailureSyncMessage(const std::string& message);
    /// A control message that is a failure (shown red).
    [[nodiscard]] static bool isFailureControlMessage(const std::string& message);

private:
    void changed(ModelProperty property);
    void cancelControlTask();
    /// Adds the warnings not shown before under the sync message; true when there were any.
    bool addWarnings(const std::vector<std::string>& warnings);
    /// The sync message from the last sync's outcome and the warnings shown under it.
    void composeSyncMessage();

    client::ClientStatusConfiguration configuration_;
    std::shared_ptr<ModelExecutor> executor_;
    ModelServices services_;
    std::string serverURL_;
    std::optional<client::ClientStatusSnapshot> snapshot_;
    bool isRefreshing_ = false;
    bool isSyncing_ = false;
    std::optional<std::string> syncMessage_;
    // The parts of the sync message: the last sync's outcome, and the warnings under it.
    std::optional<std::string> syncOutcome_;
    std::vector<std::string> shownWarnings_;
    // Every warning shown since the model began (each is shown once).
    std::set<std::string> toldWarnings_;
    std::optional<std::string> controlMessage_;
    std::shared_ptr<std::stop_source> controlStop_;
    // Requested when the model ends: stops a "Sync Now" run and a status check under way.
    std::stop_source syncStop_;
    // The last watcher task started: a new one begins only once it has ended.
    struct ControlTask;
    std::shared_ptr<ControlTask> controlTask_;
    std::uint64_t controlGeneration_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void(ModelProperty)>>> observers_;
    std::uint64_t nextObserverID_ = 1;
    // Results that arrive after the model is gone are dropped.
    std::shared_ptr<ClientStatusModel*> self_;
};

}  // namespace marrowdale::desktop
