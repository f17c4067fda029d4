// The status check against a scripted HTTP server that serves a generated release and
// whatever answers a case needs.
#include <gtest/gtest.h>

#include <set>

#include "control_server.h"
#include "engine_test_pki.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../../marrowdale/client/fake_control_services.h"
#include "marrowdale/client/client_status_service.h"
#include "marrowdale/client/file_digest_cache.h"
#include "marrowdale/client/sync_file_steps.h"
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/web_transport_preflight_payload.h"
#include "marrowdale/platform/file_lock.h"
#include "../sync/support/sync_test_support.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;
using client::ClientStatusService;
using client::ClientSyncState;
using client::EndpointConnectionState;

// Given to the release script and expected back as the server's release; it also names the release
// folder in the URLs and paths below.
constexpr const char* kRelease = "release_20260501_V3";
// Begins with a space because the tests put the count in front: "2" plus this gives "2 managed
// file(s) are missing or corrupt; ...".
constexpr const char* kRepairMessage = " managed file(s) are missing or corrupt; run Sync Now to repair.";

// Builds the preflight answer through the contract type's own toJson, so that the body keeps the
// field names the client parses. Only readiness and the reason vary. The session URL is a fixed
// loopback address, so a test that opens a real session has to replace it first.
std::string preflightJSON(bool ready, const std::optional<std::string>& reason = std::nullopt) {
    contracts::WebTransportPreflightPayload p;
    p.apiVersion = "1";
    p.serverTime = "2026-05-01T09:30:00Z";
    p.draft = "draft-15";
    p.endpoint = "wt";
    p.sessionURL = "https://127.0.0.1:4433/wt";
    p.publicHost = "127.0.0.1";
    p.publicPort = 4433;
    p.ready = ready;
    p.unsupportedReason = reason;
    p.upgradeToken = "webtransport-h3";
    p.nginxRole = "none";
    return p.toJson().dump();
}

// Each test gets its own generated site, an empty client home and a server that answers through
// answer(). Tests change what the server says with override() or by editing files under `site`,
// and what the client finds by editing files under `home`. A ClientStatusService is built anew for
// nearly every check, so what carries over from one check to the next lies on disk.
class StatusServiceTest : public ::testing::Test {
protected:
    // The server member is constructed before this body runs the release script, so the site is
    // still empty at that moment. No request comes until a test starts a check, by which time the
    // files are there.
    StatusServiceTest()
        : server([this](const ScriptedHTTPServer::Request& request) { return answer(request); }) {
        ProcessResult r = runProcess({"/bin/bash", releaseServerScript().string(), "release", site.path().string(),
                                      kRelease});
        // A constructor cannot use the fatal ASSERT macros, which return from the function; the
        // exception makes the test fail with the script's error output instead.
        if (r.status != 0) {
            throw std::runtime_error(r.err);
        }
    }

