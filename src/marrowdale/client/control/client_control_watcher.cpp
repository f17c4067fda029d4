#include "marrowdale/client/control/client_control_watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "marrowdale/client/client_status_store.h"
#include "marrowdale/client/client_sync_engine.h"
#include "marrowdale/client/client_text.h"
#include "marrowdale/client/control/client_control_http.h"
#include "marrowdale/client/control/client_webtransport_exchange.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/host_info.h"

namespace marrowdale::client {

namespace {

/// Waits for the given time or until a stop is requested; false when stopped.
bool pause(std::uint64_t nanoseconds, const std::stop_token& stop,
           const std::function<void(std::uint64_t)>& began) {
    if (stop.stop_requested()) {
        return false;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    bool announced = false;
    (void)wake.wait_for(lock, stop, std::chrono::nanoseconds(nanoseconds), [&] {
        const bool stopped = stop.stop_requested();
        if (!announced) {
            announced = true;
            if (began) {
                began(nanoseconds);  // after the wait's check, before it sleeps
            }
        }
        return stopped;
    });
    // The stop token, not the wait's result, tells a stop from the end of the time: a stop
    // that lands between the wait's check and its sleep can end the wait as if the time had
    // run out, without the predicate being asked again.
    return !stop.stop_requested();
}

/// A failure that a stop request caused: a request or pause the stop ended.
bool endedByStop(const std::exception& error) {
    if (const auto* http = dynamic_cast<const ClientHTTPError*>(&error)) {
        return http->kind() == ClientHTTPError::Case::stopped;
    }
    return dynamic_cast<const ControlRequestStopped*>(&error) != nullptr ||
           dynamic_cast<const ClientControlWatcherError*>(&error) != nullptr;
}

void recordState(const ClientStatusStore& store, const std::string& key, const std::string& value) {
    try {
        store.recordClientState(key, value);
    } catch (const std::exception&) {
        // The rows are a record for the user; the loop does not depend on them.
    }
}

/// Logs what the database writes of this process moved aside and nobody has told of yet
/// (the first write of the watcher finding an unreadable file, say): at once, not with the
/// next sync's record, which logs it without telling it again.
void sayUntoldWarnings(const ClientStatusStore& store, const std::function<void(const std::string&)>& say) {
    for (const std::string& warning : store.untoldWarnings()) {
        say(ClientControlWatcher::kWarningPrefix + warning);
    }
}

}  // namespace

ClientControlWatcherError ClientControlWatcherError::cancelled() {
    return ClientControlWatcherError(Case::cancelled, "control watcher stopped");
}

ClientControlWatcher::ClientControlWatcher(ClientSyncConfiguration syncConfiguration, std::int64_t waitSeconds,
                                           std::uint64_t idleDelayNanoseconds, std::uint64_t errorDelayNanoseconds,
                                           std::shared_ptr<ClientControlServices> control, SyncRunner runSync)
    : syncConfiguration_(std::move(syncConfiguration)),
      waitSeconds_(std::clamp<std::int64_t>(waitSeconds, 1, 30)),
      idleDelayNanoseconds_(idleDelayNanoseconds),
      errorDelayNanoseconds_(errorDelayNanoseconds),
      control_(control ? std::move(control) : defaultControlServices()),
      runSync_(std::move(runSync)) {}

bool ClientControlWatcher::requiresImmediateSync(const contracts::ControlEvent& event) {
    using contracts::ControlEventType;
    switch (event.eventType) {
        case ControlEventType::releaseAvailable:
        case ControlEventType::syncRequired:
        case ControlEventType::defaultsChanged:
        case ControlEventType::clientSyncRequested:
            return true;
        default:
            return false;
    }
}

std::string ClientControlWatcher::validClientID(const std::optional<std::string>& raw) {
    return cleanedClientID(raw.value_or("")).value_or("marrowdale-client");
}

ClientControlWatcherResult ClientControlWatcher::run(std::optional<std::int64_t> maxCycles,
                                                     const std::function<void(const std::string&)>& log,
                                                     std::stop_token stop) {
    if (!syncConfiguration_.hasToken()) {
        throw contracts::ContractValidationError("client API token is required for the control channel");
    }
    const std::string clientID =
        validClientID(syncConfiguration_.clientID ? syncConfiguration_.clientID : platform::hostName());
    const ClientControlChannel channel(
        ClientControlChannelConfiguration{syncConfiguration_.serverURL, clientID, *syncConfiguration_.clientAPIToken},
        control_);
    // Every write of the watcher takes its stop: one that waits for a trial open of the
    // database (after a run that did not end cleanly) ends with it.
    const ClientStatusStore store(syncConfiguration_.databaseURL, stop);
    // The database stays open for the watcher's life (a row is written every cycle); the
    // syncs it starts and this process's status checks use the same open file, and
    // another process that needs it is handed it on request.
    const contracts::DuckDBDatabase::KeepOpen keepDatabaseOpen(
        contracts::DuckDBDatabase(syncConfiguration_.databaseURL, false));
    const auto say = [&log](const std::string& line) {
        if (log) {
            log(line);
        }
    };

    ClientControlWatcherResult result;
    while (!stop.stop_requested() && !(maxCycles && result.cycles >= *maxCycles)) {
        ++result.cycles;
        try {
            const contracts::ControlEventBatch batch =
                channel.readyChannel(stop)->fetchEvents(result.lastEventID, 50);
            if (const std::optional<std::string> protocol = channel.lastNegotiatedProtocol()) {
                recordState(store, "last_control_network_protocol", *protocol);
                sayUntoldWarnings(store, say);
            }
            if (batch.events.empty()) {
                if (!pause(idleDelayNanoseconds_, stop, pauseBegins_)) {
                    throw ClientControlWatcherError::cancelled();
                }
                continue;
            }
            // A stop is looked at before each step of each event: the run ends after the
            // step under way, and an event it did not acknowledge is left to the server,
            // which hands it out again to the next run.
            for (const contracts::ControlEvent& event : batch.events) {
                if (stop.stop_requested()) {
                    break;
                }
                const std::string type(contracts::rawValue(event.eventType));
                say("control event " + type + ": " + event.title);
                recordState(store, "last_control_event_id", event.eventID);
                recordState(store, "last_control_event_type", type);
                sayUntoldWarnings(store, say);
                if (requiresImmediateSync(event)) {
                    if (stop.stop_requested()) {
                        break;
                    }
                    ++result.syncsRun;
                    recordState(store, "last_control_sync_trigger", type);
                    const auto sayWarnings = [&](const std::vector<std::string>& warnings) {
                        for (const std::string& warning : warnings) {
                            say(kSyncWarningPrefix + event.eventID + ": " + warning);
                        }
                    };
                    try {
                        const ClientSyncResult sync = runSync_ ? runSync_(syncConfiguration_)
                                                               : ClientSyncEngine(syncConfiguration_, control_)
                                                                     .sync(true, stop);
                        say("sync finished for " + event.eventID + ": " + sync.message);
                        sayWarnings(sync.warnings);
                    } catch (const ClientSyncFailedWithWarnings& failed) {
                        say("sync failed for " + event.eventID + ": " + failed.what());
                        sayWarnings(failed.warnings());
                    } catch (const std::exception& error) {
                        say("sync failed for " + event.eventID + ": " + error.what());
                    }
                    // (what the run moved aside and did not tell of)
                    sayUntoldWarnings(store, say);
                }
                if (stop.stop_requested()) {
                    break;
                }
                // Counted as handled also when the acknowledgement fails: the next fetch
                // continues after it.
                ++result.eventsHandled;
                result.lastEventID = event.eventID;
                channel.acknowledge(event, stop);
            }
        } catch (const std::exception& error) {
            // A request the stop ended is told as the stop it is.
            const bool stopped = stop.stop_requested() && endedByStop(error);
            say(std::string("control channel error: ") +
                (stopped ? ClientControlWatcherError::cancelled().what() : error.what()));
            if (stopped || !pause(errorDelayNanoseconds_, stop, pauseBegins_)) {
                throw ClientControlWatcherError::cancelled();
            }
        }
    }
    return result;
}

}  // namespace marrowdale::client
