/*
 * Implements a database session: a process lock and a connection held together, with scripts,
 * single statements, bulk appends, checkpoint control and transactions on top. SQL text goes
 * through the script runner, parameterised statements through the prepared path, and bulk rows
 * through a DuckDB appender that bypasses SQL. All of them share the one connection in the
 * session's state, so a transaction opened here also covers the work done through the other
 * methods.
 */
#include "marrowdale/contracts/duckdb_database.h"

#include "marrowdale/contracts/duckdb_statements.h"
#include "marrowdale/contracts/utf8_text.h"

#include <filesystem>
#include <variant>

namespace marrowdale::contracts::duckdb_detail {

namespace {

// Runs while the connection's arguments are evaluated, so the folder exists before the file is
// opened. A read-only database gets no folder made for it.
const std::filesystem::path& withFolder(const DuckDBDatabase& database) {
    if (!database.readOnly() && database.databaseURL().has_parent_path()) {
        std::filesystem::create_directories(database.databaseURL().parent_path());
    }
    return database.databaseURL();
}

// Owns a DuckDB appender for one table. Rows are buffered, so a bad value may surface only at
// flush, which must be called last: the destructor ignores the outcome.
class Appender {
public:
    Appender(const Connection& connection, const std::string& catalog, const std::string& table) {
        // An empty catalog is passed as null, which leaves the choice of catalog to DuckDB.
        if (duckdb_appender_create_ext(connection.get(), catalog.empty() ? nullptr : catalog.c_str(), nullptr,
                                       table.c_str(), &appender_) != DuckDBSuccess) {
            failHere();
        }
    }
    ~Appender() { duckdb_appender_destroy(&appender_); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    // Values go in column order. A row with too few values is refused when it is ended, one with
    // too many when the extra value is appended.
    void appendRow(const std::vector<DuckDBValue>& row) {
        if (duckdb_appender_begin_row(appender_) != DuckDBSuccess) {
            failHere();
        }
        for (const DuckDBValue& value : row) {
            duckdb_state state = DuckDBError;
            if (std::holds_alternative<std::monostate>(value)) {
                state = duckdb_append_null(appender_);
            } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
                state = duckdb_append_int64(appender_, *number);
            } else if (const auto* real = std::get_if<double>(&value)) {
                state = duckdb_append_double(appender_, *real);
            } else {
                const std::string text = decodeUTF8Lossy(std::get<std::string>(value));
                state = duckdb_append_varchar_length(appender_, text.data(), text.size());
            }
            if (state != DuckDBSuccess) {
                failHere();
            }
        }
        if (duckdb_appender_end_row(appender_) != DuckDBSuccess) {
            failHere();
        }
    }
    void flush() {
        if (duckdb_appender_flush(appender_) != DuckDBSuccess) {
            failHere();
        }
    }

private:
    [[noreturn]] void failHere() const {
        const char* error = appender_ != nullptr ? duckdb_appender_error(appender_) : nullptr;
        fail(std::string("duckdb query failed: ") + (error != nullptr ? error : "unknown DuckDB error"));
    }
    duckdb_appender appender_ = nullptr;
};

} // namespace

} // namespace marrowdale::contracts::duckdb_detail

namespace marrowdale::contracts {

struct DuckDBSession::State {
    explicit State(const DuckDBDatabase& database)
        : processLock(database.stop()),
          connection(duckdb_detail::withFolder(database), database.readOnly(), database.newFileScript(),
                     database.stop()) {}
    // Runs before the members are destroyed, so the connection is still open for the reset.
    ~State() {
        if (commitsIntoFile) {
            // The setting belongs to the process's instance: the next caller gets the default.
            duckdb_detail::runQuietly(connection.get(), "RESET checkpoint_threshold;");
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Declared first: released last, after the connection has closed.
    duckdb_detail::ProcessLockHolder processLock;
    duckdb_detail::Connection connection;
    bool commitsIntoFile = false;
};

DuckDBSession::DuckDBSession(const DuckDBDatabase& database) : state_(std::make_unique<State>(database)) {}

DuckDBSession::~DuckDBSession() = default;

void DuckDBSession::execute(const std::string& sql) {
    (void)duckdb_detail::run(state_->connection, sql, false);
}

std::string DuckDBSession::queryCSV(const std::string& sql, bool includeHeader) {
    return duckdb_detail::run(state_->connection, sql, includeHeader);
}

std::int64_t DuckDBSession::run(const DuckDBStatement& statement) {
    return duckdb_detail::runPrepared(state_->connection, statement);
}

void DuckDBSession::append(const std::string& catalog, const std::string& table,
                           const std::vector<std::vector<DuckDBValue>>& rows) {
    duckdb_detail::Appender appender(state_->connection, catalog, table);
    for (const auto& row : rows) {
        appender.appendRow(row);
    }
    appender.flush();
}

// With a threshold of zero bytes, each commit checkpoints the log into the database file. The flag
// is set only after the setting took effect, so the destructor resets nothing it did not change.
void DuckDBSession::commitIntoFile() {
    if (state_->connection.staysOpen()) {
        return;  // kept open: the commits go to the log, checkpointed when the file is closed
    }
    execute("SET checkpoint_threshold = '0b';");
    state_->commitsIntoFile = true;
}

void DuckDBSession::leaveLogForNextOpen() {
    state_->connection.leaveLogAtClose();
}

// Checkpoints only a log of at least the given size: with 1000, a log of 999 bytes stays and one
// of 1000 is folded in. A log that is absent or cannot be measured is left alone, without an
// error.
void DuckDBSession::foldLeftLog(std::uintmax_t atLeast) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(state_->connection.path() + ".wal", missing);
    if (!missing && size >= atLeast) {
        execute("CHECKPOINT;");
    }
}

// Commits if the work returns and rolls back if it, or the commit itself, throws; the caller then
// gets the original exception. BEGIN stands outside the try, so a refused BEGIN, as inside an open
// transaction, rolls nothing back.
void DuckDBSession::transaction(const std::function<void()>& work) {
    execute("BEGIN TRANSACTION;");
    try {
        work();
        execute("COMMIT;");
    } catch (...) {
        duckdb_detail::Result ignored;
        // Sent directly rather than through execute, whose own failure would replace the exception
        // being handled. That path also skips the report to the connection, hence the explicit
        // call that follows.
        duckdb_query(state_->connection.get(), "ROLLBACK;", ignored.get()); // the result (and any error) is dropped
        state_->connection.forgetStatementsAfter(DUCKDB_STATEMENT_TYPE_TRANSACTION);
        throw;
    }
}

} // namespace marrowdale::contracts