    // Answers in a fixed order: hold the request back if its path is held, then use an override,
    // then a file of the site, then 404. It runs while the test's thread may be waiting in a
    // check, so shared strings and maps are read under `mutex`.
    ScriptedHTTPServer::Response answer(const ScriptedHTTPServer::Request& request) {
        // The decision is copied out so that the wait below happens without the lock. Waiting with
        // it held would block override() and every other request until the release.
        bool hold = false;
        {
            std::lock_guard lock(mutex);
            hold = request.path == heldPath;
        }
        // `holding` goes up before the wait begins, which tells the test that the request has
        // arrived and the client is now waiting for its answer.
        if (hold) {
            // Held back until released (at most 20 s).
            holding = true;
            for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        {
            // Looked up after the hold, so a released request gets whatever answer is set by then.
            std::lock_guard lock(mutex);
            // An override wins over a file of the same path, which is how a test breaks something
            // the generated release does contain. The response is copied while the lock is held.
            if (auto it = overrides.find(request.path); it != overrides.end()) {
                return it->second;
            }
        }
        // The leading slash has to go: joining an absolute path with `/` would discard the site
        // folder. "/downloads/current-release.json" becomes downloads/current-release.json below
        // `site`.
        const fs::path file = site.path() / request.path.substr(1);
        // A path with ".." in it gets the 404 below, so lookups stay inside the site folder.
        if (request.path.find("..") == std::string::npos && fs::is_regular_file(file)) {
            return {200, readFile(file)};
        }
        return {404, "not found"};
    }

    // Sets the answer for one exact path, replacing an earlier override of it. It stays in force
    // for the rest of the test, so later checks in the same test see it too.
    void override(const std::string& path, ScriptedHTTPServer::Response response) {
        std::lock_guard lock(mutex);
        overrides[path] = std::move(response);
    }

    // Points every service at the same folders under `home`, so successive checks in a test share
    // installed files, marker and database. The initialiser is positional: its values must follow
    // the order of the struct's fields. A test that needs another database or data folder changes
    // the returned copy.
    client::ClientStatusConfiguration configuration(std::optional<std::string> token = std::nullopt) const {
        return client::ClientStatusConfiguration{server.url("/"),
                                                 home.path() / "minecraft",
                                                 home.path() / "Marrowdale",
                                                 home.path() / "Marrowdale/client.duckdb",
                                                 client::ClientHTTPRetryPolicy(1, 5.0, 1'000'000ULL),
                                                 std::nullopt,
                                                 std::move(token)};
    }

    // The server's copy of the manifest. Writing to it changes what the next check downloads, not
    // what is installed.
    fs::path manifestPath() const {
        return site.path() / "downloads/releases" / kRelease / "client-sync-manifest.tsv";
    }

    /// Installs every file of the release and the marker, as a sync would.
    void install() {
        // Reads the rows by hand: column 0 is the folder, column 1 the file name and column 4 the
        // source path relative to the site. Columns 2 and 3 are not needed for copying. A row for
        // mods and alpha-mod-1.0.jar ends up at minecraft/mods/alpha-mod-1.0.jar.
        std::istringstream lines(readFile(manifestPath()));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> cols;
            std::istringstream split(line);
            std::string col;
            while (std::getline(split, col, '\t')) cols.push_back(col);
            // Rows of the "tools" folder belong to the client's own bin folder, not to the game
            // directory; marrowdale-helper lands in Marrowdale/bin.
            const fs::path target = cols[0] == "tools" ? home.path() / "Marrowdale/bin" / cols[1]
                                                       : home.path() / "minecraft" / cols[0] / cols[1];
            fs::create_directories(target.parent_path());
            fs::copy_file(site.path() / cols[4], target, fs::copy_options::overwrite_existing);
        }
        // Without the marker a check would report an available update and never look at the files
        // just copied. The newline at the end is dropped when the marker is read.
        writeMarker(std::string(kRelease) + "\n");
    }

    void writeMarker(const std::string& text) { writeFile(home.path() / "minecraft/.marrowdale/installed-release.txt", text); }

    // Writes the raw text and returns what the service makes of it, so a test can compare input
    // and cleaned result in one line.
    std::optional<std::string> marker(const std::string& text) {
        writeMarker(text);
        return ClientStatusService(configuration()).readInstalledRelease();
    }

    TempDir site;
    TempDir home;
    // Guards `overrides` and `heldPath`. The two flags below are atomics because they are polled
    // without it.
    std::mutex mutex;
    std::map<std::string, ScriptedHTTPServer::Response> overrides;
    /// A path whose answer the server holds back until `released` (under `mutex`).
    std::string heldPath;
    // Set by the server once a held request has arrived; the test waits for it before asking for
    // the stop.
    std::atomic<bool> holding{false};
    // Set by the test to let a held request go on. It has to be false again before another path is
    // held, or that request is answered at once.
    std::atomic<bool> released{false};
    // Declared last on purpose: it is constructed after the members answer() uses and destroyed
    // before them, so a request during teardown still finds them alive.
    ScriptedHTTPServer server;
};

