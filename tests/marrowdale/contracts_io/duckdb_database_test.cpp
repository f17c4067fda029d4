#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/duckdb_test_switches.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/minecraft_client_default_writer.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <future>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

extern char** environ;

namespace marrowdale::contracts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

std::string peerPath() {
    const char* path = std::getenv("DUCKDB_TEST_PEER");
    return path != nullptr ? path : "";
}

TEST(DuckDBDatabaseTest, WritesResultsAsCSV) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    db.execute("CREATE TABLE t (id INTEGER, v VARCHAR, d DOUBLE);"
               "INSERT INTO t VALUES (1, 'a,b', 1.5), (2, 'say \"hi\"', NULL), (3, 'line' || chr(10) || 'break', 0),"
               " (4, NULL, 2), (5, '', 3), (6, 'cr' || chr(13), 4);");
    EXPECT_EQ(db.queryCSV("SELECT id, v, d FROM t ORDER BY id;", true),
              "id,v,d\n"
              "1,\"a,b\",1.5\n"
              "2,\"say \"\"hi\"\"\",\n"
              "3,\"line\nbreak\",0.0\n"
              "4,,2.0\n"
              "5,,3.0\n"
              "6,\"cr\r\",4.0\n");
    EXPECT_EQ(db.queryCSV("SELECT id, v FROM t WHERE id > 99;", true), "id,v\n");
    EXPECT_EQ(db.queryCSV("SELECT id, v FROM t WHERE id > 99;", false), "");
    EXPECT_EQ(db.queryCSV("SELECT 1 AS \"odd,name\";", true), "\"odd,name\"\n1\n");
    // The result is the last statement's.
    EXPECT_EQ(db.queryCSV("SELECT 1; SELECT count(*) AS n FROM t;", true), "n\n6\n");
    EXPECT_EQ(db.queryScalar("SELECT 42;"), "42");
    EXPECT_EQ(db.queryScalar("SELECT ' padded ';"), "padded");
}

TEST(DuckDBDatabaseTest, ReadWriteMakesTheFolderAndReadOnlyNever) {
    TempFolder folder;
    const fs::path path = folder.path() / "data" / "home" / "client.duckdb";
    const DuckDBDatabase readOnly(path, true);
    const std::string text = errorText([&] { readOnly.queryScalar("SELECT 1;"); });
    EXPECT_EQ(text.rfind("duckdb open failed: ", 0), 0u) << text;
    EXPECT_FALSE(fs::exists(folder.path() / "data"));

    DuckDBDatabase(path, false).execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(readOnly.queryScalar("SELECT x FROM t;"), "7");
    const std::string denied = errorText([&] { readOnly.execute("INSERT INTO t VALUES (8);"); });
    EXPECT_EQ(denied.rfind("duckdb query failed: ", 0), 0u) << denied;
}

TEST(DuckDBDatabaseTest, RetriesTransientFailuresUpToFiveAttempts) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    db.execute("CREATE TABLE attempts (label VARCHAR);");
    // Each attempt records itself, then fails with the given text.
    const struct {
        const char* failure;
        const char* label;
        int attempts;
    } cases[] = {
        {"database is LOCKED", "lock", 5},
        {"no such thing", "plain", 1},
    };
    for (const auto& c : cases) {
        const std::string text = errorText([&] {
            db.execute(std::string("INSERT INTO attempts VALUES ('") + c.label + "'); SELECT error('" + c.failure + "');");
        });
        EXPECT_EQ(text.rfind("duckdb query failed: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.failure), std::string::npos) << text;
        EXPECT_EQ(db.queryScalar(std::string("SELECT count(*) FROM attempts WHERE label = '") + c.label + "';"),
                  std::to_string(c.attempts))
            << c.label;
    }
    EXPECT_TRUE(isTransientDuckDBFailure("Could not set LOCK on file"));
    EXPECT_TRUE(isTransientDuckDBFailure("TransactionContext Error: write-write Conflict on key"));
    EXPECT_TRUE(isTransientDuckDBFailure("resource BUSY"));
    EXPECT_FALSE(isTransientDuckDBFailure("Parser Error: syntax error at or near \"SELEC\""));
}

// The one verdict on DuckDB's failures, read from DuckDB's texts as whole phrases: only a
// log's own content moves the log alone, the database's damage (also when the log's replay
// meets it) moves both, a lock or a conflict is tried again, and anything else (a failure of
// the system, a network share's) moves nothing.
TEST(DuckDBDatabaseTest, JudgesDuckDBFailuresByTheirWholePhrases) {
    const std::string db = "/data/client.duckdb";
    const struct {
        std::string text;
        DuckDBFailure verdict;
    } cases[] = {
        {"duckdb open failed: Failure while replaying WAL file \"" + db +
             ".wal\": Failed to commit: Corrupt database file: computed checksum 1234 does not match stored "
             "checksum 5678 in block at location 638976",
         DuckDBFailure::databaseDamage},
        {"duckdb query failed: IO Error: Corrupt database file: computed checksum 1 does not match stored checksum 2 "
         "in block at location 12288",
         DuckDBFailure::databaseDamage},
        {"duckdb write failed: duckdb query failed: FATAL Error: Failed to create checkpoint because of error: Corrupt "
         "database file: computed checksum 3 does not match stored checksum 4 in block at location 77824",
         DuckDBFailure::databaseDamage},
        {"duckdb open failed: IO Error: No more data remaining in MetadataReader", DuckDBFailure::databaseDamage},
        {"duckdb open failed: IO Error: The file \"" + db + "\" exists, but it is not a valid DuckDB database file!",
         DuckDBFailure::databaseDamage},
        {"duckdb open failed: IO Error: Could not read enough bytes from file \"" + db +
             "\": attempted to read 4096 bytes from location 12288",
         DuckDBFailure::databaseDamage},
        {"duckdb open failed: IO Error: Could not read enough bytes from file \"" + db +
             ".wal\": attempted to read 8 bytes from location 512",
         DuckDBFailure::logContent},
        {"duckdb open failed: Failure while replaying WAL file \"" + db + ".wal\": WAL does not match database file.",
         DuckDBFailure::logContent},
        {"duckdb open failed: Failure while replaying WAL file \"" + db +
             ".wal\": Corrupt WAL file: entry at byte position 40 computed checksum 9 does not match stored checksum 8",
         DuckDBFailure::logContent},
        {"duckdb open failed: Failure while replaying WAL file \"" + db + ".wal\": Corrupt WAL: insert without table",
         DuckDBFailure::logContent},
        {"duckdb open failed: IO Error: Failed to read WAL of version 7 - can only read version 1, 2 and 3 (encrypted)",
         DuckDBFailure::logContent},
        {"duckdb open failed: Failure while replaying WAL file \"" + db +
             ".wal\": This WAL was created for this database file, but the WAL checkpoint iteration does not match "
             "the database file. That means the WAL was created for a newer version of this database.",
         DuckDBFailure::logContent},
        // A network share's failures during the replay are the system's: nothing moves.
        {"duckdb open failed: Failure while replaying WAL file \"" + db + ".wal\": IO Error: Could not read from file \"" +
             db + ".wal\": Stale file handle",
         DuckDBFailure::other},
        {"duckdb open failed: Failure while replaying WAL file \"" + db + ".wal\": IO Error: Connection timed out",
         DuckDBFailure::other},
        {"duckdb open failed: Failure while replaying WAL file \"" + db +
             ".wal\": IO Error: Resource temporarily unavailable",
         DuckDBFailure::other},
        {"duckdb open failed: Failure while replaying WAL file \"" + db + ".wal\": IO Error: Remote I/O error",
         DuckDBFailure::other},
        {"duckdb query failed: IO Error: Could not write file \"" + db + "\": No space left on device",
         DuckDBFailure::other},
        {"duckdb open failed: IO Error: Cannot open file \"" + db + "\": Permission denied", DuckDBFailure::other},
        {"duckdb query failed: Parser Error: syntax error at or near \"SELEC\"", DuckDBFailure::other},
        {"duckdb open failed: IO Error: Could not set lock on file \"" + db +
             "\": Conflicting lock is held in /usr/bin/other (PID 42) by user ann.",
         DuckDBFailure::lock},
        {"database is LOCKED", DuckDBFailure::lock},
        {"TransactionContext Error: Catalog write-write conflict on create with \"t\"", DuckDBFailure::conflict},
        {"resource BUSY", DuckDBFailure::conflict},
        // "lock" inside "block" is no lock; a path is not read for phrases.
        {"in block at location 4096", DuckDBFailure::other},
        {"duckdb open failed: IO Error: Cannot open file \"/corrupt database file/client.duckdb\": Permission denied",
         DuckDBFailure::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgeDuckDBFailure(c.text, c.text.find("/corrupt database file/") != std::string::npos
                                                 ? "/corrupt database file/client.duckdb"
                                                 : db),
                  c.verdict)
            << c.text;
        EXPECT_EQ(isTransientDuckDBFailure(c.text),
                  c.verdict == DuckDBFailure::lock || c.verdict == DuckDBFailure::conflict)
            << c.text;
    }
}

TEST(DuckDBDatabaseTest, QuotesTextFromOutsideSafely) {
    EXPECT_EQ(sqlStringLiteral("it's"), "'it''s'");
    EXPECT_EQ(sqlStringLiteral(""), "''");
    EXPECT_EQ(sqlStringLiteral("a\xFF"), "'a\xEF\xBF\xBD'");
    EXPECT_EQ(errorText([] { sqlStringLiteral(std::string("a\0b", 3)); }), "SQL text must not contain a NUL character");

    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    db.execute("CREATE TABLE names (v VARCHAR);");
    const std::string hostile = "O'Brien'); DROP TABLE names; --";
    db.execute("INSERT INTO names VALUES (" + sqlStringLiteral(hostile) + ");");
    EXPECT_EQ(db.queryScalar("SELECT v FROM names;"), hostile);
}

TEST(DuckDBDatabaseTest, BindsParametersInOneTransaction) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    db.execute("CREATE TABLE runs (id VARCHAR, n BIGINT, ratio DOUBLE, note VARCHAR);");
    db.executeStatements({
        {"INSERT INTO runs VALUES (?, ?, ?, ?);", {std::string("run'1"), std::int64_t{42}, 0.5, std::monostate{}}},
        {"INSERT INTO runs VALUES ($1, $2, NULL, $1);", {std::string("run,2"), std::int64_t{-7}}},
    });
    EXPECT_EQ(db.queryCSV("SELECT * FROM runs ORDER BY n;", false), "\"run,2\",-7,,\"run,2\"\nrun'1,42,0.5,\n");

    // A failing statement leaves nothing of the batch behind.
    const std::string text = errorText([&] {
        db.executeStatements({
            {"INSERT INTO runs VALUES ('kept?', 1, 1, NULL);", {}},
            {"INSERT INTO missing_table VALUES (?);", {std::int64_t{1}}},
        });
    });
    EXPECT_EQ(text.rfind("duckdb query failed: ", 0), 0u) << text;
    EXPECT_EQ(db.queryScalar("SELECT count(*) FROM runs;"), "2");
    EXPECT_EQ(errorText([&] { db.executeStatements({{"SELECT ?;", {}}}); }),
              "duckdb query failed: statement expects 1 parameters, got 0");
}

