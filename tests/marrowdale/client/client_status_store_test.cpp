/*
 * Checks what the client's local DuckDB status database holds after sync runs, status checks and
 * single key writes, and what gets trimmed, replaced or rolled back. All but the warning-text test
 * write through a store on a fresh temporary directory, then open the file separately, read it
 * with SQL and compare the CSV text exactly. One thread can hold only one open database, so these
 * reads have to come after the store has let go of it. Some tests change the file directly to
 * plant old rows or damage. The expected totals of tables, indexes and migrations recur in several
 * tests, so a schema change has to update them together.
 */
#include "marrowdale/client/client_status_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

#include "../../integration/sync/support/sync_test_support.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using marrowdale::testing::TempDir;

// GoogleTest builds a new fixture for each test, so tests share no rows and may reuse run ids such
// as RUN-1.
class ClientStatusStoreTest : public ::testing::Test {
protected:
    // Nothing in this fixture makes the two folders, so the first write through the store also
    // relies on them being created on the way.
    fs::path db() const { return dir.path() / "nested/folder/client.duckdb"; }
    // Each call opens its own database object and drops it at the end of the statement, so it sees
    // only what earlier writes left in the file and its log. It throws if called while this thread
    // holds a Batch. The result has no header line, and each row ends in a newline, which is why
    // expected texts end in \n.
    std::string query(const std::string& sql) { return contracts::DuckDBDatabase(db(), true).queryCSV(sql, false); }

    // Builds a run from its id and result alone. With "ok" it has 10 files verified and 2
    // downloaded; with any other result both are 0 and the message is a checksum error. The first
    // 10 stays the same in both cases, so a failed run has 10 - 0 = 10 files missing or corrupt.
    // Times and target release are fixed, so runs differ only where a test changes them.
    static ClientSyncResult run(const std::string& id, const std::string& result) {
        return ClientSyncResult{id,  "2026-05-01T09:30:00Z", "2026-05-01T09:31:00Z", std::nullopt, "release_20260501_V3",
                                result, 10, result == "ok" ? 10 : 0, result == "ok" ? 2 : 0, 0,
                                result == "ok" ? "synced after 2 download(s)" : "checksum mismatch: mods/a.jar"};
    }

    // Has to stay declared before the store: members are initialised in this order and db() reads
    // dir. Destruction runs the other way, so the store is gone before its directory is.
    TempDir dir;
    ClientStatusStore store{db()};
};

TEST_F(ClientStatusStoreTest, FirstWriteCreatesTheSchemaOnce) {
    // No prepare() comes first: a plain key write has to make the whole schema by itself.
    store.recordClientState("k", "v");
    EXPECT_EQ(query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'main'"), "9\n");
    EXPECT_EQ(query("SELECT version, name FROM client_schema_migrations ORDER BY version"),
              "1,initial_client_state\n2,endpoint_and_manifest_audits\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM duckdb_indexes() WHERE index_name LIKE 'idx_%'"), "7\n");
    // The second write finds the schema in place, so it must neither run the migrations again nor
    // add a second row for the same key.
    store.recordClientState("k", "w");
    EXPECT_EQ(query("SELECT COUNT(*) FROM client_schema_migrations"), "2\n");
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'k'"), "w\n");
}

