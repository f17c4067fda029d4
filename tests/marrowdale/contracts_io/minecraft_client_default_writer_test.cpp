/*
 * Runs the writer that merges managed client defaults into a Minecraft game directory and checks
 * the files it leaves behind. The first tests cover single steps (one key line, the physics
 * configuration, the launcher profile, the server entry), and the apply tests then run the whole
 * sequence on a folder and compare it with fixture trees. Two things are checked throughout: what
 * a player wrote is kept or backed up beside the file before it is lost, and a failing step leaves
 * its file as it was. Most cases work in a temporary folder of their own and pass a fixed time, so
 * that backup names are predictable.
 */
#include "marrowdale/contracts/minecraft_client_default_writer.h"

#include "marrowdale/contracts/servers_dat.h"
#include "marrowdale/contracts/settings_json.h"
#include "marrowdale/platform/platform_error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>

namespace marrowdale::contracts {
namespace {

namespace fs = std::filesystem;
namespace Writer = MinecraftClientDefaultWriter;
using testing::fixturePath;
using testing::readBytes;
using testing::readText;
using testing::TempFolder;
using testing::writeText;

// The values here end up in the files that the apply and server entry tests compare with stored
// fixtures, so a change to one of them needs the matching change in the expected files and in the
// literal strings below.
MinecraftClientDefaults testDefaults() {
    MinecraftClientDefaults defaults;
    defaults.shaderPack = "BSL_v10.1.3.zip";
    defaults.resourcePacks = {"vanilla", "file/Marrowdale-Pack.zip"};
    // The memory size is given in bytes: 16ULL << 30 is 16 GiB. Fixing it keeps the arguments the
    // same on every machine the tests run on.
    defaults.javaArguments = MinecraftClientDefaults::recommendedJavaArguments(16ULL << 30);
    defaults.javaExecutablePath = "/Users/ann/Library/Application Support/Marrowdale/java/current/bin/java";
    defaults.loaderVersion = "21.1.77";
    defaults.serverName = "Marrowdale";
    defaults.serverAddress = "play.marrowdale.example";
    defaults.physicsMobType = 2;
    return defaults;
}

// Every file below `root`, relative, except backups.
std::set<std::string> filesBelow(const fs::path& root) {
    // Backups are left out because their names can carry the time of the run, which no stored tree
    // could match. Tests that care about them ask backupsIn() separately. Empty folders do not
    // show up either, since only regular files are collected.
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file() && relative.find(".marrowdale-backup-") == std::string::npos) {
            files.insert(relative);
        }
    }
    return files;
}

// Looks at one folder only, not below it, so callers pass the folder that holds the settings file.
// The iteration order is unspecified, which is why callers check the count before they use the
// first element. A missing folder makes the iterator throw.
std::vector<fs::path> backupsIn(const fs::path& folder) {
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".marrowdale-backup-") != std::string::npos) {
            backups.push_back(entry.path());
        }
    }
    return backups;
}

// The sets of names are compared first, so the loop never reads a file that only one tree has. The
// ASSERT leaves just this helper: the calling test goes on after a mismatch.
void expectSameTree(const fs::path& expected, const fs::path& actual) {
    ASSERT_EQ(filesBelow(expected), filesBelow(actual));
    for (const auto& file : filesBelow(expected)) {
        EXPECT_EQ(readText(actual / file), readText(expected / file)) << file;
    }
}

TEST(ClientDefaultsTest, HeapAndJavaArgumentsFollowMemory) {
    // The boundary is 9 GiB, inclusive: 9 * 1073741824 = 9663676416 bytes still gives 6, and one
    // byte more gives 8.
    EXPECT_EQ(MinecraftClientDefaults::recommendedHeapGB(9663676416ULL), 6);
    EXPECT_EQ(MinecraftClientDefaults::recommendedHeapGB(9663676417ULL), 8);
    // 8 GiB lies under that boundary, so the heap part is -Xmx6G. The whole string is compared, so
    // the order of the flags counts too.
    EXPECT_EQ(MinecraftClientDefaults::recommendedJavaArguments(8ULL << 30),
              "-Xmx6G -XX:+UnlockExperimentalVMOptions -XX:+UseG1GC -XX:G1NewSizePercent=20 "
              "-XX:G1ReservePercent=20 -XX:MaxGCPauseMillis=50 -XX:G1HeapRegionSize=32M");
    const MinecraftClientDefaults defaults;
    EXPECT_EQ(defaults.irisProperties.size(), 7u);
    EXPECT_EQ(defaults.irisProperties.at("maxShadowRenderDistance"), "32");
    EXPECT_EQ(defaults.configProperties.at("config/untitledduckmod-server.toml").size(), 2u);
    EXPECT_EQ(testDefaults(), testDefaults());
    auto other = testDefaults();
    // The change sits two maps deep, in a value under a file name, so the comparison has to reach
    // into the nested maps to see it.
    other.configProperties["config/forge-client.toml"]["showLoadWarnings"] = "true";
    EXPECT_NE(other, testDefaults());
}

