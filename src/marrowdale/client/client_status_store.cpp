#include "marrowdale/client/client_status_store.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/managed_client_section.h"
#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::string nullableText(const std::optional<std::string>& text) {
    return text && !text->empty() ? ClientStatusStore::quoted(*text) : "NULL";
}

std::string clientStateStatement(const std::string& key, const std::string& value, const std::string& now) {
    return "INSERT INTO client_state (\"key\", \"value\", updated_at) VALUES (" + ClientStatusStore::quoted(key) + ", " +
           ClientStatusStore::quoted(value) + ", " + now +
           ") ON CONFLICT (\"key\") DO UPDATE SET \"value\" = excluded.\"value\", updated_at = excluded.updated_at;";
}

std::string endpointStatement(const EndpointConnectionStatus& status) {
    const std::string message = status.message.size() > 1000 ? status.message.substr(0, 1000) : status.message;
    return "INSERT INTO endpoint_status (endpoint, checked_at, state, latency_ms, message) VALUES (" +
           ClientStatusStore::quoted(status.label) + ", " + ClientStatusStore::sqlTimestamp(status.checkedAt) + ", " +
           ClientStatusStore::quoted(rawValue(status.state)) + ", " +
           (status.latencyMS ? std::to_string(*status.latencyMS) : std::string("NULL")) + ", " +
           ClientStatusStore::quoted(message) +
           ") ON CONFLICT (endpoint, checked_at) DO UPDATE SET state = excluded.state, latency_ms = "
           "excluded.latency_ms, message = excluded.message;";
}

std::string releaseSeenStatement(const std::string& releaseID, const std::string& now) {
    return "INSERT INTO release_history (release_id, first_seen_at, installed_at, status, manifest_sha256) VALUES (" +
           ClientStatusStore::quoted(releaseID) + ", " + now +
           ", NULL, 'server_seen', NULL) ON CONFLICT (release_id) DO UPDATE SET status = excluded.status;";
}

std::string releaseInstalledStatement(const std::string& releaseID, const std::string& now) {
    return "INSERT INTO release_history (release_id, first_seen_at, installed_at, status, manifest_sha256) VALUES (" +
           ClientStatusStore::quoted(releaseID) + ", " + now + ", " + now +
           ", 'installed', NULL) ON CONFLICT (release_id) DO UPDATE SET installed_at = excluded.installed_at, status = "
           "excluded.status;";
}

std::string defaultStatement(const ClientDefaultHealthRow& row, const std::string& now) {
    return "INSERT INTO client_defaults (\"key\", desired_value, applied_value, applied_at, status, source) VALUES (" +
           ClientStatusStore::quoted(row.id) + ", " + ClientStatusStore::quoted(row.desiredValue) + ", " +
           ClientStatusStore::quoted(row.observedValue) + ", " + now + ", " + ClientStatusStore::quoted(rawValue(row.status)) +
           ", " + ClientStatusStore::quoted(row.source) +
           ") ON CONFLICT (\"key\") DO UPDATE SET desired_value = excluded.desired_value, applied_value = "
           "excluded.applied_value, applied_at = excluded.applied_at, status = excluded.status, source = "
           "excluded.source;";
}

std::vector<std::string> retentionStatements(const std::string& now) {
    return {
        "DELETE FROM endpoint_status WHERE rowid NOT IN (SELECT rowid FROM endpoint_status ORDER BY checked_at DESC "
        "LIMIT 2000);",
        "DELETE FROM manifest_audits WHERE audit_id NOT IN (SELECT audit_id FROM manifest_audits ORDER BY checked_at "
        "DESC LIMIT 500);",
        "DELETE FROM sync_runs WHERE run_id NOT IN (SELECT run_id FROM sync_runs ORDER BY started_at DESC LIMIT 500);",
        "DELETE FROM sync_events WHERE run_id NOT IN (SELECT run_id FROM sync_runs) OR \"timestamp\" < " + now +
            " - INTERVAL 90 DAY;",
    };
}

}  // namespace

std::string ClientStatusStore::quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

