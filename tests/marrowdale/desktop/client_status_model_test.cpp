// The status model over a manual executor and scripted operations: no display, no network.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../client/fake_control_services.h"
#include "manual_executor.h"
#include "marrowdale/client/control/client_control_watcher.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/desktop/client_status_model.h"

namespace marrowdale::desktop {
namespace {

using client::ClientStatusConfiguration;
using client::ClientStatusSnapshot;
using client::ClientSyncConfiguration;
using client::ClientSyncResult;

// Fixture for the tests below. Its three scripted services read the fixture's fields when they
// run, not when they are set up, so a test can change an error or a warning list between two runs
// of the same model. Nothing runs by itself: the model queues work on the manual executor, and the
// test decides when to drain it, which lets a test look at the state between a request and its
// result.
class ClientStatusModelTest : public ::testing::Test {
protected:
    // The token variable is removed first because the model takes its client token from the
    // process environment; one set in the developer's shell would start watchers in tests that
    // expect none.
    ClientStatusModelTest() {
        ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
        // Each call leaves its URL in checkedURLs, so the size of that list is the number of
        // checks that ran and its last entry the server asked most recently.
        services.checkAndRecord = [this](const ClientStatusConfiguration& configuration, std::stop_token) {
            checkedURLs.push_back(configuration.serverURL);
            ClientStatusSnapshot snapshot;
            snapshot.state = client::ClientSyncState::synced;
            snapshot.serverURL = configuration.serverURL;
            snapshot.warnings = checkWarnings;
            return snapshot;
        };
        services.sync = [this](const ClientSyncConfiguration& configuration, std::stop_token) {
            syncConfigurations.push_back(configuration);
            // The script has three outcomes. An error without warnings is a plain exception; an
            // error with warnings is wrapped in the exception type that carries both; no error
            // gives a result, with any warnings in it. The model has to read the error text out of
            // either exception form.
            if (syncError && syncWarnings.empty()) {
                throw std::runtime_error(*syncError);
            }
            if (syncError) {
                throw client::ClientSyncFailedWithWarnings(std::make_exception_ptr(std::runtime_error(*syncError)),
                                                           syncWarnings);
            }
            ClientSyncResult result;
            result.message = "synced after 2 download(s)";
            result.filesDownloaded = 2;
            result.filesVerified = 7;
            result.warnings = syncWarnings;
            return result;
        };
        // Logs the scripted lines in order, then fails if an error is set and otherwise returns at
        // once. It does not wait for its stop request, so a test can drain the executor without
        // ending the watcher first.
        services.watch = [this](const ClientSyncConfiguration&, std::stop_token stop,
                                const std::function<void(const std::string&)>& log) {
            ++watchers;
            stopTokens.push_back(stop);
            for (const auto& line : watcherLines) {
                log(line);
            }
            if (watcherError) {
                throw std::runtime_error(*watcherError);
            }
        };
        configuration.serverURL = "https://marrowdale.example/";
        configuration.minecraftDirectory = "/tmp/game";
        configuration.marrowdaleHome = "/tmp/home";
        configuration.databaseURL = "/tmp/home/client.duckdb";
    }

    // The model has to go first. Its observer appends to changes, which is declared after model_
    // and would therefore be destroyed before it if the order were left to the members. Work still
    // queued is dropped afterwards, while the fixture is whole.
    ~ClientStatusModelTest() override {
        model_.reset();
        executor->clear();
    }

    // Built on the first call, so a test sets configuration and replaces services before it first
    // calls this. After model_.reset() the next call builds another model from the values of that
    // moment, whose observer appends to the same list of changes.
    ClientStatusModel& model() {
        if (!model_) {
            model_ = std::make_unique<ClientStatusModel>(configuration, executor, services);
            model_->observe([this](ModelProperty property) { changes.push_back(property); });
        }
        return *model_;
    }

