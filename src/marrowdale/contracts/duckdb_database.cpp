/*
 * Runs SQL on a DuckDB file in repeatable attempts: an attempt takes the process-wide lock, opens
 * the file through a connection or session, does its work and reports failure by exception. The
 * retry loop hands the text of that exception to the phrase-based judge, whose verdict decides
 * between another try, setting a damaged file aside and passing the error on. Calls for a script
 * or a statement list go through withRetries, which takes the lock for them; session calls enter
 * the loop directly, because a session takes the lock itself. The reporting client sits on top and
 * goes through the same path read-only.
 */
#include "marrowdale/contracts/duckdb_database.h"

#include "marrowdale/contracts/duckdb_connection.h"
#include "marrowdale/contracts/duckdb_hand_off.h"
#include "marrowdale/contracts/duckdb_new_file.h"
#include "marrowdale/contracts/duckdb_statements.h"
#include "marrowdale/contracts/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace marrowdale::contracts::duckdb_detail {

namespace {

// Moves two indexes inwards and copies what lies between: " 42\n" stops at 1 and 3 and gives "42".
// Text that is all white space ends with both indexes equal and gives an empty string.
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

// Runs `attempt` until it succeeds, retrying a transient failure up to
// DuckDBDatabase::maximumAttempts times in all, and an open that meets another process's
// lock for as long as that process may take to hand the file over. The pause between
// attempts grows from 80 ms to 400 ms. A read-write call that failed on the database's
// damage (the file is closed by then) sets the file and its log aside and is made again at
// once on a new file, twice at most.
template <typename Attempt>
auto retried(const DuckDBDatabase& database, Attempt&& attempt) -> decltype(attempt()) {
    const std::string path = database.databaseURL().string();
    const SteadyClock::time_point start = SteadyClock::now();
    const SteadyClock::duration waitForHandOff = handOffWait();
    int setAside = 0;
    for (int number = 1;; ++number) {
        // Cleared before each attempt, so that a file noted by an earlier failure is not taken for
        // the one behind this failure.
        lastFailedFile() = FailedFile{};
        try {
            return attempt();
        } catch (const std::exception& error) {
            const DuckDBFailure verdict = judgeDuckDBFailure(error.what(), path);
            // (A file that did not open was judged by the open itself.)
            const FailedFile failed = lastFailedFile();
            // An inode of 0 means that no identity was noted, and then nothing is moved. A third
            // damage failure finds setAside at 2 and falls through to the throw below.
            if (verdict == DuckDBFailure::databaseDamage && !database.readOnly() && setAside < 2 &&
                failed.path == path && failed.inode != 0) {
                bool moved = false;
                {
                    // The attempt's own lock went with its stack, so the move takes it again. The
                    // inner block releases it before the next attempt, which must take the lock
                    // anew on this same thread.
                    ProcessLockHolder guard;
                    moved = setAsideDamaged(path, error.what(), std::make_pair(failed.device, failed.inode));
                }
                if (moved) {
                    ++setAside;
                    // Cancels the loop's increment, so an attempt lost to a damaged file does not
                    // count against maximumAttempts, and the new file is tried without a pause.
                    --number;
                    continue;
                }
            }
            const bool waitsForHandOff =
                isOpenLockFailure(error.what()) && SteadyClock::now() - start < waitForHandOff;
            // Only a lock or a conflict is worth repeating. From the fifth attempt on, only an
            // open that met another process's lock goes on, until its waiting time is over.
            if ((verdict != DuckDBFailure::lock && verdict != DuckDBFailure::conflict) ||
                (number >= DuckDBDatabase::maximumAttempts && !waitsForHandOff)) {
                HandOff::shared().withdraw(path);
                throw;
            }
        }
        // The pauses after attempts 1 to 4 are 80, 160, 240 and 320 ms; from the fifth on they
        // stay at 400. No lock taken by this loop is held during the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(80 * number, 400)));
    }
}

} // namespace

} // namespace marrowdale::contracts::duckdb_detail

