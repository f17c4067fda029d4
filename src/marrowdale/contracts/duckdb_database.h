#pragma once
// The only code that talks to DuckDB. Every call opens its own database
// handle and connection under one process-wide lock, and a call that meets a
// busy, locked or conflicting database is tried up to five times in all.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marrowdale::contracts {

// A value bound to a "?" or "$n" parameter of a prepared statement.
using DuckDBValue = std::variant<std::monostate, std::int64_t, double, std::string>;

struct DuckDBStatement {
    std::string sql; // exactly one statement
    std::vector<DuckDBValue> parameters;
};

// `text` as an SQL string literal: in single quotes, each single quote
// doubled. Invalid UTF-8 is replaced by U+FFFD (DuckDB refuses it); a NUL
// character is refused with a ContractValidationError. All text from outside
// that becomes part of SQL text goes through here.
std::string sqlStringLiteral(std::string_view text);

class DuckDBDatabase {
public:
    static constexpr int maximumAttempts = 5;

    DuckDBDatabase(std::filesystem::path databaseURL, bool readOnly);

    const std::filesystem::path& databaseURL() const noexcept { return databaseURL_; }
    bool readOnly() const noexcept { return readOnly_; }

    // Runs a script (statements separated by semicolons) and discards the result.
    void execute(const std::string& sql) const;
    // The result of the script's last statement as CSV text.
    std::string queryCSV(const std::string& sql, bool includeHeader) const;
    // The CSV text without header, trimmed at both ends.
    std::string queryScalar(const std::string& sql) const;
    // Runs prepared statements with bound parameters, in order, as one
    // transaction on one connection; retried as a whole like a script.
    void executeStatements(const std::vector<DuckDBStatement>& statements) const;

private:
    template <typename Work>
    auto withRetries(Work&& work) const -> decltype(work());

    std::filesystem::path databaseURL_;
    bool readOnly_;
};

// Read-only reader of the views in the schema "reporting".
class DuckDBReportingClient {
public:
    explicit DuckDBReportingClient(std::string databasePath) : databasePath_(std::move(databasePath)) {}

    const std::string& databasePath() const noexcept { return databasePath_; }

    std::string queryCSV(const std::string& sql) const;
    std::int64_t countRows(const std::string& reportingView) const;

private:
    std::string databasePath_;
};

// True when the failure text speaks of a lock, a conflict or a busy file.
bool isTransientDuckDBFailure(std::string_view text);

} // namespace marrowdale::contracts