    ClientStatusConfiguration configuration;
    ModelServices services;
    std::shared_ptr<testing::ManualExecutor> executor = std::make_shared<testing::ManualExecutor>();
    std::unique_ptr<ClientStatusModel> model_;
    // Filled by models made through model() only; the windows that tests construct directly are
    // not observed here.
    std::vector<ModelProperty> changes;
    std::vector<std::string> checkedURLs;
    std::vector<ClientSyncConfiguration> syncConfigurations;
    std::optional<std::string> syncError;
    std::vector<std::string> syncWarnings;
    std::vector<std::string> checkWarnings;
    std::vector<std::string> watcherLines;
    std::optional<std::string> watcherError;
    int watchers = 0;
    // One token for each scripted watcher, in the order they ran. A stop token shares its state
    // with its source, so a test can still ask it about a stop after the watcher has returned.
    std::vector<std::stop_token> stopTokens;
};

TEST_F(ClientStatusModelTest, InitialState) {
    EXPECT_EQ(model().serverURL(), "https://marrowdale.example/");
    EXPECT_FALSE(model().snapshot().has_value());
    EXPECT_FALSE(model().isRefreshing());
    EXPECT_FALSE(model().isSyncing());
    EXPECT_FALSE(model().syncMessage().has_value());
    EXPECT_FALSE(model().controlMessage().has_value());
}

TEST_F(ClientStatusModelTest, RefreshWhileRefreshingChangesNothing) {
    model().refresh();
    EXPECT_TRUE(model().isRefreshing());
    model().refresh();
    // The second refresh() must queue nothing. The executor has not run yet, so the first check is
    // still the single entry.
    EXPECT_EQ(executor->background.size(), 1u);
    executor->drain();
    EXPECT_FALSE(model().isRefreshing());
    ASSERT_TRUE(model().snapshot().has_value());
    // One URL for two calls. The exact list of changes below also shows that the refused call told
    // the observer nothing, since it would have added a fourth entry.
    EXPECT_EQ(checkedURLs.size(), 1u);
    // The snapshot is stored before the flag drops.
    EXPECT_EQ(changes, (std::vector<ModelProperty>{ModelProperty::isRefreshing, ModelProperty::snapshot,
                                                   ModelProperty::isRefreshing}));
}

TEST_F(ClientStatusModelTest, SyncWhileSyncingChangesNothingAndASuccessShowsTheCounts) {
    model().syncNow();
    EXPECT_TRUE(model().isSyncing());
    model().syncNow();
    EXPECT_EQ(executor->background.size(), 1u);
    executor->drain();
    EXPECT_FALSE(model().isSyncing());
    ASSERT_EQ(syncConfigurations.size(), 1u);
    // The result's message is followed by its counts: "synced after 2 download(s)", then 2 from
    // filesDownloaded and 7 from filesVerified.
    EXPECT_EQ(model().syncMessage(), "synced after 2 download(s) 2 downloaded, 7 verified.");
    EXPECT_FALSE(ClientStatusModel::isFailureSyncMessage(*model().syncMessage()));
    // One drain covers the whole chain: the sync, its result on the main queue, and the check that
    // this result asks for.
    EXPECT_EQ(checkedURLs.size(), 1u) << "a status check follows the sync";
}

TEST_F(ClientStatusModelTest, SyncConfigurationAndTokenFromTheEnvironment) {
    // Both values are set before the model is built, to show that a sync's configuration does not
    // take them over: the client ID and the token are expected to be absent further down.
    configuration.clientAPIToken = "not used";
    configuration.clientID = "not used either";
    model().syncNow();
    executor->drain();
    ASSERT_EQ(syncConfigurations.size(), 1u);
    const auto& sync = syncConfigurations[0];
    EXPECT_EQ(sync.serverURL, configuration.serverURL);
    EXPECT_EQ(sync.minecraftDirectory, configuration.minecraftDirectory);
    EXPECT_EQ(sync.marrowdaleHome, configuration.marrowdaleHome);
    EXPECT_EQ(sync.databaseURL, configuration.databaseURL);
    EXPECT_FALSE(sync.allowWhileMinecraftRunning);
    EXPECT_TRUE(sync.reportToServer);
    EXPECT_TRUE(sync.manageJavaRuntime);
    EXPECT_EQ(sync.clientID, std::nullopt);
    EXPECT_EQ(sync.clientAPIToken, std::nullopt) << "a sync runs without a token";
    EXPECT_EQ(sync.retryPolicy, client::ClientHTTPRetryPolicy(4, 300.0, 700'000'000ULL));

    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "from-env", 1);
    // The model already existed when the variable was set, so the token is read anew on each call
    // to syncConfiguration() and not kept from construction.
    EXPECT_EQ(model().syncConfiguration().clientAPIToken, "from-env");
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
}

TEST_F(ClientStatusModelTest, FailedSyncIsShownRedAndFollowedByACheck) {
    syncError = "checksum mismatch: mods/a.jar";
    model().syncNow();
    executor->drain();
    EXPECT_EQ(model().syncMessage(), "Sync failed: checksum mismatch: mods/a.jar");
    // Whether a message counts as a failure is decided from its text alone, by a static function,
    // so the "Sync failed: " wording and this test for it must change together.
    EXPECT_TRUE(ClientStatusModel::isFailureSyncMessage(*model().syncMessage()));
    EXPECT_FALSE(model().isSyncing());
    // The check follows a failed sync as it does a successful one, so the snapshot is renewed in
    // both cases.
    EXPECT_EQ(checkedURLs.size(), 1u);
}

const std::string kMoved =
    "the local database could not be read and was moved aside to /tmp/home/client.duckdb.unreadable-20261217-101500; "
    "a new one was made (duckdb open failed: not a database)";

// What a run or a status check had to do besides its work (a database moved aside) follows
// the sync message, one line each, whether the run succeeded or failed; a failure stays red.
TEST_F(ClientStatusModelTest, WarningsFollowTheSyncMessage) {
    // An empty error stands for a sync that succeeds. The message is the complete expected text,
    // line breaks included.
    struct Case {
        std::optional<std::string> error;
        std::vector<std::string> warnings;
        std::string message;
    };
    // The last row has an error and no warnings, so the scripted sync throws the plain exception;
    // the row before it takes the wrapped one. Both must give the same first line.
    const std::vector<Case> cases = {
        {std::nullopt, {kMoved}, "synced after 2 download(s) 2 downloaded, 7 verified.\nWarning: " + kMoved},
        {std::nullopt, {kMoved, "second"},
         "synced after 2 download(s) 2 downloaded, 7 verified.\nWarning: " + kMoved + "\nWarning: second"},
        {"release store busy", {kMoved}, "Sync failed: release store busy\nWarning: " + kMoved},
        {"release store busy", {}, "Sync failed: release store busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        syncError = c.error;
        syncWarnings = c.warnings;
        // A new window for each row, because warnings stay in a window once they are told and
        // those of an earlier row would show up in the next.
        ClientStatusModel window(configuration, executor, services);
        window.syncNow();
        executor->drain();
        EXPECT_EQ(window.syncMessage(), c.message);
        EXPECT_EQ(ClientStatusModel::isFailureSyncMessage(*window.syncMessage()), c.error.has_value());
        EXPECT_FALSE(window.isSyncing());
    }

    // A status check (the window's first one made the new database) with the last sync's
    // message shown, and with none.
    syncError = "release store busy";
    // checkWarnings is still empty here, so the sync and the check after it leave the bare failure
    // message. The warning set next can only have come from the refresh, which adds its line below
    // a message that is already shown.
    syncWarnings.clear();
    model().syncNow();
    executor->drain();
    checkWarnings = {kMoved};
    model().refresh();
    executor->drain();
    EXPECT_EQ(model().syncMessage(), "Sync failed: release store busy\nWarning: " + kMoved);
    EXPECT_EQ(model().snapshot()->warnings, checkWarnings);
    // This window has never synced, so the warning line is its whole message, and that must not
    // count as a failure.
    ClientStatusModel fresh(configuration, executor, services);
    fresh.refresh();
    executor->drain();
    EXPECT_EQ(fresh.syncMessage(), "Warning: " + kMoved);
    EXPECT_FALSE(ClientStatusModel::isFailureSyncMessage(*fresh.syncMessage()));
    // A later check without warnings does not take the line away. A check only ever adds to the
    // message here.
    checkWarnings.clear();
    fresh.refresh();
    executor->drain();
    EXPECT_EQ(fresh.syncMessage(), "Warning: " + kMoved) << "shown until the next sync";
}

// A warning is shown once in the window, however often the operations hand it over: a
// check whose record keeps failing tells it with every refresh, and a sync whose record
// failed tells it and so does the check that follows it (whose record logs it).
TEST_F(ClientStatusModelTest, AWarningHandedOverAgainIsShownOnce) {
    struct Case {
        const char* name;
        bool sync;  // "Sync Now" first (which asks for a check when it ends)
        std::optional<std::string> syncError;
        std::vector<std::string> syncWarnings;
        std::vector<std::string> checkWarnings;
        // Refreshes asked for by the test, on top of the check that a sync brings with it.
        int refreshes;
        std::string message;
    };
    // In the fourth row the same text arrives four times, from the sync, from its check and from
    // two refreshes, and one line is expected. In the second row five refreshes hand over two
    // texts each, ten in all, and two lines are expected in the order they were first told.
    const std::vector<Case> cases = {
        {"refreshed twice", false, std::nullopt, {}, {kMoved}, 2, "Warning: " + kMoved},
        {"refreshed five times with two", false, std::nullopt, {}, {kMoved, "second"}, 5,
         "Warning: " + kMoved + "\nWarning: second"},
        {"a failed sync and its refresh", true, "duckdb write failed: disk full", {kMoved}, {kMoved}, 0,
         "Sync failed: duckdb write failed: disk full\nWarning: " + kMoved},
        {"a failed sync, its refresh and two more", true, "duckdb write failed: disk full", {kMoved}, {kMoved}, 2,
         "Sync failed: duckdb write failed: disk full\nWarning: " + kMoved},
        {"a sync, its refresh and one more", true, std::nullopt, {kMoved}, {kMoved}, 1,
         "synced after 2 download(s) 2 downloaded, 7 verified.\nWarning: " + kMoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientStatusModel window(configuration, executor, services);
        // Set before the sync, because the check that follows it runs within the same drain and
        // reads this list.
        checkWarnings = c.checkWarnings;
        if (c.sync) {
            syncError = c.syncError;
            syncWarnings = c.syncWarnings;
            window.syncNow();
            executor->drain();  // the sync, then the check it asks for
        }
        for (int i = 0; i < c.refreshes; ++i) {
            window.refresh();
            executor->drain();
        }
        EXPECT_EQ(window.syncMessage(), c.message);
    }
}

// A check that tells a warning while a sync runs: the warning stays under the sync's message.
TEST_F(ClientStatusModelTest, AWarningToldDuringASyncStaysUnderItsMessage) {
    // Runs a whole status check inside the sync. The refresh queues the check, the loop runs it by
    // hand, and its result is posted to the main queue before the sync has returned its own. The
    // model therefore hears of kMoved first and of "second" afterwards.
    services.sync = [this](const ClientSyncConfiguration&, std::stop_token) {
        checkWarnings = {kMoved};
        model().refresh();
        while (!executor->background.empty()) {  // the check runs beside this sync
            // Taken out of the queue before it is called, so the loop ends when the queue is empty
            // and work queued by the call itself is not disturbed.
            auto work = std::move(executor->background.front());
            executor->background.pop_front();
            work();
        }
        ClientSyncResult result;
        result.message = "all synced, no downloads required";
        result.warnings = {"second"};
        return result;
    };
    model().syncNow();
    executor->drain();
    // The sync's message takes the first line without wiping the warning told while it ran. The
    // check that follows the sync tells kMoved again, which adds nothing. The counts are 0 because
    // the script sets none.
    EXPECT_EQ(model().syncMessage(),
              "all synced, no downloads required 0 downloaded, 0 verified.\nWarning: " + kMoved + "\nWarning: second");
}

// The watcher's lines about files moved aside join the warnings under the sync message
// (the control message keeps the watcher's last other line), each once, also when a check
// or the watcher tells it again: what its own writes moved ("warning: ..."), and each
// warning of a sync it ran ("sync warning for ..."), a log and then its database, none of
// which a later check tells again.
TEST_F(ClientStatusModelTest, AWatchersWarningStaysUnderTheSyncMessageOnce) {
    const std::string movedLog =
        "the local database's log could not be replayed into its database and was moved aside to "
        "/tmp/home/client.duckdb.unreadable-20261217-101500.wal; the runs it recorded since the database's last "
        "checkpoint are in that file, not in the database (duckdb open failed: replay failed)";
    // These lines keep their "sync warning for evt-7: " prefix in the window, whereas a plain
    // "warning: " prefix is replaced by the window's own "Warning: ".
    const std::string logLine = "sync warning for evt-7: " + movedLog;
    const std::string databaseLine = "sync warning for evt-7: " + kMoved;
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> checkWarnings;
        std::string control;
        std::string message;
    };
    // In the first row the watcher tells kMoved twice and the checks tell it without a prefix; all
    // of them must be recognised as one text. In the second row the checks tell nothing, so both
    // lines come from the watcher alone, and the repeated database line is shown once. There the
    // control message is the "sync finished" line, as the last one that is no warning.
    const std::vector<Case> cases = {
        {"the watcher's own write",
         {"control event server_message: Hello", "warning: " + kMoved, "warning: " + kMoved},
         {kMoved},
         "control event server_message: Hello",
         "Warning: " + kMoved},
        {"a sync it ran",
         {"control event sync_required: Update", "sync finished for evt-7: all synced, no downloads required", logLine,
          databaseLine, databaseLine},
         {},
         "sync finished for evt-7: all synced, no downloads required",
         "Warning: " + logLine + "\nWarning: " + databaseLine},
    };
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watcherLines = c.lines;
        checkWarnings = c.checkWarnings;
        ClientStatusModel window(configuration, executor, services);
        window.startControlWatcher();
        executor->drain();
        // One more check after the watcher is done: it must neither repeat a warning nor remove
        // one.
        window.refresh();
        executor->drain();
        EXPECT_EQ(window.controlMessage(), c.control);
        EXPECT_EQ(window.syncMessage(), c.message);
        EXPECT_FALSE(ClientStatusModel::isFailureSyncMessage(window.syncMessage().value_or("")));
    }
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
}

TEST_F(ClientStatusModelTest, WithoutATokenTheWatcherWaitsAndStartsNothing) {
    // The first round leaves the variable unset, the second sets it to an empty string; both count
    // as no token. The cast gives both elements of the braced list one type, without which the
    // loop would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value != nullptr) {
            ::setenv("MARROWDALE_CLIENT_API_TOKEN", value, 1);
        }
        model().startControlWatcher();
        EXPECT_EQ(model().controlMessage(), "Control channel waiting for client credentials.");
        EXPECT_TRUE(executor->background.empty());
        EXPECT_FALSE(ClientStatusModel::isFailureControlMessage(*model().controlMessage()));
    }
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
    EXPECT_EQ(watchers, 0);
}

