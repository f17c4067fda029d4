/*
 * Maps a TestedUpdateRow to a JSON object and back, using one set of snake_case keys in both
 * directions. ObjectWriter collects the fields for output, and ObjectReader takes the input value
 * together with the caller's path.
 */
#include "marrowdale/contracts/tested_update_row.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

// The keys must stay equal to those in fromJson; a key changed on one side alone breaks the round
// trip.
nlohmann::json TestedUpdateRow::toJson() const {
    return json_codec::ObjectWriter()
        .field("tested_at", testedAt)
        .field("tested_at_display", testedAtDisplay)
        .field("title", title)
        .field("event_type", eventType)
        .field("source", source)
        .field("status", status)
        .field("old_file", oldFile)
        .field("new_file", newFile)
        .field("version", version)
        .field("source_url", sourceURL)
        .field("notes", notes)
        .take();
}

// Required reads fill the plain strings and optional reads the std::optional members. Designated
// initializers must keep the order in which the struct declares its fields.
TestedUpdateRow TestedUpdateRow::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return TestedUpdateRow{
        .testedAt = r.requiredString("tested_at"),
        .testedAtDisplay = r.requiredString("tested_at_display"),
        .title = r.requiredString("title"),
        .eventType = r.requiredString("event_type"),
        .source = r.requiredString("source"),
        .status = r.requiredString("status"),
        .oldFile = r.optionalString("old_file"),
        .newFile = r.optionalString("new_file"),
        .version = r.optionalString("version"),
        .sourceURL = r.optionalString("source_url"),
        .notes = r.optionalString("notes"),
    };
}

}  // namespace marrowdale::contracts
