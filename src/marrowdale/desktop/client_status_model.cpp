/*
 * Keeps the state behind a status window and runs the slow work (status checks, syncs and a
 * control watcher) off the main thread. A main-thread call sets a busy flag or message and hands
 * copies of the configuration and a stop token to the executor's background side. The result is
 * posted back to the main side, which stores it, tells the observers and, after a sync or a
 * watcher line, asks for another check. Background code does not touch the model's fields: it
 * carries a weak handle that the posted step locks, so results for a destroyed model are dropped.
 */
#include "marrowdale/desktop/client_status_model.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/client_status_service.h"
#include "marrowdale/client/client_sync_engine.h"
#include "marrowdale/client/control/client_control_watcher.h"

namespace marrowdale::desktop {

/// The end of one watcher task, and what starts once it has come.
struct ClientStatusModel::ControlTask {
    // Guards ended and next, because startControlWatcher() calls then() on the main thread while
    // end() runs on the thread where the watcher finishes.
    std::mutex mutex;
    bool ended = false;
    std::function<void()> next;

    /// Runs `start` once this task has ended: at once when it has, else when it ends.
    void then(std::function<void()> start) {
        {
            // Testing ended and storing next under one lock leaves no gap: if end() could run
            // between the two, the stored start would never be called.
            std::lock_guard lock(mutex);
            if (!ended) {
                next = std::move(start);
                return;
            }
        }
        // Called with the lock released, so the started work may use this object without deadlock.
        start();
    }

    // Marks the end and takes the waiting start out of next in one locked step, so it runs once. A
    // single slot is enough because startControlWatcher() swaps in a new task each time, which
    // gives a task at most one successor.
    void end() {
        std::function<void()> start;
        {
            std::lock_guard lock(mutex);
            ended = true;
            start = std::move(next);
        }
        if (start) {
            start();
        }
    }
};

using client::ClientStatusConfiguration;
using client::ClientStatusSnapshot;
using client::ClientSyncConfiguration;
using client::ClientSyncResult;

// Each operation builds its service, engine or watcher inside the call, so none of these objects
// carries state from one run to the next.
ModelServices ModelServices::standard() {
    ModelServices services;
    services.checkAndRecord = [](const ClientStatusConfiguration& configuration, std::stop_token stop) {
        return client::ClientStatusService(configuration).checkAndRecord(std::move(stop));
    };
    services.sync = [](const ClientSyncConfiguration& configuration, std::stop_token stop) {
        return client::ClientSyncEngine(configuration).sync(true, std::move(stop));
    };
    services.watch = [](const ClientSyncConfiguration& configuration, std::stop_token stop,
                        const std::function<void(const std::string&)>& log) {
        client::ClientControlWatcher watcher(configuration, 25, 700'000'000ULL, 3'000'000'000ULL);
        try {
            (void)watcher.run(std::nullopt, log, stop);
        } catch (const client::ClientControlWatcherError& error) {
            // Cancellation is an ordinary end and returns quietly. Other errors travel on to the
            // task in startControlWatcher(), which turns them into a control message.
            if (error.kind() != client::ClientControlWatcherError::Case::cancelled) {
                throw;
            }
        }
    };
    return services;
}

// serverURL_ is read from configuration_ because the parameter has been moved from by then; this
// relies on configuration_ being declared before serverURL_. self_ owns only a pointer to the
// model, not the model itself, and its lifetime tells posted steps whether the model still exists.
ClientStatusModel::ClientStatusModel(ClientStatusConfiguration configuration, std::shared_ptr<ModelExecutor> executor,
                                     ModelServices services)
    : configuration_(std::move(configuration)),
      executor_(std::move(executor)),
      services_(std::move(services)),
      serverURL_(configuration_.serverURL),
      self_(std::make_shared<ClientStatusModel*>(this)) {}

// Asks the watcher and any check or sync to stop, but does not wait for them. Dropping self_ makes
// every later weak.lock() fail; posted steps run on the same thread as this destructor, so none
// can meet a half-destroyed model.
ClientStatusModel::~ClientStatusModel() {
    cancelControlTask();
    syncStop_.request_stop();
    self_.reset();
}

std::uint64_t ClientStatusModel::observe(std::function<void(ModelProperty)> observer) {
    // Ids only count up, so a stale id cannot remove an observer added later.
    const std::uint64_t id = nextObserverID_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void ClientStatusModel::unobserve(std::uint64_t id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void ClientStatusModel::changed(ModelProperty property) {
    // By id: an observer may add or remove observers (its own window among them) while
    // it is told; a removed one is not called again.
    std::vector<std::uint64_t> ids;
    ids.reserve(observers_.size());
    for (const auto& entry : observers_) {
        ids.push_back(entry.first);
    }
    for (std::uint64_t id : ids) {
        auto it = std::find_if(observers_.begin(), observers_.end(), [id](const auto& e) { return e.first == id; });
        if (it != observers_.end()) {
            const auto observer = it->second;  // a copy: the entry may go while it runs
            observer(property);
        }
    }
}

void ClientStatusModel::setServerURL(const std::string& text) {
    // Unchanged text raises no notice, which also keeps an observer that writes the same text back
    // from looping.
    if (text == serverURL_) {
        return;
    }
    serverURL_ = text;
    changed(ModelProperty::serverURL);
}

void ClientStatusModel::refresh() {
    if (isRefreshing_) {
        return;
    }
    isRefreshing_ = true;
    changed(ModelProperty::isRefreshing);
    std::weak_ptr<ClientStatusModel*> weak = self_;
    // The closure owns its copies, so it can finish after the model is gone, and a later
    // applyServerURL() does not alter the configuration of a check under way.
    executor_->runInBackground([executor = executor_, check = services_.checkAndRecord, copy = configuration_,
                                stop = syncStop_.get_token(), weak] {
        ClientStatusSnapshot snapshot = check(copy, stop);
        executor->postToMain([weak, snapshot = std::move(snapshot)]() mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            ClientStatusModel& model = **self;
            model.snapshot_ = std::move(snapshot);
            model.changed(ModelProperty::snapshot);
            // What the check's record had to tell stays in the sync message, under the
            // message of the last sync (if any).
            if (model.addWarnings(model.snapshot_->warnings)) {
                model.changed(ModelProperty::syncMessage);
            }
            // The flag falls after the snapshot is announced, so a refresh() called by an observer
            // during that notice does nothing.
            model.isRefreshing_ = false;
            model.changed(ModelProperty::isRefreshing);
        });
    });
}

std::optional<std::string> ClientStatusModel::acceptedServerURL(const std::string& text) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) {
            return std::nullopt;  // not a URL
        }
    }
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::string scheme = text.substr(0, colon);
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    const auto parts = client::parseURL(text);
    if (!parts || parts->host.empty()) {
        return std::nullopt;
    }
    return text;
}