// A timestamp's text or a number bound where the statement puts a TIMESTAMP or an
// INTEGER stores what DuckDB's own conversion of the value gives, and is refused where
// that conversion refuses it.
TEST(DuckDBDatabaseTest, TextAndNumbersBoundToTypedParametersStoreWhatDuckDBConverts) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    db.execute("CREATE TABLE t (k INTEGER, stamp TIMESTAMP, n INTEGER);");
    const std::vector<std::string> texts = {
        "2026-05-01 12:34:56", "2024-02-29 23:59:59", "0001-01-01 00:00:00", "9999-12-31 23:59:59",
        "2023-02-29 00:00:00", "2026-13-01 00:00:00", "2026-04-31 00:00:00", "2026-05-01 24:00:00",
        "2026-05-01 12:60:00", "2026-05-01 12:34:60", "2026-05-01T12:34:56", "2026-05-01 12:34:56.25",
        "2026-5-01 12:34:56", "2026-05-01 12:34:5x", "2026-05-01", " 2026-05-01 12:34:56", "not a time"};
    const std::vector<std::int64_t> numbers = {0, -1, 2147483647, -2147483648LL, 2147483648LL, -2147483649LL};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string expected =
            errorText([&] { (void)db.queryScalar("SELECT CAST(" + sqlStringLiteral(texts[i]) + " AS TIMESTAMP);"); });
        const std::string stored = errorText([&] {
            db.executeStatements({{"INSERT INTO t (k, stamp) VALUES (?, CAST(? AS TIMESTAMP));",
                                   {static_cast<std::int64_t>(i), texts[i]}}});
        });
        if (expected == "(no error)") {
            EXPECT_EQ(stored, "(no error)") << texts[i];
            EXPECT_EQ(db.queryScalar("SELECT stamp = CAST(" + sqlStringLiteral(texts[i]) +
                                     " AS TIMESTAMP) FROM t WHERE k = " + std::to_string(i) + ";"),
                      "true")
                << texts[i];
        } else {
            EXPECT_NE(stored, "(no error)") << texts[i];
        }
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const bool fits = numbers[i] >= -2147483648LL && numbers[i] <= 2147483647LL;
        const std::string stored = errorText([&] {
            db.executeStatements(
                {{"INSERT INTO t (k, n) VALUES (?, ?);", {static_cast<std::int64_t>(100 + i), numbers[i]}}});
        });
        EXPECT_EQ(stored == "(no error)", fits) << numbers[i] << ": " << stored;
        if (fits) {
            EXPECT_EQ(db.queryScalar("SELECT n FROM t WHERE k = " + std::to_string(100 + i) + ";"),
                      std::to_string(numbers[i]));
        }
    }
}

TEST(DuckDBSessionTest, OneOpenDatabaseForStatementsAppendedRowsAndATransaction) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "new" / "client.duckdb", false);
    db.withSession([&](DuckDBSession& session) {
        session.execute("CREATE TABLE files (name VARCHAR, size BIGINT, note VARCHAR);");
        session.transaction([&] {
            session.execute("CREATE TEMPORARY TABLE incoming (name VARCHAR, size BIGINT, note VARCHAR);");
            session.append("temp", "incoming",
                           {{std::string("a'b.jar"), std::int64_t{1}, std::monostate{}},
                            {std::string("c,d\xFF.jar"), std::int64_t{2}, std::string("x\0y", 3)}});
            session.run({"INSERT INTO files SELECT * FROM temp.incoming WHERE size >= ?;", {std::int64_t{1}}});
        });
        EXPECT_EQ(session.queryCSV("SELECT name, size, hex(note) FROM files ORDER BY size;", false),
                  "a'b.jar,1,\n\"c,d\xEF\xBF\xBD.jar\",2,780079\n");
        // A failure inside the transaction leaves none of its rows.
        EXPECT_EQ(errorText([&] {
                      session.transaction([&] {
                          session.run({"INSERT INTO files VALUES (?, 3, NULL);", {std::string("late.jar")}});
                          session.execute("INSERT INTO missing_table VALUES (1);");
                      });
                  }).rfind("duckdb query failed: ", 0),
                  0u);
        EXPECT_EQ(session.queryCSV("SELECT COUNT(*), current_setting('threads') FROM files;", false), "2,1\n");
        // The database is this thread's until the session ends.
        EXPECT_EQ(errorText([&] { (void)DuckDBDatabase(folder.path() / "other.duckdb", false).queryScalar("SELECT 1"); }),
                  "duckdb is already open on this thread");
    });
    EXPECT_EQ(db.queryScalar("SELECT COUNT(*) FROM files;"), "2");
    auto session = db.openSession();
    EXPECT_EQ(session->queryCSV("SELECT name FROM files WHERE size = 1;", false), "a'b.jar\n");
}

// Bytes in the file's write-ahead log (0 when there is none).
std::uintmax_t logBytesOf(const fs::path& database) {
    std::error_code missing;
    const auto size = fs::file_size(database.string() + ".wal", missing);
    return missing ? std::uintmax_t{0} : size;
}

// A new file holding one key/value table, for the tests of how commits reach the file.
struct KeyValueFile {
    TempFolder folder;
    fs::path path = folder.path() / "client.duckdb";
    DuckDBDatabase db{path, false};

    KeyValueFile() { db.execute("CREATE TABLE t (k VARCHAR PRIMARY KEY, v VARCHAR NOT NULL);"); }
    std::uintmax_t logBytes() const { return logBytesOf(path); }
};

// A session that asks for it commits straight into the file: no write-ahead log is left
// behind its commits even while it still holds the file. It ends with the session, also
// with one that fails: the next session's commits go to the log until the file is closed.
TEST(DuckDBSessionTest, CommitsGoIntoTheFileOnlyInTheSessionThatAsksForIt) {
    const KeyValueFile file;
    const DuckDBDatabase& db = file.db;
    const auto logBytes = [&] { return file.logBytes(); };
    const auto update = [](DuckDBSession& session, const std::string& value) {
        return session.run({"UPDATE t SET v = ? WHERE k = 'a';", {value}});
    };
    db.withSession([&](DuckDBSession& session) {
        session.commitIntoFile();
        session.run({"INSERT INTO t VALUES (?, ?);", {std::string("a"), std::string("1")}});
        session.transaction([&] { EXPECT_EQ(update(session, "2"), 1); });
        EXPECT_EQ(logBytes(), 0u);
    });
    EXPECT_EQ(errorText([&] {
                  db.withSession([&](DuckDBSession& session) {
                      session.commitIntoFile();
                      EXPECT_EQ(update(session, "3"), 1);
                      session.execute("INSERT INTO missing_table VALUES (1);");
                  });
              }).rfind("duckdb query failed: ", 0),
              0u);
    db.withSession([&](DuckDBSession& session) {
        EXPECT_EQ(update(session, "4"), 1);
        EXPECT_GT(logBytes(), 0u);
    });
    EXPECT_EQ(logBytes(), 0u);  // checkpointed when the file was closed
    EXPECT_EQ(db.queryCSV("SELECT k, v FROM t;", false), "a,4\n");
}

