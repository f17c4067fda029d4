// The built marrowdale-client-sync program against nginx serving a generated release
// over HTTPS, with HOME in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <nlohmann/json.hpp>


#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "support/sync_test_support.h"

// Runs the built client as a child process against a local nginx release server, then judges each
// run by its exit status, its exact output, the files under a temporary home and the rows in
// client.duckdb. The fixture publishes release V3 and starts the server before each test body.
// From there sync() launches the program and query() reads what it recorded. Every test gets a
// fresh home and server, but the runs inside one test build on what the previous run left, so
// their order matters.
extern char** environ;

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kV3 = "release_20260501_V3";
constexpr const char* kV4 = "release_20260502_V4";

// Messages from this binary still begin with marrowdale-client-sync, without the loopback suffix;
// the failure tests compare them in full.
fs::path program() { return binaryDir() / "bin/marrowdale-client-sync-loopback"; }

// Taken from the settings compiled into the test, so the name the release ships and the name
// looked for in the bin and cache folders cannot drift apart.
std::string javaArchiveName() { return client::builtInSettings().javaArchiveName; }

class SyncEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path fake = binaryDir() / "fake-runtime";
        // Each --add takes section/name=source path. The tools section is installed into
        // data()/bin, which is where the Java and loader steps pick up both archives.
        releaseOptions = {"--add", "tools/" + javaArchiveName() + "=" + (fake / javaArchiveName()).string(),
                          "--add", "tools/neoforge-26.1.2.76-installer.jar=" +
                                       (fake / "neoforge-26.1.2.76-installer.jar").string()};
        server.generateRelease(kV3, releaseOptions);
        server.start();
    }

    fs::path game() const { return home.path() / ".minecraft"; }
    // Holds because sync() sets HOME and removes XDG_DATA_HOME, which leaves the data home in its
    // place under HOME.
    fs::path data() const { return home.path() / ".local/share/Marrowdale"; }

    ProcessResult sync(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {program().string(), "sync", "--server-url", server.baseURL()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // An entry without "=" removes the variable, so a developer's own XDG_DATA_HOME or API
        // token cannot leak into the run. SSL_CERT_FILE lets the child verify the certificate of
        // the local nginx.
        return runProcess(argv, {"HOME=" + home.path().string(), "SSL_CERT_FILE=" + server.caFile().string(),
                                 "XDG_DATA_HOME", "MARROWDALE_CLIENT_API_TOKEN", "TMPDIR=" + home.path().string()});
    }

    // The connection is a temporary that ends with the call, so the test holds no database open
    // when the next sync() child needs it. The results carry no header row, hence expected values
    // such as "8\n".
    std::string query(const std::string& sql) {
        return contracts::DuckDBDatabase(data() / "client.duckdb", true).queryCSV(sql, false);
    }

    // Kept after SetUp so that a test publishing a further release can ship the same two tools
    // with it.
    std::vector<std::string> releaseOptions;
    NginxReleaseServer server;
    TempDir home;
};

// The entries count fills both the Manifest and the Verified line, so this text fits only runs
// that verified every entry. Tests compare it with the whole standard output, so one additional
// line, such as a warning, fails them.
std::string summary(const std::string& release, int entries, int downloaded, int quarantined,
                    const std::string& status) {
    return "Marrowdale Tern Sync\nRelease: " + release + "\nManifest: " + std::to_string(entries) +
           " file(s)\nVerified: " + std::to_string(entries) + "\nDownloaded: " + std::to_string(downloaded) +
           "\nQuarantined: " + std::to_string(quarantined) + "\nStatus: " + status + "\n";
}

