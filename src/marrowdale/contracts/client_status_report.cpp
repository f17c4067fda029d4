/*
 * Converts the report of one sync run to JSON and back. Both directions list the same eleven
 * literal keys, so a new member has to be added to the struct, toJson and fromJson together or it
 * is lost on a round trip.
 */
#include "marrowdale/contracts/client_status_report.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientStatusReport::toJson() const {
    return json_codec::ObjectWriter()
        .field("client_id", clientID)
        .field("reported_at", reportedAt)
        .field("installed_release_id", installedReleaseID)
        .field("target_release_id", targetReleaseID)
        .field("status", status)
        .field("manifest_entries", manifestEntries)
        .field("changed_files", changedFiles)
        .field("last_error", lastError)
        .field("message", message)
        .field("os_summary", osSummary)
        .field("arch", arch)
        .take();
}

ClientStatusReport ClientStatusReport::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // Client id, time, status and the changed-file count are required; the rest may be absent. The
    // status text is not checked against the known values.
    return ClientStatusReport{
        .clientID = r.requiredString("client_id"),
        .reportedAt = r.requiredString("reported_at"),
        .installedReleaseID = r.optionalString("installed_release_id"),
        .targetReleaseID = r.optionalString("target_release_id"),
        .status = r.requiredString("status"),
        .manifestEntries = r.optionalInt64("manifest_entries"),
        .changedFiles = r.requiredInt64("changed_files"),
        .lastError = r.optionalString("last_error"),
        .message = r.optionalString("message"),
        .osSummary = r.optionalString("os_summary"),
        .arch = r.optionalString("arch"),
    };
}

}  // namespace marrowdale::contracts
