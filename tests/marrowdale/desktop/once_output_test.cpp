// The key=value lines of the headless check and the choice of mode.
#include <gtest/gtest.h>

#include "marrowdale/desktop/marrowdale_client_main.h"

namespace marrowdale::desktop {
namespace {

using client::EndpointConnectionState;

client::ClientStatusSnapshot snapshot() {
    client::ClientStatusSnapshot s;
    s.state = client::ClientSyncState::synced;
    s.serverReleaseID = "release_20260501_V3";
    s.localReleaseID = "release_20260501_V3";
    s.nginx = {"nginx", EndpointConnectionState::connected, 12, "connected", "2026-05-01T10:00:00Z"};
    s.webTransport = {"WebTransport", EndpointConnectionState::degraded, 0,
                      "preflight ready, client API token unavailable", "2026-05-01T10:00:00Z"};
    return s;
}

TEST(OnceOutputTest, SixLinesWithoutAnError) {
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(snapshot()),
              "state=synced\n"
              "server_release=release_20260501_V3\n"
              "client_release=release_20260501_V3\n"
              "defaults_ok=true\n"
              "nginx=connected latency_ms=12\n"
              "webtransport=degraded latency_ms=0\n");
}

TEST(OnceOutputTest, PlaceholdersAndTheErrorLineLast) {
    auto s = snapshot();
    s.state = client::ClientSyncState::offline;
    s.serverReleaseID.reset();
    s.localReleaseID.reset();
    s.nginx = {"nginx", EndpointConnectionState::cannotConnect, std::nullopt, "refused", ""};
    s.webTransport = {"WebTransport", EndpointConnectionState::cannotConnect, std::nullopt, "refused", ""};
    s.defaultsHealth = {client::ClientDefaultHealthRow{"java_runtime", "Java", "x", "y",
                                                       client::ClientDefaultStatus::unknown, "s"}};
    s.errorMessage = "first line\nsecond line";
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s),
              "state=offline\n"
              "server_release=offline\n"
              "client_release=not_installed\n"
              "defaults_ok=false\n"
              "nginx=cannot_connect latency_ms=n/a\n"
              "webtransport=cannot_connect latency_ms=n/a\n"
              "error=first line\nsecond line\n");
    s.state = client::ClientSyncState::repairNeeded;
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s).substr(0, 20), "state=repair_needed\n");
    s.state = client::ClientSyncState::updateAvailable;
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s).substr(0, 23), "state=update_available\n");
}

TEST(OnceOutputTest, TheSwitchIsAnExactArgumentAnywhere) {
    EXPECT_TRUE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "--once"}));
    EXPECT_TRUE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "-x", "--once", "other"}));
    EXPECT_FALSE(MarrowdaleClientMain::isOnce({"MarrowdaleClient"}));
    EXPECT_FALSE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "--once=1"}));
    EXPECT_FALSE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "--ONCE", "once"}));
}

}  // namespace
}  // namespace marrowdale::desktop
