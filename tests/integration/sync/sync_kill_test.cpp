// The built marrowdale-client-sync program against nginx, killed with SIGKILL at seeded
// random moments while it downloads and installs, then run to the end: every managed
// file byte-exact, every player file kept byte for byte, nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/file_operations.h"
#include "support/loopback_sync_program.h"
#include "support/sync_test_support.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;

// The failure trace prints the seed, but it does not fix the kill moments alone: they are also
// scaled by the measured length of a whole run, which differs between machines.
constexpr unsigned kSeed = 20261214;
// All kills hit the same home folder, so each run starts from whatever the run before left half
// done.
constexpr int kKills = 10;

/// Children of killed runs (tar, the installer) become ours to reap, so none of them
/// still writes when the next run starts.
void reapOrphans() {
#if defined(__linux__)
    // Rounds that find children alive but none finished sleep 50 ms, so the wait ends after about
    // 30 seconds at most, and then returns without an error. Because waitpid takes any child of
    // this process, call this only when no child's exit status is still needed elsewhere.
    for (int round = 0; round < 600; ++round) {
        const pid_t done = ::waitpid(-1, nullptr, WNOHANG);
        if (done < 0) {
            return;  // no children left
        }
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
#endif
}

// On Linux the test process is made a subreaper, so grandchildren orphaned by a SIGKILL are handed
// to it instead of to init. Without that, reapOrphans would find no children and return while they
// might still be writing.
class SyncKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> options = fakeRuntimeReleaseOptions();
        options.insert(options.end(), {"--bulk", "24", "24"});
        server.generateRelease(kRelease, options);
        server.start();
#if defined(__linux__)
        // After nginx has daemonised: its master is not ours to wait for.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
    }
    // The subreaper flag belongs to the whole process, so it is cleared to keep later tests from
    // adopting orphans.
    void TearDown() override {
#if defined(__linux__)
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
    }

    std::vector<std::string> command() const {
        return {loopbackSyncProgram().string(), "sync", "--server-url", server.baseURL(), "--allow-while-running"};
    }
    // The test looks for data under HOME/.local/share, which holds only if no XDG_DATA_HOME from
    // the developer's session redirects it. TMPDIR points into the same home, so temporary files
    // stay there too.
    std::vector<std::string> environment(const TempDir& home) const {
        return {"HOME=" + home.path().string(), "SSL_CERT_FILE=" + server.caFile().string(), "XDG_DATA_HOME",
                "MARROWDALE_CLIENT_API_TOKEN", "TMPDIR=" + home.path().string()};
    }

    NginxReleaseServer server;
};

// A final newline adds no row, but a blank line gives a row with no columns, and an empty last
// column is dropped. Either would fail the caller's check for five columns.
std::vector<std::vector<std::string>> manifestRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        std::istringstream split(line);
        std::string col;
        while (std::getline(split, col, '\t')) {
            cols.push_back(col);
        }
        rows.push_back(cols);
    }
    return rows;
}

/// Every hidden temporary file beside managed files and settings, every staging and
/// extraction folder.
std::vector<fs::path> leftovers(const fs::path& game, const fs::path& data) {
    std::vector<fs::path> found;
    for (const fs::path& folder : {game / "mods", game / "resourcepacks", game / "shaderpacks", data / "bin",
                                   game / ".marrowdale", game, game / "config", game / "config/physicsmod",
                                   data / "cache/java", data / "cache/neoforge"}) {
        // A folder that does not exist sets ec and is skipped, so it counts as having no
        // leftovers. The scan does not descend, which is why nested folders are listed separately.
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (platform::isTemporarySiblingName(name) || name.find(".download-") != std::string::npos) {
                found.push_back(it->path());
            }
        }
    }
    std::error_code ec;
    // Here any entry counts, whatever its name: the staging folder must end up empty or absent.
    for (fs::directory_iterator it(data / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
        found.push_back(it->path());
    }
    return found;
}

