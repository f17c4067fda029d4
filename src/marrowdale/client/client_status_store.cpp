#include "marrowdale/client/client_status_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "marrowdale/client/client_text.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/managed_client_section.h"
#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/uuid.h"

namespace marrowdale::client {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using contracts::DuckDBSession;
using contracts::DuckDBStatement;
using contracts::DuckDBValue;
using Row = std::vector<DuckDBValue>;

// ---- batch -----------------------------------------------------------------

struct ClientStatusStore::Batch::Open {
    fs::path databaseURL;
    std::unique_ptr<DuckDBSession> session;
};

namespace {

thread_local ClientStatusStore::Batch::Open* currentBatch = nullptr;

DuckDBValue text(const std::string& value) { return value; }

/// NULL when absent or empty.
DuckDBValue nullableText(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::monostate{};
    }
    return *value;
}

DuckDBValue integer(std::int64_t value) { return value; }

// Parameters are written in the type of their column, and a NULL value into the statement's
// text (as a NULL of that type) instead of being bound: DuckDB plans a prepared statement a
// second time at its run when a parameter's type is not known from the statement (a bare
// "?" in a VALUES list) or when a bound value's type differs from it, as NULL's does.
constexpr const char* kText = "CAST(? AS VARCHAR)";
constexpr const char* kTimestamp = "CAST(? AS TIMESTAMP)";
constexpr const char* kInteger = "CAST(? AS INTEGER)";

/// The SQL of one value: `shape` as it stands when it takes no parameter, else with
/// values[next] (then next is advanced), which is bound (appended to `parameters`) unless
/// it is NULL, which is written in its place.
std::string shapedValue(const std::string& shape, const Row& values, std::size_t& next,
                        std::vector<DuckDBValue>& parameters) {
    const std::size_t mark = shape.find('?');
    if (mark == std::string::npos) {
        return shape;
    }
    const DuckDBValue& value = values.at(next++);
    if (std::holds_alternative<std::monostate>(value)) {
        return shape.substr(0, mark) + "NULL" + shape.substr(mark + 1);
    }
    parameters.push_back(value);
    return shape;
}

/// Appends to `sql` the values of one row, one shape each (see shapedValue).
void appendShapedValues(std::string& sql, const std::vector<std::string>& shapes, const Row& values,
                        std::vector<DuckDBValue>& parameters) {
    std::size_t next = 0;
    for (std::size_t c = 0; c < shapes.size(); ++c) {
        // Appended one after the other: a separator that may be empty, put in front of the
        // value's text, is an insert at the start of that text, which g++ 12 misreads after
        // link-time inlining as a copy of more than half the address space
        // (-Wstringop-overflow).
        if (c > 0) {
            sql += ", ";
        }
        sql += shapedValue(shapes[c], values, next, parameters);
    }
}

/// A write of rows to a table with a primary key: the rows whose key is there are updated
/// (the `updated` columns only), the others inserted, as INSERT ... ON CONFLICT DO UPDATE
/// would. It is done as an UPDATE joined to the rows and, only when some row found no row
/// to update, an INSERT of the rows still missing: DuckDB's conflict check builds and zeroes
/// an aggregate hash table of megabytes for every such statement, which cost more than
/// everything else a sync run writes. When several rows share a key the last one wins, as
/// if they were written one after another.
struct Upsert {
    std::string table;
    /// Every column written, the key columns first.
    std::vector<std::string> columns;
    /// Per column: its value's SQL ("?" or a cast of one), or a constant.
    std::vector<std::string> shapes;
    std::size_t keyColumns = 1;
    std::vector<std::string> updated;
    /// The parameters of each row, in column order; the key columns are parameters.
    std::vector<Row> rows;
    /// The keys are usually new (a run's own identifier): the missing rows are inserted
    /// first, and the UPDATE runs only when some key was there.
    bool keysUsuallyNew = false;
};

/// The rows' values as "(VALUES (...), ...) AS v(c0, c1, ...)", their parameters appended
/// to `parameters`.
std::string valuesTable(const Upsert& upsert, const std::vector<const Row*>& rows,
                        std::vector<DuckDBValue>& parameters) {
    std::string sql = "(VALUES ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sql += i == 0 ? "(" : ", (";
        appendShapedValues(sql, upsert.shapes, *rows[i], parameters);
        sql += ")";
    }
    sql += ") AS v(";
    for (std::size_t c = 0; c < upsert.columns.size(); ++c) {
        sql += c == 0 ? "c" : ", c";
        sql += std::to_string(c);
    }
    return sql + ")";
}

/// The upsert of one row, without a table of values to join: its key is written into the
/// statements' text (compared with a parameter, it had DuckDB plan the statement a second
/// time at its run), its values as their shapes.
void upsertOne(DuckDBSession& session, const Upsert& upsert, const Row& row) {
    std::string keyMatch;
    for (std::size_t c = 0; c < upsert.keyColumns; ++c) {
        keyMatch += (c == 0 ? "t." : " AND t.") + upsert.columns[c] + " = " +
                    contracts::sqlStringLiteral(std::get<std::string>(row.at(c)));
    }
    // The parameter of each column that takes one.
    std::vector<std::size_t> parameterOf(upsert.shapes.size(), 0);
    for (std::size_t c = 1; c < upsert.shapes.size(); ++c) {
        parameterOf[c] = parameterOf[c - 1] + (upsert.shapes[c - 1].find('?') != std::string::npos ? 1 : 0);
    }

    DuckDBStatement update;
    update.sql = "UPDATE " + upsert.table + " AS t SET ";
    for (std::size_t u = 0; u < upsert.updated.size(); ++u) {
        const std::size_t c =
            std::find(upsert.columns.begin(), upsert.columns.end(), upsert.updated[u]) - upsert.columns.begin();
        std::size_t next = parameterOf[c];
        update.sql += (u == 0 ? "" : ", ") + upsert.updated[u] + " = " +
                      shapedValue(upsert.shapes[c], row, next, update.parameters);
    }
    update.sql += " WHERE " + keyMatch + ";";
    if (!upsert.keysUsuallyNew && session.run(update) == 1) {
        return;
    }

    DuckDBStatement insert;
    insert.sql = "INSERT INTO " + upsert.table + " (";
    for (std::size_t c = 0; c < upsert.columns.size(); ++c) {
        insert.sql += (c == 0 ? "" : ", ") + upsert.columns[c];
    }
    insert.sql += ") SELECT ";
    appendShapedValues(insert.sql, upsert.shapes, row, insert.parameters);
    insert.sql += " WHERE NOT EXISTS (SELECT 1 FROM " + upsert.table + " AS t WHERE " + keyMatch + ");";
    if (session.run(insert) != 1 && upsert.keysUsuallyNew) {
        session.run(update);  // the key was there
    }
}

void upsert(DuckDBSession& session, const Upsert& upsert) {
    // The last row of each key.
    std::map<std::vector<std::string>, std::size_t> lastIndex;
    auto key = [&](const Row& row) {
        std::vector<std::string> parts;
        for (std::size_t c = 0; c < upsert.keyColumns; ++c) {
            parts.push_back(std::get<std::string>(row.at(c)));
        }
        return parts;
    };
    for (std::size_t i = 0; i < upsert.rows.size(); ++i) {
        lastIndex[key(upsert.rows[i])] = i;
    }
    std::vector<const Row*> rows;
    for (std::size_t i = 0; i < upsert.rows.size(); ++i) {
        if (lastIndex[key(upsert.rows[i])] == i) {
            rows.push_back(&upsert.rows[i]);
        }
    }
    if (rows.empty()) {
        return;
    }
    if (rows.size() == 1) {
        upsertOne(session, upsert, *rows.front());
        return;
    }
    auto column = [&](const std::string& name) {
        const auto found = std::find(upsert.columns.begin(), upsert.columns.end(), name);
        return "v.c" + std::to_string(found - upsert.columns.begin());
    };
    std::string keyMatch;
    for (std::size_t c = 0; c < upsert.keyColumns; ++c) {
        keyMatch += (c == 0 ? "t." : " AND t.") + upsert.columns[c] + " = " + column(upsert.columns[c]);
    }

    DuckDBStatement update;
    update.sql = "UPDATE " + upsert.table + " AS t SET ";
    for (std::size_t c = 0; c < upsert.updated.size(); ++c) {
        update.sql += (c == 0 ? "" : ", ") + upsert.updated[c] + " = " + column(upsert.updated[c]);
    }
    update.sql += " FROM " + valuesTable(upsert, rows, update.parameters) + " WHERE " + keyMatch + ";";
    if (!upsert.keysUsuallyNew && session.run(update) == static_cast<std::int64_t>(rows.size())) {
        return;  // every key was there
    }

    DuckDBStatement insert;
    insert.sql = "INSERT INTO " + upsert.table + " (";
    std::string selected;
    for (std::size_t c = 0; c < upsert.columns.size(); ++c) {
        insert.sql += (c == 0 ? "" : ", ") + upsert.columns[c];
        selected += c == 0 ? "" : ", ";
        selected += column(upsert.columns[c]);
    }
    insert.sql += ") SELECT " + selected + " FROM " + valuesTable(upsert, rows, insert.parameters) +
                  " WHERE NOT EXISTS (SELECT 1 FROM " + upsert.table + " AS t WHERE " + keyMatch + ");";
    if (session.run(insert) != static_cast<std::int64_t>(rows.size()) && upsert.keysUsuallyNew) {
        session.run(update);  // some key was there (the rows just inserted get the same values)
    }
}

/// The client_state rows of a list of (key, value) pairs.
Upsert clientStateRows(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& now) {
    Upsert rows{"client_state",
                {"\"key\"", "\"value\"", "updated_at"},
                {kText, kText, kTimestamp},
                1,
                {"\"value\"", "updated_at"},
                {}};
    rows.rows.reserve(pairs.size());
    for (const auto& [key, value] : pairs) {
        rows.rows.push_back({text(key), text(value), text(now)});
    }
    return rows;
}

Upsert endpointRows(const std::vector<const EndpointConnectionStatus*>& statuses) {
    Upsert rows{"endpoint_status",
                {"endpoint", "checked_at", "state", "latency_ms", "message"},
                {kText, kTimestamp, kText, kInteger, kText},
                2,
                {"state", "latency_ms", "message"},
                {}};
    for (const EndpointConnectionStatus* status : statuses) {
        rows.rows.push_back({text(status->label), text(ClientStatusStore::databaseTimestamp(status->checkedAt)),
                             text(rawValue(status->state)),
                             status->latencyMS ? integer(*status->latencyMS) : DuckDBValue(std::monostate{}),
                             text(ClientStatusStore::leadingCharacters(status->message,
                                                                       ClientStatusStore::endpointMessageCharacters))});
    }
    return rows;
}

Upsert releaseSeenRow(const std::string& releaseID, const std::string& now) {
    return {"release_history",
            {"release_id", "first_seen_at", "installed_at", "status", "manifest_sha256"},
            {kText, kTimestamp, "CAST(NULL AS TIMESTAMP)", "'server_seen'", "CAST(NULL AS VARCHAR)"},
            1,
            {"status"},
            {{text(releaseID), text(now)}}};
}

Upsert releaseInstalledRow(const std::string& releaseID, const std::string& now) {
    return {"release_history",
            {"release_id", "first_seen_at", "installed_at", "status", "manifest_sha256"},
            {kText, kTimestamp, kTimestamp, "'installed'", "CAST(NULL AS VARCHAR)"},
            1,
            {"installed_at", "status"},
            {{text(releaseID), text(now), text(now)}}};
}

DuckDBStatement runRowStatement(const Row& values) {
    DuckDBStatement statement;
    statement.sql = "INSERT INTO sync_runs (run_id, started_at, finished_at, from_release_id, target_release_id, "
                    "result, files_verified, files_downloaded, files_quarantined, error_message) VALUES (";
    appendShapedValues(statement.sql,
                       {kText, kTimestamp, kTimestamp, kText, kText, kText, kInteger, kInteger, kInteger, kText},
                       values, statement.parameters);
    statement.sql += ");";
    return statement;
}

Upsert defaultsRows(const std::vector<ClientDefaultHealthRow>& health, const std::string& now) {
    Upsert rows{"client_defaults",
                {"\"key\"", "desired_value", "applied_value", "applied_at", "status", "source"},
                {kText, kText, kText, kTimestamp, kText, kText},
                1,
                {"desired_value", "applied_value", "applied_at", "status", "source"},
                {}};
    rows.rows.reserve(health.size());
    for (const auto& row : health) {
        rows.rows.push_back({text(row.id), text(row.desiredValue), text(row.observedValue), text(now),
                             text(rawValue(row.status)), text(row.source)});
    }
    return rows;
}

/// Statement 9 for every file, set-based: the rows go through DuckDB's appender into a
/// temporary table and reach installed_files in one upsert.
void writeInstalledFiles(DuckDBSession& session, const std::vector<contracts::FileInventoryEntry>& files,
                         const std::string& releaseID, const std::string& now) {
    if (files.empty()) {
        return;
    }
    std::map<std::pair<std::string, std::string>, std::size_t> lastIndex;
    for (std::size_t i = 0; i < files.size(); ++i) {
        lastIndex[{std::string(contracts::rawValue(files[i].section)), files[i].name}] = i;
    }
    std::vector<Row> rows;
    rows.reserve(lastIndex.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        std::string section(contracts::rawValue(file.section));
        if (lastIndex[{section, file.name}] != i) {
            continue;
        }
        rows.push_back({std::move(section), text(file.name), text(file.relativePath), integer(file.sizeBytes),
                        text(file.sha256)});
    }
    session.execute(
        "CREATE OR REPLACE TEMPORARY TABLE marrowdale_installed_files_batch (position BIGINT, section VARCHAR, name "
        "VARCHAR, path VARCHAR, size_bytes BIGINT, sha256 VARCHAR);");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].insert(rows[i].begin(), integer(static_cast<std::int64_t>(i)));
    }
    session.append("temp", "marrowdale_installed_files_batch", rows);
    // The upsert, in three steps that leave the same rows: rows already there are updated
    // in place (the indexed columns only where they change, which a second sync of the
    // same release never does), the others inserted (only when some row was not there).
    const std::int64_t updated = session.run(
        {"UPDATE installed_files AS f SET path = b.path, size_bytes = b.size_bytes, sha256 = b.sha256, "
         "verified_at = CAST(? AS TIMESTAMP) FROM temp.marrowdale_installed_files_batch AS b WHERE f.section = "
         "b.section AND f.name = b.name;",
         {text(now)}});
    // (The release is written into the statement's text: compared with a parameter, it had
    // DuckDB plan the statement a second time at its run.)
    const std::string release = contracts::sqlStringLiteral(releaseID);
    session.run({"UPDATE installed_files AS f SET release_id = " + release +
                     ", status = 'verified' FROM temp.marrowdale_installed_files_batch AS b WHERE f.section = "
                     "b.section AND f.name = b.name AND (f.release_id IS DISTINCT FROM " +
                     release + " OR f.status <> 'verified');",
                 {}});
    if (updated != static_cast<std::int64_t>(rows.size())) {
        session.run({"INSERT INTO installed_files (section, name, path, size_bytes, sha256, release_id, verified_at, "
                     "status) SELECT section, name, path, size_bytes, sha256, CAST(? AS VARCHAR), CAST(? AS TIMESTAMP), "
                     "'verified' FROM temp.marrowdale_installed_files_batch AS b WHERE NOT EXISTS (SELECT 1 FROM "
                     "installed_files AS f WHERE f.section = b.section AND f.name = b.name) ORDER BY position;",
                     {text(releaseID), text(now)}});
    }
    session.execute("DROP TABLE temp.marrowdale_installed_files_batch;");
}

