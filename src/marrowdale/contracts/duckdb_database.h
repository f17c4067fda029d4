#pragma once
// The only code that talks to DuckDB. Every call opens the database file on a
// connection of its own under one process-wide lock (the file is attached to one
// in-memory DuckDB instance that the process keeps), and a call that meets a
// busy, locked or conflicting database is tried up to five times in all; one whose
// open meets another process's lock keeps trying for a few seconds, asking that
// process to hand the file over (see KeepOpen).
// A DuckDBSession keeps one handle open for a batch of work (one open per
// sync run instead of one per statement). Every handle runs DuckDB with a
// small thread and memory budget: a desktop tool writes a few hundred rows.

#include "marrowdale/contracts/contract_validation_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marrowdale::contracts {

// A value bound to a "?" or "$n" parameter of a prepared statement.
using DuckDBValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct DuckDBStatement {
    std::string sql; // exactly one statement
    std::vector<DuckDBValue> parameters;
    // On a kept file (DuckDBDatabase::KeepOpen), the statement is prepared once and run
    // again from that plan. DuckDB plans a constant in a filter against the table's
    // statistics of the moment and does not plan a prepared statement again when the rows
    // change, so a kept plan may miss rows that came later, or take rows that a filter
    // would have refused: only for a statement that finds its rows by a text key written
    // in its SQL. A kept statement that changed no rows is dropped, and planned afresh at
    // its next run. Other statements are prepared for each run.
    bool keep = false;
};

// `text` as an SQL string literal: in single quotes, each single quote
// doubled. Invalid UTF-8 is replaced by U+FFFD (DuckDB refuses it); a NUL
// character is refused with a ContractValidationError. All text from outside
// that becomes part of SQL text goes through here.
std::string sqlStringLiteral(std::string_view text);

class DuckDBSession;

// An unreadable database file (with its log), or a log alone (its name ends in ".wal"),
// that a read-write call moved aside (see DuckDBDatabase).
struct DuckDBSetAside {
    enum class What {
        database,            // the database was damaged or no database: it went with its log
        unreplayableLog,     // the log could not be replayed into its database for its content
        logWithoutDatabase,  // the log was found without its database
    };
    std::filesystem::path movedTo;
    std::string reason;  // the failure that showed it unreadable or foreign
    What what = What::database;
};

// A DuckDB setting as duckdb_set_config takes it.
struct DuckDBSetting {
    const char* name;
    const char* value;
};

class DuckDBDatabase {
public:
    static constexpr int maximumAttempts = 5;
    // DuckDB settings of every handle: one worker thread, a bounded buffer pool.
    static constexpr const char* threadLimit = "1";
    static constexpr const char* memoryLimit = "128MB";
    // Block size of a database file that a call creates (DuckDB's default is 256 KiB).
    static constexpr const char* newFileBlockSize = "16384";
    // Storage format of a database file that a call creates. DuckDB's default is the 0.10
    // format, whose column statistics carry a 12 KiB distinct-count sketch per column that
    // every open reads and converts: most of the cost of opening the file for one small
    // write. Files made before keep their format.
    static constexpr const char* newFileStorageVersion = "v1.4.0";

    // The settings of the process's DuckDB instance: those that differ from DuckDB's
    // defaults (the limits above among them), and those restated at DuckDB's default value
    // (a setting given is looked up cheaper than one left at its default).
    static std::span<const DuckDBSetting> changedSettings();
    static std::span<const DuckDBSetting> restatedDefaults();

