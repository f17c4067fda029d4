/*
 * Checks the health report on a game directory's client defaults, mostly by writing small files
 * into a temporary directory, inspecting it, and comparing the status and texts of the rows that
 * come back. Two tests let the default writer fill the directory first, so that writer and
 * inspector are held to the same reading of the files. Across the tests a missing file and a file
 * that lacks the wanted value are kept apart: the first gives missing, the second mismatch. Each
 * test has a directory of its own, but within a test the files stay from one step to the next
 * unless overwritten.
 */
#include "marrowdale/client/client_defaults_inspector.h"

#include <gtest/gtest.h>

#include "../../integration/sync/support/sync_test_support.h"
#include "marrowdale/client/client_run_defaults.h"
#include "marrowdale/contracts/minecraft_client_default_writer.h"

namespace marrowdale::client {
namespace {

namespace fs = std::filesystem;
using S = ClientDefaultStatus;
using marrowdale::testing::TempDir;
using marrowdale::testing::writeFile;

// The reference points into `rows`. Callers that pass the result of inspect directly therefore
// copy the row (`auto row`) or read its field within the same expression.
const ClientDefaultHealthRow& rowOf(const std::vector<ClientDefaultHealthRow>& rows, const std::string& id) {
    for (const auto& r : rows) {
        if (r.id == id) return r;
    }
    // An absent id ends the test with that id in the message, since there is no row to refer to.
    throw std::runtime_error("no row " + id);
}

// The writer and the health check read key lines by one rule: a line that begins with
// horizontal white space is the key's line for both; one that begins with anything else
// (a form feed) is the key's line for neither. Runs after the first change nothing.
TEST(ClientDefaultsInspectorTest, WriterAndCheckTrimTheSameWhiteSpace) {
    const std::vector<std::pair<const char*, std::string>> leads = {
        {"space", " "},          {"tab", "\t"},
        {"form feed", "\f"},     {"vertical tab", "\v"},
        {"no-break space", "\xC2\xA0"}, {"em space", "\xE2\x80\x83"},
        {"ideographic space", "\xE3\x80\x80"}, {"carriage return", "\r"},
    };
    const std::string file = "config/neoforge-client.toml";
    for (const auto& [name, lead] : leads) {
        SCOPED_TRACE(name);
        TempDir game;
        // The value starts as true, the opposite of the default, so a final "false" can only come
        // from the writer. Were the writer to pass over a line that the check still reads as the
        // key's, the check could go on seeing true.
        writeFile(game.path() / file, lead + "showLoadWarnings=true\n");
        auto defaults = standardClientDefaults(std::nullopt);
        contracts::MinecraftClientDefaultWriter::apply(defaults, game.path());
        // The text after the first run is the yardstick for the second: a writer that failed to
        // recognize its own line would add another on each run.
        const std::string once = marrowdale::testing::readFile(game.path() / file);
        contracts::MinecraftClientDefaultWriter::apply(defaults, game.path());
        EXPECT_EQ(marrowdale::testing::readFile(game.path() / file), once) << "a second run changes nothing";
        const auto rows = ClientDefaultsInspector::inspect(game.path(), defaults);
        EXPECT_EQ(rowOf(rows, file + ":showLoadWarnings").status, S::ok);
        EXPECT_EQ(rowOf(rows, file + ":showLoadWarnings").observedValue, "false");
    }
}

// With no files at all each row is still reported, in a fixed order. The Java row alone is unknown
// rather than missing, because these defaults name no Java path to look for.
TEST(ClientDefaultsInspectorTest, EmptyGameDirectory) {
    TempDir game;
    auto rows = ClientDefaultsInspector::inspect(game.path(), standardClientDefaults(std::nullopt));
    std::vector<std::pair<std::string, S>> expected = {
        {"shader", S::missing},
        {"resource_packs", S::missing},
        {"memory", S::missing},
        {"java_runtime", S::unknown},
        {"server_entry", S::missing},
        {"physics_mob_fracturing", S::missing},
        {"config/forge-client.toml:showLoadWarnings", S::missing},
        {"config/neoforge-client.toml:showLoadWarnings", S::missing},
        {"config/untitledduckmod-server.toml:duck_tamed_no_follow", S::missing},
        {"config/untitledduckmod-server.toml:goose_tamed_no_follow", S::missing},
        {"config/yuushya-client.toml:showCheckScreen", S::missing},
    };
    // Must stop the test on a difference: the loop below indexes `expected` by the positions in
    // `rows`.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, expected[i].first);
        EXPECT_EQ(rows[i].status, expected[i].second) << rows[i].id;
    }
    EXPECT_EQ(rowOf(rows, "memory").observedValue, "launcher profile missing");
    EXPECT_EQ(rowOf(rows, "java_runtime").observedValue, "not managed in this check");
    EXPECT_EQ(rowOf(rows, "java_runtime").desiredValue, "Java 25.0.3 managed by Marrowdale");
    EXPECT_EQ(rowOf(rows, "server_entry").observedValue, "servers.dat missing");
    EXPECT_EQ(rowOf(rows, "physics_mob_fracturing").desiredValue, "Mob Fracturing (with blood)");
    // The same empty directory, with a Java path now given: the row turns from unknown to missing,
    // and the path becomes the desired text.
    auto withJava = ClientDefaultsInspector::inspect(game.path(), standardClientDefaults("/j/bin/java"));
    EXPECT_EQ(rowOf(withJava, "java_runtime").status, S::missing);
    EXPECT_EQ(rowOf(withJava, "java_runtime").desiredValue, "/j/bin/java");
}

// The directory starts empty, so the writer has to create whatever the inspector reads. The test
// puts no program at the Java path, so an ok Java row must not depend on one being there.
TEST(ClientDefaultsInspectorTest, WhatTheWriterWroteChecksOut) {
    TempDir game;
    const auto defaults = standardClientDefaults("/opt/marrowdale/java/temurin-25.0.3+9/bin/java");
    contracts::MinecraftClientDefaultWriter::apply(defaults, game.path());
    for (const auto& row : ClientDefaultsInspector::inspect(game.path(), defaults)) {
        EXPECT_EQ(row.status, S::ok) << row.id << " observed " << row.observedValue;
    }
    // What was written for Java is still in place, yet the row goes back to unknown: its status
    // depends on the defaults passed in as well as on the files.
    auto withoutJava = ClientDefaultsInspector::inspect(game.path(), standardClientDefaults(std::nullopt));
    EXPECT_EQ(rowOf(withoutJava, "java_runtime").status, S::unknown);
    EXPECT_EQ(rowOf(withoutJava, "shader").observedValue, "BSL_v10.1.3.zip");
    EXPECT_EQ(rowOf(withoutJava, "server_entry").observedValue, "Marrowdale server found");
}

TEST(ClientDefaultsInspectorTest, ShaderRow) {
    TempDir game;
    const auto defaults = standardClientDefaults(std::nullopt);
    // The right pack with shaders switched off is a mismatch although the observed text is the
    // wanted name, so that text alone does not explain the status.
    writeFile(game.path() / "config/iris.properties", "shaderPack=BSL_v10.1.3.zip\nenableShaders=false\n");
    auto row = rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "shader");
    EXPECT_EQ(row.status, S::mismatch);
    EXPECT_EQ(row.observedValue, "BSL_v10.1.3.zip");
    // iris.properties still exists but no longer names a pack; the name is then taken from
    // optionsshaders.txt, which needs no enabling line.
    writeFile(game.path() / "config/iris.properties", "colorSpace=SRGB\n");
    writeFile(game.path() / "optionsshaders.txt", "shaderPack=BSL_v10.1.3.zip\n");
    EXPECT_EQ(rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "shader").status, S::ok);
}

