#pragma once
// The process's DuckDB instance and the process-wide lock that every call of the DuckDB
// access layer holds. Internal to the layer (its duckdb_*.cpp sources): the public
// interface is duckdb_database.h.

#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/contracts/duckdb_library.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

namespace marrowdale::contracts::duckdb_detail {

// Takes the process lock for the current thread. The lock is held briefly, but for the
// trial open of a file (a child process, up to its time limit: see TrialUnderLock): a
// request on `stop` while the call that holds the lock waits for a trial ends this wait,
// and the call fails with DuckDBOpenStopped.
class ProcessLockHolder {
public:
    explicit ProcessLockHolder(const std::stop_token& stop = {});
    ~ProcessLockHolder();
    ProcessLockHolder(ProcessLockHolder&& other) noexcept : holds_(std::exchange(other.holds_, false)) {}
    ProcessLockHolder& operator=(ProcessLockHolder&&) = delete;

private:
    bool holds_ = false;
};

// While it lives, the call that holds the process lock waits for a trial open of a file.
class TrialUnderLock {
public:
    TrialUnderLock();
    ~TrialUnderLock();
    TrialUnderLock(const TrialUnderLock&) = delete;
    TrialUnderLock& operator=(const TrialUnderLock&) = delete;
};

[[noreturn]] void fail(const std::string& message);

class Result {
public:
    Result() = default;
    ~Result() { duckdb_destroy_result(&result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    duckdb_result* get() { return &result_; }

private:
    duckdb_result result_{};
};

// Opens a database handle for `path` (":memory:" for the shared instance), loading the
// DuckDB library first if no handle was opened before; the failure texts are those of
// one attempt.
duckdb_database openHandle(const std::string& path, bool readOnly);

bool runQuietly(duckdb_connection connection, const char* sql);

// The process's DuckDB instance: in memory, opened at first use and kept for the life of
// the process. Database files are attached to it for a call and detached after it, so a
// file is opened, locked and closed per call as with a handle of its own, but the
// instance itself is never torn down: closing an instance hands all of its memory back to
// the system at once (an allocator purge and a heap trim, a few thousand madvise calls),
// which cost ten times the work of the write. Used under the process lock only.
struct SharedInstance {
    duckdb_database database = nullptr;
    std::uint64_t nextAlias = 1;
    // Files that stay attached between calls while a keeper asks for it: path and mode to
    // (alias, keepers).
    struct Attachment {
        std::string alias;
        int keepers = 0;
        bool attached = false;
        // The connection the calls share while the file is kept (made by the first call,
        // with the file as its default database).
        duckdb_connection connection = nullptr;
        // Statements prepared on that connection, by their text (a loop runs the same few).
        std::map<std::string, duckdb_prepared_statement> statements;
        static constexpr std::size_t maximumStatements = 16;
        // A statement that changed the catalog ran on the connection since its last
        // transaction statement.
        bool catalogChanged = false;
        // A call that succeeded on the file since it was opened asked to leave the
        // write-ahead log at close (DuckDBSession::leaveLogForNextOpen): the last keeper's
        // close leaves it.
        bool leavesLog = false;

        // Marks the file no longer kept attached and closes the shared connection (the
        // caller detaches the file).
        void close() {
            forgetStatements();
            catalogChanged = false;
            leavesLog = false;
            if (connection != nullptr) {
                duckdb_disconnect(&connection);
            }
            attached = false;
        }
        void forgetStatements() {
            for (auto& entry : statements) {
                duckdb_destroy_prepare(&entry.second);
            }
            statements.clear();
        }
    };
    std::map<std::pair<std::string, bool>, Attachment> kept;

    duckdb_database get();
    // After a detach that failed, nothing attached can be trusted: the next call starts a
    // new instance (closing this one releases every file it held). Keepers stay: their
    // files are attached again by the next call.
    void reset() {
        for (auto& entry : kept) {
            entry.second.close();
        }
        if (database != nullptr) {
            duckdb_close(&database);
        }
    }
};

SharedInstance& sharedInstance();

// Detaches `alias` on a connection of its own; false when DuckDB refused. Detaching
// checkpoints the file's write-ahead log into it unless `checkpoint` is false: the log
// then stays beside the file, on disk since each commit, and the next open replays it.
bool detach(duckdb_database database, const std::string& alias, bool checkpoint = true);

} // namespace marrowdale::contracts::duckdb_detail