TEST_F(SyncKillTest, KilledAtRandomMomentsThenRunToTheEndLeavesEverythingExact) {
    // How long one whole run takes here: the kill moments are spread over it.
    TempDir calibration;
    // The calibration run has its own home, so the measured time is that of a full install and the
    // home under test still starts without one.
    const auto start = std::chrono::steady_clock::now();
    ProcessResult whole = runProcess(command(), environment(calibration), std::chrono::seconds(300));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    reapOrphans();

    TempDir home;
    const fs::path game = home.path() / ".minecraft";
    const fs::path data = home.path() / ".local/share/Marrowdale";
    const std::map<fs::path, std::string> playerFiles = {
        {game / "mods/player-mod.jar", "the player's own mod"},
        {game / "mods/notes.txt", "left alone"},
        {game / "resourcepacks/player-pack.zip", "the player's pack"},
        {game / "shaderpacks/BSL_v10.1.3.zip", "the player's own build of the shader"},
        {data / "bin/player-tool", "the player's tool"},
    };
    for (const auto& [path, content] : playerFiles) {
        writeFile(path, content);
    }
    // These two files are kept out of playerFiles because they are checked by content, not as
    // whole files. The 30-digit number exceeds 64-bit integers and the precision of a double, so
    // it survives only if its digits are carried through unchanged.
    writeFile(game / "options.txt", "fov:0.25\nresourcePacks:[\"vanilla\"]\n");
    writeFile(game / "launcher_profiles.json",
              R"({"profiles":{"Mine":{"name":"Mine","lastUsed":123456789012345678901234567890}},"version":3})");

    std::mt19937 random(kSeed);
    std::uniform_int_distribution<long> moment(0, span.count());
    for (int kill = 0; kill < kKills; ++kill) {
        // With a span of 8000 ms the draw lies between 0 and 8000 inclusive. A run resuming
        // earlier work may finish before its moment comes, so its result is ignored.
        const std::chrono::milliseconds after(moment(random));
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", kill " + std::to_string(kill) + " after " +
                     std::to_string(after.count()) + " ms");
        (void)runProcessFor(command(), environment(home), after);
        reapOrphans();
    }
    ProcessResult last = runProcess(command(), environment(home), std::chrono::seconds(300));
    ASSERT_EQ(last.status, 0) << last.err;
    reapOrphans();

    // Every managed file, byte-exact; tools executable.
    const std::string manifest = readFile(server.siteRoot() / "downloads/releases" / kRelease / "client-sync-manifest.tsv");
    const auto rows = manifestRows(manifest);
    // Keeps the loop below from passing on an empty or truncated manifest.
    ASSERT_GT(rows.size(), 24u);
    for (const auto& cols : rows) {
        ASSERT_EQ(cols.size(), 5u);
        // A row for tools maps to data/bin/name, while one for mods maps to game/mods/name.
        const fs::path installed = cols[0] == "tools" ? data / "bin" / cols[1] : game / cols[0] / cols[1];
        // symlink_status does not follow links, so a symlink to the right bytes still fails.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(installed))) << installed;
        EXPECT_EQ(readFile(installed), readFile(server.releaseFile(kRelease, cols[0] + "/" + cols[1]))) << installed;
    }

    // Every player file, byte for byte: in place or, once, in a quarantine folder.
    for (const auto& [path, content] : playerFiles) {
        // For game/mods/player-mod.jar the section is mods, and the search covers folders in game
        // whose names start with mods.before-marrowdale-tern-.
        const std::string section = path.parent_path().filename().string();
        int copies = 0;
        std::error_code ec;
        // The content is compared too, so a managed file installed under the same name is not
        // counted as the player's copy.
        if (fs::exists(path) && readFile(path) == content) {
            ++copies;
        }
        for (fs::directory_iterator it(path.parent_path().parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(section + ".before-marrowdale-tern-", 0) == 0) {
                for (const auto& item : fs::directory_iterator(it->path())) {
                    if (fs::is_regular_file(item.path()) && readFile(item.path()) == content) {
                        ++copies;
                    }
                }
            }
        }
        // Zero means the file was lost; two means an interrupted move left it both in place and in
        // quarantine, or in two quarantine folders.
        EXPECT_EQ(copies, 1) << path;
    }
    // The loop above would also accept a quarantined copy, but this file must stay where it was.
    EXPECT_EQ(readFile(game / "mods/notes.txt"), "left alone");
    EXPECT_EQ(readFile(game / "options.txt").rfind("fov:0.25\n", 0), 0u);
    // The input had no space after the colon, so this match also shows that the file was
    // rewritten.
    EXPECT_NE(readFile(game / "launcher_profiles.json").find("\"lastUsed\": 123456789012345678901234567890"),
              std::string::npos);

    // Nothing left behind, and the final state is the release's.
    EXPECT_EQ(leftovers(game, data), std::vector<fs::path>{});
    EXPECT_EQ(readFile(game / ".marrowdale/installed-release.txt"), std::string(kRelease) + "\n");
    EXPECT_EQ(readFile(game / ".marrowdale/client-sync-manifest.tsv"), manifest);
    EXPECT_TRUE(fs::exists(data / "java/current-runtime.txt"));
    // Killed runs may have left rows of their own, so only the newest is read. Its verified count
    // must equal the number of manifest rows.
    EXPECT_EQ(contracts::DuckDBDatabase(data / "client.duckdb", true)
                  .queryCSV("SELECT result, target_release_id, files_verified FROM sync_runs ORDER BY started_at DESC, "
                            "finished_at DESC LIMIT 1",
                            false),
              std::string("ok,") + kRelease + "," + std::to_string(rows.size()) + "\n");
}

}  // namespace
}  // namespace marrowdale::testing
