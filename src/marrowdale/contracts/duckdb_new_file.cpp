#include "marrowdale/contracts/duckdb_new_file.h"

#include "marrowdale/contracts/duckdb_test_switches.h"
#include "marrowdale/contracts/utf8_text.h"
#include "marrowdale/platform/date_time.h"
#include "marrowdale/platform/file_operations.h"
#include "marrowdale/platform/platform_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace marrowdale::contracts::duckdb_detail {

namespace {

namespace fs = std::filesystem;

// A DuckDB file starts with its main header and two database headers of 4 KiB each; the
// main header holds the magic bytes "DUCK" after its 8-byte checksum.
constexpr std::size_t kHeadersSize = 3 * 4096;
constexpr std::size_t kMagicOffset = 8;
constexpr std::array<char, 4> kMagic = {'D', 'U', 'C', 'K'};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether the open file starts as a DuckDB file does; nothing when it cannot be read.
std::optional<bool> hasDatabaseHeaders(int fd) {
    std::array<char, kMagicOffset + kMagic.size()> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    return got == head.size() && static_cast<std::size_t>(info.st_size) >= kHeadersSize &&
           std::equal(kMagic.begin(), kMagic.end(), head.begin() + kMagicOffset);
}

void syncFolderOf(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // best effort: some file systems refuse fsync on folders
        ::close(fd);
    }
}

struct SetAsideRegistry {
    std::mutex mutex;
    std::map<std::string, std::vector<DuckDBSetAside>> files;
};

SetAsideRegistry& setAsideRegistry() {
    static auto* registry = new SetAsideRegistry();  // never destroyed, like the instance
    return *registry;
}

void noteSetAside(const std::string& path, const std::string& movedTo, const std::string& reason,
                  DuckDBSetAside::What what) {
    SetAsideRegistry& registry = setAsideRegistry();
    std::lock_guard lock(registry.mutex);
    registry.files[path].push_back(DuckDBSetAside{movedTo, reason, what});
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Moves `file` (the database at `path` or its log) aside beside it, to
// "<path>.unreadable-<yyyyMMdd-HHmmss>" (with "-2", "-3"... while that is taken) + `suffix`,
// a name whose database and log are both free, trying `preferred` (such a name) first;
// never replaces anything. The name it took; throws `failure` and why when it cannot.
// `before`, when given, is called with each name before the move to it is tried.
std::string moveAside(const std::string& path, const std::string& file, const std::string& suffix,
                      const std::string& failure, const std::string& preferred = {},
                      const std::function<void(const std::string&)>& before = {}) {
    if (!preferred.empty() && !exists(preferred + suffix) && (!before || (before(preferred), true)) &&
        platform::moveWithoutReplacing(file, preferred + suffix)) {
        return preferred;
    }
    const std::string stamp = platform::formatCompactTimestamp(std::chrono::system_clock::now());
    for (int number = 1;; ++number) {
        const std::string aside =
            path + ".unreadable-" + stamp + (number == 1 ? "" : "-" + std::to_string(number));
        if (exists(aside) || exists(aside + ".wal")) {
            continue;
        }
        if (before) {
            before(aside);
        }
        if (platform::moveWithoutReplacing(file, aside + suffix)) {
            return aside;
        }
        if (errno != EEXIST || number >= 1000) {
            fail(failure + "; " +
                 platform::describeErrno("could not move " + file + " aside to " + aside + suffix,
                                         errno));
        }
    }
}

void removeQuietly(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + ".wal").c_str());
}

// Runs every statement of `script` on `connection`; DuckDB's error text, or nothing.
std::optional<std::string> runScript(duckdb_connection connection, const std::string& script) {
    duckdb_extracted_statements extracted = nullptr;
    const idx_t count = duckdb_extract_statements(connection, script.c_str(), &extracted);
    std::optional<std::string> error;
    if (count == 0 && extracted != nullptr && duckdb_extract_statements_error(extracted) != nullptr) {
        error = duckdb_extract_statements_error(extracted);
    }
    for (idx_t index = 0; !error && index < count; ++index) {
        duckdb_prepared_statement prepared = nullptr;
        if (duckdb_prepare_extracted_statement(connection, extracted, index, &prepared) != DuckDBSuccess) {
            const char* text = prepared != nullptr ? duckdb_prepare_error(prepared) : nullptr;
            error = text != nullptr ? text : "unknown DuckDB error";
        } else {
            duckdb_result result{};
            if (duckdb_execute_prepared(prepared, &result) != DuckDBSuccess) {
                const char* text = duckdb_result_error(&result);
                error = text != nullptr ? text : "unknown DuckDB error";
            }
            duckdb_destroy_result(&result);
        }
        duckdb_destroy_prepare(&prepared);
    }
    duckdb_destroy_extracted(&extracted);
    return error;
}

