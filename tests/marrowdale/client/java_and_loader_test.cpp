// The managed Java runtime and the NeoForge installer with stand-in artefacts: a
// `java` script and an installer script, served by a local HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include "../../integration/sync/support/sync_test_support.h"
#include "../platform/temp_folder.h"
#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/java_runtime_manager.h"
#include "marrowdale/client/neoforge_client_installer.h"
#include "marrowdale/client/settings/built_in_settings.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHTTPServer;
using testing::TempDir;

fs::path fakeRuntimeDir() { return testing::binaryDir() / "fake-runtime"; }

/// Serves the stand-in artefacts; `override` replaces the body of every answer.
struct ArtifactServer {
    // The fields the handler reads are declared before the server: they are built first and
    // destroyed last, so a request answered on the server's thread finds them alive.
    std::string archiveBytes = testing::readFile(fakeRuntimeDir() / builtInSettings().javaArchiveName);
    std::string installerBytes = testing::readFile(fakeRuntimeDir() / "neoforge-26.1.2.76-installer.jar");
    std::optional<std::string> override;
    int status = 200;
    std::function<void()> beforeAnswer;  // set before the first request; runs on the server's thread
    // The handler captures this, so an ArtifactServer must stay where it was built; the helpers
    // below take it by reference.
    ScriptedHTTPServer server{[this](const ScriptedHTTPServer::Request& r) {
        if (beforeAnswer) {
            beforeAnswer();
        }
        // The order decides which setting wins: a status other than 200 beats override, and
        // override beats the real artefacts. A test can therefore set a status while an earlier
        // override is still in place.
        if (status != 200) {
            return ScriptedHTTPServer::Response{status, "no"};
        }
        if (override) {
            return ScriptedHTTPServer::Response{200, *override};
        }
        // The path tells the two artefacts apart: loaderFor asks below /neoforge/, requirementFor
        // below /java/.
        return ScriptedHTTPServer::Response{200, r.path.find("neoforge") != std::string::npos ? installerBytes
                                                                                               : archiveBytes};
    }};
    int requests() const { return static_cast<int>(server.requests().size()); }
};

// Only the URL is changed. The digest stays the one of standard(), so a test that serves other
// bytes either sets a digest of its own or expects a checksum mismatch.
JavaRuntimeRequirement requirementFor(const ArtifactServer& server) {
    JavaRuntimeRequirement r = JavaRuntimeRequirement::standard();
    r.downloadURL = server.server.url("/java/" + r.archiveName);
    return r;
}

NeoForgeClientRequirement loaderFor(const ArtifactServer& server) {
    NeoForgeClientRequirement r = NeoForgeClientRequirement::standard();
    r.downloadURL = server.server.url("/neoforge/" + r.installerName);
    return r;
}

/// Where `name` went when it was moved out of `folder`: the quarantine folder beside it.
fs::path quarantinedFrom(const fs::path& folder, const std::string& name) {
    // For a folder named bin the prefix is "bin.before-marrowdale-tern-"; the rest of the
    // quarantine folder's name differs from run to run, so it is searched for. The first match is
    // taken, which is enough while a test has one quarantine folder beside the folder it asks
    // about.
    const std::string prefix = folder.filename().string() + ".before-marrowdale-tern-";
    for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            return entry.path() / name;
        }
    }
    // Nothing was found: a path that does not exist is returned, so expectKept fails and prints
    // where the search took place.
    return folder.parent_path() / (prefix + "(none)") / name;
}

/// A FIFO or a folder holding a player's file at `path`.
void putInTheWay(const fs::path& path, bool fifo) {
    fs::create_directories(path.parent_path());
    if (fifo) {
        // A fatal assertion leaves only this helper, not the calling test, which goes on to its
        // own checks.
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
        testing::writeFile(path / "player-file", "kept");
    }
}

/// What putInTheWay put there, now at `path`.
void expectKept(const fs::path& path, bool fifo) {
    if (fifo) {
        // The type is read from the directory entry and the FIFO is not opened: opening one for
        // reading blocks until a writer comes. symlink_status does not follow links, so a link to
        // a FIFO would not pass.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path))) << path;
    } else if (fs::exists(path / "player-file")) {
        EXPECT_EQ(testing::readFile(path / "player-file"), "kept") << path;
    } else {
        // Reported here because reading a missing file would hide which path was expected.
        ADD_FAILURE() << "missing: " << path;
    }
}

void makeExecutable(const fs::path& path, const std::string& script) {
    testing::writeFile(path, script);
    // The mode replaces whatever the file had, so the result does not depend on the umask.
    fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

class JavaRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Extraction folders go to the system temporary folder: keep ours apart.
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    // TearDown runs before the fixture's members are destroyed, so TMPDIR does not outlast the
    // folder it names.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    TempDir tmp;
    TempDir home;
    // Declared last and so destroyed first: the server is gone before the folders are removed.
    ArtifactServer server;
};

