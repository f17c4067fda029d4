#pragma once
// The state of one client's managed client settings, as a list of events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

/// One client default: its key, status ("ok", "missing", "mismatch", "unknown") and values.
struct ClientDefaultsEvent {
    std::string key;                           ///< "key"
    std::string status;                        ///< "status"
    std::string desiredValue;                  ///< "desired_value"
    std::optional<std::string> observedValue;  ///< "observed_value"

    friend bool operator==(const ClientDefaultsEvent&, const ClientDefaultsEvent&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientDefaultsEvent fromJson(const nlohmann::json& value, const std::string& path);
};

struct ClientDefaultsEventUpload {
    std::string clientID;                     ///< "client_id"
    std::string reportedAt;                   ///< "reported_at"
    bool defaultsOK = false;                  ///< "defaults_ok"
    std::vector<ClientDefaultsEvent> events;  ///< "events"

    friend bool operator==(const ClientDefaultsEventUpload&, const ClientDefaultsEventUpload&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientDefaultsEventUpload fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
