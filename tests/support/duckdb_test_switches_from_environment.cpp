// The test variants' definitions of the DuckDB access layer's test switches: read from the
// environment, checked. A value that is not what its switch takes is said on the standard
// error and the switch stays off.
#include "marrowdale/contracts/duckdb_test_switches.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace marrowdale::contracts::duckdb_detail::test_switches {

namespace {

// A string_view need not end in a null character, so the value is printed by its length, which
// "%.*s" takes as an int.
void ignored(const char* name, std::string_view value, const char* why) {
    std::fprintf(stderr, "%s=\"%.*s\" ignored: %s\n", name, static_cast<int>(value.size()), value.data(), why);
}

// The whole of `name`'s value as a decimal number from `least` to `most`, where set.
std::optional<long long> wholeNumber(const char* name, long long least, long long most, const char* why) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view value(text);
    long long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character that does not fit and still reports success: "250ms"
    // gives 250 with `end` at the "m", so only the comparison with the end of the text refuses it.
    // A number too large for long long comes back as an error.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || number < least || number > most) {
        ignored(name, value, why);
        return std::nullopt;
    }
    return number;
}

} // namespace

TrialStandIn trialStandIn() {
    constexpr const char* kName = "MARROWDALE_DUCKDB_TRIAL_STAND_IN";
    const char* text = std::getenv(kName);
    if (text == nullptr) {
        return {};
    }
    const std::string_view value(text);
    if (value == "abort") {
        return {TrialStandIn::Action::abort, {}};
    }
    // The order of the two prefixes does not matter, as "hold:" and "hold-open:" differ at their
    // fifth character.
    for (const auto& [prefix, action] : {std::pair{std::string_view("hold:"), TrialStandIn::Action::hold},
                                         std::pair{std::string_view("hold-open:"), TrialStandIn::Action::holdOpen}}) {
        // A prefix with no file after it is refused; "hold-open:/tmp/f" gives holdOpen with
        // "/tmp/f".
        if (value.starts_with(prefix) && value.size() > prefix.size()) {
            return {action, std::string(value.substr(prefix.size()))};
        }
    }
    ignored(kName, value, "not \"abort\", \"hold:<file>\" or \"hold-open:<file>\"");
    return {};
}

std::optional<std::chrono::milliseconds> trialLimit() {
    // Zero is refused here, so a limit that is set lasts at least 1 ms and at most ten minutes.
    const auto milliseconds = wholeNumber("MARROWDALE_DUCKDB_TRIAL_LIMIT_MS", 1, 600'000,
                                          "not a whole number of milliseconds from 1 to 600000");
    return milliseconds ? std::optional(std::chrono::milliseconds(*milliseconds)) : std::nullopt;
}

std::optional<std::string> pauseBetweenMoves() {
    constexpr const char* kName = "MARROWDALE_DUCKDB_TEST_PAUSE_BETWEEN_MOVES";
    const char* file = std::getenv(kName);
    if (file == nullptr) {
        return std::nullopt;
    }
    // A variable that is set but empty gets a message, whereas an unset one is passed over
    // silently.
    if (*file == '\0') {
        ignored(kName, "", "not a file");
        return std::nullopt;
    }
    return std::string(file);
}

std::optional<std::chrono::milliseconds> handOffWait() {
    const auto milliseconds = wholeNumber("MARROWDALE_DUCKDB_HAND_OFF_WAIT_MS", 0, 59'999,
                                          "not a whole number of milliseconds from 0 to 59999");
    // The test asks whether a number is present, not whether it is nonzero: "0" gives a wait of 0
    // ms, which callers can tell from no setting.
    return milliseconds ? std::optional(std::chrono::milliseconds(*milliseconds)) : std::nullopt;
}

} // namespace marrowdale::contracts::duckdb_detail::test_switches
