// The programs' definitions of the DuckDB access layer's test switches: all off. (Kept alone
// in this translation unit: see duckdb_test_switches.h.)
#include "marrowdale/contracts/duckdb_test_switches.h"

namespace marrowdale::contracts::duckdb_detail::test_switches {

TrialStandIn trialStandIn() { return {}; }

std::optional<std::chrono::milliseconds> trialLimit() { return std::nullopt; }

std::optional<std::string> pauseBetweenMoves() { return std::nullopt; }

std::optional<std::chrono::milliseconds> handOffWait() { return std::nullopt; }

} // namespace marrowdale::contracts::duckdb_detail::test_switches
