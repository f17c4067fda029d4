/*
 * Runs the control watcher's cycle (preflight, fetch, then log, sync and acknowledge event by
 * event, then a pause) against scripted fakes, and the HTTP side of the control channel against a
 * scripted local server. The fixture's tests share one pattern: script the fake's answers, run for
 * a number of cycles or until a stop, then compare the result, the log lines, the recorded
 * requests and the rows left in the client database. Configuration and fakes must be in place
 * before run(), which builds a new watcher from them. Pauses are in nanoseconds: a microsecond
 * where cycles should follow quickly, an hour where nothing but a stop may end them.
 */
#include "marrowdale/client/control/client_control_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "../../integration/sync/support/sync_test_support.h"
#include "fake_control_services.h"
#include "marrowdale/client/control/client_control_http.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/host_info.h"

namespace marrowdale::client {
namespace {

using contracts::ControlEvent;
using contracts::ControlEventType;
using contracts::WebTransportControlRequest;
using contracts::WebTransportControlResponse;

// Only the id, type and title vary. The message stays "m", so the expected log lines, which end in
// the title, also show that the message is not what gets logged.
ControlEvent event(const std::string& id, ControlEventType type, const std::string& title) {
    ControlEvent e;
    e.eventID = id;
    e.eventType = type;
    e.createdAt = "2026-05-01T09:30:00Z";
    e.priority = "normal";
    e.title = title;
    e.message = "m";
    return e;
}

// Leaves the batch and the error text unset: a handler answering fetch_events has to add a batch,
// and answer(false) stands for a refusal without a reason.
WebTransportControlResponse answer(bool ok = true) {
    WebTransportControlResponse r;
    r.ok = ok;
    r.serverTime = "2026-05-01T09:30:00Z";
    return r;
}

// Turns the outcome into text, so that a call that does not throw shows up as "no error" in the
// comparison. Only the message is compared, not the exception's type; a test that cares about the
// kind needs its own try block.
template <typename F>
std::string watcherErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

class ControlWatcherTest : public ::testing::Test {
protected:
    // Each test has its own fixture object and so its own directory, where the database file does
    // not exist until something writes it. The protocol given here is what the watcher is expected
    // to store after a cycle.
    ControlWatcherTest() {
        configuration.serverURL = "https://control.example/";
        configuration.databaseURL = dir.path() / "client.duckdb";
        configuration.clientID = "client-0001";
        configuration.clientAPIToken = "secret-token";
        services->protocol = "h2";
    }

    /// Serves `batches` one per fetch_events (then empty batches); acknowledges everything
    /// but the ids in `refusedAcks`.
    void script(std::vector<std::vector<ControlEvent>> batches, std::set<std::string> refusedAcks = {}) {
        // Held by shared_ptr because the handler is copyable: copies of it, such as the one the
        // batch test wraps, take from the same queue instead of each replaying the batches from
        // the start.
        auto remaining = std::make_shared<std::vector<std::vector<ControlEvent>>>(std::move(batches));
        services->handler = [remaining, refusedAcks](const WebTransportControlRequest& request) {
            WebTransportControlResponse r = answer();
            if (request.action == "fetch_events") {
                contracts::ControlEventBatch batch{{}, std::nullopt, "webtransport", "https"};
                if (!remaining->empty()) {
                    batch.events = remaining->front();
                    remaining->erase(remaining->begin());
                }
                // Set even when no batches remain, so a fetch past the script is a successful idle
                // cycle and not an error.
                r.batch = batch;
            } else if (request.action == "ack_event" && refusedAcks.contains(*request.eventID)) {
                // A refusal is an answer with ok false and an error text; the watcher is expected
                // to log that text after "control channel error: ".
                r.ok = false;
                r.error = "acknowledgement refused for " + *request.eventID;
            }
            return r;
        };
    }

    // Builds a watcher from the present configuration and services, so tests may replace either
    // between runs. The defaults of 1'000 ns keep runs of several cycles short.
    ClientControlWatcher watcher(std::uint64_t idle = 1'000, std::uint64_t error = 1'000) {
        return ClientControlWatcher(configuration, 25, idle, error, services, [this](const ClientSyncConfiguration&) {
            // Counted before the throw, so a sync that fails still counts as started.
            ++syncs;
            if (syncError) throw std::runtime_error(*syncError);
            ClientSyncResult r;
            r.message = "synced release_20260501_V3";
            return r;
        });
    }

    // Each call uses a new watcher; what carries over between two calls is the database file, the
    // fake services and `lines`, which a test clears itself when it wants to look at one run.
    ClientControlWatcherResult run(std::optional<std::int64_t> cycles, std::stop_token stop = {}) {
        return watcher().run(cycles, [this](const std::string& line) { lines.push_back(line); }, stop);
    }

