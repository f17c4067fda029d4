#pragma once
// The control-event loop: fetches the server's control events over WebTransport, records
// them in the status database, runs a sync for the events that ask for one and
// acknowledges every event.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/client/control/client_control_channel.h"
#include "marrowdale/contracts/control_event.h"

namespace marrowdale::client {

struct ClientControlWatcherResult {
    std::int64_t cycles = 0;
    std::int64_t eventsHandled = 0;
    std::int64_t syncsRun = 0;
    std::optional<std::string> lastEventID;

    bool operator==(const ClientControlWatcherResult&) const = default;
};

/// The watcher's own error: a pause that was cut short by a stop request.
class ClientControlWatcherError : public std::exception {
public:
    enum class Case { cancelled };  // "control watcher stopped"

    static ClientControlWatcherError cancelled();

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    ClientControlWatcherError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Case kind_;
    std::string text_;
};

class ClientControlWatcher {
public:
    /// The start of a line that tells of a database file moved aside (see run()).
    static constexpr const char* kWarningPrefix = "warning: ";
    /// The start of a line that tells of a warning of a sync the watcher ran (see run()).
    static constexpr const char* kSyncWarningPrefix = "sync warning for ";

    /// Runs one sync with the given configuration (the watcher's default: a
    /// ClientSyncEngine with the watcher's control services).
    using SyncRunner = std::function<ClientSyncResult(const ClientSyncConfiguration&)>;

    /// `waitSeconds` is clamped to 1..30. Without `control`, the control services of this
    /// build; without `runSync`, the sync engine, which a stop of run() also ends in the
    /// middle of its downloads.
    ClientControlWatcher(ClientSyncConfiguration syncConfiguration, std::int64_t waitSeconds,
                         std::uint64_t idleDelayNanoseconds, std::uint64_t errorDelayNanoseconds,
                         std::shared_ptr<ClientControlServices> control = nullptr, SyncRunner runSync = nullptr);

    /// Runs cycles until the limit (none: no limit) or until `stop` is requested (seen
    /// before each cycle and before each step of an event; it ends any pause, preflight and
    /// control request at once, and the default sync within about a second, also in the
    /// middle of a download; a cycle it cut short is logged as "control channel error:
    /// control watcher stopped"; an event whose acknowledgement was not sent is left for
    /// the next run, uncounted).
    /// Without a client API token it fails at once with "client API token is required for
    /// the control channel". A sync it runs is logged as "sync finished for <event id>:
    /// <message>" or "sync failed for <event id>: <error>", then one line "sync warning for
    /// <event id>: <warning>" per warning of the run (either way), among them what the run's
    /// writes after its record moved aside. A database file that the watcher's own writes
    /// (or a run's that the run did not tell of) moved aside is logged at once as
    /// "warning: <warning>"; each move is logged once. A failed cycle is logged
    /// as "control channel error: <text>" and followed by the error pause; a stop during
    /// that pause throws ClientControlWatcherError::cancelled.
    ClientControlWatcherResult run(std::optional<std::int64_t> maxCycles,
                                   const std::function<void(const std::string&)>& log, std::stop_token stop = {});

    /// release_available, sync_required, defaults_changed and client_sync_requested.
    static bool requiresImmediateSync(const contracts::ControlEvent& event);
    /// The client id the watcher sends: letters, numbers and . _ : @ - kept, every other
    /// character "-", separators trimmed; 8 to 128 characters, else "marrowdale-client".
    /// Absent: the host name.
    static std::string validClientID(const std::optional<std::string>& raw);

    [[nodiscard]] const ClientSyncConfiguration& syncConfiguration() const { return syncConfiguration_; }
    [[nodiscard]] std::int64_t waitSeconds() const { return waitSeconds_; }

    /// Called on the watcher's thread with the pause's length once per pause, from inside
    /// the wait just after it found no stop requested and before it sleeps: a test stops the
    /// watcher in the middle of a pause with it, also at that worst moment.
    void observePauses(std::function<void(std::uint64_t nanoseconds)> observer) { pauseBegins_ = std::move(observer); }

private:
    ClientSyncConfiguration syncConfiguration_;
    std::int64_t waitSeconds_;
    std::uint64_t idleDelayNanoseconds_;
    std::uint64_t errorDelayNanoseconds_;
    std::shared_ptr<ClientControlServices> control_;
    SyncRunner runSync_;
    std::function<void(std::uint64_t nanoseconds)> pauseBegins_;
};

}  // namespace marrowdale::client
