#pragma once
// One release of the server's history (server side).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ReleaseHistoryEntry {
    std::string releaseID;                   ///< "release_id"
    std::string status;                      ///< "status"
    std::string createdAt;                   ///< "created_at"
    std::optional<std::string> activatedAt;  ///< "activated_at"
    std::optional<std::string> notes;        ///< "notes"

    friend bool operator==(const ReleaseHistoryEntry&, const ReleaseHistoryEntry&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ReleaseHistoryEntry fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