TEST_F(ClientStatusStoreTest, SyncRunsAndTheirRows) {
    // The apostrophe in the name would end a SQL string early if the name were pasted into a
    // statement unescaped.
    contracts::FileInventoryEntry file{contracts::ManagedClientSection::mods, "it's.jar", "it's.jar", 5,
                                       std::string(64, 'a')};
    std::vector<ClientDefaultHealthRow> health = {
        {"shader", "Shader", "BSL active", "", ClientDefaultStatus::missing, "config/iris.properties"}};
    store.record(run("RUN-1", "ok"), health, {file});
    // The failing run passes no health rows and no files, so the later checks also show that empty
    // lists leave the rows of RUN-1 alone.
    store.record(run("RUN-2", "error"), {}, {});
    EXPECT_EQ(query("SELECT run_id, result, files_verified, error_message FROM sync_runs ORDER BY run_id"),
              "RUN-1,ok,10,\nRUN-2,error,0,checksum mismatch: mods/a.jar\n");
    // CSV output shows NULL and empty text alike, as in the query above, so the difference has to
    // be asked for with IS NULL.
    EXPECT_EQ(query("SELECT run_id, from_release_id IS NULL, error_message IS NULL FROM sync_runs ORDER BY run_id"),
              "RUN-1,true,true\nRUN-2,true,false\n")
        << "an absent value is NULL, not empty text";
    EXPECT_EQ(query("SELECT level FROM sync_events ORDER BY level"), "error\ninfo\n");
    // The audit takes its id from the run, and its count is entries less verified files: 10 - 10 =
    // 0 for RUN-1 and 10 - 0 = 10 for RUN-2.
    EXPECT_EQ(query("SELECT audit_id, files_missing_or_corrupt FROM manifest_audits ORDER BY audit_id"),
              "RUN-1,0\nRUN-2,10\n");
    EXPECT_EQ(query("SELECT name, path, release_id, status FROM installed_files"),
              "it's.jar,it's.jar,release_20260501_V3,verified\n");
    EXPECT_EQ(query("SELECT \"key\", applied_value, status FROM client_defaults"), "shader,,missing\n");
    // Both runs name the same release, so there is one row, and the failure of RUN-2 does not undo
    // the installed status that RUN-1 gave it.
    EXPECT_EQ(query("SELECT status, installed_at IS NOT NULL FROM release_history"), "installed,true\n");
    // State keys describe the latest run: RUN-1 wrote 2 here and the failed RUN-2 replaced it with
    // 0.
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_files_downloaded'"), "0\n");
    EXPECT_EQ(query("SELECT started_at FROM sync_runs WHERE run_id = 'RUN-1'"), "2026-05-01 09:30:00\n");

    auto odd = run("RUN-3", "ok");
    // A start time that cannot be parsed must not cost the run its record. The stored time is not
    // known in advance, so the check below only asks that it be later than the fixed start time of
    // the other runs.
    odd.startedAt = "not a time";
    store.record(odd, {}, {});
    EXPECT_EQ(query("SELECT started_at > TIMESTAMP '2026-05-01 09:30:00' FROM sync_runs WHERE run_id = 'RUN-3'"),
              "true\n");
    EXPECT_THROW(store.record(run("RUN-1", "ok"), {}, {}), contracts::ContractValidationError)
        << "a repeated run id fails the whole batch";
}

TEST_F(ClientStatusStoreTest, ARunsNetworkProtocolIsPartOfItsRecord) {
    store.record(run("RUN-1", "ok"), {}, {}, std::string("h2"));
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_network_protocol'"), "h2\n");
    // One distinct time for both keys shows that the protocol is written with the run's other
    // state under the same timestamp, not by a separate later write.
    EXPECT_EQ(query("SELECT COUNT(DISTINCT updated_at) FROM client_state WHERE \"key\" IN ('last_network_protocol', "
                    "'sync_state')"),
              "1\n");
    // A run that used no network leaves the last protocol as it was.
    store.record(run("RUN-2", "error"), {}, {});
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_network_protocol'"), "h2\n");
    // A record that fails leaves none of its rows, the protocol included.
    EXPECT_THROW(store.record(run("RUN-1", "ok"), {}, {}, std::string("h3")), contracts::ContractValidationError);
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_network_protocol'"), "h2\n");
    // RUN-2 was the last record to succeed, so its error state has to survive. An "ok" here would
    // mean that part of the rejected repeat of RUN-1 was kept.
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'sync_state'"), "error\n");
}

TEST_F(ClientStatusStoreTest, PreparingMakesTheSchemaAndWritesNoRow) {
    store.prepare();
    EXPECT_EQ(query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'main'"), "9\n");
    // Counts cannot be negative, so a sum of 0 means that both tables are empty.
    EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM client_state) + (SELECT COUNT(*) FROM sync_runs)"), "0\n");
    store.prepare();  // a second time: nothing changes
    EXPECT_EQ(query("SELECT COUNT(*) FROM client_schema_migrations"), "2\n");
}

// A sync run's record is on disk in the write-ahead log when it returns (the program
// exits right after it); the next run's preparation folds the log into the file.
TEST_F(ClientStatusStoreTest, ARunsRecordIsInTheLogUntilTheNextPreparationFoldsIt) {
    // concat extends the file name itself, giving client.duckdb.wal beside the database; the /
    // operator would add a path level instead.
    const fs::path log = fs::path(db()).concat(".wal");
    store.prepare();
    store.record(run("RUN-1", "ok"), {}, {});
    EXPECT_TRUE(fs::exists(log));
    // The log still exists at this point, so a reader has to see rows that are not yet folded into
    // the main file.
    EXPECT_EQ(query("SELECT run_id FROM sync_runs"), "RUN-1\n");
    store.prepare();
    EXPECT_FALSE(fs::exists(log));
    // Folding has to move the row, not drop it: the log is gone and the run is still there.
    EXPECT_EQ(query("SELECT run_id FROM sync_runs"), "RUN-1\n");
    // A status write after a record commits both into the file.
    store.record(run("RUN-2", "error"), {}, {});
    EXPECT_TRUE(fs::exists(log));
    store.recordClientState("k", "v");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs"), "2\n");
}