// A session that asks for it leaves its commits in the write-ahead log when it closes the
// file: a reader (read-only too) and the next writer see them, and the next session that
// folds the log, or any other session's close, checkpoints it. The setting ends with its
// session, a failed one included.
TEST(DuckDBSessionTest, ALogLeftAtCloseIsReadByTheNextOpenAndFoldedLater) {
    const KeyValueFile file;
    const DuckDBDatabase& db = file.db;
    const auto logBytes = [&] { return file.logBytes(); };
    const auto write = [&](const std::string& value) {
        db.withSession([&](DuckDBSession& session) {
            session.leaveLogForNextOpen();
            session.transaction([&] { session.run({"INSERT OR REPLACE INTO t VALUES ('a', ?);", {value}}); });
        });
    };
    write("1");
    EXPECT_GT(logBytes(), 0u);
    EXPECT_EQ(DuckDBDatabase(file.path, true).queryScalar("SELECT v FROM t;"), "1");
    write("2");  // after the log of the first
    EXPECT_EQ(db.queryScalar("SELECT v FROM t;"), "2");
    EXPECT_EQ(logBytes(), 0u) << "an ordinary close checkpoints again";

    write("3");
    EXPECT_GT(logBytes(), 0u);
    db.withSession([](DuckDBSession& session) { session.foldLeftLog(); });
    EXPECT_EQ(logBytes(), 0u);
    db.withSession([](DuckDBSession& session) { session.foldLeftLog(); });  // nothing left: nothing to do

    EXPECT_EQ(errorText([&] {
                  db.withSession([&](DuckDBSession& session) {
                      session.leaveLogForNextOpen();
                      session.run({"UPDATE t SET v = '4';", {}});
                      session.execute("INSERT INTO missing_table VALUES (1);");
                  });
              }).rfind("duckdb query failed: ", 0),
              0u);
    EXPECT_EQ(db.queryScalar("SELECT v FROM t;"), "4");
    EXPECT_EQ(logBytes(), 0u) << "the setting ended with the failed session";

    // Folding a log only from a size on leaves a smaller one.
    write("5");
    const std::uintmax_t left = logBytes();
    ASSERT_GT(left, 0u);
    db.withSession([&](DuckDBSession& session) {
        session.leaveLogForNextOpen();
        session.foldLeftLog(left + 1);
    });
    EXPECT_EQ(logBytes(), left);
    db.withSession([&](DuckDBSession& session) {
        session.leaveLogForNextOpen();
        session.foldLeftLog(left);
    });
    EXPECT_EQ(logBytes(), 0u);
    EXPECT_EQ(db.queryScalar("SELECT v FROM t;"), "5");
}

// On a kept file, the keeper's close leaves the log when a call that succeeded on the file
// asked for it, and checkpoints it otherwise; a reader meanwhile sees the rows.
TEST(DuckDBSessionTest, AKeptFileLeavesItsLogAtCloseWhenACallAsked) {
    const KeyValueFile file;
    const fs::path& path = file.path;
    const DuckDBDatabase& db = file.db;
    const auto write = [&](const std::string& value, bool leaveLog) {
        db.withSession([&](DuckDBSession& session) {
            if (leaveLog) {
                session.leaveLogForNextOpen();
            }
            session.transaction([&] { session.run({"INSERT OR REPLACE INTO t VALUES ('a', ?);", {value}}); });
        });
    };
    struct Case {
        std::vector<bool> leaveLog;  // per write, in order
        bool logLeft;
    };
    const Case cases[] = {{{true}, true}, {{false}, false}, {{false, true}, true}, {{true, false}, true}};
    int number = 0;
    for (const Case& c : cases) {
        {
            const DuckDBDatabase::KeepOpen keep(db);
            for (const bool leaveLog : c.leaveLog) {
                write(std::to_string(++number), leaveLog);
            }
            EXPECT_EQ(DuckDBDatabase(path, true).queryScalar("SELECT v FROM t;"), std::to_string(number));
        }
        EXPECT_EQ(logBytesOf(path) > 0, c.logLeft) << "case ending with write " << number;
        EXPECT_EQ(db.queryScalar("SELECT v FROM t;"), std::to_string(number));
        db.withSession([](DuckDBSession& session) { session.foldLeftLog(); });
    }
}

TEST(DuckDBReportingClientTest, CountsRowsOfReportingViews) {
    TempFolder folder;
    const fs::path path = folder.path() / "server.duckdb";
    DuckDBDatabase(path, false)
        .execute("CREATE SCHEMA reporting; CREATE TABLE clients (id INTEGER); INSERT INTO clients VALUES (1), (2), (3);"
                 "CREATE VIEW reporting.active_clients AS SELECT * FROM clients WHERE id > 1;");
    const DuckDBReportingClient client(path.string());
    EXPECT_EQ(client.countRows("active_clients"), 2);
    EXPECT_EQ(client.queryCSV("SELECT id FROM reporting.active_clients ORDER BY id;"), "2\n3\n");

    // Bad names fail before the database is touched (this path does not exist).
    const DuckDBReportingClient nowhere((folder.path() / "none" / "x.duckdb").string());
    for (const char* name : {"with space", "a.b", "quo\"te", "1leading", "", "dash-ed"}) {
        EXPECT_EQ(errorText([&] { nowhere.countRows(name); }), std::string("invalid reporting view name: ") + name);
    }
    const std::string missing = errorText([&] { client.countRows("_no_view_9"); });
    EXPECT_EQ(missing.rfind("duckdb query failed: ", 0), 0u) << missing;
}

// Waits (bounded) until `file` exists.
bool waitForFile(const fs::path& file) {
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return fs::exists(file);
}

TEST(DuckDBDatabaseTest, RetriesWhileAnotherProcessHoldsTheDatabase) {
    ASSERT_FALSE(peerPath().empty());
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    const DuckDBDatabase db(path, false);
    db.execute("CREATE TABLE t (x INTEGER);");

    const fs::path ready = folder.path() / "ready";
    auto holder = std::async(std::launch::async, [&] {
        return platform::runProcess(peerPath(), {"hold", path.string(), "350", ready.string()}, {.timeLimit = 60s});
    });
    ASSERT_TRUE(waitForFile(ready));
    // The other process has the file open now: the first attempts meet its
    // lock, a later one gets through.
    db.execute("INSERT INTO t VALUES (1);");
    const auto held = holder.get();
    EXPECT_TRUE(held.succeeded()) << held.output;
    EXPECT_EQ(db.queryScalar("SELECT count(*) FROM t;"), "1");
}

TEST(DuckDBDatabaseTest, GivesUpAfterFiveAttemptsWithTheLockError) {
    ASSERT_FALSE(peerPath().empty());
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    DuckDBDatabase(path, false).execute("CREATE TABLE t (x INTEGER);");
    const fs::path ready = folder.path() / "ready";
    auto holder = std::async(std::launch::async, [&] {
        return platform::runProcess(peerPath(), {"hold", path.string(), "30000", ready.string()}, {.timeLimit = 60s});
    });
    ASSERT_TRUE(waitForFile(ready));
    // The holder keeps the database until told to let go, however slow this machine is.
    const std::string text = errorText([&] { DuckDBDatabase(path, false).execute("INSERT INTO t VALUES (1);"); });
    std::ofstream(ready.string() + ".release") << "done\n";
    EXPECT_EQ(text.rfind("duckdb open failed: ", 0), 0u) << text;
    EXPECT_TRUE(isTransientDuckDBFailure(text)) << text;
    EXPECT_TRUE(holder.get().succeeded());
}