TEST_F(StatusServiceTest, NoMarkerGivesUpdateAvailableWithoutAudit) {
    const auto snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::updateAvailable);
    EXPECT_EQ(snapshot.serverReleaseID, std::optional<std::string>(kRelease));
    EXPECT_EQ(snapshot.localReleaseID, std::nullopt);
    EXPECT_EQ(snapshot.errorMessage, std::nullopt);
    // Zero requests for the manifest show that the audit was skipped, not merely that it found
    // nothing wrong. With no installed release there is nothing to compare.
    EXPECT_EQ(server.requestCount("/downloads/releases/" + std::string(kRelease) + "/client-sync-manifest.tsv"), 0);
    EXPECT_EQ(snapshot.nginx.label, "nginx");
    EXPECT_EQ(snapshot.nginx.state, EndpointConnectionState::connected);
    EXPECT_EQ(snapshot.nginx.message, "connected");
    EXPECT_TRUE(snapshot.nginx.latencyMS.has_value());
    EXPECT_EQ(snapshot.webTransport.label, "WebTransport");
    EXPECT_EQ(snapshot.webTransport.state, EndpointConnectionState::cannotConnect);
    EXPECT_EQ(snapshot.webTransport.latencyMS, std::nullopt);
    // No override is set for the preflight path and the site has no such file, so the server's 404
    // becomes the endpoint's message, with the full URL.
    EXPECT_EQ(snapshot.webTransport.message, "HTTP 404 for " + server.url("/api/v1/transport/webtransport/preflight"));
    // The endpoint carries the snapshot's own time, so both must be the same value and not two
    // readings of the clock.
    EXPECT_EQ(snapshot.nginx.checkedAt, snapshot.checkedAt);
    EXPECT_EQ(snapshot.serverURL, server.url("/"));
    EXPECT_EQ(snapshot.minecraftDirectory, (home.path() / "minecraft").string());
    EXPECT_EQ(snapshot.localDatabase, (home.path() / "Marrowdale/client.duckdb").string());
    EXPECT_FALSE(snapshot.defaultsOK()) << "no Java runtime could be ensured";
}

TEST_F(StatusServiceTest, InstalledFilesAreAudited) {
    install();
    EXPECT_EQ(ClientStatusService(configuration()).check().state, ClientSyncState::synced);

    fs::remove(home.path() / "minecraft/mods/alpha-mod-1.0.jar");
    auto snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::repairNeeded);
    EXPECT_EQ(snapshot.errorMessage, "1" + std::string(kRepairMessage));

    // The file still exists, so this shows that the audit compares contents and also covers the
    // tools outside the game directory. The jar removed above is still missing, which makes the
    // count 2.
    writeFile(home.path() / "Marrowdale/bin/marrowdale-helper", "changed");
    snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.errorMessage, "2" + std::string(kRepairMessage));

    // An empty manifest has nothing to miss.
    writeFile(manifestPath(), "");
    // The jar is still missing and the helper still changed, yet the state is synced: only rows of
    // the server's manifest are audited, and now there are none.
    EXPECT_EQ(ClientStatusService(configuration()).check().state, ClientSyncState::synced);
}

// A symbolic link at a managed name is not an installed file, whatever it points at: the
// status check asks for a sync, and sync itself does not count it either (it sets the link
// aside and installs the file), after which both find the release in place.
TEST_F(StatusServiceTest, ALinkAtAManagedNameIsNotAnInstalledFile) {
    install();
    const fs::path installed = home.path() / "minecraft/mods/alpha-mod-1.0.jar";
    // Kept from before the file is replaced by a link, to compare the link's target with at the
    // end.
    const std::string bytes = readFile(installed);
    const contracts::ClientSyncManifest manifest = contracts::ClientSyncManifestParser::parse(readFile(manifestPath()));
    // Uses the same server and folders as configuration(), so that the sync steps and the status
    // check judge the same installation.
    client::ClientSyncConfiguration sync;
    sync.serverURL = server.url("/");
    sync.minecraftDirectory = home.path() / "minecraft";
    sync.marrowdaleHome = home.path() / "Marrowdale";
    sync.databaseURL = home.path() / "Marrowdale/client.duckdb";
    const client::ClientHTTPClient http(client::ClientHTTPRetryPolicy(1, 30, 0));
    struct Case {
        const char* what;
        bool outside;  // the correct bytes sit outside the managed folder
    };
    // The second round starts from what the first one left: the sync steps have put a regular file
    // back at the managed name, which can be copied and replaced by a link again.
    for (const Case& c : {Case{"a link to a correct copy in the same folder", false},
                          Case{"a link to a correct copy outside the game directory", true}}) {
        SCOPED_TRACE(c.what);
        TempDir elsewhere;
        const fs::path copy = c.outside ? elsewhere.path() / "alpha-mod-1.0.jar"
                                        : home.path() / "minecraft/mods/alpha-copy.jar";
        // The copy is made before the original is removed, so the link points at exactly the bytes
        // the manifest asks for. Only the link itself can then be the reason for a failed audit.
        fs::copy_file(installed, copy, fs::copy_options::overwrite_existing);
        fs::remove(installed);
        fs::create_symlink(copy, installed);

        const auto snapshot = ClientStatusService(configuration()).check();
        EXPECT_EQ(snapshot.state, ClientSyncState::repairNeeded);
        // Exactly one: the link counts as a missing file, while alpha-copy.jar, which no manifest
        // row names, adds nothing to the count.
        EXPECT_EQ(snapshot.errorMessage, "1" + std::string(kRepairMessage));

        // A new cache for each round, so that no digest taken in the round before can decide
        // whether the file is in place.
        client::FileDigestCache digests;
        const client::SyncFileSteps steps(sync, http, digests);
        // One download means the other files of the manifest were recognised as installed and only
        // the linked one was fetched.
        EXPECT_EQ(steps.installFiles(manifest).downloaded, 1) << "sync does not count the link as installed";
        // symlink_status looks at the name itself. is_regular_file on the plain path would follow
        // a link and pass even if the link were still there.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed)));
        EXPECT_EQ(ClientStatusService(configuration()).check().state, ClientSyncState::synced);
        EXPECT_EQ(readFile(copy), bytes) << "what the link pointed at is left alone";
    }
}

