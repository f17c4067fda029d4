// The sync engine on a release served by a local HTTP server, with the control channel
// answered in process.
#include "marrowdale/client/client_sync_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../integration/sync/support/sync_test_support.h"
#include "fake_control_services.h"
#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/client_status_service.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/file_lock.h"
#include "marrowdale/platform/host_info.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using marrowdale::testing::ScriptedHTTPServer;
using marrowdale::testing::TempDir;

// The one release id behind the descriptor, the served paths and the expected rows, so the
// server's keys and the descriptor's URLs cannot drift apart.
constexpr const char* kRelease = "release_20260501_V3";

// The test helper hashes files and not strings, so the content takes a detour through a file in a
// temporary folder. The folder goes away once the digest has been computed for the return.
std::string sha256Of(const std::string& content) {
    TempDir dir;
    marrowdale::testing::writeFile(dir.path() / "f", content);
    return marrowdale::testing::sha256OfFile(dir.path() / "f");
}

// The release as the control channel or the served JSON describes it. Its manifest URL matches a
// file that ReleaseServer serves. The zip and the mrpack are not served at all: their digests are
// of the words "zip" and "mrpack", so a run that fetched either would meet a 404.
contracts::CurrentRelease descriptor() {
    contracts::CurrentRelease r;
    r.releaseID = kRelease;
    r.createdAt = "2026-05-01T09:00:00Z";
    r.status = "active";
    r.serverKey = "k";
    // No leading slash here: the URLs are relative to the server's address. ReleaseServer keys the
    // same paths with a slash in front, because it matches them against request paths.
    const std::string base = std::string("downloads/releases/") + kRelease + "/";
    r.manifestURL = base + "client-sync-manifest.tsv";
    r.clientZipURL = base + "client.zip";
    r.clientZipSHA256 = sha256Of("zip");
    r.mrpackURL = base + "modpack.mrpack";
    r.mrpackSHA256 = sha256Of("mrpack");
    r.notes = "";
    return r;
}

/// A release of two files over plain HTTP; `serveDescriptor` controls the HTTPS road.
struct ReleaseServer {
    // Guards files, which the request handler reads while a test may be replacing entries between
    // runs. The mutex and the map are declared before the server on purpose: members are destroyed
    // in reverse order, so the server, whose handler uses both through this, goes first.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Looks the path up exactly as it was requested and answers 404 for whatever is not in the
    // map. A test therefore changes what the server says by editing files, also after the server
    // has been made.
    ScriptedHTTPServer server{[this](const ScriptedHTTPServer::Request& r) {
        std::lock_guard lock(mutex);
        auto it = files.find(r.path);
        return it == files.end() ? ScriptedHTTPServer::Response{404, ""} : ScriptedHTTPServer::Response{200, it->second};
    }};

    // Fills the map with two client files, a manifest that lists them and, if asked, the
    // descriptor. Without the descriptor its path answers 404, so the release can only be learned
    // over the control channel.
    explicit ReleaseServer(bool serveDescriptor) {
        const std::string base = std::string("/downloads/releases/") + kRelease + "/";
        std::string manifest;
        // Each entry is served and listed from the same content, so size and digest agree until a
        // test spoils one of them. The order here is the manifest's order, and the inventory
        // checks rely on it: mods first, tools second.
        for (const auto& [section, name, content] :
             std::vector<std::tuple<std::string, std::string, std::string>>{{"mods", "a.jar", "mod a"},
                                                                            {"tools", "helper", "#!/bin/sh\n"}}) {
            files[base + "client-files/" + section + "/" + name] = content;
            // One line of five tab-separated columns: section, name, size, digest, URL path. For
            // the first file that is mods, a.jar, 5 (the bytes of "mod a"), sha256: with the hex
            // digest, and the path without its leading slash, which substr(1) cuts off.
            manifest += section + "\t" + name + "\t" + std::to_string(content.size()) + "\tsha256:" + sha256Of(content) +
                        "\t" + base.substr(1) + "client-files/" + section + "/" + name + "\n";
        }
        files[base + "client-sync-manifest.tsv"] = manifest;
        if (serveDescriptor) {
            files["/downloads/current-release.json"] = contracts::json_codec::writeDocument(descriptor().toJson());
        }
    }
    std::string url() const { return server.url("/"); }
};

// The fixture gives every test its own game folder and data home, since GoogleTest builds a new
// fixture object for each test. Tests that loop over cases and need a clean start in each case
// make further temporary folders and overwrite the paths in the configuration.
class ClientSyncEngineTest : public ::testing::Test {
protected:
    // The common starting point: game folder, data home and a database inside that home. No token
    // is set, and without one nothing is reported although reportToServer is on. Tests that want
    // the control channel set clientAPIToken themselves.
    ClientSyncConfiguration configuration(const std::string& serverURL) {
        ClientSyncConfiguration c;
        c.serverURL = serverURL;
        c.minecraftDirectory = game.path();
        c.marrowdaleHome = home.path();
        c.databaseURL = home.path() / "client.duckdb";
        c.allowWhileMinecraftRunning = true;
        c.reportToServer = true;
        // With the Java runtime left alone a run needs no runtime download, and its row in the
        // client defaults reads "unknown", which several tests expect.
        c.manageJavaRuntime = false;
        c.retryPolicy = ClientHTTPRetryPolicy(1, 30, 0);
        return c;
    }
    // Opens the database afresh for each query, after the run under test has finished with it. The
    // result has no header line, separates columns with commas and ends each row with a newline,
    // which is why the expected strings look like "ok\n".
    std::string query(const std::string& sql) {
        return contracts::DuckDBDatabase(home.path() / "client.duckdb", true).queryCSV(sql, false);
    }
    // Reads one value from the key and value table that the engine keeps between runs. The key is
    // pasted into the SQL as it stands, so it must not contain a single quote.
    std::string state(const std::string& key) {
        return query("SELECT \"value\" FROM client_state WHERE \"key\" = '" + key + "'");
    }

