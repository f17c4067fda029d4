/*
 * Maps the control channel description to a JSON object and back, using the same snake_case keys
 * in both directions. A key changed in one function has to change in the other, or a written
 * object no longer reads back.
 */
#include "marrowdale/contracts/control_channel_info.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ControlChannelInfo::toJson() const {
    return json_codec::ObjectWriter()
        .field("endpoint", endpoint)
        .field("transport_target", transportTarget)
        .field("bidirectional", bidirectional)
        .field("fallback_endpoint", fallbackEndpoint)
        .field("max_payload_bytes", maxPayloadBytes)
        .field("downloads_allowed", downloadsAllowed)
        .field("supported_events", supportedEvents)
        .take();
}

ControlChannelInfo ControlChannelInfo::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // The braced list is evaluated from left to right, so with several bad keys the first in
    // member order ends the read.
    return ControlChannelInfo{
        .endpoint = r.requiredString("endpoint"),
        .transportTarget = r.requiredString("transport_target"),
        .bidirectional = r.requiredBool("bidirectional"),
        .fallbackEndpoint = r.requiredString("fallback_endpoint"),
        .maxPayloadBytes = r.requiredInt64("max_payload_bytes"),
        .downloadsAllowed = r.requiredBool("downloads_allowed"),
        .supportedEvents = r.requiredStringArray("supported_events"),
    };
}

}  // namespace marrowdale::contracts
