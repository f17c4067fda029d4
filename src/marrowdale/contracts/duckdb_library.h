#pragma once
// The DuckDB C API functions this layer calls, taken from the DuckDB library when it is
// first needed (dlopen on the calling thread) instead of when the program starts: the
// library's relocations are most of a program's start-up work, and a program that makes
// its database instance on a thread of its own loads the library there, off the path of
// its other work. Only the DuckDB access layer (duckdb_database.cpp and the duckdb_*.cpp
// sources beside it) includes this header; their unqualified calls (`duckdb_open_ext(...)`)
// find these pointers before the library's own declarations.

#include <duckdb.h>

namespace marrowdale::contracts {

#define MARROWDALE_DUCKDB_FUNCTIONS(X)                                                                 \
    X(duckdb_append_double) X(duckdb_append_int64) X(duckdb_append_null) X(duckdb_append_varchar_length) \
    X(duckdb_appender_begin_row) X(duckdb_appender_create_ext) X(duckdb_appender_destroy)              \
    X(duckdb_appender_end_row) X(duckdb_appender_error) X(duckdb_appender_flush) X(duckdb_bind_double) \
    X(duckdb_bind_int32) X(duckdb_bind_int64) X(duckdb_bind_null) X(duckdb_bind_timestamp)             \
    X(duckdb_bind_varchar_length) X(duckdb_close) X(duckdb_column_count) X(duckdb_column_name)         \
    X(duckdb_connect) X(duckdb_create_config) X(duckdb_destroy_config) X(duckdb_destroy_extracted)     \
    X(duckdb_destroy_prepare) X(duckdb_destroy_result) X(duckdb_disconnect) X(duckdb_execute_prepared) \
    X(duckdb_extract_statements) X(duckdb_extract_statements_error) X(duckdb_free) X(duckdb_nparams)   \
    X(duckdb_open_ext) X(duckdb_param_type) X(duckdb_prepare) X(duckdb_prepare_error)                  \
    X(duckdb_prepare_extracted_statement) X(duckdb_prepared_statement_type) X(duckdb_query)            \
    X(duckdb_result_error) X(duckdb_row_count) X(duckdb_rows_changed) X(duckdb_set_config)             \
    X(duckdb_to_timestamp) X(duckdb_value_is_null) X(duckdb_value_varchar)

#define MARROWDALE_DUCKDB_DECLARE(name) extern decltype(&::name) name;
MARROWDALE_DUCKDB_FUNCTIONS(MARROWDALE_DUCKDB_DECLARE)
#undef MARROWDALE_DUCKDB_DECLARE

// Loads the library and resolves every function above, once per process (a caller
// meanwhile waits for it); throws ContractValidationError "duckdb library could not be
// loaded: ..." when the library or one of the functions is missing, and again at each
// later call. Every handle comes from duckdb_open_ext, so a caller that loads the library
// before its first open has it for every other call.
void loadDuckDBLibrary();

} // namespace marrowdale::contracts
