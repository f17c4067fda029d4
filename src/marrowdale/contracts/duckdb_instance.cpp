#include "marrowdale/contracts/duckdb_instance.h"

#include "marrowdale/contracts/contract_validation_error.h"

#include <condition_variable>
#include <span>

namespace marrowdale::contracts::duckdb_detail {

namespace {

// The process lock: one call of this layer at a time. Never destroyed, like the instance.
struct ProcessLock {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool holderInTrial = false;  // the holder waits for a trial open (TrialUnderLock)
};
ProcessLock& processLock() {
    static auto* lock = new ProcessLock();
    return *lock;
}

// Set while this thread holds the process lock: the lock is not reentrant.
thread_local bool holdsProcessLock = false;

} // namespace

ProcessLockHolder::ProcessLockHolder(const std::stop_token& stop) {
    if (holdsProcessLock) {
        throw ContractValidationError("duckdb is already open on this thread");
    }
    ProcessLock& lock = processLock();
    // (Made before the lock is taken and ended after it is let go: a callback that runs
    // takes the lock's mutex itself.)
    const std::stop_callback wake(stop, [&lock] {
        const std::lock_guard guard(lock.mutex);
        lock.changed.notify_all();
    });
    {
        std::unique_lock guard(lock.mutex);
        lock.changed.wait(guard, [&] { return !lock.held || (lock.holderInTrial && stop.stop_requested()); });
        if (!lock.held) {
            lock.held = true;
            holds_ = true;
        }
    }
    if (!holds_) {
        throw DuckDBOpenStopped("duckdb open stopped: waiting for another call of this process, which waits for a "
                                "trial open of its database, was stopped");
    }
    holdsProcessLock = true;
}

ProcessLockHolder::~ProcessLockHolder() {
    if (!holds_) {
        return;
    }
    holdsProcessLock = false;
    ProcessLock& lock = processLock();
    {
        const std::lock_guard guard(lock.mutex);
        lock.held = false;
        lock.holderInTrial = false;
    }
    lock.changed.notify_one();
}

TrialUnderLock::TrialUnderLock() {
    ProcessLock& lock = processLock();
    {
        const std::lock_guard guard(lock.mutex);
        lock.holderInTrial = true;
    }
    lock.changed.notify_all();  // a waiter whose stop came already gives up now
}

TrialUnderLock::~TrialUnderLock() {
    ProcessLock& lock = processLock();
    const std::lock_guard guard(lock.mutex);
    lock.holderInTrial = false;
}

[[noreturn]] void fail(const std::string& message) {
    throw ContractValidationError(message);
}

namespace {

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

} // namespace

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

SharedInstance& sharedInstance() {
    static auto* instance = new SharedInstance();  // never destroyed: see SharedInstance
    return *instance;
}

namespace {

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

} // namespace

duckdb_database SharedInstance::get() {
    if (database == nullptr) {
        InstanceAhead& ahead = instanceAhead();
        std::lock_guard making(ahead.making);
        ahead.taken = true;
        database = ahead.made != nullptr ? std::exchange(ahead.made, nullptr) : openHandle(":memory:", false);
    }
    return database;
}

bool detach(duckdb_database database, const std::string& alias, bool checkpoint) {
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

} // namespace marrowdale::contracts::duckdb_detail

namespace marrowdale::contracts {

std::span<const DuckDBSetting> DuckDBDatabase::changedSettings() {
    return duckdb_detail::kChangedSettings;
}

std::span<const DuckDBSetting> DuckDBDatabase::restatedDefaults() {
    return duckdb_detail::kRestatedDefaults;
}

void DuckDBDatabase::prepareProcessInstance() {
    duckdb_detail::InstanceAhead& ahead = duckdb_detail::instanceAhead();
    std::lock_guard making(ahead.making);
    if (!ahead.taken && ahead.made == nullptr) {
        ahead.made = duckdb_detail::openHandle(":memory:", false);
    }
}

} // namespace marrowdale::contracts
