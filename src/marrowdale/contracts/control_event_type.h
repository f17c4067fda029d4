#pragma once
// What a control event is about. In JSON: its raw value.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

enum class ControlEventType {
    releaseAvailable,
    syncRequired,
    defaultsChanged,
    serverMessage,
    serverRestartNotice,
    clientSyncRequested,
    healthUpdate,
};

inline constexpr std::array<ControlEventType, 7> allControlEventTypes = {
    ControlEventType::releaseAvailable, ControlEventType::syncRequired,        ControlEventType::defaultsChanged,
    ControlEventType::serverMessage,    ControlEventType::serverRestartNotice, ControlEventType::clientSyncRequested,
    ControlEventType::healthUpdate};

/// "release_available", "sync_required", "defaults_changed", "server_message",
/// "server_restart_notice", "client_sync_requested", "health_update".
[[nodiscard]] std::string_view rawValue(ControlEventType type) noexcept;
/// The type of exactly that text (case-sensitive, untrimmed), or nothing.
[[nodiscard]] std::optional<ControlEventType> controlEventTypeFromRawValue(std::string_view raw) noexcept;

/// Reads a JSON string holding a raw value; other kinds are a type mismatch and an unknown
/// text is corrupted data (JsonDecodingError).
[[nodiscard]] ControlEventType readControlEventType(const nlohmann::json& value, const std::string& path);

}  // namespace marrowdale::contracts