namespace marrowdale::contracts {

// Example: it's becomes 'it''s'. Going byte by byte is enough, because in valid UTF-8 no byte of a
// multi-byte character equals the quote.
std::string sqlStringLiteral(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        duckdb_detail::fail("SQL text must not contain a NUL character");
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

namespace {

// DuckDB's texts, in lower case, for each verdict. Each is looked for as a whole phrase: not
// inside a longer word ("lock" is in "in block at location").
constexpr std::string_view kLockPhrases[] = {"could not set lock on file", "conflicting lock is held",
                                             "database is locked"};
// These phrases, like the other lists, must be written in lower case: they are compared with
// lowercased text.
constexpr std::string_view kConflictPhrases[] = {"write-write conflict", "transaction conflict",
                                                 "conflict on tuple deletion", "busy"};
// The log's own content: one that belongs to another database, or to another state or
// version of this one, or whose entries are broken.
constexpr std::string_view kLogContentPhrases[] = {"wal does not match database file",
                                                   "wal checkpoint iteration does not match the database file",
                                                   "corrupt wal",
                                                   "corrupt encrypted wal",
                                                   "failed to read wal of version",
                                                   "invalid wal entry type",
                                                   "invalid row id delete in wal"};
// The database file's content.
constexpr std::string_view kDatabaseDamagePhrases[] = {"corrupt database file",
                                                       "not a valid duckdb database file",
                                                       "no more data remaining in metadatareader",
                                                       "database file appears to be corrupted",
                                                       "corrupted database",
                                                       "row group column count is unaligned with table column count",
                                                       "table statistics column count is not aligned with table column count"};
// A read that came back short names the file it read: the log's, or the database's.
constexpr std::string_view kShortRead = "could not read enough bytes from file \"";

// Knows lower-case letters only, so the text must be lowercased first; an upper-case letter would
// count as a word's edge.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Where `phrase` first stands in `text` as a whole phrase; npos when it does not.
std::size_t findPhrase(std::string_view text, std::string_view phrase) {
    // Searching on from the next character keeps a hit inside a longer word from hiding a later
    // whole one: in "unbusy; busy" the hit at 2 is refused and the one at 8 returned.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
        const std::size_t end = at + phrase.size();
        // An end of the phrase that is not a word character needs no edge beside it. kShortRead
        // ends in a quote, so the file name may follow it directly.
        const bool startsWhole = at == 0 || !isWordCharacter(phrase.front()) || !isWordCharacter(text[at - 1]);
        const bool endsWhole = end == text.size() || !isWordCharacter(phrase.back()) || !isWordCharacter(text[end]);
        if (startsWhole && endsWhole) {
            return at;
        }
    }
    return std::string_view::npos;
}

bool hasAnyPhrase(std::string_view text, std::span<const std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return findPhrase(text, phrase) != std::string_view::npos; });
}

} // namespace

// The order of the checks is the rule: database damage comes before the log's content, so a replay
// that fails on a damaged file is blamed on the file, and both come before lock and conflict, so
// damage is not retried as something passing.
DuckDBFailure judgeDuckDBFailure(std::string_view text, std::string_view path) {
    std::string original(text);
    // An empty path would be found at every position and erase nothing, so the loop below would
    // not end.
    if (!path.empty()) {
        // Done before lowercasing, since the path is matched in its exact case. The search resumes
        // at the place of the cut, where the following text now stands.
        for (std::size_t at = original.find(path); at != std::string::npos; at = original.find(path, at)) {
            original.erase(at, path.size());
        }
    }
    const std::string lower = asciiLowercased(original);
    if (hasAnyPhrase(lower, kDatabaseDamagePhrases)) {
        return DuckDBFailure::databaseDamage;
    }
    if (const std::size_t at = findPhrase(lower, kShortRead); at != std::string::npos) {
        const std::size_t name = at + kShortRead.size();
        const std::size_t quote = lower.find('"', name);
        // With the path cut out, the log of "/d/a.db" is left as ".wal" and the database as an
        // empty name, so the suffix still tells them apart. A missing closing quote also gives an
        // empty name, judged as the database's. The view points into `lower`, which outlives it.
        const std::string_view file = std::string_view(lower).substr(name, quote == std::string::npos ? 0 : quote - name);
        return file.ends_with(".wal") ? DuckDBFailure::logContent : DuckDBFailure::databaseDamage;
    }
    if (hasAnyPhrase(lower, kLogContentPhrases)) {
        return DuckDBFailure::logContent;
    }
    if (hasAnyPhrase(lower, kLockPhrases)) {
        return DuckDBFailure::lock;
    }
    if (hasAnyPhrase(lower, kConflictPhrases)) {
        return DuckDBFailure::conflict;
    }
    return DuckDBFailure::other;
}

// No path is known here, so a path quoted in the text is read along with the rest.
bool isTransientDuckDBFailure(std::string_view text) {
    const DuckDBFailure verdict = judgeDuckDBFailure(text);
    return verdict == DuckDBFailure::lock || verdict == DuckDBFailure::conflict;
}