TEST_F(StatusServiceTest, ManifestFailuresAreAuditFailures) {
    install();
    const std::string manifestURL = "/downloads/releases/" + std::string(kRelease) + "/client-sync-manifest.tsv";
    // The release descriptor is still served, so the server counts as reachable. Only the audit
    // fails, which gives repairNeeded with the cause in the message and not offline.
    override(manifestURL, {500, "down"});
    auto snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::repairNeeded);
    EXPECT_EQ(snapshot.errorMessage, "installed release audit failed: HTTP 500 for " + server.url(manifestURL));

    // A successful answer with two columns instead of five: the parser's error, with its line
    // number, takes the place of the HTTP error after the same prefix.
    override(manifestURL, {200, "mods\tx.jar\n"});
    snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::repairNeeded);
    EXPECT_EQ(snapshot.errorMessage, "installed release audit failed: line 1: expected 5 tab-separated columns");
}

TEST_F(StatusServiceTest, LeadingSlashOfTheManifestURLIsDropped) {
    install();
    // Edits the descriptor as text. If the script ever wrote this field differently, find would
    // return npos and replace would throw, so the test cannot pass without the change having been
    // made.
    std::string descriptor = readFile(site.path() / "downloads/current-release.json");
    const std::string from = "\"manifest_url\":\"downloads/";
    descriptor.replace(descriptor.find(from), from.size(), "\"manifest_url\":\"/downloads/");
    override("/downloads/current-release.json", {200, descriptor});
    EXPECT_EQ(ClientStatusService(configuration()).check().state, ClientSyncState::synced);
    // The configured server URL already ends in a slash, so joining the two unchanged would ask
    // for "//downloads/...". The request has to arrive at the path with a single slash.
    EXPECT_EQ(server.requestCount("/downloads/releases/" + std::string(kRelease) + "/client-sync-manifest.tsv"), 1);
}

TEST_F(StatusServiceTest, ReleasePathFallback) {
    // A missing descriptor: the release API answers.
    override("/downloads/current-release.json", {404, "gone"});
    // The API path has no override, so its answer is a file of the generated site. Reaching it by
    // the second path still counts as connected.
    auto snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::updateAvailable);
    EXPECT_EQ(snapshot.nginx.state, EndpointConnectionState::connected);

    // A descriptor that is not one fails without trying the second path.
    override("/downloads/current-release.json", {200, "{\"release_id\": 3}"});
    // The check above has already asked the API, so the count is compared with its value here and
    // not with zero.
    const int before = server.requestCount("/api/v1/releases/current");
    // The descriptor arrives with status 200 but its release_id is a number. An answer that cannot
    // be read ends the release lookup as offline, and the endpoint repeats the same error.
    snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::offline);
    EXPECT_EQ(snapshot.serverReleaseID, std::nullopt);
    ASSERT_TRUE(snapshot.errorMessage.has_value());
    EXPECT_EQ(snapshot.nginx.state, EndpointConnectionState::cannotConnect);
    EXPECT_EQ(snapshot.nginx.message, *snapshot.errorMessage);
    EXPECT_EQ(server.requestCount("/api/v1/releases/current"), before);
}

