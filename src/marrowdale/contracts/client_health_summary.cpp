/*
 * Converts the client counts to JSON and back, with the same six literal keys in both directions.
 */
#include "marrowdale/contracts/client_health_summary.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientHealthSummary::toJson() const {
    return json_codec::ObjectWriter()
        .field("total_clients", totalClients)
        .field("synced", synced)
        .field("needs_defaults_repair", needsDefaultsRepair)
        .field("failed_checksum", failedChecksum)
        .field("stale_release", staleRelease)
        .field("error", error)
        .take();
}

ClientHealthSummary ClientHealthSummary::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // The six counts are read as required 64-bit integers and stored as they come. Nothing here
    // checks that they are non-negative or that the states add up to the total, so code that
    // relies on such a relation must check it itself.
    return ClientHealthSummary{
        .totalClients = r.requiredInt64("total_clients"),
        .synced = r.requiredInt64("synced"),
        .needsDefaultsRepair = r.requiredInt64("needs_defaults_repair"),
        .failedChecksum = r.requiredInt64("failed_checksum"),
        .staleRelease = r.requiredInt64("stale_release"),
        .error = r.requiredInt64("error"),
    };
}

}  // namespace marrowdale::contracts
