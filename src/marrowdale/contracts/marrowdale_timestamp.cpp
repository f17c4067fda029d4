/*
 * Turns an internet date-time into the display form by parsing it to an instant and formatting
 * that, with text the parser rejects reported as a validation error.
 */
#include "marrowdale/contracts/marrowdale_timestamp.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/platform/date_time.h"

namespace marrowdale::contracts {

std::string MarrowdaleTimestamp::displayUTC(std::string_view iso8601) {
    const auto instant = platform::parseInternetDateTime(iso8601);
    if (!instant) throw ContractValidationError("invalid ISO-8601 timestamp: " + std::string(iso8601));
    return platform::formatDatabaseTimestamp(*instant);
}

}  // namespace marrowdale::contracts
