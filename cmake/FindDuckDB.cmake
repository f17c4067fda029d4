# Finds the pinned DuckDB C library that scripts/install-deps.sh puts in .deps/duckdb.
# Defines DuckDB::DuckDB (linked as usual; binaries that link it get an rpath to the
# library) and DuckDB::Headers (duckdb.h only, for code that loads the library itself:
# DuckDB_LIBRARY is its path).
find_path(DuckDB_INCLUDE_DIR duckdb.h
          HINTS "$ENV{DUCKDB_ROOT}/include" "${MARROWDALE_SOURCE_ROOT}/.deps/duckdb/include"
          NO_DEFAULT_PATH)
find_library(DuckDB_LIBRARY NAMES duckdb
             HINTS "$ENV{DUCKDB_ROOT}/lib" "${MARROWDALE_SOURCE_ROOT}/.deps/duckdb/lib"
             NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(DuckDB REQUIRED_VARS DuckDB_LIBRARY DuckDB_INCLUDE_DIR)
if(DuckDB_FOUND AND NOT TARGET DuckDB::DuckDB)
  add_library(DuckDB::DuckDB SHARED IMPORTED)
  set_target_properties(DuckDB::DuckDB PROPERTIES
    IMPORTED_LOCATION "${DuckDB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DuckDB_INCLUDE_DIR}")
  add_library(DuckDB::Headers INTERFACE IMPORTED)
  set_target_properties(DuckDB::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${DuckDB_INCLUDE_DIR}")
  get_filename_component(DuckDB_LIBRARY_DIR "${DuckDB_LIBRARY}" DIRECTORY)
  set(CMAKE_BUILD_RPATH "${CMAKE_BUILD_RPATH};${DuckDB_LIBRARY_DIR}")
  set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_RPATH};${DuckDB_LIBRARY_DIR}")
endif()