void ClientStatusModel::applyServerURL() {
    const auto url = acceptedServerURL(serverURL_);
    if (!url) {
        return;
    }
    // Stored before the two calls below, since both the watcher's configuration and the check's
    // copy are taken from configuration_.
    configuration_.serverURL = *url;
    startControlWatcher();
    refresh();
}

ClientSyncConfiguration ClientStatusModel::syncConfiguration() const {
    ClientSyncConfiguration sync;
    sync.serverURL = configuration_.serverURL;
    sync.minecraftDirectory = configuration_.minecraftDirectory;
    sync.marrowdaleHome = configuration_.marrowdaleHome;
    sync.databaseURL = configuration_.databaseURL;
    sync.allowWhileMinecraftRunning = false;
    sync.reportToServer = true;
    sync.manageJavaRuntime = true;
    sync.clientID = std::nullopt;
    // Read from the environment on every call, so startControlWatcher() decides on the token as it
    // is at that moment.
    sync.clientAPIToken = client::clientAPITokenFromEnvironment();
    sync.retryPolicy = client::ClientHTTPRetryPolicy(4, 300.0, 700'000'000ULL);
    return sync;
}

// Only requests the stop. controlTask_ stays in place, so the next watcher can still wait for this
// one to return.
void ClientStatusModel::cancelControlTask() {
    if (controlStop_) {
        controlStop_->request_stop();
    }
    // Lines and failures of a superseded watcher no longer reach the model.
    ++controlGeneration_;
}

void ClientStatusModel::startControlWatcher() {
    cancelControlTask();
    const ClientSyncConfiguration sync = syncConfiguration();
    if (!sync.hasToken()) {
        controlMessage_ = kWaitingForCredentials;
        changed(ModelProperty::controlMessage);
        return;
    }
    controlMessage_ = kControlConnected;
    changed(ModelProperty::controlMessage);
    auto stop = std::make_shared<std::stop_source>();
    controlStop_ = stop;
    // Taken after cancelControlTask() has raised the counter. If it went from 4 to 5, this
    // watcher's lines carry 5 and lines still queued from the earlier one carry 4, which the test
    // in apply discards.
    const std::uint64_t generation = controlGeneration_;
    std::weak_ptr<ClientStatusModel*> weak = self_;
    auto executor = executor_;
    // Carries a watcher's text to the main thread. thenRefresh is true for a logged line, which
    // may be a warning and leads to a new check, and false for the final failure, which only
    // replaces the control message.
    auto apply = [executor, weak, generation](std::string message, bool thenRefresh) {
        executor->postToMain([weak, generation, message = std::move(message), thenRefresh] {
            auto self = weak.lock();
            if (!self || (**self).controlGeneration_ != generation) {
                return;
            }
            ClientStatusModel& model = **self;
            const std::string_view warningPrefix = client::ClientControlWatcher::kWarningPrefix;
            // The watcher's own prefix is cut off here because composeSyncMessage() puts
            // kWarningPrefix before each warning.
            if (thenRefresh && message.starts_with(warningPrefix)) {
                // What the watcher moved aside stays under the sync message, like a check's.
                if (model.addWarnings({message.substr(warningPrefix.size())})) {
                    model.changed(ModelProperty::syncMessage);
                }
            } else if (thenRefresh && message.starts_with(client::ClientControlWatcher::kSyncWarningPrefix)) {
                // So does each warning of a sync the watcher ran, whole (it names the event),
                // instead of giving way to the next line as the control message would: the
                // watcher has told it, and no later check tells it again.
                if (model.addWarnings({message})) {
                    model.changed(ModelProperty::syncMessage);
                }
            } else {
                model.controlMessage_ = message;
                model.changed(ModelProperty::controlMessage);
            }
            if (thenRefresh) {
                model.refresh();
            }
        });
    };
    // The watcher it replaces has been asked to stop; the new one starts once that one has
    // returned (at once when it has), so two watchers never run side by side. One that is
    // replaced in turn before it starts is not run.
    auto task = std::make_shared<ControlTask>();
    const std::shared_ptr<ControlTask> previous = std::exchange(controlTask_, task);
    auto start = [executor = executor_, watch = services_.watch, sync, stop, apply, task] {
        executor->runInBackground([watch, sync, stop, apply, task] {
            // Declared first so that its destructor runs on every way out, including the early
            // return and a failure. Without it, a successor waiting in then() would never start.
            struct EndOnExit {
                ControlTask& task;
                ~EndOnExit() { task.end(); }
            } endOnExit{*task};
            if (stop->stop_requested()) {
                return;
            }
            try {
                watch(sync, stop->get_token(), [&apply](const std::string& line) { apply(line, true); });
            } catch (const std::exception& error) {
                apply(std::string(kControlStoppedPrefix) + error.what(), false);
            }
        });
    };
    if (previous) {
        previous->then(std::move(start));
    } else {
        start();
    }
}