std::vector<fs::path> quarantineFolders(const fs::path& parent, const std::string& prefix) {
    // prefix + ".before-marrowdale-tern-" + yyyyMMdd-HHmmss
    std::vector<fs::path> found;
    const std::string head = prefix + ".before-marrowdale-tern-";
    // A parent folder that does not exist makes the iterator throw, which fails the test. The
    // order of entries is unspecified, so callers check the size before they rely on element 0.
    for (const auto& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        // The stamp has 8 + 1 + 6 = 15 characters: for "mods" the head has 28, so a match has 43.
        // Checking the length first also guarantees that stamp[8] below exists.
        if (name.size() != head.size() + 15 || name.rfind(head, 0) != 0) {
            continue;
        }
        const std::string stamp = name.substr(head.size());
        // Index 8 is the dash between date and time, as in 20260501-093000. The loop skips it and
        // requires a digit everywhere else.
        bool digits = stamp[8] == '-';
        for (size_t i = 0; i < stamp.size(); ++i) {
            // The cast matters because isdigit is undefined for a negative char, which a non-ASCII
            // file name can produce.
            digits = digits && (i == 8 || std::isdigit(static_cast<unsigned char>(stamp[i])));
        }
        if (digits) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Four runs share one home: a fresh install, a run with nothing to do, a move to V4 and a repair.
// Each expected count depends on the state left by the run before.
TEST_F(SyncEndToEndTest, FirstRunSecondRunNextReleaseAndRepair) {
    // Three of these four files must be moved away, which is the 3 in the first summary. notes.txt
    // lies in the managed mods folder too, yet must stay where it is.
    writeFile(game() / "mods/player-mod.jar", "the player's own mod");
    writeFile(game() / "mods/notes.txt", "left alone");
    writeFile(game() / "resourcepacks/player-pack.zip", "the player's pack");
    writeFile(data() / "bin/player-tool", "the player's tool");

    ProcessResult first = sync();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, summary(kV3, 8, 8, 3, "synced after 8 download(s)"));
    EXPECT_EQ(first.err, "");

    // Player files are in the dated quarantine folders beside their section folders.
    auto mods = quarantineFolders(game(), "mods");
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(readFile(mods[0] / "player-mod.jar"), "the player's own mod");
    auto packs = quarantineFolders(game(), "resourcepacks");
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(readFile(packs[0] / "player-pack.zip"), "the player's pack");
    auto tools = quarantineFolders(data(), "bin");
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(readFile(tools[0] / "player-tool"), "the player's tool");
    EXPECT_EQ(readFile(game() / "mods/notes.txt"), "left alone");

    // Every managed file with its exact digest; tools executable.
    const std::string manifest =
        readFile(server.siteRoot() / "downloads/releases" / kV3 / "client-sync-manifest.tsv");
    std::istringstream lines(manifest);
    std::string line;
    int entries = 0;
    while (std::getline(lines, line)) {
        // Columns used here: 0 is the section, 1 the file name, 3 the digest with its sha256:
        // prefix. Splitting on tabs alone keeps names with spaces whole, such as "beta mod
        // [1.2].jar".
        std::vector<std::string> cols;
        std::istringstream split(line);
        std::string col;
        while (std::getline(split, col, '\t')) {
            cols.push_back(col);
        }
        ASSERT_EQ(cols.size(), 5u);
        const fs::path installed = cols[0] == "tools" ? data() / "bin" / cols[1] : game() / cols[0] / cols[1];
        EXPECT_EQ("sha256:" + sha256OfFile(installed), cols[3]) << installed;
        if (cols[0] == "tools") {
            // The mask drops the set-user-ID, set-group-ID and sticky bits, so exactly the nine
            // rwx bits are compared.
            EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
        }
        ++entries;
    }
    // Without this count an empty manifest would pass, since the loop would have checked nothing.
    EXPECT_EQ(entries, 8);

    // Markers, settings files and the server-list entry.
    EXPECT_EQ(readFile(game() / ".marrowdale/installed-release.txt"), std::string(kV3) + "\n");
    EXPECT_EQ(readFile(game() / ".marrowdale/client-sync-manifest.tsv"), manifest);
    EXPECT_NE(readFile(game() / "options.txt").find("resourcePacks:[\"vanilla\""), std::string::npos);
    EXPECT_NE(readFile(game() / "optionsshaders.txt").find("shaderPack=BSL_v10.1.3.zip"), std::string::npos);
    EXPECT_NE(readFile(game() / "config/iris.properties").find("enableShaders=true"), std::string::npos);
    EXPECT_NE(readFile(game() / "config/neoforge-client.toml").find("showLoadWarnings=false"), std::string::npos);
    EXPECT_NE(readFile(game() / "config/physicsmod/physics_client_config.json").find("Physics Type"),
              std::string::npos);
    const std::string profiles = readFile(game() / "launcher_profiles.json");
    EXPECT_NE(profiles.find("neoforge-26.1.2.76"), std::string::npos);
    EXPECT_NE(profiles.find("temurin-25.0.3+9"), std::string::npos);
    // servers.dat is a binary file, but the address stands in it as plain text, so a substring
    // search is enough.
    EXPECT_NE(readFile(game() / "servers.dat").find("127.0.0.1:25565"), std::string::npos);
    EXPECT_TRUE(fs::exists(game() / "versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json"));
    EXPECT_TRUE(fs::exists(data() / "java/current-runtime.txt"));

    // The run is recorded.
    EXPECT_EQ(query("SELECT result, target_release_id, files_verified, files_downloaded, files_quarantined FROM "
                    "sync_runs"),
              std::string("ok,") + kV3 + ",8,8,3\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM installed_files WHERE status = 'verified'"), "8\n");
    // h2 means that HTTP/2 was negotiated with nginx; a run that fell back to HTTP/1.1 would not
    // match.
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_network_protocol'"), "h2\n");

    // Second run: nothing to do.
    ProcessResult second = sync();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, summary(kV3, 8, 0, 0, "all synced, no downloads required"));

    // The next release drops one mod: it is removed, not quarantined.
    server.generateRelease(kV4, [&] {
        // Works on a copy, so releaseOptions itself stays as SetUp left it. Omitting one mod takes
        // the manifest from 8 entries to 7.
        auto options = releaseOptions;
        options.insert(options.end(), {"--omit", "mods/gamma-mod-2.1.jar"});
        return options;
    }());
    ProcessResult third = sync();
    ASSERT_EQ(third.status, 0) << third.err;
    // Nothing is downloaded although the release is new: the seven remaining files are already
    // installed with the digests V4 lists.
    EXPECT_EQ(third.out, summary(kV4, 7, 0, 0, "all synced, no downloads required"));
    EXPECT_FALSE(fs::exists(game() / "mods/gamma-mod-2.1.jar"));
    // Element 0 is the folder the first run made. The zero quarantine count in the summary covers
    // the case of a new folder.
    EXPECT_FALSE(fs::exists(quarantineFolders(game(), "mods")[0] / "gamma-mod-2.1.jar"));

    // A corrupted file is downloaded again.
    const fs::path alpha = game() / "mods/alpha-mod-1.0.jar";
    std::string bytes = readFile(alpha);
    // XOR with a non-zero value changes the byte whatever it was, while the file keeps its length,
    // so comparing sizes alone would not notice the damage.
    bytes[0] = static_cast<char>(bytes[0] ^ 0x55);
    writeFile(alpha, bytes);
    ProcessResult fourth = sync();
    ASSERT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_EQ(fourth.out, summary(kV4, 7, 1, 0, "synced after 1 download(s)"));
    EXPECT_EQ(sha256OfFile(alpha), sha256OfFile(server.releaseFile(kV4, "mods/alpha-mod-1.0.jar")));
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_runs WHERE result = 'ok'"), "4\n");
}

