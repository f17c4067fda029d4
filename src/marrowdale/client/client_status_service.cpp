/*
 * Runs one status check of a client installation and turns the outcome into a snapshot. check()
 * reads the installed-release marker and the desired settings, starts two server probes on threads
 * of their own, fetches the server's current release and, only when both release ids agree, audits
 * the files on disk against the manifest. checkAndRecord() wraps it and writes the snapshot to the
 * local database. The fetch and audit steps report failure by throwing; the probes and the two
 * check methods turn those exceptions into states and messages. One stop token runs through the
 * steps that wait.
 */
#include "marrowdale/client/client_status_service.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <iterator>
#include <vector>

#include "marrowdale/client/client_defaults_inspector.h"
#include "marrowdale/client/client_run_defaults.h"
#include "marrowdale/client/client_text.h"
#include "marrowdale/client/java_runtime_manager.h"
#include "marrowdale/client/parallel_work.h"
#include "marrowdale/client/sync_file_steps.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/file_inventory.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/regular_file.h"
#include "marrowdale/contracts/safe_path.h"
#include "marrowdale/platform/date_time.h"

namespace marrowdale::client {

namespace fs = std::filesystem;
using contracts::ClientSyncManifest;
using contracts::CurrentRelease;
using contracts::WebTransportPreflightPayload;

namespace {

// Stands in when a preflight is not ready and gives no reason; used by both the probe and the
// release fetch.
constexpr const char* kNotReady = "WebTransport preflight is not ready";

/// Keeps the user-perceived characters (a base with its combining marks) whose base is a
/// letter, a number or one of `extra`; at most `limit` of them.
std::string keepCharacters(const std::string& text, const std::u32string& extra, std::size_t limit) {
    // The limit counts clusters, not bytes: an "e" with a combining acute accent takes one place
    // but adds three bytes to the result.
    const std::vector<std::u32string> clusters = characterClusters(text);
    std::string out;
    std::size_t kept = 0;
    for (const auto& cluster : clusters) {
        if (kept == limit) {
            break;
        }
        const char32_t base = cluster[0];
        if (isLetterOrNumber(base) || extra.find(base) != std::u32string::npos) {
            for (char32_t cp : cluster) {
                appendUTF8(out, cp);
            }
            // Dropped clusters use up no place: "a b/c" with a limit of 3 and "-_." as extras
            // still gives "abc".
            ++kept;
        }
    }
    return out;
}

std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    // The steady clock does not jump when the system time is set. Rounding decides at the grade
    // borders: 1999.4 ms becomes 1999 and counts as connected, 1999.5 ms becomes 2000 and counts
    // as slow.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::int64_t>(std::llround(elapsed.count()));
}

// The grade comes from the raw latency and only the shown figure is clamped, so -3 gives
// "connected" with 0 ms.
EndpointConnectionStatus graded(const std::string& label, std::int64_t latencyMS, const std::string& checkedAt) {
    auto [state, message] = ClientStatusService::gradeLatency(latencyMS);
    return EndpointConnectionStatus{label, state, latencyMS < 0 ? 0 : latencyMS, message, checkedAt};
}

// The latency stays empty rather than 0, which would read as a very fast answer; the exception's
// text becomes the message.
EndpointConnectionStatus failed(const std::string& label, const std::exception& error, const std::string& checkedAt) {
    return EndpointConnectionStatus{label, EndpointConnectionState::cannotConnect, std::nullopt, error.what(),
                                    checkedAt};
}

}  // namespace

// Members are initialised in declaration order, and store_ and http_ are built from
// configuration_, not from the moved-from parameter. configuration_ must therefore stay declared
// before them.
ClientStatusService::ClientStatusService(ClientStatusConfiguration configuration,
                                         std::shared_ptr<ClientControlServices> control)
    : configuration_(std::move(configuration)),
      store_(configuration_.databaseURL),
      http_(configuration_.retryPolicy),
      control_(control ? std::move(control) : defaultControlServices()) {}

// A token that is set but empty counts as no token.
bool ClientStatusService::hasToken() const {
    return configuration_.clientAPIToken.has_value() && !configuration_.clientAPIToken->empty();
}

ClientHTTPRetryPolicy ClientStatusService::probePolicy() { return ClientHTTPRetryPolicy(1, 5.0, 700'000'000ULL); }