TEST(DuckDBDatabaseTest, TwoProcessesWritingAtOnceLoseNothing) {
    ASSERT_FALSE(peerPath().empty());
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    DuckDBDatabase(path, false).execute("CREATE TABLE writes (tag VARCHAR, n INTEGER);");
    auto run = [&](const char* tag) {
        return platform::runProcess(peerPath(), {"write", path.string(), tag, "6"}, {.timeLimit = 120s});
    };
    auto first = std::async(std::launch::async, run, "first");
    auto second = std::async(std::launch::async, run, "second");
    const platform::ProcessResult results[] = {first.get(), second.get()};
    // Every write that a writer saw succeed is in the database exactly once;
    // a write may only fail with the other process's lock after all retries.
    std::string expected;
    const char* tags[] = {"first", "second"};
    for (int w = 0; w < 2; ++w) {
        ASSERT_TRUE(results[w].succeeded()) << results[w].output;
        std::istringstream lines(results[w].output);
        std::string line;
        std::string done;
        int succeeded = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("ok ", 0) == 0) {
                done += std::string(tags[w]) + "," + line.substr(3) + "\n";
                ++succeeded;
            } else {
                EXPECT_TRUE(isTransientDuckDBFailure(line)) << line;
            }
        }
        EXPECT_GT(succeeded, 0) << results[w].output;
        expected += done;
    }
    EXPECT_EQ(DuckDBDatabase(path, true).queryCSV("SELECT tag, n FROM writes ORDER BY tag, n;", false), expected);
}

// Calls `write` (bounded in count and time) until the file is kept open again: its log
// then stays behind the write.
bool keptAgainAfter(const fs::path& database, const std::function<void()>& write) {
    for (int i = 0; i < 100; ++i) {
        write();
        if (logBytesOf(database) > 0) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A process that opens the file with DuckDB itself and never asks for it.
platform::ProcessResult plainOpen(const fs::path& database) {
    const fs::path ready = database.string() + ".plain-ready";
    return platform::runProcess(peerPath(), {"hold", database.string(), "0", ready.string()}, {.timeLimit = 60s});
}

// A loop that writes every cycle keeps the file open between its calls (its commits stay
// in the log); another process that needs the file asks for it and gets it within the
// wait, and the loop keeps it again when that process is done. The last keeper closes it.
TEST(DuckDBDatabaseTest, KeptOpenBetweenCallsAndHandedToAProcessThatAsks) {
    ASSERT_FALSE(peerPath().empty());
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    const DuckDBDatabase db(path, false);
    db.execute("CREATE TABLE writes (tag VARCHAR, n INTEGER);");
    auto peerWrites = [&] {
        return platform::runProcess(peerPath(), {"write", path.string(), "peer", "1"}, {.timeLimit = 60s});
    };
    {
        const DuckDBDatabase::KeepOpen keep(db);
        {
            const DuckDBDatabase::KeepOpen second(db);
            db.execute("INSERT INTO writes VALUES ('kept', 1);");
        }
        EXPECT_GT(logBytesOf(path), 0u);
        EXPECT_FALSE(plainOpen(path).succeeded());  // held, and this one does not ask
        // Read-only calls of this process use the open file.
        EXPECT_EQ(DuckDBDatabase(path, true).queryScalar("SELECT count(*) FROM writes;"), "1");

        const auto asked = std::chrono::steady_clock::now();
        const auto handed = peerWrites();
        ASSERT_TRUE(handed.succeeded()) << handed.output;
        EXPECT_EQ(handed.output, "ok 0\n");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
        EXPECT_FALSE(fs::exists(path.string() + ".wanted"));  // taken away when done
        EXPECT_TRUE(keptAgainAfter(path, [&] { db.execute("INSERT INTO writes VALUES ('kept', 2);"); }));
        // A failed call closes the file; the next one opens it again.
        EXPECT_EQ(errorText([&] { db.execute("INSERT INTO missing_table VALUES (1);"); }).rfind("duckdb query failed: ", 0),
                  0u);
        EXPECT_TRUE(plainOpen(path).succeeded());  // closed
        db.execute("INSERT INTO writes VALUES ('kept', 3);");
        EXPECT_GT(logBytesOf(path), 0u);
    }
    EXPECT_EQ(logBytesOf(path), 0u);  // checkpointed when the last keeper closed it
    EXPECT_TRUE(plainOpen(path).succeeded());
    EXPECT_EQ(peerWrites().output, "ok 0\n");
    EXPECT_EQ(db.queryCSV("SELECT tag, n FROM writes WHERE tag = 'peer' OR n <> 2 ORDER BY tag, n;", false),
              "kept,1\nkept,3\npeer,0\npeer,0\n");
}

// Only a live process other than this one asks for the file, by a request renewed within
// the last minute; anything else beside the file is no request, and the file stays kept.
// Each row has a kept file of its own in one folder, so the rows' requests are left side
// by side and the looks for them are waited for once.
TEST(DuckDBDatabaseTest, OnlyALiveProcessRecentlyAskingGetsAKeptFile) {
    TempFolder folder;
    pid_t finished = 0;
    {
        const char* argv[] = {"/bin/true", nullptr};
        ASSERT_EQ(::posix_spawn(&finished, argv[0], nullptr, nullptr, const_cast<char**>(argv), nullptr), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(finished, &status, 0), finished);
    }
    const std::string live = std::to_string(::getppid());
    const struct {
        const char* label;
        std::string text;
        bool old;
        bool link;  // a link to a file holding the text, in place of the request
        bool handed;
    } cases[] = {
        {"a live process", live + "\n", false, false, true},
        {"a live process, long ago", live + "\n", true, false, false},
        {"this process", std::to_string(::getpid()) + "\n", false, false, false},
        {"a finished process", std::to_string(finished) + "\n", false, false, false},
        {"init", "1\n", false, false, false},
        {"every process", "-1\n", false, false, false},
        {"no number", "pid 12\n", false, false, false},
        {"too large", "99999999999999999999\n", false, false, false},
        {"empty", "", false, false, false},
        // A link in place of the request is not followed.
        {"a link to a live process's request", live + "\n", false, true, false},
    };
    struct Kept {
        fs::path path;
        std::unique_ptr<DuckDBDatabase> db;
        std::unique_ptr<DuckDBDatabase::KeepOpen> keep;
        int n = 0;
        void write() { db->execute("INSERT INTO writes VALUES ('kept', " + std::to_string(n++) + ");"); }
    };
    std::vector<Kept> kept(std::size(cases));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        Kept& k = kept[i];
        k.path = folder.path() / ("client-" + std::to_string(i) + ".duckdb");
        k.db = std::make_unique<DuckDBDatabase>(k.path, false);
        k.db->execute("CREATE TABLE writes (tag VARCHAR, n INTEGER);");
        k.keep = std::make_unique<DuckDBDatabase::KeepOpen>(*k.db);
        ASSERT_TRUE(keptAgainAfter(k.path, [&] { k.write(); })) << cases[i].label;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& c = cases[i];
        const fs::path request = kept[i].path.string() + ".wanted";
        if (c.link) {
            const fs::path elsewhere = folder.path() / ("elsewhere-" + std::to_string(i));
            std::ofstream(elsewhere) << c.text;
            fs::create_symlink(elsewhere, request);
            continue;
        }
        std::ofstream(request) << c.text;
        if (c.old) {
            fs::last_write_time(request, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        }
    }
    std::this_thread::sleep_for(600ms);  // several looks for requests
    for (std::size_t i = 0; i < kept.size(); ++i) {
        kept[i].write();
        EXPECT_EQ(logBytesOf(kept[i].path) == 0, cases[i].handed) << cases[i].label;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        fs::remove(kept[i].path.string() + ".wanted");
        EXPECT_EQ(kept[i].db->queryScalar("SELECT count(*) FROM writes;"), std::to_string(kept[i].n)) << cases[i].label;
    }
}

// Statements run again and again on a kept file bind their new values each time, see a
// table made again in between, and more distinct statements than are kept prepared run too.
TEST(DuckDBDatabaseTest, StatementsRunAgainOnAKeptFileBindTheirNewValues) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    const DuckDBDatabase::KeepOpen keep(db);
    db.execute("CREATE TABLE t (k VARCHAR PRIMARY KEY, v VARCHAR);");
    const DuckDBStatement insert{"INSERT INTO t (k, v) VALUES (?, ?);", {}, true};
    for (int i = 0; i < 3; ++i) {
        DuckDBStatement statement = insert;
        statement.parameters = {std::string("k") + std::to_string(i),
                                i == 1 ? DuckDBValue{} : DuckDBValue{std::to_string(i)}};
        db.executeStatements({statement});
    }
    EXPECT_EQ(db.queryCSV("SELECT k, v FROM t ORDER BY k;", false), "k0,0\nk1,\nk2,2\n");
    db.execute("DROP TABLE t; CREATE TABLE t (k VARCHAR, v VARCHAR, n INTEGER DEFAULT 7);");
    db.executeStatements({{insert.sql, {std::string("again"), std::string("x")}, true}});
    EXPECT_EQ(db.queryCSV("SELECT k, v, n FROM t;", false), "again,x,7\n");
    for (int i = 0; i < 40; ++i) {
        db.executeStatements({{"INSERT INTO t VALUES (?, ?, " + std::to_string(i) + ");",
                               {std::string("many"), std::to_string(i)},
                               true}});
    }
    EXPECT_EQ(db.queryCSV("SELECT count(*), sum(n), count(DISTINCT v) FROM t WHERE k = 'many';", false),
              "40,780,40\n");
    EXPECT_EQ(errorText([&] { db.executeStatements({{insert.sql, {std::string("one")}, true}}); }),
              "duckdb query failed: statement expects 2 parameters, got 1");
    db.executeStatements({{insert.sql, {std::string("after"), std::string("failure")}, true}});
    EXPECT_EQ(db.queryScalar("SELECT v FROM t WHERE k = 'after';"), "failure");

    // Tables made or dropped in a transaction, kept or rolled back: the statements run
    // afterwards see the tables as they are.
    const std::string into = "INSERT INTO u VALUES (?);";
    db.withSession([&](DuckDBSession& session) {
        session.transaction([&] {
            session.execute("CREATE TABLE u (a VARCHAR);");
            session.run({into, {std::string("in the transaction")}, true});
        });
        session.run({into, {std::string("after the commit")}, true});
        EXPECT_THROW(session.transaction([&] {
            session.execute("DROP TABLE u; CREATE TABLE u (a INTEGER, b INTEGER DEFAULT 5);");
            session.run({into, {std::int64_t{1}}, true});
            throw ContractValidationError("given up");
        }),
                     ContractValidationError);
        session.run({into, {std::string("after the rollback")}, true});
    });
    EXPECT_EQ(db.queryCSV("SELECT a FROM u ORDER BY a;", false),
              "after the commit\nafter the rollback\nin the transaction\n");
}

// Statements run again on a kept file find the rows as they are at each run: a statement
// kept for its text key that first ran before its row was there finds the row later, and a
// statement that is not kept is not held to the rows that were there when it first ran.
TEST(DuckDBDatabaseTest, StatementsRunAgainOnAKeptFileFindTheRowsOfTheirRun) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    const DuckDBDatabase::KeepOpen keep(db);
    const struct {
        const char* label;
        DuckDBStatement statement;
        const char* before;  // the rows, each "k,n", before the statement's first run
        const char* added;   // a row added between its runs
        std::int64_t firstChanged;
        std::int64_t secondChanged;
        const char* after;   // k,v of every row after the second run
    } cases[] = {
        {"kept, its row made after its first run",
         {"UPDATE t SET v = ? WHERE k = 'late';", {std::string("new")}, true}, "early,1", "late,2", 0, 1,
         "early,old\nlate,new\n"},
        {"kept, its row the only one at its first run",
         {"UPDATE t SET v = ? WHERE k = 'only';", {std::string("new")}, true}, "only,1", "other,2", 1, 1,
         "only,new\nother,old\n"},
        {"not kept, its number the only one at its first run",
         {"UPDATE t SET v = ? WHERE n = 10;", {std::string("new")}, false}, "ten,10", "three,3", 1, 1,
         "ten,new\nthree,old\n"},
        {"not kept, its number beyond every row at its first run",
         {"UPDATE t SET v = ? WHERE n > 5;", {std::string("new")}, false}, "one,1", "nine,9", 0, 1,
         "nine,new\none,old\n"},
    };
    const auto insert = [&](const std::string& row) {
        const std::size_t comma = row.find(',');
        db.execute("INSERT INTO t VALUES (" + sqlStringLiteral(row.substr(0, comma)) + ", 'old', " +
                   row.substr(comma + 1) + ");");
    };
    for (const auto& c : cases) {
        db.execute("CREATE OR REPLACE TABLE t (k VARCHAR PRIMARY KEY, v VARCHAR, n INTEGER);");
        insert(c.before);
        std::int64_t first = -1;
        std::int64_t second = -1;
        db.withSession([&](DuckDBSession& session) { first = session.run(c.statement); });
        insert(c.added);
        db.withSession([&](DuckDBSession& session) { second = session.run(c.statement); });
        EXPECT_EQ(first, c.firstChanged) << c.label;
        EXPECT_EQ(second, c.secondChanged) << c.label;
        EXPECT_EQ(db.queryCSV("SELECT k, v FROM t ORDER BY k;", false), c.after) << c.label;
    }
}

