/*
 * Declares the diagnostics message as a plain value type with its JSON conversions, which are
 * defined in the matching source file.
 */
#pragma once
// Diagnostics text sent by a client.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ClientDiagnosticsUpload {
    std::string clientID;                ///< "client_id"
    std::string reportedAt;              ///< "reported_at"
    std::string level;                   ///< "level"
    std::string summary;                 ///< "summary"
    std::optional<std::string> details;  ///< "details"

    // Compares member by member. Details that are absent and details that hold an empty string
    // count as different.
    friend bool operator==(const ClientDiagnosticsUpload&, const ClientDiagnosticsUpload&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientDiagnosticsUpload fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