// Takes one home through three calls: a fresh install, a plain check and a repair. The request
// count stays at 1 throughout, which shows that only the first call used the network.
TEST_F(JavaRuntimeTest, FreshInstallThenVerifyOnlyThenReinstallFromCache) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    const fs::path java = home.path() / "java/temurin-25.0.3+9" / JavaRuntimeManager::bundleJavaPath();

    JavaRuntimeStatus first = JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    EXPECT_EQ(first.javaExecutableURL, java);
    // The field tells a replaced runtime from a first install: here there was nothing to repair,
    // while the third call below finds a broken runtime and reports true.
    EXPECT_FALSE(first.repaired);
    EXPECT_NE(first.versionOutput.find("\"25.0.3\""), std::string::npos);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(fs::exists(home.path() / "cache/java" / requirement.archiveName));
    // The mask drops the file type and compares the permission bits alone, exactly 0755.
    EXPECT_EQ(fs::status(java).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    const std::string marker = testing::readFile(home.path() / "java/current-runtime.txt");
    // The marker is compared whole, so a change of key, order or line end shows up here. The last
    // value is the output of java -version with its three lines joined by " | ".
    EXPECT_EQ(marker, "vendor=Eclipse Temurin\nversion=25.0.3\nbuild=9\njava=" + java.string() +
                          "\nverified=openjdk version \"25.0.3\" 2026-04-21 LTS | OpenJDK Runtime Environment "
                          "Temurin-25.0.3+9 (build 25.0.3+9-LTS) | OpenJDK 64-Bit Server VM Temurin-25.0.3+9 (build "
                          "25.0.3+9-LTS, mixed mode)");
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the extraction folder is removed";
    EXPECT_TRUE(fs::is_empty(home.path() / "tmp")) << "the extraction folder is removed";

    // A good runtime is only checked; other temurin folders go, other entries stay.
    fs::create_directories(home.path() / "java/temurin-21.0.1+12");
    testing::writeFile(home.path() / "java/notes.txt", "keep");
    JavaRuntimeStatus second = JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    EXPECT_FALSE(second.repaired);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_FALSE(fs::exists(home.path() / "java/temurin-21.0.1+12"));
    EXPECT_TRUE(fs::exists(home.path() / "java/notes.txt"));

    // A runtime whose java was deleted is replaced from the cache, without the network.
    fs::remove(java);
    JavaRuntimeStatus third = JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    EXPECT_TRUE(third.repaired);
    EXPECT_TRUE(fs::exists(java));
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(JavaRuntimeTest, MismatchingCacheIsDeletedAndDownloadedAgain) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    // A file with the archive's name but other content: the name alone must not make it count as
    // cached.
    testing::writeFile(home.path() / "cache/java" / requirement.archiveName, "stale bytes");
    JavaRuntimeStatus status = JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    // A bad cache entry is no repair, since no runtime had been installed in this home.
    EXPECT_FALSE(status.repaired);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(testing::sha256OfFile(home.path() / "cache/java" / requirement.archiveName), requirement.archiveSHA256);
}

// Something other than a file at the archive's place in bin or in the cache (a FIFO, a
// folder) is not the archive: it is moved into quarantine, neither opened nor deleted, and
// the archive is downloaded.
TEST_F(JavaRuntimeTest, WhatIsNoFileAtTheArchivesPlaceIsQuarantinedAndTheArchiveDownloaded) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    struct Case {
        const char* folder;
        bool fifo;
    };
    for (const Case& c : {Case{"bin", true}, Case{"bin", false}, Case{"cache/java", true}, Case{"cache/java", false}}) {
        SCOPED_TRACE(std::string(c.folder) + (c.fifo ? ": FIFO" : ": folder"));
        // Each case has a home of its own, so a quarantine folder or a cached archive of one case
        // cannot satisfy the next.
        TempDir data;
        const fs::path folder = data.path() / c.folder;
        putInTheWay(folder / requirement.archiveName, c.fifo);
        // The server is shared by the four cases, so the count is taken before each call and has
        // to grow by exactly one.
        const int requests = server.requests();
        EXPECT_NO_THROW((void)JavaRuntimeManager::ensureInstalled(data.path(), requirement));
        EXPECT_EQ(server.requests(), requests + 1);
        // With cache/java the quarantine folder is a sibling inside cache, which frees the
        // archive's name for the download checked next.
        expectKept(quarantinedFrom(folder, requirement.archiveName), c.fifo);
        EXPECT_EQ(testing::sha256OfFile(data.path() / "cache/java" / requirement.archiveName),
                  requirement.archiveSHA256);
    }
}

// The data home's bin folder is a link to another disk, and a FIFO stands at the
// archive's name there: it cannot be copied, so it is moved aside on its own disk, and
// the archive is downloaded as for any other thing in the way.
TEST_F(JavaRuntimeTest, AFIFOOnAnotherFileSystemIsQuarantinedThereAndTheArchiveDownloaded) {
    const platform::testing::TempFolderOnAnotherFileSystem elsewhere(home.path(), "marrowdale-bin");
    if (!elsewhere.available()) {
        GTEST_SKIP() << "no second file system available";
    }
    const fs::path& disk = elsewhere.path();
    const JavaRuntimeRequirement requirement = requirementFor(server);
    fs::create_directories(disk / "bin");
    // The path the code is given lies in home, but the folder itself lies on the other disk. A
    // rename cannot cross file systems, so the quarantine folder has to be made beside the real
    // folder.
    fs::create_symlink(disk / "bin", home.path() / "bin");
    putInTheWay(home.path() / "bin" / requirement.archiveName, true);
    EXPECT_NO_THROW((void)JavaRuntimeManager::ensureInstalled(home.path(), requirement));
    // Looked for beside the link's target, not beside the link in home.
    expectKept(quarantinedFrom(disk / "bin", requirement.archiveName), true);
    EXPECT_EQ(testing::sha256OfFile(home.path() / "cache/java" / requirement.archiveName), requirement.archiveSHA256);
}

