/*
 * Checks how the control channel messages are written to and read from JSON. Builders supply valid
 * values, and the tests then remove or replace single keys in the encoded document and compare the
 * kind of decoding error. The kinds separate four situations: a required key that is absent, a
 * null where a value is needed, a value of the wrong JSON type, and a value of the right type that
 * the field cannot hold. Nested messages are decoded as part of their parent, so one failure
 * inside rejects the whole answer.
 */
#include "marrowdale/contracts/control_channel_info.h"
#include "marrowdale/contracts/control_event.h"
#include "marrowdale/contracts/control_event_ack.h"
#include "marrowdale/contracts/control_event_create_request.h"
#include "marrowdale/contracts/web_transport_control_request.h"
#include "marrowdale/contracts/web_transport_control_response.h"
#include "marrowdale/contracts/web_transport_preflight_payload.h"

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

// Leaves the nine optional fields empty; each test fills in just what its action carries. The
// values are positional, so a field added to the struct in the middle would shift them.
WebTransportControlRequest request(std::string action) {
    return WebTransportControlRequest{std::move(action), "client-0001", "token", std::nullopt, std::nullopt,
                                      std::nullopt,      std::nullopt,  std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt,      std::nullopt};
}

ControlEvent event(ControlEventType type) {
    return ControlEvent{"ev-1", type, "2025-01-02T03:04:05Z", std::nullopt, "release_20250101_V3", "high", "New release",
                        "Please sync", {{"a", "b"}}};
}

// Leaves out the optional target keys. Its created_at is just t and still decodes, so decoding
// does not check the time format.
const char* kEvent = R"({"event_id":"ev-1","event_type":"sync_required","created_at":"t","priority":"1",
    "title":"T","message":"M","payload":{}})";

TEST(ControlEventType, RawValuesInOrder) {
    const char* names[] = {"release_available", "sync_required",         "defaults_changed", "server_message",
                           "server_restart_notice", "client_sync_requested", "health_update"};
    // Must hold before the loop, which indexes both lists up to 7. A new event type needs its name
    // added above, in the same position.
    ASSERT_EQ(allControlEventTypes.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(rawValue(allControlEventTypes[i]), names[i]);
        EXPECT_EQ(controlEventTypeFromRawValue(names[i]), allControlEventTypes[i]);
    }
    // Lookup is exact: case differences, a trailing space and empty text give no type.
    for (const char* bad : {"Sync_Required", "sync_required ", "", "unknown"}) EXPECT_FALSE(controlEventTypeFromRawValue(bad));
}

// An empty optional produces no key at all, not a null. The action text itself does not select the
// fields; what is written depends on which optionals are set.
TEST(WebTransportControlRequest, EachActionWritesOnlyItsFields) {
    const Keys base{"action", "client_id", "client_api_token"};
    EXPECT_EQ(writtenKeys(request("current_release")), base);

    auto fetch = request("fetch_events");
    fetch.limit = 50;
    EXPECT_EQ(writtenKeys(fetch), (Keys{"action", "client_id", "client_api_token", "limit"}));
    fetch.afterEventID = "ev-9";
    EXPECT_EQ(nlohmann::json::parse(encodeJson(fetch)).at("limit"), 50);
    expectRoundTrip(fetch);

    auto ack = request("ack_event");
    ack.eventID = "ev-9";
    ack.receivedAt = "2025-01-02T03:04:05Z";
    EXPECT_EQ(writtenKeys(ack), (Keys{"action", "client_id", "client_api_token", "event_id", "received_at"}));

    // Fills the five nested reports together, which shows that one request can carry them side by
    // side.
    auto report = request("sync_run_report");
    report.statusReport = ClientStatusReport{"client-0001", "t", "r", "r", "synced", 3, 1, std::nullopt, "m", "os", "arm64"};
    // An empty file list is still a value, so it is written as an empty array, unlike an empty
    // optional.
    report.inventory = ClientInventoryUpload{"client-0001", "t", {}};
    report.defaultsEvents = ClientDefaultsEventUpload{"client-0001", "t", true, {}};
    report.registration = ClientRegistrationRequest{"client-0001", std::nullopt, std::nullopt, std::nullopt};
    report.diagnostics = ClientDiagnosticsUpload{"client-0001", "t", "info", "s", std::nullopt};
    const auto doc = nlohmann::json::parse(encodeJson(report));
    EXPECT_EQ(doc.at("status_report").at("status"), "synced");
    EXPECT_EQ(doc.at("inventory").at("files"), nlohmann::json::array());
    expectRoundTrip(report);
    // 1.5 is a number but not a whole one, hence dataCorrupted; text in place of the inventory
    // object is a typeMismatch.
    EXPECT_EQ(decodeErrorKind<WebTransportControlRequest>(with(doc, "limit", 1.5).dump()), Kind::dataCorrupted);
    EXPECT_EQ(decodeErrorKind<WebTransportControlRequest>(with(doc, "inventory", "x").dump()), Kind::typeMismatch);
}