TEST_F(ClientStatusModelTest, WatcherLinesBecomeTheControlMessageAndAskForARefresh) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);
    watcherLines = {"control event sync_required: Update"};
    model().startControlWatcher();
    // Shown as soon as the watcher is queued: the executor has not run anything yet.
    EXPECT_EQ(model().controlMessage(), "Control channel connected.");
    executor->drain();
    EXPECT_EQ(model().controlMessage(), "control event sync_required: Update");
    // A single logged line led to a single check.
    EXPECT_EQ(checkedURLs.size(), 1u);

    watcherError = "preflight refused";
    // With no lines left to log, the failure is the only thing this second watcher can report.
    watcherLines.clear();
    model().startControlWatcher();
    executor->drain();
    EXPECT_EQ(model().controlMessage(), "Control channel stopped: preflight refused");
    EXPECT_TRUE(ClientStatusModel::isFailureControlMessage(*model().controlMessage()));
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
}

TEST_F(ClientStatusModelTest, ARestartedWatcherStopsTheOldOneAndDropsItsMessages) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);
    // A copy of the fixture's script, needed because services.watch is replaced next and the new
    // function hands the second watcher on to the old one.
    const auto scripted = services.watch;
    services.watch = [&](const ClientSyncConfiguration& sync, std::stop_token stop,
                         const std::function<void(const std::string&)>& log) {
        // An empty token list marks the first watcher. It adds its own token before it restarts,
        // so the next one finds the list filled and runs the script.
        if (stopTokens.empty()) {
            // The window restarts the watcher while this one runs; this one then sees its
            // stop request, logs and fails: nothing of it shows.
            stopTokens.push_back(stop);
            ++watchers;
            model().startControlWatcher();
            log("control event server_message: old watcher");
            throw std::runtime_error("old watcher failure");
        }
        scripted(sync, stop, log);
    };
    watcherLines = {"control event release_available: V4"};
    model().startControlWatcher();
    executor->drain();
    ASSERT_EQ(stopTokens.size(), 2u);
    EXPECT_TRUE(stopTokens[0].stop_requested());
    EXPECT_FALSE(stopTokens[1].stop_requested());
    // The old watcher logged and threw after it had been replaced. Neither its line nor a "Control
    // channel stopped" message may cover the new watcher's line.
    EXPECT_EQ(model().controlMessage(), "control event release_available: V4");
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
}

