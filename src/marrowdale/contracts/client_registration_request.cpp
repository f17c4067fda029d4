/*
 * Converts a client's registration to JSON and back with the same four literal keys in both
 * directions.
 */
#include "marrowdale/contracts/client_registration_request.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

nlohmann::json ClientRegistrationRequest::toJson() const {
    return json_codec::ObjectWriter()
        .field("client_id", clientID)
        .field("display_name", displayName)
        .field("os_summary", osSummary)
        .field("arch", arch)
        .take();
}

ClientRegistrationRequest ClientRegistrationRequest::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // Only the client id is required. The other three stay empty optionals when absent, which
    // keeps "not given" apart from an empty string.
    return ClientRegistrationRequest{
        .clientID = r.requiredString("client_id"),
        .displayName = r.optionalString("display_name"),
        .osSummary = r.optionalString("os_summary"),
        .arch = r.optionalString("arch"),
    };
}

}  // namespace marrowdale::contracts
