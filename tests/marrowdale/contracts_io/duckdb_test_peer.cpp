// A second process for the DuckDB tests.
//   duckdb_test_peer hold <database> <milliseconds> <ready file>
//       opens the database with the C API, creates the ready file, keeps the
//       database open for the given time (or until a file named like the ready
//       file plus ".release" appears), then closes it.
//   duckdb_test_peer write <database> <tag> <count>
//       inserts <count> rows (tag, n) into the table "writes" through the
//       access layer, one call each, and prints "ok <n>" or "failed <n>: <why>".
//   duckdb_test_peer keep <database> <count> <ready file>
//       keeps the database open through the access layer, inserts <count> rows
//       ('kept', n) into "writes", one call each, writes "ok <count>" (or the first
//       failure) to the ready file and waits at most a minute to be killed.
#include "marrowdale/contracts/duckdb_database.h"

#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: duckdb_test_peer hold|write <database> <arg> <arg>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string database = argv[2];
    if (mode == "hold") {
        duckdb_database db = nullptr;
        duckdb_connection connection = nullptr;
        if (duckdb_open(database.c_str(), &db) != DuckDBSuccess || duckdb_connect(db, &connection) != DuckDBSuccess) {
            std::fprintf(stderr, "cannot open %s\n", database.c_str());
            return 1;
        }
        std::ofstream(argv[4]) << "open\n";
        const std::string release = std::string(argv[4]) + ".release";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
        while (std::chrono::steady_clock::now() < until && !std::ifstream(release).good()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        duckdb_disconnect(&connection);
        duckdb_close(&db);
        return 0;
    }
    if (mode == "keep") {
        const marrowdale::contracts::DuckDBDatabase db(database, false);
        const marrowdale::contracts::DuckDBDatabase::KeepOpen keep(db);
        const int count = std::atoi(argv[3]);
        std::string outcome = "ok " + std::to_string(count);
        for (int i = 0; i < count; ++i) {
            try {
                db.execute("INSERT INTO writes VALUES ('kept', " + std::to_string(i) + ");");
            } catch (const std::exception& error) {
                outcome = "failed " + std::to_string(i) + ": " + error.what();
                break;
            }
        }
        const std::string part = std::string(argv[4]) + ".part";
        std::ofstream(part) << outcome << "\n";
        std::rename(part.c_str(), argv[4]);
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (mode == "write") {
        const marrowdale::contracts::DuckDBDatabase db(database, false);
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            try {
                db.execute("INSERT INTO writes VALUES (" + marrowdale::contracts::sqlStringLiteral(argv[3]) + ", " +
                           std::to_string(i) + ");");
                std::printf("ok %d\n", i);
            } catch (const std::exception& error) {
                std::printf("failed %d: %s\n", i, error.what());
            }
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return 0;
    }
    return 2;
}
