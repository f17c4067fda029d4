/*
 * Converts an acknowledgement of a control event to and from a JSON object with three required
 * strings.
 */
#include "marrowdale/contracts/control_event_ack.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ControlEventAck::toJson() const {
    return json_codec::ObjectWriter()
        .field("client_id", clientID)
        .field("event_id", eventID)
        .field("received_at", receivedAt)
        .take();
}

ControlEventAck ControlEventAck::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // These reads take the strings as they come; neither the form of the client ID nor that of the
    // time is checked here.
    return ControlEventAck{
        .clientID = r.requiredString("client_id"),
        .eventID = r.requiredString("event_id"),
        .receivedAt = r.requiredString("received_at"),
    };
}

}  // namespace marrowdale::contracts