    // Opens the file anew, so it sees what the watcher left on disk rather than anything held in
    // memory. The result is CSV without a header row, which is why expected values end in a
    // newline: "h2\n".
    std::string state(const std::string& key) {
        return contracts::DuckDBDatabase(configuration.databaseURL, true)
            .queryCSV("SELECT \"value\" FROM client_state WHERE \"key\" = '" + key + "'", false);
    }

    // The cursor of each fetch in order, nullopt where the request named no event to continue
    // after. It also checks the limit of every recorded fetch, so each test that calls it covers
    // that too.
    std::vector<std::optional<std::string>> fetchedAfter() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : services->requestsFor("fetch_events")) {
            EXPECT_EQ(r.limit, 50);
            out.push_back(r.afterEventID);
        }
        return out;
    }

    marrowdale::testing::TempDir dir;
    ClientSyncConfiguration configuration;
    // Shared with the watcher, so the recorded requests can still be read after run() has dropped
    // it. Tests that loop over cases put a new object here to start with empty records.
    std::shared_ptr<testing::FakeControlServices> services = std::make_shared<testing::FakeControlServices>();
    std::vector<std::string> lines;
    int syncs = 0;
    // When set, the sync callback throws this text instead of returning a result.
    std::optional<std::string> syncError;
};

TEST_F(ControlWatcherTest, OneCycleWithoutEvents) {
    script({});
    // The result's fields are, in order, the cycles run, the events handled, the syncs started and
    // the id of the last handled event.
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    EXPECT_EQ(services->preflights.size(), 1U);
    EXPECT_EQ(services->preflights.at(0).clientID, "client-0001");
    EXPECT_EQ(fetchedAfter(), (std::vector<std::optional<std::string>>{std::nullopt}));
    // The exact count shows that a fetch without a cursor leaves the after_event_id key out
    // instead of sending it empty.
    EXPECT_EQ(services->requestDocuments.at(0).size(), 4U);  // action, client_id, client_api_token, limit
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(state("last_control_network_protocol"), "h2\n");
}