TEST(ControlEvent, ReadsOptionalTargetsAndEmptyPayload) {
    const auto doc = nlohmann::json::parse(kEvent);
    const auto e = decodeJson<ControlEvent>(doc.dump());
    EXPECT_EQ(e.eventType, ControlEventType::syncRequired);
    EXPECT_FALSE(e.targetClientID);
    EXPECT_TRUE(e.payload.empty());
    // An explicit null for an optional key reads the same as leaving the key out.
    EXPECT_EQ(decodeJson<ControlEvent>(with(doc, "target_client_id", nullptr).dump()), e);
    // The nested braces build the object with k set to 1. Payload values must be text, and numbers
    // are not converted.
    EXPECT_EQ(decodeErrorKind<ControlEvent>(with(doc, "payload", {{"k", 1}}).dump()), Kind::typeMismatch);
    // An empty array is not taken for an empty object, although both hold nothing.
    EXPECT_EQ(decodeErrorKind<ControlEvent>(with(doc, "payload", nlohmann::json::array()).dump()), Kind::typeMismatch);
    EXPECT_EQ(decodeErrorKind<ControlEvent>(with(doc, "priority", 1).dump()), Kind::typeMismatch);
    // These are valid JSON strings that name no event type, so the kind is dataCorrupted and not
    // typeMismatch.
    for (const char* bad : {"Sync_Required", "SYNC_REQUIRED", "sync_required ", "other"}) {
        EXPECT_EQ(decodeErrorKind<ControlEvent>(with(doc, "event_type", bad).dump()), Kind::dataCorrupted) << bad;
    }
    for (const auto type : allControlEventTypes) expectRoundTrip(event(type));
}

// The document here lacks the optional second field and still decodes; the round trip at the end
// covers it with ev-2.
TEST(ControlEventBatch, RequiresEventsTransportAndFallback) {
    const auto doc = nlohmann::json::parse(R"({"events":[],"transport":"webtransport","fallback":"https"})");
    EXPECT_TRUE(decodeJson<ControlEventBatch>(doc.dump()).events.empty());
    for (const char* key : {"events", "transport", "fallback"}) {
        EXPECT_EQ(decodeErrorKind<ControlEventBatch>(without(doc, key).dump()), Kind::keyNotFound) << key;
    }
    expectRoundTrip(ControlEventBatch{{event(ControlEventType::releaseAvailable), event(ControlEventType::healthUpdate)},
                                      "ev-2", "webtransport", "https"});
}

TEST(WebTransportControlResponse, OneBadNestedValueMakesTheWholeAnswerUnreadable) {
    const auto ok = nlohmann::json::parse(R"({"ok":true,"server_time":"2025-01-02T03:04:05Z"})");
    const auto plain = decodeJson<WebTransportControlResponse>(ok.dump());
    EXPECT_TRUE(plain.ok);
    // Each of these is optional, and absent keys leave them empty.
    EXPECT_FALSE(plain.error || plain.batch || plain.ack || plain.currentRelease);
    EXPECT_EQ(decodeErrorKind<WebTransportControlResponse>(without(ok, "server_time").dump()), Kind::keyNotFound);

    auto batch = nlohmann::json::parse(R"({"events":[],"transport":"webtransport","fallback":"https"})");
    batch["events"].push_back(nlohmann::json::parse(kEvent));
    EXPECT_EQ(decodeJson<WebTransportControlResponse>(with(ok, "batch", batch).dump()).batch->events.size(), 1u);
    // The first event is valid, so the failure must come from the second one. The error path
    // counts from zero and therefore names events[1].
    batch["events"].push_back(with(nlohmann::json::parse(kEvent), "event_type", "Release_Available"));
    try {
        (void)decodeJson<WebTransportControlResponse>(with(ok, "batch", batch).dump());
        // Reached only when decoding wrongly succeeds; without it the test would pass with no
        // error thrown.
        ADD_FAILURE();
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
        EXPECT_EQ(e.path(), "batch.events[1].event_type");
    }
    // An optional object may be absent, but once present it needs its own required keys. The same
    // holds for current_release below.
    EXPECT_EQ(decodeErrorKind<WebTransportControlResponse>(with(ok, "ack", {{"files", 1}}).dump()), Kind::keyNotFound);
    EXPECT_EQ(decodeErrorKind<WebTransportControlResponse>(with(ok, "current_release", {{"release_id", "x"}}).dump()),
              Kind::keyNotFound);

    // Sets every nested part at once, even with ok false. The release holds placeholders such as m
    // for its manifest URL, which the release validator would refuse, so this exercises the JSON
    // form and not the release rules.
    const WebTransportControlResponse full{
        false, "not allowed", ControlEventBatch{{event(ControlEventType::defaultsChanged)}, std::nullopt, "wt", "https"},
        ClientWriteAck{true, "c", 1, std::nullopt},
        CurrentRelease{"release_20250101_V3", "t", std::nullopt, "active", std::nullopt, std::nullopt, "k", "m", "z",
                       std::string(64, 'a'), "p", std::string(64, 'b'), "notes"},
        "2025-01-02T03:04:05Z"};
    expectRoundTrip(full);
}