TEST_F(JavaRuntimeTest, DownloadWithWrongDigestIsDeletedAndFails) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    // The requirement keeps its digest, so these bytes arrive with status 200 and fail only at the
    // checksum.
    server.override = "not the archive";
    try {
        (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
        FAIL();
    } catch (const JavaRuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), "Java runtime archive checksum mismatch: " + requirement.archiveName);
    }
    // is_empty throws for a missing folder, so this asks for an existing cache folder with neither
    // the archive nor a partial download in it.
    EXPECT_TRUE(fs::is_empty(home.path() / "cache/java"));
}

TEST_F(JavaRuntimeTest, NotFoundAnswerFailsTheDownload) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    server.status = 404;
    try {
        (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
        FAIL();
    } catch (const JavaRuntimeError& error) {
        // The text names the URL and not the status code.
        EXPECT_EQ(std::string(error.what()), "Java runtime download failed: " + requirement.downloadURL);
    }
}

// A stop requested while the Java runtime archive or the loader installer is on its way
// (the server has the request and does not answer yet) ends the download as stopped:
// nothing at the cache's name or beside it, nothing installed, no second request.
TEST_F(JavaRuntimeTest, AStopEndsTheDownloadOfAnOutsideArtefact) {
    struct Case {
        const char* name;
        const char* cacheFolder;
        // The server is passed in because each case gets a fresh one, which must not have answered
        // anything yet.
        std::function<void(const ArtifactServer&, std::stop_token)> ensure;
    };
    const fs::path game = tmp.path() / "game";
    const Case cases[] = {
        {"the Java runtime archive", "cache/java",
         [&](const ArtifactServer& from, std::stop_token stop) {
             (void)JavaRuntimeManager::ensureInstalled(home.path(), requirementFor(from), std::move(stop));
         }},
        {"the NeoForge installer", "cache/neoforge",
         [&](const ArtifactServer& from, std::stop_token stop) {
             // No java is put at this path: the step has to end in the download, before it would
             // be run.
             NeoForgeClientInstaller::ensureInstalled(game, home.path(), tmp.path() / "java", loaderFor(from),
                                                      std::move(stop));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stopper;
        std::mutex mutex;
        std::condition_variable answer;
        bool mayAnswer = false;
        ArtifactServer stalled;  // after what its handler waits for, so it ends first
        stalled.beforeAnswer = [&] {
            // Called on the server's thread once the request has arrived, so the stop always meets
            // a download that waits for its answer, with no sleep to guess the moment.
            stopper.request_stop();
            std::unique_lock lock(mutex);
            (void)answer.wait_for(lock, std::chrono::seconds(10), [&] { return mayAnswer; });  // a hang guard
        };
        try {
            c.ensure(stalled, stopper.get_token());
            ADD_FAILURE() << "expected the download to stop";
        } catch (const ClientHTTPError& error) {
            // A stop during the download arrives as the HTTP client's own error, not as a
            // JavaRuntimeError or a NeoForgeClientInstallerError.
            EXPECT_EQ(error.kind(), ClientHTTPError::Case::stopped) << error.what();
        }
        {
            // Set under the mutex the handler waits with, so the change cannot fall between its
            // check and its wait and go unnoticed.
            std::lock_guard lock(mutex);
            mayAnswer = true;
        }
        // Releases the server's thread; otherwise it would sit in the handler until its 10 s
        // limit.
        answer.notify_all();
        EXPECT_EQ(stalled.requests(), 1);
        // The listing covers hidden names too, so a partial download left beside the cache name
        // would fail this.
        EXPECT_TRUE(fs::is_empty(home.path() / c.cacheFolder));
        EXPECT_FALSE(fs::exists(home.path() / "java" / JavaRuntimeRequirement::standard().managedDirectoryName()));
        // The loader step has not even created the game folder.
        EXPECT_FALSE(fs::exists(game));
    }
}

// A stop while a step's child process runs (the installed runtime's `java -version`, the
// loader installer), each a stand-in that starts a process in its group which would write a
// marker after 3 s: the step ends at once as stopped, nothing is downloaded or reinstalled,
// and nothing of the child's group goes on.
TEST_F(JavaRuntimeTest, AStopEndsTheChildProcessOfAStepWithItsGroup) {
    // Both cases share this marker, so the single check at the end of the test covers both.
    const fs::path marker = tmp.path() / "late";
    const fs::path writerFile = tmp.path() / "writer";
    // The part in parentheses runs in the background, and $! is its process id, which the test
    // reads from the writer file. The wait keeps the script itself alive, so the step is still
    // busy with its child when the stop comes.
    const std::string slow = "#!/bin/sh\n(sleep 3; echo late > '" + marker.string() + "') &\necho $! > '" +
                             writerFile.string() + "'\nwait\n";
    const fs::path game = tmp.path() / "game";
    struct Case {
        const char* name;
        std::function<void(std::stop_token)> step;
        // The two steps throw different types, so each case brings its own test for "stopped"; the
        // loop catches std::exception.
        std::function<bool(const std::exception&)> stopped;
    };
    const Case cases[] = {
        {"java -version of the installed runtime",
         [&](std::stop_token stop) {
             // The script stands where the managed runtime's java belongs, so ensureInstalled
             // takes it for an installed runtime and runs it to check its version. If the stop
             // were read as a failed check, the runtime would be downloaded again.
             const fs::path java = home.path() / "java/temurin-25.0.3+9" / JavaRuntimeManager::bundleJavaPath();
             fs::create_directories(java.parent_path());
             makeExecutable(java, slow);
             (void)JavaRuntimeManager::ensureInstalled(home.path(), requirementFor(server), std::move(stop));
         },
         [](const std::exception& error) {
             const auto* java = dynamic_cast<const JavaRuntimeError*>(&error);
             return java != nullptr && java->kind() == JavaRuntimeError::Case::stopped;
         }},
        {"the loader installer",
         [&](std::stop_token stop) {
             // The installer "jar" is the slow script itself. Its digest is taken from a file with
             // the same bytes, so the download passes the checksum and the script really runs.
             server.override = slow;
             testing::writeFile(tmp.path() / "slow.jar", slow);
             NeoForgeClientRequirement requirement = loaderFor(server);
             requirement.installerSHA256 = testing::sha256OfFile(tmp.path() / "slow.jar");
             const fs::path java = tmp.path() / "java";
             // Stands in for java -jar: it drops the first two arguments and runs the jar as a
             // shell script with the rest. Because of exec, no extra shell remains between the
             // step's child and the script.
             makeExecutable(java, "#!/bin/sh\n[ \"$1\" = -jar ] || exit 2\njar=\"$2\"\nshift 2\nexec /bin/sh \"$jar\" \"$@\"\n");
             NeoForgeClientInstaller::ensureInstalled(game, home.path(), java, requirement, std::move(stop));
         },
         [](const std::exception& error) {
             const auto* loader = dynamic_cast<const NeoForgeClientInstallerError*>(&error);
             return loader != nullptr && loader->kind() == NeoForgeClientInstallerError::Case::stopped;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the second case would read the first case's process id and send its stop too
        // early.
        fs::remove(writerFile);
        std::stop_source stopper;
        // Written by the thread below and read here only after that thread has been joined, so
        // neither variable needs a lock.
        pid_t writer = 0;
        std::chrono::steady_clock::time_point stoppedAt;
        // The stop comes once the writer has started.
        std::jthread stopping([&] {
            // At most 1000 tries 10 ms apart, about 10 s. If no writer appears the stop is sent
            // all the same, so the step cannot hang, and the check that writer is above 0 then
            // fails.
            for (int i = 0; i < 1000 && writer <= 0; ++i) {
                std::ifstream(writerFile) >> writer;
                if (writer <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Taken before the request, so the measured time covers the whole reaction to the
            // stop.
            stoppedAt = std::chrono::steady_clock::now();
            stopper.request_stop();
        });
        try {
            c.step(stopper.get_token());
            ADD_FAILURE() << "expected the step to stop";
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.stopped(error)) << error.what();
        }
        // Taken before the join below, so that waiting for the thread does not count as time the
        // step needed.
        const auto ended = std::chrono::steady_clock::now();
        // Assigning an empty jthread joins the old one; from here on writer and stoppedAt may be
        // read.
        stopping = {};
        ASSERT_GT(writer, 0);
        // Waiting for the script to end by itself would take about 3 s, so the limit of 1 s tells
        // a kill from a wait.
        EXPECT_LT(ended - stoppedAt, std::chrono::seconds(1));
        // Gone at once when killed with its group (a zombie left to its new parent no longer runs).
        const auto running = [](pid_t pid) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The state letter follows the process name, which is in parentheses and may hold a
            // parenthesis itself, hence the search from the end. In "4321 (sh) S 1" the last ")"
            // is at index 8 and the state at index 10. With no such file the text is empty and the
            // answer is false.
            const auto close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
        };
        // The kill may take a moment to show, so the check is repeated for up to 300 times 10 ms,
        // about 3 s.
        for (int i = 0; i < 300 && running(writer); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(running(writer));
    }
    EXPECT_EQ(server.requests(), 1);  // the installer only: the runtime was not downloaded again
    // The writer would create the marker 3 s after its start. Waiting 3.5 s from here passes that
    // moment for both cases, so a missing marker shows that neither writer lived on.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(JavaRuntimeTest, MatchingArchiveInBinIsUsedWithoutNetworkAndNotCached) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    fs::create_directories(home.path() / "bin");
    // The real archive, so it matches the standard digest that requirementFor leaves in place.
    fs::copy_file(fakeRuntimeDir() / requirement.archiveName, home.path() / "bin" / requirement.archiveName);
    (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    EXPECT_EQ(server.requests(), 0);
    // An archive used from bin stays there and is not copied to the cache.
    EXPECT_FALSE(fs::exists(home.path() / "cache/java" / requirement.archiveName));
}

TEST_F(JavaRuntimeTest, ArchiveWithoutBundleFailsAndLeavesNoExtractionFolder) {
    TempDir work;
    testing::writeFile(work.path() / "readme.txt", "no runtime here");
    const fs::path archive = work.path() / "empty.tar.gz";
    // A well-formed archive without a runtime in it; a broken one would fail while unpacking and
    // not reach the search for java.
    ASSERT_EQ(testing::runProcess({"/usr/bin/tar", "-czf", archive.string(), "-C", work.path().string(), "readme.txt"})
                  .status,
              0);
    server.override = testing::readFile(archive);
    JavaRuntimeRequirement requirement = requirementFor(server);
    // The digest is made to match, so the call gets past the checksum and fails in the extraction
    // step.
    requirement.archiveSHA256 = testing::sha256OfFile(archive);
    try {
        (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
        FAIL();
    } catch (const JavaRuntimeError& error) {
        // The layout of the runtime depends on the platform, and the error text with it;
        // bundleJavaPath tells which one this build expects.
        const std::string expected = JavaRuntimeManager::bundleJavaPath() == "bin/java"
                                         ? "Java runtime extraction failed: no Linux JDK with bin/java found"
                                         : "Java runtime extraction failed: no macOS JDK bundle with "
                                           "Contents/Home/bin/java found";
        EXPECT_EQ(std::string(error.what()), expected);
    }
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        // rfind with start 0 yields 0 only if the name begins with the prefix, so anything but 0
        // is a name that does not.
        EXPECT_NE(entry.path().filename().string().rfind("marrowdale-java-", 0), 0u) << entry.path();
    }
}

// An unset digest is refused before anything is fetched: a download could only be
// thrown away as a mismatch.
TEST_F(JavaRuntimeTest, UnsetArchiveDigestIsRefusedBeforeAnyDownload) {
    // Length alone is not enough: 64 capital letters A are as long as a SHA-256 in hexadecimal and
    // consist of hex digits, yet are refused like the others.
    const std::vector<std::string> unset = {std::string(64, '0'), "", std::string(64, 'A'), "not a digest"};
    for (const std::string& digest : unset) {
        SCOPED_TRACE(digest);
        JavaRuntimeRequirement requirement = requirementFor(server);
        requirement.archiveSHA256 = digest;
        try {
            (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
            FAIL();
        } catch (const JavaRuntimeError& error) {
            EXPECT_EQ(error.kind(), JavaRuntimeError::Case::digestNotConfigured);
            EXPECT_EQ(std::string(error.what()),
                      "Java runtime archive digest is not configured: this build has no "
                      "MARROWDALE_JAVA_ARCHIVE_SHA256, so the archive cannot be verified");
        }
        // The server serves the whole loop, so a request made for an earlier digest would still
        // show here.
        EXPECT_EQ(server.requests(), 0);
        EXPECT_FALSE(fs::exists(home.path() / "cache/java" / requirement.archiveName));
    }
}

// An install that was interrupted (the process killed) leaves an extraction folder and a
// partial download; the next call sweeps both under the runtime lock.
TEST_F(JavaRuntimeTest, LeftoversOfAnInterruptedInstallAreSwept) {
    // The first call leaves a good runtime, so the second has nothing to install. The sweep must
    // therefore happen on the path that only checks as well.
    const JavaRuntimeRequirement requirement = requirementFor(server);
    (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    // The three leftovers differ in place and name: an extraction folder in tmp, a hidden partial
    // download beside the cached archive, and below a hidden temporary file beside the marker.
    const fs::path extraction = home.path() / "tmp/java-extract-0F2C6A1E-5B7D-4C3A-9E8F-1A2B3C4D5E6F";
    const fs::path partial = home.path() / "cache/java" / ("." + requirement.archiveName +
                                                           ".download-0F2C6A1E-5B7D-4C3A-9E8F-1A2B3C4D5E6F");
    testing::writeFile(extraction / "jdk/bin/java", std::string(4096, 'j'));
    testing::writeFile(partial, std::string(4096, 'p'));
    const fs::path marker = home.path() / "java/.current-runtime.txt.tmp-0F2C6A1E-5B7D-4C3A-9E8F-1A2B3C4D5E6F";
    testing::writeFile(marker, "vendor=");
    testing::writeFile(home.path() / "tmp/sync-0F2C6A1E-5B7D-4C3A-9E8F-1A2B3C4D5E6F/mods/a.jar", "a run's");
    (void)JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    EXPECT_FALSE(fs::exists(extraction));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(marker));
    // The partial file's name contains the archive's full name, so the sweep must not take the
    // finished archive along with it.
    EXPECT_TRUE(fs::exists(home.path() / "cache/java" / requirement.archiveName));
    EXPECT_TRUE(fs::exists(home.path() / "tmp/sync-0F2C6A1E-5B7D-4C3A-9E8F-1A2B3C4D5E6F/mods/a.jar"))
        << "a sync run's staging is the run's to sweep";
}

// Bookkeeping after a good verification never costs the player the runtime.
TEST_F(JavaRuntimeTest, AFailedMarkerWriteKeepsTheWorkingRuntime) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    const JavaRuntimeStatus installed = JavaRuntimeManager::ensureInstalled(home.path(), requirement);
    // With the cache gone and the server refusing, the runtime could not be rebuilt, so a call
    // that threw it away would leave the player with none.
    fs::remove(home.path() / "cache/java" / requirement.archiveName);
    server.status = 503;  // offline from now on
    fs::remove(home.path() / "java/current-runtime.txt");
    // The file inside turns the marker's name into a folder that is not empty, which a file cannot
    // replace, so writing the marker must fail.
    testing::writeFile(home.path() / "java/current-runtime.txt/blocker", "a folder where the marker goes");
    // The failure is still reported to the caller; what matters is what is left behind.
    EXPECT_THROW((void)JavaRuntimeManager::ensureInstalled(home.path(), requirement), std::exception);
    EXPECT_TRUE(fs::exists(installed.javaExecutableURL)) << "the working runtime is kept";
    // Still the one request of the first install: the failed write did not set off another
    // download.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(JavaRuntimeManager::verify(installed.javaExecutableURL, requirement).empty(), false);
}

TEST_F(JavaRuntimeTest, VerificationTexts) {
    const JavaRuntimeRequirement requirement = requirementFor(server);
    const fs::path other = home.path() / "other-java";
    // Writes to standard error, as java -version does; the error text below shows that this stream
    // is read.
    makeExecutable(other, "#!/bin/sh\necho 'openjdk version \"21.0.1\" 2023-10-17' >&2\n");
    try {
        (void)JavaRuntimeManager::verify(other, requirement);
        FAIL();
    } catch (const JavaRuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Java runtime verification failed: openjdk version \"21.0.1\" 2023-10-17");
    }
    const fs::path plain = home.path() / "plain-java";
    // Not executable, so there is no output to quote and the message names the path instead.
    testing::writeFile(plain, "not executable");
    try {
        (void)JavaRuntimeManager::verify(plain, requirement);
        FAIL();
    } catch (const JavaRuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), "Java runtime verification failed: " + plain.string() + " is not executable");
    }
    const fs::path alt = home.path() / "alt-java";
    // The version stands here without quotes and on standard output, and is accepted too. The
    // result comes back without the line end that echo adds.
    makeExecutable(alt, "#!/bin/sh\necho 'java version 25.0.3'\n");
    EXPECT_EQ(JavaRuntimeManager::verify(alt, requirement), "java version 25.0.3");
}

class NeoForgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        java = tools.path() / "java";
        // Runs the "jar" as a shell script. After shift 2 the installer script sees only the
        // arguments that follow the jar's path; the scripts below take the game folder from $2.
        makeExecutable(java, "#!/bin/sh\n[ \"$1\" = -jar ] || exit 2\njar=\"$2\"\nshift 2\nexec /bin/sh \"$jar\" \"$@\"\n");
    }
    TempDir tools;
    TempDir game;
    TempDir home;
    ArtifactServer server;
    fs::path java;
};

TEST_F(NeoForgeTest, InstalledVersionFileReturnsAtOnce) {
    NeoForgeClientRequirement requirement = loaderFor(server);
    // No server is meant to answer here, so a call that tried to download would throw and fail the
    // test.
    requirement.downloadURL = "http://127.0.0.1:9/unreachable.jar";
    testing::writeFile(game.path() / "versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json", "{}");
    NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement);
    // An installed loader ends the call before the profile stub is written.
    EXPECT_FALSE(fs::exists(game.path() / "launcher_profiles.json"));

    TempDir other;
    // The library folder alone also counts as proof, without a version file.
    fs::create_directories(other.path() / "libraries/net/neoforged/neoforge/26.1.2.76");
    EXPECT_TRUE(NeoForgeClientInstaller::isInstalled(other.path(), home.path(), requirement));
    EXPECT_FALSE(NeoForgeClientInstaller::isInstalled(home.path(), home.path(), requirement));
}