// With the Java runtime managed (the tool's default), a run takes the runtime archive and the
// loader installer that the release ships into the data home's bin folder (this build's own
// download addresses answer nothing, and its digests are those of the shipped stand-ins),
// unpacks the runtime, installs the loader, and the launcher profile points at that very java,
// which answers -version; the health check finds it there.
TEST_F(SyncEndToEndTest, ManagedJavaRuntimeReachesTheLauncherProfile) {
    ProcessResult run = sync();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, summary(kV3, 8, 8, 0, "synced after 8 download(s)"));

    const nlohmann::json document = nlohmann::json::parse(readFile(game() / "launcher_profiles.json"));
    // Stops here if a key is absent, because operator[] on a const json object is undefined for a
    // missing key.
    ASSERT_TRUE(document.contains("profiles") && document["profiles"].contains("NeoForge")) << document.dump();
    const nlohmann::json& profile = document["profiles"]["NeoForge"];
    EXPECT_EQ(profile.value("lastVersionId", ""), "neoforge-26.1.2.76");
    EXPECT_NE(profile.value("javaArgs", "").find("-Xmx"), std::string::npos);
    const fs::path java = profile.value("javaDir", "");
    const fs::path runtimes = data() / "java";
    // rfind with position 0 tests for a prefix. The added slash keeps a sibling folder whose name
    // merely starts with "java" from matching.
    ASSERT_EQ(java.string().rfind(runtimes.string() + "/", 0), 0u) << java << " is not a managed runtime";
    EXPECT_EQ(java.filename(), "java");
    EXPECT_NE(fs::status(java).permissions() & fs::perms::owner_exec, fs::perms::none) << java;
    // java prints its version to standard error, which is why version.err is searched and not
    // version.out.
    const ProcessResult version = runProcess({java.string(), "-version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.err.find("openjdk version \"25.0.3\""), std::string::npos) << version.err;
    // The newlines on both sides make this match a whole line, so a longer path that starts with
    // the same text does not count.
    EXPECT_NE(readFile(runtimes / "current-runtime.txt").find("\njava=" + java.string() + "\n"), std::string::npos);

    // The loader is installed into the game directory.
    EXPECT_EQ(readFile(game() / "versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json"),
              "{\"id\":\"neoforge-26.1.2.76\",\"inheritsFrom\":\"26.1.2\"}\n");
    // Both came from the release's copies in the bin folder: nothing was downloaded into the caches.
    EXPECT_TRUE(fs::exists(data() / "bin" / javaArchiveName()));
    EXPECT_FALSE(fs::exists(data() / "cache/java" / javaArchiveName()));
    EXPECT_FALSE(fs::exists(data() / "cache/neoforge/neoforge-26.1.2.76-installer.jar"));

    EXPECT_EQ(query("SELECT applied_value, status FROM client_defaults WHERE \"key\" = 'java_runtime'"),
              java.string() + ",ok\n");

    // Without the managed runtime the profile keeps the java it has, and the check cannot say.
    ProcessResult skipped = sync({"--skip-java-repair"});
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(game() / "launcher_profiles.json"))["profiles"]["NeoForge"].value(
                  "javaDir", ""),
              java.string());
    // A single line is expected, so the second run must have replaced the "ok" row and not added
    // another.
    EXPECT_EQ(query("SELECT status FROM client_defaults WHERE \"key\" = 'java_runtime'"), "unknown\n");
}