    TempDir game;
    TempDir home;
};

TEST_F(ClientSyncEngineTest, TokenRoadTakesTheReleaseFromTheControlChannelAndReportsTheRun) {
    // The descriptor is not served over HTTP, so this run can only succeed if the release comes
    // from the control channel.
    ReleaseServer release(false);
    auto control = std::make_shared<testing::FakeControlServices>();
    // A copy of the fake's own handler, taken before it is replaced. The new handler calls the
    // copy for the ordinary answer and then adds to it. Calling control->handler from inside would
    // call itself without end.
    auto defaultHandler = control->handler;
    control->handler = [&](const contracts::WebTransportControlRequest& request) {
        auto response = defaultHandler(request);
        if (request.action == "current_release") {
            response.currentRelease = descriptor();
        }
        return response;
    };
    auto c = configuration(release.url());
    c.clientAPIToken = "tok";
    // Deliberately untidy: the outer spaces are to be dropped, and the apostrophe and the inner
    // spaces each become a dash, which gives the id checked in the preflight below.
    c.clientID = "  Ann's MacBook Pro  ";
    ClientSyncResult result = ClientSyncEngine(c, control).sync(false);
    EXPECT_EQ(result.result, "ok");
    EXPECT_EQ(result.targetReleaseID, kRelease);
    EXPECT_EQ(result.filesDownloaded, 2);
    // The files come over HTTP in this run, but the descriptor must not even be asked for there
    // when a token is set.
    EXPECT_EQ(release.server.requestCount("/downloads/current-release.json"), 0);

    ASSERT_EQ(control->preflights.size(), 2u) << "one preflight for the release, one for the report";
    EXPECT_EQ(control->preflights[0].clientID, "Ann-s-MacBook-Pro");
    EXPECT_EQ(control->preflights[0].clientAPIToken, "tok");
    auto reports = control->requestsFor("sync_run_report");
    // An assertion that stops the test, because the next line reads the first element and
    // dereferences its report.
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = *reports[0].statusReport;
    EXPECT_EQ(report.status, "synced");
    EXPECT_EQ(report.changedFiles, 2);
    EXPECT_EQ(report.lastError, std::nullopt);
    // The reported message is the run's own message with the transport added at the end. The same
    // protocol name is stored under last_network_protocol, checked at the end of the test.
    EXPECT_EQ(report.message, "synced after 2 download(s) transport=http/1.1");
    EXPECT_EQ(report.installedReleaseID, kRelease);
    auto inventory = control->requestsFor("inventory_upload");
    ASSERT_EQ(inventory.size(), 1u);
    ASSERT_EQ(inventory[0].inventory->files.size(), 2u);
    // Index 1 is the second manifest line, the helper under tools. A file that was just downloaded
    // already counts as verified in the inventory.
    EXPECT_EQ(inventory[0].inventory->files[1].section, "tools");
    EXPECT_EQ(inventory[0].inventory->files[1].status, "verified");
    auto defaults = control->requestsFor("defaults_events_upload");
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_TRUE(defaults[0].defaultsEvents->defaultsOK);
    // The accessor at() throws when there are fewer than four events, so a shorter list fails the
    // test instead of reading past the end. The order of the events is therefore part of what is
    // checked.
    EXPECT_EQ(defaults[0].defaultsEvents->events.at(3).key, "java_runtime");
    EXPECT_EQ(defaults[0].defaultsEvents->events.at(3).status, "unknown");
    EXPECT_EQ(state("last_network_protocol"), "http/1.1\n");
}

// The report goes out in three steps: the run, the inventory and the defaults events. The first is
// made to fail here, and the other two must still be sent, with the first one's error kept in
// client_state.
TEST_F(ClientSyncEngineTest, ReportStepsFailIndependently) {
    ReleaseServer release(true);
    auto control = std::make_shared<testing::FakeControlServices>();
    auto defaultHandler = control->handler;
    control->handler = [&](const contracts::WebTransportControlRequest& request) {
        auto response = defaultHandler(request);
        if (request.action == "sync_run_report") {
            // A refused step: ok is false, the error text is set and the acknowledgement is
            // cleared. The error text is what the engine is expected to store word for word.
            response.ok = false;
            response.error = "report store offline";
            response.ack.reset();
        }
        return response;
    };
    auto c = configuration(release.url());
    c.clientAPIToken = "tok";
    // The release comes over the control channel when a token is set: serve it there too.
    control->handler = [inner = control->handler](const contracts::WebTransportControlRequest& request) {
        auto response = inner(request);
        if (request.action == "current_release") response.currentRelease = descriptor();
        return response;
    };
    (void)ClientSyncEngine(c, control).sync(false);
    EXPECT_EQ(state("last_webtransport_report_error"), "report store offline\n");
    EXPECT_EQ(control->requestsFor("inventory_upload").size(), 1u);
    EXPECT_EQ(control->requestsFor("defaults_events_upload").size(), 1u);
}