// The peer keeps `path` open, writes `rows` rows into its log, says so in `ready` and is
// killed while it holds the file (after `whileHeld`, when given).
void killWhileHolding(const fs::path& path, const fs::path& ready, int rows = 5,
                      const std::function<void()>& whileHeld = {}) {
    const std::string peer = peerPath();
    const std::string database = path.string();
    const std::string readyFile = ready.string();
    const std::string count = std::to_string(rows);
    const char* argv[] = {peer.c_str(), "keep", database.c_str(), count.c_str(), readyFile.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const bool written = waitForFile(ready);
    if (written && whileHeld) {
        whileHeld();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(written);
}

// Every commit made while the file is kept open is on disk: a process killed while it
// keeps the file loses none of the rows it was told were written.
TEST(DuckDBDatabaseTest, RowsWrittenWhileKeptOpenSurviveAKilledProcess) {
    ASSERT_FALSE(peerPath().empty());
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    DuckDBDatabase(path, false).execute("CREATE TABLE writes (tag VARCHAR, n INTEGER);");
    const fs::path ready = folder.path() / "ready";
    std::uintmax_t logged = 0;
    killWhileHolding(path, ready, 40, [&] { logged = logBytesOf(path); });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string outcome;
    std::getline(std::ifstream(ready), outcome);
    EXPECT_EQ(outcome, "ok 40");
    EXPECT_GT(logged, 0u);  // the rows were in the log only
    const DuckDBDatabase db(path, true);
    EXPECT_EQ(db.queryCSV("SELECT count(*), count(DISTINCT n), min(n), max(n) FROM writes WHERE tag = 'kept';", false),
              "40,40,0,39\n");
}

// The instance can be made ahead, on another thread, while calls run; strings are stored
// without FSST compression (its per-column symbol tables cost more than they save here).
TEST(DuckDBDatabaseTest, TheInstanceIsMadeAheadWhileCallsRunAndStoresStringsWithoutFSST) {
    TempFolder folder;
    const DuckDBDatabase db(folder.path() / "client.duckdb", false);
    std::thread ahead([] { DuckDBDatabase::prepareProcessInstance(); });
    // A file kept open meanwhile is opened by its first call, on the instance made ahead.
    const DuckDBDatabase::KeepOpen kept(db);
    db.execute("CREATE TABLE t (path VARCHAR); INSERT INTO t SELECT 'config/physicsmod/client-' || i || "
               "'/physics_client_config.json' FROM range(5000) AS r(i);");
    ahead.join();
    DuckDBDatabase::prepareProcessInstance();  // made already: nothing happens
    db.execute("CHECKPOINT;");
    EXPECT_EQ(db.queryScalar("SELECT count(DISTINCT path) FROM t;"), "5000");
    EXPECT_EQ(db.queryScalar("SELECT lower(current_setting('disabled_compression_methods'));"), "fsst");
    EXPECT_EQ(db.queryScalar("SELECT count(*) FROM pragma_storage_info('t') WHERE compression = 'FSST';"), "0");
    EXPECT_NE(db.queryScalar("SELECT count(*) FROM pragma_storage_info('t') WHERE segment_type = 'VARCHAR';"), "0");
}

// A database file made here has small blocks; one made with DuckDB's default block size
// is opened as it is.
TEST(DuckDBDatabaseTest, NewFilesHaveSmallBlocksAndOlderFilesKeepTheirs) {
    TempFolder folder;
    const DuckDBDatabase fresh(folder.path() / "fresh.duckdb", false);
    fresh.execute("CREATE TABLE t (x INTEGER);");
    EXPECT_EQ(fresh.queryScalar("SELECT block_size FROM pragma_database_size() WHERE database_name = current_database();"), DuckDBDatabase::newFileBlockSize);

    const fs::path older = folder.path() / "older.duckdb";
    ASSERT_FALSE(peerPath().empty());
    // The peer opens the file the way DuckDB opens any file: with the default blocks.
    std::ofstream(folder.path() / "ready.release") << "done\n";
    const auto made = platform::runProcess(peerPath(), {"hold", older.string(), "0", (folder.path() / "ready").string()},
                                           {.timeLimit = 60s});
    ASSERT_TRUE(made.succeeded()) << made.output;
    const DuckDBDatabase db(older, false);
    db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);");
    EXPECT_EQ(db.queryScalar("SELECT block_size FROM pragma_database_size() WHERE database_name = current_database();"), "262144");
    EXPECT_EQ(db.queryScalar("SELECT x FROM t;"), "7");
}

// The names in `folder` other than `keep`, sorted.
std::vector<std::string> namesIn(const fs::path& folder, const std::string& keep = "") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != keep) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool isUnreadableName(const std::string& name, const std::string& database) {
    // database + ".unreadable-" + yyyyMMdd-HHmmss
    const std::string head = database + ".unreadable-";
    if (name.size() != head.size() + 15 || name.rfind(head, 0) != 0 || name[head.size() + 8] != '-') {
        return false;
    }
    for (std::size_t i = head.size(); i < name.size(); ++i) {
        if (i != head.size() + 8 && !std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

std::string bytesOf(const fs::path& path) { return testing::readText(path); }

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr const char* kNewFileScript = "CREATE TABLE made (x INTEGER); INSERT INTO made VALUES (1);";

TEST(DuckDBDatabaseTest, AFileThatIsNoDatabaseIsMovedAsideWithItsLogAndMadeAnew) {
    TempFolder source;
    const fs::path real = source.path() / "real.duckdb";
    DuckDBDatabase(real, false).execute("CREATE TABLE t (id INTEGER, v VARCHAR); "
                                        "INSERT INTO t SELECT range, 'row ' || range FROM range(20000);");
    const std::string database = bytesOf(real);
    ASSERT_GT(database.size(), 40000u);
    std::string checksumBroken = database;
    for (std::size_t i = 12288 + 64; i < 12288 + 128; ++i) {
        checksumBroken[i] = static_cast<char>(~checksumBroken[i]);
    }
    std::string garbage(300000, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 7919 + i / 13) & 0xff);
    }
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> log;
    };
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"cut in the main header", database.substr(0, 100), std::nullopt},
        {"cut in the database headers", database.substr(0, 5000), std::nullopt},
        {"cut in the blocks", database.substr(0, 20000), std::nullopt},
        {"cut in the blocks, with a log", database.substr(0, 20000), std::string("log bytes\n")},
        {"garbage", garbage, std::nullopt},
        {"text", "not a database\n", std::string()},
        {"a block's checksum broken", checksumBroken, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path path = folder.path() / "client.duckdb";
        writeBytes(path, c.content);
        if (c.log) {
            writeBytes(path.string() + ".wal", *c.log);
        }
        const DuckDBDatabase db(path, false, kNewFileScript);
        EXPECT_EQ(db.queryScalar("SELECT count(*) FROM made;"), "1");
        EXPECT_EQ(DuckDBDatabase(path, true).queryScalar("SELECT x FROM made;"), "1");

        const std::vector<std::string> names = namesIn(folder.path(), "client.duckdb");
        ASSERT_EQ(names.size(), c.log ? 2u : 1u) << ::testing::PrintToString(names);
        EXPECT_TRUE(isUnreadableName(names[0], "client.duckdb")) << names[0];
        EXPECT_EQ(bytesOf(folder.path() / names[0]), c.content);
        if (c.log) {
            EXPECT_EQ(names[1], names[0] + ".wal");
            EXPECT_EQ(bytesOf(folder.path() / names[1]), *c.log);
        }
        const std::vector<DuckDBSetAside> moved = DuckDBDatabase::setAsideFiles(path);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].movedTo, folder.path() / names[0]);
        EXPECT_EQ(moved[0].reason.rfind("duckdb open failed: ", 0), 0u) << moved[0].reason;
        DuckDBDatabase::forgetSetAsideFiles(path, moved);
        EXPECT_TRUE(DuckDBDatabase::setAsideFiles(path).empty());

        // The new file is a database: the next open moves nothing.
        EXPECT_EQ(db.queryScalar("SELECT count(*) FROM made;"), "1");
        EXPECT_TRUE(DuckDBDatabase::setAsideFiles(path).empty());
    }
}