// A preparation asked to stop (the run's record is due) leaves a small log for the next
// one instead of checkpointing it, and still folds a log that has grown large.
TEST_F(ClientStatusStoreTest, APreparationAskedToStopFoldsOnlyALargeLog) {
    const fs::path log = fs::path(db()).concat(".wal");
    std::stop_source stopped;
    // Stop is requested before any token is handed out, so each prepare() in this test sees the
    // request from its very start.
    stopped.request_stop();
    store.prepare(stopped.get_token());
    // A record of this many files leaves a log well below the fold size.
    constexpr int fileCount = 30;
    std::vector<contracts::FileInventoryEntry> files;
    for (int i = 0; i < fileCount; ++i) {
        files.push_back({contracts::ManagedClientSection::mods, "m" + std::to_string(i) + ".jar",
                         "m" + std::to_string(i) + ".jar", i, std::string(64, 'a')});
    }
    int runs = 0;
    // The increment comes first, so ids start at RUN-1 and runs always equals the number of
    // records written. The final count relies on that.
    store.record(run("RUN-" + std::to_string(++runs), "ok"), {}, files);
    store.prepare(stopped.get_token());
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs"), "1\n");
    // Each record adds to the left log; a stopped preparation leaves it while it is small.
    while (runs < 200) {
        // Every round writes the same files under a new run id, so the log grows while
        // installed_files stays at 30 rows.
        store.record(run("RUN-" + std::to_string(++runs), "ok"), {}, files);
        ASSERT_TRUE(fs::exists(log));
        // Leaves before the stopped prepare() below, so that the log which has reached the fold
        // size is first met by the call after the loop. Without this break the fold would happen
        // inside the loop and the assertion there would fail.
        if (fs::file_size(log) >= ClientStatusStore::leftLogFoldSize) break;
        store.prepare(stopped.get_token());
        ASSERT_TRUE(fs::exists(log)) << "a small log was folded after run " << runs;
    }
    // The loop gives up at 200 runs. Without this check, a log that never grew enough would show
    // up only as a puzzling failure to fold.
    ASSERT_LT(runs, 200) << "the log never reached the size";
    store.prepare(stopped.get_token());
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs"), std::to_string(runs) + "\n");
    // The 30 files were updated by each run, not added again, and the rows of one record share a
    // single verified_at.
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(DISTINCT verified_at) FROM installed_files"),
              std::to_string(fileCount) + ",1\n");
}

TEST_F(ClientStatusStoreTest, KeyedRowsAreUpdatedWhereTheyExistAndInsertedWhereNotTheLastOfAKeyWinning) {
    using S = ClientDefaultStatus;
    // The key music comes twice in one batch with different results; the later row, 0 and ok, is
    // the one expected in the table.
    const std::vector<ClientDefaultHealthRow> first = {{"shader", "Shader", "BSL", "", S::missing, "iris"},
                                                       {"music", "Music", "0", "1", S::mismatch, "options"},
                                                       {"music", "Music", "0", "0", S::ok, "options"}};
    store.record(run("RUN-1", "ok"), first, {});
    EXPECT_EQ(query("SELECT \"key\", applied_value, status FROM client_defaults ORDER BY \"key\""),
              "music,0,ok\nshader,,missing\n");
    // Read before the second run so that the stored text can be compared with itself later, as the
    // time of the first sighting cannot be predicted.
    const std::string firstSeen = query("SELECT first_seen_at FROM release_history");

    // One row changes, one is new; the one not written again stays as it was.
    const std::vector<ClientDefaultHealthRow> second = {{"shader", "Shader", "BSL", "BSL", S::ok, "iris"},
                                                        {"gui", "GUI scale", "2", "3", S::mismatch, "options"}};
    auto later = run("RUN-2", "ok");
    // Changes the count from the 2 that run() gives to 0, so the state check below can tell an
    // updated row from one left over from RUN-1.
    later.filesDownloaded = 0;
    store.record(later, second, {});
    EXPECT_EQ(query("SELECT \"key\", applied_value, status FROM client_defaults ORDER BY \"key\""),
              "gui,3,mismatch\nmusic,0,ok\nshader,BSL,ok\n");
    // Three keys share the last_files_ prefix, and after two runs there are still three rows, not
    // six. The FILTER picks the value of one key, so a single query checks both the row count and
    // the new value.
    EXPECT_EQ(query("SELECT COUNT(*), max(\"value\") FILTER (WHERE \"key\" = 'last_files_downloaded') FROM "
                    "client_state WHERE \"key\" LIKE 'last_files_%'"),
              "3,0\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM release_history"), "1\n");
    EXPECT_EQ(query("SELECT first_seen_at FROM release_history"), firstSeen) << "the first sighting is kept";
    EXPECT_EQ(query("SELECT audit_id, manifest_entries FROM manifest_audits ORDER BY audit_id"), "RUN-1,10\nRUN-2,10\n");

    store.recordClientState("custom", "a");
    store.recordClientState("custom", "b");
    EXPECT_EQ(query("SELECT COUNT(*), max(\"value\") FROM client_state WHERE \"key\" = 'custom'"), "1,b\n");
}

