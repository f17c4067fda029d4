#include "marrowdale/contracts/duckdb_database.h"

#include "marrowdale/contracts/duckdb_hand_off.h"
#include "marrowdale/contracts/duckdb_statements.h"
#include "marrowdale/contracts/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace marrowdale::contracts::duckdb_detail {

namespace {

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
// attempts grows from 80 ms to 400 ms.
template <typename Attempt>
auto retried(const std::filesystem::path& database, Attempt&& attempt) -> decltype(attempt()) {
    const SteadyClock::time_point start = SteadyClock::now();
    for (int number = 1;; ++number) {
        try {
            return attempt();
        } catch (const std::exception& error) {
            const bool waitsForHandOff =
                isOpenLockFailure(error.what()) && SteadyClock::now() - start < kHandOffWait;
            if (!isTransientDuckDBFailure(error.what()) ||
                (number >= DuckDBDatabase::maximumAttempts && !waitsForHandOff)) {
                HandOff::shared().withdraw(database.string());
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(80 * number, 400)));
    }
}

} // namespace

} // namespace marrowdale::contracts::duckdb_detail

namespace marrowdale::contracts {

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

bool isTransientDuckDBFailure(std::string_view text) {
    const std::string lower = asciiLowercased(text);
    return lower.find("lock") != std::string::npos || lower.find("conflict") != std::string::npos ||
           lower.find("busy") != std::string::npos;
}

DuckDBDatabase::DuckDBDatabase(std::filesystem::path databaseURL, bool readOnly, std::string newFileScript)
    : databaseURL_(std::move(databaseURL)), readOnly_(readOnly), newFileScript_(std::move(newFileScript)) {}

template <typename Work>
auto DuckDBDatabase::withRetries(Work&& work) const -> decltype(work()) {
    return duckdb_detail::retried(databaseURL_, [&] {
        duckdb_detail::ProcessLockHolder guard;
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
        duckdb_detail::Connection connection(databaseURL_, readOnly_, newFileScript_);
        return duckdb_detail::run(connection, sql, includeHeader);
    });
}

std::string DuckDBDatabase::queryScalar(const std::string& sql) const {
    return duckdb_detail::trimmed(queryCSV(sql, false));
}

void DuckDBDatabase::executeStatements(const std::vector<DuckDBStatement>& statements) const {
    withRetries([&] {
        duckdb_detail::Connection connection(databaseURL_, readOnly_, newFileScript_);
        duckdb_detail::run(connection, "BEGIN TRANSACTION;", false);
        try {
            for (const auto& statement : statements) {
                duckdb_detail::runPrepared(connection, statement);
            }
            duckdb_detail::run(connection, "COMMIT;", false);
        } catch (...) {
            duckdb_detail::Result ignored;
            duckdb_query(connection.get(), "ROLLBACK;", ignored.get()); // the result (and any error) is dropped
            connection.forgetStatementsAfter(DUCKDB_STATEMENT_TYPE_TRANSACTION);
            throw;
        }
    });
}

void DuckDBDatabase::withSession(const std::function<void(DuckDBSession&)>& work) const {
    duckdb_detail::retried(databaseURL_, [&] {
        DuckDBSession session(*this);
        work(session);
    });
}

std::unique_ptr<DuckDBSession> DuckDBDatabase::openSession() const {
    return duckdb_detail::retried(databaseURL_, [&] { return std::make_unique<DuckDBSession>(*this); });
}

std::string DuckDBReportingClient::queryCSV(const std::string& sql) const {
    return DuckDBDatabase(databasePath_, true).queryCSV(sql, false);
}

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
            digits = std::string_view();
        }
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        duckdb_detail::fail("could not parse DuckDB count for " + reportingView + ": " + text);
    }
    return count;
}

} // namespace marrowdale::contracts
