/*
 * Translates between control event types and their JSON text. The switch in rawValue is the one
 * table of texts; the reverse lookup searches it through allControlEventTypes, and the JSON reader
 * adds errors that carry a path.
 */
#include "marrowdale/contracts/control_event_type.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

std::string_view rawValue(ControlEventType type) noexcept {
    switch (type) {
        case ControlEventType::releaseAvailable: return "release_available";
        case ControlEventType::syncRequired: return "sync_required";
        case ControlEventType::defaultsChanged: return "defaults_changed";
        case ControlEventType::serverMessage: return "server_message";
        case ControlEventType::serverRestartNotice: return "server_restart_notice";
        case ControlEventType::clientSyncRequested: return "client_sync_requested";
        case ControlEventType::healthUpdate: return "health_update";
    }
    // Reached just for a number cast to the enum that matches no enumerator.
    return {};
}

std::optional<ControlEventType> controlEventTypeFromRawValue(std::string_view raw) noexcept {
    // A new type needs an entry in allControlEventTypes as well as a case above; without it the
    // type can be written but not read back.
    for (const auto type : allControlEventTypes) {
        if (rawValue(type) == raw) return type;
    }
    return std::nullopt;
}

ControlEventType readControlEventType(const nlohmann::json& value, const std::string& path) {
    const std::string text = json_codec::readString(value, path);
    const auto type = controlEventTypeFromRawValue(text);
    if (!type) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path,
                                "unknown control event type \"" + text + "\"");
    }
    return *type;
}

}  // namespace marrowdale::contracts
