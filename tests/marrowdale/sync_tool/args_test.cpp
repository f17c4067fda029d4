/*
 * Pins down how a command line becomes a sync configuration, in two stages: Args::parse sorts the
 * words into a command, options and flags, and config() lays these over the defaults for a home
 * folder. The parsing tests run as one table. The configuration tests share a fixture that clears
 * environment variables first, because setenv and unsetenv act on the whole test process. The
 * platform defaults are checked last, with platform and data folder passed in as arguments.
 */
#include "marrowdale/sync_tool/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace marrowdale::sync_tool {
namespace {

// Written out a second time rather than built from kUsageText, so that a change to the program's
// text fails here. There is no newline at the end; whoever prints it adds one.
const std::string kUsage =
    "usage:\n"
    "  marrowdale-client-sync sync [--force] [--server-url <url>] [--minecraft-dir <path>] [--marrowdale-home <path>] "
    "[--db <path>] [--client-id <id>] [--client-api-token <token>] [--allow-while-running] [--no-report] "
    "[--skip-java-repair]\n"
    "  marrowdale-client-sync watch [--server-url <url>] [--minecraft-dir <path>] [--marrowdale-home <path>] "
    "[--db <path>] [--client-id <id>] [--client-api-token <token>] [--allow-while-running] [--no-report] "
    "[--skip-java-repair]";

TEST(ArgsTest, UsageTextIsExact) {
    EXPECT_EQ(kUsageText, kUsage);
    // The length is fixed separately, so editing both copies of the text alike still fails until
    // this number is changed too.
    EXPECT_EQ(kUsageText.size(), 465u);
    EXPECT_EQ(std::string(ClientSyncCLIError::usage().what()), kUsage);
}

// One row of the table. `argv` starts with the program's name, as in main. When `error` is set,
// parsing must throw with exactly that text and the last three fields go unread; otherwise all
// three must equal the result.
struct ParseCase {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> error;  // expected error text
    std::string command;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;
};

TEST(ArgsTest, ParsingTable) {
    // The rows fix these rules: the first word after the program is the command and is not checked
    // against known ones; a known flag stands alone; any other word starting with "--" takes the
    // next word as its value, whatever that looks like. So "--db --force" gives the option --db
    // the value "--force" and sets no flag, while "--FORCE x" is an option because flags are
    // matched by exact case.
    const std::vector<ParseCase> cases = {
        {"no arguments", {"prog"}, kUsage, "", {}, {}},
        {"sync alone", {"prog", "sync"}, std::nullopt, "sync", {}, {}},
        {"unknown command parses", {"prog", "status"}, std::nullopt, "status", {}, {}},
        {"db last", {"prog", "sync", "--db"}, "missing value for --db", "", {}, {}},
        {"db twice, last wins", {"prog", "sync", "--db", "a", "--db", "b"}, std::nullopt, "sync", {{"--db", "b"}}, {}},
        {"db takes a flag name as value",
         {"prog", "sync", "--db", "--force"},
         std::nullopt,
         "sync",
         {{"--db", "--force"}},
         {}},
        {"force twice", {"prog", "sync", "--force", "--force"}, std::nullopt, "sync", {}, {"--force"}},
        {"flag in other case is an option", {"prog", "sync", "--FORCE", "x"}, std::nullopt, "sync", {{"--FORCE", "x"}}, {}},
        {"flag in other case last", {"prog", "sync", "--Force"}, "missing value for --Force", "", {}, {}},
        {"unread option accepted",
         {"prog", "sync", "--colour", "blue", "--no-report"},
         std::nullopt,
         "sync",
         {{"--colour", "blue"}},
         {"--no-report"}},
        {"word after command", {"prog", "sync", "extra"}, kUsage, "", {}, {}},
        {"flag takes no value", {"prog", "sync", "--no-report", "value"}, kUsage, "", {}, {}},
        {"flag as command", {"prog", "--force", "sync"}, kUsage, "", {}, {}},
        {"watch with force", {"prog", "watch", "--force"}, std::nullopt, "watch", {}, {"--force"}},
        {"all flags and options",
         {"prog", "sync", "--allow-while-running", "--no-report", "--skip-java-repair", "--server-url", "https://s/",
          "--client-id", "abc"},
         std::nullopt,
         "sync",
         {{"--server-url", "https://s/"}, {"--client-id", "abc"}},
         {"--allow-while-running", "--no-report", "--skip-java-repair"}},
        {"single dash is a word", {"prog", "sync", "-x", "1"}, kUsage, "", {}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            try {
                (void)Args::parse(c.argv);
                // ADD_FAILURE records the failure without leaving the test, so the remaining rows
                // still run.
                ADD_FAILURE() << "expected an error";
            } catch (const ClientSyncCLIError& error) {
                EXPECT_EQ(std::string(error.what()), *c.error);
            }
            // The parse below stands outside the try block, so a row that expects an error must
            // not reach it.
            continue;
        }
        Args args = Args::parse(c.argv);
        EXPECT_EQ(args.command, c.command);
        EXPECT_EQ(args.options, c.options);
        EXPECT_EQ(args.flags, c.flags);
    }
}

// Starts each test without the variables that could shift the defaults, so a developer's own token
// or data folder does not change the results.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
        ::unsetenv("XDG_DATA_HOME");
    }
    // The token test leaves its variable set; without this it would leak into whatever test runs
    // next in the same process.
    void TearDown() override { ::unsetenv("MARROWDALE_CLIENT_API_TOKEN"); }
};