// The table fixes these rules. An absent key is appended after a newline, even to an empty file,
// so "" becomes "\nb=2" and "a=1\n" gains a blank line. A matching line keeps its indentation and
// loses the rest, a trailing note included. Later lines with the same key are dropped:
// "b=1\nx\n\tb=9" becomes "b=2\nx". The separator must follow the key directly, so "b =1" does not
// match. CRLF endings and bytes that are not UTF-8 pass through unchanged.
TEST(SetLineTest, EditsKeyLinesAsTheGameExpects) {
    const struct {
        const char* before; // nullptr: no file
        const char* key;
        const char* separator;
        const char* value;
        const char* after;
    } cases[] = {
        {nullptr, "shaderPack", "=", "x.zip", "\nshaderPack=x.zip"},
        {"", "b", "=", "2", "\nb=2"},
        {"a=1\n", "b", "=", "2", "a=1\n\nb=2"},
        {"a=1", "b", "=", "2", "a=1\nb=2"},
        {"  b=old # note\nc=3\n", "b", "=", "2", "  b=2\nc=3\n"},
        {"b=1\nx\n\tb=9", "b", "=", "2", "b=2\nx"},
        {"b =1", "b", "=", "2", "b =1\nb=2"},
        {"shaderPackX=x", "shaderPack", "=", "y", "shaderPackX=x\nshaderPack=y"},
        {"fov:0.5\r\nlang:en_us\r\n", "lang", ":", "de_de", "fov:0.5\r\nlang:de_de\r\n"},
        {"\xFF\xFEraw\nkey=1\n", "key", "=", "2", "\xFF\xFEraw\nkey=2\n"},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        const fs::path file = folder.path() / "sub" / "file.txt";
        std::error_code ignored;
        // Each case starts without the file the previous one left. The error_code overload reports
        // trouble instead of throwing.
        fs::remove(file, ignored);
        if (c.before != nullptr) {
            writeText(file, c.before);
        }
        // In the first case nothing has created "sub" yet, so this call must make the folder as
        // well as the file.
        Writer::setLine(file, c.key, c.separator, c.value);
        EXPECT_EQ(readText(file), c.after) << (c.before ? c.before : "(missing)");
    }
}

TEST(SetLineTest, UnreadableFileIsNotReplaced) {
    if (::geteuid() == 0) {
        // root reads any file; a folder in place of the file fails the same way.
        TempFolder folder;
        fs::create_directories(folder.path() / "options.txt");
        EXPECT_THROW(Writer::setLine(folder.path() / "options.txt", "a", "=", "1"), std::exception);
        EXPECT_TRUE(fs::is_directory(folder.path() / "options.txt"));
        return;
    }
    TempFolder folder;
    writeText(folder.path() / "options.txt", "keep=me\n");
    ::chmod((folder.path() / "options.txt").c_str(), 0);
    // Mode 0 takes the read permission from the owner too. If the failed read were taken for a
    // missing file, the player's lines would be replaced by the one new line.
    EXPECT_THROW(Writer::setLine(folder.path() / "options.txt", "a", "=", "1"), MinecraftClientDefaultWriterError);
    ::chmod((folder.path() / "options.txt").c_str(), 0644);
    // The mode has to be restored before this check, which reads the file itself.
    EXPECT_EQ(readText(folder.path() / "options.txt"), "keep=me\n");
}

TEST(MinecraftStringArrayTest, QuotesAndEscapes) {
    EXPECT_EQ(Writer::minecraftStringArray({}), "[]");
    EXPECT_EQ(Writer::minecraftStringArray({"vanilla", "file/A.zip"}), "[\"vanilla\",\"file/A.zip\"]");
    // The input is the four characters a, backslash, quote, b. The backslash is doubled and the
    // quote gets a backslash of its own, so three backslashes stand before the quote in the
    // output.
    EXPECT_EQ(Writer::minecraftStringArray({"a\\\"b"}), "[\"a\\\\\\\"b\"]");
}