// link() as a file system without hard links answers it (exFAT, FAT, many FUSE and network
// file systems), for as long as the object lives; counts the calls.
class LinkRefused {
public:
    explicit LinkRefused(int error) {
        error_ = error;
        calls_ = 0;
        platform::setLinkFunctionForTesting([](const char*, const char*) {
            ++calls_;
            errno = error_;
            return -1;
        });
    }
    ~LinkRefused() { platform::setLinkFunctionForTesting(nullptr); }
    LinkRefused(const LinkRefused&) = delete;
    LinkRefused& operator=(const LinkRefused&) = delete;
    static int calls() { return calls_; }

private:
    static inline int error_ = 0;
    static inline std::atomic<int> calls_{0};
};

TEST(DuckDBDatabaseTest, WhereLinkIsRefusedEveryNewNameIsCreatedExclusivelyAndNothingIsReplaced) {
    MinecraftClientDefaults defaults;
    defaults.serverName = "Marrowdale";
    defaults.serverAddress = "play.marrowdale.example";
    const std::vector<std::uint8_t> serversBytes =
        MinecraftClientDefaultWriter::singleServerFile("Friends", "friends.example");
    const std::string playersServers(serversBytes.begin(), serversBytes.end());
    for (const int error : {EPERM, ENOSYS, EOPNOTSUPP, EMLINK}) {
        SCOPED_TRACE(std::strerror(error));
        TempFolder folder;
        const fs::path path = folder.path() / "client.duckdb";
        const fs::path servers = folder.path() / "servers.dat";
        writeBytes(servers, playersServers);
        const LinkRefused refused(error);

        // A new database takes its name.
        DuckDBDatabase(path, false, kNewFileScript).execute("INSERT INTO made VALUES (2);");
        EXPECT_EQ(DuckDBDatabase(path, true).queryScalar("SELECT sum(x) FROM made;"), "3");
        EXPECT_EQ(namesIn(folder.path(), "servers.dat"), std::vector<std::string>{"client.duckdb"});
        EXPECT_TRUE(DuckDBDatabase::setAsideFiles(path).empty());

        // A log left without its database goes aside before a new one takes the name.
        fs::remove(path);
        writeBytes(path.string() + ".wal", "a log\n");
        EXPECT_EQ(
            DuckDBDatabase(path, false, kNewFileScript).queryScalar("SELECT count(*) FROM made;"),
            "1");
        std::vector<std::string> names = namesIn(folder.path(), "servers.dat");
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        EXPECT_EQ(names[0], "client.duckdb");
        EXPECT_TRUE(names[1].ends_with(".wal") &&
                    isUnreadableName(names[1].substr(0, names[1].size() - 4), "client.duckdb"))
            << names[1];
        EXPECT_EQ(bytesOf(folder.path() / names[1]), "a log\n");
        fs::remove(folder.path() / names[1]);

        // An unreadable one goes aside to a name of its own.
        writeBytes(path, "not a database\n");
        EXPECT_EQ(
            DuckDBDatabase(path, false, kNewFileScript).queryScalar("SELECT count(*) FROM made;"),
            "1");
        names = namesIn(folder.path(), "servers.dat");
        ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
        EXPECT_TRUE(isUnreadableName(names[1], "client.duckdb")) << names[1];
        EXPECT_EQ(bytesOf(folder.path() / names[1]), "not a database\n");
        EXPECT_EQ(DuckDBDatabase::setAsideFiles(path).size(), 2u);
        DuckDBDatabase::forgetSetAsideFiles(path, DuckDBDatabase::setAsideFiles(path));

        // The player's servers.dat is backed up before our server is added to it.
        const platform::TimePoint now = std::chrono::system_clock::now();
        MinecraftClientDefaultWriter::ensureServerEntry(defaults, folder.path(), now);
        const fs::path backup = MinecraftClientDefaultWriter::backupPath(servers, now);
        EXPECT_EQ(bytesOf(backup), playersServers);
        EXPECT_NE(bytesOf(servers).find("play.marrowdale.example"), std::string::npos);

        // A name that is taken is never replaced.
        const std::string taken =
            errorText([&] { platform::writeNewFileAtomically(backup, "other bytes", 0644); });
        EXPECT_NE(taken.find("File exists"), std::string::npos) << taken;
        EXPECT_EQ(bytesOf(backup), playersServers);
        EXPECT_GE(LinkRefused::calls(), 4);
        for (const std::string& name : namesIn(folder.path())) {
            EXPECT_FALSE(platform::isTemporarySiblingName(name)) << name;
        }
    }
}

TEST(DuckDBDatabaseTest, ANewFileIsMadeWholeUnderATemporaryNameWithItsScript) {
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    const std::string text = errorText([&] { DuckDBDatabase(path, false, "CREATE TABLE made (x INTEGER); SELEC 1;").execute("SELECT 1;"); });
    EXPECT_EQ(text.rfind("duckdb open failed: ", 0), 0u) << text;
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{});  // nothing left, under any name

    DuckDBDatabase(path, false, kNewFileScript).execute("INSERT INTO made VALUES (2);");
    EXPECT_EQ(DuckDBDatabase(path, true).queryScalar("SELECT sum(x) FROM made;"), "3");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"client.duckdb"});
}

/// Takes the capabilities that let root pass permission checks off this thread's
/// effective set while it lives, so a folder without permissions refuses root too.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        if (::geteuid() != 0) {
            active_ = true;
            return;
        }
