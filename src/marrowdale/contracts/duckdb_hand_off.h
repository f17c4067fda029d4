#pragma once
// The hand-off of a database file between processes, and the files a process keeps open
// for it (DuckDBDatabase::KeepOpen). Internal to the DuckDB access layer.
//
// DuckDB lets one process at a time have a file open for writing (and none for reading
// meanwhile). A process that keeps a file open between calls therefore hands it over when
// another process asks: a process whose open meets another process's lock leaves a
// request beside the file ("<file>.wanted", holding its process id) and tries again for
// a while; the keeping process is told of the request (or looks every second), closes the file
// (checkpointing its log) and opens it per call, not keeping it, until the request is
// gone. The requester takes its request away when its call is done or it gives up. A
// request from a process that no longer runs, or left long ago, counts for nothing.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace marrowdale::contracts::duckdb_detail {

using SteadyClock = std::chrono::steady_clock;

// How long a call waits for another process to let a file go.
constexpr auto kHandOffWait = std::chrono::seconds(6);

// The wait a call gives a hand-off: kHandOffWait, or in a test variant the test switch's
// (see duckdb_test_switches.h).
SteadyClock::duration handOffWait();

// The failure of an open that met another process's lock on the file.
bool isOpenLockFailure(std::string_view text);

// This process's side of the hand-off: the requests it left, and for the files it keeps
// open, a thread that looks for other processes' requests.
class HandOff {
public:
    static HandOff& shared();

    // Leaves (or renews) this process's request for `path`.
    void ask(const std::string& path);

    // Takes this process's request for `path` away, unless another process's replaced it.
    void withdraw(const std::string& path);

    // Whether another process asked for `path`, as last seen (only for files kept open).
    bool wanted(const std::string& path);
    // Looks again whether another process asks for kept `path`.
    bool refresh(const std::string& path);

    // `path` is kept open (under the process lock): look for requests for it.
    void watch(const std::string& path);
    void unwatch(const std::string& path);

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
    bool watchFolders();
};

} // namespace marrowdale::contracts::duckdb_detail
