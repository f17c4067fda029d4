#pragma once
// Internet date-times (RFC 3339) in and out, and the fixed UTC display form.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace marrowdale::contracts {

class MarrowdaleTimestamp final {
public:
    MarrowdaleTimestamp() = delete;

    /// Parses "yyyy-MM-ddTHH:mm:ss[.fraction](Z|+HH:MM|-HH:MM)". Fractions of a second are
    /// dropped. Returns nothing for any other text or an impossible date or time.
    [[nodiscard]] static std::optional<std::chrono::sys_seconds> parseISO8601(std::string_view text);

    /// "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds.
    [[nodiscard]] static std::string formatISO8601UTC(std::chrono::sys_seconds instant);

    /// "yyyy-MM-dd HH:mm:ss" in UTC (24-hour clock), the database and display form.
    [[nodiscard]] static std::string formatDisplayUTC(std::chrono::sys_seconds instant);

    /// The display form of an ISO 8601 time; throws ContractValidationError
    /// ("invalid ISO-8601 timestamp: " + text) when the text does not parse.
    [[nodiscard]] static std::string displayUTC(std::string_view iso8601);

    /// The current time as formatISO8601UTC gives it.
    [[nodiscard]] static std::string nowISO8601UTC();
};

}  // namespace marrowdale::contracts
