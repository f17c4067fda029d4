/*
 * Exercises the file steps of a client sync against temporary game and home folders and an HTTP
 * server inside the test process. A typical test publishes contents with serve(), which returns
 * the matching manifest entry, puts something on disk, runs one or more steps, and then checks
 * counts, file contents and the quarantine folders. Two rules run through the tests: a size and
 * digest decide whether a file is the right one, and what the client did not install is moved
 * aside rather than deleted. The quarantine folder's name comes from a time, so tests hand the
 * same time to the step and to the check. FileDigestCache is also tested by itself, for files that
 * change or are not regular.
 */
#include "marrowdale/client/sync_file_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#if defined(__linux__)
#include <sched.h>
#include <sys/inotify.h>
#endif
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../integration/sync/support/sync_test_support.h"
#include "../platform/temp_folder.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/sha256_hasher.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using contracts::ClientSyncManifest;
using contracts::ClientSyncManifestEntry;
using testing::ScriptedHTTPServer;
using testing::TempDir;

constexpr const char* kStepsRelease = "release_20260501_V3";

/// Files served by path; anything else is 404.
struct FileServer {
    // Guards `files`: serve() adds to it while the server is already running and its handler may
    // be looking something up.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Declared last, so the mutex and the map exist before the handler can be called and outlive
    // the server.
    ScriptedHTTPServer server{[this](const ScriptedHTTPServer::Request& r) {
        std::lock_guard lock(mutex);
        auto it = files.find(r.path);
        return it == files.end() ? ScriptedHTTPServer::Response{404, ""} : ScriptedHTTPServer::Response{200, it->second};
    }};
};

// The expected digest comes from the test support's file hash, so the content goes through a
// temporary file first.
std::string stepsSha256Of(const std::string& content) {
    TempDir dir;
    testing::writeFile(dir.path() / "f", content);
    return testing::sha256OfFile(dir.path() / "f");
}

// The path as a manifest carries it, not encoded: "a b.jar" in mods gives
// "downloads/releases/release_20260501_V3/client-files/mods/a b.jar".
std::string urlPath(const std::string& section, const std::string& name) {
    return std::string("downloads/releases/") + kStepsRelease + "/client-files/" + section + "/" + name;
}

// The same path in the form the server sees in a request. It goes through the client's own
// appendURLPath, so a name such as "pack [x].zip" is found under the key the client asks for.
std::string encodedPath(const std::string& section, const std::string& name) {
    return appendURLPath("", urlPath(section, name));
}

class SyncFileStepsTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so `steps` is given `configuration` while its
    // values are still unset; the tests rely on it seeing what is assigned here.
    SyncFileStepsTest() {
        configuration.serverURL = files.server.url("/");
        configuration.minecraftDirectory = game.path();
        configuration.marrowdaleHome = home.path();
        configuration.databaseURL = home.path() / "client.duckdb";
    }

    /// Serves `content` for the entry and returns the entry.
    ClientSyncManifestEntry serve(const std::string& section, const std::string& name, const std::string& content) {
        std::lock_guard lock(files.mutex);
        // Stored under the encoded path, while the entry returned below keeps the plain one. Size
        // and digest are those of the content, so a test that wants a mismatch changes the entry
        // afterwards.
        files.files[encodedPath(section, name)] = content;
        return ClientSyncManifestEntry{section, name, static_cast<std::int64_t>(content.size()), stepsSha256Of(content),
                                       urlPath(section, name)};
    }

    TempDir game;
    TempDir home;
    FileServer files;
    ClientSyncConfiguration configuration;
    ClientHTTPClient http{ClientHTTPRetryPolicy(1, 30, 0)};
    FileDigestCache digests;
    SyncFileSteps steps{configuration, http, digests};
};

#if defined(__linux__)
// Verification runs on the processors the process may use: one when it is confined to one,
// never more than the maximum.
TEST(SyncFileStepsWorkersTest, OneVerifyThreadPerUsableProcessorUpToTheMaximum) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    const std::size_t usable = static_cast<std::size_t>(CPU_COUNT(&all));
    EXPECT_EQ(SyncFileSteps::verifyWorkers(), std::min(usable, SyncFileSteps::kMaximumVerifyWorkers));

    int first = 0;
    // Finds the lowest processor in the mask: with 2 and 3 usable, `first` ends at 2. The count is
    // not taken from 0, because the process may not be allowed to run there.
    while (!CPU_ISSET(first, &all)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The worker count is read while the thread is confined, and the old mask is put back before
    // the result is judged, so later tests run on the full set again.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    const std::size_t confined = SyncFileSteps::verifyWorkers();
    ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(confined, 1u);
}
#endif

#if defined(__linux__)
// A digest is refused for what is not a regular file before anything opens it: opening a
// FIFO releases a writer that waits on it, and opening some devices does something by
// itself. The watch sees every open of the FIFO.
TEST(FileDigestCacheTest, WhatIsNotARegularFileIsNeverOpened) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.jar";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Non-blocking, because the expected outcome is that no event arrives; a blocking read at the
    // end would then wait forever.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before either hash call, so an open by one of them would be queued and
    // found by the single read below.
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    FileDigestCache digests;
    EXPECT_THROW((void)digests.digest(fifo), contracts::ContractValidationError);
    EXPECT_THROW((void)contracts::SHA256Hasher::hashFile(fifo), contracts::ContractValidationError);
    char events[4096];
    // -1 means the queue is empty. An open would have left an event, and read would return its
    // size in bytes.
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO was opened";
    ::close(watch);
}
#endif

