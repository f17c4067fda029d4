#include "marrowdale/client/sync_file_steps.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "../../integration/sync/support/sync_test_support.h"
#include "marrowdale/contracts/contract_validation_error.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using contracts::ClientSyncManifest;
using contracts::ClientSyncManifestEntry;
using testing::ScriptedHTTPServer;
using testing::TempDir;

constexpr const char* kRelease = "release_20260501_V3";

/// Files served by path; anything else is 404.
struct FileServer {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    ScriptedHTTPServer server{[this](const ScriptedHTTPServer::Request& r) {
        std::lock_guard lock(mutex);
        auto it = files.find(r.path);
        return it == files.end() ? ScriptedHTTPServer::Response{404, ""} : ScriptedHTTPServer::Response{200, it->second};
    }};
};

std::string sha256Of(const std::string& content) {
    TempDir dir;
    testing::writeFile(dir.path() / "f", content);
    return testing::sha256OfFile(dir.path() / "f");
}

std::string urlPath(const std::string& section, const std::string& name) {
    return std::string("downloads/releases/") + kRelease + "/client-files/" + section + "/" + name;
}

std::string encodedPath(const std::string& section, const std::string& name) {
    return appendURLPath("", urlPath(section, name));
}

class SyncFileStepsTest : public ::testing::Test {
protected:
    SyncFileStepsTest() {
        configuration.serverURL = files.server.url("/");
        configuration.minecraftDirectory = game.path();
        configuration.marrowdaleHome = home.path();
        configuration.databaseURL = home.path() / "client.duckdb";
    }

    /// Serves `content` for the entry and returns the entry.
    ClientSyncManifestEntry serve(const std::string& section, const std::string& name, const std::string& content) {
        std::lock_guard lock(files.mutex);
        files.files[encodedPath(section, name)] = content;
        return ClientSyncManifestEntry{section, name, static_cast<std::int64_t>(content.size()), sha256Of(content),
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
    ClientSyncManifest manifest{{ClientSyncManifestEntry{"mods", "listed.jar", 6, sha256Of("listed"),
                                                         urlPath("mods", "listed.jar")},
                                 ClientSyncManifestEntry{"mods", "Example.jar", 1, sha256Of("x"),
                                                         urlPath("mods", "Example.jar")}}};

    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(steps.removeStaleManagedFiles(manifest), 0);
    EXPECT_EQ(steps.quarantineUnmanagedFiles(manifest, now), 5);

    const fs::path mods = steps.quarantineDirectory("mods", now);
    EXPECT_EQ(mods.parent_path(), game.path());
    EXPECT_EQ(mods.filename().string().rfind("mods.before-marrowdale-tern-", 0), 0u);
    EXPECT_EQ(testing::readFile(mods / "player.jar"), "mine");
    EXPECT_EQ(testing::readFile(mods / "Example.JAR"), "upper");
    EXPECT_TRUE(fs::exists(game.path() / "mods/notes.txt"));
    EXPECT_TRUE(fs::exists(game.path() / "mods/config-backup"));
    EXPECT_TRUE(fs::exists(game.path() / "mods/listed.jar"));
    EXPECT_TRUE(fs::exists(game.path() / "mods/.DS_Store"));
    const fs::path packs = steps.quarantineDirectory("resourcepacks", now);
    EXPECT_TRUE(fs::exists(packs / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(packs / "config-backup"));
    EXPECT_EQ(steps.quarantineDirectory("tools", now).parent_path(), home.path());
    EXPECT_EQ(testing::readFile(steps.quarantineDirectory("tools", now) / "old-tool"), "tool");
    EXPECT_FALSE(fs::exists(steps.quarantineDirectory("shaderpacks", now))) << "created only when something moves";
}

TEST_F(SyncFileStepsTest, QuarantineNeverReplacesWhatAnEarlierRunMovedThere) {
    steps.createManagedDirectories();
    const auto now = std::chrono::system_clock::now();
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
    ClientSyncManifest previous{{ClientSyncManifestEntry{"mods", "old.jar", 1, sha256Of("o"), urlPath("mods", "old.jar")},
                                 ClientSyncManifestEntry{"mods", "gone.jar", 1, sha256Of("g"), urlPath("mods", "gone.jar")},
                                 ClientSyncManifestEntry{"mods", "kept.jar", 1, sha256Of("k"), urlPath("mods", "kept.jar")},
                                 ClientSyncManifestEntry{"mods", "moved.zip", 1, sha256Of("m"), urlPath("mods", "moved.zip")}}};
    steps.writeCurrentManifest(previous);
    testing::writeFile(game.path() / "mods/old.jar", "o");
    testing::writeFile(game.path() / "mods/kept.jar", "k");
    testing::writeFile(game.path() / "mods/moved.zip", "m");
    ClientSyncManifest current{{previous.entries[2],
                                ClientSyncManifestEntry{"resourcepacks", "moved.zip", 1, sha256Of("m"),
                                                        urlPath("resourcepacks", "moved.zip")}}};
    EXPECT_EQ(steps.removeStaleManagedFiles(current), 2);
    EXPECT_FALSE(fs::exists(game.path() / "mods/old.jar"));
    EXPECT_FALSE(fs::exists(game.path() / "mods/moved.zip")) << "the key includes the section";
    EXPECT_TRUE(fs::exists(game.path() / "mods/kept.jar"));
}

TEST_F(SyncFileStepsTest, DamagedLocalManifestCopyFailsBeforeAnythingMoves) {
    steps.createManagedDirectories();
    testing::writeFile(game.path() / ".marrowdale/client-sync-manifest.tsv", "mods\tbroken\n");
    testing::writeFile(game.path() / "mods/player.jar", "mine");
    try {
        (void)steps.removeStaleManagedFiles(ClientSyncManifest{});
        FAIL();
    } catch (const contracts::ContractValidationError& error) {
        EXPECT_STREQ(error.what(), "line 1: expected 5 tab-separated columns");
    }
    EXPECT_TRUE(fs::exists(game.path() / "mods/player.jar"));
}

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
    EXPECT_EQ(counts.verified, 4);
    EXPECT_EQ(counts.downloaded, 3);
    EXPECT_EQ(testing::readFile(game.path() / "mods/wrong.jar"), "right bytes");
    EXPECT_EQ(testing::readFile(game.path() / "resourcepacks/pack [x].zip"), "pack bytes");
    EXPECT_EQ(fs::status(home.path() / "bin/helper").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(game.path() / "mods/.wrong.jar.marrowdale-new"));
    EXPECT_EQ(files.server.requestCount(encodedPath("mods", "good.jar")), 0);
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp")) << "the staging folder is removed";

    auto again = steps.installFiles(manifest);
    EXPECT_EQ(again.verified, 4);
    EXPECT_EQ(again.downloaded, 0);

    auto inventory = steps.installedInventory(manifest);
    ASSERT_EQ(inventory.size(), 4u);
    EXPECT_EQ(inventory[2].relativePath, "pack [x].zip");
    EXPECT_EQ(inventory[2].sha256, missing.sha256);
    EXPECT_EQ(inventory[3].section, contracts::ManagedClientSection::tools);
}

TEST_F(SyncFileStepsTest, FailuresFollowManifestOrder) {
    steps.createManagedDirectories();
    auto first = serve("mods", "a.jar", "aaaa");
    auto bad = serve("mods", "b.jar", "bbbb");
    bad.sha256 = sha256Of("BBBB");  // the server's bytes do not match the manifest
    auto later = serve("mods", "c.jar", "cccc");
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
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));