// The borders are inclusive: 1999 is connected, 2000 to 4999 is slow, 5000 and more is very slow.
// The last two share the degraded state and differ only in their text.
std::pair<EndpointConnectionState, std::string> ClientStatusService::gradeLatency(std::int64_t latencyMS) {
    if (latencyMS <= 1999) {
        return {EndpointConnectionState::connected, "connected"};
    }
    if (latencyMS <= 4999) {
        return {EndpointConnectionState::degraded, "slow response"};
    }
    return {EndpointConnectionState::degraded, "very slow response"};
}

std::string ClientStatusService::validClientID(const std::optional<std::string>& clientID) {
    const std::string trimmed = trimWhitespaceAndNewlines(clientID.value_or(""));
    std::string kept = keepCharacters(trimmed, U"-_.", 128);
    // "My PC #2" becomes "MyPC2", while "###" loses every character and falls back to the fixed
    // name.
    return kept.empty() ? "marrowdale-client" : kept;
}

contracts::MinecraftClientDefaults ClientStatusService::statusDefaults(
    const std::optional<std::string>& javaExecutablePath) {
    return standardClientDefaults(javaExecutablePath);
}

ClientStatusSnapshot ClientStatusService::check(std::stop_token stop) const {
    // Taken once before any work and handed to both probes, so the whole snapshot carries one
    // time.
    const std::string checkedAt = platform::formatInternetDateTime(std::chrono::system_clock::now());
    const std::optional<std::string> localReleaseID = readInstalledRelease();
    // May install the Java runtime and so take long. It finishes before the probes start, which
    // keeps that work out of the latencies they measure.
    const contracts::MinecraftClientDefaults defaults = defaultsForStatus(stop);
    std::vector<ClientDefaultHealthRow> defaultsHealth =
        ClientDefaultsInspector::inspect(configuration_.minecraftDirectory, defaults);

    // Both probes run beside the release fetch and the audit, each on its own copy.
    std::future<EndpointConnectionStatus> nginx = std::async(
        std::launch::async, [probe = *this, checkedAt, stop] { return probe.nginxStatus(checkedAt, stop); });
    // The copies share control_, so its channel() can be called from this probe and from the
    // release fetch below at the same time. A std::async future also waits in its destructor, so
    // leaving check() early would not abandon a running probe.
    std::future<EndpointConnectionStatus> webTransport = std::async(
        std::launch::async, [probe = *this, checkedAt, stop] { return probe.webTransportStatus(checkedAt, stop); });

    // Offline is the starting state, so a failed release fetch only has to set the message.
    ClientSyncState state = ClientSyncState::offline;
    std::optional<std::string> serverReleaseID;
    std::optional<std::string> errorMessage;
    std::optional<CurrentRelease> release;
    try {
        release = fetchCurrentRelease(stop);
    } catch (const std::exception& error) {
        errorMessage = error.what();
    }
    if (release) {
        serverReleaseID = release->releaseID;
        // Ids are compared for equality, not order: a server that goes back to an older release
        // also gives updateAvailable, as does a missing marker.
        if (!localReleaseID || *localReleaseID != release->releaseID) {
            state = ClientSyncState::updateAvailable;
        } else {
            try {
                // The manifest describes the server's current release, so auditing against it
                // makes sense only once the ids match.
                const AuditCounts counts = auditInstalledFiles(fetchManifest(*release, stop), stop);
                if (counts.missingOrCorrupt > 0) {
                    state = ClientSyncState::repairNeeded;
                    errorMessage = std::to_string(counts.missingOrCorrupt) +
                                   " managed file(s) are missing or corrupt; run Sync Now to repair.";
                } else {
                    state = ClientSyncState::synced;
                }
            } catch (const std::exception& error) {
                // A failed manifest download ends here too. The server did name its release, so
                // the state is repairNeeded and not offline.
                state = ClientSyncState::repairNeeded;
                errorMessage = std::string("installed release audit failed: ") + error.what();
            }
        }
    }

    ClientStatusSnapshot snapshot;
    snapshot.state = state;
    snapshot.serverURL = configuration_.serverURL;
    snapshot.nginx = nginx.get();
    snapshot.webTransport = webTransport.get();
    snapshot.serverReleaseID = serverReleaseID;
    snapshot.localReleaseID = localReleaseID;
    snapshot.checkedAt = checkedAt;
    snapshot.minecraftDirectory = configuration_.minecraftDirectory.string();
    snapshot.localDatabase = configuration_.databaseURL.string();
    snapshot.defaultsHealth = std::move(defaultsHealth);
    snapshot.errorMessage = errorMessage;
    // Tested after both get() calls, so a stop that arrives while waiting for the probes is seen
    // as well. The probe rows and release ids gathered so far stay in the snapshot.
    if (stop.stop_requested()) {
        // What the steps said after the stop is only what the stop cut short.
        snapshot.state = ClientSyncState::offline;
        snapshot.errorMessage = kStoppedMessage;
    }
    return snapshot;
}