// A watcher replaced while it runs: the new one starts only once the old one has returned,
// so the two never run side by side.
TEST_F(ClientStatusModelTest, AReplacedWatcherEndsBeforeTheNewOneStarts) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);
    std::vector<std::string> events;
    // Size of the background queue after both replacements, taken while the first watcher is still
    // running. Zero means that a replacement is not even queued until the old watcher has
    // returned.
    std::size_t queuedWhileTheFirstRan = 0;
    services.watch = [&](const ClientSyncConfiguration&, std::stop_token stop,
                         const std::function<void(const std::string&)>&) {
        const int number = ++watchers;
        // The suffix would give away a watcher that began although its stop had already been
        // requested.
        events.push_back("begin " + std::to_string(number) + (stop.stop_requested() ? " stopped" : ""));
        if (number == 1) {
            // Replaced twice while it runs (the window applies two server URLs).
            model().startControlWatcher();
            model().startControlWatcher();
            queuedWhileTheFirstRan = executor->background.size();
            events.push_back(stop.stop_requested() ? "stop 1" : "no stop 1");
        }
        events.push_back("end " + std::to_string(number));
    };
    model().startControlWatcher();
    executor->drain();
    EXPECT_EQ(queuedWhileTheFirstRan, 0u) << "nothing started while the first watcher ran";
    // The watcher replaced before it began is not run at all.
    EXPECT_EQ(events, (std::vector<std::string>{"begin 1", "stop 1", "end 1", "begin 2", "end 2"}));
    // Three starts gave two runs, and both have returned by now, yet the model still reports a
    // control task. So this does not tell whether a watcher is running at the moment.
    EXPECT_TRUE(model().hasControlTask());
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
}