// The digest is of the file the caller looked at: a symbolic link (or another file) that
// took the name after the caller's lstat is refused, not hashed in its place.
TEST(FileDigestCacheTest, WhatTookTheNameAfterTheCheckIsNotHashed) {
    TempDir dir;
    const fs::path checked = dir.path() / "mod.jar";
    testing::writeFile(checked, "the checked file");
    testing::writeFile(dir.path() / "elsewhere.jar", "another file");
    struct stat st {};
    ASSERT_EQ(::lstat(checked.c_str(), &st), 0);
    // Stands for the check the caller made: the key describes the original file, and the swaps
    // below happen after it was taken.
    const FileDigestCache::Key key = FileDigestCache::keyOf(st);
    // The checked file lives on under another name: its inode is never handed out again.
    fs::create_hard_link(checked, dir.path() / "checked-kept.jar");
    // The second round replaces the link that the first round left at the name. The key is still
    // that of the original file, so both rounds test against the same check.
    for (const char* swap : {"a link", "another file"}) {
        SCOPED_TRACE(swap);
        // Made beside it before it goes, so it is another inode, then renamed over it.
        const fs::path swapIn = dir.path() / "swap-in";
        if (std::string(swap) == "a link") {
            fs::create_symlink(dir.path() / "elsewhere.jar", swapIn);
        } else {
            testing::writeFile(swapIn, "another file");
        }
        // A rename puts the new item at the name in one step, so the digest call finds something
        // there and has to notice that it is not the checked file.
        fs::rename(swapIn, checked);
        FileDigestCache digests;
        try {
            const std::string digest = digests.digest(checked, key);
            ADD_FAILURE() << "hashed what took the name: " << digest;
        } catch (const contracts::ContractValidationError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "sha256 command failed for " + checked.string() + ": not the file that was checked");
        }
        // A refused file must leave nothing in the cache under the checked key, or a later lookup
        // would hand out the digest of the wrong file.
        EXPECT_EQ(digests.lookup(key), std::nullopt);
    }
}

// Tools live in the client's home under "bin", not in the game directory and not under the
// section's own name. Section names are matched with their case, so "Mods" is an error rather than
// another spelling of "mods".
TEST_F(SyncFileStepsTest, SectionFolders) {
    EXPECT_EQ(steps.directory("mods"), game.path() / "mods");
    EXPECT_EQ(steps.directory("tools"), home.path() / "bin");
    try {
        (void)steps.directory("Mods");
        FAIL();
    } catch (const ClientSyncError& error) {
        EXPECT_STREQ(error.what(), "invalid manifest section: Mods");
    }
}

