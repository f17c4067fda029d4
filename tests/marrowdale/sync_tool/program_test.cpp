// The built program: standard output, standard error and exit status per command line.
#include <gtest/gtest.h>

#include "../../integration/sync/support/sync_test_support.h"
#include "marrowdale/sync_tool/args.h"

namespace marrowdale::sync_tool {
namespace {

using marrowdale::testing::runProcess;

struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

TEST(ProgramTest, CommandLineTable) {
    const std::string usage = "marrowdale-client-sync failed: " + kUsageText + "\n";
    const std::string banner = "Marrowdale Tern Control Watcher\nServer: https://127.0.0.1:9/\n";
    const std::vector<Case> cases = {
        {{}, 1, "", usage},
        {{"status"}, 1, "", usage},
        {{"sync", "extra"}, 1, "", usage},
        {{"status", "extra"}, 1, "", usage},
        {{"--force", "sync"}, 1, "", usage},
        {{"sync", "--no-report", "value"}, 1, "", usage},
        {{"sync", "--db"}, 1, "", "marrowdale-client-sync failed: missing value for --db\n"},
        {{"watch", "--Force"}, 1, "", "marrowdale-client-sync failed: missing value for --Force\n"},
        {{"watch"}, 1, banner, "marrowdale-client-sync failed: client API token is required for the control channel\n"},
        {{"watch", "--force", "--client-api-token", ""},
         1,
         banner,
         "marrowdale-client-sync failed: client API token is required for the control channel\n"},
        {{"watch", "--client-api-token", "tok"},
         1,
         banner,
         "marrowdale-client-sync failed: the control-event watcher is not available in this build\n"},
    };
    marrowdale::testing::TempDir home;
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = runProcess(argv, {"HOME=" + home.path().string(), "MARROWDALE_CLIENT_API_TOKEN"},
                                 std::chrono::seconds(60));
        std::string shown;
        for (const auto& a : c.arguments) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(ProgramTest, EnvironmentTokenReachesTheWatcher) {
    marrowdale::testing::TempDir home;
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    auto result = runProcess({program, "watch", "--server-url", "https://watch.example/"},
                             {"HOME=" + home.path().string(), "MARROWDALE_CLIENT_API_TOKEN=from-env"},
                             std::chrono::seconds(60));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Marrowdale Tern Control Watcher\nServer: https://watch.example/\n");
    EXPECT_EQ(result.err, "marrowdale-client-sync failed: the control-event watcher is not available in this build\n");
}

// The shipped settings carry the all-zero placeholder digests until a release build sets
// them: a sync that would manage Java refuses before it touches the network, naming the
// build setting and the option that avoids it.
TEST(ProgramTest, UnsetBuiltInDigestIsRefusedBeforeAnyRequest) {
    marrowdale::testing::ScriptedHTTPServer server(
        [](const marrowdale::testing::ScriptedHTTPServer::Request&) {
            return marrowdale::testing::ScriptedHTTPServer::Response{404, ""};
        });
    marrowdale::testing::TempDir home;
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync").string();
    auto result = runProcess({program, "sync", "--server-url", server.url("/"), "--allow-while-running", "--no-report",
                              "--minecraft-dir", (home.path() / "game").string(), "--marrowdale-home",
                              (home.path() / "data").string(), "--db", (home.path() / "data/client.duckdb").string()},
                             {"HOME=" + home.path().string(), "MARROWDALE_CLIENT_API_TOKEN"}, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "marrowdale-client-sync failed: Java runtime archive digest is not configured: this build has no "
              "MARROWDALE_JAVA_ARCHIVE_SHA256, so the archive cannot be verified; run with --skip-java-repair to sync "
              "without the managed Java runtime\n");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace marrowdale::sync_tool