// A stop ends a status check wherever it waits: for the Java runtime lock a sync holds, or
// for a release the server holds back. The check then says it stopped and counts as
// offline, and a stopped check is not recorded.
TEST_F(StatusServiceTest, AStopEndsTheCheckWhereverItWaits) {
    // The two places a check can block: a lock on this machine, and an answer from the server.
    enum class Wait { javaLock, release };
    for (const Wait wait : {Wait::javaLock, Wait::release}) {
        SCOPED_TRACE(wait == Wait::javaLock ? "the Java runtime lock" : "the release request");
        // A data folder for each round, so that the lock file and the database of one round cannot
        // affect the other.
        TempDir data;
        auto config = configuration();
        config.marrowdaleHome = data.path();
        config.databaseURL = data.path() / "client.duckdb";
        // Optional because only the lock round holds one, and because it has to be let go before
        // the result is fetched.
        std::optional<platform::FileLock> held;
        if (wait == Wait::javaLock) {
            fs::create_directories(data.path() / "java");
            held = platform::FileLock::acquire(data.path() / "java/.install.lock");
        } else {
            // The lock round comes first and leaves `released` true. Without this reset the server
            // would answer at once and there would be no wait to stop.
            std::lock_guard lock(mutex);
            heldPath = "/downloads/current-release.json";
            holding = false;
            released = false;
        }
        std::stop_source stop;
        auto check = std::async(std::launch::async,
                                [&] { return ClientStatusService(config).checkAndRecord(stop.get_token()); });
        // A held request announces itself through `holding`, polled for up to 500 x 20 ms = 10 s.
        // Waiting for the lock gives no such sign, so that round just allows 300 ms for the check
        // to get there.
        if (wait == Wait::release) {
            for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(holding.load());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // A timeout of zero only asks whether the check has finished. Had it ended already, the
        // test below would pass without the stop having done anything.
        EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the check waits";
        stop.request_stop();
        // Five seconds is well below the 20 s after which the server lets a held request go, so an
        // end within it comes from the stop and not from that limit.
        const bool ended = check.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        held.reset();  // (a check the stop did not end goes on now)
        // Frees the server's handler as well, which may still be waiting after the client has
        // given up. Both obstacles must be gone before check.get(), which would otherwise block if
        // the stop had failed.
        released = true;
        EXPECT_TRUE(ended) << "the stop did not end the wait";
        const client::ClientStatusSnapshot snapshot = check.get();
        EXPECT_EQ(snapshot.state, ClientSyncState::offline);
        EXPECT_EQ(snapshot.errorMessage, std::optional<std::string>(ClientStatusService::kStoppedMessage));
        EXPECT_FALSE(fs::exists(config.databaseURL)) << "a stopped check is not recorded";
        {
            // The path is no longer held, so later requests for the descriptor are answered
            // directly.
            std::lock_guard lock(mutex);
            heldPath.clear();
        }
        holding = false;
    }
}

TEST_F(StatusServiceTest, PreflightWithoutAToken) {
    override("/api/v1/transport/webtransport/preflight", {200, preflightJSON(true)});
    // The token is present but empty, unlike the default, which is no token at all. It is treated
    // the same way: the release comes over HTTPS and WebTransport is only degraded, since the
    // preflight alone succeeded.
    auto snapshot = ClientStatusService(configuration(std::string())).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::updateAvailable) << "an empty token is no token";
    EXPECT_EQ(snapshot.webTransport.state, EndpointConnectionState::degraded);
    EXPECT_EQ(snapshot.webTransport.message, "preflight ready, client API token unavailable");
    EXPECT_TRUE(snapshot.webTransport.latencyMS.has_value());

    // Not ready and without a reason, so the client supplies its own wording. The latency is still
    // there because the preflight itself was answered.
    override("/api/v1/transport/webtransport/preflight", {200, preflightJSON(false)});
    snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.webTransport.state, EndpointConnectionState::cannotConnect);
    EXPECT_EQ(snapshot.webTransport.message, "WebTransport preflight is not ready");
    EXPECT_TRUE(snapshot.webTransport.latencyMS.has_value());

    // With a reason from the server, that text replaces the general message.
    override("/api/v1/transport/webtransport/preflight", {200, preflightJSON(false, "h3 disabled")});
    snapshot = ClientStatusService(configuration()).check();
    EXPECT_EQ(snapshot.webTransport.message, "h3 disabled");
}