std::string ClientStatusStore::duckTimestamp(Clock::time_point time) {
    return "TIMESTAMP '" + platform::formatDatabaseTimestamp(time) + "'";
}

std::string ClientStatusStore::sqlTimestamp(const std::string& iso8601) {
    std::optional<Clock::time_point> time = platform::parseInternetDateTime(iso8601);
    return duckTimestamp(time.value_or(Clock::now()));
}

std::string ClientStatusStore::schemaScript(Clock::time_point now) {
    const std::string at = duckTimestamp(now);
    return "CREATE TABLE IF NOT EXISTS client_schema_migrations (version INTEGER PRIMARY KEY, name VARCHAR NOT NULL, "
           "applied_at TIMESTAMP NOT NULL);\n"
           "CREATE TABLE IF NOT EXISTS client_state (\"key\" VARCHAR PRIMARY KEY, \"value\" VARCHAR NOT NULL, "
           "updated_at TIMESTAMP NOT NULL);\n"
           "CREATE TABLE IF NOT EXISTS release_history (release_id VARCHAR PRIMARY KEY, first_seen_at TIMESTAMP NOT "
           "NULL, installed_at TIMESTAMP, status VARCHAR NOT NULL, manifest_sha256 VARCHAR);\n"
           "CREATE TABLE IF NOT EXISTS sync_runs (run_id VARCHAR PRIMARY KEY, started_at TIMESTAMP NOT NULL, "
           "finished_at TIMESTAMP, from_release_id VARCHAR, target_release_id VARCHAR, result VARCHAR NOT NULL, "
           "files_verified INTEGER, files_downloaded INTEGER, files_quarantined INTEGER, error_message VARCHAR);\n"
           "CREATE TABLE IF NOT EXISTS installed_files (section VARCHAR NOT NULL, name VARCHAR NOT NULL, path VARCHAR "
           "NOT NULL, size_bytes BIGINT, sha256 VARCHAR, release_id VARCHAR, verified_at TIMESTAMP, status VARCHAR NOT "
           "NULL, PRIMARY KEY (section, name));\n"
           "CREATE TABLE IF NOT EXISTS sync_events (event_id VARCHAR PRIMARY KEY, run_id VARCHAR NOT NULL, "
           "\"timestamp\" TIMESTAMP NOT NULL, level VARCHAR NOT NULL, message VARCHAR NOT NULL, file_name VARCHAR);\n"
           "CREATE TABLE IF NOT EXISTS client_defaults (\"key\" VARCHAR PRIMARY KEY, desired_value VARCHAR NOT NULL, "
           "applied_value VARCHAR, applied_at TIMESTAMP, status VARCHAR NOT NULL, source VARCHAR NOT NULL);\n"
           "CREATE TABLE IF NOT EXISTS endpoint_status (endpoint VARCHAR NOT NULL, checked_at TIMESTAMP NOT NULL, "
           "state VARCHAR NOT NULL, latency_ms INTEGER, message VARCHAR NOT NULL, PRIMARY KEY (endpoint, "
           "checked_at));\n"
           "CREATE TABLE IF NOT EXISTS manifest_audits (audit_id VARCHAR PRIMARY KEY, release_id VARCHAR NOT NULL, "
           "checked_at TIMESTAMP NOT NULL, manifest_entries INTEGER NOT NULL, files_verified INTEGER NOT NULL, "
           "files_missing_or_corrupt INTEGER NOT NULL, status VARCHAR NOT NULL, source VARCHAR NOT NULL);\n"
           "INSERT INTO client_schema_migrations (version, name, applied_at) VALUES (1, 'initial_client_state', " +
           at +
           ") ON CONFLICT (version) DO NOTHING;\n"
           "INSERT INTO client_schema_migrations (version, name, applied_at) VALUES (2, "
           "'endpoint_and_manifest_audits', " +
           at +
           ") ON CONFLICT (version) DO NOTHING;\n"
           "CREATE INDEX IF NOT EXISTS idx_sync_runs_finished_at ON sync_runs (finished_at);\n"
           "CREATE INDEX IF NOT EXISTS idx_sync_runs_target_result ON sync_runs (target_release_id, result);\n"
           "CREATE INDEX IF NOT EXISTS idx_installed_files_release_status ON installed_files (release_id, status);\n"
           "CREATE INDEX IF NOT EXISTS idx_release_history_status_time ON release_history (status, installed_at);\n"
           "CREATE INDEX IF NOT EXISTS idx_client_defaults_status ON client_defaults (status);\n"
           "CREATE INDEX IF NOT EXISTS idx_endpoint_status_endpoint_time ON endpoint_status (endpoint, checked_at);\n"
           "CREATE INDEX IF NOT EXISTS idx_manifest_audits_release_time ON manifest_audits (release_id, "
           "checked_at);\n";
}