// An installer run that did not complete (stopped, or ended with a failure) may already
// have written the launcher version file and the library folder: neither proves the loader
// installed then, and the next call runs the installer again. Once a run has completed they
// prove it again, and later calls run nothing.
TEST_F(NeoForgeTest, AnInstallerRunThatDidNotCompleteIsRunAgain) {
    // The test and the script talk through files: the script adds a line to runs at each start and
    // writes started once it waits; the test creates hold or fail to choose how the run ends.
    const fs::path runs = tools.path() / "runs";
    const fs::path started = tools.path() / "started";
    const fs::path hold = tools.path() / "hold";
    const fs::path fail = tools.path() / "fail";
    // Writes both proofs first, then waits (while `hold` is there) or fails (while `fail` is).
    server.override = "#!/bin/sh\n"
                      "echo run >> '" + runs.string() + "'\n"
                      "mkdir -p \"$2/libraries/net/neoforged/neoforge/26.1.2.76\" \"$2/versions/neoforge-26.1.2.76\"\n"
                      "echo '{}' > \"$2/versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json\"\n"
                      "if [ -e '" + fail.string() + "' ]; then echo 'cut short'; exit 1; fi\n"
                      "if [ -e '" + hold.string() + "' ]; then echo $$ > '" + started.string() + "'; sleep 60; fi\n";
    // Written out only to take its digest, so that the served script passes the checksum.
    testing::writeFile(tools.path() / "cut.jar", *server.override);
    NeoForgeClientRequirement requirement = loaderFor(server);
    requirement.installerSHA256 = testing::sha256OfFile(tools.path() / "cut.jar");
    const auto runCount = [&] {
        // Before the first run the file does not exist, which counts as zero runs.
        const std::string text = fs::exists(runs) ? testing::readFile(runs) : "";
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    struct Case {
        const char* name;
        fs::path trigger;
        NeoForgeClientInstallerError::Case error;
    };
    for (const Case& c : {Case{"stopped", hold, NeoForgeClientInstallerError::Case::stopped},
                          Case{"failed", fail, NeoForgeClientInstallerError::Case::installFailed}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own game folder but shares home, so the second case does not start
        // from files the first installer run left.
        TempDir into;
        fs::remove(runs);
        fs::remove(started);
        testing::writeFile(c.trigger, "");
        std::stop_source stopper;
        // The stop comes once the installer waits.
        std::jthread stopping([&] {
            // In the failed case started is never written, so the loop also ends on the stop
            // requested after the call; without that it would run for its full 10 s.
            for (int i = 0; i < 1000 && !fs::exists(started) && !stopper.stop_requested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stopper.request_stop();
        });
        try {
            NeoForgeClientInstaller::ensureInstalled(into.path(), home.path(), java, requirement, stopper.get_token());
            ADD_FAILURE() << "expected the installer run to end unfinished";
        } catch (const NeoForgeClientInstallerError& error) {
            EXPECT_EQ(error.kind(), c.error) << error.what();
        }
        // Ends the helper thread's loop in the failed case; in the stopped case the request was
        // already made and this changes nothing.
        stopper.request_stop();
        stopping = {};
        // With the trigger gone the same script runs to its end on the next call.
        fs::remove(c.trigger);
        EXPECT_EQ(runCount(), 1);
        EXPECT_TRUE(fs::exists(into.path() / "versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json"));
        EXPECT_TRUE(fs::exists(into.path() / "libraries/net/neoforged/neoforge/26.1.2.76"));
        // Both proofs were just found on disk, so a false answer here shows that the unfinished
        // run is remembered apart from them.
        EXPECT_FALSE(NeoForgeClientInstaller::isInstalled(into.path(), home.path(), requirement));

        NeoForgeClientInstaller::ensureInstalled(into.path(), home.path(), java, requirement);
        EXPECT_EQ(runCount(), 2) << "the installer runs again";
        EXPECT_TRUE(NeoForgeClientInstaller::isInstalled(into.path(), home.path(), requirement));
        NeoForgeClientInstaller::ensureInstalled(into.path(), home.path(), java, requirement);
        // The third call adds no line to runs: the completed run is now accepted.
        EXPECT_EQ(runCount(), 2);
    }
}

TEST_F(NeoForgeTest, InstallsIntoANewGameDirectoryWithTheProfileStub) {
    const fs::path newGame = game.path() / "not-yet";
    NeoForgeClientInstaller::ensureInstalled(newGame, home.path(), java, loaderFor(server));
    EXPECT_EQ(testing::readFile(newGame / "launcher_profiles.json"), NeoForgeClientInstaller::kLauncherProfilesStub);
    // Pins the stub's length as well, so that an edit to the constant does not pass unseen through
    // the comparison above, which uses the constant on both sides.
    EXPECT_EQ(std::string(NeoForgeClientInstaller::kLauncherProfilesStub).size(), 55u);
    EXPECT_TRUE(fs::exists(newGame / "versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json"));
    EXPECT_TRUE(fs::exists(home.path() / "cache/neoforge/neoforge-26.1.2.76-installer.jar"));
}

TEST_F(NeoForgeTest, ExistingProfilesFileIsKeptByteForByte) {
    // The uneven spacing is deliberate: parsing the file and writing it again would be likely to
    // change it.
    testing::writeFile(game.path() / "launcher_profiles.json", "{ \"profiles\": {\"mine\": {}} }");
    NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, loaderFor(server));
    EXPECT_EQ(testing::readFile(game.path() / "launcher_profiles.json"), "{ \"profiles\": {\"mine\": {}} }");
}

TEST_F(NeoForgeTest, InstallerThatLeavesNothingFails) {
    server.override = "#!/bin/sh\necho done\n";
    NeoForgeClientRequirement requirement = loaderFor(server);
    // The lambda is called on the spot: it writes the script to a file and returns the path for
    // the digest. The digest must match, or the call would fail before the script ran.
    requirement.installerSHA256 = testing::sha256OfFile([&] {
        testing::writeFile(tools.path() / "noop.jar", *server.override);
        return tools.path() / "noop.jar";
    }());
    try {
        NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement);
        FAIL();
    } catch (const NeoForgeClientInstallerError& error) {
        // The script ends with status 0, so success is judged by the files it leaves, not by its
        // exit status alone.
        EXPECT_EQ(std::string(error.what()),
                  "NeoForge client install failed: installer completed but neoforge-26.1.2.76 was not found in the "
                  "Minecraft launcher versions folder");
    }
}

TEST_F(NeoForgeTest, FailingInstallerReportsItsTrimmedOutput) {
    // The quotes keep the blanks around the text and echo adds a line end; the message expected
    // below has none of them.
    server.override = "#!/bin/sh\necho '  bad things happened  '\nexit 1\n";
    testing::writeFile(tools.path() / "bad.jar", *server.override);
    NeoForgeClientRequirement requirement = loaderFor(server);
    requirement.installerSHA256 = testing::sha256OfFile(tools.path() / "bad.jar");
    try {
        NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement);
        FAIL();
    } catch (const NeoForgeClientInstallerError& error) {
        EXPECT_EQ(std::string(error.what()), "NeoForge client install failed: bad things happened");
    }
}