// In mods only jar files are moved, with the extension matched in either case, while notes and
// folders stay. In resourcepacks and tools an unlisted item goes whatever its name, folders
// included.
TEST_F(SyncFileStepsTest, FirstRunQuarantinesUnlistedItemsBesideTheirFolders) {
    steps.createManagedDirectories();
    testing::writeFile(game.path() / "mods/player.jar", "mine");
    testing::writeFile(game.path() / "mods/Example.JAR", "upper");
    testing::writeFile(game.path() / "mods/notes.txt", "notes");
    fs::create_directories(game.path() / "mods/config-backup");
    testing::writeFile(game.path() / "mods/listed.jar", "listed");
    testing::writeFile(game.path() / "mods/.DS_Store", "x");
    testing::writeFile(game.path() / "resourcepacks/notes.txt", "notes");
    fs::create_directories(game.path() / "resourcepacks/config-backup");
    testing::writeFile(home.path() / "bin/old-tool", "tool");
    // "Example.jar" is listed but not on disk. It is there to show that names are compared
    // exactly: the "Example.JAR" written above differs in case and so counts as unlisted.
    ClientSyncManifest manifest{{ClientSyncManifestEntry{"mods", "listed.jar", 6, stepsSha256Of("listed"),
                                                         urlPath("mods", "listed.jar")},
                                 ClientSyncManifestEntry{"mods", "Example.jar", 1, stepsSha256Of("x"),
                                                         urlPath("mods", "Example.jar")}}};

    // One time for the move and for the checks, since the quarantine folder's name is made from
    // it.
    const auto now = std::chrono::system_clock::now();
    // Nothing has been recorded as installed yet, so no file can be stale on a first run.
    EXPECT_EQ(steps.removeStaleManagedFiles(manifest), 0);
    // The five are player.jar and Example.JAR from mods, notes.txt and config-backup from
    // resourcepacks, and old-tool from bin.
    EXPECT_EQ(steps.quarantineUnmanagedFiles(manifest, now), 5);

    const fs::path mods = steps.quarantineDirectory("mods", now);
    EXPECT_EQ(mods.parent_path(), game.path());
    EXPECT_EQ(mods.filename().string(), "mods.before-marrowdale-tern-" + SyncFileSteps::fileStamp(now));
    EXPECT_EQ(testing::readFile(mods / "player.jar"), "mine");
    EXPECT_EQ(testing::readFile(mods / "Example.JAR"), "upper");
    EXPECT_TRUE(fs::exists(game.path() / "mods/notes.txt"));
    EXPECT_TRUE(fs::exists(game.path() / "mods/config-backup"));
    EXPECT_TRUE(fs::exists(game.path() / "mods/listed.jar"));
    EXPECT_TRUE(fs::exists(game.path() / "mods/.DS_Store"));
    const fs::path packs = steps.quarantineDirectory("resourcepacks", now);
    EXPECT_TRUE(fs::exists(packs / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(packs / "config-backup"));
    // The quarantine folder stands beside the section's folder, so the one for tools is in the
    // home folder and not in the game directory.
    EXPECT_EQ(steps.quarantineDirectory("tools", now).parent_path(), home.path());
    EXPECT_EQ(testing::readFile(steps.quarantineDirectory("tools", now) / "old-tool"), "tool");
    EXPECT_FALSE(fs::exists(steps.quarantineDirectory("shaderpacks", now))) << "created only when something moves";
}

TEST_F(SyncFileStepsTest, QuarantineFoldersAreStampedWithTheRunTimeInUTC) {
    // 2026-05-01T09:30:00Z and a moment before midnight UTC.
    const auto may = std::chrono::system_clock::time_point(std::chrono::seconds(1777627800));
    // The 999 milliseconds show that the stamp cuts off fractions: rounding up would give
    // 20270101-000000, a different day and year.
    const auto newYear = std::chrono::system_clock::time_point(std::chrono::seconds(1798761599)) +
                         std::chrono::milliseconds(999);
    EXPECT_EQ(SyncFileSteps::fileStamp(may), "20260501-093000");
    EXPECT_EQ(SyncFileSteps::fileStamp(newYear), "20261231-235959");
    // The name starts with the folder's name, not the section's, which is why tools gives
    // "bin.before-..." in the next check.
    EXPECT_EQ(steps.quarantineDirectory("mods", may), game.path() / "mods.before-marrowdale-tern-20260501-093000");
    EXPECT_EQ(steps.quarantineDirectory("tools", may), home.path() / "bin.before-marrowdale-tern-20260501-093000");

    steps.createManagedDirectories();
    testing::writeFile(game.path() / "shaderpacks/stray.zip", "stray");
    // The stamp follows the time passed in, not the clock at the moment of the move.
    EXPECT_EQ(steps.quarantineUnmanagedFiles(ClientSyncManifest{}, newYear), 1);
    EXPECT_EQ(testing::readFile(game.path() / "shaderpacks.before-marrowdale-tern-20261231-235959/stray.zip"), "stray");
}

// A taken name gets a number before its extension. With "player.jar" and "player (2).jar" already
// there, the next file becomes "player (3).jar", and the earlier two keep their contents.
TEST_F(SyncFileStepsTest, QuarantineNeverReplacesWhatAnEarlierRunMovedThere) {
    steps.createManagedDirectories();
    const auto now = std::chrono::system_clock::now();
    // Filled in advance under the same time that the move below uses, as if two earlier moves had
    // gone into this folder.
    const fs::path quarantine = steps.quarantineDirectory("mods", now);
    testing::writeFile(quarantine / "player.jar", "first");
    testing::writeFile(quarantine / "player (2).jar", "second");
    testing::writeFile(game.path() / "mods/player.jar", "third");
    EXPECT_EQ(steps.quarantineUnmanagedFiles(ClientSyncManifest{}, now), 1);
    EXPECT_EQ(testing::readFile(quarantine / "player.jar"), "first");
    EXPECT_EQ(testing::readFile(quarantine / "player (2).jar"), "second");
    EXPECT_EQ(testing::readFile(quarantine / "player (3).jar"), "third");
}

TEST_F(SyncFileStepsTest, StaleFilesAreThoseOnlyThePreviousManifestListed) {
    steps.createManagedDirectories();
    ClientSyncManifest previous{{ClientSyncManifestEntry{"mods", "old.jar", 1, stepsSha256Of("o"), urlPath("mods", "old.jar")},
                                 ClientSyncManifestEntry{"mods", "gone.jar", 1, stepsSha256Of("g"), urlPath("mods", "gone.jar")},
                                 ClientSyncManifestEntry{"mods", "kept.jar", 1, stepsSha256Of("k"), urlPath("mods", "kept.jar")},
                                 ClientSyncManifestEntry{"mods", "moved.zip", 1, stepsSha256Of("m"), urlPath("mods", "moved.zip")}}};
    // Records `previous` as the applied manifest, which removeStaleManagedFiles compares with the
    // new one.
    steps.writeCurrentManifest(previous);
    testing::writeFile(game.path() / "mods/old.jar", "o");
    testing::writeFile(game.path() / "mods/kept.jar", "k");
    testing::writeFile(game.path() / "mods/moved.zip", "m");
    // Entry 2 is kept.jar. moved.zip is listed again, but under resourcepacks, so its old place in
    // mods is no longer covered.
    ClientSyncManifest current{{previous.entries[2],
                                ClientSyncManifestEntry{"resourcepacks", "moved.zip", 1, stepsSha256Of("m"),
                                                        urlPath("resourcepacks", "moved.zip")}}};
    // Three names are stale: old.jar, gone.jar and mods/moved.zip. gone.jar was never on disk, so
    // only two removals are counted.
    EXPECT_EQ(steps.removeStaleManagedFiles(current), 2);
    EXPECT_FALSE(fs::exists(game.path() / "mods/old.jar"));
    EXPECT_FALSE(fs::exists(game.path() / "mods/moved.zip")) << "the key includes the section";
    EXPECT_TRUE(fs::exists(game.path() / "mods/kept.jar"));
}

TEST_F(SyncFileStepsTest, DamagedLocalManifestCopyFailsBeforeAnythingMoves) {
    steps.createManagedDirectories();
    // Two columns where five are expected. A copy that can be read but not parsed stops the run
    // with an error; treating it as missing would lose the knowledge of what this client
    // installed.
    testing::writeFile(game.path() / ".marrowdale/client-sync-manifest.tsv", "mods\tbroken\n");
    testing::writeFile(game.path() / "mods/player.jar", "mine");
    try {
        (void)steps.removeStaleManagedFiles(ClientSyncManifest{});
        FAIL();
    } catch (const contracts::ContractValidationError& error) {
        EXPECT_STREQ(error.what(), "line 1: expected 5 tab-separated columns");
    }
    // The player's file is still in place: the copy is parsed before a file is touched.
    EXPECT_TRUE(fs::exists(game.path() / "mods/player.jar"));
}

// Of the four entries only good.jar is already right. wrong.jar has the wrong digest, and the pack
// and the tool are missing, which makes three downloads.
TEST_F(SyncFileStepsTest, InstallDownloadsWhatIsMissingOrWrongAndLeavesTheRest) {
    steps.createManagedDirectories();
    auto good = serve("mods", "good.jar", "good bytes");
    auto wrong = serve("mods", "wrong.jar", "right bytes");
    auto missing = serve("resourcepacks", "pack [x].zip", "pack bytes");
    auto tool = serve("tools", "helper", "#!/bin/sh\n");
    testing::writeFile(game.path() / "mods/good.jar", "good bytes");
    testing::writeFile(game.path() / "mods/wrong.jar", "Right bytes");  // same size, other digest
    ClientSyncManifest manifest{{good, wrong, missing, tool}};

    auto counts = steps.installFiles(manifest);
    // `verified` counts the entries that are right at the end, downloaded ones included, so it is
    // 4 while `downloaded` is 3.
    EXPECT_EQ(counts.verified, 4);
    EXPECT_EQ(counts.downloaded, 3);
    EXPECT_EQ(testing::readFile(game.path() / "mods/wrong.jar"), "right bytes");
    EXPECT_EQ(testing::readFile(game.path() / "resourcepacks/pack [x].zip"), "pack bytes");
    // Nothing in the manifest entry says that a file is executable; the tools section alone
    // decides it.
    EXPECT_EQ(fs::status(home.path() / "bin/helper").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(game.path() / "mods/.wrong.jar.marrowdale-new"));
    // A file that is already right causes no request at all, not just no replacement.
    EXPECT_EQ(files.server.requestCount(encodedPath("mods", "good.jar")), 0);
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp")) << "the staging folder is removed";

    // The second run finds the downloaded files right, including the tool whose permissions were
    // changed.
    auto again = steps.installFiles(manifest);
    EXPECT_EQ(again.verified, 4);
    EXPECT_EQ(again.downloaded, 0);

    auto inventory = steps.installedInventory(manifest);
    ASSERT_EQ(inventory.size(), 4u);
    // The inventory keeps the manifest's order, so index 2 is the pack and index 3 the tool.
    EXPECT_EQ(inventory[2].relativePath, "pack [x].zip");
    EXPECT_EQ(inventory[2].sha256, missing.sha256);
    EXPECT_EQ(inventory[3].section, contracts::ManagedClientSection::tools);
}

// The entry that fails decides what is on disk: those before it are installed, it and those after
// it are not. The outcome must be the same however the downloads overlap in time.
TEST_F(SyncFileStepsTest, FailuresFollowManifestOrder) {
    steps.createManagedDirectories();
    auto first = serve("mods", "a.jar", "aaaa");
    auto bad = serve("mods", "b.jar", "bbbb");
    bad.sha256 = stepsSha256Of("BBBB");  // the server's bytes do not match the manifest
    auto later = serve("mods", "c.jar", "cccc");
    // Four bytes, as the manifest says, but neither the old nor the new digest matches. The old
    // file must survive, because the replacement fails its check before it takes the name.
    testing::writeFile(game.path() / "mods/b.jar", "old!");
    try {
        (void)steps.installFiles(ClientSyncManifest{{first, bad, later}});
        FAIL();
    } catch (const ClientSyncError& error) {
        EXPECT_STREQ(error.what(), "checksum mismatch: mods/b.jar");
    }
    EXPECT_EQ(testing::readFile(game.path() / "mods/a.jar"), "aaaa") << "entries before the failure are installed";
    EXPECT_EQ(testing::readFile(game.path() / "mods/b.jar"), "old!") << "the target is untouched";
    EXPECT_FALSE(fs::exists(game.path() / "mods/c.jar")) << "entries after the failure are not";
    // The staging folder goes on failure as well as on success.
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));

    // Never given to the server, so the request gets 404. The error keeps its own type and status
    // code instead of turning into a sync error like the one above.
    auto missing = ClientSyncManifestEntry{"mods", "absent.jar", 3, stepsSha256Of("abc"), urlPath("mods", "absent.jar")};
    try {
        (void)steps.installFiles(ClientSyncManifest{{missing}});
        FAIL();
    } catch (const ClientHTTPError& error) {
        EXPECT_EQ(error.statusCode(), 404);
    }
}

