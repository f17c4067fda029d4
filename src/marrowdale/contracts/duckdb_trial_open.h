#pragma once
// A database file opened first in a child process, where opening it may end the process.
// Internal to the DuckDB access layer.

#include <optional>
#include <stop_token>
#include <string>

namespace marrowdale::contracts::duckdb_detail {

// Before a read-write open of the database at `path` with a log beside it that a process
// may have left while it held the pair open (any log but one a clean close left, with both
// files' bytes as it left them: see CleanClose), opens the pair in a child process first. The child replays the log
// as every open does and ends at once, writing nothing: some damage that DuckDB finds
// while it commits the replay aborts the process from a destructor, past any handler, and
// that ends the child, not this process. The child is this program itself, started again
// with the file named in its environment (this layer's start-up code, before main, makes
// the open there and ends the process; a fork of this process would inherit locks that its
// other threads hold), in a process group of its own (a terminal's Ctrl-C or a service
// manager's signal to this program's group is not for it), and it ends with this program.
// A name that is a symbolic link is the file it names.
//
// Only a clean open in the child lets the open be made here: nothing then. A child that
// the open failed with a text: that text (DuckDB's), which the caller judges as the failure
// of its own open. A child ended by a crash signal (SIGABRT, SIGSEGV, SIGBUS, SIGILL,
// SIGFPE): the file it tried (its identity taken before the trial) and its log are set aside
// with a reason that says so; nothing then (the caller makes a new file). A request on
// `stop` ends the child and throws DuckDBOpenStopped. A child that takes longer than the
// limit (120 s), is ended otherwise or cannot be started proves nothing: throws "duckdb
// open failed: " and why, and the pair is not opened here until a trial has opened it.
std::optional<std::string> openFirstInATrial(const std::string& path, std::stop_token stop);

// Notes beside the database at `path` that this process closed it cleanly, leaving its
// log (as it is now, with the database as it is now) for the next open: that open needs
// no trial. The note vouches for the bytes of both files (a digest of each, besides their
// identity, size and time of change), which the next open checks before it skips the
// trial: damage in place keeps every time. Taken by the next read-write open, so a process
// that then holds the pair and dies leaves no note. Best effort: without the note, or with
// one that no longer describes the pair, the next open makes a trial.
struct CleanClose {
    explicit CleanClose(const std::string& path);  // the pair as it is before the close
    void note() const;                             // after the close succeeded
    std::string path;
    std::string state;  // empty: nothing to note (no log)
};

} // namespace marrowdale::contracts::duckdb_detail