TEST_F(NeoForgeTest, UnsetInstallerDigestIsRefusedBeforeAnyDownload) {
    NeoForgeClientRequirement requirement = loaderFor(server);
    requirement.installerSHA256 = std::string(64, '0');
    try {
        NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement);
        FAIL();
    } catch (const NeoForgeClientInstallerError& error) {
        EXPECT_EQ(error.kind(), NeoForgeClientInstallerError::Case::digestNotConfigured);
        EXPECT_EQ(std::string(error.what()),
                  "NeoForge installer digest is not configured: this build has no "
                  "MARROWDALE_NEOFORGE_INSTALLER_SHA256, so the installer cannot be verified");
    }
    EXPECT_EQ(server.requests(), 0);
    // Already installed: nothing to verify, nothing refused.
    testing::writeFile(game.path() / "versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json", "{}");
    // The digest is still unset here, so the look for an installed loader has to come before the
    // digest check.
    NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement);
}

// The same for the installer: a folder in bin and a FIFO in the cache are moved aside.
TEST_F(NeoForgeTest, WhatIsNoFileAtTheInstallersPlaceIsQuarantinedAndTheInstallerDownloaded) {
    const NeoForgeClientRequirement requirement = loaderFor(server);
    putInTheWay(home.path() / "bin" / requirement.installerName, false);
    putInTheWay(home.path() / "cache/neoforge" / requirement.installerName, true);
    EXPECT_NO_THROW(NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement));
    // Things stand in the way in both places, yet there is one download: neither is mistaken for
    // an installer.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(NeoForgeClientInstaller::isInstalled(game.path(), home.path(), requirement));
    expectKept(quarantinedFrom(home.path() / "bin", requirement.installerName), false);
    expectKept(quarantinedFrom(home.path() / "cache/neoforge", requirement.installerName), true);
}