ClientStatusSnapshot ClientStatusService::checkAndRecord(std::stop_token stop) const {
    ClientStatusSnapshot snapshot = check(stop);
    if (stop.stop_requested()) {
        return snapshot;
    }
    // The record goes through a store built for this call with the stop token, because store_ was
    // constructed without one; the handlers below ask store_ for the warnings.
    try {
        // The record takes the check's stop (a trial open of the database included).
        snapshot.warnings = ClientStatusStore(configuration_.databaseURL, stop).record(snapshot);
    } catch (const contracts::DuckDBOpenStopped&) {
        // The check itself had finished, but a stop during the opening of the database makes it
        // count as a stopped one.
        snapshot.state = ClientSyncState::offline;
        snapshot.errorMessage = kStoppedMessage;
        snapshot.warnings = store_.untoldWarnings();
    } catch (const std::exception& error) {
        // A failed write turns synced into repairNeeded but never hides offline. The message is
        // replaced in either case.
        if (snapshot.state != ClientSyncState::offline) {
            snapshot.state = ClientSyncState::repairNeeded;
        }
        snapshot.errorMessage = std::string("local DuckDB write failed: ") + error.what();
        // told all the same (unless told before), and left for the next record to log
        snapshot.warnings = store_.untoldWarnings();
    }
    return snapshot;
}

std::optional<std::string> ClientStatusService::readInstalledRelease() const {
    // The sync's own marker: anything but a regular file there (a FIFO, a device, a
    // folder, a link) or one too large for a marker means no release is installed, as a
    // missing or unreadable one does.
    std::string text;
    try {
        text = contracts::readRegularFile(configuration_.minecraftDirectory / ".marrowdale" / "installed-release.txt",
                                          SyncFileSteps::kInstalledReleaseReadLimit, contracts::LinkHandling::refuse);
    } catch (const contracts::RegularFileError&) {
        return std::nullopt;
    }
    // Invalid text is refused as a whole, since filtering it could leave a plausible but wrong id.
    if (!isValidUTF8(text)) {
        return std::nullopt;
    }
    // The filter also drops the line end, so no trimming is needed: "26.1-r4" followed by a
    // newline gives "26.1-r4".
    std::string id = keepCharacters(text, U"_-.", 120);
    if (id.empty()) {
        return std::nullopt;
    }
    return id;
}

contracts::MinecraftClientDefaults ClientStatusService::defaultsForStatus(std::stop_token stop) const {
    std::optional<std::string> javaPath;
    // A stop during this step is swallowed like any other failure; check() tests the token itself
    // at its end.
    try {
        // Holds the data home's runtime lock, like the sync run's Java step, so a check and
        // a sync never replace each other's runtime.
        const JavaRuntimeStatus java = JavaRuntimeManager::ensureInstalled(
            configuration_.marrowdaleHome, JavaRuntimeRequirement::standard(), std::move(stop));
        javaPath = java.javaExecutableURL.string();
    } catch (const std::exception&) {
        // The check goes on without a Java path; the java_runtime row says so.
    }
    return statusDefaults(javaPath);
}

EndpointConnectionStatus ClientStatusService::nginxStatus(const std::string& checkedAt, std::stop_token stop) const {
    // The time covers the whole fetch, including the second address and the parsing. A first
    // request that fails after 1500 ms and a second that takes 700 ms give about 2200 ms, a slow
    // response.
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)fetchCurrentReleaseFromNginx(std::move(stop));
    } catch (const std::exception& error) {
        return failed("nginx", error, checkedAt);
    }
    return graded("nginx", elapsedMilliseconds(start), checkedAt);
}