#if defined(__linux__)
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        }
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        restore_ = active_;
#endif
    }
    ~WithoutPermissionOverride() {
#if defined(__linux__)
        if (restore_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
#endif
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
#if defined(__linux__)
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool restore_ = false;
#endif
};

TEST(DuckDBDatabaseTest, AFolderWithoutPermissionsFailsTheCallAndMovesNothing) {
    TempFolder folder;
    const fs::path closed = folder.path() / "closed";
    fs::create_directories(closed);
    const std::string garbage = "not a database, but nobody may look\n";
    writeBytes(closed / "client.duckdb", garbage);
    fs::create_directories(folder.path() / "empty");
    struct Case {
        const char* name;
        fs::path path;
    };
    for (const Case& c : {Case{"a file there", closed / "client.duckdb"},
                          Case{"no file there", folder.path() / "empty" / "client.duckdb"}}) {
        SCOPED_TRACE(c.name);
        fs::permissions(c.path.parent_path(), fs::perms::none);
        std::string text;
        bool checked = false;
        {
            WithoutPermissionOverride withoutOverride;
            if (withoutOverride.active()) {
                checked = true;
                text = errorText([&] { DuckDBDatabase(c.path, false, kNewFileScript).execute("SELECT 1;"); });
            }
        }
        fs::permissions(c.path.parent_path(), fs::perms::owner_all);
        if (!checked) {
            GTEST_SKIP() << "cannot take the permission override off this thread";
        }
        EXPECT_EQ(text.rfind("duckdb open failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
        EXPECT_TRUE(DuckDBDatabase::setAsideFiles(c.path).empty());
    }
    EXPECT_EQ(namesIn(closed), std::vector<std::string>{"client.duckdb"});
    EXPECT_EQ(bytesOf(closed / "client.duckdb"), garbage);
    EXPECT_EQ(namesIn(folder.path() / "empty"), std::vector<std::string>{});
}

// The test switches as this test program (a test variant) reads them: a value is taken
// whole and in its range, or said on the standard error and left off, the default standing.
TEST(DuckDBDatabaseTest, TestSwitchesTakeOnlyWholeValuesInTheirRange) {
    namespace switches = duckdb_detail::test_switches;
    const auto milliseconds = [](const std::optional<std::chrono::milliseconds>& value) {
        return value ? std::to_string(value->count()) : std::string("off");
    };
    using Action = switches::TrialStandIn::Action;
    const std::map<std::string, std::function<std::string()>> read = {
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", [&] { return milliseconds(switches::trialLimit()); }},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", [&] { return milliseconds(switches::handOffWait()); }},
        {"MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES", [] { return switches::pauseBetweenMoves().value_or("off"); }},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", [] {
             const switches::TrialStandIn standIn = switches::trialStandIn();
             const std::map<Action, std::string> names = {
                 {Action::none, "off"}, {Action::abort, "abort"}, {Action::hold, "hold "}, {Action::holdOpen, "hold-open "}};
             return names.at(standIn.action) + standIn.file;
         }},
    };
    struct Row {
        const char* name;
        std::optional<std::string> value;  // unset when none
        std::string taken;
    };
    const std::vector<Row> rows = {
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", std::nullopt, "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "700", "700"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "1", "1"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "600000", "600000"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "700ms", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", " 700", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "+700", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "0", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "-700", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "600001", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "9223372036854775807", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", "99999999999999999999999", "off"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", std::nullopt, "off"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", "300", "300"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", "0", "0"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", "59999", "59999"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", "60000", "off"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", "3e2", "off"},
        {"MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", "-1", "off"},
        {"MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES", std::nullopt, "off"},
        {"MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES", "/tmp/paused", "/tmp/paused"},
        {"MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES", "", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", std::nullopt, "off"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "abort", "abort"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "hold:/tmp/held", "hold /tmp/held"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "hold-open:/tmp/held", "hold-open /tmp/held"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "hold:", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "hold", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "Abort", "off"},
        {"MARROWDALE_DUCKDB_TRIAL_STAND_IN", "abort ", "off"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.value.value_or("(unset)"));
        if (row.value) {
            ::setenv(row.name, row.value->c_str(), 1);
        } else {
            ::unsetenv(row.name);
        }
        ::testing::internal::CaptureStderr();
        const std::string taken = read.at(row.name)();
        const std::string said = ::testing::internal::GetCapturedStderr();
        ::unsetenv(row.name);
        EXPECT_EQ(taken, row.taken);
        EXPECT_EQ(said.empty(), taken != "off" || !row.value) << said;
        if (!said.empty()) {
            EXPECT_EQ(said.rfind(std::string(row.name) + "=\"" + *row.value + "\" ignored: ", 0), 0u) << said;
        }
    }
}

// A stand-in for the open that a trial child makes (this test program started again),
// given to this process's environment and so to every child it starts meanwhile.
class TrialStandIn {
public:
    explicit TrialStandIn(const std::string& action) { ::setenv("MARROWDALE_DUCKDB_TRIAL_STAND_IN", action.c_str(), 1); }
    ~TrialStandIn() { ::unsetenv("MARROWDALE_DUCKDB_TRIAL_STAND_IN"); }
    TrialStandIn(const TrialStandIn&) = delete;
    TrialStandIn& operator=(const TrialStandIn&) = delete;
};