// A control channel that says it is not ready stops the run before it has learned of a release,
// and the run's report meets the same answer. The error must reach the caller, the client state
// and the run's record with the same text.
TEST_F(ClientSyncEngineTest, PreflightNotReadyStopsTheReportAndIsRecorded) {
    ReleaseServer release(true);
    auto control = std::make_shared<testing::FakeControlServices>();
    control->preflight.ready = false;
    auto c = configuration(release.url());
    c.clientAPIToken = "tok";
    try {
        (void)ClientSyncEngine(c, control).sync(false);
        // FAIL() returns from the test function and does not throw, so the handler below cannot
        // swallow it. It is reached only if the run wrongly succeeds.
        FAIL();
    } catch (const contracts::ContractValidationError& error) {
        EXPECT_STREQ(error.what(), "WebTransport preflight is not ready");
    }
    EXPECT_EQ(state("last_webtransport_report_error"), "WebTransport preflight is not ready\n");
    // Preflights are counted apart from requests. No request at all means the release was never
    // asked for, which is why the record below has "unknown" as its target.
    EXPECT_TRUE(control->requests.empty());
    EXPECT_EQ(query("SELECT result, target_release_id, error_message FROM sync_runs"),
              "error,unknown,WebTransport preflight is not ready\n");
}

// The other tests set a token with the local server's plain HTTP address and get through, so the
// refusal here depends on the host as well as on the missing https.
TEST_F(ClientSyncEngineTest, TokenIsNeverSentToAServerAddressedInTheClear) {
    auto control = std::make_shared<testing::FakeControlServices>();
    auto c = configuration("http://updates.example/");
    c.clientAPIToken = "secret";
    try {
        (void)ClientSyncEngine(c, control).sync(false);
        FAIL();
    } catch (const ClientSyncError& error) {
        EXPECT_EQ(error.kind(), ClientSyncError::Case::insecureServerURL);
        EXPECT_STREQ(error.what(),
                     "refusing to send the client API token to a server URL that is not https: http://updates.example/");
        // The message quotes the server URL and must not quote the token, since error texts are
        // shown to the player and stored.
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    }
    // Not even a preflight was made: the preflight carries the token, so the refusal has to come
    // before the first use of the control channel.
    EXPECT_TRUE(control->preflights.empty());
}

// An empty token counts as no token: the descriptor is read from the web server, and the control
// channel stays untouched although one was passed in. The message has no transport suffix in the
// result.
TEST_F(ClientSyncEngineTest, EmptyTokenTakesTheHTTPSRoadAndReportsNothing) {
    ReleaseServer release(true);
    auto control = std::make_shared<testing::FakeControlServices>();
    auto c = configuration(release.url());
    c.clientAPIToken = "";
    ClientSyncResult result = ClientSyncEngine(c, control).sync(false);
    EXPECT_EQ(result.message, "synced after 2 download(s)");
    EXPECT_TRUE(control->preflights.empty());
    // The second run finds the files and the marker the first one left: it starts from kRelease,
    // downloads nothing and still counts both files as verified.
    ClientSyncResult again = ClientSyncEngine(c, control).sync(true);
    EXPECT_EQ(again.message, "all synced, no downloads required");
    EXPECT_EQ(again.fromReleaseID, kRelease);
    EXPECT_EQ(again.filesVerified, 2);
}