/// Every item directly in `folder` whose name starts with "."; the quarantine folders of
/// `game` for `section`.
std::vector<std::string> hiddenItems(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The overloads with an error code do not throw: a folder that is missing or cannot be read
    // ends the loop, and the names found so far are returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() == '.') {
            names.push_back(name);
        }
    }
    return names;
}

// What stands at a managed name is replaced only when this client installed it there
// (the applied-manifest copy records its size and digest); anything else goes into the
// run's quarantine folder first, whole and unchanged.
TEST_F(SyncFileStepsTest, AManagedNameIsReplacedOnlyWhenThisClientInstalledWhatStandsThere) {
    // What is put at mods/a.jar before the run. The release then wants a different a.jar there in
    // each case.
    enum class Standing { playerFile, installedFile, editedFile, folder, linkToListedFile, linkOutside };
    struct Case {
        const char* name;
        bool recorded;  // the applied-manifest copy lists the old version
        Standing standing;
        bool quarantined;  // the old item is found in the run's quarantine folder
    };
    // Only the recorded version, unchanged, is replaced without a trace. The cases with `recorded`
    // set and another item standing there show that a record of the name alone is not enough; size
    // and digest must match too.
    const std::vector<Case> cases = {
        {"player's own file, nothing recorded", false, Standing::playerFile, true},
        {"player's own file, another version recorded", true, Standing::playerFile, true},
        {"the version this client installed", true, Standing::installedFile, false},
        {"an installed file the player edited", true, Standing::editedFile, true},
        {"a folder at the managed name", true, Standing::folder, true},
        {"a link to another listed file", true, Standing::linkToListedFile, true},
        {"a link to a file outside the game directory", false, Standing::linkOutside, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each case, so that the applied manifest and the quarantine of one case
        // cannot affect the next. The server and the HTTP client are shared.
        TempDir caseGame;
        TempDir caseHome;
        TempDir outside;
        ClientSyncConfiguration caseConfiguration = configuration;
        caseConfiguration.minecraftDirectory = caseGame.path();
        caseConfiguration.marrowdaleHome = caseHome.path();
        FileDigestCache caseDigests;
        // Given to the steps as the run's time, so the test can work out the name of the
        // quarantine folder installFiles uses.
        const auto runTime = std::chrono::system_clock::now();
        SyncFileSteps caseSteps{caseConfiguration, http, caseDigests, runTime};
        caseSteps.createManagedDirectories();
        const fs::path mods = caseGame.path() / "mods";

        auto target = serve("mods", "a.jar", "release two of a");
        auto other = serve("mods", "b.jar", "b bytes");
        // b.jar is already right, so a.jar is the only download expected in each case. It is also
        // the target of one of the links below.
        testing::writeFile(mods / "b.jar", "b bytes");
        const std::string oldInstalled = "release one of a";
        // Records "release one of a", 16 bytes, as what this client last installed at a.jar.
        if (c.recorded) {
            caseSteps.writeCurrentManifest(ClientSyncManifest{
                {ClientSyncManifestEntry{"mods", "a.jar", static_cast<std::int64_t>(oldInstalled.size()),
                                         stepsSha256Of(oldInstalled), urlPath("mods", "a.jar")},
                 other}});
        }
        switch (c.standing) {
            case Standing::playerFile:
                testing::writeFile(mods / "a.jar", "the player's own a.jar");
                break;
            case Standing::installedFile:
                testing::writeFile(mods / "a.jar", oldInstalled);
                // A mode set on purpose, so the check at the end can tell whether the replacement
                // took it over.
                fs::permissions(mods / "a.jar", static_cast<fs::perms>(0640), fs::perm_options::replace);
                break;
            case Standing::editedFile:
                testing::writeFile(mods / "a.jar", "release one of A");  // same size, edited
                break;
            case Standing::folder:
                testing::writeFile(mods / "a.jar" / "notes.txt", "kept");
                break;
            case Standing::linkToListedFile:
                // A relative link, resolved from the folder it stands in. After the move into
                // quarantine there is no b.jar beside it, so the checks below must not follow it.
                fs::create_symlink("b.jar", mods / "a.jar");
                break;
            case Standing::linkOutside:
                testing::writeFile(outside.path() / "elsewhere.jar", "outside bytes");
                fs::create_symlink(outside.path() / "elsewhere.jar", mods / "a.jar");
                break;
        }

        const auto counts = caseSteps.installFiles(ClientSyncManifest{{target, other}});
        EXPECT_EQ(counts.verified, 2);
        EXPECT_EQ(counts.downloaded, 1);
        // symlink_status looks at the name itself. A link to a regular file would pass plain
        // status and hide that a.jar had not been replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mods / "a.jar")));
        EXPECT_EQ(testing::readFile(mods / "a.jar"), "release two of a");
        // Writing through the link instead of replacing it would have put a's bytes into b.jar.
        EXPECT_EQ(testing::readFile(mods / "b.jar"), "b bytes");
        EXPECT_TRUE(hiddenItems(mods).empty());

        const fs::path quarantine = caseSteps.quarantineDirectory("mods", runTime);
        // Asked without following links, since the relative link dangles in the quarantine folder
        // and a plain exists would report it as absent.
        EXPECT_EQ(fs::exists(fs::symlink_status(quarantine / "a.jar")), c.quarantined);
        switch (c.standing) {
            case Standing::playerFile:
                EXPECT_EQ(testing::readFile(quarantine / "a.jar"), "the player's own a.jar");
                break;
            case Standing::editedFile:
                EXPECT_EQ(testing::readFile(quarantine / "a.jar"), "release one of A");
                break;
            case Standing::folder:
                EXPECT_EQ(testing::readFile(quarantine / "a.jar" / "notes.txt"), "kept");
                break;
            case Standing::linkToListedFile:
                EXPECT_TRUE(fs::is_symlink(quarantine / "a.jar"));
                // Compares the link's text, which shows that the link itself was moved and not a
                // copy of its target.
                EXPECT_EQ(fs::read_symlink(quarantine / "a.jar"), "b.jar");
                break;
            case Standing::linkOutside:
                EXPECT_TRUE(fs::is_symlink(quarantine / "a.jar"));
                // The file behind the link belongs to the player and lies outside the game
                // directory; only the link may move.
                EXPECT_EQ(testing::readFile(outside.path() / "elsewhere.jar"), "outside bytes");
                break;
            case Standing::installedFile:
                // Replacing the client's own file moves nothing aside, so the folder is not even
                // created.
                EXPECT_FALSE(fs::exists(quarantine));
                EXPECT_EQ(fs::status(mods / "a.jar").permissions() & fs::perms::all, static_cast<fs::perms>(0640))
                    << "the replaced file keeps the installed file's permissions";
                break;
        }
    }
}

// Two managed names joined by a link must end as two regular files, each with its own
// bytes, and a second run must find both verified.
TEST_F(SyncFileStepsTest, ALinkedManagedNameNeverCountsAsVerified) {
    steps.createManagedDirectories();
    auto a = serve("mods", "a.jar", "aaaa");
    auto b = serve("mods", "b.jar", "bbbb");
    testing::writeFile(game.path() / "mods/b.jar", "bbbb");
    fs::create_symlink("b.jar", game.path() / "mods/a.jar");
    // Following this link gives exactly the size and digest of the entry, so a check that followed
    // links would wrongly accept it.
    auto same = serve("mods", "same.jar", "bbbb");  // a link to identical bytes is still a link
    fs::create_symlink("b.jar", game.path() / "mods/same.jar");

    const auto first = steps.installFiles(ClientSyncManifest{{a, b, same}});
    // a.jar and same.jar are downloaded; b.jar was right from the start and is not fetched again.
    EXPECT_EQ(first.downloaded, 2);
    for (const char* name : {"a.jar", "b.jar", "same.jar"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game.path() / "mods" / name))) << name;
    }
    EXPECT_EQ(testing::readFile(game.path() / "mods/a.jar"), "aaaa");
    EXPECT_EQ(testing::readFile(game.path() / "mods/b.jar"), "bbbb");
    EXPECT_EQ(testing::readFile(game.path() / "mods/same.jar"), "bbbb");
    // An empty cache makes the second run hash the files on disk instead of leaning on digests
    // from the first.
    FileDigestCache fresh;
    SyncFileSteps again{configuration, http, fresh};
    EXPECT_EQ(again.installFiles(ClientSyncManifest{{a, b, same}}).downloaded, 0);
}