// Idle cycles write their row every cycle (each fetch sees the previous cycle's value in
// the database) and nothing else; the database is closed again when the watcher returns.
TEST_F(ControlWatcherTest, IdleCyclesWriteTheirRowEveryCycleAndNothingElse) {
    auto seen = std::make_shared<std::vector<std::string>>();
    services->handler = [this, seen](const WebTransportControlRequest& request) {
        WebTransportControlResponse r = answer();
        if (request.action == "fetch_events") {
            r.batch = contracts::ControlEventBatch{{}, std::nullopt, "webtransport", "https"};
            // The first fetch comes before the watcher has written anything, so the file is looked
            // for before it is opened. The word "none" stands for a missing file as well as for an
            // empty table.
            seen->push_back(!std::filesystem::exists(configuration.databaseURL)
                                ? "none"
                                : contracts::DuckDBDatabase(configuration.databaseURL, true)
                                      .queryScalar("SELECT COALESCE(max(\"value\"), 'none') FROM client_state"));
            // The protocol is shared with the fake, hence its mutex. It changes after the database
            // was read, so the new value belongs to the cycle under way: fetch 1 sees "none" and
            // sets "h3 cycle 1", the cycle stores it, and fetch 2 finds it.
            std::lock_guard lock(services->mutex);
            services->protocol = "h3 cycle " + std::to_string(seen->size());
        }
        return r;
    };
    EXPECT_EQ(run(5), (ClientControlWatcherResult{5, 0, 0, std::nullopt}));
    // Five cycles but the last value seen is that of cycle 4: the row of cycle 5 is written after
    // its fetch and is checked below.
    EXPECT_EQ(*seen, (std::vector<std::string>{"none", "h3 cycle 1", "h3 cycle 2", "h3 cycle 3", "h3 cycle 4"}));
    const contracts::DuckDBDatabase db(configuration.databaseURL, true);
    EXPECT_EQ(db.queryCSV("SELECT \"key\", \"value\" FROM client_state", false),
              "last_control_network_protocol,h3 cycle 5\n");
    for (const char* table : {"release_history", "sync_runs", "installed_files", "sync_events", "client_defaults",
                              "endpoint_status", "manifest_audits"}) {
        EXPECT_EQ(db.queryScalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    }
    // The schema itself was created in full: its two migration rows are there although the data
    // tables are empty.
    EXPECT_EQ(db.queryScalar("SELECT COUNT(*) FROM client_schema_migrations"), "2");
}

TEST_F(ControlWatcherTest, EventsAreLoggedRecordedSyncedAndAcknowledged) {
    // All three events come in one batch, so the second cycle is idle and shows where the cursor
    // stands.
    script({{event("e1", ControlEventType::serverMessage, "Hello"),
             event("e2", ControlEventType::syncRequired, "Sync now"),
             event("e3", ControlEventType::healthUpdate, "All good")}});
    EXPECT_EQ(run(2), (ClientControlWatcherResult{2, 3, 1, "e3"}));
    // The sync line stands between the lines of e2 and e3 because an event is finished before the
    // next one is logged. Successful acknowledgements leave no line.
    EXPECT_EQ(lines, (std::vector<std::string>{"control event server_message: Hello",
                                               "control event sync_required: Sync now",
                                               "sync finished for e2: synced release_20260501_V3",
                                               "control event health_update: All good"}));
    EXPECT_EQ(syncs, 1);
    std::vector<std::string> acked;
    for (const auto& r : services->requestsFor("ack_event")) {
        acked.push_back(*r.eventID);
        EXPECT_EQ(r.receivedAt->size(), 20U);  // yyyy-MM-ddTHH:mm:ssZ
        EXPECT_EQ(r.receivedAt->back(), 'Z');
    }
    EXPECT_EQ(acked, (std::vector<std::string>{"e1", "e2", "e3"}));
    // The first fetch has no cursor, as the database is new; the second continues after the last
    // acknowledged event of the batch.
    EXPECT_EQ(fetchedAfter(), (std::vector<std::optional<std::string>>{std::nullopt, "e3"}));
    // Two cycles and three acknowledgements make five.
    EXPECT_EQ(services->preflights.size(), 5U);  // one per cycle, one per acknowledgement
    EXPECT_EQ(state("last_control_event_id"), "e3\n");
    EXPECT_EQ(state("last_control_event_type"), "health_update\n");
    // Still the type of e2 although e3 came later: an event that needs no sync changes the last
    // event rows but not the trigger.
    EXPECT_EQ(state("last_control_sync_trigger"), "sync_required\n");
}

// An unreadable database that the watcher's first write moves aside is told at once, not
// with the next sync, and only once.
TEST_F(ControlWatcherTest, ADatabaseMovedAsideByTheWatchersOwnWriteIsToldAtOnce) {
    // Forty thousand bytes of "g" are no DuckDB file, so the first attempt to use the database has
    // to deal with an unreadable one.
    marrowdale::testing::writeFile(configuration.databaseURL, std::string(40000, 'g'));
    // The empty first batch gives the watcher a cycle, and so a write, before any sync exists that
    // could report the move. The warning must therefore come ahead of the event's line.
    script({{}, {event("e1", ControlEventType::syncRequired, "Sync now")}});
    EXPECT_EQ(run(3), (ClientControlWatcherResult{3, 1, 1, "e1"}));
    ASSERT_EQ(lines.size(), 3U);
    const std::string told = "warning: the local database could not be read and was moved aside to " +
                             configuration.databaseURL.string() + ".unreadable-";
    // Only the beginning is compared, since the end of the new file name is not fixed by the test.
    EXPECT_TRUE(lines[0].starts_with(told)) << lines[0];
    EXPECT_EQ(lines[1], "control event sync_required: Sync now");
    EXPECT_EQ(lines[2], "sync finished for e1: synced release_20260501_V3");
    EXPECT_EQ(state("last_control_event_id"), "e1\n") << "the new database took the rows";

    // A watcher started again in this process does not tell it again.
    lines.clear();
    script({});
    // The last event id is that of this run, not the stored one: it is nullopt although the
    // database still holds e1.
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    // The streamed part is evaluated only when the expectation fails, that is when there is a
    // first line, so at(0) does not throw on the empty list.
    EXPECT_TRUE(lines.empty()) << lines.at(0);
}

// Three of the four types start a sync. Every one of those syncs fails, yet the failure is treated
// as a result to log and does not hold back the acknowledgement or the events after it.
TEST_F(ControlWatcherTest, EverySyncTypeStartsASyncAndAFailedSyncIsStillAcknowledged) {
    syncError = "Minecraft appears to be running; close Minecraft before syncing";
    script({{event("a1", ControlEventType::releaseAvailable, "r"), event("a2", ControlEventType::defaultsChanged, "d"),
             event("a3", ControlEventType::clientSyncRequested, "c"),
             event("a4", ControlEventType::serverRestartNotice, "n")}});
    // Four events handled and three syncs: failed syncs count as started, and a4, a restart
    // notice, starts none.
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 4, 3, "a4"}));
    // Index 0 is the line announcing a1, so its failure comes directly after it.
    EXPECT_EQ(lines.at(1), "sync failed for a1: Minecraft appears to be running; close Minecraft before syncing");
    EXPECT_EQ(services->requestsFor("ack_event").size(), 4U);
    // The type of a3, the last event that started a sync, is stored although that sync failed.
    EXPECT_EQ(state("last_control_sync_trigger"), "client_sync_requested\n");
}

