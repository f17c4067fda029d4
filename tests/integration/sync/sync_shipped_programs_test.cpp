// The programs players run read no test switch from their environment: the name of each
// variable a test sets to change the product is nowhere in their files (a name a program
// looks up is a string in it), while the test variants, built from the same sources with
// the test switches, hold every one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sync_test_support.h"

namespace marrowdale::testing {
namespace {

TEST(SyncShippedProgramsTest, TheProgramsPlayersRunReadNoTestSwitch) {
    const std::vector<std::string> switches = {
        "MARROWDALE_DUCKDB_TRIAL_STAND_IN", "MARROWDALE_DUCKDB_TRIAL_LIMIT_MS",
        "MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES", "MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS",
        "CORVALIS_SPARE_KEY_QUIET_SPAN_US"};
    struct Row {
        std::string program;
        bool shipped;
    };
    const std::vector<Row> rows = {{"marrowdale-client-sync", true},
                                   {"MarrowdaleClient", true},
                                   {"marrowdale-client-sync-loopback", false},
                                   {"MarrowdaleClient-loopback", false}};
    for (const Row& row : rows) {
        const std::string bytes = readFile(binaryDir() / "bin" / row.program);
        ASSERT_FALSE(bytes.empty()) << row.program;
        for (const std::string& name : switches) {
            EXPECT_EQ(bytes.find(name) != std::string::npos, !row.shipped) << row.program << ": " << name;
        }
    }
}

}  // namespace
}  // namespace marrowdale::testing