    // A read-write call never lets DuckDB make the file at its name: a missing file is made
    // under a temporary name beside it, `newFileScript` (statements separated by
    // semicolons; none when empty) is run and checkpointed in it, it is flushed to disk and
    // only then given its name, so a full disk or a crash never leaves a file half written
    // there. A file that does not open because its content is not a database DuckDB can
    // read (not a database file, cut short, a block whose checksum does not match) is
    // moved aside, never deleted, to "<name>.unreadable-<yyyyMMdd-HHmmss>" beside it (UTC;
    // its write-ahead log to that name + ".wal") and a new one is made the same way; see
    // setAsideFiles. The file and its log are one unit: a log found without its file, or one
    // that cannot be replayed into the file for its content (the log of another database),
    // is moved aside alone to "<name>.unreadable-<yyyyMMdd-HHmmss>.wal", never deleted,
    // before the file is made or opened again without it; a replay that fails on the
    // file's damage moves both. Damage found later by a call's statements sets the file and
    // its log aside the same way (once the file is closed), and the call is made again on a
    // new file. A file with a log beside it that a process may have left while it held the
    // pair open (any log but one a clean close of this layer left, with both files' bytes
    // still as that close left them) is first opened in a
    // child process, which replays the log and ends: when that ends the child by a crash
    // signal (DuckDB aborts the process on some damage found while it commits the replay,
    // past any handler), the file the child tried and its log are set aside instead of
    // being opened here. Only a clean open in the child lets this process open the pair; a
    // child stopped (by `stop`: DuckDBOpenStopped), timed out, ended otherwise or refused
    // fails the call with a text. A name that is a symbolic link stands for the
    // file it names: that file is tried, set aside beside itself and made anew, and the
    // link stays. What counts is
    // judgeDuckDBFailure's verdict: a failure of the system (no room, no permission, a lock,
    // an I/O error, a stale network share) moves nothing and is thrown as it is.
    // `stop` is the stop of the run or watcher that makes the calls on this object: a request
    // on it ends a trial open that one of them waits for, or its wait for the process-wide
    // lock while another call holds it, and that call fails with DuckDBOpenStopped. Each
    // call takes its own object's stop, whoever keeps the file open (KeepOpen) and whatever
    // other calls for the file take.
    DuckDBDatabase(std::filesystem::path databaseURL, bool readOnly, std::string newFileScript = {},
                   std::stop_token stop = {});

    const std::filesystem::path& databaseURL() const noexcept { return databaseURL_; }
    bool readOnly() const noexcept { return readOnly_; }
    const std::string& newFileScript() const noexcept { return newFileScript_; }
    const std::stop_token& stop() const noexcept { return stop_; }

    // The files that read-write calls for `database` moved aside in this process, oldest
    // first, until a caller forgets them (once it has told of them).
    static std::vector<DuckDBSetAside> setAsideFiles(const std::filesystem::path& database);
    // Forgets those of them in `told` (matched by where they went).
    static void forgetSetAsideFiles(const std::filesystem::path& database, const std::vector<DuckDBSetAside>& told);

    // Runs a script (statements separated by semicolons) and discards the result.
    void execute(const std::string& sql) const;
    // The result of the script's last statement as CSV text.
    std::string queryCSV(const std::string& sql, bool includeHeader) const;
    // The CSV text without header, trimmed at both ends.
    std::string queryScalar(const std::string& sql) const;
    // Runs prepared statements with bound parameters, in order, as one
    // transaction on one connection; retried as a whole like a script.
    void executeStatements(const std::vector<DuckDBStatement>& statements) const;
    // Runs `work` on one open session, retried as a whole (a fresh session each
    // time) when it fails with a transient failure, like a script.
    void withSession(const std::function<void(DuckDBSession&)>& work) const;
    // One session that stays open until it is destroyed; opening is retried
    // like every call, the work done on it is not.
    std::unique_ptr<DuckDBSession> openSession() const;

    // Makes the process's DuckDB instance now, unless it is made already, without
    // opening any database file: a caller with other work before its first call can
    // have that done meanwhile on another thread. Calls meanwhile wait for it only when
    // they need the instance (a KeepOpen does not).
    static void prepareProcessInstance();

    // While a KeepOpen lives, the database file stays open between the calls for it in
    // this process (each call still takes the process lock and a connection of its own),
    // instead of being opened and closed by every call; the last KeepOpen of the file
    // closes it. A call that fails closes it too, so the next call opens it afresh. Every
    // call for the file in this process, read-only ones included, uses the open file.
    // Commits meanwhile go to DuckDB's write-ahead log (on disk at each commit), which is
    // checkpointed at DuckDB's size threshold and when the file is closed (unless a call
    // that succeeded on it since it was opened asked to leave the log: see
    // leaveLogForNextOpen).
    // Another process that needs the file asks for it beside the file ("<file>.wanted"
    // holding its process id) when its open meets the lock: the keeping process sees the
    // request within a fraction of a second, closes the file once the call in progress
    // is done and opens it per call until the request is gone. For a loop that writes a
    // row every second for as long as it runs, or for a run that opens the file early on
    // another thread and writes its record after other work.
    // A keeper opens nothing itself: a trial open of the file takes the stop of the call
    // that makes it (see the constructor above).
    class KeepOpen {
    public:
        explicit KeepOpen(const DuckDBDatabase& database);
        ~KeepOpen();
        KeepOpen(const KeepOpen&) = delete;
        KeepOpen& operator=(const KeepOpen&) = delete;

    private:
        std::string path_;
        bool readOnly_;
    };

private:
    template <typename Work>
    auto withRetries(Work&& work) const -> decltype(work());