// A value written again keeps one row whose time is that of the latest write (UTC, whole
// seconds, as its text form), whatever characters its key holds.
TEST_F(ClientStatusStoreTest, AStateWrittenAgainKeepsOneRowWithTheLatestTime) {
    // The stored time has no fraction, so the bounds have to be floored too. For a write at 10.7 s
    // stored as 10, an unfloored start of 10.6 would wrongly be later than the stored time.
    const auto inSeconds = [](std::chrono::system_clock::time_point time) {
        return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    };
    // The second key would close the string and drop the table if it reached the SQL unquoted, and
    // the third is not ASCII. Each key is written twice, so the second pass goes through the
    // update of an existing row.
    for (const std::string key : {"plain", "it's \"quoted\"; DROP TABLE client_state; --", "ключ"}) {
        for (const std::string value : {"first", "second"}) {
            const auto before = inSeconds(std::chrono::system_clock::now());
            store.recordClientState(key, value);
            const auto after = inSeconds(std::chrono::system_clock::now());
            // The aggregates allow the row count and the values to come back in one line, such as
            // 1,first,1777627800,000000. The last field is the microseconds as six digits, which
            // shows that the time was stored in whole seconds.
            const std::string row = query("SELECT count(*), max(\"value\"), max(epoch(updated_at))::BIGINT, "
                                          "max(strftime(updated_at, '%f')) FROM client_state WHERE \"key\" = " +
                                          contracts::sqlStringLiteral(key));
            const std::string prefix = "1," + value + ",";
            ASSERT_EQ(row.substr(0, prefix.size()), prefix) << key;
            // stoll stops at the comma after the seconds, so the rest of the line need not be cut
            // off first.
            const long long written = std::stoll(row.substr(prefix.size()));
            EXPECT_GE(written, before) << key;
            EXPECT_LE(written, after) << key;
            EXPECT_EQ(row.substr(row.rfind(',') + 1), "000000\n") << key;
        }
    }
    // Three keys written twice each leave three rows. The count also shows that the statement text
    // inside the second key was never run.
    EXPECT_EQ(query("SELECT count(*) FROM client_state"), "3\n");
}

// Each move aside is told for what it was: a database that could not be read, a log its
// database did not take (the runs it held are in the file set aside), a log without its
// database.
TEST(ClientStatusStoreWarningTest, EachFileSetAsideIsToldForWhatHappenedToIt) {
    using What = contracts::DuckDBSetAside::What;
    const struct {
        What what;
        const char* movedTo;
        const char* says;
    } cases[] = {
        {What::database, "/h/client.duckdb.unreadable-20261217-101500",
         "the local database could not be read and was moved aside to /h/client.duckdb.unreadable-20261217-101500; "
         "a new one was made (why)"},
        {What::unreplayableLog, "/h/client.duckdb.unreadable-20261217-101500.wal",
         "the local database's log could not be replayed into its database and was moved aside to "
         "/h/client.duckdb.unreadable-20261217-101500.wal; the runs it recorded since the database's last checkpoint "
         "are in that file, not in the database (why)"},
        {What::logWithoutDatabase, "/h/client.duckdb.unreadable-20261217-101500.wal",
         "the local database's log was found without its database and was moved aside to "
         "/h/client.duckdb.unreadable-20261217-101500.wal; a new database was made (why)"},
    };
    for (const auto& c : cases) {
        // The function is static and works from the values alone, so no store or database is
        // needed here. The reason, "why", has to appear in brackets at the end of each text.
        EXPECT_EQ(ClientStatusStore::unreadableDatabaseWarning({c.movedTo, "why", c.what}), c.says);
    }
}