EndpointConnectionStatus ClientStatusService::webTransportStatus(const std::string& checkedAt,
                                                                 std::stop_token stop) const {
    const std::string label = "WebTransport";
    const auto start = std::chrono::steady_clock::now();
    WebTransportPreflightPayload preflight;
    try {
        preflight = fetchWebTransportPreflight(stop);
    } catch (const std::exception& error) {
        return failed(label, error, checkedAt);
    }
    const std::int64_t preflightLatency = elapsedMilliseconds(start);
    const std::int64_t shown = preflightLatency < 0 ? 0 : preflightLatency;
    // Unlike failed(), this row keeps a latency, because the preflight request was answered.
    if (!preflight.ready) {
        return EndpointConnectionStatus{label, EndpointConnectionState::cannotConnect, shown,
                                        preflight.unsupportedReason.value_or(kNotReady), checkedAt};
    }
    // Without a token no control request can be made, so degraded is the best result this probe
    // can reach.
    if (!hasToken()) {
        return EndpointConnectionStatus{label, EndpointConnectionState::degraded, shown,
                                        "preflight ready, client API token unavailable", checkedAt};
    }
    // The clock starts again here, so the final grade leaves out the preflight: 1800 ms for the
    // preflight and 400 ms for the channel are graded as 400, connected.
    const auto second = std::chrono::steady_clock::now();
    try {
        // Tested before channel() is given the token. The exception is caught below and becomes a
        // cannotConnect row.
        if (!mayCarryToken(configuration_.serverURL)) {
            throw ClientSyncError::insecureServerURL(configuration_.serverURL);
        }
        auto channel = control_->channel(preflight, validClientID(configuration_.clientID),
                                         *configuration_.clientAPIToken);
        // Attached before fetchEvents, so that a stop can reach the channel during that request.
        // The events are discarded; only success and time count.
        channel->stopOn(stop);
        (void)channel->fetchEvents(std::nullopt, 1);
    } catch (const std::exception& error) {
        return failed(label, error, checkedAt);
    }
    return graded(label, elapsedMilliseconds(second), checkedAt);
}

CurrentRelease ClientStatusService::fetchCurrentRelease(std::stop_token stop) const {
    // The token alone picks the route, and there is no fall-back from the control channel to
    // HTTPS. With a token and a preflight that is not ready, check() reports offline even if the
    // nginx probe is connected.
    if (!hasToken()) {
        return fetchCurrentReleaseFromNginx(std::move(stop));
    }
    if (!mayCarryToken(configuration_.serverURL)) {
        throw ClientSyncError::insecureServerURL(configuration_.serverURL);
    }
    const WebTransportPreflightPayload preflight = fetchWebTransportPreflight(stop);
    if (!preflight.ready) {
        throw contracts::ContractValidationError(preflight.unsupportedReason.value_or(kNotReady));
    }
    auto channel = control_->channel(preflight, validClientID(configuration_.clientID), *configuration_.clientAPIToken);
    channel->stopOn(std::move(stop));
    return channel->currentRelease();
}

CurrentRelease ClientStatusService::fetchCurrentReleaseFromNginx(std::stop_token stop) const {
    // Built with probePolicy() instead of using http_, which carries the configured retry policy.
    const ClientHTTPClient probe(probePolicy());
    std::string body;
    try {
        body = probe.data(appendURLPath(configuration_.serverURL, "downloads/current-release.json"), {},
                          ClientHTTPClient::defaultBodyLimit, stop);
    } catch (const std::exception&) {
        // Reached after any failure of the first request, a stop included; the same token is
        // passed on. If this request fails too, its error is the one the caller sees.
        body = probe.data(appendURLPath(configuration_.serverURL, "api/v1/releases/current"), {},
                          ClientHTTPClient::defaultBodyLimit, stop);
    }
    // Parsing and validation stay outside the try, so a body that arrives but is malformed throws
    // at once and does not lead to the second address.
    CurrentRelease release = CurrentRelease::fromJson(contracts::json_codec::parseDocument(body), "");
    contracts::CurrentReleaseValidator::validate(release);
    return release;
}