std::vector<std::string> setAsideNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".unreadable-") != std::string::npos) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A log that a clean close left needs no trial before the next open; one that a process may
// have left while it held the pair open (killed, or a pair put back from a copy) gets one.
// The stand-in trial aborts: a trial shows as the pair set aside, said so.
TEST(DuckDBDatabaseTest, OnlyALogThatAProcessMayHaveLeftHoldingThePairIsTriedFirst) {
    ASSERT_FALSE(peerPath().empty());
    struct Case {
        const char* how;
        std::function<void(const DuckDBDatabase&, const fs::path&)> leave;
        bool tried;
    };
    const auto writeLeavingLog = [](const DuckDBDatabase& db) {
        db.withSession([](DuckDBSession& session) {
            session.leaveLogForNextOpen();
            session.run({"INSERT INTO writes VALUES ('left', 1);", {}});
        });
    };
    // A byte of a file changed in place and its times put back, as a bad disk block leaves it.
    const auto damageInPlace = [](const fs::path& name) {
        struct stat before {};
        ASSERT_EQ(::stat(name.c_str(), &before), 0);
        std::fstream file(name, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(before.st_size / 2);
        const char was = static_cast<char>(file.get());
        file.seekp(before.st_size / 2);
        file.put(static_cast<char>(~was));
        file.close();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"a session closed cleanly, leaving its log", [&](const DuckDBDatabase& db, const fs::path&) { writeLeavingLog(db); },
         false},
        {"a pair closed cleanly, then its database changed in place, its times kept",
         [&](const DuckDBDatabase& db, const fs::path&) {
             writeLeavingLog(db);
             damageInPlace(db.databaseURL());
         },
         true},
        {"a pair closed cleanly, then its log changed in place, its times kept",
         [&](const DuckDBDatabase& db, const fs::path&) {
             writeLeavingLog(db);
             damageInPlace(db.databaseURL().string() + ".wal");
         },
         true},
        {"a kept file closed cleanly, leaving its log",
         [&](const DuckDBDatabase& db, const fs::path&) {
             const DuckDBDatabase::KeepOpen keep(db);
             writeLeavingLog(db);
             db.execute("INSERT INTO writes VALUES ('kept', 2);");
         },
         false},
        {"a process killed while it held the pair",
         [](const DuckDBDatabase& db, const fs::path& folder) { killWhileHolding(db.databaseURL(), folder / "ready"); },
         true},
        {"a pair closed cleanly, then put back from a copy",
         [&](const DuckDBDatabase& db, const fs::path&) {
             writeLeavingLog(db);
             for (const std::string& name : {db.databaseURL().string(), db.databaseURL().string() + ".wal"}) {
                 const std::string bytes = bytesOf(name);
                 fs::remove(name);
                 std::ofstream(name, std::ios::binary) << bytes;
             }
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempFolder folder;
        const fs::path path = folder.path() / "client.duckdb";
        const DuckDBDatabase db(path, false);
        db.execute("CREATE TABLE writes (tag VARCHAR, n INTEGER);");
        c.leave(db, folder.path());
        ASSERT_GT(logBytesOf(path), 0u);
        {
            const TrialStandIn standIn("abort");
            EXPECT_EQ(db.queryScalar("SELECT 1;"), "1");
        }
        const std::vector<DuckDBSetAside> aside = DuckDBDatabase::setAsideFiles(path);
        if (!c.tried) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(db.queryScalar("SELECT count(*) FROM writes WHERE tag = 'left';"), "1");
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(aside[0].reason.find("ended a process by signal " + std::to_string(SIGABRT)), std::string::npos)
            << aside[0].reason;
        EXPECT_EQ(setAsideNamesIn(folder.path()),
                  (std::vector<std::string>{aside[0].movedTo.filename().string(),
                                            aside[0].movedTo.filename().string() + ".wal"}));
    }
}

// Two writers on one pair that needs a trial: the first one's trial is held until the
// second has set the pair aside (its trial aborted) and written a new file; when the first
// trial then aborts too, only the file it tried was damaged: the new one stays.
TEST(DuckDBDatabaseTest, ATrialSetsAsideOnlyTheFileItTried) {
    ASSERT_FALSE(peerPath().empty());
    TempFolder folder;
    const fs::path path = folder.path() / "client.duckdb";
    const std::string script = "CREATE TABLE IF NOT EXISTS writes (tag VARCHAR, n INTEGER);";
    const DuckDBDatabase db(path, false, script);
    db.execute(script);
    killWhileHolding(path, folder.path() / "ready");
    ASSERT_GT(logBytesOf(path), 0u);

    const fs::path held = folder.path() / "held";
    const std::string peer = peerPath();
    const std::string database = path.string();
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    entries.push_back("MARROWDALE_DUCKDB_TRIAL_STAND_IN=hold:" + held.string());
    std::vector<char*> environment;
    for (std::string& entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    const char* argv[] = {peer.c_str(), "write", database.c_str(), "first", "1", nullptr};
    pid_t first = 0;
    ASSERT_EQ(::posix_spawn(&first, argv[0], &actions, nullptr, const_cast<char**>(argv), environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    ASSERT_TRUE(waitForFile(held));

    fs::path newFile;
    struct stat made {};
    {
        const TrialStandIn standIn("abort");
        db.execute("INSERT INTO writes VALUES ('second', 1);");
        ASSERT_EQ(::stat(path.c_str(), &made), 0);
    }
    ASSERT_EQ(DuckDBDatabase::setAsideFiles(path).size(), 1u);
    std::ofstream(held.string() + ".release") << "abort";
    std::string output;
    char buffer[256];
    for (ssize_t n = 0; (n = ::read(pipe[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_EQ(output, "ok 0\n");

    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino) << "the new file was moved aside";
    EXPECT_EQ(DuckDBDatabase(path, true).queryCSV("SELECT tag FROM writes ORDER BY tag;", false), "first\nsecond\n");
    EXPECT_EQ(setAsideNamesIn(folder.path()).size(), 2u) << "the damaged pair alone lies aside";
}

// A call's own stop ends the trial open it waits for (its stand-in holds on for a minute), or
// its wait for the process lock that another call holds through a trial of its own: whether
// a keeper of the file lives or not, and whatever stop the other call has (none here).
TEST(DuckDBDatabaseTest, ACallsOwnStopEndsTheTrialOrTheLockItWaitsFor) {
    ASSERT_FALSE(peerPath().empty());
    enum class Waits { ownTrial, ownTrialWhileKept, lockHeldByAnotherTrial };
    for (const Waits waits : {Waits::ownTrial, Waits::ownTrialWhileKept, Waits::lockHeldByAnotherTrial}) {
        SCOPED_TRACE(static_cast<int>(waits));
        TempFolder folder;
        const fs::path path = folder.path() / "client.duckdb";
        const std::string script = "CREATE TABLE IF NOT EXISTS writes (tag VARCHAR, n INTEGER);";
        DuckDBDatabase(path, false, script).execute(script);
        killWhileHolding(path, folder.path() / "ready");
        ASSERT_GT(logBytesOf(path), 0u);
        const fs::path held = folder.path() / "held";
        const TrialStandIn standIn("hold:" + held.string());
        const auto holding = [&] {
            std::ifstream in(held);
            int pid = 0;
            return static_cast<bool>(in >> pid) && pid > 0;
        };
        const auto insert = [&](std::stop_token stop) {
            DuckDBDatabase(path, false, script, std::move(stop)).execute("INSERT INTO writes VALUES ('w', 1);");
        };
        std::optional<DuckDBDatabase::KeepOpen> keep;
        if (waits == Waits::ownTrialWhileKept) {
            keep.emplace(DuckDBDatabase(path, false, script));
        }
        std::future<void> other;
        if (waits == Waits::lockHeldByAnotherTrial) {
            other = std::async(std::launch::async, insert, std::stop_token());
            ASSERT_TRUE(waitForFile(held));
        }
        std::stop_source stop;
        std::future<void> call = std::async(std::launch::async, insert, stop.get_token());
        if (waits != Waits::lockHeldByAnotherTrial) {
            for (int round = 0; round < 3000 && !holding(); ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(holding());
        }
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - asked;
        std::ofstream(held.string() + ".release") << "go";
        EXPECT_TRUE(ended) << "the call waited on";
        EXPECT_THROW(call.get(), DuckDBOpenStopped);
        std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after its stop\n";
        if (other.valid()) {
            EXPECT_NO_THROW(other.get());  // its trial went on: the other call's stop is its own
        }
        keep.reset();
        EXPECT_TRUE(DuckDBDatabase::setAsideFiles(path).empty());
    }
}

// A database that is a symbolic link is the file the link names as the system resolves it:
// a trial that aborts sets aside that file, beside itself (the log beside the link, where
// DuckDB keeps it), the links stay and name a new file, and nothing is made anywhere else.
// Links that lead round in a loop are a clear error that moves nothing.
TEST(DuckDBDatabaseTest, ALinkedDatabaseIsTriedAndSetAsideAsTheFileItNames) {
    ASSERT_FALSE(peerPath().empty());
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // (where, target), under the folder
        std::string real;  // the file named, under the folder; none for a loop
    };
    const std::vector<Row> rows = {
        {"a link to a file in another folder", {{"data/client.duckdb", "../elsewhere/kept.duckdb"}},
         "elsewhere/kept.duckdb"},
        // "short" leads to far/inner: the ".." after it is far, not data.
        {"a link through a linked folder and \"..\"",
         {{"data/short", "../far/inner"}, {"data/client.duckdb", "short/../kept.duckdb"}}, "far/kept.duckdb"},
        {"a chain of links, one in a linked folder",
         {{"data/hop", "../far/inner"},
          {"data/client.duckdb", "one.duckdb"},
          {"data/one.duckdb", "hop/two.duckdb"},
          {"far/inner/two.duckdb", "../../elsewhere/kept.duckdb"}},
         "elsewhere/kept.duckdb"},
        {"a loop of links", {{"data/client.duckdb", "loop.duckdb"}, {"data/loop.duckdb", "client.duckdb"}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        for (const char* made : {"data", "elsewhere", "far/inner"}) {
            fs::create_directories(folder.path() / made);
        }
        for (const auto& [where, target] : row.links) {
            fs::create_symlink(target, folder.path() / where);
        }
        const fs::path path = folder.path() / "data/client.duckdb";
        const std::string script = "CREATE TABLE IF NOT EXISTS writes (tag VARCHAR, n INTEGER);";
        const DuckDBDatabase db(path, false, script);
        const auto everything = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
                names.push_back(entry.path().lexically_relative(folder.path()).string());
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        if (row.real.empty()) {
            const std::vector<std::string> before = everything();
            try {
                db.execute(script);
                ADD_FAILURE() << "a loop of links opened";
            } catch (const ContractValidationError& error) {
                EXPECT_EQ(std::string(error.what()), "duckdb open failed: " + path.string() +
                                                         " leads through more than 40 symbolic links (a loop of links)");
            }
            EXPECT_EQ(everything(), before);
            EXPECT_TRUE(DuckDBDatabase::setAsideFiles(path).empty());
            continue;
        }
        const fs::path real = folder.path() / row.real;
        db.execute(script);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
        killWhileHolding(path, folder.path() / "ready");
        ASSERT_GT(logBytesOf(path), 0u);
        {
            const TrialStandIn standIn("abort");
            db.execute("INSERT INTO writes VALUES ('after', 1);");
        }
        const std::vector<DuckDBSetAside> aside = DuckDBDatabase::setAsideFiles(path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].movedTo.parent_path(), real.parent_path());
        EXPECT_EQ(aside[0].movedTo.filename().string().rfind("kept.duckdb.unreadable-", 0), 0u) << aside[0].movedTo;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aside[0].movedTo)));
        for (const auto& [where, target] : row.links) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder.path() / where))) << where;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
        EXPECT_EQ(db.queryScalar("SELECT count(*) FROM writes;"), "1");
        // No stray file made at a wrong place: every file of the name is beside the real one.
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            if (fs::is_regular_file(fs::symlink_status(entry.path())) &&
                entry.path().filename().string().rfind("kept.duckdb", 0) == 0) {
                EXPECT_EQ(entry.path().parent_path(), real.parent_path()) << entry.path();
            }
        }
        EXPECT_EQ(setAsideNamesIn(folder.path() / "data").size(), 1u) << "the log, beside the link";
    }
}

} // namespace
} // namespace marrowdale::contracts