TEST_F(ClientStatusStoreTest, StatusChecks) {
    // Puts the release into the history as installed, so the status check that follows has an
    // existing row to change.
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
    // Seeing the release on the server changes the status but must keep the installation time that
    // the run set.
    EXPECT_EQ(query("SELECT status, installed_at IS NOT NULL FROM release_history"), "server_seen,true\n");
    // The message of 1500 characters is cut to 1000 on its way into the table.
    EXPECT_EQ(query("SELECT length(message), latency_ms FROM endpoint_status WHERE endpoint = 'nginx'"), "1000,12\n");
    snapshot.webTransport.message = "refused again";
    // Only the release and one message change while the check times stay the same, so this second
    // record meets endpoint rows that already exist for that time.
    snapshot.serverReleaseID.reset();
    store.record(snapshot);
    // One row with the newer text: a check of the same endpoint at the same time replaces the
    // earlier one.
    EXPECT_EQ(query("SELECT COUNT(*), max(message) FROM endpoint_status WHERE endpoint = 'WebTransport'"),
              "1,refused again\n");
    // A status check writes a row to sync_runs as well. The second one had no release id, so
    // exactly one row has NULL there.
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs WHERE target_release_id IS NULL"), "1\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM endpoint_status WHERE endpoint = 'WebTransport' AND latency_ms IS NULL"),
              "1\n");
}

TEST_F(ClientStatusStoreTest, OnlyTheLatest500RunsAreKept) {
    // Makes the schema that the direct inserts below depend on.
    store.recordClientState("k", "v");
    // Runs OLD-0 to OLD-499, a minute apart, each with one event (EOLD-0 to EOLD-499).
    contracts::DuckDBDatabase(db(), false).execute(
        "BEGIN TRANSACTION;\n"
        "INSERT INTO sync_runs (run_id, started_at, result) SELECT 'OLD-' || i, TIMESTAMP '2025-01-01 00:00:00' + "
        "i * INTERVAL 1 MINUTE, 'ok' FROM range(500) AS t(i);\n"
        "INSERT INTO sync_events (event_id, run_id, \"timestamp\", level, message) SELECT 'EOLD-' || i, 'OLD-' || i, "
        "now()::TIMESTAMP, 'info', 'm' FROM range(500) AS t(i);\n"
        "COMMIT;");
    // This is run 501 and starts in 2026, after all the planted ones, so OLD-0, the earliest, is
    // the one to go.
    store.record(run("NEW", "ok"), {}, {});
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs"), "500\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs WHERE run_id = 'OLD-0'"), "0\n");
    // The event of OLD-0 carries the current time, so it goes because its run went and not because
    // of its age. The event of OLD-1 was written at the same moment and stays.
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_events WHERE run_id = 'OLD-0'"), "0\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_events WHERE run_id = 'OLD-1'"), "1\n");
}

TEST_F(ClientStatusStoreTest, TrimmingKeepsTheLatestRowsOfEachTableAndNoOldEvents) {
    store.record(run("RUN-KEEP", "ok"), {}, {});
    // 2005 endpoint checks and 503 audits (A0 to A502), a minute apart.
    std::string script = "BEGIN TRANSACTION;\n";
    // This insert and those below it name no columns, so their values follow the order of the
    // table's columns. A column added or moved in the schema means changing them too.
    script += "INSERT INTO endpoint_status SELECT 'nginx', TIMESTAMP '2025-01-01 00:00:00' + i * INTERVAL 1 MINUTE, "
              "'connected', 1, 'm' FROM range(2005) AS t(i);\n";
    script += "INSERT INTO manifest_audits SELECT 'A' || i, 'r', TIMESTAMP '2025-01-01 00:00:00' + i * INTERVAL 1 MINUTE, "
              "1, 1, 0, 'ok', 'sync' FROM range(503) AS t(i);\n";
    // An old event of a run that is kept, and a recent one.
    script += "INSERT INTO sync_events VALUES ('OLD', 'RUN-KEEP', TIMESTAMP '2020-01-01 00:00:00', 'info', 'old', NULL);\n";
    // This event belongs to the same run as the old one and differs in age, so the check at the
    // end shows that events are also trimmed by time even while their run is kept.
    script += "INSERT INTO sync_events VALUES ('NEW', 'RUN-KEEP', now()::TIMESTAMP, 'info', 'new', NULL);\n";
    script += "COMMIT;";
    contracts::DuckDBDatabase(db(), false).execute(script);

    ClientStatusSnapshot snapshot;
    snapshot.nginx = {"nginx", EndpointConnectionState::connected, 1, "m", "2026-05-01T10:00:00Z"};
    snapshot.webTransport = {"WebTransport", EndpointConnectionState::connected, 1, "m", "2026-05-01T10:00:00Z"};
    store.record(snapshot);
    // The check adds two rows to the 2005, making 2007, so the 7 oldest go to leave 2000. Those
    // are minutes 0 to 6, which makes 00:07 the earliest time left.
    EXPECT_EQ(query("SELECT COUNT(*), min(checked_at) FROM endpoint_status"), "2000,2025-01-01 00:07:00\n");
    // 503 old audits and the run's own: the four oldest go.
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(*) FILTER (WHERE audit_id IN ('A0', 'A1', 'A2', 'A3', 'A4')) FROM "
                    "manifest_audits"),
              "500,1\n");
    EXPECT_EQ(query("SELECT event_id FROM sync_events WHERE event_id IN ('NEW', 'OLD')"), "NEW\n");
}

