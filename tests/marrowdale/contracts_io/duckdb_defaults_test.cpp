// The settings our DuckDB instance restates at DuckDB's defaults must still be DuckDB's
// defaults: a DuckDB release that changes one would otherwise be overruled here without
// anyone noticing. The deliberate changes are not compared.
#include "marrowdale/contracts/duckdb_database.h"

#include "test_support.h"

#include <duckdb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marrowdale::contracts {
namespace {

using testing::TempFolder;

// A DuckDB instance in memory opened with no settings at all, straight through the library.
class PlainInstance {
public:
    PlainInstance() {
        if (duckdb_open(nullptr, &database_) == DuckDBSuccess) {
            (void)duckdb_connect(database_, &connection_);
        }
    }
    ~PlainInstance() {
        duckdb_disconnect(&connection_);
        duckdb_close(&database_);
    }
    PlainInstance(const PlainInstance&) = delete;
    PlainInstance& operator=(const PlainInstance&) = delete;

    bool open() const { return connection_ != nullptr; }

    // current_setting(name) as text; "error: ..." when DuckDB refuses the name.
    std::string setting(const std::string& name) {
        duckdb_result result{};
        std::string value;
        if (duckdb_query(connection_, settingQuery(name).c_str(), &result) != DuckDBSuccess) {
            const char* error = duckdb_result_error(&result);
            value = std::string("error: ") + (error != nullptr ? error : "unknown");
        } else if (!duckdb_value_is_null(&result, 0, 0)) {
            char* text = duckdb_value_varchar(&result, 0, 0);
            value = text != nullptr ? text : "";
            duckdb_free(text);
        }
        duckdb_destroy_result(&result);
        return value;
    }

    static std::string settingQuery(const std::string& name) {
        return "SELECT CAST(current_setting(" + sqlStringLiteral(name) + ") AS VARCHAR);";
    }

private:
    duckdb_database database_ = nullptr;
    duckdb_connection connection_ = nullptr;
};

TEST(DuckDBDefaultsTest, EverySettingRestatedAtItsDefaultIsStillDuckDBsDefault) {
    PlainInstance plain;
    ASSERT_TRUE(plain.open());
    TempFolder folder;
    const DuckDBDatabase ours(folder.path() / "client.duckdb", false);
    ASSERT_GT(DuckDBDatabase::restatedDefaults().size(), 10U);
    for (const DuckDBSetting& setting : DuckDBDatabase::restatedDefaults()) {
        const std::string theirs = plain.setting(setting.name);
        EXPECT_EQ(theirs.rfind("error: ", 0), std::string::npos) << setting.name << ": " << theirs;
        EXPECT_EQ(ours.queryScalar(PlainInstance::settingQuery(setting.name)), theirs)
            << "DuckDB's default of " << setting.name << " is no longer the value restated here";
    }
}

// The deliberate changes are settings DuckDB knows, and none of them is restated as a default.
TEST(DuckDBDefaultsTest, DeliberateChangesAreListedApartFromTheRestatedDefaults) {
    PlainInstance plain;
    ASSERT_TRUE(plain.open());
    std::set<std::string> restated;
    for (const DuckDBSetting& setting : DuckDBDatabase::restatedDefaults()) {
        EXPECT_TRUE(restated.insert(setting.name).second) << setting.name << " is restated twice";
    }
    ASSERT_FALSE(DuckDBDatabase::changedSettings().empty());
    for (const DuckDBSetting& setting : DuckDBDatabase::changedSettings()) {
        EXPECT_EQ(restated.count(setting.name), 0U) << setting.name;
        const std::string theirs = plain.setting(setting.name);
        EXPECT_EQ(theirs.rfind("error: ", 0), std::string::npos) << setting.name << ": " << theirs;
    }
}

} // namespace
} // namespace marrowdale::contracts
