/*
 * Turns the state of one client's managed settings into JSON and back. The upload hands its event
 * list to the codec's writer and reads it back as an array of ClientDefaultsEvent, so the event
 * conversions define the shape of each element. Keys are written as literals in both directions,
 * and a renamed key must change in toJson and fromJson together.
 */
#include "marrowdale/contracts/client_defaults_event_upload.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientDefaultsEvent::toJson() const {
    return json_codec::ObjectWriter()
        .field("key", key)
        .field("status", status)
        .field("desired_value", desiredValue)
        .field("observed_value", observedValue)
        .take();
}

ClientDefaultsEvent ClientDefaultsEvent::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return ClientDefaultsEvent{
        .key = r.requiredString("key"),
        .status = r.requiredString("status"),
        .desiredValue = r.requiredString("desired_value"),
        .observedValue = r.optionalString("observed_value"),
    };
}

nlohmann::json ClientDefaultsEventUpload::toJson() const {
    return json_codec::ObjectWriter()
        .field("client_id", clientID)
        .field("reported_at", reportedAt)
        .field("defaults_ok", defaultsOK)
        .field("events", events)
        .take();
}

ClientDefaultsEventUpload ClientDefaultsEventUpload::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return ClientDefaultsEventUpload{
        .clientID = r.requiredString("client_id"),
        .reportedAt = r.requiredString("reported_at"),
        .defaultsOK = r.requiredBool("defaults_ok"),
        .events = r.requiredArray<ClientDefaultsEvent>("events"),
    };
}

}  // namespace marrowdale::contracts