TEST(PhysicsConfigTest, EmptyFileBecomesTheManagedObject) {
    TempFolder folder;
    const fs::path file = folder.path() / "config" / "physicsmod" / "physics_client_config.json";
    // An empty file holds nothing to lose, so it is treated as an empty object and no backup is
    // expected. An empty servers.dat is handled differently: it is backed up, as the server entry
    // tests show.
    writeText(file, "");
    Writer::setPhysicsMobType(5, folder.path());
    EXPECT_EQ(readText(file), "{\n  \"jointBlood\": 1.0,\n  \"mobSettings\": {\n    \"Physics Type\": 5\n  }\n}");
    EXPECT_TRUE(backupsIn(file.parent_path()).empty());
}

TEST(PhysicsConfigTest, UnparsableFileIsBackedUpBeforeItIsReplaced) {
    TempFolder folder;
    const fs::path file = folder.path() / "config" / "physicsmod" / "physics_client_config.json";
    // The first text is cut off in the middle of an object. The second is valid JSON whose root is
    // an array, which cannot hold the managed keys, so it takes the same way.
    for (const char* broken : {"{\"mobSettings\": {", "[1, 2]"}) {
        // Both rounds use the same time and therefore the same backup name. The folder is cleared
        // because a backup left by the first round would make the second one fail.
        fs::remove_all(file.parent_path());
        writeText(file, broken);
        const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
        Writer::setPhysicsMobType(1, folder.path(), now);
        // The colons of the time are left out of the name: 05:16:07 becomes 051607.
        const fs::path backup = file.parent_path() / "physics_client_config.json.marrowdale-backup-2025-03-04T051607Z";
        ASSERT_TRUE(fs::exists(backup)) << broken;
        EXPECT_EQ(readText(backup), broken);
        EXPECT_EQ(readText(file), "{\n  \"jointBlood\": 1.0,\n  \"mobSettings\": {\n    \"Physics Type\": 1\n  }\n}");
    }
}

TEST(LauncherProfileTest, KeepsJavaDirWhenNoPathIsGiven) {
    TempFolder folder;
    const fs::path file = folder.path() / "launcher_profiles.json";
    // An absent path and an empty one must act alike: neither may overwrite or remove the javaDir
    // already in the profile.
    for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional<std::string>("")}) {
        writeText(file, R"({"profiles":{"NeoForge":{"javaDir":"/opt/java/bin/java"}}})");
        auto defaults = testDefaults();
        defaults.javaExecutablePath = path;
        defaults.javaArguments = "-Xmx6G";
        Writer::setLauncherProfile(defaults, folder.path());
        // The exact text also fixes the output format: keys sorted, two spaces per level, slashes
        // escaped as \/. The version id is "neoforge-" followed by the loader version, here
        // 21.1.77.
        EXPECT_EQ(readText(file), "{\n  \"profiles\": {\n    \"NeoForge\": {\n"
                                  "      \"javaArgs\": \"-Xmx6G\",\n"
                                  "      \"javaDir\": \"\\/opt\\/java\\/bin\\/java\",\n"
                                  "      \"lastVersionId\": \"neoforge-21.1.77\",\n"
                                  "      \"name\": \"NeoForge\",\n      \"type\": \"custom\"\n    }\n  }\n}");
    }
}

TEST(LauncherProfileTest, UnparsableProfilesAreBackedUpNotLost) {
    TempFolder folder;
    const fs::path file = folder.path() / "launcher_profiles.json";
    const std::string broken = R"({"profiles":{"Mine":{"name":"Mine"}},)";
    writeText(file, broken);
    const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
    Writer::setLauncherProfile(testDefaults(), folder.path(), now);
    EXPECT_EQ(readText(folder.path() / "launcher_profiles.json.marrowdale-backup-2025-03-04T051607Z"), broken);
    EXPECT_NE(readText(file).find("\"NeoForge\""), std::string::npos);

    // A second failure within the same second cannot overwrite that backup.
    writeText(file, "not json");
    // The same time gives the same backup path, which the first call has already filled. The
    // backup comes before the rewrite, so its failure stops the step while the file still holds
    // "not json".
    EXPECT_THROW(Writer::setLauncherProfile(testDefaults(), folder.path(), now), platform::PlatformError);
    EXPECT_EQ(readText(file), "not json");
}