TEST_F(ControlWatcherTest, RefusedAcknowledgementKeepsTheRestForTheNextFetch) {
    script({{event("e1", ControlEventType::serverMessage, "1"), event("e2", ControlEventType::serverMessage, "2"),
             event("e3", ControlEventType::serverMessage, "3")}},
           {"e2"});
    // The refused e2 is counted and becomes the last event, unlike an event whose acknowledgement
    // was never sent because of a stop. The refusal ends the batch there: e3 is neither logged nor
    // counted, and the failed cycle still counts as one of the two.
    EXPECT_EQ(run(2), (ClientControlWatcherResult{2, 2, 0, "e2"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"control event server_message: 1", "control event server_message: 2",
                                               "control channel error: acknowledgement refused for e2"}));
    // The second fetch continues after e2, so e3 is among what a server would hand out next. Here
    // the script has no batch left and answers with none.
    EXPECT_EQ(fetchedAfter(), (std::vector<std::optional<std::string>>{std::nullopt, "e2"}));
}

// Covers both texts: the server's own reason when it gives one, and the watcher's general text
// when it does not.
TEST_F(ControlWatcherTest, PreflightNotReadyFailsTheCycleBeforeAnyFetch) {
    for (const std::optional<std::string>& reason :
         {std::optional<std::string>("WebTransport is switched off"), std::optional<std::string>()}) {
        // A new fake for each reason, so that the check for no requests is not affected by the
        // round before.
        services = std::make_shared<testing::FakeControlServices>();
        services->preflight.ready = false;
        services->preflight.unsupportedReason = reason;
        lines.clear();
        EXPECT_EQ(run(2), (ClientControlWatcherResult{2, 0, 0, std::nullopt}));
        const std::string text = "control channel error: " + reason.value_or("WebTransport preflight is not ready");
        // The same line twice, once per cycle: a failed preflight does not end the run, it is
        // tried again in the next cycle.
        EXPECT_EQ(lines, (std::vector<std::string>{text, text}));
        EXPECT_TRUE(services->requests.empty());
    }
}

TEST_F(ControlWatcherTest, FailedFetchIsLoggedAndRetried) {
    // An answer with ok false and no error text, so the watcher has to use its general message. It
    // is logged in each of the two cycles, and both count towards the limit.
    services->handler = [](const WebTransportControlRequest&) {
        WebTransportControlResponse r = answer(false);
        return r;
    };
    EXPECT_EQ(run(2), (ClientControlWatcherResult{2, 0, 0, std::nullopt}));
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: WebTransport control request failed",
                                               "control channel error: WebTransport control request failed"}));
}

// Unlike the failures inside a cycle, a missing token is thrown out of run() and not logged:
// trying again could not help. An empty token is treated like none.
TEST_F(ControlWatcherTest, MissingOrEmptyTokenFailsBeforeAnyRequest) {
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        configuration.clientAPIToken = token;
        EXPECT_EQ(watcherErrorOf([&] { (void)run(1); }), "client API token is required for the control channel");
    }
    EXPECT_TRUE(services->preflights.empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(ControlWatcherTest, TokenIsNotSentToAServerInTheClear) {
    configuration.serverURL = "http://control.example/";
    script({});
    // The refusal happens inside the cycle: it is logged, the cycle counts, and run() returns
    // normally.
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: refusing to send the client API token to a "
                                               "server URL that is not https: http://control.example/"}));
    // Even the preflight, which carries no token itself, is not sent to such a server.
    EXPECT_TRUE(services->preflights.empty());
    // A loopback server in the clear is this machine: allowed.
    configuration.serverURL = "http://127.0.0.1:8080/";
    lines.clear();
    // The fake services answer, so nothing needs to listen on the port; only the check of the URL
    // is tested.
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    EXPECT_TRUE(lines.empty());
}

TEST_F(ControlWatcherTest, StopEndsThePausesAtOnce) {
    // Stopped before it starts: no cycle.
    std::stop_source stopped;
    stopped.request_stop();
    // Without a cycle limit the stop token is the only thing that ends the run. A stop seen before
    // the first cycle is a normal return with zero cycles, not an exception.
    EXPECT_EQ(run(std::nullopt, stopped.get_token()), (ClientControlWatcherResult{0, 0, 0, std::nullopt}));

    // Stopped while it fetches: the hour-long idle pause ends at once, is logged, and the
    // error pause that follows throws.
    std::stop_source stop;
    // The stop comes from inside the fetch, but the answer is still a good, empty batch. The cycle
    // therefore succeeds and the watcher arrives at its idle pause with the stop already
    // requested.
    services->handler = [&stop](const WebTransportControlRequest&) {
        stop.request_stop();
        WebTransportControlResponse r = answer();
        r.batch = contracts::ControlEventBatch{{}, std::nullopt, "webtransport", "https"};
        return r;
    };
    ClientControlWatcher slow = ClientControlWatcher(configuration, 25, 3'600'000'000'000ULL, 3'600'000'000'000ULL,
                                                     services, [](const ClientSyncConfiguration&) {
                                                         return ClientSyncResult{};
                                                     });
    try {
        (void)slow.run(std::nullopt, [this](const std::string& line) { lines.push_back(line); }, stop.get_token());
        ADD_FAILURE() << "no error";
    } catch (const ClientControlWatcherError& error) {
        // Checked by kind as well as by text, which is why this test catches the exception itself
        // instead of using watcherErrorOf.
        EXPECT_EQ(error.kind(), ClientControlWatcherError::Case::cancelled);
        EXPECT_STREQ(error.what(), "control watcher stopped");
    }
    // One line for two stopped pauses: the idle pause's error is logged, the error pause's leaves
    // run() as the exception.
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: control watcher stopped"}));
}

