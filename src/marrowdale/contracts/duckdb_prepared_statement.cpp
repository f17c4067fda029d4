#include "marrowdale/contracts/duckdb_statements.h"

#include "marrowdale/contracts/utf8_text.h"

#include <limits>
#include <optional>
#include <string_view>
#include <variant>

namespace marrowdale::contracts::duckdb_detail {

namespace {

// The timestamp written as "YYYY-MM-DD HH:MM:SS" (a valid date and time of day); nothing
// for any other text.
std::optional<duckdb_timestamp> timestampFromText(std::string_view text) {
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    auto field = [&](std::size_t at, std::size_t digits) -> int {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return -1;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = field(0, 4);
    const int month = field(5, 2);
    const int day = field(8, 2);
    const int hour = field(11, 2);
    const int minute = field(14, 2);
    const int second = field(17, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    duckdb_timestamp_struct parts{};
    parts.date = {year, static_cast<std::int8_t>(month), static_cast<std::int8_t>(day)};
    parts.time = {static_cast<std::int8_t>(hour), static_cast<std::int8_t>(minute),
                  static_cast<std::int8_t>(second), 0};
    return duckdb_to_timestamp(parts);
}

// Binds `value` in the type the statement gave the parameter where it converts exactly (a
// timestamp's text where a timestamp goes, a number where an INTEGER goes): DuckDB plans a
// prepared statement a second time at its run when a value's type differs from its
// parameter's. Other values are bound as they are, and DuckDB converts them (or refuses
// them) as before.
void bindParameter(duckdb_prepared_statement statement, idx_t index, const DuckDBValue& value) {
    const duckdb_type expected = duckdb_param_type(statement, index);
    duckdb_state state = DuckDBError;
    if (std::holds_alternative<std::monostate>(value)) {
        state = duckdb_bind_null(statement, index);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (expected == DUCKDB_TYPE_INTEGER && *number >= std::numeric_limits<std::int32_t>::min() &&
            *number <= std::numeric_limits<std::int32_t>::max()) {
            state = duckdb_bind_int32(statement, index, static_cast<std::int32_t>(*number));
        } else {
            state = duckdb_bind_int64(statement, index, *number);
        }
    } else if (const auto* real = std::get_if<double>(&value)) {
        state = duckdb_bind_double(statement, index, *real);
    } else {
        const std::string text = decodeUTF8Lossy(std::get<std::string>(value));
        const std::optional<duckdb_timestamp> timestamp =
            expected == DUCKDB_TYPE_TIMESTAMP ? timestampFromText(text) : std::nullopt;
        state = timestamp ? duckdb_bind_timestamp(statement, index, *timestamp)
                          : duckdb_bind_varchar_length(statement, index, text.data(), text.size());
    }
    if (state != DuckDBSuccess) {
        fail("duckdb query failed: could not bind parameter " + std::to_string(index));
    }
}

} // namespace

std::int64_t runPrepared(const Connection& connection, const DuckDBStatement& statement) {
    PreparedStatement own;
    duckdb_prepared_statement prepared = statement.keep ? connection.preparedOnce(statement.sql) : nullptr;
    const bool kept = prepared != nullptr;
    if (prepared == nullptr) {
        if (duckdb_prepare(connection.get(), statement.sql.c_str(), own.get()) != DuckDBSuccess) {
            own.failPrepare();
        }
        prepared = own.value();
    }
    const idx_t expected = duckdb_nparams(prepared);
    if (expected != statement.parameters.size()) {
        fail("duckdb query failed: statement expects " + std::to_string(expected) + " parameters, got " +
             std::to_string(statement.parameters.size()));
    }
    for (std::size_t i = 0; i < statement.parameters.size(); ++i) {
        bindParameter(prepared, i + 1, statement.parameters[i]);
    }
    std::int64_t changed = 0;
    {
        Result result;
        if (duckdb_execute_prepared(prepared, result.get()) != DuckDBSuccess) {
            fail(queryFailure(result.get()));
        }
        changed = static_cast<std::int64_t>(duckdb_rows_changed(result.get()));
    }
    if (kept && changed == 0) {
        // Planned before its rows were there, maybe: planned again at the next run.
        connection.forgetStatement(statement.sql);
    }
    return changed;
}

} // namespace marrowdale::contracts::duckdb_detail
