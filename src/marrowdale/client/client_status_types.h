#pragma once
// Value types of one status check of the client installation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "marrowdale/client/client_default_health.h"
#include "marrowdale/client/client_http_client.h"
#include "marrowdale/platform/default_folders.h"

namespace marrowdale::client {

enum class ClientSyncState { synced, updateAvailable, offline, repairNeeded };
enum class EndpointConnectionState { connected, degraded, cannotConnect };

std::string rawValue(ClientSyncState state);
std::string rawValue(EndpointConnectionState state);
std::optional<ClientSyncState> clientSyncStateFromRaw(const std::string& text);
std::optional<EndpointConnectionState> endpointConnectionStateFromRaw(const std::string& text);

struct EndpointConnectionStatus {
    std::string label;
    EndpointConnectionState state = EndpointConnectionState::cannotConnect;
    std::optional<std::int64_t> latencyMS;
    std::string message;
    std::string checkedAt;

    bool operator==(const EndpointConnectionStatus&) const = default;
};

struct ClientStatusSnapshot {
    ClientSyncState state = ClientSyncState::offline;
    std::string serverURL;
    EndpointConnectionStatus nginx;
    EndpointConnectionStatus webTransport;
    std::optional<std::string> serverReleaseID;
    std::optional<std::string> localReleaseID;
    std::string checkedAt;
    std::string minecraftDirectory;
    std::string localDatabase;
    std::vector<ClientDefaultHealthRow> defaultsHealth;
    std::optional<std::string> errorMessage;
    /// What recording the check had to tell besides it (an unreadable local database moved
    /// aside, see ClientStatusStore::record), each told once; not part of the record's rows.
    std::vector<std::string> warnings;

    /// True when every health row is ok (an empty list too).
    [[nodiscard]] bool defaultsOK() const;
    bool operator==(const ClientStatusSnapshot&) const = default;
};

struct ClientStatusConfiguration {
    std::string serverURL;
    std::filesystem::path minecraftDirectory;
    std::filesystem::path marrowdaleHome;
    std::filesystem::path databaseURL;
    ClientHTTPRetryPolicy retryPolicy;
    std::optional<std::string> clientID;
    std::optional<std::string> clientAPIToken;

    static ClientStatusConfiguration productionDefault(const std::filesystem::path& homeDirectory);
    static ClientStatusConfiguration productionDefault(const std::filesystem::path& homeDirectory,
                                                       platform::HostPlatform platform,
                                                       const std::optional<std::string>& xdgDataHome);
};

// JSON forms. Decoding throws std::invalid_argument on a missing or mistyped key or
// an unknown state.
nlohmann::json toJSON(const EndpointConnectionStatus& status);
EndpointConnectionStatus endpointStatusFromJSON(const nlohmann::json& json);
nlohmann::json toJSON(const ClientStatusSnapshot& snapshot);
ClientStatusSnapshot statusSnapshotFromJSON(const nlohmann::json& json);

}  // namespace marrowdale::client
