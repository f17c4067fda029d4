#pragma once
// Running statements on a connection: a script whose last result is rendered as CSV text
// (duckdb_result_csv.cpp), and one prepared statement with bound parameters
// (duckdb_prepared_statement.cpp). Internal to the DuckDB access layer.

#include "marrowdale/contracts/duckdb_connection.h"

#include <cstdint>
#include <string>

namespace marrowdale::contracts::duckdb_detail {

std::string queryFailure(duckdb_result* result);

class PreparedStatement {
public:
    PreparedStatement() = default;
    ~PreparedStatement() { duckdb_destroy_prepare(&statement_); }
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;
    duckdb_prepared_statement* get() { return &statement_; }
    duckdb_prepared_statement value() const { return statement_; }

    [[noreturn]] void failPrepare() const {
        const char* error = statement_ != nullptr ? duckdb_prepare_error(statement_) : nullptr;
        fail(std::string("duckdb query failed: ") + (error != nullptr ? error : "unknown DuckDB error"));
    }

private:
    duckdb_prepared_statement statement_ = nullptr;
};

// Runs every statement of the script in order on the connection and returns
// the last one's result as CSV text. (A plain duckdb_query call would hand
// back the first statement's result.)
std::string run(const Connection& connection, const std::string& sql, bool includeHeader);

// Runs one statement with its parameters bound (on a kept file, from its kept plan when it
// asks for one); the number of rows it changed.
std::int64_t runPrepared(const Connection& connection, const DuckDBStatement& statement);

} // namespace marrowdale::contracts::duckdb_detail
