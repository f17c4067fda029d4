#pragma once
// One row of a report of mods that failed (server side; made by reading JSON).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct FailedModRow {
    std::string failedAt;                  ///< "failed_at"
    std::string failedAtDisplay;           ///< "failed_at_display"
    std::string title;                     ///< "title"
    std::optional<std::string> sourceURL;  ///< "source_url"
    std::optional<std::string> filename;   ///< "filename"
    std::optional<std::string> version;    ///< "version"
    std::string failureReason;             ///< "failure_reason"
    std::string details;                   ///< "details"

    friend bool operator==(const FailedModRow&, const FailedModRow&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static FailedModRow fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
