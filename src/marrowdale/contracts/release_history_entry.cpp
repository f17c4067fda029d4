/*
 * Converts a release history record to and from a JSON object; both directions must use the same
 * keys for a record to survive the round trip. The status and times are carried as plain strings.
 */
#include "marrowdale/contracts/release_history_entry.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ReleaseHistoryEntry::toJson() const {
    return json_codec::ObjectWriter()
        .field("release_id", releaseID)
        .field("status", status)
        .field("created_at", createdAt)
        .field("activated_at", activatedAt)
        .field("notes", notes)
        .take();
}

ReleaseHistoryEntry ReleaseHistoryEntry::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // Designated initializers must follow the struct's declaration order, which is also the order
    // the fields are read in.
    return ReleaseHistoryEntry{
        .releaseID = r.requiredString("release_id"),
        .status = r.requiredString("status"),
        .createdAt = r.requiredString("created_at"),
        .activatedAt = r.optionalString("activated_at"),
        .notes = r.optionalString("notes"),
    };
}

}  // namespace marrowdale::contracts