/// What the player is told of one database file moved aside.
std::string warningOf(const contracts::DuckDBSetAside& file) {
    return ClientStatusStore::unreadableDatabaseWarning(file);
}

/// The moves of database files that this process has told the player of already (by a
/// record's result or by untoldWarnings()), by database: each move is told once, whichever
/// tells it first, also when two records log it. Entries are few: one per file this process
/// moved aside.
struct ToldSetAsides {
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> movedTo;

    static ToldSetAsides& shared() {
        static auto* told = new ToldSetAsides();  // never destroyed, like the list it follows
        return *told;
    }
};

/// The warnings of the database files moved aside that no record has logged yet, as
/// sync_events rows of `runID`; the moves they tell of are forgotten by tellLogged once
/// the record is in.
std::vector<contracts::DuckDBSetAside> logSetAsideFiles(DuckDBSession& session, const fs::path& databaseURL,
                                                        const std::string& runID, const std::string& now) {
    std::vector<contracts::DuckDBSetAside> files = contracts::DuckDBDatabase::setAsideFiles(databaseURL);
    for (const contracts::DuckDBSetAside& file : files) {
        session.run({"INSERT INTO sync_events (event_id, run_id, \"timestamp\", level, message, file_name) VALUES "
                     "(?, ?, CAST(? AS TIMESTAMP), 'warning', ?, NULL);",
                     {text(platform::makeUUIDv4()), text(runID), text(now),
                      text(warningOf(file))}});
    }
    return files;
}

