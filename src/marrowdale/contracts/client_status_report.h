#pragma once
// The report of one sync run, sent in a control request.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

/// Status values the clients send: "synced", "needs_defaults_repair", "blocked_minecraft_running", "failed_checksum", "error".
struct ClientStatusReport {
    std::string clientID;                           ///< "client_id"
    std::string reportedAt;                         ///< "reported_at"
    std::optional<std::string> installedReleaseID;  ///< "installed_release_id"
    std::optional<std::string> targetReleaseID;     ///< "target_release_id"
    std::string status;                             ///< "status"
    std::optional<std::int64_t> manifestEntries;    ///< "manifest_entries"
    std::int64_t changedFiles = 0;                  ///< "changed_files"
    std::optional<std::string> lastError;           ///< "last_error"
    std::optional<std::string> message;             ///< "message"
    std::optional<std::string> osSummary;           ///< "os_summary"
    std::optional<std::string> arch;                ///< "arch"

    friend bool operator==(const ClientStatusReport&, const ClientStatusReport&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientStatusReport fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