TEST_F(StatusServiceTest, WithATokenTheReleaseComesOverTheControlChannel) {
    install();
    override("/api/v1/transport/webtransport/preflight", {200, preflightJSON(true)});
    auto fake = std::make_shared<client::testing::FakeControlServices>();
    const std::string descriptor = readFile(site.path() / "downloads/current-release.json");
    // Answers the two actions a check sends: the release itself, and for anything else an empty
    // batch of events. The lambda refers to `descriptor`, which has to outlive its use.
    fake->handler = [&](const contracts::WebTransportControlRequest& request) {
        contracts::WebTransportControlResponse response;
        response.ok = true;
        response.serverTime = "2026-05-01T09:30:00Z";
        if (request.action == "current_release") {
            response.currentRelease =
                contracts::CurrentRelease::fromJson(contracts::json_codec::parseDocument(descriptor), "");
        } else {
            response.batch = contracts::ControlEventBatch{};
        }
        return response;
    };
    auto config = configuration("secret-token");
    // Spaces and "#" are dropped before the ID is sent, so the server sees "myclient1".
    config.clientID = "  my client #1 ";
    const auto snapshot = ClientStatusService(config, fake).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::synced);
    EXPECT_EQ(snapshot.webTransport.state, EndpointConnectionState::connected);
    ASSERT_EQ(fake->requestsFor("fetch_events").size(), 1u);
    // One event is enough to show that the channel works. That no ack_event follows, as checked
    // below, means a status check leaves the events for their real reader.
    EXPECT_EQ(fake->requestsFor("fetch_events")[0].limit, 1);
    EXPECT_EQ(fake->requestsFor("fetch_events")[0].clientID, "myclient1");
    EXPECT_EQ(fake->requestsFor("current_release").size(), 1u);
    EXPECT_TRUE(fake->requestsFor("ack_event").empty());

    // The control channel failing means offline, with no fallback to HTTPS.
    fake->handler = [](const contracts::WebTransportControlRequest&) {
        contracts::WebTransportControlResponse response;
        response.ok = false;
        response.error = "unknown client";
        return response;
    };
    // The descriptor is still available over HTTPS here, so offline shows that it was not used.
    // The nginx endpoint stays connected, because the two endpoints are judged separately.
    const auto offline = ClientStatusService(config, fake).check();
    EXPECT_EQ(offline.state, ClientSyncState::offline);
    EXPECT_EQ(offline.errorMessage, "unknown client");
    EXPECT_EQ(offline.webTransport.state, EndpointConnectionState::cannotConnect);
    EXPECT_EQ(offline.webTransport.message, "unknown client");
    EXPECT_EQ(offline.nginx.state, EndpointConnectionState::connected);
}

// The same over real WebTransport: the control requests go to the test control server.
TEST_F(StatusServiceTest, WithATokenOverWebTransportTheCheckIsConnected) {
    install();
    const std::string descriptor = readFile(site.path() / "downloads/current-release.json");
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    // Takes the same token the configuration below sends, and answers the same two actions as the
    // fake services do, this time as JSON over a real session.
    tools::ControlServer control("secret-token", pki.serverCert, pki.serverKey, [&](const nlohmann::json& request) {
        nlohmann::json answer = {{"ok", true}, {"server_time", "2026-05-01T09:30:00Z"}};
        if (request["action"] == "current_release") {
            answer["current_release"] = nlohmann::json::parse(descriptor);
        } else {
            answer["batch"] = {{"events", nlohmann::json::array()}, {"transport", "webtransport"}, {"fallback", "https"}};
        }
        return tools::ControlServer::json(answer);
    });
    // The fixed session URL is replaced by the address of the running control server, and its
    // public key is added, so the client learns both from the preflight as it would in use.
    nlohmann::json preflight = nlohmann::json::parse(preflightJSON(true));
    preflight["session_url"] = control.sessionURL();
    preflight["server_public_key_x963_base64"] = control.publicKeyBase64();
    override("/api/v1/transport/webtransport/preflight", {200, preflight.dump()});
    const auto snapshot = ClientStatusService(configuration("secret-token")).check();
    EXPECT_EQ(snapshot.state, ClientSyncState::synced);
    EXPECT_EQ(snapshot.webTransport.state, EndpointConnectionState::connected) << snapshot.webTransport.message;
    EXPECT_TRUE(snapshot.webTransport.latencyMS.has_value());
    // A multiset compares the actions without regard to order but still notices one sent twice.
    std::multiset<std::string> actions;
    for (const auto& r : control.requests()) actions.insert(r.request["action"].get<std::string>());
    EXPECT_EQ(actions, (std::multiset<std::string>{"current_release", "fetch_events"}));
}