// Values the writer does not set keep their exact text: numbers are not re-spelled.
TEST(LauncherProfileTest, ValuesTheWriterDoesNotSetKeepTheirExactText) {
    TempFolder folder;
    const fs::path file = folder.path() / "launcher_profiles.json";
    // These are spellings that a round trip through a number type would lose. 18446744073709551616
    // is 2^64, one more than an unsigned 64-bit integer can hold, the long ones exceed the
    // precision of a double, and 1e5 or 1.0 could come back as 100000 or 1.
    const std::vector<std::string> numbers = {"123456789012345678901234567890", "-98765432109876543210987654321",
                                              "0.1", "1.0", "1e5", "2.5E-3", "-0.0", "18446744073709551616",
                                              "3.14159265358979323846264338327950288"};
    std::string input = R"({"settings":{"crashAssistance":true},"clientToken":"abc/def","numbers":[)";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        input += (i ? "," : "") + numbers[i];
    }
    input += R"(],"profiles":{"Mine":{"lastUsed":1.7e12,"icon":"Grass"}},"version":3})";
    writeText(file, input);
    Writer::setLauncherProfile(testDefaults(), folder.path());
    const std::string out = readText(file);
    for (const std::string& number : numbers) {
        // The newline and four spaces tie the match to the start of an array element, two levels
        // deep, so the digits cannot be found inside some other value.
        EXPECT_NE(out.find("\n    " + number), std::string::npos) << number << "\n" << out;
    }
    EXPECT_NE(out.find("\"lastUsed\": 1.7e12"), std::string::npos) << out;
    EXPECT_NE(out.find("\"version\": 3"), std::string::npos);
    // Strings keep their value but not necessarily their spelling: the slash in abc/def is written
    // as \/, which JSON reads as the same character.
    EXPECT_NE(out.find("\"clientToken\": \"abc\\/def\""), std::string::npos);
    EXPECT_NE(out.find("\"lastVersionId\": \"neoforge-21.1.77\""), std::string::npos);
    EXPECT_TRUE(backupsIn(folder.path()).empty()) << "nothing was lost, so nothing needed a backup";

    // The same holds for the physics configuration.
    const fs::path physics = folder.path() / "config" / "physicsmod" / "physics_client_config.json";
    writeText(physics, R"({"jointBlood":0.30000000000000004,"gravity":9.80665e0,"mobSettings":{"x":1e-7}})");
    Writer::setPhysicsMobType(3, folder.path());
    // jointBlood keeps the player's number here, whereas the empty file above received 1.0: the
    // default is filled in only where the key is absent. "Physics Type" is set in either case.
    EXPECT_EQ(readText(physics), "{\n  \"gravity\": 9.80665e0,\n  \"jointBlood\": 0.30000000000000004,\n"
                                 "  \"mobSettings\": {\n    \"Physics Type\": 3,\n    \"x\": 1e-7\n  }\n}");
}

// A rewrite that cannot keep every value (a key written twice keeps only its last
// value) is made only after a backup of the file as it was.
TEST(LauncherProfileTest, ARewriteThatWouldDropAValueIsBackedUpFirst) {
    TempFolder folder;
    const fs::path file = folder.path() / "launcher_profiles.json";
    // The key "A" appears twice in one object. The text parses, but writing it back would drop the
    // first profile, so parsing without an error is not enough to skip the backup.
    const std::string input = R"({"profiles":{"A":{"name":"first"},"A":{"name":"second"}},"version":3})";
    writeText(file, input);
    const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
    Writer::setLauncherProfile(testDefaults(), folder.path(), now);
    EXPECT_EQ(readText(folder.path() / "launcher_profiles.json.marrowdale-backup-2025-03-04T051607Z"), input);
    EXPECT_NE(readText(file).find("\"NeoForge\""), std::string::npos);
}