// Gives two uppercase digits a byte, the form of DuckDB's hex(), so stored text can be compared
// byte by byte. The loop variable has to be unsigned: a byte such as 0xE2 could otherwise be
// negative and index outside the digits. As unsigned it gives 14 and 2, so "E2".
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Text from a server or an error reaches the database as bound values: any bytes are
// stored (invalid UTF-8 as U+FFFD), and the endpoint message is cut after 1000
// characters, never inside one.
TEST_F(ClientStatusStoreTest, HostileTextIsStoredWholeAndCutOnlyAtCharacterBoundaries) {
    // Three bytes for one character: 400 of them are 1200 bytes, yet have to pass the
    // 1000-character limit uncut.
    const std::string euro = "\xE2\x82\xAC";
    const std::string eAcute = "e\xCC\x81";  // e + combining acute: one character, two code points
    // Stored and endpoint texts are kept apart because only the endpoint message is cut; the other
    // columns keep the full length.
    struct Case {
        const char* name;
        std::string message;
        std::string storedMessage;   // sync_events, sync_runs, client_state: whole
        std::string endpointMessage; // first 1000 characters
    };
    // The NUL case passes the length 12 (6 + 1 + 5), as a string built from the bare literal would
    // end at "before". In the case around byte 1000, 999 letters and one euro sign are exactly
    // 1000 characters but 1002 bytes, so the sign stays whole and "tail" goes. In the last case
    // each of the two invalid bytes becomes its own U+FFFD.
    const std::vector<Case> cases = {
        {"400 euro signs", repeated(euro, 400), repeated(euro, 400), repeated(euro, 400)},
        {"1200 euro signs", repeated(euro, 1200), repeated(euro, 1200), repeated(euro, 1000)},
        {"euro sign across byte 1000", std::string(999, 'x') + euro + "tail", std::string(999, 'x') + euro + "tail",
         std::string(999, 'x') + euro},
        {"combining marks", repeated(eAcute, 1001), repeated(eAcute, 1001), repeated(eAcute, 1000)},
        {"NUL inside", std::string("before\0after", 12), std::string("before\0after", 12),
         std::string("before\0after", 12)},
        {"quotes and statement text", "x'); DROP TABLE sync_runs; --", "x'); DROP TABLE sync_runs; --",
         "x'); DROP TABLE sync_runs; --"},
        {"invalid UTF-8", "bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "RUN-" + std::to_string(++n);
        ClientSyncResult failed = run(id, "error");
        failed.message = c.message;
        ASSERT_NO_THROW(store.record(failed, {}, {}));
        // Hex keeps NUL bytes, quotes and CSV escaping out of the comparison.
        EXPECT_EQ(query("SELECT hex(message) FROM sync_events WHERE run_id = '" + id + "'"), hexOf(c.storedMessage) + "\n");
        EXPECT_EQ(query("SELECT hex(error_message) FROM sync_runs WHERE run_id = '" + id + "'"),
                  hexOf(c.storedMessage) + "\n");

        ClientStatusSnapshot snapshot;
        // The case number is the last digit of the seconds, which gives each case its own row to
        // look up. This works for up to nine cases; a tenth would make a malformed time.
        snapshot.nginx = {"nginx", EndpointConnectionState::degraded, 5, c.message, "2026-05-01T10:00:0" + std::to_string(n) + "Z"};
        snapshot.webTransport = {"WebTransport", EndpointConnectionState::cannotConnect, std::nullopt, "x",
                                 "2026-05-01T10:00:00Z"};
        snapshot.errorMessage = c.message;
        snapshot.serverURL = c.message;
        ASSERT_NO_THROW(store.record(snapshot));
        EXPECT_EQ(query("SELECT hex(message) FROM endpoint_status WHERE endpoint = 'nginx' AND checked_at = TIMESTAMP "
                        "'2026-05-01 10:00:0" + std::to_string(n) + "'"),
                  hexOf(c.endpointMessage) + "\n");
        EXPECT_EQ(query("SELECT hex(\"value\") FROM client_state WHERE \"key\" = 'server_url'"),
                  hexOf(c.storedMessage) + "\n");

        ASSERT_NO_THROW(store.recordClientState("last_webtransport_report_error", c.message));
        EXPECT_EQ(query("SELECT hex(\"value\") FROM client_state WHERE \"key\" = 'last_webtransport_report_error'"),
                  hexOf(c.storedMessage) + "\n");
    }
    // Each case adds one failed run and one status check, two rows in all. The table still being
    // there also shows that the DROP TABLE text was stored and not run.
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs"), std::to_string(2 * cases.size()) + "\n");
}

TEST_F(ClientStatusStoreTest, AThousandFilesGoInAsOneBatchOrNotAtAll) {
    std::vector<contracts::FileInventoryEntry> files;
    for (int i = 0; i < 1000; ++i) {
        files.push_back({contracts::ManagedClientSection::mods, "m" + std::to_string(i) + ".jar",
                         "m" + std::to_string(i) + ".jar", i, std::string(64, 'a')});
    }
    // A name listed twice keeps its last row, as one upsert after another would.
    files.push_back({contracts::ManagedClientSection::mods, "m7.jar", "m7.jar", 777, std::string(64, 'b')});
    // The same name in another section is a file of its own, so this row must not replace the one
    // in mods.
    files.push_back({contracts::ManagedClientSection::tools, "m7.jar", "m7.jar", 7, std::string(64, 'c')});
    std::vector<ClientDefaultHealthRow> health = {
        {"shader", "Shader", "BSL", "", ClientDefaultStatus::missing, "config/iris.properties"},
        {"shader", "Shader", "BSL", "BSL", ClientDefaultStatus::ok, "config/iris.properties"},
        {"pack", "Pack", "A", "A", ClientDefaultStatus::ok, "options.txt"}};
    store.record(run("RUN-1", "ok"), health, files);
    // The sizes 0 to 999 add up to 499500. The repeated m7.jar swaps its 7 for 777 and the one in
    // tools adds 7, giving 500277 over 1001 rows.
    EXPECT_EQ(query("SELECT COUNT(*), SUM(size_bytes) FROM installed_files"),
              "1001," + std::to_string(999 * 1000 / 2 - 7 + 777 + 7) + "\n");
    EXPECT_EQ(query("SELECT section, size_bytes, left(sha256, 1) FROM installed_files WHERE name = 'm7.jar' ORDER BY "
                    "section"),
              "mods,777,b\ntools,7,c\n");
    EXPECT_EQ(query("SELECT \"key\", status FROM client_defaults ORDER BY \"key\""), "pack,ok\nshader,ok\n");

    // A batch that fails (a repeated run id) leaves none of its rows behind.
    files[0].sizeBytes = 123456;
    // The changed size of m0.jar goes in with a run id that already exists. The size must still
    // read 0 afterwards, and the only event must be that of the first RUN-1.
    EXPECT_THROW(store.record(run("RUN-1", "ok"), {}, files), contracts::ContractValidationError);
    EXPECT_EQ(query("SELECT size_bytes FROM installed_files WHERE name = 'm0.jar'"), "0\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_events"), "1\n");

    // A later run updates the rows it lists (release too) and adds the new ones; rows it
    // does not list stay as they were.
    ClientSyncResult later = run("RUN-2", "ok");
    later.targetReleaseID = "release_20260601_V1";
    store.record(later, {},
                 {{contracts::ManagedClientSection::mods, "m0.jar", "m0.jar", 5, std::string(64, 'd')},
                  {contracts::ManagedClientSection::mods, "m1.jar", "m1.jar", 1, std::string(64, 'a')},
                  {contracts::ManagedClientSection::shaderpacks, "new.zip", "new.zip", 9, std::string(64, 'e')}});
    // m1.jar comes with the same size and hash as before but still moves to the new release, while
    // m2.jar, not listed, keeps the old one.
    EXPECT_EQ(query("SELECT name, size_bytes, left(sha256, 1), release_id, status FROM installed_files WHERE name IN "
                    "('m0.jar', 'm1.jar', 'm2.jar', 'new.zip') ORDER BY name"),
              "m0.jar,5,d,release_20260601_V1,verified\nm1.jar,1,a,release_20260601_V1,verified\n"
              "m2.jar,2,a,release_20260501_V3,verified\nnew.zip,9,e,release_20260601_V1,verified\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM installed_files"), "1002\n");

    // A run whose files are all there already updates them and adds none.
    ClientSyncResult again = run("RUN-3", "ok");
    again.targetReleaseID = "release_20260701_V1";
    store.record(again, {}, {{contracts::ManagedClientSection::mods, "m0.jar", "m0.jar", 6, std::string(64, 'f')}});
    EXPECT_EQ(query("SELECT size_bytes, left(sha256, 1), release_id FROM installed_files WHERE name = 'm0.jar'"),
              "6,f,release_20260701_V1\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM installed_files"), "1002\n");
}

