#pragma once
// One inspected client setting and its verdict.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace marrowdale::client {

enum class ClientDefaultStatus { ok, missing, mismatch, unknown };

std::string rawValue(ClientDefaultStatus status);
std::optional<ClientDefaultStatus> clientDefaultStatusFromRaw(const std::string& text);

struct ClientDefaultHealthRow {
    std::string id;
    std::string label;
    std::string desiredValue;
    std::string observedValue;
    ClientDefaultStatus status = ClientDefaultStatus::unknown;
    std::string source;

    bool operator==(const ClientDefaultHealthRow&) const = default;
};

/// JSON form: the six camelCase field names, every value a string.
nlohmann::json toJSON(const ClientDefaultHealthRow& row);
/// Throws std::invalid_argument for a missing key, a non-string value or an unknown status.
ClientDefaultHealthRow healthRowFromJSON(const nlohmann::json& json);

}  // namespace marrowdale::client