TEST_F(StatusServiceTest, CheckAndRecordWritesRowsOrReportsTheFailure) {
    const auto recorded = ClientStatusService(configuration()).checkAndRecord();
    EXPECT_EQ(recorded.state, ClientSyncState::updateAvailable);
    EXPECT_EQ(contracts::DuckDBDatabase(home.path() / "Marrowdale/client.duckdb", true)
                  .queryCSV("SELECT result, target_release_id FROM sync_runs", false),
              std::string("update_available,") + kRelease + "\n");
    EXPECT_EQ(recorded.warnings, std::vector<std::string>{});

    // A database that could not be read is moved aside by the record, which tells of it
    // once (the status window shows it).
    TempDir garbled;
    auto unreadable = configuration();
    unreadable.databaseURL = garbled.path() / "client.duckdb";
    // 40000 letters are no DuckDB file, so opening it fails and the record has to make a new one.
    // The check's own result is not spoiled by that: the state below is still updateAvailable.
    writeFile(unreadable.databaseURL, std::string(40000, 'g'));
    const auto moved = ClientStatusService(unreadable).checkAndRecord();
    EXPECT_EQ(moved.state, ClientSyncState::updateAvailable) << moved.errorMessage.value_or("");
    ASSERT_EQ(moved.warnings.size(), 1U);
    EXPECT_TRUE(moved.warnings[0].starts_with("the local database could not be read and was moved aside to " +
                                              unreadable.databaseURL.string() + ".unreadable-"))
        << moved.warnings[0];
    // The first record left a readable database in place, so the second has nothing to move and
    // nothing to tell.
    EXPECT_EQ(ClientStatusService(unreadable).checkAndRecord().warnings, std::vector<std::string>{});

    TempDir other;
    auto blocked = configuration();
    blocked.databaseURL = other.path() / "client.duckdb";
    // A folder at the database's path cannot be opened as a file, so every record fails for as
    // long as it is there.
    fs::create_directories(blocked.databaseURL);
    auto snapshot = ClientStatusService(blocked).checkAndRecord();
    // The check itself found an available update; the failed record turns that into repairNeeded.
    EXPECT_EQ(snapshot.state, ClientSyncState::repairNeeded);
    ASSERT_TRUE(snapshot.errorMessage.has_value());
    EXPECT_EQ(snapshot.errorMessage->rfind("local DuckDB write failed: ", 0), 0u) << *snapshot.errorMessage;

    // Both release paths fail, so the check is offline whichever of them it asks. Offline is kept
    // when the record fails too, but the message is the database error and not the HTTP one.
    override("/downloads/current-release.json", {500, ""});
    override("/api/v1/releases/current", {500, ""});
    snapshot = ClientStatusService(blocked).checkAndRecord();
    EXPECT_EQ(snapshot.state, ClientSyncState::offline);
    EXPECT_EQ(snapshot.errorMessage->rfind("local DuckDB write failed: ", 0), 0u);
}

