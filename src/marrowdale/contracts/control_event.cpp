/*
 * Converts control events, and the batch that holds them, to and from JSON. A batch reads its
 * events as an array of ControlEvent, while the event type passes through its raw text in both
 * directions. Both readers carry the JSON path along with the value, so that an error can tell
 * where it arose.
 */
#include "marrowdale/contracts/control_event.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ControlEvent::toJson() const {
    // The event type is written as its raw text, not as the enum's number, so reordering the enum
    // leaves the JSON unchanged.
    return json_codec::ObjectWriter()
        .field("event_id", eventID)
        .field("event_type", std::string(rawValue(eventType)))
        .field("created_at", createdAt)
        .field("target_client_id", targetClientID)
        .field("release_id", releaseID)
        .field("priority", priority)
        .field("title", title)
        .field("message", message)
        .field("payload", payload)
        .take();
}

ControlEvent ControlEvent::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // readControlEventType gets the bare value and knows nothing of the enclosing object, so the
    // child path is built here; otherwise its error would point at the whole event.
    return ControlEvent{
        .eventID = r.requiredString("event_id"),
        .eventType = readControlEventType(r.required("event_type"), json_codec::childPath(path, "event_type")),
        .createdAt = r.requiredString("created_at"),
        .targetClientID = r.optionalString("target_client_id"),
        .releaseID = r.optionalString("release_id"),
        .priority = r.requiredString("priority"),
        .title = r.requiredString("title"),
        .message = r.requiredString("message"),
        .payload = r.requiredStringMap("payload"),
    };
}

nlohmann::json ControlEventBatch::toJson() const {
    return json_codec::ObjectWriter()
        .field("events", events)
        .field("next_after_event_id", nextAfterEventID)
        .field("transport", transport)
        .field("fallback", fallback)
        .take();
}

ControlEventBatch ControlEventBatch::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return ControlEventBatch{
        .events = r.requiredArray<ControlEvent>("events"),
        .nextAfterEventID = r.optionalString("next_after_event_id"),
        .transport = r.requiredString("transport"),
        .fallback = r.requiredString("fallback"),
    };
}

}  // namespace marrowdale::contracts