// Only stores its arguments; the folder and the file are first touched by a call.
DuckDBDatabase::DuckDBDatabase(std::filesystem::path databaseURL, bool readOnly, std::string newFileScript,
                               std::stop_token stop)
    : databaseURL_(std::move(databaseURL)),
      readOnly_(readOnly),
      newFileScript_(std::move(newFileScript)),
      stop_(std::move(stop)) {}

// The lock is taken before the folder is made and held until `work` has returned, so a connection
// that is local to `work` is closed while the lock is still held. All of it is repeated at each
// attempt.
template <typename Work>
auto DuckDBDatabase::withRetries(Work&& work) const -> decltype(work()) {
    return duckdb_detail::retried(*this, [&] {
        duckdb_detail::ProcessLockHolder guard(stop_);
        // A bare file name has no parent path and needs no folder; a read-only call creates none.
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
        // Local to the attempt: when a statement throws, the destructor sees the exception in
        // flight and closes the connection as failed before the retry loop judges the error.
        duckdb_detail::Connection connection(databaseURL_, readOnly_, newFileScript_, stop_);
        return duckdb_detail::run(connection, sql, includeHeader);
    });
}

std::string DuckDBDatabase::queryScalar(const std::string& sql) const {
    return duckdb_detail::trimmed(queryCSV(sql, false));
}

void DuckDBDatabase::executeStatements(const std::vector<DuckDBStatement>& statements) const {
    withRetries([&] {
        duckdb_detail::Connection connection(databaseURL_, readOnly_, newFileScript_, stop_);
        // Stands outside the try block: if BEGIN fails, there is no transaction to roll back.
        duckdb_detail::run(connection, "BEGIN TRANSACTION;", false);
        try {
            for (const auto& statement : statements) {
                duckdb_detail::runPrepared(connection, statement);
            }
            // Inside the try block, so that a failed commit is rolled back like a failed
            // statement.
            duckdb_detail::run(connection, "COMMIT;", false);
        } catch (...) {
            duckdb_detail::Result ignored;
            // Sent through the C API, which reports errors by return value, so a failing rollback
            // cannot replace the error rethrown below.
            duckdb_query(connection.get(), "ROLLBACK;", ignored.get()); // the result (and any error) is dropped
            connection.forgetStatementsAfter(DUCKDB_STATEMENT_TYPE_TRANSACTION);
            throw;
        }
    });
}

// Not through withRetries: the session's constructor takes the lock, and a second taking on the
// same thread would fail. `work` may run several times, so whatever it changes outside the
// database must bear repeating.
void DuckDBDatabase::withSession(const std::function<void(DuckDBSession&)>& work) const {
    duckdb_detail::retried(*this, [&] {
        DuckDBSession session(*this);
        work(session);
    });
}

// Only the construction is inside the retry loop. The session returned keeps the process-wide lock
// until its owner destroys it.
std::unique_ptr<DuckDBSession> DuckDBDatabase::openSession() const {
    return duckdb_detail::retried(*this, [&] { return std::make_unique<DuckDBSession>(*this); });
}

std::string DuckDBReportingClient::queryCSV(const std::string& sql) const {
    return DuckDBDatabase(databasePath_, true).queryCSV(sql, false);
}

// The name is put into the SQL between double quotes, so only ASCII letters, digits and
// underscores pass, with no digit first: "daily_2" is accepted, "2daily" and "a.b" are refused.
std::int64_t DuckDBReportingClient::countRows(const std::string& reportingView) const {
    bool valid = !reportingView.empty();
    for (std::size_t i = 0; valid && i < reportingView.size(); ++i) {
        const char c = reportingView[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        valid = letter || (digit && i > 0);
    }
    if (!valid) {
        duckdb_detail::fail("invalid reporting view name: " + reportingView);
    }
    const std::string text = duckdb_detail::trimmed(queryCSV("SELECT COUNT(*) FROM reporting.\"" + reportingView + "\";"));
    std::int64_t count = 0;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1); // from_chars takes "-" but not "+"
        if (!digits.empty() && digits.front() == '-') {
            // Without this, "+-5" would be read as -5; emptied, it is refused below.
            digits = std::string_view();
        }
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The whole text must be one number: "12 rows" stops after 12 and is refused, as is a value
    // too large for 64 bits.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        duckdb_detail::fail("could not parse DuckDB count for " + reportingView + ": " + text);
    }
    return count;
}

} // namespace marrowdale::contracts