// The second setting is 18446744073709551615, the largest unsigned 64-bit value, which a signed
// type or a double could not hold exactly. Both optional fields stay empty, and the key loop in
// the test below depends on that.
WebTransportPreflightPayload preflight() {
    return WebTransportPreflightPayload{"1", "2025-01-02T03:04:05Z", "draft-ietf-webtrans-http3-15", "wt",
                                        "https://wt.example.org:4433/wt", "wt.example.org", 4433, false,
                                        std::nullopt, "webtransport",
                                        {{"SETTINGS_ENABLE_CONNECT_PROTOCOL", 1},
                                         {"SETTINGS_WT_MAX_SESSIONS", 18446744073709551615ULL}},
                                        true, false, false, "none", std::nullopt};
}

TEST(WebTransportPreflightPayload, ReadsAndWritesEveryRequiredKey) {
    const auto doc = nlohmann::json::parse(encodeJson(preflight()));
    EXPECT_FALSE(doc.contains("unsupported_reason"));
    EXPECT_FALSE(doc.contains("server_public_key_x963_base64"));
    expectRoundTrip(preflight());
    EXPECT_EQ(decodeJson<WebTransportPreflightPayload>(with(doc, "server_public_key_x963_base64", nullptr).dump()),
              preflight());
    EXPECT_EQ(decodeJson<WebTransportPreflightPayload>(with(doc, "unsupported_reason", "maintenance").dump())
                  .unsupportedReason,
              "maintenance");
    EXPECT_TRUE(decodeJson<WebTransportPreflightPayload>(with(doc, "required_http3_settings", nlohmann::json::object()).dump())
                    .requiredHTTP3Settings.empty());
    // The document holds required keys only, because empty optionals were not written. If the
    // builder set an optional, removing it would still decode and this loop would fail. Absent and
    // null are told apart as keyNotFound and valueNotFound.
    for (const auto& [key, value] : doc.items()) {
        EXPECT_EQ(decodeErrorKind<WebTransportPreflightPayload>(without(doc, key).dump()), Kind::keyNotFound) << key;
        EXPECT_EQ(decodeErrorKind<WebTransportPreflightPayload>(with(doc, key, nullptr).dump()), Kind::valueNotFound) << key;
    }
    EXPECT_EQ(decodeErrorKind<WebTransportPreflightPayload>(with(doc, "public_port", "4433").dump()), Kind::typeMismatch);
    // Settings are unsigned, so -1 is a number the field cannot hold.
    EXPECT_EQ(decodeErrorKind<WebTransportPreflightPayload>(
                  with(doc, "required_http3_settings", {{"SETTINGS_H3_DATAGRAM", -1}}).dump()),
              Kind::dataCorrupted);
}

// The name something_new matches no ControlEventType and still survives, so a peer can announce
// events this side does not know.
TEST(ControlChannelInfo, SupportedEventsArePlainText) {
    const ControlChannelInfo info{"h3/v1/control", "webtransport", true, "api/v1/control/events", 524288, false,
                                  {"release_available", "something_new"}};
    EXPECT_EQ(decodeJson<ControlChannelInfo>(encodeJson(info)).supportedEvents, info.supportedEvents);
    expectRoundTrip(info);
    const auto doc = nlohmann::json::parse(encodeJson(info));
    EXPECT_EQ(decodeErrorKind<ControlChannelInfo>(with(doc, "supported_events", {1}).dump()), Kind::typeMismatch);
}

TEST(ServerControlRecords, CreateRequestAndAck) {
    const ControlEventCreateRequest create{ControlEventType::serverMessage, std::nullopt, std::nullopt, "low", "Hi",
                                           "Hello", {}};
    // The two empty optionals are dropped, while the empty payload is still written.
    EXPECT_EQ(writtenKeys(create), (Keys{"event_type", "priority", "title", "message", "payload"}));
    expectRoundTrip(create);
    const auto doc = nlohmann::json::parse(encodeJson(create));
    // Unlike the supported event names above, event_type must match a known raw value; a space in
    // place of the underscore is enough to fail.
    EXPECT_EQ(decodeErrorKind<ControlEventCreateRequest>(with(doc, "event_type", "server message").dump()),
              Kind::dataCorrupted);

    const ControlEventAck ack{"client-0001", "ev-1", "2025-01-02T03:04:05Z"};
    expectRoundTrip(ack);
    const auto adoc = nlohmann::json::parse(encodeJson(ack));
    for (const char* key : {"client_id", "event_id", "received_at"}) {
        EXPECT_EQ(decodeErrorKind<ControlEventAck>(without(adoc, key).dump()), Kind::keyNotFound) << key;
    }
}

}  // namespace
}  // namespace marrowdale::contracts
