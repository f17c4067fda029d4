/*
 * Checks the JSON form of the contract records: which keys an encoded record carries, and which
 * inputs decode or fail with which error kind. Records are built by hand or decoded from literal
 * text, encoded with encodeJson, then compared by key set or by single values, while
 * expectRoundTrip covers the way there and back. Failure cases mostly take a good document, drop
 * or replace one key through without or with, and compare the resulting kind. The tests share only
 * constant data, so they can run in any order.
 */
#include "marrowdale/contracts/api_envelope.h"
#include "marrowdale/contracts/client_defaults_event_upload.h"
#include "marrowdale/contracts/client_diagnostics_upload.h"
#include "marrowdale/contracts/client_health_summary.h"
#include "marrowdale/contracts/client_inventory_upload.h"
#include "marrowdale/contracts/client_registration_request.h"
#include "marrowdale/contracts/client_status_report.h"
#include "marrowdale/contracts/client_write_ack.h"
#include "marrowdale/contracts/failed_mod_row.h"
#include "marrowdale/contracts/release_history_entry.h"
#include "marrowdale/contracts/tested_update_row.h"

#include "json_test_support.h"

#include <gtest/gtest.h>

namespace marrowdale::contracts {
namespace {

using Kind = JsonDecodingError::Kind;
using Keys = std::set<std::string>;
using testing::decodeErrorKind;
using testing::expectRoundTrip;
using testing::with;
using testing::without;
using testing::writtenKeys;

const std::string kRecordHex = std::string(64, 'c');

// Fields are filled by position, so reordering the struct's members changes what these values
// mean. The seventh value, 0, is the required changed_files; the nullopt before it is the optional
// manifest_entries.
ClientStatusReport minimalReport() {
    return ClientStatusReport{"client-0001", "2025-01-02T03:04:05Z", std::nullopt, std::nullopt, "synced",
                              std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(ClientStatusReport, AbsentOptionalFieldsAreLeftOut) {
    // The whole key set is compared, so an unset optional written as null fails here just as a
    // missing required key does. changed_files must appear although it is 0.
    EXPECT_EQ(writtenKeys(minimalReport()), (Keys{"client_id", "reported_at", "status", "changed_files"}));
    auto r = minimalReport();
    // Zero and the empty string count as values, not as absence. An encoder that skipped falsy
    // values would make at() throw below.
    r.manifestEntries = 0;
    r.clientID = "";
    const auto doc = nlohmann::json::parse(encodeJson(r));
    EXPECT_EQ(doc.at("manifest_entries"), 0);
    EXPECT_EQ(doc.at("client_id"), "");
    expectRoundTrip(minimalReport());
    expectRoundTrip(ClientStatusReport{"c", "t", "release_20250101_V3", "release_20250101_V4", "some other status", 7,
                                       3, "boom", "msg", "Linux 6.1", "x86_64"});
}

TEST(ClientStatusReport, ReadingFollowsTheStrictRules) {
    const auto doc = nlohmann::json::parse(encodeJson(minimalReport()));
    // Each document differs from a valid one in a single key, so the error can only come from that
    // key. The string "2" has the wrong JSON type, whereas 2.5 is a number that the integer field
    // cannot hold, hence the different kinds.
    EXPECT_EQ(decodeErrorKind<ClientStatusReport>(without(doc, "changed_files").dump()), Kind::keyNotFound);
    EXPECT_EQ(decodeErrorKind<ClientStatusReport>(with(doc, "changed_files", "2").dump()), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind<ClientStatusReport>(with(doc, "changed_files", 2.5).dump()), Kind::dataCorrupted);
    // An explicit null in an optional field reads the same as a missing key, and unknown keys are
    // ignored whatever they contain.
    EXPECT_EQ(decodeJson<ClientStatusReport>(with(doc, "last_error", nullptr).dump()), minimalReport());
    EXPECT_EQ(decodeJson<ClientStatusReport>(with(doc, "extra", nlohmann::json::array({1, nullptr})).dump()),
              minimalReport());
}

TEST(ClientUploads, RequiredListsAndFlagsAreAlwaysWritten) {
    const ClientInventoryUpload empty{"client-0001", "t", {}};
    // An empty list must be written as [], neither left out nor null.
    EXPECT_EQ(nlohmann::json::parse(encodeJson(empty)).at("files"), nlohmann::json::array());
    // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a narrower size field
    // would fail the check below.
    const ClientInventoryUpload inventory{"client-0001", "t",
                                          {{"mods", "a.jar", 0, kRecordHex, "verified"},
                                           {"shaderpacks", "big.zip", 5000000000, kRecordHex, "verified"}}};
    const auto doc = nlohmann::json::parse(encodeJson(inventory));
    EXPECT_EQ(doc.at("files").at(0).at("size_bytes"), 0);
    EXPECT_EQ(doc.at("files").at(1).at("size_bytes"), 5000000000);
    expectRoundTrip(inventory);

    // The first event has no observed value, while the second holds an empty string; the two must
    // stay distinct in the output.
    const ClientDefaultsEventUpload events{"client-0001", "t", false,
                                           {{"shader_pack", "ok", "x.zip", std::nullopt},
                                            {"resource_packs", "mismatch", "a,b", std::string()}}};
    const auto edoc = nlohmann::json::parse(encodeJson(events));
    EXPECT_EQ(edoc.at("defaults_ok"), false);  // as held, not derived from the events
    EXPECT_FALSE(edoc.at("events").at(0).contains("observed_value"));
    EXPECT_EQ(edoc.at("events").at(1).at("observed_value"), "");
    expectRoundTrip(events);
    // The list entry has only its section, so this shows that an error inside an element fails the
    // whole upload.
    EXPECT_EQ(decodeErrorKind<ClientInventoryUpload>(R"({"client_id":"c","reported_at":"t","files":[{"section":"mods"}]})"),
              Kind::keyNotFound);
    EXPECT_EQ(decodeErrorKind<ClientDefaultsEventUpload>(R"({"client_id":"c","reported_at":"t","defaults_ok":true,"events":{}})"),
              Kind::typeMismatch);
}

TEST(ClientUploads, RegistrationAndDiagnosticsWriteOnlyWhatTheyHold) {
    EXPECT_EQ(writtenKeys(ClientRegistrationRequest{"client-0001", std::nullopt, std::nullopt, std::nullopt}),
              (Keys{"client_id"}));
    EXPECT_EQ(writtenKeys(ClientDiagnosticsUpload{"c", "t", "info", "s", std::nullopt}),
              (Keys{"client_id", "reported_at", "level", "summary"}));
    expectRoundTrip(ClientRegistrationRequest{"client-0001", "Desk", "macOS 15", "arm64"});
    expectRoundTrip(ClientDiagnosticsUpload{"c", "t", "warning", "s", "details"});
}

TEST(ClientWriteAck, ReadsWithOnlyOk) {
    const ClientWriteAck onlyOk{true, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(decodeJson<ClientWriteAck>(R"({"ok":true})"), onlyOk);
    EXPECT_EQ(decodeJson<ClientWriteAck>(R"({"ok":true,"client_id":null})"), onlyOk);
    // The last input has a valid ok but a fractional files, so optional fields are still checked
    // when present. Only failure is required here, not a particular kind.
    for (const char* bad : {R"({})", R"({"ok":1})", R"({"ok":"true"})", R"({"ok":true,"files":1.5})"}) {
        EXPECT_TRUE(decodeErrorKind<ClientWriteAck>(bad)) << bad;
    }
    expectRoundTrip(ClientWriteAck{false, "c", 3, 4});
}

TEST(ServerRecords, EnvelopeAndSummaryNeedEveryRequiredKey) {
    const APIEnvelope<ClientHealthSummary> env{true, "t", {0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(writtenKeys(env), (Keys{"ok", "generated_at", "payload"}));
    EXPECT_EQ(writtenKeys(env.payload), (Keys{"total_clients", "synced", "needs_defaults_repair", "failed_checksum",
                                              "stale_release", "error"}));
    expectRoundTrip(env);
    const auto doc = nlohmann::json::parse(encodeJson(env));
    EXPECT_EQ(decodeErrorKind<APIEnvelope<ClientHealthSummary>>(without(doc, "payload").dump()), Kind::keyNotFound);
    // The missing payload is reported the same way whichever record type the envelope is meant to
    // hold.
    EXPECT_EQ(decodeErrorKind<APIEnvelope<ReleaseHistoryEntry>>(without(doc, "payload").dump()), Kind::keyNotFound);
    // Looping over the encoded keys brings a newly added required field under this check without
    // an edit here.
    for (const auto& [key, value] : doc.at("payload").items()) {
        EXPECT_EQ(decodeErrorKind<ClientHealthSummary>(without(doc.at("payload"), key).dump()), Kind::keyNotFound) << key;
    }
    expectRoundTrip(APIEnvelope<ReleaseHistoryEntry>{false, "t", {"release_20250101_V3", "active", "t", std::nullopt, std::nullopt}});
    EXPECT_EQ(writtenKeys(ReleaseHistoryEntry{"r", "s", "t", std::nullopt, std::nullopt}),
              (Keys{"release_id", "status", "created_at"}));
}

TEST(ServerRecords, ReportRowsReadWithOnlyTheirRequiredKeys) {
    const std::string tested =
        R"({"tested_at":"t","tested_at_display":"d","title":"x","event_type":"update","source":"s","status":"passed"})";
    const auto row = decodeJson<TestedUpdateRow>(tested);
    // One assertion covers all five optionals, since the expression is false only when none of
    // them is set.
    EXPECT_FALSE(row.oldFile || row.newFile || row.version || row.sourceURL || row.notes);
    EXPECT_EQ(writtenKeys(row), (Keys{"tested_at", "tested_at_display", "title", "event_type", "source", "status"}));
    expectRoundTrip(decodeJson<TestedUpdateRow>(
        with(nlohmann::json::parse(tested), "source_url", "https://example.org/m").dump()));

    const auto failed = nlohmann::json::parse(
        R"({"failed_at":"t","failed_at_display":"d","title":"x","failure_reason":"crash","details":"trace"})");
    const auto frow = decodeJson<FailedModRow>(failed.dump());
    EXPECT_FALSE(frow.filename || frow.version || frow.sourceURL);
    EXPECT_EQ(decodeErrorKind<FailedModRow>(without(failed, "details").dump()), Kind::keyNotFound);
    expectRoundTrip(decodeJson<FailedModRow>(with(failed, "filename", "m.jar").dump()));
    // A round trip starts from an already decoded row, so it would miss a filename lost in that
    // first decode. Comparing the written value with the input closes that gap.
    EXPECT_EQ(nlohmann::json::parse(encodeJson(decodeJson<FailedModRow>(with(failed, "filename", "m.jar").dump())))
                  .at("filename"),
              "m.jar");
}

}  // namespace
}  // namespace marrowdale::contracts
