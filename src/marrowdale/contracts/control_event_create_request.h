/*
 * Describes a control event that is still to be created, with JSON conversion and comparison by
 * value. It has the members of ControlEvent except the event ID and the creation time.
 */
#pragma once
// The content of a new control event before it exists (server side).

#include "marrowdale/contracts/control_event_type.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ControlEventCreateRequest {
    // The default merely gives a fresh object a defined value; fromJson requires the key and does
    // not fall back to it.
    ControlEventType eventType = ControlEventType::releaseAvailable;  ///< "event_type"
    // An absent target is unequal to an empty string when two requests are compared.
    std::optional<std::string> targetClientID;                        ///< "target_client_id"
    std::optional<std::string> releaseID;                             ///< "release_id"
    std::string priority;                                             ///< "priority"
    std::string title;                                                ///< "title"
    std::string message;                                              ///< "message"
    std::map<std::string, std::string> payload;                       ///< "payload"

    friend bool operator==(const ControlEventCreateRequest&, const ControlEventCreateRequest&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ControlEventCreateRequest fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