TEST_F(ClientStatusStoreTest, ABatchSharesOneOpenDatabaseAndTheSchemaComesBackWhenDamaged) {
    store.recordClientState("k", "v");
    // The migrations table is left alone and still lists both migrations, so the missing table can
    // be noticed only by looking at the schema itself.
    contracts::DuckDBDatabase(db(), false).execute("DROP INDEX idx_client_defaults_status; DROP TABLE client_defaults;");
    {
        // The inner block sets how long the database stays open: both writes below go through this
        // one opening, and the queries after the block work only because the batch has ended.
        ClientStatusStore::Batch batch(store);
        store.record(run("RUN-1", "ok"),
                     {{"shader", "Shader", "BSL", "BSL", ClientDefaultStatus::ok, "config/iris.properties"}}, {});
        store.recordClientState("last_network_protocol", "h2");
        // The open database is this thread's: another access fails at once instead of
        // waiting for itself.
        try {
            (void)contracts::DuckDBDatabase(db(), true).queryCSV("SELECT 1", false);
            ADD_FAILURE() << "expected an error";
        } catch (const contracts::ContractValidationError& error) {
            EXPECT_EQ(std::string(error.what()), "duckdb is already open on this thread");
        }
        // The limit is per thread and not per file: a store on a different path is refused too.
        // Constructing it is still allowed, as only the write is expected to throw.
        ClientStatusStore other(dir.path() / "other.duckdb");
        EXPECT_THROW(other.recordClientState("k", "v"), contracts::ContractValidationError);
    }
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_network_protocol'"), "h2\n");
    EXPECT_EQ(query("SELECT \"key\" FROM client_defaults"), "shader\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM duckdb_indexes() WHERE index_name LIKE 'idx_%'"), "7\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM client_schema_migrations"), "2\n");
}