// A player's value where the writer needs an object of its own is replaced only after a
// backup of the file as it was.
TEST(LauncherProfileTest, AReplacedContainerIsBackedUpFirst) {
    struct Case {
        const char* file;
        std::string input;
        // True where a value of another type stands in the place of a needed object and is lost.
        // Where the object exists already, as with {"icon":"Grass"}, the managed keys are merged
        // into it and no backup is made.
        bool backedUp;
    };
    const std::vector<Case> cases = {
        {"launcher_profiles.json", R"({"profiles":["mine"],"version":3})", true},
        {"launcher_profiles.json", R"({"profiles":{"NeoForge":"my own notes"}})", true},
        {"launcher_profiles.json", R"({"profiles":{"NeoForge":{"icon":"Grass"}}})", false},
        {"config/physicsmod/physics_client_config.json", R"({"mobSettings":3,"gravity":1})", true},
        {"config/physicsmod/physics_client_config.json", R"({"mobSettings":{"x":1}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TempFolder folder;
        const fs::path file = folder.path() / c.file;
        writeText(file, c.input);
        const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
        if (std::string(c.file) == "launcher_profiles.json") {
            Writer::setLauncherProfile(testDefaults(), folder.path(), now);
        } else {
            Writer::setPhysicsMobType(3, folder.path(), now);
        }
        const auto backups = backupsIn(file.parent_path());
        // The count is checked in both directions, since a needless backup is a failure as well.
        // The ASSERT also protects the access to backups[0].
        ASSERT_EQ(backups.size(), c.backedUp ? 1u : 0u);
        if (c.backedUp) {
            EXPECT_EQ(readText(backups[0]), c.input);
        }
    }
}

// Nesting is bounded: a document deeper than any settings file does not parse, and takes
// the backup road of any unparsable file instead of exhausting the stack.
TEST(SettingsJSONDepthTest, DeepDocumentsTakeTheBackupRoad) {
    struct Case {
        const char* file;
        std::size_t depth;  // of the whole document, the root object included
        bool backedUp;
    };
    // The last three cases sit on the limit itself: a depth equal to kSettingsJSONMaxDepth still
    // parses, and one more does not. They are written in terms of the constant, so they follow it
    // when it changes.
    const std::vector<Case> cases = {
        {"launcher_profiles.json", 5000, true},
        {"config/physicsmod/physics_client_config.json", 5000, true},
        {"launcher_profiles.json", kSettingsJSONMaxDepth + 1, true},
        {"launcher_profiles.json", kSettingsJSONMaxDepth, false},
        {"config/physicsmod/physics_client_config.json", kSettingsJSONMaxDepth, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " depth " + std::to_string(c.depth));
        TempFolder folder;
        const fs::path file = folder.path() / c.file;
        // The root object counts as one level, so depth - 1 arrays go inside it. A depth of 3
        // gives {"deep":[[]]}.
        std::string input = "{\"deep\":" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
        writeText(file, input);
        const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
        if (std::string(c.file) == "launcher_profiles.json") {
            Writer::setLauncherProfile(testDefaults(), folder.path(), now);
        } else {
            Writer::setPhysicsMobType(3, folder.path(), now);
        }
        const auto backups = backupsIn(file.parent_path());
        ASSERT_EQ(backups.size(), c.backedUp ? 1u : 0u);
        const std::string out = readText(file);
        if (c.backedUp) {
            EXPECT_EQ(readText(backups[0]), input);
            // After the backup the writer starts from an empty document, so nothing of the old
            // content may remain. In the other branch the player's key must still be there.
            EXPECT_EQ(out.find("deep"), std::string::npos);
        } else {
            EXPECT_NE(out.find("\"deep\""), std::string::npos);
        }
    }
}

// A JSON settings file that cannot be read is left alone and named in the error.
TEST(SettingsJSONUnreadableTest, TheErrorNamesTheFileAndTheReason) {
    for (const char* name : {"launcher_profiles.json", "config/physicsmod/physics_client_config.json"}) {
        SCOPED_TRACE(name);
        TempFolder folder;
        const fs::path file = folder.path() / name;
        // The inner folder also keeps the obstacle from being empty, and finding it afterwards
        // shows that the writer did not clear the way for its own file.
        fs::create_directories(file / "in-the-way");  // a folder where the file belongs: read() fails
        try {
            if (std::string(name) == "launcher_profiles.json") {
                Writer::setLauncherProfile(testDefaults(), folder.path());
            } else {
                Writer::setPhysicsMobType(3, folder.path());
            }
            FAIL();
        } catch (const MinecraftClientDefaultWriterError& error) {
            EXPECT_EQ(error.kind(), MinecraftClientDefaultWriterError::Case::unreadableFile);
            // The reason is the system's text for EISDIR, and the path is the complete one, not
            // just the file name.
            EXPECT_EQ(std::string(error.what()),
                      "cannot read settings file " + file.string() + ": Is a directory (the file was left unchanged)");
        }
        EXPECT_TRUE(fs::exists(file / "in-the-way"));
        EXPECT_TRUE(backupsIn(file.parent_path()).empty());
    }
}

TEST(ServerEntryTest, MissingFileBecomesTheOneServerFileWithoutBackup) {
    TempFolder folder;
    Writer::ensureServerEntry(testDefaults(), folder.path());
    EXPECT_EQ(readBytes(folder.path() / "servers.dat"), readBytes(fixturePath("servers_dat/single_server.expected.dat")));
    EXPECT_TRUE(backupsIn(folder.path()).empty());
}

TEST(ServerEntryTest, PresentServerLeavesTheFileUntouched) {
    TempFolder folder;
    fs::copy_file(fixturePath("servers_dat/present_mixed_case.dat"), folder.path() / "servers.dat");
    Writer::ensureServerEntry(testDefaults(), folder.path());
    // Byte equality shows that the server was recognised as present. Otherwise an entry would have
    // been appended and a backup made.
    EXPECT_EQ(readBytes(folder.path() / "servers.dat"), readBytes(fixturePath("servers_dat/present_mixed_case.dat")));
    EXPECT_TRUE(backupsIn(folder.path()).empty());
}

TEST(ServerEntryTest, AppendsAfterABackup) {
    TempFolder folder;
    fs::copy_file(fixturePath("servers_dat/other_port.dat"), folder.path() / "servers.dat");
    const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
    Writer::ensureServerEntry(testDefaults(), folder.path(), now);
    EXPECT_EQ(readBytes(folder.path() / "servers.dat"), readBytes(fixturePath("servers_dat/other_port.appended.dat")));
    EXPECT_EQ(readBytes(folder.path() / "servers.dat.marrowdale-backup-2025-03-04T051607Z"),
              readBytes(fixturePath("servers_dat/other_port.dat")));
    EXPECT_EQ(backupsIn(folder.path()).size(), 1u);
}

TEST(ServerEntryTest, UnreadableFilesAreBackedUpAndReplaced) {
    const std::vector<std::uint8_t> emptyFile;
    const std::string noList = "\x0a\x00\x00\x03\x00\x01x\x00\x00\x00\x01\x00";
    const std::vector<std::uint8_t> elementTypeZero{0x0A, 0x00, 0x00, 0x09, 0x00, 0x07, 's', 'e', 'r', 'v',
                                                    'e',  'r',  's',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<std::vector<std::uint8_t>> inputs{
        emptyFile, std::vector<std::uint8_t>(noList.begin(), noList.end()), elementTypeZero,
        readBytes(fixturePath("servers_dat/truncated_entries.dat"))};
    for (const auto& input : inputs) {
        TempFolder folder;
        writeText(folder.path() / "servers.dat", std::string(input.begin(), input.end()));
        Writer::ensureServerEntry(testDefaults(), folder.path());
        EXPECT_EQ(readBytes(folder.path() / "servers.dat"),
                  readBytes(fixturePath("servers_dat/single_server.expected.dat")));
        const auto backups = backupsIn(folder.path());
        // Each input leaves one backup, the empty file included, and the result is the same file
        // that a missing servers.dat would get.
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(readBytes(backups[0]), input);
        // servers.dat.marrowdale-backup-yyyy-MM-ddTHHmmssZ
        const std::string stamp = backups[0].filename().string().substr(std::string("servers.dat.marrowdale-backup-").size());
        // No time is passed in this test, so only the shape of the stamp can be checked.
        // 2025-03-04T051607Z has 10 + 1 + 6 + 1 = 18 characters, with T at index 10 and Z at index
        // 17. The length comes first because the next checks index into the string.
        ASSERT_EQ(stamp.size(), 18u) << stamp;
        EXPECT_EQ(stamp[10], 'T');
        EXPECT_EQ(stamp[17], 'Z');
        EXPECT_EQ(stamp.find(':'), std::string::npos);
    }
}

TEST(ServerEntryTest, FailedBackupLeavesServersDatUnchanged) {
    TempFolder folder;
    fs::copy_file(fixturePath("servers_dat/two_servers.dat"), folder.path() / "servers.dat");
    const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
    // Occupies the exact path the writer will choose for this time. The backup must refuse to
    // overwrite it, and without a backup the entry must not be added.
    writeText(Writer::backupPath(folder.path() / "servers.dat", now), "an earlier backup");
    EXPECT_THROW(Writer::ensureServerEntry(testDefaults(), folder.path(), now), platform::PlatformError);
    EXPECT_EQ(readBytes(folder.path() / "servers.dat"), readBytes(fixturePath("servers_dat/two_servers.dat")));
    EXPECT_EQ(readText(Writer::backupPath(folder.path() / "servers.dat", now)), "an earlier backup");
}

TEST(ApplyTest, EmptyGameDirectoryMatchesTheExpectedTree) {
    TempFolder folder;
    // None of these three folders exists yet, so apply() has to create the whole path.
    const fs::path game = folder.path() / "not" / "yet" / "minecraft";
    Writer::apply(testDefaults(), game);
    expectSameTree(fixturePath("game_directory/empty.expected"), game);
    // The tree comparison skips backups, so an unwanted one would be noticed only here.
    EXPECT_TRUE(backupsIn(game).empty());
}

TEST(ApplyTest, PlayerSettingsAreKeptAndOnlyManagedKeysChange) {
    TempFolder folder;
    const fs::path game = folder.path() / "minecraft";
    fs::copy(fixturePath("game_directory/existing.input"), game, fs::copy_options::recursive);
    Writer::apply(testDefaults(), game);
    expectSameTree(fixturePath("game_directory/existing.expected"), game);
    const auto backups = backupsIn(game);
    // backupsIn() lists the top folder only, which is where servers.dat lies.
    ASSERT_EQ(backups.size(), 1u); // servers.dat only: the JSON files were readable
    EXPECT_EQ(readBytes(backups[0]), readBytes(fixturePath("game_directory/existing.input/servers.dat")));

    // A second run changes nothing and makes no backup.
    Writer::apply(testDefaults(), game);
    expectSameTree(fixturePath("game_directory/existing.expected"), game);
    EXPECT_EQ(backupsIn(game).size(), 1u);
}

TEST(ApplyTest, StopsAtTheFirstFailure) {
    TempFolder folder;
    const fs::path game = folder.path() / "minecraft";
    fs::create_directories(game / "optionsshaders.txt"); // a folder where the file belongs
    EXPECT_THROW(Writer::apply(testDefaults(), game), std::exception);
    // The steps run in order and are not rolled back: options.txt was complete before
    // optionsshaders.txt failed, and the files checked below come later. Both lines start with a
    // newline because each key was appended to a file that lacked it.
    EXPECT_EQ(readText(game / "options.txt"),
              "\nresourcePacks:[\"vanilla\",\"file/Marrowdale-Pack.zip\"]\nincompatibleResourcePacks:[]");
    EXPECT_FALSE(fs::exists(game / "config" / "iris.properties"));
    EXPECT_FALSE(fs::exists(game / "servers.dat"));
}

// A player's link at a settings file (one options.txt shared by several game folders)
// stays a link: the file it names, outside the game folder here, gets exactly what a
// plain file would get, and its backup is made beside it. A second run changes nothing
// and writes nothing.
TEST(ApplyTest, ALinkAtASettingsFileStaysAndTheFileItNamesIsWritten) {
    const std::map<std::string, std::string> players{
        {"options.txt", "fov:0.5\nresourcePacks:[\"old\"]\n"},
        {"optionsshaders.txt", "shaderPack=old.zip\n"},
        {"config/iris.properties", "enableShaders=false\n"},
        {"config/neoforge-client.toml", "showLoadWarnings=true\n"},
        {"launcher_profiles.json", R"({"profiles":{"a":{"name":"A"}},"settings":{"x":1}})"},
        {"config/physicsmod/physics_client_config.json", R"({"mobSettings":{"Physics Type":1}})"},
        {"servers.dat", std::string(reinterpret_cast<const char*>(readBytes(fixturePath("servers_dat/other_port.dat")).data()),
                                    readBytes(fixturePath("servers_dat/other_port.dat")).size())},
    };
    TempFolder folder;
    const fs::path plain = folder.path() / "plain";
    const fs::path game = folder.path() / "linked";
    const fs::path shared = folder.path() / "shared";
    // Each file is set up twice: as a plain file, which later serves as the reference, and as a
    // link to a copy in the shared folder. That folder is flat, which works because the file names
    // differ from each other even without their folders.
    for (const auto& [name, text] : players) {
        writeText(plain / name, text);
        const fs::path target = shared / fs::path(name).filename();
        writeText(target, text);
        fs::create_directories((game / name).parent_path());
        fs::create_symlink(target, game / name);
    }
    const auto now = platform::parseInternetDateTime("2025-03-04T05:16:07Z").value();
    Writer::apply(testDefaults(), plain);
    Writer::apply(testDefaults(), game);
    Writer::ensureServerEntry(testDefaults(), game, now);  // nothing left to do: no second backup

    std::map<std::string, ino_t> inodes;
    for (const auto& [name, text] : players) {
        SCOPED_TRACE(name);
        const fs::path target = shared / fs::path(name).filename();
        ASSERT_TRUE(fs::is_symlink(game / name)) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(game / name), target);
        EXPECT_EQ(readBytes(target), readBytes(plain / name));
        // Guards against an empty success: had the writer done nothing, the link would be intact
        // too. Each starting text must therefore differ from what the writer wants.
        EXPECT_NE(readText(target), text);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Replacing a file by renaming a new one over it gives the path another inode number, so
        // the numbers kept here can reveal a rewrite that leaves the content the same.
        inodes[name] = st.st_ino;
    }
    // The backup belongs beside the file that was changed, not beside the link.
    EXPECT_TRUE(backupsIn(game).empty());
    const auto backups = backupsIn(shared);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].filename().string().rfind("servers.dat.marrowdale-backup-", 0), 0u);
    EXPECT_EQ(readText(backups[0]), players.at("servers.dat"));

    // Nothing changes on a second run: no file is written again.
    const std::size_t entries = static_cast<std::size_t>(std::distance(fs::directory_iterator(shared), {}));
    Writer::apply(testDefaults(), game);
    for (const auto& [name, text] : players) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((shared / fs::path(name).filename()).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inodes[name]) << "rewritten though nothing changed";
        EXPECT_TRUE(fs::is_symlink(game / name));
    }
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(shared), {})), entries);
}