TEST_F(ConfigTest, DefaultsWithoutOptions) {
    auto c = config(Args::parse({"prog", "sync"}), "/home/ann");
    // Expected values come from productionDefault rather than literals, so the test holds on each
    // platform it is built for.
    auto standard = client::ClientSyncConfiguration::productionDefault("/home/ann");
    EXPECT_EQ(c.serverURL, standard.serverURL);
    EXPECT_EQ(c.minecraftDirectory, standard.minecraftDirectory);
    EXPECT_EQ(c.marrowdaleHome, standard.marrowdaleHome);
    // By default the database lies inside the data folder.
    EXPECT_EQ(c.databaseURL, standard.marrowdaleHome / "client.duckdb");
    EXPECT_FALSE(c.allowWhileMinecraftRunning);
    EXPECT_TRUE(c.reportToServer);
    EXPECT_TRUE(c.manageJavaRuntime);
    EXPECT_EQ(c.clientID, std::nullopt);
    EXPECT_EQ(c.clientAPIToken, std::nullopt);
    EXPECT_EQ(c.retryPolicy, client::ClientHTTPRetryPolicy(4, 300.0, 700'000'000));
}

TEST_F(ConfigTest, OptionsAndFlagsMapOntoTheConfiguration) {
    auto c = config(Args::parse({"prog", "sync", "--server-url", "https://srv.example/base/", "--minecraft-dir",
                                 "/g", "--db", "/d/x.duckdb", "--client-id", "my-client-1", "--allow-while-running",
                                 "--no-report", "--skip-java-repair"}),
                    "/home/ann");
    EXPECT_EQ(c.serverURL, "https://srv.example/base/");
    EXPECT_EQ(c.minecraftDirectory, "/g");
    EXPECT_EQ(c.databaseURL, "/d/x.duckdb");
    EXPECT_EQ(c.clientID, "my-client-1");
    EXPECT_TRUE(c.allowWhileMinecraftRunning);
    // The two negative flags turn off settings that are on by default: --no-report clears
    // reportToServer and --skip-java-repair clears manageJavaRuntime.
    EXPECT_FALSE(c.reportToServer);
    EXPECT_FALSE(c.manageJavaRuntime);
}

TEST_F(ConfigTest, DataHomeOptionLeavesTheDatabaseAtItsDefault) {
    auto standard = client::ClientSyncConfiguration::productionDefault("/home/ann");
    auto c = config(Args::parse({"prog", "sync", "--marrowdale-home", "/elsewhere"}), "/home/ann");
    EXPECT_EQ(c.marrowdaleHome, "/elsewhere");
    // The database path is not derived again from the new data folder: it stays under the default
    // one unless --db is given as well.
    EXPECT_EQ(c.databaseURL, standard.databaseURL);
}

TEST_F(ConfigTest, RelativePathsResolveAgainstTheWorkingDirectory) {
    auto c = config(Args::parse({"prog", "sync", "--minecraft-dir", "game"}), "/home/ann");
    // The base is the process's working directory, not the home folder passed to config().
    EXPECT_EQ(c.minecraftDirectory, std::filesystem::current_path() / "game");
}

TEST_F(ConfigTest, UnparsableServerURLKeepsTheDefault) {
    auto standard = client::ClientSyncConfiguration::productionDefault("/home/ann");
    // A space cannot stand in a host name. The bad address is not reported as an error here; the
    // default takes its place.
    EXPECT_EQ(config(Args::parse({"prog", "sync", "--server-url", "http://bad host/"}), "/home/ann").serverURL,
              standard.serverURL);
    EXPECT_EQ(config(Args::parse({"prog", "sync", "--server-url", ""}), "/home/ann").serverURL, standard.serverURL);
}

TEST_F(ConfigTest, TokenOptionWinsOverTheEnvironment) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "from-env", 1);
    // The variable counts only when the option is absent; the next check gives both and expects
    // the option's value.
    EXPECT_EQ(config(Args::parse({"prog", "sync"}), "/h").clientAPIToken, "from-env");
    EXPECT_EQ(config(Args::parse({"prog", "sync", "--client-api-token", "from-option"}), "/h").clientAPIToken,
              "from-option");
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "", 1);
    auto empty = config(Args::parse({"prog", "sync"}), "/h");
    EXPECT_EQ(empty.clientAPIToken, "");
    EXPECT_FALSE(empty.hasToken());
}

TEST(ProductionDefaultTest, PlatformFolders) {
    using client::ClientSyncConfiguration;
    // Passing the platform explicitly lets both folder layouts be tested on either system.
    auto mac = ClientSyncConfiguration::productionDefault("/Users/ann", platform::HostPlatform::macOS, std::nullopt);
    EXPECT_EQ(mac.minecraftDirectory, "/Users/ann/Library/Application Support/minecraft");
    EXPECT_EQ(mac.databaseURL, "/Users/ann/Library/Application Support/Marrowdale/client.duckdb");
    auto linux = ClientSyncConfiguration::productionDefault("/home/ann", platform::HostPlatform::linuxOS, std::nullopt);
    EXPECT_EQ(linux.minecraftDirectory, "/home/ann/.minecraft");
    EXPECT_EQ(linux.databaseURL, "/home/ann/.local/share/Marrowdale/client.duckdb");
    // The data folder argument replaces /home/ann/.local/share, and "Marrowdale" is still
    // appended: "/data" becomes "/data/Marrowdale".
    auto xdg = ClientSyncConfiguration::productionDefault("/home/ann", platform::HostPlatform::linuxOS,
                                                          std::string("/data"));
    EXPECT_EQ(xdg.marrowdaleHome, "/data/Marrowdale");
}

}  // namespace
}  // namespace marrowdale::sync_tool