// The installer reads launcher_profiles.json: a FIFO there would hold it until its time
// limit, so the step fails first, naming the file, and leaves it alone.
TEST_F(NeoForgeTest, ALauncherProfilesFIFOFailsTheStepBeforeTheInstallerRuns) {
    const fs::path profiles = game.path() / "launcher_profiles.json";
    putInTheWay(profiles, true);
    try {
        NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, loaderFor(server));
        FAIL();
    } catch (const NeoForgeClientInstallerError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "NeoForge client install failed: " + profiles.string() + " is not a regular file");
    }
    EXPECT_FALSE(fs::exists(game.path() / "versions"));
    // Unlike a thing in the cache or in bin, this one stays at its place and is not moved to
    // quarantine.
    expectKept(profiles, true);
}

TEST_F(NeoForgeTest, CacheAndDownloadDigests) {
    const NeoForgeClientRequirement requirement = loaderFor(server);
    // The old content does not match the digest, so the cached file is replaced by a download, the
    // one request counted below.
    testing::writeFile(home.path() / "cache/neoforge" / requirement.installerName, "old");
    NeoForgeClientInstaller::ensureInstalled(game.path(), home.path(), java, requirement);
    EXPECT_EQ(server.requests(), 1);

    // The first home now caches a good installer and the first game has the loader, so the failing
    // downloads need fresh folders to reach the server.
    TempDir game2;
    TempDir home2;
    server.override = "tampered";
    try {
        NeoForgeClientInstaller::ensureInstalled(game2.path(), home2.path(), java, requirement);
        FAIL();
    } catch (const NeoForgeClientInstallerError& error) {
        EXPECT_EQ(std::string(error.what()), "NeoForge installer checksum mismatch: neoforge-26.1.2.76-installer.jar");
    }
    EXPECT_FALSE(fs::exists(home2.path() / "cache/neoforge" / requirement.installerName));

    // The override is still set, but the server looks at the status first and answers 404. The
    // rejected file was removed from the cache, so this call has to ask the server again.
    server.status = 404;
    try {
        NeoForgeClientInstaller::ensureInstalled(game2.path(), home2.path(), java, requirement);
        FAIL();
    } catch (const NeoForgeClientInstallerError& error) {
        EXPECT_EQ(std::string(error.what()), "NeoForge installer download failed: " + requirement.downloadURL);
    }
}

}  // namespace
}  // namespace marrowdale::client