WebTransportPreflightPayload ClientStatusService::fetchWebTransportPreflight(std::stop_token stop) const {
    const ClientHTTPClient probe(probePolicy());
    const std::string body = probe.data(appendURLPath(configuration_.serverURL, "api/v1/transport/webtransport/preflight"),
                                        {}, ClientHTTPClient::defaultBodyLimit, std::move(stop));
    WebTransportPreflightPayload preflight =
        WebTransportPreflightPayload::fromJson(contracts::json_codec::parseDocument(body), "");
    // channel() is later given this preflight, so a key dropped here cannot reach the control
    // channel.
    if (!mayCarryToken(configuration_.serverURL)) {
        preflight.serverPublicKeyX963Base64.reset();  // came in the clear from elsewhere: pins nothing
    }
    return preflight;
}

ClientSyncManifest ClientStatusService::fetchManifest(const CurrentRelease& release, std::stop_token stop) const {
    const std::string url = SyncFileSteps::releaseURL(configuration_.serverURL, release.manifestURL);
    // Uses http_ with the configured retries, and a limit of 32 MiB (33,554,432 bytes) in place of
    // the 1 MiB default.
    const std::string body = http_.data(url, {}, ClientHTTPClient::manifestBodyLimit, std::move(stop));
    return contracts::ClientSyncManifestParser::parse(decodeUTF8Lossy(body));
}

ClientStatusService::AuditCounts ClientStatusService::auditInstalledFiles(const ClientSyncManifest& manifest,
                                                                         std::stop_token stop) const {
    // Roots and paths first, in file order: the first bad one fails the whole audit.
    std::vector<fs::path> files;
    files.reserve(manifest.entries.size());
    for (const auto& entry : manifest.entries) {
        fs::path root;
        // These section names double as folder names, while tools map elsewhere: a mods entry
        // "a.jar" is looked up as mods/a.jar in the Minecraft directory, a tools entry "t" as
        // bin/t in the Marrowdale home.
        if (entry.section == "mods" || entry.section == "resourcepacks" || entry.section == "shaderpacks") {
            root = configuration_.minecraftDirectory / entry.section;
        } else if (entry.section == "tools") {
            root = configuration_.marrowdaleHome / "bin";
        } else {
            // An unknown section is not skipped; check() then reports the audit as failed.
            throw contracts::ContractValidationError("invalid client section: " + entry.section);
        }
        // The name itself is not followed: a link there is not an installed file, for the
        // check as for the sync that would repair it.
        const contracts::SafePath safeRoot(root);
        // One path is added per entry, in order, so files[i] belongs to manifest.entries[i]; the
        // hashing below depends on that.
        files.push_back(safeRoot.validateEntry(root / entry.name));
    }
    // Then the digests, on the same bounded pool as the sync run's verification.
    std::vector<char> good(files.size(), 0);
    // The pool watches this flag, not the token, and the callback carries the request over. The
    // callback is declared after the flag, so it is destroyed first and cannot write to a flag
    // that is gone.
    std::atomic<bool> stopped{stop.stop_requested()};
    const std::stop_callback onStop(stop, [&stopped] { stopped = true; });
    forEachParallel(files.size(), SyncFileSteps::verifyWorkers(), stopped, [&](std::size_t i) {
        const auto& entry = manifest.entries[i];
        try {
            // Each task writes only its own element. The vector holds char because vector<bool>
            // packs its values into shared bits, and parallel writes to neighbours would then be a
            // data race.
            good[i] = contracts::FileInventory::verify(files[i], entry.sizeBytes, entry.sha256) ? 1 : 0;
        } catch (const std::exception&) {
            // A file that cannot be checked counts as one bad file and does not end the audit.
            good[i] = 0;
        }
    });
    if (stop.stop_requested()) {
        throw ClientSyncError::stopped();  // the files not hashed would count as missing
    }
    AuditCounts counts;
    // With 200 entries and 3 bad ones this gives 197 verified and 3 missingOrCorrupt, the number
    // check() puts in its repair message. An empty manifest gives 0 and 0, which check() takes as
    // synced.
    for (char ok : good) {
        (ok ? counts.verified : counts.missingOrCorrupt) += 1;
    }
    return counts;
}

}  // namespace marrowdale::client