// The run's message follows its downloads first and the client defaults' health second. Here
// the player keeps a second launcher profile (its id sorts before ours) with 2 GB of memory:
// the memory check reads that one, so the defaults stay in need of attention after every run.
TEST_F(ClientSyncEngineTest, TheMessageSaysWhenTheClientDefaultsNeedAttention) {
    ReleaseServer release(true);
    const auto c = configuration(release.url());
    const fs::path profiles = game.path() / "launcher_profiles.json";
    const std::string playersProfile =
        R"({"profiles":{"0d5b4a1c":{"name":"Small","type":"custom","javaArgs":"-Xmx2G"}}})";
    // Reads the memory row as the latest run left it. It is a lambda because the query has to be
    // made again after each run.
    auto memoryRow = [&] { return query("SELECT status FROM client_defaults WHERE \"key\" = 'memory'"); };
    struct Run {
        const char* what;
        bool playersProfile;
        const char* message;
        const char* memory;
    };
    // The order matters, since all three runs share one game folder. The first downloads both
    // files, so the second and the third find nothing to fetch. Only then can the defaults decide
    // the message: a mismatch in the second run, none in the third, where the player's profile is
    // gone.
    const Run runs[] = {
        {"downloads come first, whatever the defaults' health", true, "synced after 2 download(s)", "mismatch\n"},
        {"nothing downloaded, a default needs attention", true, "files synced; client defaults need attention",
         "mismatch\n"},
        {"nothing downloaded, every default ok or unknown", false, "all synced, no downloads required", "ok\n"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        // Written anew before each run, so that a run starts from the file its row describes and
        // not from what the previous run left there.
        marrowdale::testing::writeFile(profiles, run.playersProfile ? playersProfile : "{}");
        const ClientSyncResult result = ClientSyncEngine(c).sync(false);
        EXPECT_EQ(result.message, run.message);
        EXPECT_EQ(result.result, "ok");
        EXPECT_EQ(memoryRow(), run.memory);
        // Selecting by run id proves that each run logs exactly one event. A field with a comma
        // comes back in double quotes, so "all synced, no downloads required" is expected quoted,
        // while "files synced; client defaults need attention" is expected bare.
        EXPECT_EQ(query("SELECT message FROM sync_events WHERE run_id = '" + result.runID + "'"),
                  std::string(run.message).find(',') == std::string::npos ? std::string(run.message) + "\n"
                                                                           : "\"" + std::string(run.message) + "\"\n");
    }
    EXPECT_EQ(query("SELECT status FROM client_defaults WHERE \"key\" = 'java_runtime'"), "unknown\n")
        << "the Java runtime is not managed in these runs";
}

// The descriptor is read without trouble, but the manifest is not usable. The run must then not
// claim the new release as its target: both columns of its record name the release that was
// installed before.
TEST_F(ClientSyncEngineTest, ManifestFailureKeepsTheInstalledReleaseAsTarget) {
    ReleaseServer release(true);
    // Two columns where a manifest line needs five. The parser's error names the line and the
    // number it expected.
    release.files[std::string("/downloads/releases/") + kRelease + "/client-sync-manifest.tsv"] = "mods\tbad\n";
    marrowdale::testing::writeFile(game.path() / ".marrowdale/installed-release.txt", "release_20260401_V2\n");
    try {
        (void)ClientSyncEngine(configuration(release.url())).sync(false);
        FAIL();
    } catch (const contracts::ContractValidationError& error) {
        EXPECT_STREQ(error.what(), "line 1: expected 5 tab-separated columns");
    }
    EXPECT_EQ(query("SELECT from_release_id, target_release_id, result, files_verified FROM sync_runs"),
              "release_20260401_V2,release_20260401_V2,error,0\n");
    // A failed run still leaves an audit row, with zeros because no manifest entry was ever
    // accepted.
    EXPECT_EQ(query("SELECT files_missing_or_corrupt, manifest_entries FROM manifest_audits"), "0,0\n");
}

TEST_F(ClientSyncEngineTest, DatabaseFailureTurnsTheRunIntoAnError) {
    ReleaseServer release(true);
    auto c = configuration(release.url());
    // A folder at the database's path cannot be opened as a database file, so the record of an
    // otherwise good run cannot be written.
    fs::create_directories(home.path() / "db-is-a-folder");
    c.databaseURL = home.path() / "db-is-a-folder";
    try {
        (void)ClientSyncEngine(c).sync(false);
        FAIL();
    } catch (const contracts::ContractValidationError& error) {
        // Searching backwards from position 0 can only match at the start, so this checks the
        // prefix. The rest of the text is DuckDB's own and is not pinned down.
        EXPECT_EQ(std::string(error.what()).rfind("duckdb write failed: ", 0), 0u) << error.what();
    }
    EXPECT_EQ(marrowdale::testing::readFile(game.path() / ".marrowdale/installed-release.txt"),
              std::string(kRelease) + "\n")
        << "the files and markers of the run stay";
}

TEST_F(ClientSyncEngineTest, ASecondRunWaitsForTheFirst) {
    ReleaseServer release(true);
    auto c = configuration(release.url());
    fs::create_directories(home.path());
    // The test plays the first run by taking the same lock file in the data home. The optional
    // allows the lock to be released at a chosen moment instead of at the end of the scope.
    std::optional<platform::FileLock> held = platform::FileLock::acquire(home.path() / ".sync.lock");
    // Atomic because this thread reads the flag while the other one may be writing it.
    std::atomic<bool> finished{false};
    std::thread run([&] {
        (void)ClientSyncEngine(c).sync(false);
        finished = true;
    });
    // Gives the run time to start and, if it did not respect the lock, to create the mods folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load());
    EXPECT_FALSE(fs::exists(game.path() / "mods")) << "nothing happens while another run holds the data home";
    // The lock must be released before the join: the run is waiting for it, and joining first
    // would wait forever.
    held.reset();
    run.join();
    EXPECT_TRUE(finished.load());
}

// A stop ends a run that waits for a lock another run holds, within moments: the run lock
// (the run did nothing: no record, no files) or the Java runtime lock (after the files: the
// stopped run is recorded).
TEST_F(ClientSyncEngineTest, AStopEndsTheWaitForALock) {
    // filesFirst says whether the client files are already in place when the wait begins. recorded
    // is the expected row of sync_runs, and an empty string means that there must be no database
    // at all.
    struct Case {
        const char* name;
        const char* lockFile;
        bool filesFirst;
        const char* recorded;
    };
    const Case cases[] = {
        {"the run lock", ".sync.lock", false, ""},
        {"the Java runtime lock", "java/.install.lock", true, "error,sync stopped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseGame;
        TempDir caseHome;
        ReleaseServer release(true);
        auto config = configuration(release.url());
        config.minecraftDirectory = caseGame.path();
        config.marrowdaleHome = caseHome.path();
        config.databaseURL = caseHome.path() / "client.duckdb";
        // Turned on here, because a run that does not manage the Java runtime would never come to
        // its lock.
        config.manageJavaRuntime = true;
        // The lock file of the second case lies in a java folder that a new data home does not
        // have yet, so its parent has to exist before the test can take the lock.
        fs::create_directories((caseHome.path() / c.lockFile).parent_path());
        std::optional<platform::FileLock> held = platform::FileLock::acquire(caseHome.path() / c.lockFile);
        std::stop_source stop;
        // The async policy forces a thread of its own; a deferred call would not start until
        // get(). Both outcomes are turned into text, so the result can be compared without an
        // exception crossing over.
        auto run = std::async(std::launch::async, [&] {
            try {
                (void)ClientSyncEngine(config).sync(false, stop.get_token());
                return std::string("no error");
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        });
        // Waiting for the lock: at once, or once the files are in place.
        for (int i = 0; i < 500 && c.filesFirst && !fs::exists(caseGame.path() / "mods/a.jar"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A wait of zero seconds only asks for the state: timeout means that the run has not
        // returned yet.
        EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the run waits";
        stop.request_stop();
        // The result is kept and checked only after the lock is released. If the stop had no
        // effect, the run can then still finish, and get() below does not hang the whole test
        // program.
        const bool ended = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        held.reset();  // (a run the stop did not end goes on now)
        EXPECT_TRUE(ended) << "the stop did not end the wait";
        EXPECT_EQ(run.get(), "sync stopped");
        // One comparison serves both cases: the file must exist when the run stopped at the Java
        // lock and must not when it stopped at the run lock.
        EXPECT_EQ(fs::exists(caseGame.path() / "mods/a.jar"), c.filesFirst);
        if (*c.recorded == '\0') {
            EXPECT_FALSE(fs::exists(config.databaseURL)) << "a run that never began leaves no record";
        } else {
            EXPECT_EQ(contracts::DuckDBDatabase(config.databaseURL, true)
                          .queryCSV("SELECT result, error_message FROM sync_runs", false),
                      c.recorded);
        }
    }
}

// A stop during the report of a run that succeeded ends the report where it is: the run's
// result stands, the steps after it are not sent and nothing is recorded as a report error.
TEST_F(ClientSyncEngineTest, AStopDuringTheReportEndsItWhereItIs) {
    ReleaseServer release(false);
    auto control = std::make_shared<testing::FakeControlServices>();
    std::stop_source stop;
    // The stop is requested from inside the answer to the first report step, so it falls between
    // that step and the next without any timing. The answer itself stays a success.
    control->handler = [&stop, inner = control->handler](const contracts::WebTransportControlRequest& request) {
        auto response = inner(request);
        if (request.action == "current_release") response.currentRelease = descriptor();
        if (request.action == "sync_run_report") stop.request_stop();
        return response;
    };
    auto c = configuration(release.url());
    c.clientAPIToken = "tok";
    const ClientSyncResult result = ClientSyncEngine(c, control).sync(false, stop.get_token());
    EXPECT_EQ(result.result, "ok");
    EXPECT_EQ(control->requestsFor("sync_run_report").size(), 1u);
    EXPECT_EQ(control->requestsFor("inventory_upload").size(), 0u);
    EXPECT_EQ(control->requestsFor("defaults_events_upload").size(), 0u);
    // Covers every key with that prefix, so neither an error nor any other trace of the broken-off
    // report may have been stored.
    EXPECT_EQ(query("SELECT count(*) FROM client_state WHERE \"key\" LIKE 'last_webtransport_%'"), "0\n");
}

// A database that a write after the run's record moves aside (the report's: the file turned
// unreadable while the report was under way) is told with the run's result, or with its
// failure, once, and logged as the run's warning in the new database: nothing else would
// tell of it before the program ends.
TEST_F(ClientSyncEngineTest, AMoveMadeByTheReportsWritesIsToldAndLoggedWithTheRun) {
    // Forty thousand equal bytes are no DuckDB file, so the next attempt to open the database has
    // to fail. The same string is later used to prove that the moved file was kept byte for byte.
    const std::string garbage(40000, 'g');
    // Both ends of a run are tried, because the warning travels differently: in the result's
    // warnings after a success, in the thrown ClientSyncFailedWithWarnings after a failure.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failed run" : "a run that succeeded");
        TempDir caseGame;
        TempDir caseHome;
        ReleaseServer release(false);
        auto c = configuration(release.url());
        c.minecraftDirectory = caseGame.path();
        c.marrowdaleHome = caseHome.path();
        c.databaseURL = caseHome.path() / "client.duckdb";
        c.clientAPIToken = "tok";
        auto control = std::make_shared<testing::FakeControlServices>();
        control->handler = [&, inner = control->handler](const contracts::WebTransportControlRequest& request) {
            auto response = inner(request);
            if (request.action == "current_release") {
                if (fails) {
                    // The release request is refused, so the run fails early. Its report is sent
                    // all the same, and so the damage below happens in both rounds.
                    response.ok = false;
                    response.error = "release store offline";
                } else {
                    response.currentRelease = descriptor();
                }
            }
            if (request.action == "sync_run_report") {
                // The run's record is in; the report's failure is written next.
                fs::remove(c.databaseURL.string() + ".wal");
                marrowdale::testing::writeFile(c.databaseURL, garbage);
                // The refusal is what makes the engine write once more: it stores the report's
                // error, and that write is the one that meets the unreadable file.
                response.ok = false;
                response.error = "report store offline";
                response.ack.reset();
            }
            return response;
        };
        std::vector<std::string> warnings;
        try {
            warnings = ClientSyncEngine(c, control).sync(false).warnings;
            // Reaching this line means that sync() returned, which is right only in the round that
            // was meant to succeed. The handler below checks the opposite.
            EXPECT_FALSE(fails);
        } catch (const ClientSyncFailedWithWarnings& failed) {
            EXPECT_TRUE(fails);
            EXPECT_STREQ(failed.what(), "release store offline");
            warnings = failed.warnings();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed without warnings: " << error.what();
        }
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(caseHome.path())) {
            if (entry.path().filename().string().starts_with("client.duckdb.unreadable-")) {
                aside.push_back(entry.path().string());
            }
        }
        // Exactly one file was moved aside. A second would mean that the new database was taken
        // for unreadable too. The test stops here otherwise, because the lines below use the first
        // element.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(marrowdale::testing::readFile(aside[0]), garbage);
        EXPECT_EQ(warnings.size(), 1u);
        // Goes on to the next round instead of ending the test, and keeps warnings[0] below from
        // being read when the list is empty.
        if (warnings.size() != 1) {
            continue;
        }
        EXPECT_TRUE(warnings[0].starts_with("the local database could not be read and was moved aside to " + aside[0] +
                                            "; a new one was made ("))
            << warnings[0];
        const contracts::DuckDBDatabase made(c.databaseURL, true);
        // The comparison is made in SQL, so the answer is a plain "true" however many commas or
        // quotes the message holds. The query has no filter, so the warning must be the only event
        // in the new database; the run's own event went aside with the old file.
        EXPECT_EQ(made.queryCSV("SELECT level, message = " + contracts::sqlStringLiteral(warnings[0]) +
                                    " FROM sync_events",
                                false),
                  "warning,true\n");
        // The write that found the damage was not lost: it was made again in the new database.
        EXPECT_EQ(made.queryCSV("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_webtransport_report_error'",
                                false),
                  "report store offline\n");
        EXPECT_EQ(ClientStatusStore(c.databaseURL).untoldWarnings(), std::vector<std::string>{}) << "told once";
    }
}

// A run that cannot even start (no data home, no run lock) is still recorded and
// reported as a failed run, and its error reaches the caller.
TEST_F(ClientSyncEngineTest, FailuresBeforeTheRunStartsTakeTheFailedRunPath) {
    struct Case {
        const char* name;
        // Spoils a finished configuration. Only the data home is changed, and the database path
        // stays usable.
        std::function<void(ClientSyncConfiguration&)> breakIt;
        const char* errorStart;
    };
    const std::vector<Case> cases = {
        {"the data home cannot be created",
         [&](ClientSyncConfiguration& c) {
             // A regular file stands where a parent folder is needed, so the data home below it
             // cannot be created.
             marrowdale::testing::writeFile(game.path() / "a-file", "x");
             c.marrowdaleHome = game.path() / "a-file" / "Marrowdale";
         },
         "filesystem error: "},
        {"the run lock cannot be taken",
         [&](ClientSyncConfiguration& c) {
             c.marrowdaleHome = game.path() / "data";
             // A folder that is not empty takes the lock file's name, so it can neither be opened
             // as a file nor be removed as an empty folder.
             fs::create_directories(c.marrowdaleHome / ".sync.lock" / "in-the-way");
         },
         "could not lock file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The database gets a folder of its own outside the data home. The data home is what these
        // cases break, and the record of the failure still has to be written somewhere.
        TempDir db;
        ReleaseServer release(true);
        auto control = std::make_shared<testing::FakeControlServices>();
        auto config = configuration(release.url());
        config.databaseURL = db.path() / "client.duckdb";
        config.clientAPIToken = "tok";
        c.breakIt(config);
        std::string message;
        try {
            (void)ClientSyncEngine(config, control).sync(false);
            FAIL();
        } catch (const std::exception& error) {
            message = error.what();
        }
        // Only the start is compared, since the rest of the text depends on the path and on the
        // system's own wording.
        EXPECT_EQ(message.rfind(c.errorStart, 0), 0u) << message;
        EXPECT_EQ(contracts::DuckDBDatabase(db.path() / "client.duckdb", true)
                      .queryCSV("SELECT result, target_release_id, files_verified FROM sync_runs", false),
                  "error,unknown,0\n");
        auto reports = control->requestsFor("sync_run_report");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].statusReport->status, "error");
        // The server must be told the same text that the caller received.
        EXPECT_EQ(reports[0].statusReport->lastError, message);
        EXPECT_EQ(release.server.requestCount("/downloads/current-release.json"), 0);
    }
}

// The status a failed run reports is decided by the kind of its failure, never by its text:
// a file that fails its checksum is reported as failed_checksum whatever its name says, also
// when the name holds one of the phrases DuckDB's failures are read for (a lock, a conflict,
// something busy, a corrupt log or database file, a short read); a failure of another kind
// is an error, also when its text holds "checksum" (a file of that name that is not there, a
// local database under a folder of that name that cannot be written).
TEST_F(ClientSyncEngineTest, AChecksumFailureIsReportedAsSuchWhateverTheFilesNameSays) {
    // checksum serves bytes other than the listed ones, missing serves nothing, and record serves
    // the right bytes but puts a folder in the database's place.
    enum class Fault { checksum, missing, record };
    struct Row {
        std::string section;
        std::string name;
        Fault fault = Fault::checksum;
    };
    // Between them the names hold every phrase of the verdict that a file name can hold.
    const std::vector<Row> rows = {
        {"mods", "busy-bees.jar"},
        {"mods", "could not set lock on file, conflicting lock is held.jar"},
        {"shaderpacks", "Database Is Locked.zip"},
        {"mods", "write-write conflict; Transaction Conflict; conflict on tuple deletion.jar"},
        {"mods", "WAL does not match database file, WAL checkpoint iteration does not match the database file.jar"},
        {"resourcepacks", "Corrupt WAL - corrupt encrypted WAL - failed to read WAL of version 2.zip"},
        {"mods", "invalid WAL entry type, invalid row id delete in WAL.jar"},
        {"mods", "Corrupt database file, not a valid DuckDB database file, corrupted database.jar"},
        {"mods", "no more data remaining in MetadataReader; database file appears to be corrupted.jar"},
        {"mods", "row group column count is unaligned with table column count, table statistics column count is not "
                 "aligned with table column count.jar"},
        {"mods", "could not read enough bytes from file \"client.duckdb.wal\".jar"},
        {"mods", "checksum-fix.jar", Fault::missing},  // a 404
        {"mods", "a.jar", Fault::record},              // the database, under a "checksum" folder, is a folder
    };
    ReleaseServer release(true);
    const std::string base = std::string("downloads/releases/") + kRelease + "/";
    const std::string listed = "the listed bytes";
    // Both strings are 16 bytes long, so the size in the manifest fits and only the digest can
    // tell them apart.
    const std::string served = "the served bytes";  // as long, not the same
    for (const Row& row : rows) {
        const std::string& section = row.section;
        const std::string& name = row.name;
        SCOPED_TRACE(section + "/" + name);
        const std::string urlPath = base + "client-files/" + section + "/" + name;
        {
            // The server stays up across the rows and its handler takes the same mutex. The block
            // has to end before the run starts, or the handler would wait for the lock and the run
            // for the handler.
            std::lock_guard lock(release.mutex);
            // The key has to equal the path as the request brings it. The names hold spaces,
            // quotes and semicolons, so it is built with appendURLPath and not by putting a slash
            // in front, as is enough for the manifest below.
            release.files.erase(appendURLPath("", urlPath));
            if (row.fault != Fault::missing) {
                release.files[appendURLPath("", urlPath)] = row.fault == Fault::record ? listed : served;
            }
            // Replaces the whole manifest, so each row's release has just one file. Size and
            // digest are those of the listed bytes for every fault; what differs is only what the
            // server holds.
            release.files["/" + base + "client-sync-manifest.tsv"] = section + "\t" + name + "\t" +
                                                                     std::to_string(listed.size()) + "\tsha256:" +
                                                                     sha256Of(listed) + "\t" + urlPath + "\n";
        }
        auto control = std::make_shared<testing::FakeControlServices>();
        control->handler = [inner = control->handler](const contracts::WebTransportControlRequest& request) {
            auto response = inner(request);
            if (request.action == "current_release") response.currentRelease = descriptor();
            return response;
        };
        TempDir rowHome;
        auto c = configuration(release.url());
        // The folder's name puts the word "checksum" into the database's path and so into DuckDB's
        // error text in the last row, where the status must nevertheless be "error".
        c.marrowdaleHome = rowHome.path() / "checksum home";
        c.databaseURL = c.marrowdaleHome / "client.duckdb";
        if (row.fault == Fault::record) {
            fs::create_directories(c.databaseURL);
        }
        c.clientAPIToken = "tok";
        std::string message;
        try {
            (void)ClientSyncEngine(c, control).sync(false);
            ADD_FAILURE() << "expected the run to fail";
        } catch (const std::exception& error) {
            message = error.what();
        }
        if (row.fault == Fault::checksum) {
            EXPECT_EQ(message, "checksum mismatch: " + section + "/" + name);
        } else {
            // Both parts matter: the first shows that the intended fault struck, the second that
            // the text really holds the misleading word. Without the word the row would prove
            // nothing about the status.
            EXPECT_NE(message.find(row.fault == Fault::missing ? "404" : "duckdb"), std::string::npos) << message;
            EXPECT_NE(message.find("checksum"), std::string::npos) << message;
        }
        const auto reports = control->requestsFor("sync_run_report");
        ASSERT_EQ(reports.size(), 1u);
        // The point of the table: only the kind of the fault selects the status, while the text
        // goes along unchanged as lastError.
        EXPECT_EQ(reports[0].statusReport->status, row.fault == Fault::checksum ? "failed_checksum" : "error");
        EXPECT_EQ(reports[0].statusReport->lastError, message);
    }
}

// What a hostile server sends past its limits ends the run with a clear error and
// leaves the installed files as they were.
TEST_F(ClientSyncEngineTest, OversizedServerAnswersEndTheRunWithAClearError) {
    const std::string base = std::string("/downloads/releases/") + kRelease + "/";
    // The expected error is a function of the server, because the text contains the server's
    // address, which is known only once the server is running.
    struct Case {
        const char* name;
        std::function<void(ReleaseServer&)> spoil;
        std::function<std::string(const ReleaseServer&)> error;
    };
    const std::vector<Case> cases = {
        {"descriptor over 1 MiB",
         [](ReleaseServer& r) {
             // 2 << 20 is 2097152 bytes, twice the limit of 1048576 that the error names. Both
             // places where a descriptor may be found get the same body, and the error expected is
             // that of the second.
             const std::string huge(2 << 20, ' ');
             r.files["/downloads/current-release.json"] = huge;
             r.files["/api/v1/releases/current"] = huge;
         },
         [](const ReleaseServer& r) {
             return "response from " + r.server.url("/api/v1/releases/current") + " is larger than 1048576 bytes";
         }},
        {"manifest over 32 MiB",
         [&](ReleaseServer& r) { r.files[base + "client-sync-manifest.tsv"] = std::string(33 << 20, '#'); },
         [&](const ReleaseServer& r) {
             return "response from " + r.server.url(base + "client-sync-manifest.tsv") + " is larger than 33554432 bytes";
         }},
        {"file longer than listed",
         [&](ReleaseServer& r) { r.files[base + "client-files/mods/a.jar"] = "mod a" + std::string(1 << 20, 'x'); },
         [](const ReleaseServer&) { return std::string("checksum mismatch: mods/a.jar"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir gameDir;
        TempDir homeDir;
        ReleaseServer release(true);
        c.spoil(release);
        auto conf = configuration(release.url());
        conf.minecraftDirectory = gameDir.path();
        conf.marrowdaleHome = homeDir.path();
        conf.databaseURL = homeDir.path() / "client.duckdb";
        conf.reportToServer = false;
        try {
            (void)ClientSyncEngine(conf, std::make_shared<testing::FakeControlServices>()).sync(false);
            ADD_FAILURE() << "expected an error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.error(release));
        }
        // Nothing of the refused answer may be in the game folder, not even for the file whose
        // first bytes were right.
        EXPECT_FALSE(fs::exists(gameDir.path() / "mods/a.jar"));
        EXPECT_EQ(contracts::DuckDBDatabase(homeDir.path() / "client.duckdb", true)
                      .queryScalar("SELECT result FROM sync_runs"),
                  "error");
    }
}

// After a good run, something at a marker's name that is not a file (a folder left by a
// tool, a copy gone wrong) and a marker the size of a disk (a sparse file) are what any
// later run meets first: the run still goes through, is recorded, and writes the markers,
// and the status check sees the release again.
TEST_F(ClientSyncEngineTest, MarkersThatCannotBeReadOrWrittenInPlaceDoNotStopLaterRuns) {
    ReleaseServer release(true);
    const auto c = configuration(release.url());
    // A good run first, so the client files are in place and the markers exist. The later runs
    // then have only the damaged markers to deal with.
    ASSERT_EQ(ClientSyncEngine(c).sync(false).result, "ok");
    const fs::path markers = game.path() / ".marrowdale";
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"a sparse marker of two terabytes",
         [&] {
             fs::remove_all(markers / "installed-release.txt");
             marrowdale::testing::writeFile(markers / "installed-release.txt", std::string(kRelease) + "\n");
             // The marker keeps its correct first line and is then stretched to 1 << 41 bytes,
             // 2199023255552. On a file system with sparse files this takes hardly any disk space,
             // but reading the marker whole would exhaust the memory.
             fs::resize_file(markers / "installed-release.txt", std::uintmax_t{1} << 41);
         }},
        {"a folder at each marker",
         [&] {
             for (const char* name : {"installed-release.txt", "client-sync-manifest.tsv"}) {
                 fs::remove_all(markers / name);
                 // The file inside matters: a folder that is not empty cannot be removed with a
                 // plain remove, nor replaced by renaming a file onto it.
                 marrowdale::testing::writeFile(markers / name / "player-file", "kept");
             }
         }},
    };
    // The cases build on each other: the second damages the markers that the run of the first has
    // just repaired. That is why each damage begins with remove_all, which takes files and folders
    // alike.
    for (const Case& damaged : cases) {
        SCOPED_TRACE(damaged.what);
        damaged.damage();
        ClientSyncResult result;
        try {
            result = ClientSyncEngine(c).sync(false);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the run failed: " << error.what();
            continue;
        }
        EXPECT_EQ(result.result, "ok");
        // All runs of this test share one database, so the row is picked by the run's id.
        EXPECT_EQ(query("SELECT result FROM sync_runs WHERE run_id = '" + result.runID + "'"), "ok\n");
        EXPECT_EQ(marrowdale::testing::readFile(markers / "installed-release.txt"), std::string(kRelease) + "\n");
        ClientStatusConfiguration status;
        status.serverURL = release.url();
        status.minecraftDirectory = game.path();
        status.marrowdaleHome = home.path();
        status.databaseURL = home.path() / "client.duckdb";
        // The status service is set up on the same folders and reads the marker by its own road,
        // so this shows that the rewritten marker is usable outside the engine too.
        EXPECT_EQ(ClientStatusService(status).readInstalledRelease(), kRelease);
    }
}

// An id that cannot be used is replaced as a whole by the fallback, "marrowdale-" and the
// machine's architecture. It is not cut down: 129 letters give the fallback and not the first 128.
TEST(ClientIDTest, Sanitising) {
    const std::string fallback = "marrowdale-" + ClientSyncEngine::machineArchitecture();
    EXPECT_EQ(ClientSyncEngine::validClientID("  Ann's MacBook Pro  "), "Ann-s-MacBook-Pro");
    EXPECT_EQ(ClientSyncEngine::validClientID("--ab--"), fallback);
    EXPECT_EQ(ClientSyncEngine::validClientID(std::nullopt), fallback);
    // The two escaped bytes are one letter in UTF-8 and stay as they are; only the apostrophe and
    // the space turn into dashes.
    EXPECT_EQ(ClientSyncEngine::validClientID("Zo\xC3\xAB's laptop"), "Zo\xC3\xAB-s-laptop");
    // The dots go at both ends, while the at sign and the colon inside are allowed and remain.
    EXPECT_EQ(ClientSyncEngine::validClientID("..user@host:1.."), "user@host:1");
    EXPECT_EQ(ClientSyncEngine::validClientID(std::string(129, 'a')), fallback);
    EXPECT_EQ(ClientSyncEngine::machineArchitecture(), platform::machineName());
}

// Letters and numbers are judged by the Unicode tables, not the machine's locale:
// superscript and circled digits are numbers, marks stay with their letter.
TEST(ClientIDTest, UnicodeLettersAndNumbers) {
    EXPECT_EQ(ClientSyncEngine::validClientID("Zimmer\xC2\xB2 laptop"), "Zimmer\xC2\xB2-laptop");
    // Three circled digits and a Roman numeral, each three bytes long in UTF-8. All four are
    // numbers to Unicode, so the id comes back unchanged.
    EXPECT_EQ(ClientSyncEngine::validClientID("\xE2\x91\xA0\xE2\x91\xA1\xE2\x91\xA2-box-\xE2\x85\xA0"),
              "\xE2\x91\xA0\xE2\x91\xA1\xE2\x91\xA2-box-\xE2\x85\xA0");
    // Devanagari with its vowel signs and virama: one character each with its marks.
    EXPECT_EQ(ClientSyncEngine::validClientID("\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 laptop"),
              "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87-laptop");
    // The symbol is three bytes long and gives a single dash, so the replacement works on
    // characters and not on bytes. The exclamation mark at the end leaves no dash behind.
    EXPECT_EQ(ClientSyncEngine::validClientID("snow\xE2\x98\x83man!"), "snow-man") << "a symbol is not a letter";
}

}  // namespace
}  // namespace marrowdale::client