void ClientStatusStore::execute(const std::string& script) const {
    try {
        contracts::DuckDBDatabase(databaseURL_, false).execute(script);
    } catch (const contracts::ContractValidationError& error) {
        throw contracts::ContractValidationError(std::string("duckdb write failed: ") + error.what());
    } catch (const fs::filesystem_error&) {
        throw;
    } catch (const std::exception& error) {
        throw contracts::ContractValidationError(std::string("duckdb write failed: ") + error.what());
    }
}

void ClientStatusStore::executeTransactional(const std::vector<std::string>& statements) const {
    std::string script = "BEGIN TRANSACTION;\n";
    for (size_t i = 0; i < statements.size(); ++i) {
        script += statements[i];
        script += "\n";
    }
    script += "COMMIT;";
    execute(script);
}

void ClientStatusStore::initialize() const {
    if (databaseURL_.has_parent_path()) {
        fs::create_directories(databaseURL_.parent_path());
    }
    execute(schemaScript(Clock::now()));
}

void ClientStatusStore::recordClientState(const std::string& key, const std::string& value) const {
    initialize();
    execute(clientStateStatement(key, value, duckTimestamp(Clock::now())));
}

void ClientStatusStore::record(const ClientStatusSnapshot& snapshot) const {
    initialize();
    const std::string now = duckTimestamp(Clock::now());
    const std::string runID = platform::makeUUIDv4();
    std::vector<std::string> s;
    s.push_back(clientStateStatement("server_url", snapshot.serverURL, now));
    s.push_back(clientStateStatement("sync_state", rawValue(snapshot.state), now));
    s.push_back(clientStateStatement("last_check", snapshot.checkedAt, now));
    s.push_back(clientStateStatement("minecraft_directory", snapshot.minecraftDirectory, now));
    s.push_back(endpointStatement(snapshot.nginx));
    s.push_back(endpointStatement(snapshot.webTransport));
    if (snapshot.serverReleaseID) {
        s.push_back(clientStateStatement("server_release_id", *snapshot.serverReleaseID, now));
        s.push_back(releaseSeenStatement(*snapshot.serverReleaseID, now));
    }
    if (snapshot.localReleaseID) {
        s.push_back(clientStateStatement("local_release_id", *snapshot.localReleaseID, now));
    }
    s.push_back("INSERT INTO sync_runs (run_id, started_at, finished_at, from_release_id, target_release_id, result, "
                "files_verified, files_downloaded, files_quarantined, error_message) VALUES (" +
                quoted(runID) + ", " + now + ", " + now + ", " + nullableText(snapshot.localReleaseID) + ", " +
                nullableText(snapshot.serverReleaseID) + ", " + quoted(rawValue(snapshot.state)) + ", 0, 0, 0, " +
                nullableText(snapshot.errorMessage) + ");");
    for (const auto& row : snapshot.defaultsHealth) {
        s.push_back(defaultStatement(row, now));
    }
    for (auto& statement : retentionStatements(now)) {
        s.push_back(std::move(statement));
    }
    executeTransactional(s);
}