TEST(ClientDefaultsInspectorTest, ResourcePackOrderAndIncompatibleList) {
    TempDir game;
    auto defaults = standardClientDefaults(std::nullopt);
    defaults.resourcePacks = {"A", "B"};
    auto check = [&](const std::string& options) {
        writeFile(game.path() / "options.txt", options);
        return rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "resource_packs").status;
    };
    EXPECT_EQ(check("resourcePacks:[\"A\",\"B\"]\n"), S::ok);
    EXPECT_EQ(check("resourcePacks:[\"B\",\"A\"]\n"), S::mismatch);
    // A single blank between the brackets is enough for a mismatch. The incompatible list passes
    // when it is exactly [] or, as in the first case, absent.
    EXPECT_EQ(check("resourcePacks:[\"A\",\"B\"]\nincompatibleResourcePacks:[ ]\n"), S::mismatch);
    EXPECT_EQ(check("resourcePacks:[\"A\",\"B\"]\nincompatibleResourcePacks:[]\n"), S::ok);
    EXPECT_EQ(check("fov:0.5\n"), S::mismatch);
    // Reads the options.txt left by the last check, which holds only fov: the observed text says
    // missing while the status is mismatch, since the file itself exists.
    EXPECT_EQ(rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "resource_packs").observedValue, "missing");
}

