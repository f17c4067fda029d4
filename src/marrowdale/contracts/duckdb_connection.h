#pragma once
// The connection that every call of the DuckDB access layer makes. Internal to the layer.

#include "marrowdale/contracts/duckdb_instance.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>

namespace marrowdale::contracts::duckdb_detail {

// The database file that a call on this thread had open when it last failed: its path, and
// the file's identity, so that a caller that judges the failure acts on that file and not
// on one made at the name since.
struct FailedFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};
FailedFile& lastFailedFile();

// One connection to one database file, closed in every case. The file is attached to the
// shared instance (and detached at the end unless a keeper holds it); a path that is not
// UTF-8 text cannot be named in SQL and gets a handle of its own instead. While the file
// is kept attached, the calls share one connection that stays open with it.
class Connection {
public:
    // Read-write, a missing file is made first with `newFileScript` run in it, and an
    // unreadable one is moved aside and made anew (see DuckDBDatabase's constructor); a
    // request on `stop` ends a trial open of the file that this connection waits for.
    Connection(const std::filesystem::path& path, bool readOnly, const std::string& newFileScript = {},
               std::stop_token stop = {});
    ~Connection() { cleanUp(std::uncaught_exceptions() == uncaught_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    duckdb_connection get() const { return connection_; }
    const std::string& path() const { return path_; }

    // `sql` prepared on the shared connection of a kept file, prepared at its first use;
    // null on a connection of the call's own, when the statement does not prepare (the
    // caller reports why) or when enough statements are kept already.
    duckdb_prepared_statement preparedOnce(const std::string& sql) const;

    // Drops the kept statement prepared from `sql`, if there is one.
    void forgetStatement(const std::string& sql) const;

    // Closing the file after a call that succeeded leaves its write-ahead log for the next
    // open instead of checkpointing it (see DuckDBSession::leaveLogForNextOpen).
    void leaveLogAtClose() { leavesLog_ = true; }

    // Drops the statements kept on the shared connection after a statement of `type` ran
    // on it: one that changed the catalog, and the end of a transaction that did (the
    // catalog changes again when that commits or rolls back). DuckDB plans a prepared
    // statement again at every run once a catalog it was planned against has changed,
    // and keeps the old plan, so a kept statement would be planned anew at every run for
    // the life of the file.
    void forgetStatementsAfter(duckdb_statement_type type) const;

    // Whether the file stays open after this connection (kept, and not asked for by
    // another process).
    bool staysOpen() const;

private:
    // Attaches the file as alias_; DuckDB's error text (maybe empty) when it cannot. A
    // read-write call makes a missing file first (createMissingFile) and throws when that
    // fails.
    std::optional<std::string> attach(const std::string& newFileScript);

    // Opens a handle of this connection's own on the file, made first when it is missing
    // (read-write), and connects to it.
    void openOwnHandle(const std::string& newFileScript);

    void connect(duckdb_database database);

    // The kept attachment this call uses: its own mode's, or for a read-only call the
    // read-write one while it is attached (a file is attached once per instance).
    SharedInstance::Attachment* keptAttachment() const;

    // The kept attachment this connection's file is, while it is attached under this alias.
    SharedInstance::Attachment* keptHere() const;

    // `succeeded`: the call ends without an error. A kept file stays attached (with its
    // shared connection) only then, so a database that failed is opened afresh by the
    // next call.
    void cleanUp(bool succeeded);
    void cleanUpConnection(bool succeeded);
    // Notes the identity of the file just attached.
    void noteOpened();

    std::string path_;
    bool readOnly_;
    std::stop_token stop_;  // the call's: ends a trial open of the file
    int uncaught_ = std::uncaught_exceptions();
    duckdb_database database_ = nullptr;     // the shared instance
    duckdb_database ownDatabase_ = nullptr;  // a handle of this connection's own
    duckdb_connection connection_ = nullptr;
    SharedInstance::Attachment* shared_ = nullptr;  // the kept attachment whose connection this is
    std::string alias_;
    bool leavesLog_ = false;
    FailedFile opened_;  // the file attached (identity when known)
};

} // namespace marrowdale::contracts::duckdb_detail
