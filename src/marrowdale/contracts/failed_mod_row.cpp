/*
 * Codes one failed mod as a JSON object and reads it back through the shared JSON writer and
 * reader, so a key changed in one direction must change in the other too.
 */
#include "marrowdale/contracts/failed_mod_row.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json FailedModRow::toJson() const {
    return json_codec::ObjectWriter()
        .field("failed_at", failedAt)
        .field("failed_at_display", failedAtDisplay)
        .field("title", title)
        .field("source_url", sourceURL)
        .field("filename", filename)
        .field("version", version)
        .field("failure_reason", failureReason)
        .field("details", details)
        .take();
}

FailedModRow FailedModRow::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // The initialisers run in the order written, so when several keys are bad the first one here
    // is reported: a missing "failed_at" hides a missing "title".
    return FailedModRow{
        .failedAt = r.requiredString("failed_at"),
        .failedAtDisplay = r.requiredString("failed_at_display"),
        .title = r.requiredString("title"),
        .sourceURL = r.optionalString("source_url"),
        .filename = r.optionalString("filename"),
        .version = r.optionalString("version"),
        .failureReason = r.requiredString("failure_reason"),
        .details = r.requiredString("details"),
    };
}

}  // namespace marrowdale::contracts