// The new file's content at `temporary`: its blocks are small (a run changes a few rows of
// each of several tables, and each table's change takes at least a block of its own) and
// its storage format the current one (cheaper to open). DuckDB's error text, or nothing.
std::optional<std::string> fillOnSharedInstance(duckdb_database instance, const std::string& temporary,
                                                const std::string& script) {
    duckdb_connection connection = nullptr;
    if (duckdb_connect(instance, &connection) != DuckDBSuccess || connection == nullptr) {
        return "duckdb connect failed: " + temporary;
    }
    const std::string alias = "marrowdale_" + std::to_string(sharedInstance().nextAlias++);
    std::optional<std::string> error;
    {
        Result result;
        const std::string attach = "ATTACH " + sqlStringLiteral(temporary) + " AS \"" + alias +
                                   "\" (TYPE DUCKDB, BLOCK_SIZE " + DuckDBDatabase::newFileBlockSize +
                                   ", STORAGE_VERSION '" + DuckDBDatabase::newFileStorageVersion + "');";
        if (duckdb_query(connection, attach.c_str(), result.get()) != DuckDBSuccess) {
            const char* text = duckdb_result_error(result.get());
            duckdb_disconnect(&connection);
            return std::string(text != nullptr ? text : "unknown DuckDB error");
        }
    }
    error = runScript(connection, "USE \"" + alias + "\";");
    if (!error) {
        error = runScript(connection, script + "\nCHECKPOINT;");
    }
    duckdb_disconnect(&connection);
    if (!detach(instance, alias, !error)) {
        sharedInstance().reset();
        if (!error) {
            error = "could not close " + temporary;
        }
    }
    return error;
}

std::optional<std::string> fillOnOwnHandle(const std::string& temporary, const std::string& script) {
    duckdb_database database = nullptr;
    try {
        database = openHandle(temporary, false);
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
    duckdb_connection connection = nullptr;
    std::optional<std::string> error;
    if (duckdb_connect(database, &connection) != DuckDBSuccess || connection == nullptr) {
        error = "duckdb connect failed: " + temporary;
    } else {
        error = runScript(connection, script + "\nCHECKPOINT;");
        duckdb_disconnect(&connection);
    }
    duckdb_close(&database);
    return error;
}

} // namespace

namespace {

// As many symbolic links as the system follows in one name.
constexpr int kMaximumLinks = 40;

[[noreturn]] void failOnLinkLoop(const std::string& path) {
    fail("duckdb open failed: " + path + " leads through more than " + std::to_string(kMaximumLinks) +
         " symbolic links (a loop of links)");
}

// `name` with its folder as the system finds it (every link on the way followed, a ".."
// after a linked folder leaving the folder the link names) and its last part as written.
fs::path physicalName(const fs::path& name, const std::string& path) {
    const fs::path folder = name.has_parent_path() ? name.parent_path() : fs::path(".");
    std::error_code error;
    fs::path physical = fs::canonical(folder, error);
    if (error) {
        // A folder that is not there (yet): what is there resolved, the rest as written.
        physical = fs::weakly_canonical(folder, error);
    }
    if (error == std::errc::too_many_symbolic_link_levels) {
        failOnLinkLoop(path);
    }
    if (error) {
        return name;
    }
    const fs::path last = name.filename();
    if (last.empty() || last == "." || last == "..") {
        const fs::path whole = fs::weakly_canonical(physical / last, error);
        return error ? physical / last : whole;
    }
    return physical / last;
}

} // namespace

std::string fileNamedBy(const std::string& path) {
    std::string file = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno == ELOOP) {
                failOnLinkLoop(path);
            }
            return file;  // nothing there (yet): the name it would have
        }
        if (!S_ISLNK(info.st_mode)) {
            return file;
        }
        if (hops == kMaximumLinks) {
            failOnLinkLoop(path);
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(file, error);
        if (error) {
            return file;
        }
        // A relative target from the folder the link is in as the system finds it; each
        // folder of the target is found the same way when it is looked at.
        const fs::path from = target.is_absolute() ? target : physicalName(file, path).parent_path() / target;
        file = physicalName(from, path).string();
    }
}