// A database that a write other than a record moved aside (the watcher's) while every
// record then fails (a folder where the new file was): the first check tells of it, the
// next failing one does not, nor does the record that logs it once the folder is gone.
TEST_F(StatusServiceTest, AMoveIsToldOnceWhileTheRecordsFailAndNotAgainWhenLogged) {
    const auto config = configuration();
    fs::create_directories(config.databaseURL.parent_path());
    writeFile(config.databaseURL, std::string(40000, 'g'));
    // This write moves the garbled file aside and makes a new database. It is not a status check,
    // so the move has not yet been told to anyone.
    client::ClientStatusStore(config.databaseURL).recordClientState("last_control_event_id", "e1");
    // The new database and its write-ahead log give way to a folder of the same name, which makes
    // the next records fail. Removing a log that does not exist is not an error.
    fs::remove(config.databaseURL);
    fs::remove(config.databaseURL.string() + ".wal");
    fs::create_directories(config.databaseURL);

    const std::string told =
        "the local database could not be read and was moved aside to " + config.databaseURL.string() + ".unreadable-";
    const auto first = ClientStatusService(config).checkAndRecord();
    ASSERT_TRUE(first.errorMessage.has_value());
    EXPECT_TRUE(first.errorMessage->starts_with("local DuckDB write failed: ")) << *first.errorMessage;
    ASSERT_EQ(first.warnings.size(), 1U);
    EXPECT_TRUE(first.warnings[0].starts_with(told)) << first.warnings[0];
    // The record has failed again, so the database cannot be what remembers that the move was
    // already told.
    const auto second = ClientStatusService(config).checkAndRecord();
    ASSERT_TRUE(second.errorMessage.has_value());
    EXPECT_EQ(second.warnings, std::vector<std::string>{});

    // remove() deletes a folder only when it is empty, so this also relies on the failed records
    // having put nothing inside it.
    fs::remove(config.databaseURL);
    const auto logged = ClientStatusService(config).checkAndRecord();
    EXPECT_EQ(logged.errorMessage, std::nullopt);
    EXPECT_EQ(logged.warnings, std::vector<std::string>{});
    // The first number counts all warnings, the second those with the text told by the first
    // check. "1 1" therefore means one warning in total, and that it is the same one.
    EXPECT_EQ(contracts::DuckDBDatabase(config.databaseURL, true)
                  .queryScalar("SELECT COUNT(*) || ' ' || COUNT(*) FILTER (WHERE message = " +
                               contracts::sqlStringLiteral(first.warnings[0]) +
                               ") FROM sync_events WHERE level = 'warning'"),
              "1 1")
        << "logged once, by the record that could";
}

TEST_F(StatusServiceTest, InstalledReleaseMarker) {
    EXPECT_EQ(marker("release_1\n"), "release_1");
    // Whitespace is taken out of the middle as well; the text is not cut off at it.
    EXPECT_EQ(marker("rele ase_1"), "release_1");
    // When nothing is left after cleaning, the result is no release rather than an empty name. A
    // missing file, below, gives the same.
    EXPECT_EQ(marker(" \n\t "), std::nullopt);
    // Longer text is cut to its first 120 characters, not refused.
    EXPECT_EQ(marker(std::string(200, 'a')), std::string(120, 'a'));
    // The two bytes of the accented letter survive along with "." and "-", while "#" is dropped:
    // the filter is not limited to ASCII letters.
    EXPECT_EQ(marker("r\xc3\xa9lease.v-1#"), "r\xc3\xa9lease.v-1");
    fs::remove(home.path() / "minecraft/.marrowdale/installed-release.txt");
    EXPECT_EQ(ClientStatusService(configuration()).readInstalledRelease(), std::nullopt);
}

TEST(StatusServiceRules, ClientIDs) {
    EXPECT_EQ(ClientStatusService::validClientID(std::nullopt), "marrowdale-client");
    EXPECT_EQ(ClientStatusService::validClientID("  my client #1 \n"), "myclient1");
    // Every character is dropped here, so the default name is used just as when no ID is given.
    EXPECT_EQ(ClientStatusService::validClientID("###"), "marrowdale-client");
    // The limit is 128, not the 120 that applies to the release marker.
    EXPECT_EQ(ClientStatusService::validClientID(std::string(300, 'x')), std::string(128, 'x'));
    EXPECT_EQ(ClientStatusService::validClientID("a.b-c_d"), "a.b-c_d");
}

TEST(StatusServiceRules, LatencyGrades) {
    // The cases sit on both sides of each limit: 1999 is still connected and 2000 is slow, 4999 is
    // slow and 5000 very slow. Both slow grades share the degraded state and differ only in the
    // message; a negative latency counts as connected.
    const std::vector<std::pair<std::int64_t, std::pair<EndpointConnectionState, std::string>>> cases = {
        {-5, {EndpointConnectionState::connected, "connected"}},
        {1999, {EndpointConnectionState::connected, "connected"}},
        {2000, {EndpointConnectionState::degraded, "slow response"}},
        {4999, {EndpointConnectionState::degraded, "slow response"}},
        {5000, {EndpointConnectionState::degraded, "very slow response"}},
    };
    for (const auto& [latency, expected] : cases) {
        EXPECT_EQ(ClientStatusService::gradeLatency(latency), expected) << latency;
    }
}

}  // namespace
}  // namespace marrowdale::testing
