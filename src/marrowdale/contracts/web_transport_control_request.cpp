/*
 * Converts a control request to and from one flat JSON object. The action and the client's
 * credentials are read as required, while the paging values, event details and nested uploads are
 * read as optional. Nothing here ties an action to the fields it needs, so a caller has to check
 * that itself.
 */
#include "marrowdale/contracts/web_transport_control_request.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

// The fields are handed to the writer whatever the action is; these keys must stay in step with
// fromJson.
nlohmann::json WebTransportControlRequest::toJson() const {
    return json_codec::ObjectWriter()
        .field("action", action)
        .field("client_id", clientID)
        .field("client_api_token", clientAPIToken)
        .field("after_event_id", afterEventID)
        .field("limit", limit)
        .field("event_id", eventID)
        .field("received_at", receivedAt)
        .field("registration", registration)
        .field("status_report", statusReport)
        .field("inventory", inventory)
        .field("diagnostics", diagnostics)
        .field("defaults_events", defaultsEvents)
        .take();
}

// Each nested upload is read through optionalObject with its own contract type. The initializers
// follow the declaration order of the struct, as C++ demands.
WebTransportControlRequest WebTransportControlRequest::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return WebTransportControlRequest{
        .action = r.requiredString("action"),
        .clientID = r.requiredString("client_id"),
        .clientAPIToken = r.requiredString("client_api_token"),
        .afterEventID = r.optionalString("after_event_id"),
        .limit = r.optionalInt64("limit"),
        .eventID = r.optionalString("event_id"),
        .receivedAt = r.optionalString("received_at"),
        .registration = r.optionalObject<ClientRegistrationRequest>("registration"),
        .statusReport = r.optionalObject<ClientStatusReport>("status_report"),
        .inventory = r.optionalObject<ClientInventoryUpload>("inventory"),
        .diagnostics = r.optionalObject<ClientDiagnosticsUpload>("diagnostics"),
        .defaultsEvents = r.optionalObject<ClientDefaultsEventUpload>("defaults_events"),
    };
}

}  // namespace marrowdale::contracts