void createMissingFile(duckdb_database instance, const std::string& path, const std::string& script) {
    // Made where a symbolic link at the name points: the link stays.
    const std::string file = fileNamedBy(path);
    const std::string temporary = platform::temporarySiblingPath(file).string();
    const auto failWith = [&](const std::string& reason) {
        removeQuietly(temporary);
        fail("duckdb open failed: " + reason);
    };
    std::optional<std::string> error =
        instance != nullptr ? fillOnSharedInstance(instance, temporary, script) : fillOnOwnHandle(temporary, script);
    if (error) {
        failWith(*error);
    }
    struct stat info {};
    if (::lstat((temporary + ".wal").c_str(), &info) == 0) {
        failWith("the new database's log was not folded into " + temporary);
    }
    {
        FileDescriptor file(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (file.get() < 0 || ::fsync(file.get()) != 0) {
            failWith(platform::describeErrno("could not write " + temporary, errno));
        }
    }
    // A log without its database belongs to a database that is gone: the new file never
    // meets it (it would be replayed into it, or fail it). Kept aside, never deleted.
    const std::string log = path + ".wal";
    if (exists(log) && !exists(file)) {
        const std::string reason = "its database " + path + " was missing";
        noteSetAside(path, moveAside(path, log, ".wal", "duckdb open failed: " + reason) + ".wal",
                     reason, DuckDBSetAside::What::logWithoutDatabase);
    }
    if (!platform::moveWithoutReplacing(temporary, file) && errno != EEXIST) {
        failWith(platform::describeErrno("could not name " + temporary + " " + file, errno));
    }
    removeQuietly(temporary);  // (still there when another process made the file first)
    syncFolderOf(file);
}

namespace {

// The note of a pair's moves in progress, beside the log: written before the database
// moves, removed once both have moved, so that a run ended between the two moves (a
// second signal) leaves what the next open needs to finish them and tell of them. It
// holds the database's new name, the log's, and the reason, one after the other.
std::string movesNoteOf(const std::string& path) {
    return path + ".setting-aside";
}

void writeMovesNote(const std::string& path, const std::string& databaseAside, const std::string& logAside,
                    const std::string& reason) {
    const std::string text = databaseAside + "\n" + logAside + "\n" + reason;
    const int fd = ::open(movesNoteOf(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;  // best effort: the moves are made as ever
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// For tests of a run ended between the pair's moves (test variants only: see
// duckdb_test_switches.h): the process writes its id to the file the switch names and
// waits for "<file>.release" (a minute at most) after the database moved.
void pauseBetweenMovesForTests() {
    const std::optional<std::string> file = test_switches::pauseBetweenMoves();
    if (!file) {
        return;
    }
    std::ofstream(*file) << ::getpid() << "\n";
    for (int waited = 0; waited < 6000 && !exists(*file + ".release"); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Moves the database at `path` (the file `opened` described) and its log aside together.
// A symbolic link at the name stays: the file it names goes aside beside that file, and the
// log (beside the name, where DuckDB keeps it) beside the name, under the same suffix.
bool setAsideWithLog(const std::string& path, const struct stat& opened, const std::string& failure,
                     const std::string& besideLog) {
    // The file judged is still the one at the name (not one made meanwhile by another
    // process that found the same file unreadable).
    const std::string file = fileNamedBy(path);
    struct stat current {};
    if (::lstat(file.c_str(), &current) != 0 || current.st_dev != opened.st_dev || current.st_ino != opened.st_ino) {
        return true;  // moved already: the caller opens what is there now
    }
    const std::string preferred =
        besideLog.starts_with(path) ? file + besideLog.substr(path.size()) : std::string();
    const std::string log = path + ".wal";
    const bool withLog = exists(log);
    const auto logAsideOf = [&](const std::string& aside) { return path + aside.substr(file.size()) + ".wal"; };
    const std::string aside =
        withLog ? moveAside(file, file, "", failure, preferred,
                            [&](const std::string& name) { writeMovesNote(path, name, logAsideOf(name), failure); })
                : moveAside(file, file, "", failure, preferred);
    if (withLog) {
        pauseBetweenMovesForTests();
        std::string logAside = logAsideOf(aside);
        if (exists(logAside) || !platform::moveWithoutReplacing(log, logAside)) {
            if (file == path) {
                fail(failure + "; " + platform::describeErrno("could not move its log aside to " + logAside, errno));
            }
            logAside = moveAside(path, log, ".wal", failure) + ".wal";
        }
    }
    syncFolderOf(file);
    syncFolderOf(path);
    ::unlink(movesNoteOf(path).c_str());
    noteSetAside(path, aside, failure, DuckDBSetAside::What::database);
    return true;
}

} // namespace

void finishInterruptedSetAside(const std::string& path) {
    std::ifstream in(movesNoteOf(path), std::ios::binary);
    if (!in) {
        return;
    }
    std::string databaseAside;
    std::string logAside;
    std::getline(in, databaseAside);
    std::getline(in, logAside);
    const std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string log = path + ".wal";
    if (!databaseAside.empty() && exists(databaseAside)) {
        // The database went aside; its log follows it unless a database is at the name again.
        if (!logAside.empty() && exists(log) && !exists(fileNamedBy(path)) && !exists(logAside) &&
            !platform::moveWithoutReplacing(log, logAside)) {
            fail("duckdb open failed: " + platform::describeErrno("could not move " + log + " aside to " + logAside, errno));
        }
        syncFolderOf(path);
        noteSetAside(path, databaseAside, reason, DuckDBSetAside::What::database);
    }
    // (When the database did not move, nothing did: its damage is found again.)
    ::unlink(movesNoteOf(path).c_str());
}

std::optional<std::string> setAsideUnreplayableLog(const std::string& path,
                                                   const std::string& failure) {
    const std::string log = path + ".wal";
    if (judgeDuckDBFailure(failure, path) != DuckDBFailure::logContent || !exists(log)) {
        return std::nullopt;
    }
    const std::string aside = moveAside(path, log, ".wal", failure);
    syncFolderOf(path);
    noteSetAside(path, aside + ".wal", failure, DuckDBSetAside::What::unreplayableLog);
    return aside;
}

bool setAsideUnreadable(const std::string& path, const std::string& failure,
                        const std::string& besideLog) {
    const DuckDBFailure verdict = judgeDuckDBFailure(failure, path);
    if (verdict == DuckDBFailure::lock || verdict == DuckDBFailure::conflict) {
        return false;
    }
    const platform::RegularFileOpening opening = platform::openRegularFile(fileNamedBy(path), false);
    if (opening.outcome != platform::RegularFileOpening::Outcome::opened) {
        return false;  // not a file this layer can judge
    }
    FileDescriptor file(opening.descriptor);
    const std::optional<bool> headers = hasDatabaseHeaders(file.get());
    if (!headers || (*headers && verdict != DuckDBFailure::databaseDamage)) {
        return false;
    }
    return setAsideWithLog(path, opening.status, failure, besideLog);
}

bool setAsideDamaged(const std::string& path, const std::string& failure, std::optional<std::pair<dev_t, ino_t>> file) {
    struct stat info {};
    if (::lstat(fileNamedBy(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    if (file) {
        info.st_dev = file->first;
        info.st_ino = file->second;
    }
    return setAsideWithLog(path, info, failure, {});
}


} // namespace marrowdale::contracts::duckdb_detail

namespace marrowdale::contracts {

std::vector<DuckDBSetAside> DuckDBDatabase::setAsideFiles(const std::filesystem::path& database) {
    duckdb_detail::SetAsideRegistry& registry = duckdb_detail::setAsideRegistry();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.files.find(database.string());
    return found != registry.files.end() ? found->second : std::vector<DuckDBSetAside>();
}

void DuckDBDatabase::forgetSetAsideFiles(const std::filesystem::path& database,
                                         const std::vector<DuckDBSetAside>& told) {
    duckdb_detail::SetAsideRegistry& registry = duckdb_detail::setAsideRegistry();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.files.find(database.string());
    if (found == registry.files.end()) {
        return;
    }
    // By where each went, not by position: a move noted meanwhile by another
    // write stays for the caller that tells of it.
    auto& files = found->second;
    std::erase_if(files, [&](const DuckDBSetAside& file) {
        return std::any_of(told.begin(), told.end(),
                           [&](const DuckDBSetAside& each) { return each.movedTo == file.movedTo; });
    });
    if (files.empty()) {
        registry.files.erase(found);
    }
}

} // namespace marrowdale::contracts
