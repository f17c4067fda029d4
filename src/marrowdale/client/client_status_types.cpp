/*
 * Converts the result of a status check to and from JSON, and derives the status check's default
 * configuration from the one for syncing. Encoding and decoding both work from the inside out: a
 * snapshot hands its two endpoints and its health rows to their own converters and handles the
 * remaining keys itself. Enums travel as the texts of rawValue, and the FromRaw functions search
 * those same texts, so each spelling is written down once. Decoders build a local value and throw
 * std::invalid_argument at the first bad key, so a caller gets a complete value or none.
 */
#include "marrowdale/client/client_status_types.h"

#include <algorithm>
#include <stdexcept>

#include "marrowdale/client/client_sync_configuration.h"

namespace marrowdale::client {

namespace {

// Looks up a required key; a key that is present but null counts as missing. The result refers
// into `json`, so it is valid only while that document lives unchanged.
const nlohmann::json& member(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) {
        throw std::invalid_argument("expected a JSON object");
    }
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        throw std::invalid_argument(std::string("missing key ") + key);
    }
    return *it;
}

std::string stringMember(const nlohmann::json& json, const char* key) {
    const nlohmann::json& value = member(json, key);
    if (!value.is_string()) {
        throw std::invalid_argument(std::string("key ") + key + " is not a string");
    }
    return value.get<std::string>();
}

// Unlike stringMember, takes an absent or null key as no value. A value of another type still
// throws, so a number under an optional key is an error and is not read as absent.
std::optional<std::string> optionalString(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw std::invalid_argument(std::string("key ") + key + " is not a string");
    }
    return it->get<std::string>();
}

}  // namespace

std::string rawValue(ClientDefaultStatus status) {
    switch (status) {
    case ClientDefaultStatus::ok:
        return "ok";
    case ClientDefaultStatus::missing:
        return "missing";
    case ClientDefaultStatus::mismatch:
        return "mismatch";
    case ClientDefaultStatus::unknown:
        return "unknown";
    }
    // Reached only when the value is none of the enumerators, which a cast can produce. The switch
    // has no default label, so compilers that warn about unhandled enumerators can point out a
    // newly added one.
    return "unknown";
}

// Inverts rawValue by trying each listed status, with an exact, case-sensitive match. A new
// enumerator must join this list too, or its text would be written but not read back. The text
// "unknown" gives the status unknown, whereas an unrecognised text such as "OK" gives nullopt.
std::optional<ClientDefaultStatus> clientDefaultStatusFromRaw(const std::string& text) {
    for (auto s : {ClientDefaultStatus::ok, ClientDefaultStatus::missing, ClientDefaultStatus::mismatch,
                   ClientDefaultStatus::unknown}) {
        if (rawValue(s) == text) {
            return s;
        }
    }
    return std::nullopt;
}

nlohmann::json toJSON(const ClientDefaultHealthRow& row) {
    return nlohmann::json{{"id", row.id},
                          {"label", row.label},
                          {"desiredValue", row.desiredValue},
                          {"observedValue", row.observedValue},
                          {"status", rawValue(row.status)},
                          {"source", row.source}};
}

ClientDefaultHealthRow healthRowFromJSON(const nlohmann::json& json) {
    ClientDefaultHealthRow row;
    row.id = stringMember(json, "id");
    row.label = stringMember(json, "label");
    row.desiredValue = stringMember(json, "desiredValue");
    row.observedValue = stringMember(json, "observedValue");
    auto status = clientDefaultStatusFromRaw(stringMember(json, "status"));
    // An unrecognised text is refused here instead of being turned into
    // ClientDefaultStatus::unknown, which is a status with a text of its own.
    if (!status) {
        throw std::invalid_argument("unknown client default status");
    }
    row.status = *status;
    row.source = stringMember(json, "source");
    return row;
}

std::string rawValue(ClientSyncState state) {
    switch (state) {
    case ClientSyncState::synced:
        return "synced";
    case ClientSyncState::updateAvailable:
        return "update_available";
    case ClientSyncState::offline:
        return "offline";
    case ClientSyncState::repairNeeded:
        return "repair_needed";
    }
    // A value outside the enumerators reads as offline, the same state a new ClientStatusSnapshot
    // starts with.
    return "offline";
}

// These texts are the stored form: "cannot_connect" is spelled with an underscore, unlike the
// enumerator, and changing one makes earlier JSON fail to decode.
std::string rawValue(EndpointConnectionState state) {
    switch (state) {
    case EndpointConnectionState::connected:
        return "connected";
    case EndpointConnectionState::degraded:
        return "degraded";
    case EndpointConnectionState::cannotConnect:
        return "cannot_connect";
    }
    return "cannot_connect";
}

// The list has to name every state that rawValue can write; for example "update_available" finds
// updateAvailable, while "updateAvailable" finds nothing.
std::optional<ClientSyncState> clientSyncStateFromRaw(const std::string& text) {
    for (auto s : {ClientSyncState::synced, ClientSyncState::updateAvailable, ClientSyncState::offline,
                   ClientSyncState::repairNeeded}) {
        if (rawValue(s) == text) {
            return s;
        }
    }
    return std::nullopt;
}

std::optional<EndpointConnectionState> endpointConnectionStateFromRaw(const std::string& text) {
    for (auto s : {EndpointConnectionState::connected, EndpointConnectionState::degraded,
                   EndpointConnectionState::cannotConnect}) {
        if (rawValue(s) == text) {
            return s;
        }
    }
    return std::nullopt;
}

// A row whose status is unknown counts against the result just as missing and mismatch do.
bool ClientStatusSnapshot::defaultsOK() const {
    return std::all_of(defaultsHealth.begin(), defaultsHealth.end(),
                       [](const ClientDefaultHealthRow& row) { return row.status == ClientDefaultStatus::ok; });
}