    auto missing = ClientSyncManifestEntry{"mods", "absent.jar", 3, sha256Of("abc"), urlPath("mods", "absent.jar")};
    try {
        (void)steps.installFiles(ClientSyncManifest{{missing}});
        FAIL();
    } catch (const ClientHTTPError& error) {
        EXPECT_EQ(error.statusCode(), 404);
    }
}

TEST_F(SyncFileStepsTest, AbsoluteURLPathIsFetchedAsItStands) {
    EXPECT_EQ(SyncFileSteps::releaseURL("https://s.example/base", "https://cdn.example/x.jar"),
              "https://cdn.example/x.jar");
    EXPECT_EQ(SyncFileSteps::releaseURL("https://s.example/base/", "/downloads/releases/R/client-sync-manifest.tsv"),
              SyncFileSteps::releaseURL("https://s.example/base", "downloads/releases/R/client-sync-manifest.tsv"));
}

TEST_F(SyncFileStepsTest, MarkersAndTheManifestCopy) {
    EXPECT_EQ(steps.readInstalledRelease(), std::nullopt);
    testing::writeFile(game.path() / ".marrowdale/installed-release.txt", "release_20260501_V3\n\n  ");
    EXPECT_EQ(steps.readInstalledRelease(), "release_20260501_V3");
    testing::writeFile(game.path() / ".marrowdale/installed-release.txt", "   ");
    EXPECT_EQ(steps.readInstalledRelease(), std::nullopt);
    steps.writeInstalledRelease("release_20260502_V4");
    EXPECT_EQ(testing::readFile(game.path() / ".marrowdale/installed-release.txt"), "release_20260502_V4\n");

    ClientSyncManifest manifest{{ClientSyncManifestEntry{"mods", "a b.jar", 12, sha256Of("x"), urlPath("mods", "a b.jar")},
                                 ClientSyncManifestEntry{"tools", "t", 0, sha256Of(""), urlPath("tools", "t")}}};
    steps.writeCurrentManifest(manifest);
    const std::string text = testing::readFile(game.path() / ".marrowdale/client-sync-manifest.tsv");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(contracts::ClientSyncManifestParser::parse(text), manifest);
    EXPECT_EQ(steps.readPreviousManifest(), manifest);
    EXPECT_EQ(SyncFileSteps::manifestText(ClientSyncManifest{}), "\n");
}

}  // namespace
}  // namespace marrowdale::client
