#pragma once
// Database files that a read-write call makes, and the unreadable ones it moves aside.
// Internal to the DuckDB access layer.

#include "marrowdale/contracts/duckdb_instance.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace marrowdale::contracts::duckdb_detail {

// The file that `path` names: `path` itself, or where a symbolic link there leads, whether
// or not a file is there. Resolved as the system resolves the name: link by link, a relative
// target from the folder the link is in as the system finds it, and every folder on the way
// as the system finds it (a ".." after a linked folder leaves the folder the link names).
// More than 40 links (a loop of links) fail with a ContractValidationError.
std::string fileNamedBy(const std::string& path);

// Makes the database file at `path` when nothing is there yet (where a symbolic link there
// leads, the link kept): under a temporary name
// beside it, with `script` run in it and checkpointed into it, flushed to disk, and only
// then given its name, so a file at that name is always whole (one that another process
// put there meanwhile is kept). `instance` is the shared instance, or null for a handle of
// its own (a path that SQL text cannot name). A write-ahead log found at the name's log
// without a database belongs to one that is gone: it is moved aside, never deleted, to
// "<name>.unreadable-<yyyyMMdd-HHmmss>.wal" (noted for DuckDBDatabase::setAsideFiles)
// before the new file takes the name, so the two never meet. A failure removes the
// temporary file and throws "duckdb open failed: " and the reason; nothing is left at
// either name.
void createMissingFile(duckdb_database instance, const std::string& path, const std::string& script);

// `failure` is the text of a read-write open of `path` that failed. When it says that the
// write-ahead log beside the file could not be replayed for the log's content (the log of
// another database, one that does not follow from the file's last checkpoint, a broken
// one: judgeDuckDBFailure's logContent, never the database's damage found during the
// replay, nor a failure of the system), the log is moved aside, never deleted, to
// "<name>.unreadable-<yyyyMMdd-HHmmss>.wal", the move is noted for
// DuckDBDatabase::setAsideFiles, and that name without ".wal" is returned: the caller
// opens the file again without the log, so the history the file holds stays. Nothing
// otherwise. Throws when the move itself fails.
std::optional<std::string> setAsideUnreplayableLog(const std::string& path,
                                                   const std::string& failure);

// `failure` is the text of a read-write call on `path` that failed. When it says that the
// file is not a database DuckDB can read (judgeDuckDBFailure's databaseDamage: not a
// database file, cut short, a block whose checksum does not match, a cut metadata chain;
// or a file too short or without the magic bytes of a database file, whatever the text
// but a lock or a conflict), the file is moved aside to "<name>.unreadable-<yyyyMMdd-HHmmss>"
// beside it (its write-ahead log, if any, to that name + ".wal"; `besideLog`, the name
// setAsideUnreplayableLog gave, when its log went aside already), never deleted, the move
// is noted for DuckDBDatabase::setAsideFiles, and true is returned: the caller makes a new
// file. A failure of the system (no room, no permission, a lock, an I/O error) or a file
// that cannot be read to judge it moves nothing: false. Throws when the move itself fails.
bool setAsideUnreadable(const std::string& path, const std::string& failure,
                        const std::string& besideLog = {});

// Finishes the moves of a database and its log that a process began and did not end (it
// was ended between them): the log follows the database to its new name, and the move is
// noted for DuckDBDatabase::setAsideFiles with the reason the process gave. Before a
// read-write open; nothing when no such moves were left. Throws when the move fails.
void finishInterruptedSetAside(const std::string& path);

// Moves the database file at `path` and its log aside as setAsideUnreadable does, for a
// failure the caller judged already (damage that a call's statement met, an open that
// ended a process); false when no regular file is there. With `file` (device and inode),
// only that file: one made at the name since is left alone (true: the caller opens it).
// Throws when the move fails.
bool setAsideDamaged(const std::string& path, const std::string& failure,
                     std::optional<std::pair<dev_t, ino_t>> file = std::nullopt);

} // namespace marrowdale::contracts::duckdb_detail