nlohmann::json toJSON(const EndpointConnectionStatus& status) {
    nlohmann::json json{{"label", status.label},
                        {"state", rawValue(status.state)},
                        {"message", status.message},
                        {"checked_at", status.checkedAt}};
    // The key is left out when there is no latency, so a measured 0 stays distinct from no
    // measurement.
    if (status.latencyMS) {
        json["latency_ms"] = *status.latencyMS;
    }
    return json;
}

// The time is read from "checked_at" here, but from "checkedAt" in the enclosing snapshot; the two
// spellings are not interchangeable.
EndpointConnectionStatus endpointStatusFromJSON(const nlohmann::json& json) {
    EndpointConnectionStatus status;
    status.label = stringMember(json, "label");
    auto state = endpointConnectionStateFromRaw(stringMember(json, "state"));
    if (!state) {
        throw std::invalid_argument("unknown endpoint state");
    }
    status.state = *state;
    if (auto it = json.find("latency_ms"); it != json.end() && !it->is_null()) {
        // Accepts 12 but refuses 12.5, 12.0 and "12": the JSON library holds a number written with
        // a fraction as floating point, even when its value is whole.
        if (!it->is_number_integer()) {
            throw std::invalid_argument("latency_ms is not an integer");
        }
        status.latencyMS = it->get<std::int64_t>();
    }
    status.message = stringMember(json, "message");
    status.checkedAt = stringMember(json, "checked_at");
    return status;
}

// `warnings` is not written, so a snapshot that carries some does not compare equal to its decoded
// copy.
nlohmann::json toJSON(const ClientStatusSnapshot& snapshot) {
    // Starts as an explicit array because a default-constructed json is null: with no health rows,
    // the key would then be null and statusSnapshotFromJSON would report it as missing.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : snapshot.defaultsHealth) {
        rows.push_back(toJSON(row));
    }
    nlohmann::json json{{"state", rawValue(snapshot.state)},
                        {"serverURL", snapshot.serverURL},
                        {"nginx", toJSON(snapshot.nginx)},
                        {"webTransport", toJSON(snapshot.webTransport)},
                        {"checkedAt", snapshot.checkedAt},
                        {"minecraftDirectory", snapshot.minecraftDirectory},
                        {"localDatabase", snapshot.localDatabase},
                        {"defaultsHealth", rows}};
    if (snapshot.serverReleaseID) {
        json["serverReleaseID"] = *snapshot.serverReleaseID;
    }
    if (snapshot.localReleaseID) {
        json["localReleaseID"] = *snapshot.localReleaseID;
    }
    if (snapshot.errorMessage) {
        json["errorMessage"] = *snapshot.errorMessage;
    }
    return json;
}

// Keys it does not know are ignored. The required "state" is read first, which also establishes
// that `json` is an object before optionalString searches it.
ClientStatusSnapshot statusSnapshotFromJSON(const nlohmann::json& json) {
    ClientStatusSnapshot snapshot;
    auto state = clientSyncStateFromRaw(stringMember(json, "state"));
    if (!state) {
        throw std::invalid_argument("unknown sync state");
    }
    snapshot.state = *state;
    snapshot.serverURL = stringMember(json, "serverURL");
    snapshot.nginx = endpointStatusFromJSON(member(json, "nginx"));
    snapshot.webTransport = endpointStatusFromJSON(member(json, "webTransport"));
    snapshot.serverReleaseID = optionalString(json, "serverReleaseID");
    snapshot.localReleaseID = optionalString(json, "localReleaseID");
    snapshot.checkedAt = stringMember(json, "checkedAt");
    snapshot.minecraftDirectory = stringMember(json, "minecraftDirectory");
    snapshot.localDatabase = stringMember(json, "localDatabase");
    const nlohmann::json& rows = member(json, "defaultsHealth");
    // Iterating over a JSON object would visit its values, so without this check an object holding
    // rows would pass as a list.
    if (!rows.is_array()) {
        throw std::invalid_argument("defaultsHealth is not an array");
    }
    for (const auto& row : rows) {
        snapshot.defaultsHealth.push_back(healthRowFromJSON(row));
    }
    snapshot.errorMessage = optionalString(json, "errorMessage");
    return snapshot;
}

ClientStatusConfiguration ClientStatusConfiguration::productionDefault(
    const std::filesystem::path& homeDirectory, platform::HostPlatform platform,
    const std::optional<std::string>& xdgDataHome) {
    const ClientSyncConfiguration sync = ClientSyncConfiguration::productionDefault(homeDirectory, platform, xdgDataHome);
    // The values are matched to the fields by position. Three neighbouring ones are paths and the
    // last two are optional strings, so a swap would still compile; keep this order in step with
    // the struct. The nullopt leaves clientID unset.
    return ClientStatusConfiguration{sync.serverURL,  sync.minecraftDirectory, sync.marrowdaleHome, sync.databaseURL,
                                     sync.retryPolicy, std::nullopt,           sync.clientAPIToken};
}

// Differs from the overload above only in leaving the platform and data folder to the matching
// ClientSyncConfiguration overload; a field added to the struct needs its value in both.
ClientStatusConfiguration ClientStatusConfiguration::productionDefault(const std::filesystem::path& homeDirectory) {
    const ClientSyncConfiguration sync = ClientSyncConfiguration::productionDefault(homeDirectory);
    return ClientStatusConfiguration{sync.serverURL,  sync.minecraftDirectory, sync.marrowdaleHome, sync.databaseURL,
                                     sync.retryPolicy, std::nullopt,           sync.clientAPIToken};
}

}  // namespace marrowdale::client