// Runs background work on threads of its own (joined by join()); main work is left queued.
class ThreadedExecutor : public ModelExecutor {
public:
    void runInBackground(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }
    // Nothing takes work out of this queue, so results and log lines posted by the threads are
    // never applied to the model.
    void postToMain(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        main_.push_back(std::move(work));
    }
    /// Joins every thread started, those started meanwhile included.
    void join() {
        // The threads are swapped out under the lock but joined without it: work that is still
        // running may call runInBackground() or postToMain(), which need the same mutex, and would
        // otherwise wait for ever. Another pass then picks up threads started meanwhile, until one
        // finds none.
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) {
                return;
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    }

private:
    std::mutex mutex_;
    // A std::thread destroyed while still joinable ends the program, so join() has to run before
    // the executor goes away.
    std::vector<std::thread> threads_;
    std::vector<std::function<void()>> main_;
};

// The window's watcher (the client core's, over an in-process control service) whose first
// write waits for a trial open of the database (a pair a process may have left while it held
// it; the trial's stand-in holds on): replaced, it ends at once, its trial with it, and the
// new one starts, instead of both waiting for the trial's time limit.
TEST_F(ClientStatusModelTest, AWatcherReplacedWhileItsWriteWaitsForATrialOpenEndsAtOnce) {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    // The process ID keeps test processes that run side by side out of each other's folder; the
    // removal below clears what an earlier process with the same ID left.
    const fs::path folder = fs::temp_directory_path() / ("model-trial-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    configuration.databaseURL = folder / "client.duckdb";
    // Leaves a database file together with a log that has not been written into it, the pair that
    // the watcher's first write will find.
    contracts::DuckDBDatabase(configuration.databaseURL, false).withSession([](contracts::DuckDBSession& session) {
        session.leaveLogForNextOpen();
        session.execute("CREATE TABLE left_behind (n INTEGER); INSERT INTO left_behind VALUES (1);");
    });
    for (const fs::path& file : {configuration.databaseURL, fs::path(configuration.databaseURL.string() + ".wal")}) {
        ASSERT_TRUE(fs::exists(file)) << file;
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        in.close();
        fs::remove(file);
        std::ofstream(file, std::ios::binary) << bytes;  // put back from a copy: tried first
    }
    const fs::path held = folder / "held";
    ::setenv("MARROWDALE_DUCKDB_TRIAL_STAND_IN", ("hold:" + held.string()).c_str(), 1);
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);

    auto control = std::make_shared<client::testing::FakeControlServices>();
    control->protocol = "h3";
    // Agrees to every request and hands out an empty batch of events, so no event from the server
    // gives the watcher work of its own.
    control->handler = [](const contracts::WebTransportControlRequest& request) {
        contracts::WebTransportControlResponse response;
        response.ok = true;
        response.serverTime = "2026-05-01T09:30:00Z";
        if (request.action == "fetch_events") {
            response.batch = contracts::ControlEventBatch{{}, std::nullopt, "webtransport", "https"};
        }
        return response;
    };
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> events;
    // Called on the watcher threads while the test thread waits. The events are kept as a history,
    // so waitFor() also finds one that was noted before the wait began; it returns false when its
    // limit runs out.
    const auto note = [&](const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        told.notify_all();
    };
    const auto waitFor = [&](const std::string& event, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return told.wait_for(lock, limit, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    };
    int started = 0;
    services.watch = [&](const ClientSyncConfiguration& sync, std::stop_token stop,
                         const std::function<void(const std::string&)>& log) {
        const std::string number = std::to_string(++started);  // (one watcher at a time)
        note("begin " + number);
        // The exception ends here so that "end" is noted however the watcher finishes, whether it
        // returns, is stopped or fails.
        try {
            client::ClientControlWatcher(sync, 1, 1'000'000, 1'000'000, control).run(std::nullopt, log, stop);
        } catch (const std::exception&) {
        }
        note("end " + number);
    };
    const auto threaded = std::make_shared<ThreadedExecutor>();
    {
        // This local model hides the fixture's model() and runs on real threads, because the first
        // watcher has to be blocked in its write while the test replaces it.
        ClientStatusModel model(configuration, threaded, services);
        model.startControlWatcher();
        ASSERT_TRUE(waitFor("begin 1", std::chrono::seconds(60)));
        // A file that is absent, or that has no number in it yet, counts as not holding, so the
        // file can be polled while it is being written.
        const auto holding = [&] {
            std::ifstream in(held);
            int pid = 0;
            return static_cast<bool>(in >> pid) && pid > 0;
        };
        // At most 3000 rounds of 20 ms, about 60 seconds. Replacing the watcher before the trial
        // holds would not test the wait at all.
        for (int round = 0; round < 3000 && !holding(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(holding()) << "the first write did not meet a trial";
        const Clock::time_point replaced = Clock::now();
        model.startControlWatcher();
        // The trial's stand-in holds on for a minute.
        const bool ended = waitFor("end 1", std::chrono::seconds(20));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - replaced);
        std::ofstream(held.string() + ".release") << "go";
        EXPECT_TRUE(ended) << "the replaced watcher waited for its trial";
        EXPECT_TRUE(waitFor("begin 2", std::chrono::seconds(60)));
        std::cout << "the replaced watcher ended " << took.count() << " ms after it was replaced\n";
    }
    // The threads use the locals above by reference, the folder and the environment, so they are
    // joined before any of these is taken away.
    threaded->join();
    ::unsetenv("MARROWDALE_DUCKDB_TRIAL_STAND_IN");
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
    fs::remove_all(folder);
}

TEST_F(ClientStatusModelTest, ServerURLRulesOfUse) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);
    // A scheme counts only in lower case and followed by "://". A token is set, so a watcher
    // started by mistake would show in the control message, and a check in the queue.
    for (const char* ignored : {"not a url", "", "ftp://files.example/", "HTTPS://upper.example/",
                                "Http://mixed.example/", "https//missing-colon", "mailto:a@b.example"}) {
        model().setServerURL(ignored);
        model().applyServerURL();
        // The typed text and the URL in use are kept apart: setServerURL() changes the first, and
        // applyServerURL() takes it over only if it is accepted.
        EXPECT_EQ(model().configuration().serverURL, "https://marrowdale.example/") << ignored;
        EXPECT_EQ(model().controlMessage(), std::nullopt) << ignored;
        EXPECT_TRUE(executor->background.empty()) << ignored;
        EXPECT_EQ(model().serverURL(), ignored) << "the field keeps the typed text";
    }
    for (const char* accepted : {"https://other.example/", "http://127.0.0.1:8080/base/"}) {
        model().setServerURL(accepted);
        model().applyServerURL();
        EXPECT_EQ(model().configuration().serverURL, accepted);
        EXPECT_EQ(model().controlMessage(), "Control channel connected.");
        EXPECT_TRUE(model().isRefreshing());
        executor->drain();
        EXPECT_EQ(checkedURLs.back(), accepted);
    }
    // One watcher for each accepted URL and none for the ignored ones. The first had already
    // returned when the second URL was applied, but its stop is requested all the same.
    ASSERT_EQ(stopTokens.size(), 2u);
    EXPECT_TRUE(stopTokens[0].stop_requested()) << "the old watcher was stopped first";
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
}