// A stale name is deleted only when it still holds what this client installed there.
TEST_F(SyncFileStepsTest, StaleNamesAreDeletedOnlyWhenTheyHoldWhatThisClientInstalled) {
    // What is put at resourcepacks/old.zip, a name that the applied manifest lists and the new one
    // does not.
    enum class Standing { installedFile, editedFile, folder, linkToKeptFile };
    struct Case {
        const char* name;
        Standing standing;
        // Expected result of removeStaleManagedFiles, which counts deletions only. An item moved
        // into quarantine is counted in setAsideCount instead, so each case has a 1 in just one of
        // the two.
        std::int64_t removed;
        std::int64_t setAside;
    };
    const std::vector<Case> cases = {
        {"the installed file", Standing::installedFile, 1, 0},
        {"an edited file", Standing::editedFile, 0, 1},
        {"a player's folder with files in it", Standing::folder, 0, 1},
        {"a link to a file the release keeps", Standing::linkToKeptFile, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseGame;
        ClientSyncConfiguration caseConfiguration = configuration;
        caseConfiguration.minecraftDirectory = caseGame.path();
        FileDigestCache caseDigests;
        const auto runTime = std::chrono::system_clock::now();
        SyncFileSteps caseSteps{caseConfiguration, http, caseDigests, runTime};
        caseSteps.createManagedDirectories();
        const fs::path packs = caseGame.path() / "resourcepacks";
        // Size 3 and the digest of "old". The edited file "OLD" has the same size, so only its
        // digest gives it away.
        const ClientSyncManifestEntry old{"resourcepacks", "old.zip", 3, stepsSha256Of("old"),
                                          urlPath("resourcepacks", "old.zip")};
        const ClientSyncManifestEntry kept{"resourcepacks", "kept.zip", 4, stepsSha256Of("kept"),
                                           urlPath("resourcepacks", "kept.zip")};
        // Both names are recorded as installed, and the call below gets a manifest with kept.zip
        // alone, which makes old.zip stale.
        caseSteps.writeCurrentManifest(ClientSyncManifest{{old, kept}});
        testing::writeFile(packs / "kept.zip", "kept");
        switch (c.standing) {
            case Standing::installedFile:
                testing::writeFile(packs / "old.zip", "old");
                break;
            case Standing::editedFile:
                testing::writeFile(packs / "old.zip", "OLD");
                break;
            case Standing::folder:
                // Nested on purpose: the folder must arrive in quarantine with the whole tree
                // inside it.
                testing::writeFile(packs / "old.zip" / "inside" / "world.dat", "precious");
                break;
            case Standing::linkToKeptFile:
                fs::create_symlink("kept.zip", packs / "old.zip");
                break;
        }
        EXPECT_EQ(caseSteps.removeStaleManagedFiles(ClientSyncManifest{{kept}}), c.removed);
        EXPECT_EQ(caseSteps.setAsideCount(), c.setAside);
        // The name is free afterwards in each case, whether its item was deleted or moved. The
        // link is not followed, so a link left behind would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(packs / "old.zip")));
        // The link case is the risky one here: acting on the link's target would take away a file
        // the release still needs.
        EXPECT_EQ(testing::readFile(packs / "kept.zip"), "kept");
        const fs::path quarantine = caseSteps.quarantineDirectory("resourcepacks", runTime);
        switch (c.standing) {
            case Standing::installedFile:
                EXPECT_FALSE(fs::exists(quarantine));
                break;
            case Standing::editedFile:
                EXPECT_EQ(testing::readFile(quarantine / "old.zip"), "OLD");
                break;
            case Standing::folder:
                EXPECT_EQ(testing::readFile(quarantine / "old.zip" / "inside" / "world.dat"), "precious");
                break;
            case Standing::linkToKeptFile:
                EXPECT_TRUE(fs::is_symlink(quarantine / "old.zip"));
                break;
        }
    }
}

// Names up to the file-name limit install: the hidden temporary name stays short.
TEST_F(SyncFileStepsTest, NamesUpToTheFileNameLimitInstall) {
    steps.createManagedDirectories();
    std::string multibyte;
    // Adds three bytes at a time and stops at 83 signs, 249 bytes, since another would make 252.
    // With ".jar" the name has 253 bytes but only 87 characters, so a limit counted in characters
    // would go wrong.
    while (multibyte.size() + 3 <= 251) {
        multibyte += "\xE2\x82\xAC";  // euro sign
    }
    // The first two names have 240 and 255 bytes; the second is exactly at the limit.
    const std::vector<std::string> names = {std::string(236, 'a') + ".jar", std::string(251, 'b') + ".jar",
                                            multibyte + ".jar"};
    ClientSyncManifest manifest;
    for (const auto& name : names) {
        ASSERT_LE(name.size(), 255u);
        // From 240 bytes on, a temporary name made of a dot, the full name and ".marrowdale-new"
        // would not fit: 1 + 240 + 15 = 256, one more than 255.
        ASSERT_GE(name.size(), 240u);
        // Three bytes of the name are "aaa", "bbb" or one whole euro sign, so the cut does not
        // split a character and the contents differ.
        manifest.entries.push_back(serve("mods", name, "bytes of " + name.substr(0, 3)));
        testing::writeFile(game.path() / "mods" / name, "an older version");
    }
    // An empty record: the older versions count as the player's files and must be kept, which also
    // tests the long names inside the quarantine folder.
    steps.writeCurrentManifest(ClientSyncManifest{});
    const auto counts = steps.installFiles(manifest);
    EXPECT_EQ(counts.downloaded, 3);
    for (const auto& name : names) {
        EXPECT_EQ(testing::readFile(game.path() / "mods" / name), "bytes of " + name.substr(0, 3));
        // Not recorded as installed: the older versions went into quarantine, whole.
        EXPECT_EQ(testing::readFile(steps.quarantineDirectory("mods", steps.runTime()) / name), "an older version");
    }
    EXPECT_TRUE(hiddenItems(game.path() / "mods").empty());
}

// A run sweeps what interrupted runs left: staging folders and hidden temporary files.
TEST_F(SyncFileStepsTest, LeftoversOfInterruptedRunsAreSweptAndNothingElse) {
    steps.createManagedDirectories();
    // In capital letters, as in the names the sweep is expected to recognise. One of the kept
    // files below has the same letters in lower case.
    const std::string uuid = "0F2C6A1E-5B7D-4C3A-9E8F-1A2B3C4D5E6F";
    // One or more leftovers from each place that is swept: staging, the section folders, the
    // marker folder, the game's option and config files, and the installer cache. The hidden ones
    // begin with a dot and end in ".marrowdale-new" or in ".tmp-" or ".download-" with the
    // identifier.
    const std::vector<fs::path> leftovers = {
        home.path() / "tmp" / ("sync-" + uuid) / "mods" / "big.jar",
        game.path() / "mods" / ".a.jar.marrowdale-new",
        game.path() / "mods" / (".a.jar.marrowdale-new.tmp-" + uuid),
        game.path() / "resourcepacks" / (".p.zip.tmp-" + uuid),
        home.path() / "bin" / (".tool.tmp-" + uuid),
        game.path() / ".marrowdale" / (".installed-release.txt.tmp-" + uuid),
        game.path() / (".options.txt.tmp-" + uuid),
        game.path() / "config" / (".iris.properties.tmp-" + uuid),
        game.path() / "config" / "physicsmod" / (".physics_client_config.json.tmp-" + uuid),
        home.path() / "cache" / "neoforge" / (".neoforge-26.1.2.76-installer.jar.download-" + uuid),
    };
    // Near misses, each lacking one thing: the suffix, the leading dot, an identifier in the right
    // form, or the "sync-" prefix. The last has a perfect leftover name but lies in the saves
    // folder, which the sweep must not enter.
    const std::vector<fs::path> kept = {
        game.path() / "mods" / ".hidden-player-file",
        game.path() / "mods" / "a.jar.tmp-notes",
        game.path() / "mods" / (".a.jar.tmp-" + std::string("0f2c6a1e-5b7d-4c3a-9e8f-1a2b3c4d5e6f")),
        game.path() / "mods" / "a.jar.marrowdale-new",
        home.path() / "tmp" / "other-folder" / "x",
        home.path() / "cache" / "neoforge" / "neoforge-26.1.2.76-installer.jar",
        game.path() / "saves" / (".level.dat.tmp-" + uuid),
    };
    for (const auto& path : leftovers) {
        testing::writeFile(path, std::string(1000, 'x'));
    }
    for (const auto& path : kept) {
        testing::writeFile(path, "player");
    }
    steps.sweepLeftovers();
    for (const auto& path : leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    // The staging folder itself must go, not only the file inside it.
    EXPECT_FALSE(fs::exists(home.path() / "tmp" / ("sync-" + uuid)));
    for (const auto& path : kept) {
        EXPECT_EQ(testing::readFile(path), "player") << path;
    }
}

TEST_F(SyncFileStepsTest, AbsoluteURLPathIsFetchedAsItStands) {
    EXPECT_EQ(SyncFileSteps::releaseURL("https://s.example/base", "https://cdn.example/x.jar"),
              "https://cdn.example/x.jar");
    // A slash at the end of the base or at the start of the path makes no difference: both
    // spellings give one URL.
    EXPECT_EQ(SyncFileSteps::releaseURL("https://s.example/base/", "/downloads/releases/R/client-sync-manifest.tsv"),
              SyncFileSteps::releaseURL("https://s.example/base", "downloads/releases/R/client-sync-manifest.tsv"));
}

TEST_F(SyncFileStepsTest, MarkersAndTheManifestCopy) {
    EXPECT_EQ(steps.readInstalledRelease(), std::nullopt);
    // Blank lines and spaces after the name are trimmed when the marker is read.
    testing::writeFile(game.path() / ".marrowdale/installed-release.txt", "release_20260501_V3\n\n  ");
    EXPECT_EQ(steps.readInstalledRelease(), "release_20260501_V3");
    // A marker with nothing but blanks counts as no release, not as a release with an empty name.
    testing::writeFile(game.path() / ".marrowdale/installed-release.txt", "   ");
    EXPECT_EQ(steps.readInstalledRelease(), std::nullopt);
    steps.writeInstalledRelease("release_20260502_V4");
    EXPECT_EQ(testing::readFile(game.path() / ".marrowdale/installed-release.txt"), "release_20260502_V4\n");

    // A space in a name and a size of zero, two values the text form has to carry through
    // unchanged.
    ClientSyncManifest manifest{{ClientSyncManifestEntry{"mods", "a b.jar", 12, stepsSha256Of("x"), urlPath("mods", "a b.jar")},
                                 ClientSyncManifestEntry{"tools", "t", 0, stepsSha256Of(""), urlPath("tools", "t")}}};
    steps.writeCurrentManifest(manifest);
    const std::string text = testing::readFile(game.path() / ".marrowdale/client-sync-manifest.tsv");
    // One line for each entry, and the last line ends with a newline too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    // Read back with the contracts parser as well as with the steps' own reader, so the copy is
    // held to the manifest format and not just to what this class can read.
    EXPECT_EQ(contracts::ClientSyncManifestParser::parse(text), manifest);
    EXPECT_EQ(steps.readPreviousManifest(), manifest);
    // With no entries the text is still a single newline, not an empty string.
    EXPECT_EQ(SyncFileSteps::manifestText(ClientSyncManifest{}), "\n");
}

// Whatever stands at a marker's name and is not a regular file (a folder, a link, a FIFO)
// goes into the quarantine folder beside .marrowdale, never deleted, and the marker is
// written, so the next run and the status check read it.
TEST_F(SyncFileStepsTest, WhatIsNoFileAtAMarkersNameIsMovedAsideAndTheMarkerWritten) {
    const ClientSyncManifest manifest{
        {ClientSyncManifestEntry{"mods", "a.jar", 1, stepsSha256Of("a"), urlPath("mods", "a.jar")}}};
    // `put` creates the item at the marker's path, and `expectKept` gets the path in quarantine
    // where that same item should be found afterwards.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
        std::function<void(const fs::path&)> expectKept;
    };
    // Kept outside the marker folder, so that clearing that folder between cases leaves it alone.
    // Its content shows whether a marker was written through the link.
    const fs::path shared = home.path() / "shared.txt";
    testing::writeFile(shared, "a file a link names");
    const Case cases[] = {
        {"a folder",
         [](const fs::path& p) { testing::writeFile(p / "player-file", "kept"); },
         [](const fs::path& p) { EXPECT_EQ(testing::readFile(p / "player-file"), "kept"); }},
        {"a link",
         [&](const fs::path& p) { fs::create_symlink(shared, p); },
         [&](const fs::path& p) {
             EXPECT_TRUE(fs::is_symlink(p));
             EXPECT_EQ(testing::readFile(shared), "a file a link names");
         }},
        {"a FIFO",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p))); }},
    };
    const fs::path markers = game.path() / ".marrowdale";
    // Beside .marrowdale and not inside it, stamped with the run time of the fixture's steps.
    const fs::path quarantine = markers.parent_path() / (".marrowdale.before-marrowdale-tern-" +
                                                         SyncFileSteps::fileStamp(steps.runTime()));
    for (const Case& c : cases) {
        for (const char* name : {"installed-release.txt", "client-sync-manifest.tsv"}) {
            SCOPED_TRACE(std::string(c.what) + " at " + name);
            // The same steps object serves the six combinations, so its run time and thus the
            // quarantine folder stay the same. Without clearing it, an item from an earlier round
            // would already hold the name. Removing a link here does not touch its target.
            fs::remove_all(markers);
            fs::remove_all(quarantine);
            fs::create_directories(markers);
            c.put(markers / name);
            // Something that is not a file reads as a missing marker, not as an error. The FIFO
            // makes this matter: it has no writer, so opening it for a normal read would block the
            // test.
            EXPECT_EQ(steps.readInstalledRelease(), std::nullopt);
            EXPECT_EQ(steps.readPreviousManifest(), ClientSyncManifest{});
            // Both markers are written although only one name is blocked, so the one with a free
            // name is covered in the same round.
            ASSERT_NO_THROW(steps.writeInstalledRelease(kStepsRelease));
            ASSERT_NO_THROW(steps.writeCurrentManifest(manifest));
            EXPECT_EQ(steps.readInstalledRelease(), kStepsRelease);
            EXPECT_EQ(steps.readPreviousManifest(), manifest);
            // The item keeps the marker's name in quarantine, and the case's own check shows it
            // arrived unchanged.
            c.expectKept(quarantine / name);
        }
    }
}

