/*
 * Declares a value type that holds a total and the counts per state, with member-wise equality and
 * JSON conversions defined in the matching source file.
 */
#pragma once
// Counts of clients by state (server side).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ClientHealthSummary {
    // The counts start at zero, so a default-constructed summary is well defined and can be
    // incremented directly.
    std::int64_t totalClients = 0;         ///< "total_clients"
    std::int64_t synced = 0;               ///< "synced"
    std::int64_t needsDefaultsRepair = 0;  ///< "needs_defaults_repair"
    std::int64_t failedChecksum = 0;       ///< "failed_checksum"
    std::int64_t staleRelease = 0;         ///< "stale_release"
    std::int64_t error = 0;                ///< "error"

    friend bool operator==(const ClientHealthSummary&, const ClientHealthSummary&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientHealthSummary fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