// The window quits (the model ends) while a "Sync Now" run or a status check is under way:
// it is asked to stop, and what it ends with is dropped.
TEST_F(ClientStatusModelTest, QuitDuringASyncOrACheckAsksItToStop) {
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "a sync" : "a check");
        std::vector<std::pair<bool, bool>> stopSeen;  // before and after the quit
        // Destroys the model from inside the work it has queued, and notes the stop state on both
        // sides of that. The token must still be usable afterwards, when its model no longer
        // exists.
        const auto quit = [this, &stopSeen](const std::stop_token& stop) {
            const bool before = stop.stop_requested();
            model_.reset();  // the quit, while the work is under way
            stopSeen.emplace_back(before, stop.stop_requested());
        };
        services.sync = [&quit](const ClientSyncConfiguration&, std::stop_token stop) -> ClientSyncResult {
            quit(stop);
            throw std::runtime_error("sync stopped");
        };
        services.checkAndRecord = [&quit](const ClientStatusConfiguration&, std::stop_token stop) {
            quit(stop);
            return ClientStatusSnapshot{};
        };
        checkedURLs.clear();
        if (sync) {
            // The previous round destroyed its model, so this call builds a new one with the
            // services set just above.
            model().syncNow();
        } else {
            model().refresh();
        }
        executor->drain();
        // Exactly one pair: no stop before the quit, a stop after it. A check started after the
        // sync would have called quit() again and added a second pair.
        EXPECT_EQ(stopSeen, (std::vector<std::pair<bool, bool>>{{false, true}}));
        EXPECT_TRUE(checkedURLs.empty()) << "no check follows a run of a model that is gone";
    }
}

