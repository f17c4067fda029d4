/*
 * Converts a diagnostics upload to JSON and back, using the same five literal keys in both
 * directions, so a key changed on one side must change on the other.
 */
#include "marrowdale/contracts/client_diagnostics_upload.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientDiagnosticsUpload::toJson() const {
    return json_codec::ObjectWriter()
        .field("client_id", clientID)
        .field("reported_at", reportedAt)
        .field("level", level)
        .field("summary", summary)
        .field("details", details)
        .take();
}

ClientDiagnosticsUpload ClientDiagnosticsUpload::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // The level is accepted as plain text without a check against a list of levels, and only the
    // details may be absent.
    return ClientDiagnosticsUpload{
        .clientID = r.requiredString("client_id"),
        .reportedAt = r.requiredString("reported_at"),
        .level = r.requiredString("level"),
        .summary = r.requiredString("summary"),
        .details = r.optionalString("details"),
    };
}

}  // namespace marrowdale::contracts