/// Forgets the moves of `databaseURL` that a record has just logged (`logged`), and returns
/// the warnings of those that nobody has told of yet.
std::vector<std::string> tellLogged(const fs::path& databaseURL, const std::vector<contracts::DuckDBSetAside>& logged) {
    ToldSetAsides& told = ToldSetAsides::shared();
    std::lock_guard lock(told.mutex);
    contracts::DuckDBDatabase::forgetSetAsideFiles(databaseURL, logged);
    std::vector<std::string> warnings;
    for (const contracts::DuckDBSetAside& file : logged) {
        if (told.movedTo[databaseURL.string()].insert(file.movedTo.string()).second) {
            warnings.push_back(warningOf(file));
        }
    }
    return warnings;
}

/// The trimming. A delete that would remove nothing is skipped (it would read the whole
/// table): each runs only when its table holds more rows than it keeps; events go when
/// runs went or when the oldest event is more than 90 days old.
void trimOldRows(DuckDBSession& session, Clock::time_point now) {
    const std::string cutoff = ClientStatusStore::databaseTimestamp(now - std::chrono::hours(24 * 90));
    const std::string answer = session.queryCSV(
        "SELECT (SELECT COUNT(*) FROM endpoint_status), (SELECT COUNT(*) FROM manifest_audits), (SELECT COUNT(*) FROM "
        "sync_runs), (SELECT min(\"timestamp\") FROM sync_events);",
        false);
    std::vector<std::string> fields;
    for (std::size_t start = 0; start <= answer.size();) {
        std::size_t end = answer.find_first_of(",\n", start);
        if (end == std::string::npos) {
            end = answer.size();
        }
        fields.push_back(answer.substr(start, end - start));
        start = end + 1;
    }
    auto above = [&](std::size_t field, long long keep) {
        // Another shape of answer than four fields: trim, as if every table were full.
        return fields.size() < 4 || fields[field].empty() || std::atoll(fields[field].c_str()) > keep;
    };
    if (above(0, 2000)) {
        session.run({"DELETE FROM endpoint_status WHERE rowid NOT IN (SELECT rowid FROM endpoint_status ORDER BY "
                     "checked_at DESC LIMIT 2000);",
                     {}});
    }
    if (above(1, 500)) {
        session.run({"DELETE FROM manifest_audits WHERE audit_id NOT IN (SELECT audit_id FROM manifest_audits ORDER BY "
                     "checked_at DESC LIMIT 500);",
                     {}});
    }
    const bool runsTrimmed = above(2, 500);
    if (runsTrimmed) {
        session.run({"DELETE FROM sync_runs WHERE run_id NOT IN (SELECT run_id FROM sync_runs ORDER BY started_at DESC "
                     "LIMIT 500);",
                     {}});
    }
    // The text form of a timestamp sorts like the time ("yyyy-MM-dd HH:mm:ss...").
    const bool oldEvents = fields.size() < 4 || (!fields[3].empty() && fields[3] < cutoff);
    if (runsTrimmed || oldEvents) {
        session.run({"DELETE FROM sync_events WHERE run_id NOT IN (SELECT run_id FROM sync_runs) OR \"timestamp\" < "
                     "CAST(? AS TIMESTAMP);",
                     {text(cutoff)}});
    }
}