TEST(ClientDefaultsInspectorTest, MemoryRow) {
    TempDir game;
    auto defaults = standardClientDefaults(std::nullopt);
    defaults.javaArguments = "-Xmx6G -XX:+UseG1GC";
    // Units are converted before comparing: 6144 / 1024 = 6, which equals the wanted 6G.
    writeFile(game.path() / "launcher_profiles.json", "{\"javaArgs\": \"-Xmx6144M\"}");
    auto row = rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "memory");
    EXPECT_EQ(row.observedValue, "6 GB configured");
    EXPECT_EQ(row.status, S::ok);
    // Without an -Xmx among the wanted arguments, the desired heap falls back to 8 GB.
    defaults.javaArguments = "-XX:+UseG1GC";
    writeFile(game.path() / "launcher_profiles.json", "{}");
    row = rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "memory");
    EXPECT_EQ(row.desiredValue, "-Xmx8G");
    EXPECT_EQ(row.observedValue, "8 GB not found");
    EXPECT_EQ(row.status, S::mismatch);
    // Whole gigabytes, rounded down: 512 / 1024 gives 0, which is a value and not nullopt. An
    // unsupported unit or a number too large to hold gives nullopt.
    EXPECT_EQ(ClientDefaultsInspector::heapGB("-Xmx512M"), 0);
    EXPECT_EQ(ClientDefaultsInspector::heapGB("-Xmx8192M"), 8);
    EXPECT_EQ(ClientDefaultsInspector::heapGB("-Xmx8K"), std::nullopt);
    EXPECT_EQ(ClientDefaultsInspector::heapGB("-Xmx99999999999999999999G"), std::nullopt);
}

TEST(ClientDefaultsInspectorTest, PhysicsTypeNumbers) {
    TempDir game;
    const auto defaults = standardClientDefaults(std::nullopt);
    auto check = [&](const std::string& json) {
        writeFile(game.path() / "config/physicsmod/physics_client_config.json", json);
        return rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "physics_mob_fracturing");
    };
    // A fraction is cut off, not rounded: 3.7 counts as 3, the wanted type, where rounding would
    // give 4.
    auto row = check("{\"mobSettings\": {\"Physics Type\": 3.7}}");
    EXPECT_EQ(row.status, S::ok);
    EXPECT_EQ(row.observedValue, "Mob Fracturing (with blood)");
    row = check("{\"mobSettings\": {\"Physics Type\": 9}}");
    EXPECT_EQ(row.status, S::mismatch);
    EXPECT_EQ(row.observedValue, "unknown (9)");
    EXPECT_EQ(check("{\"mobSettings\": {}}").status, S::mismatch);
    // Valid JSON that is not an object is treated like unreadable text and like no file: missing.
    // An object without the setting, as above, is a mismatch.
    EXPECT_EQ(check("[1, 2]").status, S::missing);
    EXPECT_EQ(check("not json").status, S::missing);
}

TEST(ClientDefaultsInspectorTest, ConfigRowsSortByID) {
    TempDir game;
    auto defaults = standardClientDefaults(std::nullopt);
    // Listed with b before a, to show the sorting. Six fixed rows come first, so the two config
    // rows are 6 and 7.
    defaults.configProperties = {{"config/b.toml", {{"a", "1"}}}, {"config/a.toml", {{"b", "2"}}}};
    writeFile(game.path() / "config/a.toml", "  b=3\n");
    auto rows = ClientDefaultsInspector::inspect(game.path(), defaults);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[6].id, "config/a.toml:b");
    EXPECT_EQ(rows[6].status, S::mismatch);
    EXPECT_EQ(rows[6].observedValue, "3");
    EXPECT_EQ(rows[7].id, "config/b.toml:a");
    EXPECT_EQ(rows[7].status, S::missing);
}

TEST(ClientDefaultsInspectorTest, ServerEntryByHostOrName) {
    TempDir game;
    const auto defaults = standardClientDefaults(std::nullopt);
    // The explicit length 3 keeps the zero bytes, which would otherwise end the string after its
    // first byte. Neither they, the capitals nor the last byte, which is not valid UTF-8, may
    // hinder the match.
    writeFile(game.path() / "servers.dat", std::string("\x0a\x00\x00", 3) + "name MARROWDALE \xff");
    EXPECT_EQ(rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "server_entry").status, S::ok);
    writeFile(game.path() / "servers.dat", "other server");
    auto row = rowOf(ClientDefaultsInspector::inspect(game.path(), defaults), "server_entry");
    EXPECT_EQ(row.status, S::mismatch);
    EXPECT_EQ(row.observedValue, "Marrowdale server not found");
}

}  // namespace
}  // namespace marrowdale::client
