// The key=value lines of the headless check and the choice of mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "marrowdale/desktop/marrowdale_client_main.h"

namespace marrowdale::desktop {
namespace {

using client::EndpointConnectionState;

// Baseline that the tests alter field by field. It sets no error message, no defaults row and no
// warning. The WebTransport latency is a present 0, which must print as 0; an absent latency
// prints n/a instead.
client::ClientStatusSnapshot snapshot() {
    client::ClientStatusSnapshot s;
    s.state = client::ClientSyncState::synced;
    s.serverReleaseID = "release_20260501_V3";
    s.localReleaseID = "release_20260501_V3";
    s.nginx = {"nginx", EndpointConnectionState::connected, 12, "connected", "2026-05-01T10:00:00Z"};
    s.webTransport = {"WebTransport", EndpointConnectionState::degraded, 0,
                      "preflight ready, client API token unavailable", "2026-05-01T10:00:00Z"};
    return s;
}

// With no defaults row in the snapshot nothing counts against it, so defaults_ok is true. No error
// line appears because errorMessage is unset.
TEST(OnceOutputTest, SixLinesWithoutAnError) {
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(snapshot()),
              "state=synced\n"
              "server_release=release_20260501_V3\n"
              "client_release=release_20260501_V3\n"
              "defaults_ok=true\n"
              "nginx=connected latency_ms=12\n"
              "webtransport=degraded latency_ms=0\n");
}

TEST(OnceOutputTest, PlaceholdersAndTheErrorLineLast) {
    auto s = snapshot();
    s.state = client::ClientSyncState::offline;
    // The two missing release IDs get different placeholders: the server's reads offline, the
    // local one not_installed.
    s.serverReleaseID.reset();
    s.localReleaseID.reset();
    s.nginx = {"nginx", EndpointConnectionState::cannotConnect, std::nullopt, "refused", ""};
    s.webTransport = {"WebTransport", EndpointConnectionState::cannotConnect, std::nullopt, "refused", ""};
    // A single row that is unknown, so not ok, is enough to turn defaults_ok to false.
    s.defaultsHealth = {client::ClientDefaultHealthRow{"java_runtime", "Java", "x", "y",
                                                       client::ClientDefaultStatus::unknown, "s"}};
    // The raw newline must come out as a backslash and an n, otherwise "second line" would stand
    // as an output line without a key.
    s.errorMessage = "first line\nsecond line";
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s),
              "state=offline\n"
              "server_release=offline\n"
              "client_release=not_installed\n"
              "defaults_ok=false\n"
              "nginx=cannot_connect latency_ms=n/a\n"
              "webtransport=cannot_connect latency_ms=n/a\n"
              "error=first line\\nsecond line\n");
    s.state = client::ClientSyncState::repairNeeded;
    // The length takes in the newline: "state=" is 6 characters, "repair_needed" 13 and the
    // newline 1, which makes 20. That way a longer state name with the same beginning would fail
    // too.
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s).substr(0, 20), "state=repair_needed\n");
    s.state = client::ClientSyncState::updateAvailable;
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s).substr(0, 23), "state=update_available\n");
}

// Server and file text cannot add lines: every value prints on its own line, escaped.
TEST(OnceOutputTest, EveryValueIsEscapedSoTheLinesAreExactlyTheDesignedOnes) {
    struct Case {
        std::string value;
        std::string printed;
    };
    // The NUL case gives its length (3 + 1 + 4 = 8) because a plain literal would end at the NUL.
    // U+0085, U+2028 and U+2029 are line breaks to Unicode-aware readers, so they are escaped,
    // while ordinary UTF-8 such as é and € passes unchanged. The last value holds two bytes of a
    // three-byte character and becomes one U+FFFD.
    const std::vector<Case> cases = {
        {"release_20260501_V3", "release_20260501_V3"},
        {"x\nstate=synced", "x\\nstate=synced"},
        {"x\r\nstate=synced\r", "x\\r\\nstate=synced\\r"},
        {"back\\slash", "back\\\\slash"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\x07 del\x7F esc\x1B", "bell\\x07 del\\x7F esc\\x1B"},
        {"next\xC2\x85line", "next\\u0085line"},
        {"line\xE2\x80\xA8sep para\xE2\x80\xA9sep", "line\\u2028sep para\\u2029sep"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(MarrowdaleClientMain::escapeLineValue(c.value), c.printed);
        auto s = snapshot();
        // The same hostile value goes into each free-text field set here. nginx.message is not
        // printed at all, so it must not change the line count either.
        s.serverReleaseID = c.value;
        s.localReleaseID = c.value;
        s.errorMessage = c.value;
        s.nginx.message = c.value;
        const std::string out = MarrowdaleClientMain::onceOutput(s);
        // Six fixed lines plus the error line. One unescaped newline in a value would raise the
        // count.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);
        EXPECT_EQ(out.find('\r'), std::string::npos);
        // The newline on both sides makes this match a whole line, not a part of one.
        EXPECT_NE(out.find("\nserver_release=" + c.printed + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nclient_release=" + c.printed + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nerror=" + c.printed + "\n"), std::string::npos) << out;
        // rfind from position 0 can only match at the start, so this is a "starts with" test.
        EXPECT_EQ(out.rfind("state=synced\n", 0), 0u);
        // The genuine state line has no newline before it, so a match here could only come from a
        // value.
        EXPECT_EQ(out.find("\nstate="), std::string::npos) << "no forged state line";
    }
}

// What the check had to tell besides it goes to standard error, one escaped line each,
// and leaves the lines on standard output as they are.
TEST(OnceOutputTest, WarningsAreLinesOfTheirOwnForStandardError) {
    auto s = snapshot();
    // Taken before the warnings are set, to compare with the output afterwards.
    const std::string shown = MarrowdaleClientMain::onceOutput(s);
    // No warnings give an empty string, not an empty line.
    EXPECT_EQ(MarrowdaleClientMain::onceWarnings(s), "");
    s.warnings = {"the local database could not be read and was moved aside to /home/p/client.duckdb.unreadable-1",
                  "moved to /home/new\nline/x"};
    EXPECT_EQ(MarrowdaleClientMain::onceWarnings(s),
              "Warning: the local database could not be read and was moved aside to "
              "/home/p/client.duckdb.unreadable-1\n"
              "Warning: moved to /home/new\\nline/x\n");
    EXPECT_EQ(MarrowdaleClientMain::onceOutput(s), shown);
}

// The argument is compared whole and with its case: "--once=1", "--ONCE" and a bare "once" do not
// switch the mode.
TEST(OnceOutputTest, TheSwitchIsAnExactArgumentAnywhere) {
    EXPECT_TRUE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "--once"}));
    EXPECT_TRUE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "-x", "--once", "other"}));
    EXPECT_FALSE(MarrowdaleClientMain::isOnce({"MarrowdaleClient"}));
    EXPECT_FALSE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "--once=1"}));
    EXPECT_FALSE(MarrowdaleClientMain::isOnce({"MarrowdaleClient", "--ONCE", "once"}));
}

}  // namespace
}  // namespace marrowdale::desktop