// A marker the size of a disk (a sparse file) is not read into memory: it counts as
// missing, as an unreadable one does, and the run writes it anew.
TEST_F(SyncFileStepsTest, AMarkerLargerThanAnyMarkerIsNotReadAndCountsAsMissing) {
    const fs::path markers = game.path() / ".marrowdale";
    fs::create_directories(markers);
    for (const char* name : {"installed-release.txt", "client-sync-manifest.tsv"}) {
        // The file begins with a valid release name, so a reader that took only the first part of
        // it would return that name instead of treating the marker as missing.
        testing::writeFile(markers / name, "release_20260501_V3\n");
        // 2 to the power of 41 bytes, or 2 TiB, nearly all of it a hole that takes up no disk
        // space. The shift needs the wide type, as it would overflow an int.
        fs::resize_file(markers / name, std::uintmax_t{1} << 41);
    }
    EXPECT_EQ(steps.readInstalledRelease(), std::nullopt);
    EXPECT_EQ(steps.readPreviousManifest(), ClientSyncManifest{});
    steps.writeInstalledRelease(kStepsRelease);
    // The new marker replaces the huge file; comparing the whole content shows that nothing of the
    // old length is left.
    EXPECT_EQ(testing::readFile(markers / "installed-release.txt"), std::string(kStepsRelease) + "\n");
}

