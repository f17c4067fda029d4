#pragma once
// The server's description of its control channel (h3/v1/control).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

/// Supported event names are plain text, not checked against ControlEventType.
struct ControlChannelInfo {
    std::string endpoint;                      ///< "endpoint"
    std::string transportTarget;               ///< "transport_target"
    bool bidirectional = false;                ///< "bidirectional"
    std::string fallbackEndpoint;              ///< "fallback_endpoint"
    std::int64_t maxPayloadBytes = 0;          ///< "max_payload_bytes"
    bool downloadsAllowed = false;             ///< "downloads_allowed"
    std::vector<std::string> supportedEvents;  ///< "supported_events"

    friend bool operator==(const ControlChannelInfo&, const ControlChannelInfo&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ControlChannelInfo fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