TEST_F(ControlWatcherTest, StopDuringAFailedCycleThrows) {
    std::stop_source stop;
    // Every cycle fails at the preflight, so neither the handler nor the sync callback is reached;
    // both can be null.
    services->preflightError = "preflight unreachable";
    services->handler = nullptr;
    bool first = true;
    ClientControlWatcher slow = ClientControlWatcher(configuration, 25, 1'000, 3'600'000'000'000ULL, services, nullptr);
    EXPECT_EQ(watcherErrorOf([&] {
                  (void)slow.run(std::nullopt,
                                 [&](const std::string& line) {
                                     lines.push_back(line);
                                     // The stop is requested while the error is being logged,
                                     // after the cycle has failed and before its hour-long error
                                     // pause begins. That pause has to notice it and throw instead
                                     // of sleeping.
                                     if (first) stop.request_stop();
                                     first = false;
                                 },
                                 stop.get_token());
              }),
              "control watcher stopped");
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: preflight unreachable"}));
}

// A stop requested while a pause is under way ends that pause: in the idle pause it is
// logged as a control channel error and the error pause that follows throws; in the error
// pause it throws at once. The stop comes from another thread, or from the pause observer,
// which runs inside the wait just after it found no stop: the stop then lands between the
// wait's own check and its sleep, the worst moment. The pauses are an hour long, so a pause
// that missed the stop would keep the test waiting.
TEST_F(ControlWatcherTest, AStopInTheMiddleOfEitherPauseIsSeen) {
    constexpr std::uint64_t idle = 3'600'000'000'000ULL;
    // Twice the idle pause, so that the length given to the observer tells which of the two pauses
    // is running.
    constexpr std::uint64_t error = 2 * idle;
    struct Case {
        const char* pause;
        std::optional<std::string> preflightError;
        // The length of the pause in which the stop is to arrive, matched against what the
        // observer is given.
        std::uint64_t stopDuring;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"idle", std::nullopt, idle, {"control channel error: control watcher stopped"}},
        {"error", "preflight unreachable", error, {"control channel error: preflight unreachable"}},
    };
    for (const Case& c : cases) {
        for (const bool fromAnotherThread : {true, false}) {
            SCOPED_TRACE(std::string(c.pause) + (fromAnotherThread ? ", another thread" : ", inside the wait"));
            services = std::make_shared<testing::FakeControlServices>();
            services->preflightError = c.preflightError;
            script({});
            lines.clear();
            std::stop_source stop;
            std::vector<std::uint64_t> pauses;
            // Declared after the stop source, so it is destroyed, and thereby joined, before the
            // source its thread refers to.
            std::jthread stopper;
            ClientControlWatcher w(configuration, 25, idle, error, services,
                                   [](const ClientSyncConfiguration&) { return ClientSyncResult{}; });
            w.observePauses([&](std::uint64_t nanoseconds) {
                pauses.push_back(nanoseconds);
                if (nanoseconds != c.stopDuring) return;
                if (!fromAnotherThread) {
                    // Requested on the watcher's own thread, between its check for a stop and its
                    // sleep. A wait that relied on that one check would sleep for the full hour.
                    stop.request_stop();
                } else if (!stopper.joinable()) {
                    stopper = std::jthread([&stop] { stop.request_stop(); });
                }
            });
            const std::string outcome = watcherErrorOf([&] {
                (void)w.run(std::nullopt, [this](const std::string& line) { lines.push_back(line); }, stop.get_token());
            });
            // Assigning an empty jthread joins the old one, so the other thread is finished before
            // the results are compared.
            stopper = std::jthread();
            EXPECT_EQ(outcome, "control watcher stopped");
            EXPECT_EQ(lines, c.lines);
            // The stop came during that one pause; the error pause after a stopped idle pause
            // does not begin at all.
            EXPECT_EQ(pauses, std::vector<std::uint64_t>{c.stopDuring});
        }
    }
}