// A link that leads nowhere names no file to write: it is left as it is, and the step
// fails naming it.
TEST(SetLineTest, ALinkThatLeadsNowhereIsLeftAsItIs) {
    TempFolder folder;
    const fs::path link = folder.path() / "options.txt";
    // The folder of the target is missing as well. A path with no entry at all would simply get a
    // new file, so the writer has to tell the two situations apart.
    fs::create_symlink(folder.path() / "unmounted" / "options.txt", link);
    try {
        Writer::setLine(link, "a", "=", "1");
        FAIL() << "expected the step to fail";
    } catch (const MinecraftClientDefaultWriterError& error) {
        // rfind with position 0 tests for a prefix, so the reason after the colon is left open.
        // The message names the link, the path the caller passed, not its target.
        EXPECT_EQ(std::string(error.what()).rfind("cannot read settings file " + link.string() + ": ", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(folder.path() / "unmounted"));
}

// A settings file larger than any settings file (a sparse file of two terabytes) is not
// read into memory: the step fails with a clear error naming it, and leaves it alone.
TEST(SettingsFileLimitTest, ALargerFileFailsTheStepNamingIt) {
    struct Case {
        const char* name;
        // The size in bytes that the error message must quote: 1 << 20 is 1048576 for the first
        // two files, 16 << 20 is 16777216 for the other two.
        std::size_t limit;
        std::function<void(const fs::path& game)> write;
    };
    const Case cases[] = {
        {"options.txt", std::size_t{1} << 20,
         [](const fs::path& game) { Writer::setLine(game / "options.txt", "a", ":", "1"); }},
        {"config/physicsmod/physics_client_config.json", std::size_t{1} << 20,
         [](const fs::path& game) { Writer::setPhysicsMobType(3, game); }},
        {"launcher_profiles.json", std::size_t{16} << 20,
         [](const fs::path& game) { Writer::setLauncherProfile(testDefaults(), game); }},
        {"servers.dat", std::size_t{16} << 20,
         [](const fs::path& game) { Writer::ensureServerEntry(testDefaults(), game); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path file = folder.path() / c.name;
        writeText(file, "x");
        // Extends the one-byte file to 2^41 = 2199023255552 bytes. On a file system with sparse
        // files this takes almost no disk space.
        fs::resize_file(file, std::uintmax_t{1} << 41);
        try {
            c.write(folder.path());
            // ADD_FAILURE does not return, unlike FAIL, so the remaining files are still tried.
            // The catch for other exceptions below serves the same end.
            ADD_FAILURE() << "expected the step to fail";
        } catch (const MinecraftClientDefaultWriterError& error) {
            EXPECT_EQ(std::string(error.what()), "cannot read settings file " + file.string() + ": larger than " +
                                                     std::to_string(c.limit) + " bytes (the file was left unchanged)");
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected failure: " << error.what();
        }
        // The size is compared instead of the content, since reading the file back would need the
        // memory that the limit is there to spare.
        EXPECT_EQ(fs::file_size(file), std::uintmax_t{1} << 41);
        EXPECT_TRUE(backupsIn(file.parent_path()).empty());
    }
}

} // namespace
} // namespace marrowdale::contracts
