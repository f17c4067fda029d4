/*
 * Converts a client's inventory of managed files to JSON and back. The upload wraps a list of file
 * records: writing passes the list to the codec's writer, and reading asks for an array of
 * ClientInventoryFile, so the record's own conversions fix the form of each element. Both
 * directions must keep the same literal keys.
 */
#include "marrowdale/contracts/client_inventory_upload.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientInventoryFile::toJson() const {
    return json_codec::ObjectWriter()
        .field("section", section)
        .field("name", name)
        .field("size_bytes", sizeBytes)
        .field("sha256", sha256)
        .field("status", status)
        .take();
}

ClientInventoryFile ClientInventoryFile::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // Size, digest and status are stored as received; the digest's form and the size's sign are
    // not checked here.
    return ClientInventoryFile{
        .section = r.requiredString("section"),
        .name = r.requiredString("name"),
        .sizeBytes = r.requiredInt64("size_bytes"),
        .sha256 = r.requiredString("sha256"),
        .status = r.requiredString("status"),
    };
}

nlohmann::json ClientInventoryUpload::toJson() const {
    return json_codec::ObjectWriter()
        .field("client_id", clientID)
        .field("reported_at", reportedAt)
        .field("files", files)
        .take();
}

ClientInventoryUpload ClientInventoryUpload::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return ClientInventoryUpload{
        .clientID = r.requiredString("client_id"),
        .reportedAt = r.requiredString("reported_at"),
        .files = r.requiredArray<ClientInventoryFile>("files"),
    };
}

}  // namespace marrowdale::contracts