void ClientStatusModel::syncNow() {
    if (isSyncing_) {
        return;
    }
    isSyncing_ = true;
    changed(ModelProperty::isSyncing);
    syncOutcome_.reset();
    // toldWarnings_ is deliberately left alone: clearing it too would let warnings already shown
    // appear again after this sync.
    shownWarnings_.clear();
    syncMessage_.reset();
    changed(ModelProperty::syncMessage);
    std::weak_ptr<ClientStatusModel*> weak = self_;
    executor_->runInBackground([executor = executor_, run = services_.sync, sync = syncConfiguration(),
                                stop = syncStop_.get_token(), weak] {
        std::string message;
        std::vector<std::string> warnings;
        try {
            const ClientSyncResult result = run(sync, stop);
            message = result.message + " " + std::to_string(result.filesDownloaded) + " downloaded, " +
                      std::to_string(result.filesVerified) + " verified.";
            warnings = result.warnings;
        } catch (const client::ClientSyncFailedWithWarnings& failed) {
            // Handled ahead of the general case so that the warnings the failure carries are kept;
            // a failure caught below leaves the list empty.
            message = std::string(kSyncFailedPrefix) + failed.what();
            warnings = failed.warnings();
        } catch (const std::exception& error) {
            message = std::string(kSyncFailedPrefix) + error.what();
        }
        executor->postToMain([weak, message = std::move(message), warnings = std::move(warnings)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            ClientStatusModel& model = **self;
            // Warnings a status check told while the run was under way stay under it.
            model.syncOutcome_ = message;
            model.addWarnings(warnings);
            // Needed even after addWarnings(), which composes only when a warning was new; a sync
            // without new warnings would otherwise leave its outcome unseen.
            model.composeSyncMessage();
            model.changed(ModelProperty::syncMessage);
            model.isSyncing_ = false;
            model.changed(ModelProperty::isSyncing);
            model.refresh();
        });
    });
}

bool ClientStatusModel::addWarnings(const std::vector<std::string>& warnings) {
    bool added = false;
    for (const std::string& warning : warnings) {
        // insert() reports whether the text was new, so a duplicate is skipped within one list as
        // well as across operations: with "a" already told, {"a", "b", "b"} adds just "b".
        if (toldWarnings_.insert(warning).second) {
            shownWarnings_.push_back(warning);
            added = true;
        }
    }
    if (added) {
        composeSyncMessage();
    }
    return added;
}

// Joins the parts with line breaks and none at the start. Outcome "Done" with warnings a and b
// gives "Done", "Warning: a" and "Warning: b" on three lines; without an outcome the first warning
// opens the message. With neither, the message is none rather than empty text.
void ClientStatusModel::composeSyncMessage() {
    if (!syncOutcome_ && shownWarnings_.empty()) {
        syncMessage_.reset();
        return;
    }
    std::string message = syncOutcome_.value_or("");
    for (const std::string& warning : shownWarnings_) {
        message += (message.empty() ? "" : "\n") + std::string(kWarningPrefix) + warning;
    }
    syncMessage_ = std::move(message);
}

// Tests the start of the text only, so warnings below the outcome do not matter. The literal
// repeats the beginning of kSyncFailedPrefix, and the two must change together.
bool ClientStatusModel::isFailureSyncMessage(const std::string& message) {
    return message.rfind("Sync failed", 0) == 0;
}

// The literal must likewise stay a beginning of kControlStoppedPrefix, which startControlWatcher()
// puts before the error text.
bool ClientStatusModel::isFailureControlMessage(const std::string& message) {
    return message.rfind("Control channel stopped", 0) == 0;
}

}  // namespace marrowdale::desktop