const char* const kTables[] = {"client_schema_migrations", "client_state",   "release_history",
                               "sync_runs",                "installed_files", "sync_events",
                               "client_defaults",          "endpoint_status", "manifest_audits"};

/// True when the schema's tables and migrations are there: the script then has nothing
/// to add and is not run. (Naming the tables in one statement fails at once, before any
/// row is read, when one of them is missing.)
bool schemaIsCurrent(DuckDBSession& session) {
    std::string tables;
    for (const char* table : kTables) {
        tables += tables.empty() ? "" : ", ";
        tables += table;
    }
    try {
        return session.queryCSV("SELECT 1 FROM " + tables +
                                    " LIMIT 0; SELECT COUNT(*) FROM client_schema_migrations WHERE version BETWEEN 1 "
                                    "AND " +
                                    std::to_string(ClientStatusStore::schemaVersion) + ";",
                                false) == std::to_string(ClientStatusStore::schemaVersion) + "\n";
    } catch (const std::exception&) {
        return false;  // a table is missing; anything worse shows when the script runs
    }
}

/// Database files whose schema this process has found current (or made current), by path
/// and file identity: a later write to the same file skips the check, which costs more
/// than a small write itself. A file replaced meanwhile (another device or inode) is
/// checked again, and a write that fails forgets its file.
class CurrentSchemaFiles {
public:
    using Key = std::tuple<std::string, dev_t, ino_t>;