// The rows of every table, the times and generated ids left out, in a fixed order.
std::string rowsWithoutTimes(const std::function<std::string(const std::string&)>& query) {
    // times lists the columns to leave out; rows is an optional WHERE clause. The clause needs its
    // leading space because it is appended directly to the table name.
    struct Table {
        const char* name;
        const char* times;
        const char* rows;
    };
    // sync_runs, sync_events and manifest_audits are not listed because they gain a row with each
    // run; the test queries them separately. last_sync is filtered out because its value is itself
    // a time.
    const Table tables[] = {{"client_schema_migrations", "applied_at", ""},
                            {"client_state", "updated_at", " WHERE \"key\" <> 'last_sync'"},
                            {"release_history", "first_seen_at, installed_at", ""},
                            {"installed_files", "verified_at", ""},
                            {"client_defaults", "applied_at", ""},
                            {"endpoint_status", "checked_at", ""}};
    std::string out;
    for (const Table& table : tables) {
        // For client_state this gives SELECT * EXCLUDE (updated_at) FROM client_state WHERE "key"
        // <> 'last_sync' ORDER BY ALL. Sorting by all columns makes the text independent of the
        // order in which rows were written.
        out += std::string(table.name) + ":\n" +
               query("SELECT * EXCLUDE (" + std::string(table.times) + ") FROM " + table.name + table.rows +
                     " ORDER BY ALL");
    }
    return out;
}

// A second run with nothing to download records everything a run records: the same rows
// as the first (the download count aside), every file verified again, one more run.
TEST_F(SyncEndToEndTest, NoOpSyncRecordsTheSameRows) {
    const auto ask = [this](const std::string& sql) { return query(sql); };
    ProcessResult first = sync();
    ASSERT_EQ(first.status, 0) << first.err;
    std::string expected = rowsWithoutTimes(ask);
    const std::string downloads = "last_files_downloaded,8\n";
    // Guards the replace below, which would throw out_of_range if the text were not found.
    ASSERT_NE(expected.find(downloads), std::string::npos) << expected;
    expected.replace(expected.find(downloads), downloads.size(), "last_files_downloaded,0\n");

    ProcessResult second = sync();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(rowsWithoutTimes(ask), expected);
    // Should both runs carry the same start time, the download count breaks the tie: 8 sorts
    // before 0, so the first run stays first. Its row begins with a comma because there was no
    // earlier release.
    EXPECT_EQ(query("SELECT from_release_id, target_release_id, result, files_verified, files_downloaded, "
                    "files_quarantined, error_message FROM sync_runs ORDER BY started_at, files_downloaded DESC"),
              std::string(",") + kV3 + ",ok,8,8,0,\n" + kV3 + "," + kV3 + ",ok,8,0,0,\n");
    // Message in descending order breaks a tie in the timestamps: "synced" sorts before "all". The
    // second message is quoted because it contains a comma.
    EXPECT_EQ(query("SELECT level, message FROM sync_events ORDER BY \"timestamp\", message DESC"),
              "info,synced after 8 download(s)\ninfo,\"all synced, no downloads required\"\n");
    EXPECT_EQ(query("SELECT release_id, manifest_entries, files_verified, files_missing_or_corrupt, status, source "
                    "FROM manifest_audits ORDER BY checked_at, audit_id"),
              std::string(kV3) + ",8,8,0,ok,sync\n" + kV3 + ",8,8,0,ok,sync\n");
    // Every file and every state value was written again by the second run.
    EXPECT_EQ(query("SELECT COUNT(*) FROM installed_files WHERE verified_at >= (SELECT max(started_at) FROM "
                    "sync_runs)"),
              "8\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM client_state WHERE updated_at < (SELECT max(started_at) FROM sync_runs)"),
              "0\n");
    // last_sync is stored as text, so the latest finish time is formatted the same way before
    // comparing. The join pairs that one state row with every run, and GROUP BY lets the value
    // stand beside the aggregate.
    EXPECT_EQ(query("SELECT \"value\" = strftime(max(finished_at), '%Y-%m-%dT%H:%M:%SZ') FROM client_state, sync_runs "
                    "WHERE \"key\" = 'last_sync' GROUP BY \"value\""),
              "true\n");
}

