/*
 * Runs a SQL script one statement at a time and renders the last result as CSV text. The script is
 * split first; each statement is then prepared, executed and reported to the connection before the
 * next is touched. A failure at any stage goes to fail with DuckDB's own message, so later
 * statements do not run.
 */
#include "marrowdale/contracts/duckdb_statements.h"

#include <string_view>

namespace marrowdale::contracts::duckdb_detail {

namespace {

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b", while plain text is copied as it is.
void appendCSVField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

std::string csvString(duckdb_result* result, bool includeHeader) {
    const idx_t columns = duckdb_column_count(result);
    if (columns == 0) {
        return std::string();
    }
    const idx_t rows = duckdb_row_count(result);
    std::string out;
    if (includeHeader) {
        for (idx_t column = 0; column < columns; ++column) {
            if (column > 0) {
                out += ',';
            }
            const char* name = duckdb_column_name(result, column);
            appendCSVField(out, name != nullptr ? name : "");
        }
        out += '\n';
    }
    for (idx_t row = 0; row < rows; ++row) {
        for (idx_t column = 0; column < columns; ++column) {
            if (column > 0) {
                out += ',';
            }
            // A NULL leaves nothing between its commas, so it reads the same as an empty string.
            if (duckdb_value_is_null(result, column, row)) {
                continue;
            }
            char* value = duckdb_value_varchar(result, column, row);
            if (value != nullptr) {
                appendCSVField(out, value);
                duckdb_free(value);
            }
        }
        out += '\n';
    }
    return out;
}

class ExtractedStatements {
public:
    ExtractedStatements() = default;
    ~ExtractedStatements() { duckdb_destroy_extracted(&statements_); }
    ExtractedStatements(const ExtractedStatements&) = delete;
    ExtractedStatements& operator=(const ExtractedStatements&) = delete;
    duckdb_extracted_statements* get() { return &statements_; }

private:
    duckdb_extracted_statements statements_ = nullptr;
};

} // namespace

std::string queryFailure(duckdb_result* result) {
    const char* error = duckdb_result_error(result);
    return std::string("duckdb query failed: ") + (error != nullptr ? error : "unknown DuckDB error");
}

std::string run(const Connection& connection, const std::string& sql, bool includeHeader) {
    ExtractedStatements extracted;
    const idx_t count = duckdb_extract_statements(connection.get(), sql.c_str(), extracted.get());
    // Zero means either a parse error or a script without statements; only the first has an error
    // text, and the second gives empty text.
    if (count == 0) {
        const char* error = *extracted.get() != nullptr ? duckdb_extract_statements_error(*extracted.get()) : nullptr;
        if (error != nullptr) {
            fail(std::string("duckdb query failed: ") + error);
        }
        return std::string();
    }
    std::string csv;
    for (idx_t index = 0; index < count; ++index) {
        // Prepared inside the loop, after the earlier statements ran, so a statement can use a
        // table the script has just created.
        PreparedStatement prepared;
        if (duckdb_prepare_extracted_statement(connection.get(), *extracted.get(), index, prepared.get()) !=
            DuckDBSuccess) {
            prepared.failPrepare();
        }
        Result result;
        const bool succeeded = duckdb_execute_prepared(prepared.value(), result.get()) == DuckDBSuccess;
        // Told before the success check, so the connection hears of a failed statement too. The
        // type is read while the prepared statement still exists.
        connection.forgetStatementsAfter(duckdb_prepared_statement_type(prepared.value()));
        if (!succeeded) {
            fail(queryFailure(result.get()));
        }
        if (index + 1 == count) {
            csv = csvString(result.get(), includeHeader);
        }
    }
    return csv;
}

} // namespace marrowdale::contracts::duckdb_detail