// A check and a sync finish after their window's model is gone: their results reach neither the
// old model (whose observer hears nothing more, and whose sync result would start a new check) nor
// a new model on the same executor.
TEST_F(ClientStatusModelTest, ResultsAfterTheModelIsGoneAreDropped) {
    model().refresh();
    model().syncNow();
    ASSERT_EQ(executor->background.size(), 2u);
    // Runs the background queue only, unlike drain(), so both results stay on the main queue and
    // the model can be destroyed between the work and its delivery.
    while (!executor->background.empty()) {
        auto work = std::move(executor->background.front());
        executor->background.pop_front();
        work();
    }
    EXPECT_EQ(checkedURLs.size(), 1u) << "the check ran";
    EXPECT_EQ(syncConfigurations.size(), 1u) << "the sync ran";
    ASSERT_EQ(executor->main.size(), 2u) << "both results wait to be applied";
    // Holds what the observer heard when the two runs were asked for, such as the flags going up.
    // Any result applied later would make changes longer than this copy.
    const std::vector<ModelProperty> heardBefore = changes;

    model_.reset();
    ClientStatusModel next(configuration, executor, services);
    std::vector<ModelProperty> nextHeard;
    next.observe([&nextHeard](ModelProperty property) { nextHeard.push_back(property); });
    // Delivers both late results while a different model lives on the same executor.
    executor->drain();

    EXPECT_TRUE(executor->main.empty());
    EXPECT_EQ(changes, heardBefore) << "nothing was applied to the model that is gone";
    EXPECT_EQ(checkedURLs.size(), 1u) << "the late sync result started no new check";
    EXPECT_TRUE(nextHeard.empty()) << "the old model's results are not the new model's";
    EXPECT_FALSE(next.snapshot().has_value());
    EXPECT_FALSE(next.syncMessage().has_value());
    EXPECT_FALSE(next.isRefreshing());
    EXPECT_FALSE(next.isSyncing());
}

}  // namespace
}  // namespace marrowdale::desktop
