/*
 * Exercises the client's value types and helper functions directly, with no server: text decoding
 * and trimming held against the contracts' versions, parallel work, error texts, result equality,
 * configuration defaults and the JSON form of the status types. The tests share no fixture, so
 * each builds its own values. Two of them change process-wide state and keep it contained: one
 * gives up its rights in a forked child, the other sets an environment variable and unsets it
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "marrowdale/client/client_status_types.h"
#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/client/client_text.h"
#include "marrowdale/client/parallel_work.h"
#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/utf8_text.h"

namespace marrowdale::client {
namespace {

// One UTF-8 decoder for the client and the contracts: a cut or invalid sequence becomes
// one U+FFFD per maximal invalid subpart, whichever side reads it.
TEST(TextRulesTest, ClientAndContractsDecodeAlike) {
    const std::string r = "\xEF\xBF\xBD";
    // Each pair is input bytes and expected text. E2 82 is a good start of a three-byte sequence,
    // so the cut costs one U+FFFD. ED A0 80 costs three: A0 may not follow ED (that would be a
    // surrogate), so no two of the bytes belong together. F4 90 would pass U+10FFFF, and C0 can
    // begin nothing, so there too each byte is replaced by itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
        {"cut \xE2\x82", "cut " + r},
        {"cut \xF0\x9F\x98", "cut " + r},
        {"\xC3", r},
        {"\xE2\x82 x", r + " x"},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xC0\xAF", r + r},
        {"\xFF", r},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeUTF8Lossy(bytes), text);
        EXPECT_EQ(contracts::decodeUTF8Lossy(bytes), text);
        // Valid input is exactly what decoding leaves unchanged. This holds as a check only while
        // no input contains a genuine U+FFFD.
        EXPECT_EQ(isValidUTF8(bytes), bytes == text);
    }
}

// Trimming is Unicode White_Space on both sides, whatever the locale.
TEST(TextRulesTest, OneTrimForClientAndContracts) {
    const std::string value = "\xE2\x80\x83\t\f\v\r\n\xC2\x85\xE2\x80\xA8 id \xC2\xA0\xE3\x80\x80";
    EXPECT_EQ(trimWhitespaceAndNewlines(value), "id");
    EXPECT_EQ(contracts::ContractValidation::trimWhitespaceAndNewlines(value), "id");
    // The horizontal trim takes the space, tab and no-break space but stops at line breaks and
    // form feeds, so the trailing \f\n stays.
    EXPECT_EQ(contracts::trimHorizontalWhitespace(" \t\xC2\xA0x\f\n"), "x\f\n");
    // Only A to Z are folded: the two bytes of the accented capital come back as they were.
    EXPECT_EQ(contracts::asciiLowercased("ChecKsum \xC3\x89"), "checksum \xC3\x89");
}

// A worker thread that cannot be started leaves the work to the threads that did start
// (at least the caller's): every item is still done, and the process does not end.
TEST(ParallelWorkTest, NoThreadToBeHadStillDoesEveryItem) {
    // The lost user ID and the lowered limit cannot be taken back, so a child bears them. Its exit
    // code is the result: 0 every item done, 1 some missing, 3 rights not dropped, 4 threads still
    // start.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A user that may run no further process or thread.
        const rlimit none{1, 1};
        // The group goes first, since after setuid the process may no longer change it. Leaving
        // root matters because Linux does not hold root to RLIMIT_NPROC.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
            ::_exit(3);
        }
        std::thread probe;
        try {
            probe = std::thread([] {});
            probe.join();
            ::_exit(4);  // threads can still start here: nothing to show
        } catch (const std::system_error&) {
        }
        std::atomic<int> done{0};
        std::atomic<bool> stop{false};
        forEachParallel(16, 4, stop, [&](std::size_t) { ++done; });
        ::_exit(done.load() == 16 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exception that escapes a thread ends the child through std::terminate, which shows here
    // as a signal and not as an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << WTERMSIG(status);
    // Codes 3 and 4 mean the shortage could not be produced, so the test proves nothing either way
    // and is skipped.
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) {
        GTEST_SKIP() << "cannot take away this process's threads here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ClientSyncErrorTest, Texts) {
    EXPECT_STREQ(ClientSyncError::checksumMismatch("shaderpacks/shader.zip").what(),
                 "checksum mismatch: shaderpacks/shader.zip");
    EXPECT_STREQ(ClientSyncError::invalidSection("Mods").what(), "invalid manifest section: Mods");
    EXPECT_STREQ(ClientSyncError::minecraftRunning().what(),
                 "Minecraft appears to be running; close Minecraft before syncing");
}

TEST(ClientSyncResultTest, AbsentAndPresentFromReleaseDiffer) {
    ClientSyncResult a{"ID", "2026-05-01T09:30:00Z", "2026-05-01T09:30:05Z", std::nullopt, "release_20260501_V3",
                       "ok", 2, 2, 0, 0, "all synced, no downloads required"};
    ClientSyncResult b = a;
    EXPECT_EQ(a, b);
    // The copy differs in this one optional alone, so the inequality can come from nowhere else.
    b.fromReleaseID = "release_20260501_V3";
    EXPECT_NE(a, b);
}

TEST(ProductionDefaultTest, EmptyTokenVariableGivesAnEmptyToken) {
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "", 1);
    // A variable that is set but empty yields a present, empty string, which hasToken() still
    // counts as no token. Once it is unset, the field is nullopt.
    auto c = ClientSyncConfiguration::productionDefault("/Users/ann", platform::HostPlatform::macOS, std::nullopt);
    EXPECT_EQ(c.clientAPIToken, "");
    EXPECT_FALSE(c.hasToken());
    auto s = ClientStatusConfiguration::productionDefault("/Users/a", platform::HostPlatform::macOS, std::nullopt);
    EXPECT_EQ(s.clientAPIToken, "");
    EXPECT_EQ(s.marrowdaleHome, "/Users/a/Library/Application Support/Marrowdale");
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
    EXPECT_EQ(ClientSyncConfiguration::productionDefault("/h").clientAPIToken, std::nullopt);
}

TEST(StatusTypesTest, DefaultsOKNeedsEveryRowOk) {
    ClientStatusSnapshot snapshot;
    // With no rows there is nothing that is not ok, so an empty snapshot passes; a single unknown
    // row is enough to turn it.
    EXPECT_TRUE(snapshot.defaultsOK());
    snapshot.defaultsHealth.push_back({"shader", "Shader", "x active", "x", ClientDefaultStatus::unknown, "s"});
    EXPECT_FALSE(snapshot.defaultsOK());
}

TEST(StatusTypesTest, EndpointStatusJSON) {
    EndpointConnectionStatus status{"nginx", EndpointConnectionState::cannotConnect, std::nullopt, "refused",
                                    "2025-03-01T18:04:05Z"};
    nlohmann::json json = toJSON(status);
    // An absent latency leaves its key out altogether and is not written as null.
    EXPECT_FALSE(json.contains("latency_ms"));
    EXPECT_EQ(json["state"], "cannot_connect");
    EXPECT_EQ(endpointStatusFromJSON(json), status);
    // A state name outside the known ones is refused with an exception, not mapped to some default
    // state.
    json["state"] = "failed";
    EXPECT_THROW((void)endpointStatusFromJSON(json), std::invalid_argument);
}

TEST(StatusTypesTest, SnapshotRoundTrip) {
    ClientStatusSnapshot snapshot;
    snapshot.state = ClientSyncState::updateAvailable;
    snapshot.serverURL = "https://s/";
    snapshot.nginx = {"nginx", EndpointConnectionState::connected, 12, "connected", "t"};
    snapshot.webTransport = {"WebTransport", EndpointConnectionState::degraded, 900, "slow response", "t"};
    snapshot.serverReleaseID = "release_20260501_V3";
    snapshot.checkedAt = "2025-03-01T18:04:05Z";
    snapshot.defaultsHealth.push_back({"memory", "Memory", "-Xmx8G", "8 GB configured", ClientDefaultStatus::ok,
                                       "launcher_profiles.json"});
    nlohmann::json json = toJSON(snapshot);
    // The snapshot's own keys are camelCase, unlike the endpoint's latency_ms, and the unset local
    // release leaves no key.
    EXPECT_FALSE(json.contains("localReleaseID"));
    EXPECT_EQ(json["defaultsHealth"][0]["desiredValue"], "-Xmx8G");
    EXPECT_EQ(json["state"], "update_available");
    EXPECT_EQ(statusSnapshotFromJSON(json), snapshot);
}

}  // namespace
}  // namespace marrowdale::client
