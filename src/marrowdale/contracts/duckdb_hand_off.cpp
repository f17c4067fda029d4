#include "marrowdale/contracts/duckdb_hand_off.h"

#include "marrowdale/contracts/duckdb_instance.h"
#include "marrowdale/contracts/duckdb_test_switches.h"
#include "marrowdale/contracts/duckdb_trial_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace marrowdale::contracts::duckdb_detail {

namespace {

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

} // namespace

SteadyClock::duration handOffWait() {
    if (const std::optional<std::chrono::milliseconds> wait = test_switches::handOffWait()) {
        return *wait;
    }
    return kHandOffWait;
}

bool isOpenLockFailure(std::string_view text) {
    return text.rfind("duckdb open failed: ", 0) == 0 && judgeDuckDBFailure(text) == DuckDBFailure::lock;
}

HandOff& HandOff::shared() {
    static auto* handOff = new HandOff();  // never destroyed: its thread may still wait
    return *handOff;
}

void HandOff::ask(const std::string& path) {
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

void HandOff::withdraw(const std::string& path) {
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

bool HandOff::wanted(const std::string& path) {
    std::lock_guard lock(mutex_);
    return wanted_.count(path) > 0;
}

bool HandOff::refresh(const std::string& path) {
    const bool asks = anotherProcessAsks(path);
    std::lock_guard lock(mutex_);
    if (asks && watched_.count(path) > 0) {
        wanted_.insert(path);
    } else {
        wanted_.erase(path);
    }
    return asks;
}

void HandOff::watch(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++watched_[path];
    (void)watchFolders();
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void HandOff::unwatch(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = watched_.find(path);
    if (found != watched_.end() && --found->second <= 0) {
        watched_.erase(found);
        wanted_.erase(path);
    }
}

bool HandOff::watchFolders() {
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

namespace {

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

} // namespace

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

} // namespace marrowdale::contracts::duckdb_detail

namespace marrowdale::contracts {

DuckDBDatabase::KeepOpen::KeepOpen(const DuckDBDatabase& database)
    : path_(database.databaseURL().string()), readOnly_(database.readOnly()) {
    duckdb_detail::ProcessLockHolder guard;
    ++duckdb_detail::sharedInstance().kept[{path_, readOnly_}].keepers;
    duckdb_detail::HandOff::shared().watch(path_);
}

DuckDBDatabase::KeepOpen::~KeepOpen() {
    try {
        duckdb_detail::ProcessLockHolder guard;
        duckdb_detail::HandOff::shared().unwatch(path_);
        duckdb_detail::SharedInstance& shared = duckdb_detail::sharedInstance();
        const auto found = shared.kept.find({path_, readOnly_});
        if (found == shared.kept.end() || --found->second.keepers > 0) {
            return;
        }
        duckdb_detail::SharedInstance::Attachment attachment = found->second;
        shared.kept.erase(found);
        const bool attached = attachment.attached;
        const bool checkpoint = !attachment.leavesLog;
        attachment.close();
        const duckdb_detail::CleanClose cleanClose(attached && !checkpoint && !readOnly_ ? path_ : std::string());
        if (attached && !duckdb_detail::detach(shared.get(), attachment.alias, checkpoint)) {
            shared.reset();
        } else if (attached && !checkpoint && !readOnly_) {
            cleanClose.note();
        }
    } catch (const std::exception&) {
        // Only when destroyed inside a DuckDB call on this thread: the file stays attached.
    }
}

} // namespace marrowdale::contracts
