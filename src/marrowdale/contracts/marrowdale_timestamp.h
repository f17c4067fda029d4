#pragma once
// The fixed display form of an internet date-time. Parsing and formatting of times
// live in the platform layer (marrowdale/platform/date_time.h).

#include <string>
#include <string_view>

namespace marrowdale::contracts {

class MarrowdaleTimestamp final {
public:
    MarrowdaleTimestamp() = delete;

    /// "yyyy-MM-dd HH:mm:ss" in UTC of an RFC 3339 date-time; fractions of a second are
    /// dropped. Throws ContractValidationError("invalid ISO-8601 timestamp: " + text).
    [[nodiscard]] static std::string displayUTC(std::string_view iso8601);
};

}  // namespace marrowdale::contracts
