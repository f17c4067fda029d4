/*
 * Converts the request for a new control event to and from JSON. The event type travels as raw
 * text, and the two target fields are read as optional while the rest are required.
 */
#include "marrowdale/contracts/control_event_create_request.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ControlEventCreateRequest::toJson() const {
    return json_codec::ObjectWriter()
        .field("event_type", std::string(rawValue(eventType)))
        .field("target_client_id", targetClientID)
        .field("release_id", releaseID)
        .field("priority", priority)
        .field("title", title)
        .field("message", message)
        .field("payload", payload)
        .take();
}

ControlEventCreateRequest ControlEventCreateRequest::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // Unknown event type text throws out of this initializer, so no partly filled request reaches
    // the caller.
    return ControlEventCreateRequest{
        .eventType = readControlEventType(r.required("event_type"), json_codec::childPath(path, "event_type")),
        .targetClientID = r.optionalString("target_client_id"),
        .releaseID = r.optionalString("release_id"),
        .priority = r.requiredString("priority"),
        .title = r.requiredString("title"),
        .message = r.requiredString("message"),
        .payload = r.requiredStringMap("payload"),
    };
}

}  // namespace marrowdale::contracts
