#pragma once
// One status check of the client installation: the installed release against the
// server's current one, the audit of the installed files, the client-settings health and
// probes of the server's HTTPS release endpoints and WebTransport control path.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/client_status_store.h"
#include "marrowdale/client/client_status_types.h"
#include "marrowdale/client/control/client_control_channel.h"
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/current_release.h"
#include "marrowdale/contracts/minecraft_client_defaults.h"
#include "marrowdale/contracts/web_transport_preflight_payload.h"

namespace marrowdale::client {

class ClientStatusService {
public:
    struct AuditCounts {
        std::int64_t verified = 0;
        std::int64_t missingOrCorrupt = 0;
        bool operator==(const AuditCounts&) const = default;
    };

    /// Stores the configuration and builds the store and the HTTP client. Without
    /// `control`, the control channel of this build is used. Never fails.
    explicit ClientStatusService(ClientStatusConfiguration configuration,
                                 std::shared_ptr<ClientControlServices> control = nullptr);

    /// One status check; never throws: every failure ends up in the snapshot. A request on
    /// `stop` ends every wait of the check within about a second (the Java runtime lock and
    /// its download, the release and manifest requests, the control channel, the probes and
    /// the hashing of the installed files); the check then says "status check stopped" and
    /// counts as offline.
    [[nodiscard]] ClientStatusSnapshot check(std::stop_token stop = {}) const;
    /// check(), then the snapshot is recorded in the local database; never throws. A
    /// stopped check is not recorded: it says nothing about the installation.
    [[nodiscard]] ClientStatusSnapshot checkAndRecord(std::stop_token stop = {}) const;

    /// The error text of a stopped check.
    static constexpr const char* kStoppedMessage = "status check stopped";

    [[nodiscard]] const ClientStatusConfiguration& configuration() const { return configuration_; }
    [[nodiscard]] const ClientStatusStore& store() const { return store_; }

    /// The installed-release marker, reduced to letters, numbers, "_", "-" and "."
    /// (at most 120 characters); none when missing, unreadable or empty.
    [[nodiscard]] std::optional<std::string> readInstalledRelease() const;
    /// The desired client settings of the check, with the managed Java runtime ensured.
    /// Each of these ends its waits on `stop` (a request fails with its stopped error).
    [[nodiscard]] contracts::MinecraftClientDefaults defaultsForStatus(std::stop_token stop = {}) const;
    [[nodiscard]] EndpointConnectionStatus nginxStatus(const std::string& checkedAt, std::stop_token stop = {}) const;
    [[nodiscard]] EndpointConnectionStatus webTransportStatus(const std::string& checkedAt,
                                                              std::stop_token stop = {}) const;
    /// Over the control channel when a token is set, else over HTTPS.
    [[nodiscard]] contracts::CurrentRelease fetchCurrentRelease(std::stop_token stop = {}) const;
    /// downloads/current-release.json, then api/v1/releases/current when that request fails.
    [[nodiscard]] contracts::CurrentRelease fetchCurrentReleaseFromNginx(std::stop_token stop = {}) const;
    [[nodiscard]] contracts::WebTransportPreflightPayload fetchWebTransportPreflight(std::stop_token stop = {}) const;
    [[nodiscard]] contracts::ClientSyncManifest fetchManifest(const contracts::CurrentRelease& release,
                                                              std::stop_token stop = {}) const;
    /// Verifies every managed file by size and SHA-256; a bad section, root or path fails.
    /// A stop hands out no further file (ClientSyncError::stopped).
    [[nodiscard]] AuditCounts auditInstalledFiles(const contracts::ClientSyncManifest& manifest,
                                                  std::stop_token stop = {}) const;

    /// The client id of the check's control requests: trimmed, letters, numbers, "-", "_"
    /// and "." kept, at most 128 characters, "marrowdale-client" when nothing is left.
    [[nodiscard]] static std::string validClientID(const std::optional<std::string>& clientID);
    /// Grade of a round trip: connected below 2 s, then "slow response", then
    /// "very slow response" from 5 s. A negative latency counts as fast.
    [[nodiscard]] static std::pair<EndpointConnectionState, std::string> gradeLatency(std::int64_t latencyMS);
    /// The policy of the release and preflight requests: 1 attempt, 5 s, 0.7 s.
    [[nodiscard]] static ClientHTTPRetryPolicy probePolicy();
    /// The built-in desired settings of the check with the given Java path.
    [[nodiscard]] static contracts::MinecraftClientDefaults statusDefaults(
        const std::optional<std::string>& javaExecutablePath);

private:
    [[nodiscard]] bool hasToken() const;

    ClientStatusConfiguration configuration_;
    ClientStatusStore store_;
    ClientHTTPClient http_;
    std::shared_ptr<ClientControlServices> control_;
};

}  // namespace marrowdale::client
