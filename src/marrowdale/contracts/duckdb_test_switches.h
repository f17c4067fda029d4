#pragma once
// Switches that change the DuckDB access layer for a test: a stand-in for a trial child's
// open, a shorter trial limit, a pause between the moves of a pair set aside, a shorter wait
// for another process to hand a file over. Internal to the DuckDB access layer.
//
// Declared here, defined twice:
//   duckdb_test_switches.cpp (in marrowdale_contracts): the programs players run; every
//       switch is off and nothing is read from the environment;
//   tests/support/duckdb_test_switches_from_environment.cpp (the OBJECT library
//       marrowdale_contracts_test_switches): the test variants of the programs and the test
//       programs; each switch is read from its environment variable, checked, each time it
//       is asked for (a child started meanwhile reads its own environment).
// A program that links the OBJECT library has these definitions on its link line before
// the contracts archive, so the archive's member that holds the programs' definitions (and
// nothing else) is never taken.

#include <chrono>
#include <optional>
#include <string>

namespace marrowdale::contracts::duckdb_detail::test_switches {

// What a trial child does in place of its open (MARROWDALE_DUCKDB_TRIAL_STAND_IN): "abort"
// ends the child by SIGABRT, as DuckDB's abort would; "hold:<file>" (before the open) and
// "hold-open:<file>" (after it, the file locked) write the child's process id to <file> and
// wait, a minute at most, for "<file>.release": when that says "abort" the child aborts,
// else it goes on.
struct TrialStandIn {
    enum class Action { none, abort, hold, holdOpen };
    Action action = Action::none;
    std::string file;  // hold, holdOpen
};
TrialStandIn trialStandIn();

// How long a trial may take (MARROWDALE_DUCKDB_TRIAL_LIMIT_MS: 1 to 600000), where set.
std::optional<std::chrono::milliseconds> trialLimit();

// The file to pause on between the moves of a pair set aside
// (MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES), where set: the process writes its id to it
// and waits for "<file>.release" (a minute at most), taking no stop, so that a test can end
// the process by a second signal between the moves.
std::optional<std::string> pauseBetweenMoves();

// How long a call waits for another process to hand a file over
// (MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS: 0 to 59999), where set: for tests whose lock
// holder never hands the file over.
std::optional<std::chrono::milliseconds> handOffWait();

} // namespace marrowdale::contracts::duckdb_detail::test_switches