void ClientStatusStore::record(const ClientSyncResult& r, const std::vector<ClientDefaultHealthRow>& defaultsHealth,
                               const std::vector<contracts::FileInventoryEntry>& installedFiles) const {
    initialize();
    const std::string now = duckTimestamp(Clock::now());
    const bool ok = r.result == "ok";
    std::vector<std::string> s;
    s.push_back(clientStateStatement("sync_state", r.result, now));
    s.push_back(clientStateStatement("last_sync", r.finishedAt, now));
    s.push_back(clientStateStatement("local_release_id", r.targetReleaseID, now));
    s.push_back(clientStateStatement("last_manifest_entries", std::to_string(r.manifestEntries), now));
    s.push_back(clientStateStatement("last_files_verified", std::to_string(r.filesVerified), now));
    s.push_back(clientStateStatement("last_files_downloaded", std::to_string(r.filesDownloaded), now));
    s.push_back(clientStateStatement("last_files_quarantined", std::to_string(r.filesQuarantined), now));
    s.push_back(releaseInstalledStatement(r.targetReleaseID, now));
    s.push_back("INSERT INTO sync_runs (run_id, started_at, finished_at, from_release_id, target_release_id, result, "
                "files_verified, files_downloaded, files_quarantined, error_message) VALUES (" +
                quoted(r.runID) + ", " + sqlTimestamp(r.startedAt) + ", " + sqlTimestamp(r.finishedAt) + ", " +
                nullableText(r.fromReleaseID) + ", " + quoted(r.targetReleaseID) + ", " + quoted(r.result) + ", " +
                std::to_string(r.filesVerified) + ", " + std::to_string(r.filesDownloaded) + ", " +
                std::to_string(r.filesQuarantined) + ", " + (ok ? std::string("NULL") : nullableText(r.message)) +
                ");");
    s.push_back("INSERT INTO sync_events (event_id, run_id, \"timestamp\", level, message, file_name) VALUES (" +
                quoted(platform::makeUUIDv4()) + ", " + quoted(r.runID) + ", " + now + ", " +
                quoted(ok ? "info" : "error") + ", " + quoted(r.message) + ", NULL);");
    const std::int64_t missing =
        ok ? std::max<std::int64_t>(r.manifestEntries - r.filesVerified, 0) : r.manifestEntries;
    s.push_back("INSERT INTO manifest_audits (audit_id, release_id, checked_at, manifest_entries, files_verified, "
                "files_missing_or_corrupt, status, source) VALUES (" +
                quoted(r.runID) + ", " + quoted(r.targetReleaseID) + ", " + sqlTimestamp(r.finishedAt) + ", " +
                std::to_string(r.manifestEntries) + ", " + std::to_string(r.filesVerified) + ", " +
                std::to_string(missing) + ", " + quoted(r.result) +
                ", 'sync') ON CONFLICT (audit_id) DO UPDATE SET checked_at = excluded.checked_at, manifest_entries = "
                "excluded.manifest_entries, files_verified = excluded.files_verified, files_missing_or_corrupt = "
                "excluded.files_missing_or_corrupt, status = excluded.status, source = excluded.source;");
    for (const auto& file : installedFiles) {
        s.push_back("INSERT INTO installed_files (section, name, path, size_bytes, sha256, release_id, verified_at, "
                    "status) VALUES (" +
                    quoted(std::string(contracts::rawValue(file.section))) + ", " + quoted(file.name) + ", " +
                    quoted(file.relativePath) + ", " + std::to_string(file.sizeBytes) + ", " + quoted(file.sha256) +
                    ", " + quoted(r.targetReleaseID) + ", " + now +
                    ", 'verified') ON CONFLICT (section, name) DO UPDATE SET path = excluded.path, size_bytes = "
                    "excluded.size_bytes, sha256 = excluded.sha256, release_id = excluded.release_id, verified_at = "
                    "excluded.verified_at, status = excluded.status;");
    }
    for (const auto& row : defaultsHealth) {
        s.push_back(defaultStatement(row, now));
    }
    for (auto& statement : retentionStatements(now)) {
        s.push_back(std::move(statement));
    }
    executeTransactional(s);
}

}  // namespace marrowdale::client
