#include <gtest/gtest.h>

#include <cstdlib>

#include "marrowdale/client/client_status_types.h"
#include "marrowdale/client/client_sync_configuration.h"

namespace marrowdale::client {
namespace {

TEST(ClientSyncErrorTest, Texts) {
    EXPECT_STREQ(ClientSyncError::checksumMismatch("shaderpacks/shader.zip").what(),
                 "checksum mismatch: shaderpacks/shader.zip");
    EXPECT_STREQ(ClientSyncError::invalidSection("Mods").what(), "invalid manifest section: Mods");
    EXPECT_STREQ(ClientSyncError::minecraftRunning().what(),
                 "Minecraft appears to be running; close Minecraft before syncing");
}

TEST(ClientSyncResultTest, AbsentAndPresentFromReleaseDiffer) {
    ClientSyncResult a{"ID", "2026-05-01T09:30:00Z", "2026-05-01T09:30:05Z", std::nullopt, "release_20260501_V3",
                       "ok", 2, 2, 0, 0, "all synced, no downloads required"};
    ClientSyncResult b = a;
    EXPECT_EQ(a, b);
    b.fromReleaseID = "release_20260501_V3";
    EXPECT_NE(a, b);
}

TEST(ProductionDefaultTest, EmptyTokenVariableGivesAnEmptyToken) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "", 1);
    auto c = ClientSyncConfiguration::productionDefault("/Users/ann", platform::HostPlatform::macOS, std::nullopt);
    EXPECT_EQ(c.clientAPIToken, "");
    EXPECT_FALSE(c.hasToken());
    auto s = ClientStatusConfiguration::productionDefault("/Users/a", platform::HostPlatform::macOS, std::nullopt);
    EXPECT_EQ(s.clientAPIToken, "");
    EXPECT_EQ(s.marrowdaleHome, "/Users/a/Library/Application Support/Marrowdale");
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
    EXPECT_EQ(ClientSyncConfiguration::productionDefault("/h").clientAPIToken, std::nullopt);
}

TEST(StatusTypesTest, DefaultsOKNeedsEveryRowOk) {
    ClientStatusSnapshot snapshot;
    EXPECT_TRUE(snapshot.defaultsOK());
    snapshot.defaultsHealth.push_back({"shader", "Shader", "x active", "x", ClientDefaultStatus::unknown, "s"});
    EXPECT_FALSE(snapshot.defaultsOK());
}

TEST(StatusTypesTest, EndpointStatusJSON) {
    EndpointConnectionStatus status{"nginx", EndpointConnectionState::cannotConnect, std::nullopt, "refused",
                                    "2025-03-01T18:04:05Z"};
    nlohmann::json json = toJSON(status);
    EXPECT_FALSE(json.contains("latency_ms"));
    EXPECT_EQ(json["state"], "cannot_connect");
    EXPECT_EQ(endpointStatusFromJSON(json), status);
    json["state"] = "failed";
    EXPECT_THROW((void)endpointStatusFromJSON(json), std::invalid_argument);
}

TEST(StatusTypesTest, SnapshotRoundTrip) {
    ClientStatusSnapshot snapshot;
    snapshot.state = ClientSyncState::updateAvailable;
    snapshot.serverURL = "https://s/";
    snapshot.nginx = {"nginx", EndpointConnectionState::connected, 12, "connected", "t"};
    snapshot.webTransport = {"WebTransport", EndpointConnectionState::degraded, 900, "slow response", "t"};
    snapshot.serverReleaseID = "release_20260501_V3";
    snapshot.checkedAt = "2025-03-01T18:04:05Z";
    snapshot.defaultsHealth.push_back({"memory", "Memory", "-Xmx8G", "8 GB configured", ClientDefaultStatus::ok,
                                       "launcher_profiles.json"});
    nlohmann::json json = toJSON(snapshot);
    EXPECT_FALSE(json.contains("localReleaseID"));
    EXPECT_EQ(json["defaultsHealth"][0]["desiredValue"], "-Xmx8G");
    EXPECT_EQ(json["state"], "update_available");
    EXPECT_EQ(statusSnapshotFromJSON(json), snapshot);
}

}  // namespace
}  // namespace marrowdale::client
