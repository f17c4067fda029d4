#pragma once
// One row of a report of tested mod updates (server side; made by reading JSON).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct TestedUpdateRow {
    std::string testedAt;                  ///< "tested_at"
    std::string testedAtDisplay;           ///< "tested_at_display"
    std::string title;                     ///< "title"
    std::string eventType;                 ///< "event_type"
    std::string source;                    ///< "source"
    std::string status;                    ///< "status"
    std::optional<std::string> oldFile;    ///< "old_file"
    std::optional<std::string> newFile;    ///< "new_file"
    std::optional<std::string> version;    ///< "version"
    std::optional<std::string> sourceURL;  ///< "source_url"
    std::optional<std::string> notes;      ///< "notes"

    friend bool operator==(const TestedUpdateRow&, const TestedUpdateRow&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static TestedUpdateRow fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
