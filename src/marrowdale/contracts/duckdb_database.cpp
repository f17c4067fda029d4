#include "marrowdale/contracts/duckdb_database.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_library.h"
#include "marrowdale/contracts/utf8_text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace marrowdale::contracts {

namespace {

std::mutex& processLock() {
    static std::mutex lock;
    return lock;
}

// Set while this thread holds the process lock: the lock is not reentrant.
thread_local bool holdsProcessLock = false;

// Takes the process lock for the current thread.
class ProcessLockHolder {
public:
    ProcessLockHolder() {
        if (holdsProcessLock) {
            throw ContractValidationError("duckdb is already open on this thread");
        }
        lock_ = std::unique_lock<std::mutex>(processLock());
        holdsProcessLock = true;
    }
    ~ProcessLockHolder() {
        if (lock_.owns_lock()) {
            holdsProcessLock = false;
        }
    }
    ProcessLockHolder(ProcessLockHolder&& other) noexcept : lock_(std::move(other.lock_)) {}
    ProcessLockHolder& operator=(ProcessLockHolder&&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

[[noreturn]] void fail(const std::string& message) {
    throw ContractValidationError(message);
}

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

// The optimizer passes a statement skips: they pay off on large tables and joins of many
// tables, and only cost planning time on the few hundred rows of this database, whose
// statements join two tables at most (the join order pass alone was a tenth of the work of
// a run's record). Every pass keeps a statement's result; only its plan differs.
constexpr const char* kSkippedOptimizers =
    "join_order,build_side_probe_side,compressed_materialization,late_materialization,sum_rewriter,"
    "join_filter_pushdown,common_subexpressions";

// Settings of the process's DuckDB instance that differ from DuckDB's defaults: one worker
// thread and a bounded buffer pool (a thread per core and 80% of the memory are sized for
// analytics, not for a few hundred rows per run), no extension fetched or loaded behind the
// caller's back, and no FSST string compression: trying it on every string column a
// checkpoint writes builds and zeroes a symbol table of its own each time, a quarter of the
// memory a sync run touches, to save a few kilobytes on tables of a few hundred rows; fewer
// optimizer passes (above).
constexpr DuckDBSetting kChangedSettings[] = {{"threads", DuckDBDatabase::threadLimit},
                                              {"memory_limit", DuckDBDatabase::memoryLimit},
                                              {"autoinstall_known_extensions", "false"},
                                              {"autoload_known_extensions", "false"},
                                              {"disabled_compression_methods", "fsst"},
                                              {"disabled_optimizers", kSkippedOptimizers}};

// The settings that planning and running a statement look up (a few hundred times in a
// run's record), each given its default value: DuckDB makes the value of a setting that was
// never given anew at every look-up (parsing its type and its default text, then casting),
// ten times the cost of finding a given one. Each must stay DuckDB's own default: a DuckDB
// release that changes one is caught by a test that compares them with a plain instance.
constexpr DuckDBSetting kRestatedDefaults[] = {{"debug_verify_vector", "NONE"},
                                               {"old_implicit_casting", "false"},
                                               {"preserve_insertion_order", "true"},
                                               {"default_collation", ""},
                                               {"produce_arrow_string_view", "false"},
                                               {"arrow_output_version", "1.0"},
                                               {"arrow_output_list_view", "false"},
                                               {"arrow_lossless_conversion", "false"},
                                               {"arrow_large_buffer_size", "false"},
                                               {"preserve_identifier_case", "true"},
                                               {"integer_division", "false"},
                                               {"prefer_range_joins", "false"},
                                               {"late_materialization_max_rows", "50"},
                                               {"immediate_transaction_mode", "false"},
                                               {"debug_force_no_cross_product", "false"},
                                               {"dynamic_or_filter_threshold", "50"},
                                               {"scalar_subquery_error_on_multiple_rows", "true"},
                                               {"index_scan_percentage", "0.001"},
                                               {"index_scan_max_count", "2048"}};

// Closes a DuckDB database handle and frees what opening it left behind.
void closeHandle(duckdb_config& config, duckdb_database& database, char*& openError) {
    if (database != nullptr) {
        duckdb_close(&database);
    }
    if (openError != nullptr) {
        duckdb_free(openError);
        openError = nullptr;
    }
    if (config != nullptr) {
        duckdb_destroy_config(&config);
    }
}

// Opens a database handle for `path` (":memory:" for the shared instance), loading the
// DuckDB library first if no handle was opened before; the failure texts are those of
// one attempt.
duckdb_database openHandle(const std::string& path, bool readOnly) {
    loadDuckDBLibrary();
    duckdb_config config = nullptr;
    duckdb_database database = nullptr;
    char* openError = nullptr;
    if (duckdb_create_config(&config) != DuckDBSuccess || config == nullptr) {
        closeHandle(config, database, openError);
        fail("duckdb config creation failed");
    }
    if (readOnly && duckdb_set_config(config, "access_mode", "READ_ONLY") != DuckDBSuccess) {
        closeHandle(config, database, openError);
        fail("duckdb readonly config failed");
    }
    for (const std::span<const DuckDBSetting> settings :
         {DuckDBDatabase::changedSettings(), DuckDBDatabase::restatedDefaults()}) {
        for (const DuckDBSetting& setting : settings) {
            if (duckdb_set_config(config, setting.name, setting.value) != DuckDBSuccess) {
                closeHandle(config, database, openError);
                fail("duckdb config creation failed");
            }
        }
    }
    if (duckdb_open_ext(path.c_str(), &database, config, &openError) != DuckDBSuccess || database == nullptr) {
        std::string message = "duckdb open failed: ";
        message += openError != nullptr ? std::string(openError) : path;
        closeHandle(config, database, openError);
        fail(message);
    }
    duckdb_database opened = database;
    database = nullptr;
    closeHandle(config, database, openError);
    return opened;
}

bool runQuietly(duckdb_connection connection, const char* sql) {
    duckdb_result result{};
    const bool ok = duckdb_query(connection, sql, &result) == DuckDBSuccess;
    duckdb_destroy_result(&result);
    return ok;
}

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

SharedInstance& sharedInstance() {
    static auto* instance = new SharedInstance();  // never destroyed: see above
    return *instance;
}

// The instance made ahead of the first call (DuckDBDatabase::prepareProcessInstance) under
// a lock of its own, not the process lock: calls that need no instance yet (KeepOpen) do
// not wait for it, and a call that needs it waits for the start in progress.
struct InstanceAhead {
    std::mutex making;
    duckdb_database made = nullptr;  // not yet taken by the shared instance
    bool taken = false;              // the shared instance has had one: none is made ahead
};

InstanceAhead& instanceAhead() {
    static auto* ahead = new InstanceAhead();  // never destroyed, like the instance
    return *ahead;
}

duckdb_database SharedInstance::get() {
    if (database == nullptr) {
        InstanceAhead& ahead = instanceAhead();
        std::lock_guard making(ahead.making);
        ahead.taken = true;
        database = ahead.made != nullptr ? std::exchange(ahead.made, nullptr) : openHandle(":memory:", false);
    }
    return database;
}

// Detaches `alias` on a connection of its own; false when DuckDB refused. Detaching
// checkpoints the file's write-ahead log into it unless `checkpoint` is false: the log
// then stays beside the file, on disk since each commit, and the next open replays it.
bool detach(duckdb_database database, const std::string& alias, bool checkpoint = true) {
    duckdb_connection connection = nullptr;
    if (duckdb_connect(database, &connection) != DuckDBSuccess || connection == nullptr) {
        return false;
    }
    // The setting belongs to the instance: it is on again for every other file.
    const bool skips = !checkpoint && runQuietly(connection, "PRAGMA disable_checkpoint_on_shutdown;");
    const bool ok = runQuietly(connection, ("DETACH DATABASE IF EXISTS \"" + alias + "\";").c_str());
    if (skips) {
        runQuietly(connection, "PRAGMA enable_checkpoint_on_shutdown;");
    }
    duckdb_disconnect(&connection);
    return ok;
}

// ---- hand-off between processes ----------------------------------------------
//
// DuckDB lets one process at a time have a file open for writing (and none for reading
// meanwhile). A process that keeps a file open between calls therefore hands it over when
// another process asks: a process whose open meets another process's lock leaves a
// request beside the file ("<file>.wanted", holding its process id) and tries again for
// a while; the keeping process is told of the request (or looks every second), closes the file
// (checkpointing its log) and opens it per call, not keeping it, until the request is
// gone. The requester takes its request away when its call is done or it gives up. A
// request from a process that no longer runs, or left long ago, counts for nothing.

using SteadyClock = std::chrono::steady_clock;

// How long a call waits for another process to let a file go.
constexpr auto kHandOffWait = std::chrono::seconds(6);
// How often a keeping process looks for requests between its calls when it cannot be
// told of files written beside the kept file (each call on a kept file looks too).
constexpr auto kRequestPoll = std::chrono::seconds(1);
// How often a keeping process that is told of files written beside the kept file looks
// for requests all the same.
constexpr auto kRequestIdleLook = std::chrono::seconds(60);
// A request not renewed for this long is taken for left over.
constexpr std::time_t kRequestLifetimeSeconds = 60;

std::string requestFile(const std::string& path) {
    return path + ".wanted";
}

// A request left beside a file: its text (at most 23 bytes) and when it was last written.
struct Request {
    std::string text;
    std::time_t writtenAt = 0;
};

// The request beside `path`; nothing when there is none, or it is not a regular file with text.
std::optional<Request> readRequest(const std::string& path) {
    const int fd = ::open(requestFile(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    char text[24] = {};
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        length = ::read(fd, text, sizeof text - 1);
    }
    ::close(fd);
    if (length <= 0) {
        return std::nullopt;
    }
    return Request{std::string(text, static_cast<std::size_t>(length)), status.st_mtime};
}

// The process that asks for `path`, when a live process other than this one does.
bool anotherProcessAsks(const std::string& path) {
    const std::optional<Request> request = readRequest(path);
    if (!request || std::time(nullptr) - request->writtenAt > kRequestLifetimeSeconds) {
        return false;
    }
    const char* const first = request->text.data();
    const char* const last = first + request->text.size();
    long long pid = 0;
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc() || (end != last && *end != '\n') || pid <= 1 || pid == ::getpid() ||
        pid != static_cast<pid_t>(pid)) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The failure of an open that met another process's lock on the file.
bool isOpenLockFailure(std::string_view text) {
    return text.rfind("duckdb open failed: ", 0) == 0 && isTransientDuckDBFailure(text);
}

// This process's side of the hand-off: the requests it left, and for the files it keeps
// open, a thread that looks for other processes' requests.
class HandOff {
public:
    static HandOff& shared() {
        static auto* handOff = new HandOff();  // never destroyed: its thread may still wait
        return *handOff;
    }

    // Leaves (or renews) this process's request for `path`.
    void ask(const std::string& path) {
        const int fd = ::open(requestFile(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;  // (a folder this process may not write: it can only wait)
        }
        const std::string text = std::to_string(::getpid()) + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (written) {
            std::lock_guard lock(mutex_);
            asked_.insert(path);
        }
    }

    // Takes this process's request for `path` away, unless another process's replaced it.
    void withdraw(const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            if (asked_.erase(path) == 0) {
                return;
            }
        }
        const std::optional<Request> request = readRequest(path);
        if (request && request->text == std::to_string(::getpid()) + "\n") {
            ::unlink(requestFile(path).c_str());
        }
    }

    // Whether another process asked for `path`, as last seen (only for files kept open).
    bool wanted(const std::string& path) {
        std::lock_guard lock(mutex_);
        return wanted_.count(path) > 0;
    }
    // Looks again whether another process asks for kept `path`.
    bool refresh(const std::string& path) {
        const bool asks = anotherProcessAsks(path);
        std::lock_guard lock(mutex_);
        if (asks && watched_.count(path) > 0) {
            wanted_.insert(path);
        } else {
            wanted_.erase(path);
        }
        return asks;
    }

    // `path` is kept open (under the process lock): look for requests for it.
    void watch(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++watched_[path];
        (void)watchFolders();
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }
    void unwatch(const std::string& path) {
        std::lock_guard lock(mutex_);
        const auto found = watched_.find(path);
        if (found != watched_.end() && --found->second <= 0) {
            watched_.erase(found);
            wanted_.erase(path);
        }
    }

private:
    HandOff() = default;

    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<std::string> asked_;
    std::map<std::string, int> watched_;
    std::set<std::string> wanted_;
    std::thread thread_;
    // Notifications of files written in the kept files' folders (-1 when there are none),
    // and the folders watched. Watches are never removed: an event for a file no longer
    // kept costs one look.
    int notifications_ = -1;
    std::set<std::string> watchedFolders_;

    // Asks to be told when a file is written in the folder of each kept file, instead of
    // looking for requests every second: an idle keeper then does not wake at all. False
    // while a folder cannot be watched (not made yet, or no notifications here). Under
    // mutex_.
    bool watchFolders() {
        if (notifications_ < 0) {
            notifications_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (notifications_ < 0) {
                return false;
            }
        }
        bool all = true;
        for (const auto& entry : watched_) {
            std::string folder = std::filesystem::path(entry.first).parent_path().string();
            if (folder.empty()) {
                folder = ".";
            }
            if (watchedFolders_.count(folder) == 0) {
                if (::inotify_add_watch(notifications_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
                    all = false;
                } else {
                    watchedFolders_.insert(folder);
                }
            }
        }
        return all;
    }
};

// Closes `path` where it is kept attached: another process asked for it. Under the
// process lock.
void letGo(const std::string& path) {
    SharedInstance& shared = sharedInstance();
    for (auto& [key, attachment] : shared.kept) {
        if (key.first != path || !attachment.attached) {
            continue;
        }
        attachment.close();
        if (!detach(shared.get(), attachment.alias)) {
            shared.reset();
            return;
        }
    }
}

void HandOff::run() {
    std::unique_lock lock(mutex_);
    // Folders watched when requests were last looked for: a request left in a folder
    // before its watch began is looked for before waiting to be told.
    std::size_t foldersLookedIn = 0;
    for (;;) {
        if (watched_.empty()) {
            wake_.wait(lock, [this] { return !watched_.empty(); });
        } else if (!watchFolders()) {
            wake_.wait_for(lock, kRequestPoll);
        } else if (watchedFolders_.size() == foldersLookedIn) {
            // Until a file is written in a watched folder (a request left or renewed);
            // a request that is taken away or whose process ends is seen by the next call
            // on the file, as every call looks.
            const int notifications = notifications_;
            lock.unlock();
            pollfd ready{notifications, POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kRequestIdleLook).count()));
            char events[4096];
            while (::read(notifications, events, sizeof events) > 0) {
            }
            lock.lock();
        }
        foldersLookedIn = watchedFolders_.size();
        std::vector<std::string> paths;
        for (const auto& entry : watched_) {
            paths.push_back(entry.first);
        }
        lock.unlock();
        std::set<std::string> asking;
        for (const std::string& path : paths) {
            if (anotherProcessAsks(path)) {
                asking.insert(path);
            }
        }
        lock.lock();
        // Marked first, so that no call keeps the file again meanwhile; then closed once
        // the call in progress (if any) is done.
        wanted_ = asking;
        if (asking.empty()) {
            continue;
        }
        lock.unlock();
        try {
            ProcessLockHolder guard;
            for (const std::string& path : asking) {
                letGo(path);
            }
        } catch (const std::exception&) {
            // (no call of this layer runs on this thread)
        }
        lock.lock();
    }
}

// Statements after which the catalog may differ from the one earlier statements were
// planned against.
bool changesTheCatalog(duckdb_statement_type type) {
    switch (type) {
        case DUCKDB_STATEMENT_TYPE_CREATE:
        case DUCKDB_STATEMENT_TYPE_ALTER:
        case DUCKDB_STATEMENT_TYPE_DROP:
        case DUCKDB_STATEMENT_TYPE_CREATE_FUNC:
        case DUCKDB_STATEMENT_TYPE_ATTACH:
        case DUCKDB_STATEMENT_TYPE_DETACH:
            return true;
        default:
            return false;
    }
}

// One connection to one database file, closed in every case. The file is attached to the
// shared instance (and detached at the end unless a keeper holds it); a path that is not
// UTF-8 text cannot be named in SQL and gets a handle of its own instead. While the file
// is kept attached, the calls share one connection that stays open with it.
class Connection {
public:
    Connection(const std::filesystem::path& path, bool readOnly) : path_(path.string()), readOnly_(readOnly) {
        if (!isValidUTF8(path_)) {
            ownDatabase_ = openHandle(path_, readOnly_);
            connect(ownDatabase_);
            return;
        }
        SharedInstance& shared = sharedInstance();
        database_ = shared.get();
        SharedInstance::Attachment* kept = keptAttachment();
        const bool wanted = kept != nullptr && HandOff::shared().refresh(path_);
        if (kept != nullptr && kept->attached) {
            alias_ = kept->alias;
            if (kept->connection != nullptr) {
                connection_ = kept->connection;
                shared_ = kept;
                return;
            }
            connect(database_);
        } else {
            connect(database_);
            alias_ = "marrowdale_" + std::to_string(shared.nextAlias++);
            if (const std::optional<std::string> error = attach()) {
                alias_.clear();
                cleanUp(false);
                const std::string message = "duckdb open failed: " + (error->empty() ? path_ : *error);
                if (isOpenLockFailure(message)) {
                    HandOff::shared().ask(path_);
                }
                fail(message);
            }
            if (kept != nullptr && !wanted) {
                kept->alias = alias_;
                kept->attached = true;
            }
        }
        if (!runQuietly(connection_, ("USE \"" + alias_ + "\";").c_str())) {
            cleanUp(false);
            fail("duckdb connect failed: " + path_);
        }
        if (kept != nullptr && kept->attached && kept->alias == alias_ && kept->connection == nullptr) {
            kept->connection = connection_;
            shared_ = kept;
        }
    }
    ~Connection() { cleanUp(std::uncaught_exceptions() == uncaught_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    duckdb_connection get() const { return connection_; }
    const std::string& path() const { return path_; }

    // `sql` prepared on the shared connection of a kept file, prepared at its first use;
    // null on a connection of the call's own, when the statement does not prepare (the
    // caller reports why) or when enough statements are kept already.
    duckdb_prepared_statement preparedOnce(const std::string& sql) const {
        if (shared_ == nullptr) {
            return nullptr;
        }
        auto& statements = shared_->statements;
        if (const auto found = statements.find(sql); found != statements.end()) {
            return found->second;
        }
        duckdb_prepared_statement statement = nullptr;
        if (statements.size() >= SharedInstance::Attachment::maximumStatements ||
            duckdb_prepare(connection_, sql.c_str(), &statement) != DuckDBSuccess) {
            duckdb_destroy_prepare(&statement);
            return nullptr;
        }
        statements.emplace(sql, statement);
        return statement;
    }

    // Drops the kept statement prepared from `sql`, if there is one.
    void forgetStatement(const std::string& sql) const {
        if (shared_ == nullptr) {
            return;
        }
        const auto found = shared_->statements.find(sql);
        if (found != shared_->statements.end()) {
            duckdb_destroy_prepare(&found->second);
            shared_->statements.erase(found);
        }
    }

    // Closing the file after a call that succeeded leaves its write-ahead log for the next
    // open instead of checkpointing it (see DuckDBSession::leaveLogForNextOpen).
    void leaveLogAtClose() { leavesLog_ = true; }

    // Drops the statements kept on the shared connection after a statement of `type` ran
    // on it: one that changed the catalog, and the end of a transaction that did (the
    // catalog changes again when that commits or rolls back). DuckDB plans a prepared
    // statement again at every run once a catalog it was planned against has changed,
    // and keeps the old plan, so a kept statement would be planned anew at every run for
    // the life of the file.
    void forgetStatementsAfter(duckdb_statement_type type) const {
        if (shared_ == nullptr) {
            return;
        }
        const bool ddl = changesTheCatalog(type);
        if (!ddl && !(type == DUCKDB_STATEMENT_TYPE_TRANSACTION && shared_->catalogChanged)) {
            return;
        }
        shared_->catalogChanged = ddl;
        shared_->forgetStatements();
    }

    // Whether the file stays open after this connection (kept, and not asked for by
    // another process).
    bool staysOpen() const {
        return keptHere() != nullptr && !HandOff::shared().wanted(path_);
    }

private:
    // Attaches the file as alias_; DuckDB's error text (maybe empty) when it cannot. A new
    // file gets small blocks (a run changes a few rows of each of several tables, and every
    // table's change takes at least a block of its own when the file is checkpointed) and
    // the current storage format (cheaper to open).
    std::optional<std::string> attach() {
        std::error_code ignored;
        const bool create = !readOnly_ && !std::filesystem::exists(path_, ignored);
        const std::string head = "ATTACH " + sqlStringLiteral(path_) + " AS \"" + alias_ + "\" (TYPE DUCKDB" +
                                 (readOnly_ ? ", READ_ONLY" : "");
        std::optional<std::string> error;
        for (const bool small : {create, false}) {
            Result result;
            const std::string sql =
                head +
                (small ? std::string(", BLOCK_SIZE ") + DuckDBDatabase::newFileBlockSize + ", STORAGE_VERSION '" +
                             DuckDBDatabase::newFileStorageVersion + "'"
                       : "") +
                ");";
            if (duckdb_query(connection_, sql.c_str(), result.get()) == DuckDBSuccess) {
                return std::nullopt;
            }
            const char* text = duckdb_result_error(result.get());
            error = text != nullptr ? text : "";
            if (!small) {
                break;  // (made meanwhile by another process: attached as it is)
            }
        }
        return error;
    }

    void connect(duckdb_database database) {
        if (duckdb_connect(database, &connection_) != DuckDBSuccess || connection_ == nullptr) {
            cleanUp(false);
            fail("duckdb connect failed: " + path_);
        }
    }

    // The kept attachment this call uses: its own mode's, or for a read-only call the
    // read-write one while it is attached (a file is attached once per instance).
    SharedInstance::Attachment* keptAttachment() const {
        auto& kept = sharedInstance().kept;
        auto found = kept.find({path_, readOnly_});
        if (found != kept.end() && found->second.keepers > 0) {
            return &found->second;
        }
        found = readOnly_ ? kept.find({path_, false}) : kept.end();
        return found != kept.end() && found->second.keepers > 0 && found->second.attached ? &found->second : nullptr;
    }

    // The kept attachment this connection's file is, while it is attached under this alias.
    SharedInstance::Attachment* keptHere() const {
        SharedInstance::Attachment* kept = alias_.empty() ? nullptr : keptAttachment();
        return kept != nullptr && kept->attached && kept->alias == alias_ ? kept : nullptr;
    }

    // `succeeded`: the call ends without an error. A kept file stays attached (with its
    // shared connection) only then, so a database that failed is opened afresh by the
    // next call.
    void cleanUp(bool succeeded) {
        if (ownDatabase_ != nullptr) {
            if (connection_ != nullptr) {
                duckdb_disconnect(&connection_);
            }
            duckdb_close(&ownDatabase_);
            return;
        }
        HandOff& handOff = HandOff::shared();
        SharedInstance::Attachment* kept = keptHere();
        const bool ours = kept != nullptr;
        if (ours && succeeded && !handOff.wanted(path_)) {
            kept->leavesLog = kept->leavesLog || leavesLog_;
            handOff.withdraw(path_);
            return;
        }
        if (ours) {
            kept->close();  // the shared connection, this call's own among them
            connection_ = nullptr;
        }
        if (connection_ != nullptr && shared_ == nullptr) {
            duckdb_disconnect(&connection_);  // rolls back what the call left open
        }
        if (alias_.empty()) {
            return;
        }
        handOff.withdraw(path_);
        if (!detach(database_, alias_, !(leavesLog_ && succeeded))) {
            sharedInstance().reset();
        }
        alias_.clear();
    }

    std::string path_;
    bool readOnly_;
    int uncaught_ = std::uncaught_exceptions();
    duckdb_database database_ = nullptr;     // the shared instance
    duckdb_database ownDatabase_ = nullptr;  // a handle of this connection's own
    duckdb_connection connection_ = nullptr;
    SharedInstance::Attachment* shared_ = nullptr;  // the kept attachment whose connection this is
    std::string alias_;
    bool leavesLog_ = false;
};

void appendCSVField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

std::string csvString(duckdb_result* result, bool includeHeader) {
    const idx_t columns = duckdb_column_count(result);
    if (columns == 0) {
        return std::string();
    }
    const idx_t rows = duckdb_row_count(result);
    std::string out;
    if (includeHeader) {
        for (idx_t column = 0; column < columns; ++column) {
            if (column > 0) {
                out += ',';
            }
            const char* name = duckdb_column_name(result, column);
            appendCSVField(out, name != nullptr ? name : "");
        }
        out += '\n';
    }
    for (idx_t row = 0; row < rows; ++row) {
        for (idx_t column = 0; column < columns; ++column) {
            if (column > 0) {
                out += ',';
            }
            if (duckdb_value_is_null(result, column, row)) {
                continue;
            }
            char* value = duckdb_value_varchar(result, column, row);
            if (value != nullptr) {
                appendCSVField(out, value);
                duckdb_free(value);
            }
        }
        out += '\n';
    }
    return out;
}

std::string queryFailure(duckdb_result* result) {
    const char* error = duckdb_result_error(result);
    return std::string("duckdb query failed: ") + (error != nullptr ? error : "unknown DuckDB error");
}

class ExtractedStatements {
public:
    ExtractedStatements() = default;
    ~ExtractedStatements() { duckdb_destroy_extracted(&statements_); }
    ExtractedStatements(const ExtractedStatements&) = delete;
    ExtractedStatements& operator=(const ExtractedStatements&) = delete;
    duckdb_extracted_statements* get() { return &statements_; }

private:
    duckdb_extracted_statements statements_ = nullptr;
};

class PreparedStatement {
public:
    PreparedStatement() = default;
    ~PreparedStatement() { duckdb_destroy_prepare(&statement_); }
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;
    duckdb_prepared_statement* get() { return &statement_; }
    duckdb_prepared_statement value() const { return statement_; }

    [[noreturn]] void failPrepare() const {
        const char* error = statement_ != nullptr ? duckdb_prepare_error(statement_) : nullptr;
        fail(std::string("duckdb query failed: ") + (error != nullptr ? error : "unknown DuckDB error"));
    }

private:
    duckdb_prepared_statement statement_ = nullptr;
};

// Runs every statement of the script in order on the connection and returns
// the last one's result as CSV text. (A plain duckdb_query call would hand
// back the first statement's result.)
std::string run(const Connection& connection, const std::string& sql, bool includeHeader) {
    ExtractedStatements extracted;
    const idx_t count = duckdb_extract_statements(connection.get(), sql.c_str(), extracted.get());
    if (count == 0) {
        const char* error = *extracted.get() != nullptr ? duckdb_extract_statements_error(*extracted.get()) : nullptr;
        if (error != nullptr) {
            fail(std::string("duckdb query failed: ") + error);
        }
        return std::string();
    }
    std::string csv;
    for (idx_t index = 0; index < count; ++index) {
        PreparedStatement prepared;
        if (duckdb_prepare_extracted_statement(connection.get(), *extracted.get(), index, prepared.get()) !=
            DuckDBSuccess) {
            prepared.failPrepare();
        }
        Result result;
        const bool succeeded = duckdb_execute_prepared(prepared.value(), result.get()) == DuckDBSuccess;
        connection.forgetStatementsAfter(duckdb_prepared_statement_type(prepared.value()));
        if (!succeeded) {
            fail(queryFailure(result.get()));
        }
        if (index + 1 == count) {
            csv = csvString(result.get(), includeHeader);
        }
    }
    return csv;
}

// The timestamp written as "YYYY-MM-DD HH:MM:SS" (a valid date and time of day); nothing
// for any other text.
std::optional<duckdb_timestamp> timestampFromText(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    auto field = [&](std::size_t at, std::size_t digits) -> int {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return -1;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = field(0, 4);
    const int month = field(5, 2);
    const int day = field(8, 2);
    const int hour = field(11, 2);
    const int minute = field(14, 2);
    const int second = field(17, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    duckdb_timestamp_struct parts{};
    parts.date = {year, static_cast<std::int8_t>(month), static_cast<std::int8_t>(day)};
    parts.time = {static_cast<std::int8_t>(hour), static_cast<std::int8_t>(minute),
                  static_cast<std::int8_t>(second), 0};
    return duckdb_to_timestamp(parts);
}

// Binds `value` in the type the statement gave the parameter where it converts exactly (a
// timestamp's text where a timestamp goes, a number where an INTEGER goes): DuckDB plans a
// prepared statement a second time at its run when a value's type differs from its
// parameter's. Other values are bound as they are, and DuckDB converts them (or refuses
// them) as before.
void bindParameter(duckdb_prepared_statement statement, idx_t index, const DuckDBValue& value) {
    const duckdb_type expected = duckdb_param_type(statement, index);
    duckdb_state state = DuckDBError;
    if (std::holds_alternative<std::monostate>(value)) {
        state = duckdb_bind_null(statement, index);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (expected == DUCKDB_TYPE_INTEGER && *number >= std::numeric_limits<std::int32_t>::min() &&
            *number <= std::numeric_limits<std::int32_t>::max()) {
            state = duckdb_bind_int32(statement, index, static_cast<std::int32_t>(*number));
        } else {
            state = duckdb_bind_int64(statement, index, *number);
        }
    } else if (const auto* real = std::get_if<double>(&value)) {
        state = duckdb_bind_double(statement, index, *real);
    } else {
        const std::string text = decodeUTF8Lossy(std::get<std::string>(value));
        const std::optional<duckdb_timestamp> timestamp =
            expected == DUCKDB_TYPE_TIMESTAMP ? timestampFromText(text) : std::nullopt;
        state = timestamp ? duckdb_bind_timestamp(statement, index, *timestamp)
                          : duckdb_bind_varchar_length(statement, index, text.data(), text.size());
    }
    if (state != DuckDBSuccess) {
        fail("duckdb query failed: could not bind parameter " + std::to_string(index));
    }
}

std::int64_t runPrepared(const Connection& connection, const DuckDBStatement& statement) {
    PreparedStatement own;
    duckdb_prepared_statement prepared = statement.keep ? connection.preparedOnce(statement.sql) : nullptr;
    const bool kept = prepared != nullptr;
    if (prepared == nullptr) {
        if (duckdb_prepare(connection.get(), statement.sql.c_str(), own.get()) != DuckDBSuccess) {
            own.failPrepare();
        }
        prepared = own.value();
    }
    const idx_t expected = duckdb_nparams(prepared);
    if (expected != statement.parameters.size()) {
        fail("duckdb query failed: statement expects " + std::to_string(expected) + " parameters, got " +
             std::to_string(statement.parameters.size()));
    }
    for (std::size_t i = 0; i < statement.parameters.size(); ++i) {
        bindParameter(prepared, i + 1, statement.parameters[i]);
    }
    std::int64_t changed = 0;
    {
        Result result;
        if (duckdb_execute_prepared(prepared, result.get()) != DuckDBSuccess) {
            fail(queryFailure(result.get()));
        }
        changed = static_cast<std::int64_t>(duckdb_rows_changed(result.get()));
    }
    if (kept && changed == 0) {
        // Planned before its rows were there, maybe: planned again at the next run.
        connection.forgetStatement(statement.sql);
    }
    return changed;
}

class Appender {
public:
    Appender(const Connection& connection, const std::string& catalog, const std::string& table) {
        if (duckdb_appender_create_ext(connection.get(), catalog.empty() ? nullptr : catalog.c_str(), nullptr,
                                       table.c_str(), &appender_) != DuckDBSuccess) {
            failHere();
        }
    }
    ~Appender() { duckdb_appender_destroy(&appender_); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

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

std::string trimmed(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace

std::string sqlStringLiteral(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        fail("SQL text must not contain a NUL character");
    }
    const std::string clean = decodeUTF8Lossy(text);
    std::string out;
    out.reserve(clean.size() + 2);
    out += '\'';
    for (char c : clean) {
        if (c == '\'') {
            out += '\'';
        }
        out += c;
    }
    out += '\'';
    return out;
}

bool isTransientDuckDBFailure(std::string_view text) {
    const std::string lower = asciiLowercased(text);
    return lower.find("lock") != std::string::npos || lower.find("conflict") != std::string::npos ||
           lower.find("busy") != std::string::npos;
}

DuckDBDatabase::DuckDBDatabase(std::filesystem::path databaseURL, bool readOnly)
    : databaseURL_(std::move(databaseURL)), readOnly_(readOnly) {}

namespace {

// Runs `attempt` until it succeeds, retrying a transient failure up to
// DuckDBDatabase::maximumAttempts times in all, and an open that meets another process's
// lock for as long as that process may take to hand the file over. The pause between
// attempts grows from 80 ms to 400 ms.
template <typename Attempt>
auto retried(const std::filesystem::path& database, Attempt&& attempt) -> decltype(attempt()) {
    const SteadyClock::time_point start = SteadyClock::now();
    for (int number = 1;; ++number) {
        try {
            return attempt();
        } catch (const std::exception& error) {
            const bool waitsForHandOff =
                isOpenLockFailure(error.what()) && SteadyClock::now() - start < kHandOffWait;
            if (!isTransientDuckDBFailure(error.what()) ||
                (number >= DuckDBDatabase::maximumAttempts && !waitsForHandOff)) {
                HandOff::shared().withdraw(database.string());
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(80 * number, 400)));
    }
}

} // namespace

template <typename Work>
auto DuckDBDatabase::withRetries(Work&& work) const -> decltype(work()) {
    return retried(databaseURL_, [&] {
        ProcessLockHolder guard;
        if (!readOnly_ && databaseURL_.has_parent_path()) {
            std::filesystem::create_directories(databaseURL_.parent_path());
        }
        return work();
    });
}

void DuckDBDatabase::execute(const std::string& sql) const {
    queryCSV(sql, false);
}

std::string DuckDBDatabase::queryCSV(const std::string& sql, bool includeHeader) const {
    return withRetries([&] {
        Connection connection(databaseURL_, readOnly_);
        return run(connection, sql, includeHeader);
    });
}

std::string DuckDBDatabase::queryScalar(const std::string& sql) const {
    return trimmed(queryCSV(sql, false));
}

void DuckDBDatabase::executeStatements(const std::vector<DuckDBStatement>& statements) const {
    withRetries([&] {
        Connection connection(databaseURL_, readOnly_);
        run(connection, "BEGIN TRANSACTION;", false);
        try {
            for (const auto& statement : statements) {
                runPrepared(connection, statement);
            }
            run(connection, "COMMIT;", false);
        } catch (...) {
            Result ignored;
            duckdb_query(connection.get(), "ROLLBACK;", ignored.get()); // the result (and any error) is dropped
            connection.forgetStatementsAfter(DUCKDB_STATEMENT_TYPE_TRANSACTION);
            throw;
        }
    });
}

void DuckDBDatabase::withSession(const std::function<void(DuckDBSession&)>& work) const {
    retried(databaseURL_, [&] {
        DuckDBSession session(*this);
        work(session);
    });
}

// ---- session ---------------------------------------------------------------

namespace {

const std::filesystem::path& withFolder(const DuckDBDatabase& database) {
    if (!database.readOnly() && database.databaseURL().has_parent_path()) {
        std::filesystem::create_directories(database.databaseURL().parent_path());
    }
    return database.databaseURL();
}

} // namespace

struct DuckDBSession::State {
    explicit State(const DuckDBDatabase& database) : connection(withFolder(database), database.readOnly()) {}
    ~State() {
        if (commitsIntoFile) {
            // The setting belongs to the process's instance: the next caller gets the default.
            runQuietly(connection.get(), "RESET checkpoint_threshold;");
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Declared first: released last, after the connection has closed.
    ProcessLockHolder processLock;
    Connection connection;
    bool commitsIntoFile = false;
};

DuckDBSession::DuckDBSession(const DuckDBDatabase& database) : state_(std::make_unique<State>(database)) {}

std::unique_ptr<DuckDBSession> DuckDBDatabase::openSession() const {
    return retried(databaseURL_, [&] { return std::make_unique<DuckDBSession>(*this); });
}

DuckDBSession::~DuckDBSession() = default;

void DuckDBSession::execute(const std::string& sql) {
    (void)::marrowdale::contracts::run(state_->connection, sql, false);
}

std::string DuckDBSession::queryCSV(const std::string& sql, bool includeHeader) {
    return ::marrowdale::contracts::run(state_->connection, sql, includeHeader);
}

std::int64_t DuckDBSession::run(const DuckDBStatement& statement) {
    return runPrepared(state_->connection, statement);
}

void DuckDBSession::append(const std::string& catalog, const std::string& table,
                           const std::vector<std::vector<DuckDBValue>>& rows) {
    Appender appender(state_->connection, catalog, table);
    for (const auto& row : rows) {
        appender.appendRow(row);
    }
    appender.flush();
}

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

void DuckDBSession::foldLeftLog(std::uintmax_t atLeast) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(state_->connection.path() + ".wal", missing);
    if (!missing && size >= atLeast) {
        execute("CHECKPOINT;");
    }
}

void DuckDBSession::transaction(const std::function<void()>& work) {
    execute("BEGIN TRANSACTION;");
    try {
        work();
        execute("COMMIT;");
    } catch (...) {
        Result ignored;
        duckdb_query(state_->connection.get(), "ROLLBACK;", ignored.get()); // the result (and any error) is dropped
        state_->connection.forgetStatementsAfter(DUCKDB_STATEMENT_TYPE_TRANSACTION);
        throw;
    }
}

DuckDBDatabase::KeepOpen::KeepOpen(const DuckDBDatabase& database)
    : path_(database.databaseURL().string()), readOnly_(database.readOnly()) {
    ProcessLockHolder guard;
    ++sharedInstance().kept[{path_, readOnly_}].keepers;
    HandOff::shared().watch(path_);
}

DuckDBDatabase::KeepOpen::~KeepOpen() {
    try {
        ProcessLockHolder guard;
        HandOff::shared().unwatch(path_);
        SharedInstance& shared = sharedInstance();
        const auto found = shared.kept.find({path_, readOnly_});
        if (found == shared.kept.end() || --found->second.keepers > 0) {
            return;
        }
        SharedInstance::Attachment attachment = found->second;
        shared.kept.erase(found);
        const bool attached = attachment.attached;
        const bool checkpoint = !attachment.leavesLog;
        attachment.close();
        if (attached && !detach(shared.get(), attachment.alias, checkpoint)) {
            shared.reset();
        }
    } catch (const std::exception&) {
        // Only when destroyed inside a DuckDB call on this thread: the file stays attached.
    }
}

std::span<const DuckDBSetting> DuckDBDatabase::changedSettings() {
    return kChangedSettings;
}

std::span<const DuckDBSetting> DuckDBDatabase::restatedDefaults() {
    return kRestatedDefaults;
}

void DuckDBDatabase::prepareProcessInstance() {
    InstanceAhead& ahead = instanceAhead();
    std::lock_guard making(ahead.making);
    if (!ahead.taken && ahead.made == nullptr) {
        ahead.made = openHandle(":memory:", false);
    }
}

std::string DuckDBReportingClient::queryCSV(const std::string& sql) const {
    return DuckDBDatabase(databasePath_, true).queryCSV(sql, false);
}

std::int64_t DuckDBReportingClient::countRows(const std::string& reportingView) const {
    bool valid = !reportingView.empty();
    for (std::size_t i = 0; valid && i < reportingView.size(); ++i) {
        const char c = reportingView[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        valid = letter || (digit && i > 0);
    }
    if (!valid) {
        fail("invalid reporting view name: " + reportingView);
    }
    const std::string text = trimmed(queryCSV("SELECT COUNT(*) FROM reporting.\"" + reportingView + "\";"));
    std::int64_t count = 0;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1); // from_chars takes "-" but not "+"
        if (!digits.empty() && digits.front() == '-') {
            digits = std::string_view();
        }
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        fail("could not parse DuckDB count for " + reportingView + ": " + text);
    }
    return count;
}

} // namespace marrowdale::contracts
