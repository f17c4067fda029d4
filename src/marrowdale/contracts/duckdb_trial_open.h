#pragma once
// A database file opened first in a child process, where opening it may end the process.
// Internal to the DuckDB access layer.

#include <string>

namespace marrowdale::contracts::duckdb_detail {

// Opens `path` read-write in a child process, which replays the write-ahead log beside the
// file as every open does and ends at once, writing nothing. Some damage that DuckDB finds
// while it commits the replay aborts the process from a destructor, past any handler:
// that ends the child, not this process. The child is this program itself, started again
// with the file named in its environment: this layer's start-up code (before main) makes
// the open there and ends the process (a fork of this process would inherit locks that
// its other threads hold). The signal that ended the child when it was one a crash sends
// (SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE), else 0: it opened the file, failed with a
// text (the caller's own open meets that again and judges it), was ended otherwise, or
// could not be started. A child that takes longer than `limitSeconds` is killed: 0.
int crashSignalOfTrialOpen(const std::string& path, int limitSeconds = 120);

// When the log beside the database at `path` is not empty and opening the pair read-write
// ends a trial process by a crash signal, the database and its log are set aside
// (setAsideDamaged) with a reason that says so; true then.
bool setAsideIfOpeningCrashes(const std::string& path);

} // namespace marrowdale::contracts::duckdb_detail