    static CurrentSchemaFiles& shared() {
        static CurrentSchemaFiles files;
        return files;
    }

    /// The file's key, or nothing when it cannot be read.
    static std::optional<Key> keyOf(const fs::path& databaseURL) {
        struct stat status {};
        if (::stat(databaseURL.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return Key{databaseURL.string(), status.st_dev, status.st_ino};
    }

    bool contains(const Key& key) {
        std::lock_guard lock(mutex_);
        return keys_.count(key) != 0;
    }
    void add(const Key& key) {
        std::lock_guard lock(mutex_);
        keys_.insert(key);
    }
    void forget(const fs::path& databaseURL) {
        std::lock_guard lock(mutex_);
        std::erase_if(keys_, [&](const Key& key) { return std::get<0>(key) == databaseURL.string(); });
    }

private:
    std::mutex mutex_;
    std::set<Key> keys_;
};

/// Makes the open database's schema current (runs the script unless it already is); true
/// when it skipped the check for a file it has seen current before.
bool prepareSchema(DuckDBSession& session, const fs::path& databaseURL, bool mayTrustEarlierCheck) {
    CurrentSchemaFiles& files = CurrentSchemaFiles::shared();
    const std::optional<CurrentSchemaFiles::Key> key = CurrentSchemaFiles::keyOf(databaseURL);
    if (mayTrustEarlierCheck && key && files.contains(*key)) {
        return true;
    }
    if (!schemaIsCurrent(session)) {
        session.execute(ClientStatusStore::schemaScript(Clock::now()));
    }
    if (key) {
        files.add(*key);
    }
    return false;
}

}  // namespace

ClientStatusStore::Batch::Batch(const ClientStatusStore& store)
    : open_(std::make_unique<Open>(Open{store.databaseURL(), nullptr})), outer_(currentBatch) {
    currentBatch = open_.get();
}

ClientStatusStore::Batch::~Batch() {
    currentBatch = outer_;
}

// ---- values ----------------------------------------------------------------

std::string ClientStatusStore::databaseTimestamp(Clock::time_point time) {
    return platform::formatDatabaseTimestamp(time);
}

std::string ClientStatusStore::databaseTimestamp(const std::string& iso8601) {
    std::optional<Clock::time_point> time = platform::parseInternetDateTime(iso8601);
    return databaseTimestamp(time.value_or(Clock::now()));
}

std::string ClientStatusStore::leadingCharacters(const std::string& text, std::size_t characters) {
    if (text.size() <= characters && isValidUTF8(text)) {
        // At most `characters` bytes, so at most that many characters.
        return text;
    }
    const std::vector<std::u32string> clusters = characterClusters(text);
    std::string out;
    for (std::size_t i = 0; i < clusters.size() && i < characters; ++i) {
        for (char32_t cp : clusters[i]) {
            appendUTF8(out, cp);
        }
    }
    return out;
}

std::string ClientStatusStore::unreadableDatabaseWarning(const contracts::DuckDBSetAside& file) {
    const std::string movedTo = file.movedTo.string();
    switch (file.what) {
        case contracts::DuckDBSetAside::What::unreplayableLog:
            return "the local database's log could not be replayed into its database and was moved aside to " + movedTo +
                   "; the runs it recorded since the database's last checkpoint are in that file, not in the "
                   "database (" + file.reason + ")";
        case contracts::DuckDBSetAside::What::logWithoutDatabase:
            return "the local database's log was found without its database and was moved aside to " + movedTo +
                   "; a new database was made (" + file.reason + ")";
        case contracts::DuckDBSetAside::What::database:
            break;
    }
    return "the local database could not be read and was moved aside to " + movedTo + "; a new one was made (" +
           file.reason + ")";
}

std::string ClientStatusStore::schemaScript(Clock::time_point now) {
    const std::string at = "TIMESTAMP '" + databaseTimestamp(now) + "'";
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

// ---- writes ----------------------------------------------------------------

void ClientStatusStore::write(const std::function<void(DuckDBSession&)>& work, Landing landing) const {
    try {
        // A write whose schema check was skipped and that failed is made once more with the
        // check (the file may have lost a table behind this process's back). Every write
        // is a transaction or a single idempotent change, so it can be made again.
        for (const bool mayTrustEarlierCheck : {true, false}) {
            bool skippedCheck = false;
            try {
                writeOnce(work, landing, mayTrustEarlierCheck, skippedCheck);
                return;
            } catch (...) {
                CurrentSchemaFiles::shared().forget(databaseURL_);
                if (!skippedCheck) {
                    throw;
                }
            }
        }
    } catch (const contracts::DuckDBOpenStopped&) {
        throw;  // the run's stop: not a failure of the write
    } catch (const contracts::ContractValidationError& error) {
        throw contracts::ContractValidationError(std::string("duckdb write failed: ") + error.what());
    } catch (const fs::filesystem_error&) {
        throw;
    } catch (const std::exception& error) {
        throw contracts::ContractValidationError(std::string("duckdb write failed: ") + error.what());
    }
}

void ClientStatusStore::writeOnce(const std::function<void(DuckDBSession&)>& work, Landing landing,
                                  bool mayTrustEarlierCheck, bool& skippedCheck) const {
    Batch::Open* batch = currentBatch;
    if (batch != nullptr && batch->databaseURL == databaseURL_) {
        if (!batch->session) {
            std::unique_ptr<DuckDBSession> session = contracts::DuckDBDatabase(databaseURL_, false, schemaScript(Clock::now()), stop_).openSession();
            skippedCheck = prepareSchema(*session, databaseURL_, mayTrustEarlierCheck);
            batch->session = std::move(session);
        }
        try {
            work(*batch->session);
        } catch (...) {
            if (skippedCheck) {
                batch->session.reset();  // the next attempt opens it afresh, with the check
            }
            throw;
        }
        return;
    }
    contracts::DuckDBDatabase(databaseURL_, false, schemaScript(Clock::now()), stop_).withSession([&](DuckDBSession& session) {
        skippedCheck = prepareSchema(session, databaseURL_, mayTrustEarlierCheck);
        if (landing == Landing::file) {
            session.commitIntoFile();  // the file is closed after this one write
        } else {
            session.leaveLogForNextOpen();
        }
        work(session);
    });
}

void ClientStatusStore::prepare(std::stop_token stop) const {
    write([&](DuckDBSession& session) {
        if (stop.stop_requested()) {
            session.leaveLogForNextOpen();  // (gone when folded)
            session.foldLeftLog(leftLogFoldSize);
        } else {
            session.foldLeftLog();
        }
    });
}

void ClientStatusStore::recordClientState(const std::string& key, const std::string& value) const {
    write([&](DuckDBSession& session) {
        // One key: updated in place, inserted when it is new. (The upsert statement builds a
        // hash table for its conflict check, most of the work of a watcher's idle cycle.)
        // The key is part of the statement's text and the time is bound as microseconds
        // (the whole seconds that its text form holds): DuckDB plans a statement again at
        // every run when a parameter is compared with the key column or text is bound where
        // a timestamp goes, which was half the cost of the write. Kept on a kept file: the
        // watcher writes the same key every cycle.
        const Clock::time_point at = Clock::now();
        const std::string now = databaseTimestamp(at);
        const std::int64_t microseconds =
            std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count() * std::int64_t{1'000'000};
        if (session.run({"UPDATE client_state SET \"value\" = ?, updated_at = make_timestamp(?) WHERE \"key\" = " +
                             contracts::sqlStringLiteral(key) + ";",
                         {text(value), microseconds},
                         true}) == 0) {
            upsert(session, clientStateRows({{key, value}}, now));
        }
    });
}

std::vector<std::string> ClientStatusStore::record(const ClientStatusSnapshot& snapshot) const {
    std::vector<contracts::DuckDBSetAside> logged;
    write([&](DuckDBSession& session) {
        const Clock::time_point at = Clock::now();
        const std::string now = databaseTimestamp(at);
        const std::string runID = platform::makeUUIDv4();
        std::vector<std::pair<std::string, std::string>> state = {
            {"server_url", snapshot.serverURL},
            {"sync_state", rawValue(snapshot.state)},
            {"last_check", snapshot.checkedAt},
            {"minecraft_directory", snapshot.minecraftDirectory},
        };
        if (snapshot.serverReleaseID) {
            state.emplace_back("server_release_id", *snapshot.serverReleaseID);
        }
        if (snapshot.localReleaseID) {
            state.emplace_back("local_release_id", *snapshot.localReleaseID);
        }
        session.transaction([&] {
            upsert(session, clientStateRows(state, now));
            upsert(session, endpointRows({&snapshot.nginx, &snapshot.webTransport}));
            if (snapshot.serverReleaseID) {
                upsert(session, releaseSeenRow(*snapshot.serverReleaseID, now));
            }
            session.run(runRowStatement({text(runID), text(now), text(now), nullableText(snapshot.localReleaseID),
                                         nullableText(snapshot.serverReleaseID), text(rawValue(snapshot.state)),
                                         integer(0), integer(0), integer(0), nullableText(snapshot.errorMessage)}));
            upsert(session, defaultsRows(snapshot.defaultsHealth, now));
            logged = logSetAsideFiles(session, databaseURL_, runID, now);
            trimOldRows(session, at);
        });
    });
    return tellLogged(databaseURL_, logged);
}

std::vector<std::string> ClientStatusStore::record(const ClientSyncResult& r,
                                                  const std::vector<ClientDefaultHealthRow>& defaultsHealth,
                                                  const std::vector<contracts::FileInventoryEntry>& installedFiles,
                                                  const std::optional<std::string>& networkProtocol) const {
    std::vector<contracts::DuckDBSetAside> logged;
    write([&](DuckDBSession& session) {
        const Clock::time_point at = Clock::now();
        const std::string now = databaseTimestamp(at);
        const bool ok = r.result == "ok";
        const std::int64_t missing =
            ok ? std::max<std::int64_t>(r.manifestEntries - r.filesVerified, 0) : r.manifestEntries;
        session.transaction([&] {
            std::vector<std::pair<std::string, std::string>> state = {
                {"sync_state", r.result},
                {"last_sync", r.finishedAt},
                {"local_release_id", r.targetReleaseID},
                {"last_manifest_entries", std::to_string(r.manifestEntries)},
                {"last_files_verified", std::to_string(r.filesVerified)},
                {"last_files_downloaded", std::to_string(r.filesDownloaded)},
                {"last_files_quarantined", std::to_string(r.filesQuarantined)}};
            if (networkProtocol) {
                state.emplace_back("last_network_protocol", *networkProtocol);
            }
            upsert(session, clientStateRows(state, now));
            upsert(session, releaseInstalledRow(r.targetReleaseID, now));
            session.run(runRowStatement({text(r.runID), text(databaseTimestamp(r.startedAt)),
                                         text(databaseTimestamp(r.finishedAt)), nullableText(r.fromReleaseID),
                                         text(r.targetReleaseID), text(r.result), integer(r.filesVerified),
                                         integer(r.filesDownloaded), integer(r.filesQuarantined),
                                         ok ? DuckDBValue(std::monostate{}) : nullableText(r.message)}));
            session.run({"INSERT INTO sync_events (event_id, run_id, \"timestamp\", level, message, file_name) VALUES "
                         "(?, ?, CAST(? AS TIMESTAMP), ?, ?, NULL);",
                         {text(platform::makeUUIDv4()), text(r.runID), text(now), text(ok ? "info" : "error"),
                          text(r.message)}});
            upsert(session, {"manifest_audits",
                             {"audit_id", "release_id", "checked_at", "manifest_entries", "files_verified",
                              "files_missing_or_corrupt", "status", "source"},
                             {kText, kText, kTimestamp, kInteger, kInteger, kInteger, kText, "'sync'"},
                             1,
                             {"checked_at", "manifest_entries", "files_verified", "files_missing_or_corrupt", "status",
                              "source"},
                             {{text(r.runID), text(r.targetReleaseID), text(databaseTimestamp(r.finishedAt)),
                               integer(r.manifestEntries), integer(r.filesVerified), integer(missing), text(r.result)}},
                             true});
            logged = logSetAsideFiles(session, databaseURL_, r.runID, now);
            writeInstalledFiles(session, installedFiles, r.targetReleaseID, now);
            upsert(session, defaultsRows(defaultsHealth, now));
            trimOldRows(session, at);
        });
    }, Landing::log);
    return tellLogged(databaseURL_, logged);
}

std::vector<std::string> ClientStatusStore::recordSetAsides(const std::string& runID) const {
    if (contracts::DuckDBDatabase::setAsideFiles(databaseURL_).empty()) {
        return {};
    }
    std::vector<contracts::DuckDBSetAside> logged;
    write([&](DuckDBSession& session) {
        const std::string now = databaseTimestamp(Clock::now());
        // (this write's own open may add a move: it is in the list by now)
        session.transaction([&] { logged = logSetAsideFiles(session, databaseURL_, runID, now); });
    });
    return tellLogged(databaseURL_, logged);
}

std::vector<std::string> ClientStatusStore::untoldWarnings() const {
    ToldSetAsides& told = ToldSetAsides::shared();
    std::lock_guard lock(told.mutex);
    std::vector<std::string> warnings;
    for (const contracts::DuckDBSetAside& file : contracts::DuckDBDatabase::setAsideFiles(databaseURL_)) {
        if (told.movedTo[databaseURL_.string()].insert(file.movedTo.string()).second) {
            warnings.push_back(warningOf(file));
        }
    }
    return warnings;
}

}  // namespace marrowdale::client
