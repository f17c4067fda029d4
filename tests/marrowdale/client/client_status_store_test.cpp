#include "marrowdale/client/client_status_store.h"

#include <gtest/gtest.h>

#include "../../integration/sync/support/sync_test_support.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using marrowdale::testing::TempDir;

class ClientStatusStoreTest : public ::testing::Test {
protected:
    fs::path db() const { return dir.path() / "nested/folder/client.duckdb"; }
    std::string query(const std::string& sql) { return contracts::DuckDBDatabase(db(), true).queryCSV(sql, false); }

    static ClientSyncResult run(const std::string& id, const std::string& result) {
        return ClientSyncResult{id,  "2026-05-01T09:30:00Z", "2026-05-01T09:31:00Z", std::nullopt, "release_20260501_V3",
                                result, 10, result == "ok" ? 10 : 0, result == "ok" ? 2 : 0, 0,
                                result == "ok" ? "synced after 2 download(s)" : "checksum mismatch: mods/a.jar"};
    }

    TempDir dir;
    ClientStatusStore store{db()};
};

TEST_F(ClientStatusStoreTest, FirstWriteCreatesTheSchemaOnce) {
    store.recordClientState("k", "v");
    EXPECT_EQ(query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'main'"), "9\n");
    EXPECT_EQ(query("SELECT version, name FROM client_schema_migrations ORDER BY version"),
              "1,initial_client_state\n2,endpoint_and_manifest_audits\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM duckdb_indexes() WHERE index_name LIKE 'idx_%'"), "7\n");
    store.recordClientState("k", "w");
    EXPECT_EQ(query("SELECT COUNT(*) FROM client_schema_migrations"), "2\n");
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'k'"), "w\n");
}

TEST_F(ClientStatusStoreTest, SyncRunsAndTheirRows) {
    contracts::FileInventoryEntry file{contracts::ManagedClientSection::mods, "it's.jar", "it's.jar", 5,
                                       std::string(64, 'a')};
    std::vector<ClientDefaultHealthRow> health = {
        {"shader", "Shader", "BSL active", "", ClientDefaultStatus::missing, "config/iris.properties"}};
    store.record(run("RUN-1", "ok"), health, {file});
    store.record(run("RUN-2", "error"), {}, {});
    EXPECT_EQ(query("SELECT run_id, result, files_verified, error_message FROM sync_runs ORDER BY run_id"),
              "RUN-1,ok,10,\nRUN-2,error,0,checksum mismatch: mods/a.jar\n");
    EXPECT_EQ(query("SELECT level FROM sync_events ORDER BY level"), "error\ninfo\n");
    EXPECT_EQ(query("SELECT audit_id, files_missing_or_corrupt FROM manifest_audits ORDER BY audit_id"),
              "RUN-1,0\nRUN-2,10\n");
    EXPECT_EQ(query("SELECT name, path, release_id, status FROM installed_files"),
              "it's.jar,it's.jar,release_20260501_V3,verified\n");
    EXPECT_EQ(query("SELECT \"key\", applied_value, status FROM client_defaults"), "shader,,missing\n");
    EXPECT_EQ(query("SELECT status, installed_at IS NOT NULL FROM release_history"), "installed,true\n");
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_files_downloaded'"), "0\n");
    EXPECT_EQ(query("SELECT started_at FROM sync_runs WHERE run_id = 'RUN-1'"), "2026-05-01 09:30:00\n");

    auto odd = run("RUN-3", "ok");
    odd.startedAt = "not a time";
    store.record(odd, {}, {});
    EXPECT_EQ(query("SELECT started_at > TIMESTAMP '2026-05-01 09:30:00' FROM sync_runs WHERE run_id = 'RUN-3'"),
              "true\n");
    EXPECT_THROW(store.record(run("RUN-1", "ok"), {}, {}), contracts::ContractValidationError)
        << "a repeated run id fails the whole batch";
}

TEST_F(ClientStatusStoreTest, StatusChecks) {
    store.record(run("RUN-1", "ok"), {}, {});
    ClientStatusSnapshot snapshot;
    snapshot.state = ClientSyncState::synced;
    snapshot.serverURL = "https://s/";
    snapshot.nginx = {"nginx", EndpointConnectionState::connected, 12, std::string(1500, 'x'), "2026-05-01T10:00:00Z"};
    snapshot.webTransport = {"WebTransport", EndpointConnectionState::cannotConnect, std::nullopt, "refused",
                             "2026-05-01T10:00:00Z"};
    snapshot.serverReleaseID = "release_20260501_V3";
    snapshot.checkedAt = "2026-05-01T10:00:00Z";
    store.record(snapshot);
    EXPECT_EQ(query("SELECT status, installed_at IS NOT NULL FROM release_history"), "server_seen,true\n");
    EXPECT_EQ(query("SELECT length(message), latency_ms FROM endpoint_status WHERE endpoint = 'nginx'"), "1000,12\n");
    snapshot.webTransport.message = "refused again";
    snapshot.serverReleaseID.reset();
    store.record(snapshot);
    EXPECT_EQ(query("SELECT COUNT(*), max(message) FROM endpoint_status WHERE endpoint = 'WebTransport'"),
              "1,refused again\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs WHERE target_release_id IS NULL"), "1\n");
}

TEST_F(ClientStatusStoreTest, OnlyTheLatest500RunsAreKept) {
    store.recordClientState("k", "v");
    std::string script = "BEGIN TRANSACTION;\n";
    for (int i = 0; i < 500; ++i) {
        const std::string id = "OLD-" + std::to_string(i);
        script += "INSERT INTO sync_runs (run_id, started_at, result) VALUES ('" + id +
                  "', TIMESTAMP '2025-01-01 00:00:00' + INTERVAL " + std::to_string(i) + " MINUTE, 'ok');\n";
        script += "INSERT INTO sync_events (event_id, run_id, \"timestamp\", level, message) VALUES ('E" + id +
                  "', '" + id + "', now()::TIMESTAMP, 'info', 'm');\n";
    }
    script += "COMMIT;";
    contracts::DuckDBDatabase(db(), false).execute(script);
    store.record(run("NEW", "ok"), {}, {});
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs"), "500\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs WHERE run_id = 'OLD-0'"), "0\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_events WHERE run_id = 'OLD-0'"), "0\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_events WHERE run_id = 'OLD-1'"), "1\n");
}

}  // namespace
}  // namespace marrowdale::client