TEST_F(SyncEndToEndTest, WrongDigestOnTheServerFailsTheRun) {
    // Overwritten after the release was generated, so the manifest still lists the digest of the
    // original bytes.
    writeFile(server.releaseFile(kV3, "mods/beta mod [1.2].jar"), "these are not the published bytes");
    ProcessResult run = sync({"--skip-java-repair"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "marrowdale-client-sync failed: checksum mismatch: mods/beta mod [1.2].jar\n");
    EXPECT_EQ(query("SELECT result, target_release_id, files_verified, error_message FROM sync_runs"),
              "error,unknown,0,checksum mismatch: mods/beta mod [1.2].jar\n");
    EXPECT_EQ(query("SELECT level FROM sync_events"), "error\n");
    // The marker names an installed release, so a run that failed before completing one must not
    // write it.
    EXPECT_FALSE(fs::exists(game() / ".marrowdale/installed-release.txt"));
}

TEST_F(SyncEndToEndTest, RunningGameStopsTheRun) {
    // A process whose command line names the game's main class. It gets a process group of its
    // own, ended whole: the shell's `sleep` would otherwise outlive it by a minute, holding the
    // test's output open.
    std::vector<std::string> args = {"/bin/sh", "-c", "sleep 60", "net.minecraft.client.main.Main"};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn. With
    // sh -c the word after the script becomes $0, so the class name shows in the command line
    // without being run.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    ASSERT_EQ(::posix_spawnattr_init(&attributes), 0);
    // The flag makes the group setting take effect, and group 0 below means the child's own pid.
    // That is what lets kill(-pid) reach both the shell and its sleep.
    ASSERT_EQ(::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP), 0);
    ASSERT_EQ(::posix_spawnattr_setpgroup(&attributes, 0), 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    // Checked before anything uses pid: after a failed spawn it could still be 0, and kill(-pid)
    // would then signal the test's own process group.
    ASSERT_EQ(spawned, 0);
    // No assertion stands between the spawn and the kill, since a failing ASSERT would return
    // early and leave the process running.
    ProcessResult run = sync({"--skip-java-repair"});
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "marrowdale-client-sync failed: Minecraft appears to be running; close Minecraft before syncing\n");
    // Even a refused run leaves its row in the database, while the game folder gets no mods
    // folder.
    EXPECT_EQ(query("SELECT result, target_release_id, files_verified, files_downloaded FROM sync_runs"),
              "error,unknown,0,0\n");
    EXPECT_FALSE(fs::exists(game() / "mods")) << "nothing was fetched or created";
}

TEST_F(SyncEndToEndTest, FallsBackToTheReleaseAPIWhenTheDescriptorIsMissing) {
    // Removed while nginx is already serving the folder, so the client's request for it fails
    // although V3 itself is still published.
    fs::remove(server.siteRoot() / "downloads/current-release.json");
    ProcessResult run = sync({"--skip-java-repair", "--allow-while-running"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("Release: ") + kV3), std::string::npos);
}

}  // namespace
}  // namespace marrowdale::testing
