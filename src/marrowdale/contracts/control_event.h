#pragma once
// Control events of the server and the batch that carries them.

#include "marrowdale/contracts/control_event_type.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

/// One event; an unknown "event_type" makes it unreadable.
struct ControlEvent {
    std::string eventID;                                              ///< "event_id"
    ControlEventType eventType = ControlEventType::releaseAvailable;  ///< "event_type"
    std::string createdAt;                                            ///< "created_at"
    std::optional<std::string> targetClientID;                        ///< "target_client_id"
    std::optional<std::string> releaseID;                             ///< "release_id"
    std::string priority;                                             ///< "priority"
    std::string title;                                                ///< "title"
    std::string message;                                              ///< "message"
    std::map<std::string, std::string> payload;                       ///< "payload"

    friend bool operator==(const ControlEvent&, const ControlEvent&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ControlEvent fromJson(const nlohmann::json& value, const std::string& path);
};

/// The answer to a request for events.
struct ControlEventBatch {
    std::vector<ControlEvent> events;             ///< "events"
    std::optional<std::string> nextAfterEventID;  ///< "next_after_event_id"
    std::string transport;                        ///< "transport"
    std::string fallback;                         ///< "fallback"

    friend bool operator==(const ControlEventBatch&, const ControlEventBatch&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ControlEventBatch fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