// A stop that comes while a batch is being handled ends the run at the next step: before
// an event's sync, before its acknowledgement, before the next event. An event that was
// not acknowledged is not counted (the server hands it out again); a sync that was
// started is.
TEST_F(ControlWatcherTest, AStopDuringABatchEndsTheRunAtTheNextStep) {
    struct Case {
        const char* stopDuring;  // "<step> <event id>"
        ClientControlWatcherResult result;
        std::vector<std::string> acked;
        std::vector<std::string> lines;
    };
    // Each case stops one step later than the one before. With "sync e1" the sync counts (0
    // events, 1 sync) but e1 is not acknowledged; with "ack e1" the acknowledgement under way
    // completes (1 event, 1 sync) and e2 is not even logged; with "sync e2" the second sync counts
    // while e1 remains the last event.
    const std::vector<Case> cases = {
        {"log e1", {1, 0, 0, std::nullopt}, {}, {"control event sync_required: one"}},
        {"sync e1",
         {1, 0, 1, std::nullopt},
         {},
         {"control event sync_required: one", "sync finished for e1: synced release_20260501_V3"}},
        {"ack e1",
         {1, 1, 1, "e1"},
         {"e1"},
         {"control event sync_required: one", "sync finished for e1: synced release_20260501_V3"}},
        {"sync e2",
         {1, 1, 2, "e1"},
         {"e1"},
         {"control event sync_required: one", "sync finished for e1: synced release_20260501_V3",
          "control event release_available: two", "sync finished for e2: synced release_20260501_V3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopDuring);
        services = std::make_shared<testing::FakeControlServices>();
        script({{event("e1", ControlEventType::syncRequired, "one"),
                 event("e2", ControlEventType::releaseAvailable, "two"),
                 event("e3", ControlEventType::clientSyncRequested, "three")}});
        std::stop_source stop;
        const std::string when = c.stopDuring;
        std::string current;  // the event under way
        // A copy of the scripted handler, taken before it is replaced by one that wraps it.
        // Wrapping services->handler directly would make it call itself.
        auto answerFor = services->handler;
        services->handler = [&](const WebTransportControlRequest& request) {
            // The stop is requested before the answer is made, yet the server still accepts: an
            // acknowledgement already sent is carried through and counted.
            if (request.action == "ack_event" && when == "ack " + *request.eventID) stop.request_stop();
            return answerFor(request);
        };
        std::vector<std::string> seen;
        ClientControlWatcher w(configuration, 25, 1'000, 1'000, services, [&](const ClientSyncConfiguration&) {
            // The sync callback receives only the configuration, so the event it belongs to is
            // known from the log line that came just before it.
            if (when == "sync " + current) stop.request_stop();
            ClientSyncResult r;
            r.message = "synced release_20260501_V3";
            return r;
        });
        // A stop within a batch ends run() with a normal result, so the counts can be compared; a
        // stop in an error pause throws instead.
        const ClientControlWatcherResult result = w.run(
            std::nullopt,
            [&](const std::string& line) {
                seen.push_back(line);
                if (line.starts_with("control event ")) {
                    // The titles end in "one", "two" and "three"; the last is the remaining case.
                    current = line.ends_with("one") ? "e1" : line.ends_with("two") ? "e2" : "e3";
                    if (when == "log " + current) stop.request_stop();
                }
            },
            stop.get_token());
        EXPECT_EQ(result, c.result);
        std::vector<std::string> acked;
        for (const auto& r : services->requestsFor("ack_event")) acked.push_back(*r.eventID);
        EXPECT_EQ(acked, c.acked);
        EXPECT_EQ(seen, c.lines);
        // No second fetch: the stop is noticed before another cycle starts.
        EXPECT_EQ(services->requestsFor("fetch_events").size(), 1U);
    }
}

// The preflight before each cycle is tried up to three times, with a pause before each
// further attempt; a stop during the first pause ends the preflight there, and the watcher
// says it stopped, not that the server answered 503.
TEST(ControlWatcherStopTest, AStopEndsThePreflightInThePauseBeforeItsNextAttempt) {
    std::stop_source stop;
    std::thread stopper;
    marrowdale::testing::ScriptedHTTPServer server([&](const marrowdale::testing::ScriptedHTTPServer::Request&) {
        // Only the first request starts the thread. A further request, which the test expects not
        // to come, would leave it alone.
        if (!stopper.joinable()) {
            // Lands in the 0.7 s pause after this answer.
            stopper = std::thread([&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                stop.request_stop();
            });
        }
        // A 503 answer is what makes the preflight pause and try again.
        return marrowdale::testing::ScriptedHTTPServer::Response{503, "busy"};
    });
    marrowdale::testing::TempDir dir;
    ClientSyncConfiguration configuration;
    configuration.serverURL = server.url("/");
    configuration.databaseURL = dir.path() / "client.duckdb";
    configuration.clientID = "client-0001";
    configuration.clientAPIToken = "secret-token";
    // An hour's pause after an error: only the stop ends the run.
    ClientControlWatcher watcher(configuration, 25, 1'000, 3'600'000'000'000ULL);
    std::vector<std::string> lines;
    EXPECT_EQ(watcherErrorOf([&] {
                  (void)watcher.run(std::nullopt, [&](const std::string& line) { lines.push_back(line); },
                                    stop.get_token());
              }),
              "control watcher stopped");
    // The thread has to be joined before it is destroyed, as destroying a joinable std::thread
    // ends the program.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: control watcher stopped"}));
    // One request shows that the stop cut the pause short, before the second attempt.
    EXPECT_EQ(server.requestCount("/api/v1/transport/webtransport/preflight"), 1);
}

TEST(ControlWatcherClientIDTest, ValidClientIDs) {
    struct Case {
        std::optional<std::string> raw;
        std::string expected;
    };
    // Surrounding spaces and dashes go, and the curly apostrophe and inner spaces each become a
    // dash, while an accented letter is kept. What cannot be used becomes the general name:
    // nothing at all, "ab" with its two characters, or 200 characters, where 128 are still
    // accepted.
    const std::vector<Case> cases = {
        {"  client-0001  ", "client-0001"},
        {"Alice\u2019s Mac mini", "Alice-s-Mac-mini"},
        {" ab ", "marrowdale-client"},
        {std::string(200, 'a'), "marrowdale-client"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {"", "marrowdale-client"},
        {std::nullopt, "marrowdale-client"},
        {"--user@host.example--", "user@host.example"},
        {"caf\u00e9-0001", "caf\u00e9-0001"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientControlWatcher::validClientID(c.raw), c.expected) << c.raw.value_or("<none>");
    }
}

TEST(ControlWatcherClientIDTest, RequiresImmediateSync) {
    std::set<ControlEventType> syncing;
    // Goes through every listed type, so a type added to the list and treated as syncing makes the
    // sets differ until the expectation is changed too.
    for (ControlEventType type : contracts::allControlEventTypes) {
        if (ClientControlWatcher::requiresImmediateSync(event("x", type, "t"))) syncing.insert(type);
    }
    EXPECT_EQ(syncing, (std::set<ControlEventType>{ControlEventType::releaseAvailable, ControlEventType::syncRequired,
                                                   ControlEventType::defaultsChanged,
                                                   ControlEventType::clientSyncRequested}));
}

// ---- the HTTPS side ----

TEST(ControlHTTPTest, MissedEventsQuery) {
    // An empty cursor is treated like a missing one, and a wait of 0 leaves its parameter out.
    EXPECT_EQ(missedEventsQuery("client-0001", std::string(""), 50, 0), "client_id=client-0001&limit=50");
    // The wait is capped: 90 seconds asked for become 30, while the 12 below stay as they are.
    EXPECT_EQ(missedEventsQuery("client-0001", std::nullopt, 1, 90), "client_id=client-0001&limit=1&wait_seconds=30");
    // Both ids are percent-encoded. Otherwise the "&" in the client id would begin a new
    // parameter.
    EXPECT_EQ(missedEventsQuery("a b&c", std::string("evt/1?x"), 5, 12),
              "client_id=a%20b%26c&limit=5&after_event_id=evt%2F1%3Fx&wait_seconds=12");
}

TEST(ControlHTTPTest, TokenOnlyTravelsToHTTPSOrLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://control.example/", true}, {"http://control.example/", false}, {"http://127.0.0.1:9/", true},
        {"http://localhost:9/", true},      {"http://[::1]:9/", true},          {"ftp://control.example/", false},
        {"control.example", true},  // no scheme: read as https
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(mayCarryToken(url), allowed) << url;
    }
}

TEST(ControlHTTPTest, MissedEventsAndPreflightOverHTTP) {
    marrowdale::testing::ScriptedHTTPServer server([](const marrowdale::testing::ScriptedHTTPServer::Request& r) {
        if (r.path.starts_with("/api/v1/control/events")) {
            return marrowdale::testing::ScriptedHTTPServer::Response{
                200, R"({"events":[],"next_after_event_id":null,"transport":"https","fallback":"none"})"};
        }
        // Everything but the events path gets this preflight. It is complete but not ready, so the
        // WebTransport calls below end at its reason and no server is needed on the port it names.
        return marrowdale::testing::ScriptedHTTPServer::Response{
            200, R"({"api_version":"1","server_time":"2026-05-01T09:30:00Z","draft":"draft-15","endpoint":"wt",)"
                 R"("session_url":"https://127.0.0.1:4433/wt","public_host":"127.0.0.1","public_port":4433,)"
                 R"("ready":false,"unsupported_reason":"maintenance","upgrade_token":"webtransport-h3",)"
                 R"("required_http3_settings":{},"requires_quic_datagrams":true,"requires_reset_stream_at":false,"uses_nginx":false,)"
                 R"("nginx_role":"none","server_public_key_x963_base64":"BAEC"})"};
    });
    ClientControlChannel channel({server.url("/"), "client-0001", "secret-token"});
    // There is no protocol to report before the first request.
    EXPECT_EQ(channel.lastNegotiatedProtocol(), std::nullopt);
    const auto batch = channel.fetchMissedEvents(std::string(""), 50, 0);
    EXPECT_TRUE(batch.events.empty());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/api/v1/control/events?client_id=client-0001&limit=50");
    // Header names are looked up in lower case. The list is a copy, so the entry that operator[]
    // adds for a missing header does not alter the server's record.
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer secret-token");
    EXPECT_EQ(requests[0].headers["x-marrowdale-client-id"], "client-0001");

    // A loopback preflight keeps its key; the request carries no credentials.
    const auto preflight = channel.webTransportPreflight();
    EXPECT_EQ(preflight.serverPublicKeyX963Base64, "BAEC");
    requests = server.requests();
    EXPECT_EQ(requests.back().headers.count("authorization"), 0U);
    EXPECT_EQ(channel.lastNegotiatedProtocol(), "http/1.1");
    // Not ready: the reason, and nothing is sent over WebTransport.
    EXPECT_EQ(watcherErrorOf([&] { channel.acknowledge(event("e1", ControlEventType::serverMessage, "t")); }), "maintenance");
    EXPECT_EQ(watcherErrorOf([&] { (void)channel.fetchEventsOverWebTransport(std::nullopt); }), "maintenance");
}

// The URL is checked before connecting, so the test makes no attempt to reach the host.
TEST(ControlHTTPTest, MissedEventsRefuseAServerInTheClear) {
    ClientControlChannel channel({"http://control.example/", "client-0001", "secret-token"});
    EXPECT_EQ(watcherErrorOf([&] { (void)channel.fetchMissedEvents(std::nullopt, 50, 0); }),
              "refusing to send the client API token to a server URL that is not https: http://control.example/");
}

// The control information and the long poll go through the preflight's HTTP client, so the
// protocol they used is what lastNegotiatedProtocol() reports.
TEST(ControlHTTPTest, ControlInfoAndMissedEventsAreRecordedLikeThePreflight) {
    // The control document has an extra key that the comparison below does not contain, so parsing
    // must pass over keys it does not know.
    marrowdale::testing::ScriptedHTTPServer server([](const marrowdale::testing::
                                                          ScriptedHTTPServer::Request& r) {
        if (r.path == "/h3/v1/control") {
            return marrowdale::testing::ScriptedHTTPServer::Response{
                200,
                R"({"endpoint":"/h3/v1/control","transport_target":"webtransport","bidirectional":true,)"
                R"("fallback_endpoint":"/api/v1/control/events","max_payload_bytes":524288,)"
                R"("downloads_allowed":false,"supported_events":["sync_required","server_message"],"extra":1})"};
        }
        return marrowdale::testing::ScriptedHTTPServer::Response{
            200,
            R"({"events":[],"next_after_event_id":null,"transport":"https","fallback":"none"})"};
    });
    ClientControlChannel info({server.url("/"), "client-0001", "secret-token"});
    EXPECT_EQ(info.lastNegotiatedProtocol(), std::nullopt);
    EXPECT_EQ(info.controlInfo(),
              (contracts::ControlChannelInfo{"/h3/v1/control",
                                             "webtransport",
                                             true,
                                             "/api/v1/control/events",
                                             524288,
                                             false,
                                             {"sync_required", "server_message"}}));
    EXPECT_EQ(info.lastNegotiatedProtocol(), "http/1.1");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The request carries neither the token nor the client id, as with the preflight.
    EXPECT_EQ(requests[0].path, "/h3/v1/control");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0U);
    EXPECT_EQ(requests[0].headers.count("x-marrowdale-client-id"), 0U);

    // A new channel, so that the protocol it reports can only come from the long poll and not from
    // the control request above.
    ClientControlChannel poll({server.url("/"), "client-0001", "secret-token"});
    (void)poll.fetchMissedEvents(std::string("e9"), 5, 90);
    EXPECT_EQ(poll.lastNegotiatedProtocol(), "http/1.1");
    requests = server.requests();
    // The server's record covers both channels, so the long poll is the second entry.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(
        requests[1].path,
        "/api/v1/control/events?client_id=client-0001&limit=5&after_event_id=e9&wait_seconds=30");
}

}  // namespace
}  // namespace marrowdale::client
