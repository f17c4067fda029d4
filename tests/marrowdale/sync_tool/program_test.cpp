// The built program: standard output, standard error and exit status per command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../integration/sync/support/sync_test_support.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/sync_tool/args.h"

namespace marrowdale::sync_tool {
namespace {

using marrowdale::testing::ProcessResult;
using marrowdale::testing::runProcess;

// One run of the program: `arguments` follow the program's path, and the status and both outputs
// must match in full, not just contain the text.
struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

TEST(ProgramTest, CommandLineTable) {
    const std::string usage = "marrowdale-client-sync failed: " + kUsageText + "\n";
    // None of the rows gives --server-url, so the address shown is the one this binary uses by
    // default. The banner comes out before the token is checked, which is why refused watch runs
    // still have it on standard output.
    const std::string banner = "Marrowdale Tern Control Watcher\nServer: https://127.0.0.1:9/\n";
    // "status" passes Args::parse, as the parsing table in the argument tests shows, so its usage
    // error here comes from a later check of the command.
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
    };
    marrowdale::testing::TempDir home;
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // The token entry carries no "=" and no value. The plain watch row expects a missing
        // token, so one inherited from the caller's environment would break it.
        auto result = runProcess(argv, {"HOME=" + home.path().string(), "MARROWDALE_CLIENT_API_TOKEN"},
                                 std::chrono::seconds(60));
        // Brackets keep the words apart in a failure message and make an empty argument visible as
        // [].
        std::string shown;
        for (const auto& a : c.arguments) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// Starts the program with stdout on a pipe, reads until a line starting with `waitFor`
// shows up (or 60 s pass), sends `signal`, and collects the rest and the exit status.
ProcessResult runUntilLineThenSignal(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                     const std::string& waitFor, int signal) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Standard error is dropped, so `err` in the result stays empty and callers can check only
        // standard output.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // putenv keeps the pointer instead of copying the text; the strings live in the child's
        // copy of `environment`, which lasts until execv replaces the process.
        for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv needs a null pointer after the last argument. It returns only on failure, and
        // _exit(127) then ends the child without running the exit handlers it inherited from the
        // test process.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ProcessResult result;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        // The leading newline makes the match begin at the start of a line, so the very first line
        // of output can never match. The whole text so far is searched each time, which finds a
        // line that arrived split over two reads.
        if (!signalled && (result.out.find("\n" + waitFor) != std::string::npos ||
                           std::chrono::steady_clock::now() > deadline)) {
            // Decided at the moment of signalling: a run that is signalled because the time ran
            // out is marked, yet it still gets the signal so that it can be collected.
            result.timedOut = std::chrono::steady_clock::now() > deadline;
            ::kill(pid, signal);
            // The signal goes out once; from here on the loop only drains the pipe.
            signalled = true;
        }
        pollfd p{out[0], POLLIN, 0};
        // Waiting at most 200 ms brings the loop back to the deadline check even when the program
        // prints nothing.
        if (::poll(&p, 1, 200) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            // read() gives 0 once no write end is open any more. That is why the parent closed its
            // own copy after the fork: holding it would keep the loop from ever seeing the end.
            if (n <= 0) break;
            result.out.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is mapped the way shells do it: SIGTERM is 15, so a program killed by it
    // gives 143, which cannot be mistaken for a clean 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A successful answer that says the service is not ready. The watcher prints `unsupported_reason`
// after "control channel error: ", and that is the line the test waits for.
marrowdale::testing::ScriptedHTTPServer::Response notReadyPreflight() {
    return {200,
            R"({"api_version":"1","server_time":"2026-05-01T09:30:00Z","draft":"draft-15","endpoint":"wt",)"
            R"("session_url":"https://127.0.0.1:9/wt","public_host":"127.0.0.1","public_port":9,)"
            R"("ready":false,"unsupported_reason":"control service paused","upgrade_token":"webtransport-h3",)"
            R"("required_http3_settings":{},"requires_quic_datagrams":true,"requires_reset_stream_at":false,)"
            R"("uses_nginx":false,"nginx_role":"none"})"};
}

// The token from the environment reaches the watcher: it starts its cycles (a preflight
// without credentials) instead of refusing; SIGTERM and SIGINT stop it cleanly.
TEST(ProgramTest, WatchRunsItsCyclesAndStopsOnSignals) {
    // One server serves both runs, so its list of requests adds up over the loop and is checked
    // after it.
    marrowdale::testing::ScriptedHTTPServer server(
        [](const marrowdale::testing::ScriptedHTTPServer::Request&) { return notReadyPreflight(); });
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    for (int signal : {SIGTERM, SIGINT}) {
        marrowdale::testing::TempDir home;
        const std::string url = server.url("/");
        auto result = runUntilLineThenSignal(
            {program, "watch", "--server-url", url},
            {"HOME=" + home.path().string(), "MARROWDALE_CLIENT_API_TOKEN=from-env"},
            "control channel error: control service paused", signal);
        EXPECT_FALSE(result.timedOut);
        // Status 0 means that the program handled the signal and returned; the default action
        // would give 143 for SIGTERM or 130 for SIGINT.
        EXPECT_EQ(result.status, 0) << signal;
        // Only the beginning is compared, because further cycles may print more lines before the
        // signal takes effect.
        EXPECT_TRUE(result.out.starts_with("Marrowdale Tern Control Watcher\nServer: " + url +
                                           "\ncontrol channel error: control service paused\n"))
            << result.out;
    }
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, "/api/v1/transport/webtransport/preflight");
        EXPECT_EQ(request.headers.count("authorization"), 0U);
    }
    // Each run has to fetch at least one preflight to print its error line, which makes two over
    // both signals.
    EXPECT_GE(server.requests().size(), 2U);
}

// The shipped settings carry the all-zero placeholder digests until a release build sets
// them: a sync that would manage Java refuses before it touches the network, naming the
// build setting and the option that avoids it. A database that could not be read was moved
// aside by the run all the same: its failure line is followed by a warning that names the
// file, which the failed run's record in the new database holds too.
TEST(ProgramTest, UnsetBuiltInDigestIsRefusedBeforeAnyRequest) {
    marrowdale::testing::ScriptedHTTPServer server(
        [](const marrowdale::testing::ScriptedHTTPServer::Request&) {
            // This answer is only a stopgap for the server's handler: the last check of the test
            // requires that no request arrived.
            return marrowdale::testing::ScriptedHTTPServer::Response{404, ""};
        });
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync").string();
    const std::string refused =
        "marrowdale-client-sync failed: Java runtime archive digest is not configured: this build has no "
        "MARROWDALE_JAVA_ARCHIVE_SHA256, so the archive cannot be verified; run with --skip-java-repair to sync "
        "without the managed Java runtime\n";
    // The first run finds no database; the second finds 40000 bytes of 'g', which is not a DuckDB
    // file.
    for (const std::optional<std::string>& database :
         {std::optional<std::string>(), std::optional<std::string>(std::string(40000, 'g'))}) {
        SCOPED_TRACE(database ? "an unreadable database" : "no database");
        marrowdale::testing::TempDir home;
        const std::filesystem::path data = home.path() / "data";
        if (database) {
            marrowdale::testing::writeFile(data / "client.duckdb", *database);
        }
        auto result = runProcess({program, "sync", "--server-url", server.url("/"), "--allow-while-running",
                                  "--no-report", "--minecraft-dir", (home.path() / "game").string(),
                                  "--marrowdale-home", data.string(), "--db", (data / "client.duckdb").string()},
                                 {"HOME=" + home.path().string(), "MARROWDALE_CLIENT_API_TOKEN"},
                                 std::chrono::seconds(60));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        std::vector<std::string> aside;
        // directory_iterator throws on a missing folder. The test puts nothing there in the first
        // case, so the run itself must have created the data folder before it refused.
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            if (entry.path().filename().string().starts_with("client.duckdb.unreadable-")) {
                aside.push_back(entry.path().string());
            }
        }
        if (!database) {
            EXPECT_EQ(result.err, refused);
            EXPECT_EQ(aside, std::vector<std::string>{});
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below index aside[0] and must not run on an
        // empty list.
        ASSERT_EQ(aside.size(), 1U) << result.err;
        // The old file has to survive unchanged under its new name.
        EXPECT_EQ(marrowdale::testing::readFile(aside[0]), *database);
        // The text stops where DuckDB's own message begins, since that wording belongs to the
        // library; the line count below then limits the rest to the same line.
        const std::string warning = "Warning: the local database could not be read and was moved aside to " +
                                    aside[0] + "; a new one was made (duckdb open failed: ";
        EXPECT_TRUE(result.err.starts_with(refused + warning)) << result.err;
        EXPECT_EQ(marrowdale::testing::linesOf(result.err).size(), 2U) << result.err;
        // Each row pairs a level with whether its message names the moved file. Sorting by level
        // puts "error" before "warning", and comparing the whole text also proves that there are
        // no other events.
        EXPECT_EQ(contracts::DuckDBDatabase(data / "client.duckdb", true)
                      .queryCSV("SELECT level, position('" + aside[0] + "' IN message) > 0 FROM sync_events ORDER BY "
                                "level",
                                false),
                  "error,false\nwarning,true\n");
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace marrowdale::sync_tool
