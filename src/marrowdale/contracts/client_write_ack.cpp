/*
 * Converts the acknowledgement of a client's write to JSON and back with the same four literal
 * keys in both directions.
 */
#include "marrowdale/contracts/client_write_ack.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientWriteAck::toJson() const {
    return json_codec::ObjectWriter()
        .field("ok", ok)
        .field("client_id", clientID)
        .field("files", files)
        .field("events", events)
        .take();
}

ClientWriteAck ClientWriteAck::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // Only the success flag is required. An absent files or events count stays distinct from a
    // count of zero.
    return ClientWriteAck{
        .ok = r.requiredBool("ok"),
        .clientID = r.optionalString("client_id"),
        .files = r.optionalInt64("files"),
        .events = r.optionalInt64("events"),
    };
}

}  // namespace marrowdale::contracts
