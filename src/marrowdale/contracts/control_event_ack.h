#pragma once
// One client's acknowledgement of one control event (server side).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ControlEventAck {
    std::string clientID;    ///< "client_id"
    std::string eventID;     ///< "event_id"
    std::string receivedAt;  ///< "received_at"

    friend bool operator==(const ControlEventAck&, const ControlEventAck&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ControlEventAck fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