#if defined(__linux__)
// A FIFO can only be renamed, never copied. When the quarantine folder beside a section
// lies on another file system than the FIFO (the section folder is a link to another disk,
// or a disk of its own is mounted there), the FIFO goes into a quarantine folder on its own
// file system: beside the folder that really holds it, or else inside it, where later runs
// leave that folder alone.
TEST_F(SyncFileStepsTest, AFIFOOnAnotherFileSystemIsQuarantinedOnItsOwn) {
    const platform::testing::TempFolderOnAnotherFileSystem elsewhere(game.path(), "marrowdale-sections");
    if (!elsewhere.available()) {
        GTEST_SKIP() << "no second file system available";
    }
    const fs::path& disk = elsewhere.path();
    // Unmounted before the folder goes.
    struct Cleanup {
        // Empty until the mount has succeeded, so the destructor unmounts only what this test
        // mounted.
        fs::path mounted;
        ~Cleanup() {
            if (!mounted.empty()) {
                ::umount2(mounted.c_str(), MNT_DETACH);
            }
        }
    } cleanup{};

    // resourcepacks is a link to a folder on the other disk.
    fs::create_directories(disk / "resourcepacks");
    // The quarantine folder beside this link would be on the game directory's file system, where a
    // rename from the other disk cannot go.
    fs::create_symlink(disk / "resourcepacks", game.path() / "resourcepacks");
    // shaderpacks is a disk of its own, where this process may mount one.
    const fs::path shaderpacks = game.path() / "shaderpacks";
    fs::create_directories(shaderpacks);
    // Mounting needs rights that the process may not have. A failure is accepted: shaderpacks is
    // then an ordinary folder, and the checks below take the other branch.
    const bool mounted = ::mount("tmpfs", shaderpacks.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (mounted) {
        cleanup.mounted = shaderpacks;
    }
    ASSERT_EQ(::mkfifo((game.path() / "resourcepacks" / "stray.fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((shaderpacks / "stray.fifo").c_str(), 0644), 0);

    const auto now = steps.runTime();
    std::int64_t moved = -1;
    ASSERT_NO_THROW(moved = steps.quarantineUnmanagedFiles(ClientSyncManifest{}, now));
    EXPECT_EQ(moved, 2);
    const std::string stamp = SyncFileSteps::fileStamp(now);
    // Found beside the real folder on the other disk, not beside the link in the game directory.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(disk / ("resourcepacks.before-marrowdale-tern-" + stamp) /
                                               "stray.fifo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game.path() / "resourcepacks" / "stray.fifo")));
    // The top of a mounted disk has nothing beside it on the same file system, so the only place a
    // rename can reach is inside it.
    const fs::path inside = shaderpacks / ("shaderpacks.before-marrowdale-tern-" + stamp);
    if (mounted) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(inside / "stray.fifo")));
    } else {
        // Without the mount the FIFO never leaves the game directory's file system, so the usual
        // folder beside the section is used.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(steps.quarantineDirectory("shaderpacks", now) / "stray.fifo")));
    }
    // A later run leaves the quarantine folders alone.
    EXPECT_EQ(steps.quarantineUnmanagedFiles(ClientSyncManifest{}, now + std::chrono::seconds(5)), 0);
    // The later run is five seconds on and has another stamp, so the folder inside shaderpacks is
    // not its own. It must still be recognised as quarantine and not be moved as an unlisted item.
    if (mounted) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(inside / "stray.fifo")));
    }
}
#endif

}  // namespace
}  // namespace marrowdale::client
