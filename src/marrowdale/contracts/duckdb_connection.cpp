/*
 * Opens a DuckDB file for one call and decides at the end whether it stays open. A path that is
 * valid UTF-8 is attached under an alias to a shared instance, where a kept attachment can lend
 * its connection and prepared statements to later calls; another path gets a database handle of
 * its own. Failed opens may be retried after a broken log or file is moved aside. Cleanup then
 * keeps, detaches or closes, depending on success and on whether HandOff reports the path as
 * wanted.
 */
#include "marrowdale/contracts/duckdb_connection.h"

#include "marrowdale/contracts/duckdb_hand_off.h"
#include "marrowdale/contracts/duckdb_new_file.h"
#include "marrowdale/contracts/duckdb_trial_open.h"
#include "marrowdale/contracts/utf8_text.h"

#include <sys/stat.h>

namespace marrowdale::contracts::duckdb_detail {

namespace {

// Statements after which the catalog may differ from the one earlier statements were
// planned against.
bool changesTheCatalog(duckdb_statement_type type) {
    // BEGIN, COMMIT and ROLLBACK are not listed, although a rollback can undo such a change;
    // forgetStatementsAfter handles them separately.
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

// Whether the instance still runs statements: DuckDB refuses every statement of an
// instance that met a fatal error ("database has been invalidated").
bool stillWorks(duckdb_database instance) {
    // The probe uses a connection of its own, so an aborted transaction on the caller's connection
    // does not look like a broken instance.
    duckdb_connection connection = nullptr;
    if (duckdb_connect(instance, &connection) != DuckDBSuccess || connection == nullptr) {
        return false;
    }
    const bool works = runQuietly(connection, "SELECT 1;");
    duckdb_disconnect(&connection);
    return works;
}

} // namespace

FailedFile& lastFailedFile() {
    // Each thread has its own record, so a failure on one thread does not overwrite that of
    // another.
    thread_local FailedFile file;
    return file;
}

Connection::Connection(const std::filesystem::path& path, bool readOnly, const std::string& newFileScript,
                       std::stop_token stop)
    : path_(path.string()), readOnly_(readOnly), stop_(std::move(stop)) {
    // The path would have to appear inside the text of an ATTACH statement, and DuckDB takes SQL
    // as UTF-8; such a path is opened through a separate handle.
    if (!isValidUTF8(path_)) {
        openOwnHandle(newFileScript);
        return;
    }
    SharedInstance& shared = sharedInstance();
    database_ = shared.get();
    SharedInstance::Attachment* kept = keptAttachment();
    // While the path is wanted elsewhere, a new attachment is not recorded as kept below, so
    // cleanup detaches it after this call.
    const bool wanted = kept != nullptr && HandOff::shared().refresh(path_);
    if (kept != nullptr && kept->attached) {
        alias_ = kept->alias;
        // The lent connection already had its USE statement run when it was first stored, so
        // nothing is left to set up.
        if (kept->connection != nullptr) {
            connection_ = kept->connection;
            shared_ = kept;
            return;
        }
        connect(database_);
    } else {
        // Connecting comes before the alias is chosen: if it fails, cleanup sees an empty alias
        // and tries no detach.
        connect(database_);
        alias_ = "marrowdale_" + std::to_string(shared.nextAlias++);
        std::optional<std::string> error;
        try {
            error = attach(newFileScript);
            const auto failure = [&] {
                return "duckdb open failed: " + (error->empty() ? path_ : *error);
            };
            // A log that cannot be replayed into the file is moved aside and the file opened
            // without it; a file whose content is no database is moved aside and made anew.
            std::optional<std::string> logAside;
            // Each repair runs just while an error remains, and failure() reads the current one,
            // so the second repair judges the outcome of the retry. Read-only opens move nothing
            // aside.
            if (error && !readOnly_ && (logAside = setAsideUnreplayableLog(path_, failure()))) {
                error = attach(newFileScript);
            }
            if (error && !readOnly_ &&
                setAsideUnreadable(path_, failure(), logAside.value_or(""))) {
                error = attach(newFileScript);
            }
        } catch (...) {
            // An empty alias tells cleanup that nothing was attached, so it drops the connection
            // and skips the detach. This has to happen before the rethrow, because a constructor
            // that throws gets no destructor call.
            alias_.clear();
            cleanUp(false);
            throw;
        }
        if (error) {
            alias_.clear();
            cleanUp(false);
            const std::string message = "duckdb open failed: " + (error->empty() ? path_ : *error);
            // The message is tested after this call's own connection is gone; a lock failure files
            // a request for the path, and this open still fails.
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
    // Makes unqualified table names resolve to the attached file and not to the instance's default
    // database.
    if (!runQuietly(connection_, ("USE \"" + alias_ + "\";").c_str())) {
        cleanUp(false);
        fail("duckdb connect failed: " + path_);
    }
    // The first call on a kept attachment donates its connection; later calls take the early
    // return above. The alias test excludes an attachment that was not recorded as kept.
    if (kept != nullptr && kept->attached && kept->alias == alias_ && kept->connection == nullptr) {
        kept->connection = connection_;
        shared_ = kept;
    }
}

// A null result means that the caller has to prepare the statement itself. A returned statement
// belongs to the cache and must not be destroyed by the caller.
duckdb_prepared_statement Connection::preparedOnce(const std::string& sql) const {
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
        // DuckDB can hand back a statement object even when preparing fails, so it is released
        // here too.
        duckdb_destroy_prepare(&statement);
        return nullptr;
    }
    statements.emplace(sql, statement);
    return statement;
}

void Connection::forgetStatement(const std::string& sql) const {
    if (shared_ == nullptr) {
        return;
    }
    const auto found = shared_->statements.find(sql);
    if (found != shared_->statements.end()) {
        // The map holds a bare handle, so erasing the entry alone would leak the statement.
        duckdb_destroy_prepare(&found->second);
        shared_->statements.erase(found);
    }
}

void Connection::forgetStatementsAfter(duckdb_statement_type type) const {
    if (shared_ == nullptr) {
        return;
    }
    const bool ddl = changesTheCatalog(type);
    // A change inside a transaction invalidates twice. With BEGIN, CREATE, SELECT, ROLLBACK, the
    // CREATE empties the cache and sets the flag, the SELECT may be cached against the new table,
    // and the ROLLBACK empties it again and clears the flag.
    if (!ddl && !(type == DUCKDB_STATEMENT_TYPE_TRANSACTION && shared_->catalogChanged)) {
        return;
    }
    shared_->catalogChanged = ddl;
    shared_->forgetStatements();
}

bool Connection::staysOpen() const {
    return keptHere() != nullptr && !HandOff::shared().wanted(path_);
}

namespace {

// True when nothing at all is at `path`, or at the file a symbolic link there names (not a
// file that cannot be looked at).
bool isMissing(const std::string& path) {
    std::error_code error;
    (void)std::filesystem::symlink_status(fileNamedBy(path), error);
    // Other errors, such as a denied lookup, do not count as missing, so no new file is created in
    // those cases.
    return error == std::errc::no_such_file_or_directory;
}

} // namespace

// Returns nothing on success and the error text on failure. That text can be empty, so callers
// must test the optional and not the string.
std::optional<std::string> Connection::attach(const std::string& newFileScript) {
    // Read-only opens skip these steps and the creation below, and so do not alter the disk here.
    if (!readOnly_) {
        finishInterruptedSetAside(path_);
        if (std::optional<std::string> failure = openFirstInATrial(path_, stop_)) {
            return failure;
        }
    }
    if (!readOnly_ && isMissing(path_)) {
        createMissingFile(database_, path_, newFileScript);
    }
    Result result;
    // For "/data/a.db", alias marrowdale_3 and read-only this gives ATTACH '/data/a.db' AS
    // "marrowdale_3" (TYPE DUCKDB, READ_ONLY);
    const std::string sql =
        "ATTACH " + sqlStringLiteral(path_) + " AS \"" + alias_ + "\" (TYPE DUCKDB" + (readOnly_ ? ", READ_ONLY" : "") + ");";
    if (duckdb_query(connection_, sql.c_str(), result.get()) == DuckDBSuccess) {
        noteOpened();
        return std::nullopt;
    }
    const char* text = duckdb_result_error(result.get());
    // Copied because the text belongs to the result, which ends with this function.
    return std::string(text != nullptr ? text : "");
}

void Connection::openOwnHandle(const std::string& newFileScript) {
    std::exception_ptr thrown;
    std::string error;
    // May run up to three times. A failure is stored for the repair steps to judge, but a
    // requested stop leaves at once, so that no file is moved aside because of it.
    const auto open = [&] {
        try {
            std::optional<std::string> failure;
            if (!readOnly_) {
                finishInterruptedSetAside(path_);
                failure = openFirstInATrial(path_, stop_);
            }
            if (!failure && !readOnly_ && isMissing(path_)) {
                createMissingFile(nullptr, path_, newFileScript);
            }
            if (failure) {
                fail("duckdb open failed: " + *failure);
            }
            ownDatabase_ = openHandle(path_, readOnly_);
            // Clears the failure of an earlier attempt, which would otherwise be rethrown below
            // although the retry worked.
            thrown = nullptr;
        } catch (const DuckDBOpenStopped&) {
            throw;
        } catch (const std::exception& failure) {
            thrown = std::current_exception();
            error = failure.what();
        }
    };
    open();
    // A log that cannot be replayed into the file is moved aside and the file opened
    // without it; a file whose content is no database is moved aside and made anew.
    std::optional<std::string> logAside;
    if (thrown && !readOnly_ && (logAside = setAsideUnreplayableLog(path_, error))) {
        open();
    }
    if (thrown && !readOnly_ && setAsideUnreadable(path_, error, logAside.value_or(""))) {
        open();
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    noteOpened();
    connect(ownDatabase_);
}

void Connection::connect(duckdb_database database) {
    if (duckdb_connect(database, &connection_) != DuckDBSuccess || connection_ == nullptr) {
        // Releases what is already open before the error goes out, including the private database
        // handle if there is one.
        cleanUp(false);
        fail("duckdb connect failed: " + path_);
    }
}

SharedInstance::Attachment* Connection::keptAttachment() const {
    auto& kept = sharedInstance().kept;
    auto found = kept.find({path_, readOnly_});
    // An exact match may still be unattached, in which case the constructor attaches it.
    if (found != kept.end() && found->second.keepers > 0) {
        return &found->second;
    }
    // A read-only call may share a writable attachment that is already open; a writing call does
    // not fall back to a read-only one.
    found = readOnly_ ? kept.find({path_, false}) : kept.end();
    return found != kept.end() && found->second.keepers > 0 && found->second.attached ? &found->second : nullptr;
}

SharedInstance::Attachment* Connection::keptHere() const {
    SharedInstance::Attachment* kept = alias_.empty() ? nullptr : keptAttachment();
    // The alias has to match, since a call may hold an attachment of its own for a path that also
    // has a kept entry.
    return kept != nullptr && kept->attached && kept->alias == alias_ ? kept : nullptr;
}

void Connection::noteOpened() {
    struct stat info {};
    // Device and inode identify the file itself, even if another one later takes its path; when
    // stat fails, the path alone is stored.
    opened_ = ::stat(path_.c_str(), &info) == 0 ? FailedFile{path_, info.st_dev, info.st_ino} : FailedFile{path_};
}

void Connection::cleanUp(bool succeeded) {
    if (!succeeded && !opened_.path.empty()) {
        lastFailedFile() = opened_;
    }
    // This may reset the shared instance and leave database_ stale, so the comparison below has to
    // come before stillWorks uses the pointer.
    cleanUpConnection(succeeded);
    // An instance that met a fatal error refuses every statement from then on: the next
    // call starts a new one.
    if (!succeeded && ownDatabase_ == nullptr && database_ != nullptr && sharedInstance().database == database_ &&
        !stillWorks(database_)) {
        sharedInstance().reset();
    }
}

void Connection::cleanUpConnection(bool succeeded) {
    if (ownDatabase_ != nullptr) {
        if (connection_ != nullptr) {
            duckdb_disconnect(&connection_);
        }
        // The connection goes first, then its database; a private handle has no alias or kept
        // entry to deal with.
        duckdb_close(&ownDatabase_);
        return;
    }
    HandOff& handOff = HandOff::shared();
    SharedInstance::Attachment* kept = keptHere();
    const bool ours = kept != nullptr;
    if (ours && succeeded && !handOff.wanted(path_)) {
        // Once set, the mark stays, so a later call that leaves no log does not erase what an
        // earlier one left.
        kept->leavesLog = kept->leavesLog || leavesLog_;
        handOff.withdraw(path_);
        return;
    }
    if (ours) {
        kept->close();  // the shared connection, this call's own among them
        // Already closed through the attachment; the null keeps it from being disconnected a
        // second time below.
        connection_ = nullptr;
    }
    // A borrowed connection has shared_ set and is not this call's to disconnect.
    if (connection_ != nullptr && shared_ == nullptr) {
        duckdb_disconnect(&connection_);  // rolls back what the call left open
    }
    if (alias_.empty()) {
        return;
    }
    handOff.withdraw(path_);
    const bool leavesLog = leavesLog_ && succeeded && !readOnly_;
    // Built before the detach and noted after it, so that a close that failed is not recorded as
    // clean.
    const CleanClose cleanClose(leavesLog ? path_ : std::string());
    if (!detach(database_, alias_, !(leavesLog_ && succeeded))) {
        // A file that cannot be detached would stay open in the shared instance, so the whole
        // instance is given up.
        sharedInstance().reset();
    } else if (leavesLog) {
        cleanClose.note();
    }
    alias_.clear();
}

} // namespace marrowdale::contracts::duckdb_detail