TEST_F(ClientStatusStoreTest, AWriteLandsAfterTheFileWasReplacedOrLostATableBehindTheStoresBack) {
    // The schema is checked once per file in a process; later writes trust that check
    // until the file changes under them.
    const std::vector<std::pair<std::string, std::function<void()>>> damages = {
        {"file deleted",
         [&] {
             fs::remove(db());
             // The log has to go with its database, or the next opening would find a log without
             // one. remove() just returns false if there is no log.
             fs::remove(fs::path(db()).concat(".wal"));
         }},
        {"table dropped", [&] { contracts::DuckDBDatabase(db(), false).execute("DROP TABLE client_state;"); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        store.recordClientState("k", "before");
        damage();
        store.recordClientState("k", "after");
        EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'k'"), "after\n");
        // The damage name keeps the ids apart. Dropping client_state leaves sync_runs as it was,
        // so a fixed id would be refused as a repeat in the second round.
        store.record(run("RUN-" + name, "ok"), {}, {});
        EXPECT_EQ(query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'main'"), "9\n");
        EXPECT_EQ(query("SELECT COUNT(*) FROM client_schema_migrations"), "2\n");
    }
}

TEST_F(ClientStatusStoreTest, DatabaseRunsWithOneThreadAndABoundedMemory) {
    // The queries need an existing database file to open. The settings are read on the connection
    // that query() opens, so they come from DuckDBDatabase and not from the store.
    store.recordClientState("k", "v");
    EXPECT_EQ(query("SELECT current_setting('threads')"), "1\n");
    EXPECT_EQ(query("SELECT current_setting('memory_limit')"), "122.0 MiB\n");
}

}  // namespace
}  // namespace marrowdale::client
