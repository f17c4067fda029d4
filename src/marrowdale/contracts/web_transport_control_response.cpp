/*
 * Converts the answer to a control request to and from JSON. The outcome flag and the server time
 * are read as required; the error text and the result objects are read as optional.
 */
#include "marrowdale/contracts/web_transport_control_response.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json WebTransportControlResponse::toJson() const {
    return json_codec::ObjectWriter()
        .field("ok", ok)
        .field("error", error)
        .field("batch", batch)
        .field("ack", ack)
        .field("current_release", currentRelease)
        .field("server_time", serverTime)
        .take();
}

// The flag isn't checked against the other fields, so an answer with ok set and an error text
// still parses.
WebTransportControlResponse WebTransportControlResponse::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return WebTransportControlResponse{
        .ok = r.requiredBool("ok"),
        .error = r.optionalString("error"),
        .batch = r.optionalObject<ControlEventBatch>("batch"),
        .ack = r.optionalObject<ClientWriteAck>("ack"),
        .currentRelease = r.optionalObject<CurrentRelease>("current_release"),
        .serverTime = r.requiredString("server_time"),
    };
}

}  // namespace marrowdale::contracts