    std::filesystem::path databaseURL_;
    bool readOnly_;
    std::string newFileScript_;
    std::stop_token stop_;
};

// One open database handle and connection, holding the process-wide lock
// until it is destroyed. Any other DuckDB access of this layer on the same
// thread meanwhile fails at once ("duckdb is already open on this thread")
// instead of waiting for itself. Made by DuckDBDatabase::withSession and
// DuckDBDatabase::openSession.
class DuckDBSession {
public:
    // Takes the process-wide lock, creates the database's folder (read-write
    // only) and opens it: one attempt.
    explicit DuckDBSession(const DuckDBDatabase& database);
    ~DuckDBSession();
    DuckDBSession(const DuckDBSession&) = delete;
    DuckDBSession& operator=(const DuckDBSession&) = delete;

    // Runs a script and discards the result.
    void execute(const std::string& sql);
    // The result of the script's last statement as CSV text.
    std::string queryCSV(const std::string& sql, bool includeHeader);
    // One prepared statement with bound parameters; the number of rows it changed.
    std::int64_t run(const DuckDBStatement& statement);
    // Appends rows (values in column order) to a table through DuckDB's
    // appender; `catalog` "temp" names a temporary table.
    void append(const std::string& catalog, const std::string& table,
                const std::vector<std::vector<DuckDBValue>>& rows);
    // From now on until the session ends, each commit writes its changes straight into the
    // database file (DuckDB checkpoints at the commit) instead of into the write-ahead log:
    // for a session that closes the file right after its write, which would checkpoint the
    // log then anyway. Saves the log's write and flush, and the second pass over the change.
    void commitIntoFile();
    // When this session ends without an error, closing the file leaves its write-ahead log
    // (on disk since each commit) beside it instead of checkpointing the log into the file:
    // the next open replays it. For a last write whose caller exits right after it; the
    // checkpoint is then made by the next process's foldLeftLog (or by DuckDB at its log
    // size threshold, or when another process closes the file). On a kept file (KeepOpen)
    // the last keeper's close leaves it.
    void leaveLogForNextOpen();
    // Checkpoints the write-ahead log that an earlier session left beside the file, if
    // any, into the file; with `atLeast`, only a log of at least that many bytes.
    void foldLeftLog(std::uintmax_t atLeast = 0);
    // Runs `work` between BEGIN TRANSACTION and COMMIT; rolls back and
    // passes the error on when it fails.
    void transaction(const std::function<void()>& work);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Read-only reader of the views in the schema "reporting".
class DuckDBReportingClient {
public:
    explicit DuckDBReportingClient(std::string databasePath) : databasePath_(std::move(databasePath)) {}

    const std::string& databasePath() const noexcept { return databasePath_; }

    std::string queryCSV(const std::string& sql) const;
    std::int64_t countRows(const std::string& reportingView) const;

private:
    std::string databasePath_;
};

// A call that waited for a trial of the file (see DuckDBDatabase's constructor), or for
// the process-wide lock, when its own stop was requested: the file was not opened.
class DuckDBOpenStopped : public ContractValidationError {
public:
    using ContractValidationError::ContractValidationError;
};

// What a failure of DuckDB says went wrong, read from DuckDB's own texts as whole phrases
// (in any letter case); the one verdict every part of this layer and its callers act on.
enum class DuckDBFailure {
    // Another process holds the file: DuckDB's file lock.
    lock,
    // A transaction met another one, or the file or a resource was busy.
    conflict,
    // The write-ahead log cannot be replayed for its own content: the log of another
    // database or of another version of it, or a corrupt log.
    logContent,
    // The database file's content is damaged: not a database file, cut short, a block
    // whose checksum does not match, a cut metadata chain, rows that do not fit their
    // table. Named during the log's replay too ("Failure while replaying WAL file" comes
    // before every failure of the replay).
    databaseDamage,
    // Anything else: a failure of the system (space, permission, I/O, a stale or timed-out
    // network share), an error of the statement itself.
    other,
};

// The verdict on `text`, the text of a failure of DuckDB, or one that quotes it after
// prefixes of its own. `path`, the database file's path when known, is left out of the
// reading (DuckDB quotes it, and a path may hold any of the phrases looked for).
DuckDBFailure judgeDuckDBFailure(std::string_view text, std::string_view path = {});

// True when the failure is a lock or a conflict (judgeDuckDBFailure): worth another try.
bool isTransientDuckDBFailure(std::string_view text);

} // namespace marrowdale::contracts
