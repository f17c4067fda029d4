/*
 * Pins down the text format ClientSyncManifestParser accepts: five tab-separated columns per data
 * line, with empty lines and lines starting with # skipped. A line builder produces a valid row
 * whose columns can be replaced one at a time, and an error helper turns a thrown
 * ContractValidationError into its message so that outcomes compare as strings. The accepting
 * tests look at the parsed entries, while the table of broken rows checks which rule is reported
 * first and with which line number.
 */
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/contract_validation_error.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowdale::contracts {
namespace {

// Two characters plus 62 make the 64 a SHA-256 hex digest needs. Parsed entries hold this bare
// value, without the sha256: prefix of the column.
const std::string kManifestHex = "3f" + std::string(62, 'a');
const std::string kHex2 = std::string(64, '0');

// An empty path selects a default URL built from the same section and name, so the URL still
// matches when a test changes either one. An empty URL column therefore cannot be produced here;
// such a row has to be written by hand.
std::string line(const std::string& section, const std::string& name, const std::string& size = "12",
                 const std::string& digest = "sha256:" + kManifestHex, const std::string& path = "") {
    const std::string url =
        path.empty() ? "downloads/releases/release_20250101_V3/client-files/" + section + "/" + name : path;
    return section + "\t" + name + "\t" + size + "\t" + digest + "\t" + url;
}

// Only ContractValidationError becomes text; an exception of another type leaves the helper and
// fails the running test. Text that parses gives the marker at the end, which equals none of the
// expected messages.
std::string manifestErrorOf(const std::string& text) {
    try {
        (void)ClientSyncManifestParser::parse(text);
    } catch (const ContractValidationError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ClientSyncManifestParser, ParsesEntriesInFileOrder) {
    // The rows also probe the size column: 0 is allowed, -0 is read as 0, and 9223372036854775807
    // is the largest signed 64-bit value. The name with a space stays whole because columns are
    // split at tabs.
    const std::string text = "# published manifest\n" + line("mods", "example-mod-1.2.jar", "123456") + "\n\n" +
                             line("resourcepacks", "pack one.zip", "0", "sha256:" + kHex2) + "\n" +
                             line("shaderpacks", "shader.zip", "-0") + "\n" + line("tools", "tool", "9223372036854775807") +
                             "\n";
    const ClientSyncManifest manifest = ClientSyncManifestParser::parse(text);
    const ClientSyncManifest expected{{
        {"mods", "example-mod-1.2.jar", 123456, kManifestHex,
         "downloads/releases/release_20250101_V3/client-files/mods/example-mod-1.2.jar"},
        {"resourcepacks", "pack one.zip", 0, kHex2,
         "downloads/releases/release_20250101_V3/client-files/resourcepacks/pack one.zip"},
        {"shaderpacks", "shader.zip", 0, kManifestHex,
         "downloads/releases/release_20250101_V3/client-files/shaderpacks/shader.zip"},
        {"tools", "tool", 9223372036854775807, kManifestHex, "downloads/releases/release_20250101_V3/client-files/tools/tool"},
    }};
    EXPECT_EQ(manifest, expected);
}

TEST(ClientSyncManifestParser, TextsWithoutDataLinesGiveNoEntries) {
    // In the last text the separators are CR LF, which does not end a line here. The mods row
    // therefore still belongs to the comment before it and gives no entry.
    const std::string texts[] = {"", "\n", "# only\n#comments", "\n\n# x\n", "# comment\r\n" + line("mods", "a.jar") + "\r\n"};
    for (const auto& text : texts) {
        EXPECT_TRUE(ClientSyncManifestParser::parse(text).entries.empty()) << text;
    }
}

TEST(ClientSyncManifestParser, AcceptsSignedSizesAndEmptySegmentsInThePath) {
    // The second row has no line feed after it and is still read. Its doubled slash is neither
    // rejected nor collapsed.
    const auto m = ClientSyncManifestParser::parse(
        line("mods", "a.jar", "+12") + "\n" +
        line("mods", "b.jar", "7", "sha256:" + kManifestHex, "downloads/releases//client-files/mods/b.jar"));
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[0].sizeBytes, 12);
    EXPECT_EQ(m.entries[1].urlPath, "downloads/releases//client-files/mods/b.jar");
}

TEST(ClientSyncManifestParser, SameNameInTwoSectionsIsAllowed) {
    // Uniqueness goes by section and name together, so mods/a.zip and resourcepacks/a.zip can
    // coexist, whereas a repeated mods/a.jar is refused.
    const auto m = ClientSyncManifestParser::parse(line("mods", "a.zip") + "\n" + line("resourcepacks", "a.zip"));
    EXPECT_EQ(m.entries.size(), 2u);
}

struct BadCase {
    std::string text;
    std::string message;
};

// Rule order shows where a row breaks more than one rule. The name .. also puts two dots into the
// default URL, yet the name rule is reported. By contrast mod..jar passes the name rules and fails
// on the URL built from it.
TEST(ClientSyncManifestParser, ReportsTheFirstBrokenRuleWithItsLine) {
    const std::string good = line("mods", "a.jar") + "\n";
    const std::string dig = "sha256:" + kManifestHex;
    // Blanks are not stripped, so a space before # makes the line data with a single column. The
    // NUL case passes the length 7 explicitly, because a string built from the literal alone would
    // stop at the NUL and hold just the letter a.
    const BadCase cases[] = {
        {"   ", "line 1: expected 5 tab-separated columns"},
        {" # not a comment", "line 1: expected 5 tab-separated columns"},
        {line("mods", "a.jar") + "\t", "line 1: expected 5 tab-separated columns"},
        {"mods\ta.jar\t12\t" + dig, "line 1: expected 5 tab-separated columns"},
        {good + "# comment\n" + "Mods\ta\t1\t" + dig + "\tdownloads/releases/", "line 3: unknown section Mods"},
        {line("config", "a.jar"), "line 1: unknown section config"},
        {"mods\t\t12\t" + dig + "\tdownloads/releases/x", "line 1: name is required"},
        {line("mods", "sub/a.jar"), "line 1: name must be a plain file name"},
        {line("mods", "sub\\a.jar"), "line 1: name must be a plain file name"},
        {line("mods", "."), "line 1: hidden or relative file names are not allowed"},
        {line("mods", ".."), "line 1: hidden or relative file names are not allowed"},
        {line("mods", ".hidden.jar"), "line 1: hidden or relative file names are not allowed"},
        {line("mods", std::string("a\0b.jar", 7)), "line 1: name contains a NUL byte"},
        {line("mods", "a.jar", "-1"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", "1.5"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", "1e3"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", " 12"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", ""), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", "+"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", "9223372036854775808"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", "-9223372036854775808"), "line 1: size must be a non-negative integer"},
        {line("mods", "a.jar", "12", "SHA256:" + kManifestHex), "line 1: sha256 must use sha256:<hex> format"},
        {line("mods", "a.jar", "12", kManifestHex), "line 1: sha256 must use sha256:<hex> format"},
        {line("mods", "a.jar", "12", "sha256:3F" + std::string(62, 'A')), "line 1 sha256 must be lowercase 64-character SHA256 hex"},
        {line("mods", "a.jar", "12", "sha256:" + kManifestHex + "0"), "line 1 sha256 must be lowercase 64-character SHA256 hex"},
        {line("mods", "a.jar", "12", dig, "/downloads/releases/r/client-files/mods/a.jar"), "line 1: url_path must be release-scoped"},
        {line("mods", "a.jar", "12", dig, "https://x/downloads/releases/r/client-files/mods/a.jar"), "line 1: url_path must be release-scoped"},
        {line("mods", "mod..jar"), "line 1: url_path must not contain parent traversal"},
        {line("mods", "a.jar", "12", dig, "downloads/releases/../client-files/mods/a.jar"), "line 1: url_path must not contain parent traversal"},
        {line("mods", "a.jar", "12", dig, "downloads/releases/r\\client-files/mods/a.jar"), "line 1: url_path must use forward slashes"},
        {line("mods", "a.jar", "12", dig, "downloads/releases/r/client-files/resourcepacks/a.jar"), "line 1: url_path must match the manifest section and file name"},
        {line("mods", "a.jar", "12", dig, "downloads/releases/r/client-files/mods/xa.jar"), "line 1: url_path must match the manifest section and file name"},
        {line("mods", "a.jar", "12", dig, "downloads/releases/r/client-files/mods/a.jar "), "line 1: url_path must match the manifest section and file name"},
        {good + line("resourcepacks", "a.jar") + "\n" + line("mods", "a.jar"), "line 3: duplicate manifest entry mods/a.jar"},
        // CR LF is one text element: the whole file is one line.
        {line("mods", "a.jar") + "\r\n" + line("mods", "b.jar") + "\r\n", "line 1: expected 5 tab-separated columns"},
        {line("mods", "a.jar") + "\r\n", "line 1: url_path must match the manifest section and file name"},
        // A lone carriage return is no line separator either; a LF after CR LF still is.
        {good + "\r\n\n" + "x", "line 2: expected 5 tab-separated columns"},
    };
    // Many cases share one message, so the input is printed to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(manifestErrorOf(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace marrowdale::contracts
